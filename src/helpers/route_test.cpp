/*
 * Checks GetRouteIP on the loopback network: that it reports the source address rather than the
 * destination, that a failed lookup names the host, and that the server's socket receives nothing.
 */
#include "helpers/route.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/unique_fd.hpp"

using trel::helpers::GetRouteIP;

TEST(GetRouteIP, GivesTheSourceAddressTowardTheServer) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.5.9:8080", "127.0.0.1"},  // the loopback route's source, not the destination
      {"[127.0.0.1]:21", "127.0.0.1"},  // the bracket form IPv6 literals take before a port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto ip = GetRouteIP(c.server);
    ASSERT_TRUE(ip) << ip.error().What();
    EXPECT_EQ(*ip, c.want);
  }
  // The .invalid top-level domain is reserved and does not resolve, so this reaches the lookup
  // error.
  auto bad = GetRouteIP("no-such-host.invalid");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("lookup no-such-host.invalid"), std::string::npos);
}

TEST(GetRouteIP, SendsNothingToTheServer) {
  trel::base::UniqueFd server(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(server);
  sockaddr_in addr{};
  // sin_port stays zero, so bind picks a free port, which getsockname then writes back into addr
  // for the call below.
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.5.1", &addr.sin_addr);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_TRUE(GetRouteIP("127.0.5.1:" + std::to_string(ntohs(addr.sin_port))));
  char byte;
  // With MSG_DONTWAIT an empty queue gives EAGAIN, which tells "nothing arrived" from another
  // socket error.
  EXPECT_LT(::recv(server.get(), &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(errno, EAGAIN);
}
