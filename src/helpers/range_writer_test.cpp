#include "helpers/range_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/unique_fd.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::helpers {
namespace {

constexpr size_t kStage = RangeWriter::kStageSize;

// The page number added to the index makes neighbouring pages differ: byte 0 is 'a', byte 4096 is
// 'v' (28673 % 26 = 21), so a page written in its neighbour's place is noticed. Only letters come
// out, which keeps the body apart from the '.' filler.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

struct RangeWriterTest : ::testing::Test {
  testkit::TempDir dir;

  base::UniqueFd open(const std::string& path, int flags = O_RDWR) {
    base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a descriptor cannot do.
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
  }
};

TEST_F(RangeWriterTest, WritesOnlyTheRangeAndCountsEverything) {
  struct Case {
    const char* name;
    int64_t from, length;
    std::vector<size_t> pieces;  // sizes of the pieces that arrive
    int64_t wantReceived;
  } cases[] = {
      {"exactly the range", 10, 20, {20}, 20},
      {"one piece past the end", 10, 20, {35}, 35},
      {"pieces past the end", 10, 20, {7, 7, 7, 7, 7}, 35},
      {"nothing after the range is full", 10, 20, {20, 5, 1}, 26},
      {"short", 10, 20, {4, 4}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.WriteFile("f", std::string(64, '.'));
    auto fd = open(path);
    RangeWriter w(fd.get(), path, c.from, c.length);
    std::string body = pattern(64);
    size_t at = 0;
    for (size_t n : c.pieces) {
      ASSERT_TRUE(w.Write(std::string_view(body).substr(at, n)));
      at += n;
    }
    ASSERT_TRUE(w.Flush());
    ASSERT_TRUE(w.Sync(Durability::kData, "fsync"));
    EXPECT_EQ(w.Received(), c.wantReceived);
    const auto inRange = static_cast<size_t>(std::min<int64_t>(c.wantReceived, c.length));
    EXPECT_EQ(w.Written(), static_cast<int64_t>(inRange));
    std::string want = std::string(64, '.').replace(c.from, inRange, body.substr(0, inRange));
    EXPECT_EQ(testkit::ReadFile(path), want);
  }
}

TEST_F(RangeWriterTest, StagesPiecesIntoWholeWritesAcrossTheirBoundaries) {
  const int64_t from = 100;
  const int64_t length = 3 * static_cast<int64_t>(kStage) + 5;
  const std::string file(from + length + 100, '.');
  std::string path = dir.WriteFile("f", file);
  auto fd = open(path);
  RangeWriter w(fd.get(), path, from, length);
  const std::string body = pattern(static_cast<size_t>(length));
  // Pieces of a size that does not divide the stage: each write spans two of them.
  const size_t piece = 300 * 1024 + 3;
  std::vector<int64_t> writtenAfter;
  for (size_t at = 0; at < body.size(); at += piece) {
    ASSERT_TRUE(w.Write(std::string_view(body).substr(at, piece)));
    writtenAfter.push_back(w.Written());
    // Before Flush only full stages are written. The first three pieces make 921609 bytes, all
    // staged; the fourth completes 1048576 and leaves 180236 staged.
    EXPECT_EQ(w.Written() % static_cast<int64_t>(kStage), 0) << "at " << at;
    std::string now = testkit::ReadFile(path);
    EXPECT_EQ(now.compare(from, w.Written(), body, 0, w.Written()), 0) << "at " << at;
    // Staged bytes must not be in the file yet: from the end of what is written up to the end of
    // the file there is only filler.
    EXPECT_EQ(now.find_first_not_of('.', from + w.Written()), std::string::npos) << "at " << at;
  }
  EXPECT_EQ(writtenAfter.front(), 0);  // one piece is less than a stage
  // The 5 bytes beyond the third stage are still in memory and wait for Flush.
  EXPECT_EQ(w.Written(), 3 * static_cast<int64_t>(kStage));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.Written(), length);
  EXPECT_EQ(w.Received(), length);
  EXPECT_EQ(testkit::ReadFile(path),
            std::string(file).replace(from, static_cast<size_t>(length), body));
}

TEST_F(RangeWriterTest, ARangeSmallerThanAStageIsWrittenWhenFull) {
  std::string path = dir.WriteFile("f", std::string(20, '.'));
  auto fd = open(path);
  RangeWriter w(fd.get(), path, 5, 10);
  ASSERT_TRUE(w.Write("01234"));
  EXPECT_EQ(w.Written(), 0);
  // Five of these eight bytes fit. They complete the 10-byte stage, which is written without a
  // Flush; "ABC" is dropped.
  ASSERT_TRUE(w.Write("56789ABC"));
  EXPECT_EQ(w.Written(), 10);
  EXPECT_EQ(testkit::ReadFile(path), ".....0123456789.....");
}

// Pages of the file that are in memory, one flag per page of [from, from + length).
std::vector<bool> resident(int fd, int64_t from, int64_t length) {
  // Mapped from offset 0 because mmap wants a page-aligned offset, and so that a flag's index is
  // the file's page number. Mapping alone reads no page in, so asking does not change the answer.
  void* map = ::mmap(nullptr, static_cast<size_t>(from + length), PROT_READ, MAP_SHARED, fd, 0);
  EXPECT_NE(map, MAP_FAILED);
  std::vector<unsigned char> flags(static_cast<size_t>(base::AlignUp(from + length)) / 4096);
  EXPECT_EQ(::mincore(map, static_cast<size_t>(from + length), flags.data()), 0);
  ::munmap(map, static_cast<size_t>(from + length));
  std::vector<bool> out;
  // Only the lowest bit of a mincore flag is defined; the others are masked off.
  for (size_t i = static_cast<size_t>(from / 4096); i < flags.size(); i++)
    out.push_back(flags[i] & 1);
  return out;
}

// Whole pages of a range that starts on one go past the page cache, its last partial page
// through it; the file holds every byte either way. Ranges that start elsewhere are written
// through the cache alone (see above).
TEST_F(RangeWriterTest, WholePagesGoPastThePageCache) {
  const int64_t from = int64_t{3} * 4096;
  const int64_t length = 2 * static_cast<int64_t>(kStage) + int64_t{5} * 4096 + 123;
  std::string path = dir.Path("f");
  auto fd = open(path, O_RDWR | O_CREAT);
  ASSERT_EQ(::ftruncate(fd.get(), from + length + 4096), 0);
  RangeWriter w(fd.get(), path, from, length);
  if (w.Direct()) {  // the range's blocks are reserved before its bytes arrive
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_GE(st.st_blocks * 512, length);
  }
  const std::string body = pattern(static_cast<size_t>(length));
  for (size_t at = 0; at < body.size(); at += 16 * 1024 + 1)
    ASSERT_TRUE(w.Write(std::string_view(body).substr(at, 16 * 1024 + 1)));
  ASSERT_TRUE(w.Flush());
  ASSERT_TRUE(w.Sync(Durability::kData, "fsync"));
  EXPECT_EQ(w.Written(), length);
  if (w.Direct()) {
    const std::vector<bool> pages = resident(fd.get(), from, length);
    ASSERT_EQ(pages.size(), static_cast<size_t>(length / 4096 + 1));
    EXPECT_EQ(std::count(pages.begin(), pages.end() - 1, true), 0);
    EXPECT_TRUE(pages.back()) << "the partial last page is written through the cache";
  } else {
    std::printf("the temporary folder's file system has no direct writes: content checked only\n");
  }
  std::string want(static_cast<size_t>(from + length + 4096), '\0');
  want.replace(static_cast<size_t>(from), body.size(), body);
  EXPECT_EQ(testkit::ReadFile(path), want);
}

TEST_F(RangeWriterTest, AFailedWriteIsReportedAndEndsTheWriting) {
  std::string path = dir.WriteFile("f", std::string(20, '.'));
  // A read-only descriptor makes pwrite fail with EBADF, while opening the file and staging still
  // succeed.
  auto fd = open(path, O_RDONLY);
  RangeWriter w(fd.get(), path, 0, 10);
  ASSERT_TRUE(w.Write("0123"));  // only staged
  auto st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "write " + path + ": bad file descriptor");
  EXPECT_EQ(base::ErrnoOf(st.error()), EBADF);
  ASSERT_TRUE(w.WriteErr());
  EXPECT_EQ(w.WriteErr()->What(), st.error().What());
  // Returns the recorded error before staging anything, so the error stays the same and no second
  // write is tried.
  auto again = w.Write("0123456789");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), st.error().What());
  EXPECT_EQ(w.Written(), 0);
  EXPECT_EQ(testkit::ReadFile(path), std::string(20, '.'));

  // A piece that fills the stage is written at once and fails there.
  RangeWriter whole(fd.get(), path, 0, 10);
  auto full = whole.Write("0123456789");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().What(), "write " + path + ": bad file descriptor");
}

TEST_F(RangeWriterTest, AFailedSyncNamesTheCallerOperation) {
  std::string path = dir.Path("gone");
  RangeWriter w(-1, path, 0, 10);
  auto st = w.Sync(Durability::kDataAndMetadata, "sync");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "sync " + path + ": bad file descriptor");
  auto data = w.Sync(Durability::kData, "fsync");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().What(), "fsync " + path + ": bad file descriptor");
}

}  // namespace
}  // namespace trel::helpers
