#include "varrow/pem.hpp"

#include <fmt/format.h>

#include <cctype>

#include "base/encoding.hpp"

namespace trel::varrow {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string withoutBlanks(std::string_view body) {
  std::string out;
  for (char c : body) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) out += c;
  }
  return out;
}

// The block whose BEGIN line starts at text[0], or nullopt.
std::optional<PemBlock> blockAt(std::string_view text) {
  size_t typeEnd = text.find('\n');
  std::string_view line = text.substr(0, typeEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) return std::nullopt;
  std::string type(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
  if (typeEnd == std::string_view::npos) return std::nullopt;
  std::string endLine = std::string(kEnd) + type + std::string(kDashes);
  std::string_view rest = text.substr(typeEnd + 1);
  size_t end = rest.find(endLine);
  if (end == std::string_view::npos || (end > 0 && rest[end - 1] != '\n')) return std::nullopt;
  auto bytes = base::Base64Decode(withoutBlanks(rest.substr(0, end)));
  if (!bytes) return std::nullopt;
  return PemBlock{std::move(type), std::move(*bytes)};
}

}  // namespace

std::string EncodePem(std::string_view type, std::string_view bytes) {
  std::string body = base::Base64Encode(bytes);
  std::string out = fmt::format("{}{}{}\n", kBegin, type, kDashes);
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + fmt::format("{}{}{}\n", kEnd, type, kDashes);
}

std::optional<PemBlock> DecodeFirstPem(std::string_view text) {
  for (size_t at = 0; (at = text.find(kBegin, at)) != std::string_view::npos; at += kBegin.size()) {
    if (at > 0 && text[at - 1] != '\n') continue;
    if (auto block = blockAt(text.substr(at))) return block;
  }
  return std::nullopt;
}

}  // namespace trel::varrow
