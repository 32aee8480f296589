// Compiled into every test program that uses testkit, not into testkit itself: there, the TempDir
// of a failed test is kept for a look.
#include <gtest/gtest.h>

#include "testkit/temp_dir.hpp"

namespace {

const bool kRegistered = [] {
  trel::testkit::TempDir::KeepWhen([] {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info != nullptr && info->result() != nullptr && info->result()->Failed();
  });
  return true;
}();

}  // namespace
