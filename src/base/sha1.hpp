// SHA-1 over a stream of bytes: the digest behind the hash texts of package files (base64 of the
// digest, 28 characters).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "base/error.hpp"

namespace trel::base {

class Sha1 {
 public:
  static constexpr size_t kDigestSize = 20;
  using Digest = std::array<unsigned char, kDigestSize>;

  // Never fails here: a digest that the crypto library cannot set up or feed makes Finish fail.
  Sha1();
  // A copy digests on from the same point, independently of the original.
  Sha1(const Sha1&) = default;
  Sha1& operator=(const Sha1&) = default;
  Sha1(Sha1&&) noexcept = default;
  Sha1& operator=(Sha1&&) noexcept = default;

  void Update(const void* data, size_t n) { digest_.Update(data, n); }
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything given so far, or "sha1 digest unavailable"; the hasher is spent.
  Result<Digest> Finish();
  // The standard base64 text of Finish().
  Result<std::string> FinishBase64();
  // The base64 text of the digest of `bytes`.
  static Result<std::string> Base64Of(std::string_view bytes);

 private:
  detail::Digest digest_;
};

}  // namespace trel::base
