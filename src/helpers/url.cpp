#include "helpers/url.hpp"

#include <algorithm>
#include <cctype>

namespace trel::helpers {

namespace {

bool isTokenChar(char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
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
    upper = c == '-';
  }
  return out;
}

std::string RedactURL(std::string_view url, std::string_view mask) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t from = schemeEnd + 3;
  size_t authorityEnd = url.find_first_of("/?#", from);
  std::string_view authority =
      url.substr(from, authorityEnd == std::string_view::npos ? url.npos : authorityEnd - from);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, from + colon + 1));
  out.append(mask);
  out.append(url.substr(from + at));
  return out;
}

}  // namespace trel::helpers
