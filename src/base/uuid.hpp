// UUIDs: 16 bytes, canonical lower-case 8-4-4-4-12 text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::base {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Accepts the canonical form in either case, the same in braces or after "urn:uuid:", and 32
  // bare hex digits. Errors read like "invalid UUID length: 5" or "invalid UUID format".
  static Result<Uuid> Parse(std::string_view text);
  // The name-based UUID of version 5 (RFC 4122): SHA-1 over the namespace bytes and `name`.
  static Uuid NewSHA1(const Uuid& space, std::string_view name);

  std::string String() const;
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  bool IsNil() const;
  int Version() const { return bytes_[6] >> 4; }
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace trel::base
