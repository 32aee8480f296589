// Byte encodings: standard base64 (RFC 4648 with padding) and lower-case hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trel::base {

std::string Base64Encode(std::string_view bytes);
// nullopt when `text` is not padded standard base64.
std::optional<std::string> Base64Decode(std::string_view text);
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace trel::base
