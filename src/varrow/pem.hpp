// PEM blocks (RFC 7468) as the key encodings use them: no headers, 64-character base64 lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trel::varrow {

struct PemBlock {
  std::string type;   // the label, such as "PRIVATE KEY"
  std::string bytes;  // the decoded body
};

// One block of `type` around `bytes`, ending with a line break.
std::string EncodePem(std::string_view type, std::string_view bytes);

// The first well-formed block of `text`; anything after it is ignored, anything malformed before
// it is skipped. nullopt when there is none.
std::optional<PemBlock> DecodeFirstPem(std::string_view text);

}  // namespace trel::varrow
