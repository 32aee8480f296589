// System calls that a signal can interrupt are called again until they are not.
#pragma once

#include <cerrno>

namespace trel::base {

// Calls `call` (a system call that returns a negative value and sets errno on failure) again
// while it fails with EINTR, and returns its last result.
template <typename Call>
auto RetryInterrupted(Call&& call) {
  for (;;) {
    auto rc = call();
    if (!(rc < 0 && errno == EINTR)) return rc;
  }
}

}  // namespace trel::base
