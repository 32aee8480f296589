/*
 * Takes and releases exclusive flock locks, each tied to one open descriptor. LockFile opens the
 * file and hands the descriptor to Take, which tries for the lock and returns an owner on success.
 * That owner unlocks through Close, which the destructor and the move assignment call as well.
 */
#include "base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/eintr.hpp"
#include "base/fs.hpp"

namespace trel::base {
namespace {

// Short enough that a waiting process starts soon after the holder ends, long enough to cost
// nothing.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// 0 when locked, EWOULDBLOCK when `wait` passed, another errno on failure.
int lock(int fd, std::optional<Duration> wait) {
  // With no bound the kernel does the waiting. A bounded wait polls instead, as flock takes no
  // timeout, and looks at the clock only after a failed attempt, so a wait of zero still tries
  // once.
  if (!wait) return RetryInterrupted([&] { return ::flock(fd, LOCK_EX); }) == 0 ? 0 : errno;
  const auto deadline = Clock::now() + *wait;
  while (RetryInterrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK || Clock::now() >= deadline) return err;
    std::this_thread::sleep_for(kPollInterval);
  }
  return 0;
}

}  // namespace

Result<FileLock> FileLock::Take(UniqueFd fd, const std::string& path,
                                std::optional<Duration> wait) {
  FileLock held(std::move(fd));  // closes the handle on every path out
  if (int err = lock(held.Fd(), wait); err != 0) {
    held.fd_.reset();  // nothing to unlock
    return Fail(SysError("flock", path, err));
  }
  return held;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  // Without this check, assigning a lock to itself would release it.
  if (this != &other) {
    (void)Close();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

FileLock::~FileLock() { (void)Close(); }

Status FileLock::Close() {
  if (!fd_.valid()) return Ok();
  std::optional<Error> failure;
  if (::flock(fd_.get(), LOCK_UN) != 0) {
    failure = Errorf("failed to unlock file: {}", SysError("flock", "", errno));
  }
  // The descriptor is closed even after a failed unlock, whose error then takes precedence.
  if (fd_.Close() != 0 && !failure) failure = SysError("close", "", errno);
  if (failure) return Fail(*failure);
  return Ok();
}

Result<FileLock> LockFile(const std::string& path, bool nonBlocking) {
  auto fd = Open(path, O_RDONLY);
  if (!fd) return Fail(Errorf("failed to open file: {}", fd.error()));
  auto held = FileLock::Take(std::move(*fd), path,
                             nonBlocking ? std::optional(Duration::zero()) : std::nullopt);
  if (!held) {
    return Fail(
        Errorf("failed to acquire lock: {}", Errorf("failed to lock file: {}", held.error())));
  }
  return held;
}

}  // namespace trel::base
