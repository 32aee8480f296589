// URL and header-name helpers shared by every caller of the cloud services.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trel::helpers {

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
