// Binding a cpp-httplib server for many clients at once.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <string>

namespace trel::sim {

// A backlog for bursts of connections: the library listens with a backlog of 5, so that of
// dozens of clients connecting at once most had their SYN dropped and tried again only a second
// later.
inline constexpr int kListenBacklog = 1024;

// Binds `server` to a free port of `host` with kListenBacklog; the port, or -1 on failure.
inline int BindToAnyPortWide(httplib::Server& server, const std::string& host) {
  int listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    httplib::default_socket_options(sock);
    listening = sock;
  });
  const int port = server.bind_to_any_port(host);
  // A second listen() on a listening socket only sets its backlog anew.
  if (port <= 0 || ::listen(listening, kListenBacklog) != 0) return -1;
  return port;
}

}  // namespace trel::sim
