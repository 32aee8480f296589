#include "helpers/route.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/addrinfo.hpp"
#include "base/unique_fd.hpp"

namespace trel::helpers {

#ifdef __linux__
namespace {

// Host and port of "host", "host:port", "[v6]:port" or a bare IPv6 literal.
std::pair<std::string, std::string> splitHostPort(const std::string& server) {
  if (!server.empty() && server.front() == '[') {
    const size_t close = server.find(']');
    if (close != std::string::npos) {
      // For "[::1]:443" close is 4, so the host is "::1" and the port "443"; with nothing after
      // the bracket the comparison sees an empty string and the port stays empty.
      std::string port = server.compare(close + 1, 1, ":") == 0 ? server.substr(close + 2) : "";
      return {server.substr(1, close - 1), port};
    }
  }
  // A single colon separates a port; two or more, as in "::1", mean a bare IPv6 literal, whose
  // last group must not be taken for a port.
  const size_t colon = server.find(':');
  if (colon == std::string::npos || server.find(':', colon + 1) != std::string::npos) {
    return {server, ""};
  }
  return {server.substr(0, colon), server.substr(colon + 1)};
}

}  // namespace

base::Result<std::string> GetRouteIP(const std::string& server) {
  auto [host, port] = splitHostPort(server);
  if (port.empty()) port = "80";  // any port routes the same; connect wants one
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  auto list = base::GetAddrInfo(host, port, hints);
  if (!list) return base::Fail(base::Errorf("lookup {}: {}", host, list.error()));
  base::Error last = base::Error::New("no address for " + host);
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    base::UniqueFd fd(::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      last = base::SysError("socket", "", errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = base::SysError("dial udp", server, errno);
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      last = base::SysError("getsockname", server, errno);
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        local.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    if (::inet_ntop(local.ss_family, addr, text, sizeof(text)) == nullptr) {
      last = base::SysError("inet_ntop", server, errno);
      continue;
    }
    return std::string(text);
  }
  return base::Fail(last);
}
#else
base::Result<std::string> GetRouteIP(const std::string&) {
  return base::Fail(base::Error::New("router only implemented in linux"));
}
#endif

}  // namespace trel::helpers
