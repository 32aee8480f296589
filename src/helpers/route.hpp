// The source address of this machine on the route to a server: the address the server sees when
// we connect to it, and so the one it can connect back to.
#pragma once

#include <string>

#include "base/error.hpp"

namespace trel::helpers {

// The local IP address (text) that the kernel would use as the source of packets to `server`, a
// host name or IP address with an optional ":port" (IPv6 literals in brackets when a port
// follows). Found by connecting a UDP socket, which sends nothing. Fails with the resolver's or
// the socket's error; on systems other than Linux with "router only implemented in linux".
base::Result<std::string> GetRouteIP(const std::string& server);

}  // namespace trel::helpers
