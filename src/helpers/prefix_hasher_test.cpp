#include "helpers/prefix_hasher.hpp"

#include <gtest/gtest.h>

#include <random>

#include "helpers/hash.hpp"
#include "testkit/temp_dir.hpp"

using trel::helpers::PrefixHasher;
using trel::ranger::ChunkPlan;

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
