/*
 * These tests run the hash functions against real files in a temporary directory: known digests,
 * content longer than one read, the two failure messages, and the life of the stored attribute.
 * The attribute test needs a file system that accepts user extended attributes.
 */
#include "helpers/hash.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(StoredHash, SetGetRemoveThroughLinks) {
  TempDir tmp;
  std::string file = tmp.WriteFile("asset", "data");
  auto absent = GetStoredHash(file);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().What(), "getxattr " + file + ": no data available");

  const std::string hash = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";
  ASSERT_TRUE(SetStoredHash(file, hash));
  // A hard link names the same inode, which is where the attribute lives.
  ASSERT_EQ(::link(file.c_str(), tmp.Path("hardlink").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), tmp.Path("symlink").c_str()), 0);
  for (const std::string& p : {file, tmp.Path("hardlink"), tmp.Path("symlink")}) {
    auto got = GetStoredHash(p);
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(*got, hash);
  }
  // A longer value than any hash text is still read whole.
  std::string longValue(300, 'h');
  ASSERT_TRUE(SetStoredHash(tmp.Path("symlink"), longValue));
  EXPECT_EQ(*GetStoredHash(file), longValue);

  ASSERT_TRUE(RemoveStoredHash(tmp.Path("hardlink")));
  EXPECT_FALSE(GetStoredHash(file));
  // The first removal went through the hard link, so nothing is left to remove here.
  EXPECT_FALSE(RemoveStoredHash(file));
  auto missing = GetStoredHash(tmp.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  EXPECT_FALSE(SetStoredHash(tmp.Path("none"), hash));
}

}  // namespace
}  // namespace trel::helpers
