#include "kv/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/eintr.hpp"
#include "base/fs.hpp"
#include "kv/database.hpp"

namespace trel::kv::detail {
namespace {

// Short enough that a waiting process starts soon after the holder ends, long enough to cost
// nothing.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

int lockWaiting(int fd) {
  return base::RetryInterrupted([&] { return flock(fd, LOCK_EX); }) != 0 ? errno : 0;
}

// 0 when locked, EWOULDBLOCK when the deadline passed, another errno on failure.
int lockPolling(int fd, base::Duration timeout) {
  const auto deadline = base::Clock::now() + timeout;
  while (base::RetryInterrupted([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK) return errno;
    if (base::Clock::now() >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(kPollInterval);
  }
  return 0;
}

}  // namespace

// Whether the open file `fd` is still the file at `path`: the holder before us may have removed
// it (a finished run deletes its database), and a lock on a removed file keeps nobody out.
bool stillAtPath(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

base::Result<FileLock> FileLock::Acquire(const std::string& path, unsigned mode,
                                         std::optional<base::Duration> timeout) {
  const auto deadline = timeout ? std::optional(base::Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    TREL_TRY_ASSIGN(base::UniqueFd fd, base::Open(path, O_RDWR | O_CREAT, mode));
    FileLock lock(std::move(fd));
    const auto left =
        deadline ? std::optional(std::max(*deadline - base::Clock::now(), base::Duration::zero()))
                 : std::nullopt;
    int err = left ? lockPolling(lock.fd_.get(), *left) : lockWaiting(lock.fd_.get());
    if (err == EWOULDBLOCK) return base::Fail(ErrTimeout);
    if (err != 0) return base::Fail(base::SysError("flock", path, err));
    if (stillAtPath(lock.fd_.get(), path)) return lock;
    // Removed while we waited: the file at the path (a new one, or none yet) is what to lock.
  }
}

}  // namespace trel::kv::detail
