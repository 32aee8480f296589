#include "kv/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/fs.hpp"
#include "kv/database.hpp"

namespace trel::kv::detail {
namespace {

// Short enough that a waiting process starts soon after the holder ends, long enough to cost
// nothing.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

int lockWaiting(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// 0 when locked, EWOULDBLOCK when the deadline passed, another errno on failure.
int lockPolling(int fd, base::Duration timeout) {
  const auto deadline = base::Clock::now() + timeout;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (base::Clock::now() >= deadline) return EWOULDBLOCK;
    std::this_thread::sleep_for(kPollInterval);
  }
  return 0;
}

}  // namespace

base::Result<FileLock> FileLock::Acquire(const std::string& path, unsigned mode,
                                         std::optional<base::Duration> timeout) {
  TREL_TRY_ASSIGN(base::UniqueFd fd, base::Open(path, O_RDWR | O_CREAT, mode));
  FileLock lock(std::move(fd));
  int err = timeout ? lockPolling(lock.fd_.get(), *timeout) : lockWaiting(lock.fd_.get());
  if (err == EWOULDBLOCK) return base::Fail(ErrTimeout);
  if (err != 0) return base::Fail(base::SysError("flock", path, err));
  return lock;
}

}  // namespace trel::kv::detail
