/*
 * Computes SHA-1 through the digest wrapper; Base64Of feeds a fresh hasher and relies on
 * FinishBase64, which encodes the raw bytes from Finish and passes its error on.
 */
#include "base/sha1.hpp"

#include "base/encoding.hpp"

namespace trel::base {

Sha1::Sha1() : digest_(EVP_sha1()) {}

Result<Sha1::Digest> Sha1::Finish() {
  Digest digest{};
  if (!digest_.Finish(digest.data(), digest.size())) {
    return Fail(Error::New("sha1 digest unavailable"));
  }
  return digest;
}

Result<std::string> Sha1::FinishBase64() {
  TREL_TRY_ASSIGN(const Digest digest, Finish());
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> Sha1::Base64Of(std::string_view bytes) {
  Sha1 sha;
  sha.Update(bytes);
  return sha.FinishBase64();
}

}  // namespace trel::base
