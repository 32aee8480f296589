// What some tests need of the machine that a normal user does not have: ports below 1024 (the
// simulated playback servers listen on port 80 of loopback addresses) and membership of a group
// that a file is given. Each check returns why this process lacks the right, empty when it has it;
// TREL_SKIP_UNLESS skips the running test with that reason.
#pragma once

#include <sys/types.h>

#include <string>

namespace trel::testkit {

std::string LowPortsRefused();
std::string GroupRefused(gid_t gid);

}  // namespace trel::testkit

// In a test body or SetUp: skips the test when `why` (one of the checks above) is not empty.
#define TREL_SKIP_UNLESS(why)                                      \
  do {                                                             \
    if (const std::string trelWhy = (why); !trelWhy.empty()) {     \
      GTEST_SKIP() << trelWhy << " (the full suite runs as root)"; \
    }                                                              \
  } while (0)
