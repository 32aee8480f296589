/*
 * Checks that a held lock shuts out other handles of the same file until it is closed or
 * destroyed. One process is enough for this, because flock ties the lock to the open file
 * description and each LockFile call opens its own.
 */
#include "helpers/filelock/filelock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/error.hpp"
#include "testkit/temp_dir.hpp"

using trel::helpers::filelock::LockFile;
using namespace std::chrono_literals;

TEST(FileLock, ExcludesOtherHandlesUntilClosed) {
  trel::testkit::TempDir dir;
  std::string path = dir.WriteFile("asset", "data");
  auto first = LockFile(path, false);
  ASSERT_TRUE(first) << first.error().What();

  auto busy = LockFile(path, true);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().What().rfind("failed to acquire lock: failed to lock file: flock ", 0), 0u)
      << busy.error().What();

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto second = LockFile(path, false);  // waits for the first holder
    acquired = second.has_value();
  });
  // Gives the thread time to reach the blocking call while the first lock is still held.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired);
  // Must come before the join, since the waiter blocks until this lock is released.
  ASSERT_TRUE(first->Close());
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(first->Close());  // a second Close does nothing
}

TEST(FileLock, DestructionReleasesAndMissingFileFails) {
  trel::testkit::TempDir dir;
  std::string path = dir.WriteFile("asset", "");
  {
    auto held = LockFile(path, false);
    ASSERT_TRUE(held);
  }
  // Being non-blocking, this would fail at once if the scope above had left the lock held.
  EXPECT_TRUE(LockFile(path, true));

  auto missing = LockFile(dir.Path("absent"), false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(trel::base::Is(missing.error(), trel::base::ErrNotExist));
  EXPECT_EQ(missing.error().What().rfind("failed to open file: open ", 0), 0u);
}
