// SHA-256 over a stream of bytes: the digest that checks configuration files (lower-case hex).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/digest.hpp"
#include "base/error.hpp"

namespace trel::base {

class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;

  // Never fails here: a digest that the crypto library cannot set up or feed makes FinishHex fail.
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  void Update(const void* data, size_t n) { digest_.Update(data, n); }
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The lower-case hex text of the digest of everything given so far, or "sha256 digest
  // unavailable"; the hasher is spent.
  Result<std::string> FinishHex();

 private:
  detail::Digest digest_;
};

}  // namespace trel::base
