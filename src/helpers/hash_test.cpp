#include "helpers/hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "base/fs.hpp"
#include "helpers/xattr.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::helpers {
namespace {

using testkit::TempDir;

TEST(HashFile, KnownVectors) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},     // SHA-1 of zero bytes
      {"abc", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},  // FIPS 180-4 example
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto hash = HashFile(tmp.WriteFile("f", c.content));
    ASSERT_TRUE(hash) << hash.error().What();
    EXPECT_EQ(*hash, c.want);
  }
}

TEST(HashFile, StreamsAcrossBlockBoundaries) {
  TempDir tmp;
  // 1 MiB is exactly four 256 KiB blocks; 3 MiB + 7 is twelve blocks and a tail of 7 bytes.
  for (size_t size : {size_t{1} << 20, (size_t{3} << 20) + 7}) {
    std::string content(size, '\0');
    // The byte depends on the low 21 bits of i, so the pattern repeats after 2 MiB and
    // neighbouring blocks differ.
    for (size_t i = 0; i < size; i++) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto hash = HashFile(tmp.WriteFile("f", content));
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, testkit::Sha1Base64(content)) << size;
  }
}

TEST(HashFile, Errors) {
  TempDir tmp;
  auto missing = HashFile(tmp.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(),
            "failed to open file: open " + tmp.Path("none") + ": no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  // Opening a directory with O_RDONLY succeeds and read() then fails, so this reaches the second
  // error prefix.
  auto dir = HashFile(tmp.Root());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().What(), "failed to copy file: read " + tmp.Root() + ": is a directory");
}

TEST(StoredHash, RawValueThroughLinks) {
  TempDir tmp;
  std::string file = tmp.WriteFile("asset", "data");
  auto absent = GetStoredHash(file);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().What(), "getxattr " + file + ": no data available");

  const std::string hash = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";
  ASSERT_TRUE(SetXattr(file, std::string(kHashAttr), hash));
  ASSERT_EQ(::link(file.c_str(), tmp.Path("hardlink").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), tmp.Path("symlink").c_str()), 0);
  for (const std::string& p : {file, tmp.Path("hardlink"), tmp.Path("symlink")}) {
    auto got = GetStoredHash(p);
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(*got, hash);
  }
  auto missing = GetStoredHash(tmp.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

// Writes `bytes` at `offset` of the file without changing its size.
void overwrite(const std::string& path, int64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(CachedHash, CountsOnlyWhileTheFileKeepsItsStamp) {
  const std::string hash = testkit::Sha1Base64("0123456789");
  struct Case {
    const char* name;
    std::function<void(TempDir&, const std::string& file)> change;
    std::string error;  // "" : the cached hash still counts
  };
  const std::vector<Case> cases = {
      {"unchanged", [](TempDir&, const std::string&) {}, ""},
      {"a byte rewritten in place", [](TempDir&, const std::string& f) { overwrite(f, 3, "x"); },
       "is stale"},
      {"the same byte written again", [](TempDir&, const std::string& f) { overwrite(f, 3, "3"); },
       "is stale"},
      {"cut short", [](TempDir&, const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 9), 0); },
       "is stale"},
      {"replaced by a copy with its attributes",
       [](TempDir& tmp, const std::string& f) {
         const std::string copy = tmp.WriteFile("copy", "0123456789");
         for (auto name : {kHashAttr, kHashStampAttr}) {
           ASSERT_TRUE(SetXattr(copy, std::string(name), *GetXattr(f, std::string(name))));
         }
         ASSERT_EQ(::rename(copy.c_str(), f.c_str()), 0);
       },
       "is stale"},
      {"a hash without a stamp, as older builds wrote it",
       [](TempDir&, const std::string& f) {
         ASSERT_TRUE(RemoveXattr(f, std::string(kHashStampAttr)));
       },
       "has no stamp"},
      {"forgotten",
       [](TempDir&, const std::string& f) {
         ASSERT_TRUE(ForgetHash(f));
         EXPECT_FALSE(GetXattr(f, std::string(kHashStampAttr)));
         ASSERT_TRUE(ForgetHash(f));  // nothing there is no error
       },
       "no data available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string file = tmp.WriteFile("asset", "0123456789");
    ASSERT_TRUE(testkit::CacheHash(file, hash));
    EXPECT_EQ(*GetStoredHash(file), hash);
    c.change(tmp, file);
    ASSERT_EQ(::link(file.c_str(), tmp.Path("hardlink").c_str()), 0);
    for (const std::string& p : {file, tmp.Path("hardlink")}) {
      auto got = CachedHash(p);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().What();
        EXPECT_EQ(*got, hash);
      } else {
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().What().find(c.error), std::string::npos) << got.error().What();
      }
    }
  }
}

TEST(CachedHash, NothingIsStoredForAFileThatChangedSinceItsStamp) {
  TempDir tmp;
  const std::string file = tmp.WriteFile("asset", "0123456789");
  const base::UniqueFd fd = *base::Open(file, O_RDONLY);
  const std::string stamp = *SettledStamp(fd.get(), file);
  ASSERT_FALSE(stamp.empty());
  overwrite(file, 0, "x");  // while it was being hashed
  auto changed = StoreHash(fd.get(), file, "h", stamp);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().What(), file + " changed while it was hashed");
  auto unsettled = StoreHash(fd.get(), file, "h", "");
  ASSERT_FALSE(unsettled);
  EXPECT_EQ(unsettled.error().What(), file + " changed too recently to cache its hash");
  EXPECT_FALSE(GetStoredHash(file));
  EXPECT_FALSE(GetXattr(file, std::string(kHashStampAttr)));
}

// Time stamps of files may advance only once a clock tick: a write just after a file was stamped
// must still give it another stamp, however soon it follows the write before.
TEST(SettledStamp, AnyLaterWriteChangesTheStamp) {
  TempDir tmp;
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    const std::string file = tmp.WriteFile("asset", "0123456789");
    const base::UniqueFd fd = *base::Open(file, O_RDONLY);
    const std::string stamp = *SettledStamp(fd.get(), file);
    overwrite(file, 3, "3");
    EXPECT_NE(*FileStamp(fd.get(), file), stamp);
  }
  // A time stamp in the future never settles: nothing is waited for, nothing cached.
  const std::string future = tmp.WriteFile("future", "x");
  const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, future.c_str(), times, 0), 0);
  const base::UniqueFd fd = *base::Open(future, O_RDONLY);
  EXPECT_EQ(SettledStamp(fd.get(), future).value_or("?"), "");
}

}  // namespace
}  // namespace trel::helpers
