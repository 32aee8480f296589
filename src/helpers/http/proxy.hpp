// Proxies chosen from the environment as Go's ProxyFromEnvironment does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trel::helpers::http {

struct ProxyConfig {
  std::string httpProxy;   // for http:// URLs
  std::string httpsProxy;  // for https:// URLs
  std::string noProxy;     // comma-separated hosts, domains, IPs, CIDRs, optional ports, or "*"
  bool cgi = false;        // REQUEST_METHOD set: HTTP_PROXY is not trusted

  // HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy (upper case first) and
  // REQUEST_METHOD, looked up through `getenv`.
  static ProxyConfig FromEnvironment(const std::function<const char*(const char*)>& getenv);
  // The process environment, read once (later changes are not seen, as with Go).
  static const ProxyConfig& Process();

  // The proxy URL for `url` ("http://" put in front of a bare host:port), or nullopt for a
  // direct connection: no proxy set for the scheme, a loopback or "localhost" host, or a
  // NO_PROXY match.
  std::optional<std::string> ProxyFor(std::string_view url) const;
};

}  // namespace trel::helpers::http
