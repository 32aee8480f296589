/*
 * Computes SHA-256 through the same wrapper as Sha1, but hands out only text: the 32 digest bytes
 * become 64 hex characters.
 */
#include "base/sha256.hpp"

#include <array>

#include "base/encoding.hpp"

namespace trel::base {

Sha256::Sha256() : digest_(EVP_sha256()) {}

Result<std::string> Sha256::FinishHex() {
  std::array<unsigned char, kDigestSize> digest{};
  if (!digest_.Finish(digest.data(), digest.size())) {
    return Fail(Error::New("sha256 digest unavailable"));
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace trel::base
