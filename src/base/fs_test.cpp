#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace trel::base {
namespace {

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "fs_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { (void)!system(("rm -rf '" + root_ + "'").c_str()); }
  std::string root_;
};

TEST_F(MkdirAllTest, CreatesEveryMissingLevelWithTheMode) {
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

TEST_F(MkdirAllTest, AFileInTheWayIsNotADirectory) {
  const std::string file = root_ + "/f";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  auto st = MkdirAll(file + "/sub", 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "mkdir " + file + ": not a directory");
  st = MkdirAll(file, 0755);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace trel::base
