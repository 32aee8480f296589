#include "helpers/xattr.hpp"

#include <gtest/gtest.h>

#include "testkit/temp_dir.hpp"

using trel::helpers::GetXattr;
using trel::helpers::SetXattr;

TEST(Xattr, SetReplacesAndGetReadsExactBytes) {
  trel::testkit::TempDir dir;
  std::string path = dir.WriteFile("f", "x");
  ASSERT_TRUE(SetXattr(path, "user.trel.test", "first value"));
  ASSERT_TRUE(SetXattr(path, "user.trel.test", "2"));
  auto v = GetXattr(path, "user.trel.test");
  ASSERT_TRUE(v) << v.error().What();
  EXPECT_EQ(*v, "2");
  ASSERT_TRUE(SetXattr(path, "user.trel.empty", ""));
  EXPECT_EQ(GetXattr(path, "user.trel.empty").value_or("?"), "");

  auto absent = GetXattr(path, "user.trel.absent");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().What(), "getxattr " + path + ": no data available");
  auto missing = GetXattr(dir.Path("nope"), "user.trel.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(trel::base::Is(missing.error(), trel::base::ErrNotExist));
  EXPECT_FALSE(SetXattr(dir.Path("nope"), "user.trel.test", "v"));
}

TEST(Xattr, LongValuesReadWholeAndRemoveLeavesNothing) {
  trel::testkit::TempDir dir;
  std::string path = dir.WriteFile("f", "x");
  for (size_t size : {63u, 64u, 65u, 4000u}) {
    SCOPED_TRACE(size);
    std::string value(size, 'v');
    value.back() = 'e';
    ASSERT_TRUE(SetXattr(path, "user.trel.long", value));
    EXPECT_EQ(GetXattr(path, "user.trel.long").value_or("?"), value);
  }
  ASSERT_TRUE(trel::helpers::RemoveXattr(path, "user.trel.long"));
  EXPECT_FALSE(GetXattr(path, "user.trel.long"));
  auto again = trel::helpers::RemoveXattr(path, "user.trel.long");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "removexattr " + path + ": no data available");
  auto missing = trel::helpers::RemoveXattr(dir.Path("nope"), "user.trel.long");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(trel::base::Is(missing.error(), trel::base::ErrNotExist));
}
