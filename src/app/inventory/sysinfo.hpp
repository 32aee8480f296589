// The host's facts for the inventory report: operating system, kernel, product, board, chassis,
// BIOS, processor, memory, storage and network devices, read from /sys, /proc, /etc/os-release
// and uname. A fact that cannot be read stays empty; gathering never fails, but an identity of the
// machine (its product UUID, the product, board and chassis serials) that is there and cannot be
// read is logged as a warning naming the file.
#pragma once

#include <string>

#include "log/logger.hpp"
#include "models/inventory.hpp"

namespace trel::app::inventory {

// The facts of the host whose file system is mounted at `root` ("/" for this one; tests give a
// folder holding sys/, proc/ and etc/). Meta and Node are left empty; the kernel part and the
// architecture come from uname whatever `root` is.
models::SystemInfo ReadHostFacts(const std::string& root, const log::Logger& logger);

// ReadHostFacts of this host; also writes the product UUID in canonical text and a line break to
// standard output.
models::SystemInfo GetSysInfo(const log::Logger& logger);

}  // namespace trel::app::inventory
