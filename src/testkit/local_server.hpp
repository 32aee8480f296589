// What the helpers that run real servers for tests (nginx, vsftpd) share.
#pragma once

#include <string>

namespace trel::testkit {

// The program `name` on PATH or in the system sbin folders; "" when there is none.
std::string FindProgram(const std::string& name);
// A port that was free on the IPv4 address `host` a moment ago (0 when none could be had).
int FreePort(const std::string& host = "127.0.0.1");
// True when something accepts connections on `host`:`port`.
bool Accepts(const std::string& host, int port);

}  // namespace trel::testkit
