#include "helpers/prefix_hasher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "base/sha1.hpp"
#include "base/unique_fd.hpp"
#include "helpers/hash.hpp"
#include "testkit/temp_dir.hpp"

using trel::helpers::PrefixHasher;
using trel::ranger::ChunkPlan;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::string data(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : data) c = static_cast<char>(rng());
  return data;
}

std::string sha1Of(const std::string& bytes) { return trel::base::Sha1::Base64Of(bytes).value(); }

// Writers of a file's chunks as a transfer drives them: pieces of a chunk go into the file, then
// to the hasher, in the chunk's order; which chunk moves next is the test's choice.
struct ChunkWriters {
  static constexpr int kPieces = 4;
  std::string path;
  ChunkPlan chunks;
  PrefixHasher& hasher;
  trel::base::UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};

  // Writes piece `piece` of chunk `index` from `source` (the right content or another).
  void Write(int64_t index, int piece, const std::string& source) {
    const auto& c = chunks[index];
    const int64_t size = (c.Length() + kPieces - 1) / kPieces;
    const int64_t at = c.From + piece * size;
    const int64_t n = std::min(size, c.To + 1 - at);
    if (n <= 0) return;
    ASSERT_EQ(::pwrite(fd.get(), source.data() + at, static_cast<size_t>(n), at), n);
    hasher.Wrote(
        index, at,
        {reinterpret_cast<const unsigned char*>(source.data() + at), static_cast<size_t>(n)});
  }
  void WriteAll(int64_t index, const std::string& source) {
    hasher.Begin(index);
    for (int p = 0; p < kPieces; p++) Write(index, p, source);
  }
};

}  // namespace

// Transfers of several chunks at once: pieces arrive interleaved, chunks complete out of order,
// a transfer starts its chunk over (with other bytes the first time, as from a server that
// changed its mind or a body that broke off), and chunks left by an earlier run are only Ready.
// Whatever the order, the digest is the file's; each case runs several times, for the worker's
// timing varies.
TEST(PrefixHasher, ChunksWrittenInAnyOrderAndStartedOverGiveTheFilesHash) {
  constexpr int64_t kChunk = 64 << 10;
  const std::string content = randomBytes(4 * kChunk + 100, 1);
  const std::string other = randomBytes(content.size(), 2);
  using Steps = std::function<void(ChunkWriters&)>;
  const struct {
    const char* name;
    std::vector<int64_t> earlier;  // chunks on disk from an earlier run
    Steps steps;
  } cases[] = {
      {"interleaved, ready out of order",
       {},
       [&](ChunkWriters& w) {
         for (int64_t i : {0, 1, 2}) w.hasher.Begin(i);
         w.Write(1, 0, content);
         w.Write(0, 0, content);
         w.Write(2, 0, content);
         w.Write(1, 1, content);
         for (int p : {1, 2, 3}) w.Write(0, p, content);
         w.hasher.Ready(0);  // chunk 1 goes on while its first pieces are read back
         for (int p : {2, 3}) w.Write(1, p, content);
         for (int p : {1, 2, 3}) w.Write(2, p, content);
         for (int64_t i : {2, 1}) w.hasher.Ready(i);
         for (int64_t i : {4, 3}) w.WriteAll(i, content);
         for (int64_t i : {4, 3}) w.hasher.Ready(i);
       }},
      {"the chunk being digested starts over",
       {},
       [&](ChunkWriters& w) {
         w.hasher.Begin(0);
         for (int p : {0, 1}) w.Write(0, p, other);
         w.WriteAll(0, content);
         w.hasher.Ready(0);
         for (int64_t i : {1, 2, 3, 4}) {
           w.WriteAll(i, other);  // complete but not yet Ready: it may still start over
           w.WriteAll(i, content);
           w.hasher.Ready(i);
         }
       }},
      {"a chunk ahead starts over, also while it is read back",
       {},
       [&](ChunkWriters& w) {
         w.hasher.Begin(2);
         for (int p : {0, 1, 2}) w.Write(2, p, other);
         w.WriteAll(0, content);
         w.WriteAll(1, other);
         w.hasher.Ready(0);  // the worker goes on to read chunk 1 back
         w.WriteAll(1, content);
         for (int64_t i : {2, 3, 4}) w.WriteAll(i, content);
         for (int64_t i : {4, 2, 1, 3}) w.hasher.Ready(i);
       }},
      {"resumed: some chunks from an earlier run",
       {1, 3},
       [&](ChunkWriters& w) {
         for (int64_t i : {3, 1}) w.hasher.Ready(i);
         for (int64_t i : {4, 0, 2}) {
           w.WriteAll(i, content);
           w.hasher.Ready(i);
         }
       }},
  };
  trel::testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; round++) {
      std::string start(content.size(), '\0');
      const ChunkPlan chunks(static_cast<int64_t>(content.size()), kChunk);
      for (int64_t i : c.earlier)
        start.replace(chunks[i].From, chunks[i].Length(), content, chunks[i].From,
                      chunks[i].Length());
      const std::string path = dir.WriteFile("asset", start);
      PrefixHasher hasher(path, chunks);
      ChunkWriters writers{path, chunks, hasher};
      c.steps(writers);
      ASSERT_EQ(trel::testkit::ReadFile(path), content);
      auto got = hasher.Finish();
      ASSERT_TRUE(got) << got.error().What();
      ASSERT_EQ(*got, sha1Of(content)) << "round " << round;
    }
  }
}

// A transfer that starts its chunk over while the worker is reading that chunk back: what the
// worker read may be the old bytes or a mix, and is taken back. (The pause lets the worker begin
// its read of 16 MiB first; should it not have begun, the case is the plain start-over above.)
TEST(PrefixHasher, AChunkStartedOverWhileItIsReadBackIsDigestedAgain) {
  trel::testkit::TempDir dir;
  constexpr int64_t kChunk = 16 << 20;
  const std::string content = randomBytes(2 * kChunk, 4);
  const std::string other = randomBytes(content.size(), 5);
  const std::string path = dir.WriteFile("asset", std::string(content.size(), '\0'));
  const ChunkPlan chunks(static_cast<int64_t>(content.size()), kChunk);
  PrefixHasher hasher(path, chunks);
  ChunkWriters writers{path, chunks, hasher};
  writers.WriteAll(0, content);
  writers.WriteAll(1, other);
  hasher.Ready(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  writers.WriteAll(1, content);
  hasher.Ready(1);
  EXPECT_EQ(hasher.Finish().value_or(""), sha1Of(content));
}

// Bytes that arrive in file order are digested from the writer's memory: the file is never read
// back for them, which shows here because the file no longer holds them when the hash ends.
TEST(PrefixHasher, BytesWrittenInFileOrderAreNotReadBack) {
  trel::testkit::TempDir dir;
  const std::string content = randomBytes(3 * 8192 + 5, 3);
  const std::string path = dir.WriteFile("asset", std::string(content.size(), '\0'));
  const ChunkPlan chunks(static_cast<int64_t>(content.size()), 8192);
  PrefixHasher hasher(path, chunks);
  ChunkWriters writers{path, chunks, hasher};
  for (const auto& c : chunks) {
    writers.WriteAll(c.Index, content);
    hasher.Ready(c.Index);
  }
  dir.WriteFile("asset", std::string(content.size(), 'x'));
  EXPECT_EQ(hasher.Finish().value_or(""), sha1Of(content));
}

// Chunks of whole pages are read past the page cache (while the file's pages are still dirty in
// it), others through it: the hash is the same.
TEST(PrefixHasher, ChunksReadyInAnyOrderGiveTheFilesHash) {
  trel::testkit::TempDir dir;
  for (int64_t chunk : {1000, 8192, 3 << 20}) {
    SCOPED_TRACE(chunk);
    std::string data(static_cast<size_t>(3 * chunk + 17), '\0');
    std::mt19937 rng(3);
    for (auto& c : data) c = static_cast<char>(rng());
    std::string path = dir.WriteFile("asset", data);
    auto chunks = ChunkPlan(static_cast<int64_t>(data.size()), chunk);
    PrefixHasher hasher(path, chunks);
    for (int i : {3, 1, 0, 2}) hasher.Ready(i);
    auto got = hasher.Finish();
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, trel::helpers::HashFile(path).value());
  }

  PrefixHasher empty(dir.WriteFile("empty", ""), ChunkPlan(0));
  EXPECT_EQ(empty.Finish().value_or(""), "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

// A file left longer than its chunks by an earlier writer hashes as HashFile hashes it, whole,
// so that callers compare the same value whichever way it was computed.
TEST(PrefixHasher, BytesPastTheLastChunkAreHashed) {
  trel::testkit::TempDir dir;
  const std::string path = dir.WriteFile("asset", std::string(2500, 'a') + "stale tail");
  for (const auto& chunks : {ChunkPlan(2500, 1000), ChunkPlan(2500, 4000), ChunkPlan(0)}) {
    PrefixHasher hasher(path, chunks);
    for (const auto& c : chunks) hasher.Ready(c.Index);
    auto got = hasher.Finish();
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, trel::helpers::HashFile(path).value()) << chunks.size() << " chunks";
  }
}

TEST(PrefixHasher, ReadFailuresAndAbandonedWork) {
  trel::testkit::TempDir dir;
  PrefixHasher shortFile(dir.WriteFile("short", "abc"), ChunkPlan(10, 5));
  shortFile.Ready(0);
  shortFile.Ready(1);
  auto got = shortFile.Finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What().rfind("failed to copy file: ", 0), 0u) << got.error().What();

  PrefixHasher missing(dir.Path("absent"), ChunkPlan(10, 5));
  missing.Ready(0);
  auto absent = missing.Finish();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().What(), trel::helpers::HashFile(dir.Path("absent")).error().What());
  {
    PrefixHasher waiting(dir.WriteFile("f", "0123456789"), ChunkPlan(10, 5));
  }  // ends without its chunks
}
