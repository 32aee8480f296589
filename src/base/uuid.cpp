/*
 * Converts UUIDs between text and 16 bytes and derives name-based ones. Parse reduces each
 * accepted spelling to 32 hex digits, which decode to the 16 bytes, and String writes those bytes
 * back in one canonical form. NewSHA1 hashes a namespace and a name, so equal inputs give equal
 * UUIDs.
 */
#include "base/uuid.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace trel::base {

Result<Uuid> Uuid::Parse(std::string_view s) {
  auto badFormat = [] { return Fail(Error::New("invalid UUID format")); };
  // The length alone picks the form: 36 canonical, 45 = 9 + 36 with the urn prefix, 38 = 36 + 2
  // with braces, 32 bare digits. The prefixed and braced forms are cut down to 36 characters and
  // go on to the hyphen check.
  switch (s.size()) {
    case 36:
      break;
    case 45:
      if (!EqualFold(s.substr(0, 9), "urn:uuid:"))
        return Fail(Error::New("invalid urn prefix: " + Quote(s.substr(0, 9))));
      s.remove_prefix(9);
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return badFormat();
      s = s.substr(1, 36);
      break;
    case 32: {
      auto raw = HexDecode(s);
      if (!raw) return badFormat();
      std::array<uint8_t, 16> b{};
      std::copy(raw->begin(), raw->end(), b.begin());
      return Uuid(b);
    }
    default:
      return Fail(Error::New(fmt::format("invalid UUID length: {}", s.size())));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return badFormat();
  std::string hex;
  // Only the four expected hyphens are dropped; one anywhere else stays in `hex` and reaches
  // HexDecode.
  for (size_t i = 0; i < s.size(); i++) {
    if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
  }
  auto raw = HexDecode(hex);
  if (!raw) return badFormat();
  std::array<uint8_t, 16> b{};
  std::copy(raw->begin(), raw->end(), b.begin());
  return Uuid(b);
}

Uuid Uuid::NewSHA1(const Uuid& space, std::string_view name) {
  // The namespace goes in as raw bytes, not as text, and before the name; another order or form
  // would change the derived UUIDs.
  std::string input(reinterpret_cast<const char*>(space.bytes_.data()), space.bytes_.size());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  std::array<uint8_t, 16> b{};
  // SHA-1 yields 20 bytes, of which the first 16 are kept.
  std::copy(digest, digest + 16, b.begin());
  // The high half of byte 6 becomes the version, which Version() reads back: 0xAB turns into 0x5B.
  // Byte 8 gets the variant bits 10 on top: 0xFF turns into 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::string Uuid::String() const {
  std::string hex =
      HexEncode(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

bool Uuid::IsNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace trel::base
