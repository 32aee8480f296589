/*
 * Decides which proxy, if any, a URL goes through. FromEnvironment gathers the settings, and
 * ProxyFor splits the URL into scheme, host and port, picks the proxy for the scheme and then lets
 * the bypass rules overrule it. Hosts are compared as lower-case text or as address bytes; no name
 * is resolved, so an address entry does not match a host name that points to it.
 */
#include "helpers/http/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.hpp"

namespace trel::helpers::http {

namespace {

// An address as 16 bytes (IPv4 mapped into IPv6) so that both families compare alike.
struct IP {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IP> parseIP(const std::string& text) {
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

bool inCIDR(const IP& ip, const std::string& cidr) {
  size_t slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net || net->v4 != ip.v4) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1) + (net->v4 ? 96 : 0);
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((ip.bytes[i] & mask) != (net->bytes[i] & mask)) return false;
  }
  return true;
}

struct Target {
  std::string scheme, host, port;
};

Target parseTarget(std::string_view url) {
  Target t;
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return t;
  t.scheme = base::ToLower(url.substr(0, schemeEnd));
  std::string_view authority = url.substr(schemeEnd + 3);
  // The path, query and fragment go first, so that an '@' or ':' inside them is not taken for user
  // info or a port.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      t.port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = authority.substr(0, colon);
    t.port = authority.substr(colon + 1);
  } else {
    t.host = authority;
  }
  t.host = base::ToLower(t.host);
  // The default port is filled in so that an entry such as "example.com:443" also matches an https
  // URL that names no port.
  if (t.port.empty()) t.port = t.scheme == "https" ? "443" : "80";
  return t;
}

// One NO_PROXY entry against the target, as Go's httpproxy matches them.
bool entryMatches(std::string entry, const Target& t, const std::optional<IP>& ip) {
  if (entry.find('/') != std::string::npos) return ip && inCIDR(*ip, entry);
  // A bare address must be tried before the port is split off, because the last colon of an IPv6
  // address such as "fe80::1" would pass for a port separator.
  if (auto entryIP = parseIP(entry)) return ip && entryIP->bytes == ip->bytes;
  std::string port;
  if (size_t colon = entry.rfind(':');
      colon != std::string::npos && entry.find(']') == std::string::npos) {
    port = entry.substr(colon + 1);
    entry.resize(colon);
  }
  if (auto entryIP = parseIP(entry))
    return ip && entryIP->bytes == ip->bytes && (port.empty() || port == t.port);
  if (!port.empty() && port != t.port) return false;
  // "*.example.com" becomes ".example.com", which matches subdomains but not example.com itself. A
  // plain "example.com" matches both, and the dot put in front of it below keeps "badexample.com"
  // out.
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry.empty()) return false;
  if (entry.front() == '.') return t.host.size() > entry.size() && t.host.ends_with(entry);
  return t.host == entry || (t.host.size() > entry.size() && t.host.ends_with("." + entry));
}

bool bypassed(const std::string& noProxy, const Target& t) {
  // Local hosts are settled before the list is read, so they bypass the proxy even when NO_PROXY
  // is empty.
  if (t.host == "localhost") return true;
  auto ip = parseIP(t.host);
  if (ip && isLoopback(*ip)) return true;
  size_t from = 0;
  // `from` may equal the size, after a trailing comma or for an empty list; substr allows that and
  // the empty entry is skipped.
  while (from <= noProxy.size()) {
    size_t comma = noProxy.find(',', from);
    std::string entry = base::ToLower(std::string(base::TrimSpace(std::string_view(noProxy).substr(
        from, comma == std::string::npos ? std::string::npos : comma - from))));
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, t, ip)) return true;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return false;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  // An upper-case variable that is set but empty counts as unset, so the lower-case one still gets
  // its turn.
  auto first = [&](const char* upper, const char* lowerName) {
    const char* v = getenv(upper);
    if (v == nullptr || *v == '\0') v = getenv(lowerName);
    return std::string(v == nullptr ? "" : v);
  };
  ProxyConfig c;
  c.httpProxy = first("HTTP_PROXY", "http_proxy");
  c.httpsProxy = first("HTTPS_PROXY", "https_proxy");
  c.noProxy = first("NO_PROXY", "no_proxy");
  // A CGI server passes a request's Proxy header on as HTTP_PROXY, so under CGI that value may
  // come from the client. ProxyFor then ignores httpProxy, whichever spelling it came from, while
  // httpsProxy stays in use.
  const char* cgi = getenv("REQUEST_METHOD");
  c.cgi = cgi != nullptr && *cgi != '\0';
  return c;
}

const ProxyConfig& ProxyConfig::Process() {
  static const ProxyConfig config =
      FromEnvironment([](const char* name) { return std::getenv(name); });
  return config;
}

std::optional<std::string> ProxyConfig::ProxyFor(std::string_view url) const {
  Target t = parseTarget(url);
  std::string proxy;
  if (t.scheme == "https") {
    proxy = httpsProxy;
  } else if (t.scheme == "http" && !cgi) {
    proxy = httpProxy;
  }
  if (proxy.empty() || bypassed(noProxy, t)) return std::nullopt;
  std::string scheme = base::ToLower(proxy.substr(0, proxy.find("://")));
  bool known = proxy.find("://") != std::string::npos &&
               (scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h");
  return known ? proxy : "http://" + proxy;
}

}  // namespace trel::helpers::http
