/*
 * Checks who closes a descriptor, and when, by asking the kernel instead of the owner. Each test
 * keeps the raw number beside the UniqueFd and probes it with fcntl after a destruction, move,
 * release, reset or Close. The probes rely on the number not being reused in between, so nothing
 * may open a descriptor between a close and its check.
 */
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace trel::base {
namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// EBADF is the error for a number that is not open; another fcntl failure does not count as
// closed.
bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

int openNull() {
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesOnDestruction) {
  int raw = openNull();
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(static_cast<bool>(fd));
    EXPECT_EQ(fd.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_TRUE(isClosed(raw));
}

TEST(UniqueFd, FailedOpenOwnsNothing) {
  UniqueFd fd(::open("/nonexistent-dir/x", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(static_cast<bool>(fd));
  EXPECT_LT(fd.get(), 0);
  EXPECT_FALSE(UniqueFd().valid());
}

TEST(UniqueFd, MoveTransfersOwnership) {
  int raw = openNull();
  UniqueFd target;
  {
    UniqueFd source(raw);
    UniqueFd middle(std::move(source));
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): the point of the test
    EXPECT_FALSE(source.valid());
    EXPECT_EQ(middle.get(), raw);
    target = std::move(middle);
    EXPECT_FALSE(middle.valid());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  }
  // By now both `source` and `middle` are destroyed, so a moved-from owner that kept the number
  // would have closed it.
  EXPECT_TRUE(isOpen(raw)) << "a moved-from owner closed the descriptor";
  EXPECT_EQ(target.get(), raw);

  // Opened while `raw` is still open, so the two numbers differ and the check on `raw` is
  // meaningful.
  int other = openNull();
  target = UniqueFd(other);
  EXPECT_TRUE(isClosed(raw)) << "move assignment kept the old descriptor open";
  EXPECT_EQ(target.get(), other);
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUp) {
  int raw = openNull();
  {
    UniqueFd fd(raw);
    EXPECT_EQ(fd.release(), raw);
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_TRUE(isOpen(raw));
  // After release() the test is the owner and must close the descriptor; the 0 also shows that
  // nobody did so before.
  EXPECT_EQ(::close(raw), 0);
}

TEST(UniqueFd, ResetAndCloseCloseTheOldDescriptor) {
  int first = openNull();
  int second = openNull();
  UniqueFd fd(first);
  fd.reset(second);
  EXPECT_TRUE(isClosed(first));
  EXPECT_EQ(fd.get(), second);
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_TRUE(isClosed(second));
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(fd.Close(), 0) << "closing an empty owner is not an error";
  fd.reset(openNull());
  int third = fd.get();
  fd.reset();
  EXPECT_TRUE(isClosed(third));
}

}  // namespace
}  // namespace trel::base
