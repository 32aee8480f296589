/*
 * Feeds bytes to an OpenSSL digest context and carries the success of each step in ok_, so that a
 * failed setup or update surfaces in Finish.
 */
#include "base/sha1.hpp"

#include "base/encoding.hpp"

namespace trel::base {

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) == 1;
}

void Sha1::Update(const void* data, size_t n) {
  // After a failure the short circuit skips OpenSSL, as the context may be null.
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
}

Result<Sha1::Digest> Sha1::Finish() {
  Digest digest{};
  unsigned int len = 0;
  ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), digest.data(), &len) == 1 && len == kDigestSize;
  if (!ok_) return Fail(Error::New("sha1 digest unavailable"));
  ok_ = false;  // spent: OpenSSL needs a new init before the next use
  return digest;
}

Result<std::string> Sha1::FinishBase64() {
  TREL_TRY_ASSIGN(const Digest digest, Finish());
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace trel::base
