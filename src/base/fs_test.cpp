/*
 * Exercises the file-system primitives against a real temporary directory that each test gets and
 * removes. The helpers write and read files through standard streams, so contents are checked
 * independently of the code under test, while names lists a directory through ReadDir itself.
 * Error texts are compared in full or, for a failed rename, up to the reason.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace trel::base {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "fs_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // The negation before the cast discards the result of system, as a plain cast may still draw a
  // warning.
  void TearDown() override { (void)!system(("rm -rf '" + root_ + "'").c_str()); }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Marks directories with a trailing slash, so one comparison covers both names and kinds. A
  // failed listing is recorded and then gives an empty vector.
  std::vector<std::string> names(const std::string& dir) {
    auto entries = ReadDir(dir);
    EXPECT_TRUE(entries) << entries.error().What();
    std::vector<std::string> out;
    for (const auto& e : entries.value_or(std::vector<DirEntry>{}))
      out.push_back(e.Name + (e.IsDir ? "/" : ""));
    return out;
  }
  std::string root_;
};

TEST_F(FsTest, CreatesEveryMissingLevelWithTheMode) {
  // The mask would strip bits from the mode: 0750 under a mask of 077 becomes 0700. Clearing it
  // makes the exact comparison below possible, and it is restored because it belongs to the whole
  // process.
  const mode_t old = umask(0);
  ASSERT_TRUE(MkdirAll(root_ + "/a/b/c", 0750));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((root_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(MkdirAll(root_ + "/a/b", 0755)) << "an existing directory is fine";
}

TEST_F(FsTest, AFileInTheWayIsNotADirectory) {
  const std::string file = root_ + "/f";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // The error names the file itself, not the path asked for, because the recursion into the parent
  // is where the failure occurs.
  auto st = MkdirAll(file + "/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "mkdir " + file + ": not a directory");
  st = MkdirAll(file, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "mkdir " + file + ": not a directory");
}

TEST_F(FsTest, ReadDirListsByteOrderAndLinksToFoldersAreNoFolders) {
  ASSERT_TRUE(MkdirAll(root_ + "/d/sub", 0755));
  write("d/b", "");
  write("d/B", "");
  write("d/a.txt", "");
  ASSERT_EQ(symlink("sub", (root_ + "/d/link").c_str()), 0);
  // Byte order puts B (0x42) before a (0x61). The link carries no slash although it points to a
  // directory.
  EXPECT_EQ(names(root_ + "/d"), (std::vector<std::string>{"B", "a.txt", "b", "link", "sub/"}));
  EXPECT_EQ(names(root_ + "/d/sub"), std::vector<std::string>{});
  auto asListed = ReadDir(root_ + "/d", ListOrder::kAsListed);
  ASSERT_TRUE(asListed);
  std::vector<std::string> listed;
  for (const auto& e : *asListed) listed.push_back(e.Name);
  // The file system's order is not predictable, so only the set of names is compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"B", "a.txt", "b", "link", "sub"}));

  auto missing = ReadDir(root_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + root_ + "/nope: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  auto file = ReadDir(root_ + "/d/b");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().What(), "open " + root_ + "/d/b: not a directory");
}

TEST_F(FsTest, OpenAndTruncateNameThePathInTheirErrors) {
  const std::string path = root_ + "/f";
  auto fd = Open(path, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd) << fd.error().What();
  EXPECT_NE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << "descriptors never leak into children";
  // Grows the empty file to 10 bytes through the descriptor; further down the other overload cuts
  // it to 3 by path.
  ASSERT_TRUE(Truncate(*fd, path, 10));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  ASSERT_TRUE(Truncate(path, 3));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);

  auto absent = Open(root_ + "/none", O_RDONLY);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().What(), "open " + root_ + "/none: no such file or directory");
  auto cut = Truncate(root_ + "/none", 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().What(), "truncate " + root_ + "/none: no such file or directory");
}

TEST_F(FsTest, WriteFileAtomicReplacesWholeAndLeavesNoTemporaryFile) {
  const std::string path = root_ + "/key.pem";
  const mode_t old = umask(0);
  ASSERT_TRUE(WriteFileAtomic(path, "first", 0640));
  umask(old);
  EXPECT_EQ(read("key.pem"), "first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(WriteFileAtomic(path, "second, longer", 0640));
  EXPECT_EQ(read("key.pem"), "second, longer");
  // Two replacements leave one entry, so neither temporary file survived.
  EXPECT_EQ(names(root_), std::vector<std::string>{"key.pem"});

  // A folder in the way: the rename fails and the temporary file goes with it.
  ASSERT_TRUE(MkdirAll(root_ + "/taken", 0755));
  auto failed = WriteFileAtomic(root_ + "/taken", "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What().rfind("rename " + root_ + "/taken: ", 0), 0u)
      << failed.error().What();
  EXPECT_EQ(names(root_), (std::vector<std::string>{"key.pem", "taken/"}));
  // The temporary file would go into the missing folder, so opening it fails; the message still
  // names the requested path.
  auto nowhere = WriteFileAtomic(root_ + "/no/key.pem", "x", 0600);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().What(), "open " + root_ + "/no/key.pem: no such file or directory");
}

TEST_F(FsTest, ReadFileIsBoundedAndReadsOnlyRegularFiles) {
  write("exact", "12345");
  write("empty", "");
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);  // never written: a read would wait
  ASSERT_TRUE(MkdirAll(root_ + "/folder", 0755));
  // A file of exactly the limit is accepted: the read asks for 6 bytes and gets 5.
  EXPECT_EQ(ReadFile(root_ + "/exact", 5).value_or("?"), "12345");
  // With a limit of 0 the read asks for one byte and meets the end at once.
  EXPECT_EQ(ReadFile(root_ + "/empty", 0).value_or("?"), "");
  EXPECT_EQ(ReadFileHead(root_ + "/exact", 3).value_or("?"), "123");
  EXPECT_EQ(ReadFileHead(root_ + "/exact", 9).value_or("?"), "12345");
  // /proc files report a size of 0 and are still read whole.
  auto status = ReadFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_NE(status->find("Name:"), std::string::npos);

  // The read asks for 5 bytes and gets all 5, one more than the limit.
  auto large = ReadFile(root_ + "/exact", 4);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().What(), "read " + root_ + "/exact: file larger than 4 bytes");
  EXPECT_TRUE(Is(large.error(), ErrFileTooLarge));
  struct Case {
    std::string name, error;
  } cases[] = {
      {"fifo", "read " + root_ + "/fifo: not a regular file"},
      {"folder", "read " + root_ + "/folder: is a directory"},
      {"none", "open " + root_ + "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    // Both functions open and read through the same helpers, so they must refuse with the same
    // text.
    for (auto read : {ReadFile, ReadFileHead}) {
      auto got = read(root_ + "/" + c.name, 100);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
  EXPECT_TRUE(Is(ReadFile(root_ + "/none", 1).error(), ErrNotExist));
}

}  // namespace
}  // namespace trel::base
