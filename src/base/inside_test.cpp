#include "base/inside.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace trel::base {
namespace {

// A package folder `pkg` beside a folder `outside` holding a file that no write below `pkg` may
// reach, and links planted in `pkg` that point out of it (and one that stays inside).
class InsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "inside_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    pkg = top_ + "/pkg";
    ASSERT_EQ(::mkdir(pkg.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top_ + "/outside").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((pkg + "/sub").c_str(), 0755), 0);
    std::ofstream(top_ + "/outside/notes.txt") << "keep";
    ASSERT_EQ(::symlink("../outside/notes.txt", (pkg + "/v.mxf").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (pkg + "/reels").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (pkg + "/inner").c_str()), 0);
    ASSERT_EQ(::mkfifo((pkg + "/fifo").c_str(), 0644), 0);
  }
  void TearDown() override { (void)!system(("rm -rf '" + top_ + "'").c_str()); }

  bool outsideUntouched() const {
    std::stringstream s;
    s << std::ifstream(top_ + "/outside/notes.txt").rdbuf();
    struct stat st {};
    return s.str() == "keep" && ::stat((top_ + "/outside/new").c_str(), &st) != 0 &&
           ::stat((top_ + "/outside/a.mxf").c_str(), &st) != 0;
  }

  std::string top_;
  std::string pkg;
};

TEST_F(InsideTest, WritesThatWouldLeaveThePackageAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string path;
    const Error* want;  // nullptr: opens
  };
  const std::vector<Case> cases = {
      {pkg + "/v.mxf", &ErrOutsideDir},             // the file itself is a link out
      {pkg + "/reels/a.mxf", &ErrOutsideDir},       // its folder is
      {pkg + "/../outside/a.mxf", &ErrOutsideDir},  // the name climbs out
      {pkg, &ErrOutsideDir},                        // the directory itself is no file below it
      {pkg + "/fifo", &ErrNotRegular},              // opened without waiting for a writer
      {pkg + "/inner/a.mxf", nullptr},              // a link that stays inside is fine
      {pkg + "/b.mxf", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    auto fd = OpenInside(pkg, c.path, O_RDWR | O_CREAT, 0644);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.want == nullptr) {
      ASSERT_TRUE(fd) << fd.error().What();
      EXPECT_EQ(::write(fd->get(), "x", 1), 1);
    } else {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(Is(fd.error(), *c.want)) << fd.error().What();
      EXPECT_NE(fd.error().What().find("refusing \"" + c.path + "\""), std::string::npos)
          << fd.error().What();
    }
    EXPECT_TRUE(outsideUntouched());
  }
  auto missing = OpenInside(pkg, pkg + "/absent/a.mxf", O_RDWR | O_CREAT, 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().What();
}

// A folder opened once serves many names, each checked as OpenInside checks a path, and the
// folder itself is not looked up again: swapped for a link afterwards, it is not followed.
TEST_F(InsideTest, FolderOpenedOnceKeepsItsNamesInside) {
  ASSERT_FALSE(DirInside::Open(pkg, pkg + "/reels"));
  ASSERT_FALSE(DirInside::Open(pkg, pkg + "/absent"));
  auto sub = DirInside::Open(pkg, pkg + "/sub");
  ASSERT_TRUE(sub) << sub.error().What();
  auto folder = DirInside::Open(pkg, pkg);
  ASSERT_TRUE(folder) << folder.error().What();
  const struct {
    std::string name;
    const Error* want;  // nullptr: opens
  } cases[] = {
      {"v.mxf", &ErrOutsideDir},     {"../outside/a.mxf", &ErrOutsideDir},
      {"sub/a.mxf", &ErrOutsideDir}, {"..", &ErrOutsideDir},
      {"fifo", &ErrNotRegular},      {"b.mxf", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = folder->OpenFile(c.name, O_RDWR | O_CREAT, 0644);
    if (c.want == nullptr) {
      EXPECT_TRUE(fd) << fd.error().What();
    } else {
      ASSERT_FALSE(fd);
      EXPECT_TRUE(Is(fd.error(), *c.want)) << fd.error().What();
    }
    EXPECT_TRUE(outsideUntouched());
  }
  ASSERT_EQ(::rename((pkg + "/sub").c_str(), (pkg + "/sub.old").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (pkg + "/sub").c_str()), 0);
  ASSERT_TRUE(sub->OpenFile("new", O_RDWR | O_CREAT, 0644));
  EXPECT_TRUE(outsideUntouched());
  struct stat st {};
  EXPECT_EQ(::stat((pkg + "/sub.old/new").c_str(), &st), 0);
}

TEST_F(InsideTest, FoldersAreMadeOnlyWhereTheyReallyStayInside) {
  auto refused = MkdirAllInside(pkg, pkg + "/reels/new/deeper", 0755);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOutsideDir)) << refused.error().What();
  EXPECT_TRUE(outsideUntouched());
  EXPECT_FALSE(MkdirAllInside(pkg, top_ + "/elsewhere", 0755));
  EXPECT_TRUE(MkdirAllInside(pkg, pkg + "/a/b", 0755));
  EXPECT_TRUE(MkdirAllInside(pkg, pkg + "/inner/c", 0755));
  EXPECT_TRUE(MkdirAllInside(pkg, pkg, 0755));
  struct stat st {};
  EXPECT_EQ(::stat((pkg + "/sub/c").c_str(), &st), 0);

  EXPECT_TRUE(Is(CheckInside(pkg, pkg + "/v.mxf").error(), ErrOutsideDir));
  EXPECT_TRUE(Is(CheckInside(pkg, pkg + "/reels/x").error(), ErrOutsideDir));
  EXPECT_TRUE(CheckInside(pkg, pkg + "/a/new"));
  EXPECT_TRUE(CheckInside(pkg, pkg + "/inner/new"));
}

}  // namespace
}  // namespace trel::base
