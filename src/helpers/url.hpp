// URL and header-name helpers shared by every caller of the cloud services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::helpers {

// A parsed absolute URL, in the parts Go's net/url keeps: user name and password and the path
// decoded, the query raw. String() percent-encodes what needs it, so Parse(u.String()) == u.
struct URL {
  std::string Scheme;  // lower case
  std::string User;
  std::string Password;
  bool HasPassword = false;
  std::string Host;  // host[:port], IPv6 literals in brackets
  std::string Path;
  std::string RawQuery;

  // Fails with "parse <quoted text>: <reason>" for a missing scheme or host, a bad escape, or a
  // control character.
  static base::Result<URL> Parse(std::string_view text);
  std::string String() const;
  // String() with the password replaced by "xxxxx", as logs show it.
  std::string Redacted() const;
  // The host without a port or brackets, and the port ("" when there is none).
  std::string Hostname() const;
  std::string Port() const;
  bool operator==(const URL&) const = default;
};

// Percent-encoding as Go's url.PathEscape (one path segment) and url.QueryEscape.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// An identifier from outside as exactly one path segment: PathEscape, and a segment made only of
// dots escaped too ("%2E%2E"), so that no id names another path of the service.
std::string PathSegment(std::string_view s);
// `url` with what may not stand in a URL as it is (a blank, a byte past ASCII, one of "<>\^`{|})
// percent-encoded after the scheme and host, as a browser or Go's parser takes a link that a
// service hands out; escapes already there are kept, and control characters are left for the
// parser to refuse.
std::string EscapeLenient(std::string_view url);

// `base` with `segments` joined as path segments after any path the base already has: exactly
// one "/" between parts whatever slashes the parts carry at their ends; the base's query and
// fragment, if any, are kept after the new path. JoinURLPath("https://h/api/", {"/v1", "x"})
// gives "https://h/api/v1/x".
std::string JoinURLPath(std::string_view base, const std::vector<std::string_view>& segments);

// True when `s` is a non-empty HTTP token (the characters allowed in a method or header name).
bool IsHTTPToken(std::string_view s);

// The canonical form of a header name: each dash-separated word capitalised, the rest lower
// case ("content-type" -> "Content-Type"). A name holding a blank or another character not
// allowed in a header name is returned unchanged, as the peers' libraries do.
std::string CanonicalHeaderKey(std::string_view name);

// `url` with the password of its user information, if any, replaced by `mask`
// ("https://u:secret@h/x" -> "https://u:***@h/x"). Text that is not a URL comes back as it is.
std::string RedactURL(std::string_view url, std::string_view mask = "***");

}  // namespace trel::helpers
