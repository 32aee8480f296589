/*
 * Checks that the lock shuts out other handles, ends with its owner and respects a bounded wait.
 * Each test gets a fresh directory with one small file. Since every LockFile call opens that file
 * anew, two locks within this one process compete just as two processes would.
 */
#include "base/file_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.hpp"

namespace trel::base {
namespace {

using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "file_lock_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/asset";
    std::ofstream(path_) << "data";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(FileLockTest, ExcludesOtherHandlesUntilClosed) {
  auto first = LockFile(path_, false);
  ASSERT_TRUE(first) << first.error().What();

  auto busy = LockFile(path_, true);
  ASSERT_FALSE(busy);
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the reason
  // open.
  EXPECT_EQ(busy.error().What().rfind("failed to acquire lock: failed to lock file: flock ", 0), 0u)
      << busy.error().What();

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto second = LockFile(path_, false);  // waits for the first holder
    acquired = second.has_value();
  });
  // Gives the waiter time to reach the lock; it must still be blocked when the flag is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired);
  ASSERT_TRUE(first->Close());
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(first->Close());  // a second Close does nothing
}

TEST_F(FileLockTest, DestructionReleasesAndMissingFileFails) {
  {
    auto held = LockFile(path_, false);
    ASSERT_TRUE(held);
  }
  // One attempt without waiting succeeds only if leaving the scope above released the lock.
  EXPECT_TRUE(LockFile(path_, true));

  auto missing = LockFile(dir_ + "/absent", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().What().rfind("failed to open file: open ", 0), 0u);
}

// A bounded wait gives up with EWOULDBLOCK after about its length, and succeeds as soon as the
// holder lets go within it.
TEST_F(FileLockTest, BoundedWaitEndsWithTheHolderOrTheTime) {
  auto held = LockFile(path_, false);
  ASSERT_TRUE(held);
  const auto start = Clock::now();
  auto timedOut = FileLock::Take(Open(path_, O_RDONLY).value(), path_, 100ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(ErrnoOf(timedOut.error()), EWOULDBLOCK);
  EXPECT_GE(Clock::now() - start, 100ms);

  // The holder lets go after about 50 ms, far inside the 10 s allowed below, so polling has ample
  // time to succeed.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    (void)held->Close();
  });
  auto got = FileLock::Take(Open(path_, O_RDONLY).value(), path_, 10s);
  release.join();
  EXPECT_TRUE(got) << got.error().What();
}

}  // namespace
}  // namespace trel::base
