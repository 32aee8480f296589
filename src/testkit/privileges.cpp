/*
 * Probes what the current user may do, by trying it or asking the kernel, and words a refusal as
 * the reason for skipping a test.
 */
#include "testkit/privileges.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.hpp"

namespace trel::testkit {

std::string LowPortsRefused() {
  // Port 1 is asked for and never used: refused, or in use by someone who may.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Only EACCES counts as a refusal. Another failure, such as EADDRINUSE, means that the right
  // itself was not denied.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
      errno != EACCES) {
    return "";
  }
  return "this user may not listen on ports below 1024";
}

std::string GroupRefused(gid_t gid) {
  if (::geteuid() == 0 || ::getegid() == gid) return "";
  // The first call, with size 0, returns just the number of supplementary groups; the second fills
  // the vector, which is then cut to the number really written.
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  for (gid_t g : groups) {
    if (g == gid) return "";
  }
  return "this user is not a member of group " + std::to_string(gid) + ", which files are given";
}

}  // namespace trel::testkit
