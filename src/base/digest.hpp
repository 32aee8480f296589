// The streaming OpenSSL message digest under the SHA-1 and SHA-256 hashers.
#pragma once

#include <cstddef>

#include "base/openssl.hpp"

namespace trel::base::detail {

// Fed until finished, then spent. Never fails while fed: a digest that the crypto library cannot
// set up or feed makes Finish fail.
class Digest {
 public:
  explicit Digest(const EVP_MD* md);
  // A copy goes on from the same state, independently of the original.
  Digest(const Digest& other);
  Digest& operator=(const Digest& other);
  Digest(Digest&&) noexcept = default;
  Digest& operator=(Digest&&) noexcept = default;
  void Update(const void* data, size_t n);
  // Writes the digest of everything given so far to `out`, which holds exactly `size` bytes (the
  // digest's length); false when the library failed at any step.
  bool Finish(unsigned char* out, size_t size);

 private:
  MdCtxPtr ctx_;
  bool ok_;
};

}  // namespace trel::base::detail
