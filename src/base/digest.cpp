/*
 * Wraps an OpenSSL digest context and carries a failure along in ok_, so that setup, copying and
 * feeding report nothing themselves and Finish gives the one verdict.
 */
#include "base/digest.hpp"

namespace trel::base::detail {

Digest::Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
}

Digest::Digest(const Digest& other) : ctx_(EVP_MD_CTX_new()) {
  ok_ = other.ok_ && ctx_ && EVP_MD_CTX_copy_ex(ctx_.get(), other.ctx_.get()) == 1;
}

Digest& Digest::operator=(const Digest& other) {
  if (this != &other) *this = Digest(other);
  return *this;
}

void Digest::Update(const void* data, size_t n) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
}

bool Digest::Finish(unsigned char* out, size_t size) {
  unsigned int len = 0;
  // The length is checked before finalizing, because EVP_DigestFinal_ex writes the digest's full
  // length whatever `out` can hold.
  const bool done = ok_ && static_cast<size_t>(EVP_MD_CTX_get_size(ctx_.get())) == size &&
                    EVP_DigestFinal_ex(ctx_.get(), out, &len) == 1 && len == size;
  ok_ = false;  // spent: OpenSSL needs a new init before the next use
  return done;
}

}  // namespace trel::base::detail
