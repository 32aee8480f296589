#include "helpers/url.hpp"

#include <algorithm>
#include <cctype>

#include "base/quote.hpp"

namespace trel::helpers {

namespace {

bool isTokenChar(char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  // Going through unsigned char makes bytes past ASCII 0x80 and up, so the upper bound refuses
  // them; as a signed char they would be negative.
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string JoinURLPath(std::string_view base, const std::vector<std::string_view>& segments) {
  size_t schemeEnd = base.find("://");
  size_t pathFrom = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  size_t suffixAt = base.find_first_of("?#", pathFrom);
  std::string_view suffix = suffixAt == std::string_view::npos ? "" : base.substr(suffixAt);
  std::string out(base.substr(0, suffixAt));
  while (!out.empty() && out.back() == '/' && out.size() > pathFrom) out.pop_back();
  for (std::string_view seg : segments) {
    seg = trimSlashes(seg);
    // A segment that is empty or only slashes adds nothing, which avoids a double "/".
    if (seg.empty()) continue;
    out += '/';
    out.append(seg);
  }
  out.append(suffix);
  return out;
}

bool IsHTTPToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsHTTPToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The character after a dash starts a new word; the first character of the name does so
    // through the initial value.
    upper = c == '-';
  }
  return out;
}

std::string RedactURL(std::string_view url, std::string_view mask) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t from = schemeEnd + 3;
  // User information can stand only before the path, query or fragment, so an "@" further on is
  // not considered.
  size_t authorityEnd = url.find_first_of("/?#", from);
  std::string_view authority =
      url.substr(from, authorityEnd == std::string_view::npos ? url.npos : authorityEnd - from);
  // The last "@" ends the user information, so a password that itself holds an "@" is masked
  // whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The first colon ends the user name; without one there is no password to mask.
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, from + colon + 1));
  out.append(mask);
  out.append(url.substr(from + at));
  return out;
}

namespace {

enum class EscapeMode { kSegment, kPath, kUserinfo, kQuery };

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// What each part keeps unescaped besides the unreserved characters, as Go's net/url.
bool keep(unsigned char c, EscapeMode mode) {
  if (unreserved(c)) return true;
  switch (mode) {
    case EscapeMode::kSegment:
      return std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    case EscapeMode::kPath:
      return std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    case EscapeMode::kUserinfo:
      return std::string_view("$&+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    case EscapeMode::kQuery:
      return false;
  }
  return false;
}

std::string escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c, mode)) {
      out += ch;
    } else if (mode == EscapeMode::kQuery && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX and copies the rest, "+" included, since a plus stands for a blank only in queries,
// which Parse leaves raw. The first bad escape fails the whole text.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the "%"; "%4" at the end fails here, before the digits are read.
    if (i + 2 >= s.size()) {
      return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i))));
    }
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return base::Fail(base::Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view s) { return escape(s, EscapeMode::kSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, EscapeMode::kQuery); }

std::string PathSegment(std::string_view s) {
  // Dots are unreserved, so PathEscape alone would leave ".." as it is; a text with another
  // character in it, like "a..b", needs no special treatment.
  if (s.empty() || s.find_first_not_of('.') != std::string_view::npos) return PathEscape(s);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) out += "%2E";
  return out;
}

std::string EscapeLenient(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t scheme = url.find("://");
  // With a scheme, escaping starts at the first "/", "?" or "#" after the host, and a URL that
  // ends with its host comes back unchanged. Without a scheme the whole text is treated.
  const size_t from = scheme == std::string_view::npos ? 0 : url.find_first_of("/?#", scheme + 3);
  if (from == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, from));
  for (char ch : url.substr(from)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c >= 0x80 ||
        std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

base::Result<URL> URL::Parse(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(text), reason));
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  URL u;
  const size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return fail("missing protocol scheme");
  for (char c : text.substr(0, schemeEnd)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return fail("first path segment in URL cannot contain colon");
    }
    u.Scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // Splitting happens before decoding, so an escaped "%40" or "%3A" in the user name or password
  // is not taken for a separator.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    if (!user) return fail(user.error().What());
    u.User = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = unescape(info.substr(colon + 1));
      if (!pass) return fail(pass.error().What());
      u.Password = std::move(*pass);
      // Kept apart from the text so that "u:@h", with an empty password, differs from "u@h", with
      // none.
      u.HasPassword = true;
    }
  }
  if (authority.empty()) return fail("missing host");
  u.Host = std::string(authority);
  auto decoded = unescape(path);
  if (!decoded) return fail(decoded.error().What());
  u.Path = std::move(*decoded);
  return u;
}

std::string URL::String() const {
  std::string out = Scheme + "://";
  if (!User.empty() || HasPassword) {
    out += escape(User, EscapeMode::kUserinfo);
    if (HasPassword) out += ":" + escape(Password, EscapeMode::kUserinfo);
    out += '@';
  }
  out += Host;
  if (!Path.empty() && Path.front() != '/') out += '/';
  out += escape(Path, EscapeMode::kPath);
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string URL::Redacted() const {
  if (!HasPassword) return String();
  // The mask goes into a copy, so this URL keeps its password; the x's are unreserved and come out
  // of escape unchanged.
  URL copy = *this;
  copy.Password = "xxxxx";
  return copy.String();
}

std::string URL::Hostname() const {
  // For "[::1]:8080" the closing bracket is at 4, so the three characters after the opening one,
  // "::1", are returned.
  if (!Host.empty() && Host.front() == '[') return Host.substr(1, Host.find(']') - 1);
  const size_t colon = Host.rfind(':');
  return colon == std::string::npos ? Host : Host.substr(0, colon);
}

std::string URL::Port() const {
  const size_t bracket = Host.rfind(']');
  const size_t colon = Host.rfind(':');
  // A last colon before the closing bracket belongs to the IPv6 literal: "[::1]" has no port,
  // while "[::1]:8080" gives "8080".
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return "";
  return Host.substr(colon + 1);
}

}  // namespace trel::helpers
