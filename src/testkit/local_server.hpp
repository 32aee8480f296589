// What the helpers that run real servers for tests (nginx, vsftpd) share.
#pragma once

#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace trel::testkit {

// The program `name` on PATH or in the system sbin folders; "" when there is none.
std::string FindProgram(const std::string& name);
// A port that was free on the IPv4 address `host` a moment ago (0 when none could be had).
int FreePort(const std::string& host = "127.0.0.1");
// True when something accepts connections on `host`:`port`.
bool Accepts(const std::string& host, int port);

// Ports on `host` that take connections and never answer: the kernel completes each handshake
// into the listen backlog, and nothing is ever accepted, read or written (a device whose
// services hang). They close when it is destroyed.
class UnansweredPorts {
 public:
  // Throws std::runtime_error when a port cannot be bound.
  UnansweredPorts(const std::string& host, const std::vector<int>& ports);

 private:
  std::vector<base::UniqueFd> sockets_;
};

}  // namespace trel::testkit
