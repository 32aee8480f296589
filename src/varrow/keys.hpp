// The agent's elliptic-curve key pair, its encodings and the identity UUID derived from it.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "base/openssl.hpp"

namespace trel::varrow {

// One ECDSA public key. A default-constructed key holds nothing (its UUID is nil).
class PublicKey {
 public:
  PublicKey() = default;
  // Takes a reference to `key`, which must be an EC key.
  explicit PublicKey(EVP_PKEY* key) : key_(base::ShareKey(key)) {}
  PublicKey(const PublicKey& o) : key_(base::ShareKey(o.key_.get())) {}
  PublicKey& operator=(const PublicKey& o);
  PublicKey(PublicKey&&) noexcept = default;
  PublicKey& operator=(PublicKey&&) noexcept = default;

  bool Empty() const { return key_ == nullptr; }
  EVP_PKEY* Native() const { return key_.get(); }
  bool Equal(const PublicKey& other) const;
  // The identity: nil for a nil namespace or an empty key (see identityUuid in keys.cpp).
  base::Uuid UUID(const base::Uuid& space) const;

  // DER SubjectPublicKeyInfo.
  base::Result<std::string> MarshalBinary() const;
  // Errors: the parser's, or "varrow: unexpected key type %T" for a key that is not ECDSA.
  base::Status UnmarshalBinary(std::string_view der);
  // One "PUBLIC KEY" PEM block.
  base::Result<std::string> MarshalText() const;
  // The first PEM block of any type ("varrow: invalid PEM block" when there is none).
  base::Status UnmarshalText(std::string_view text);
  // A JSON string holding the text form.
  base::Result<std::string> MarshalJSON() const;
  base::Status UnmarshalJSON(std::string_view json);

 private:
  base::PkeyPtr key_;
};

// One ECDSA private key. A default-constructed key holds nothing.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(EVP_PKEY* key) : key_(base::ShareKey(key)) {}
  PrivateKey(const PrivateKey& o) : key_(base::ShareKey(o.key_.get())) {}
  PrivateKey& operator=(const PrivateKey& o);
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;

  bool Empty() const { return key_ == nullptr; }
  // The key pair, for signing requests and TLS handshakes.
  EVP_PKEY* Native() const { return key_.get(); }
  varrow::PublicKey PublicKey() const;
  bool Equal(const PrivateKey& other) const;
  base::Uuid UUID(const base::Uuid& space) const { return PublicKey().UUID(space); }

  // DER PKCS #8 PrivateKeyInfo.
  base::Result<std::string> MarshalBinary() const;
  // PKCS #8, else SEC 1; a failure of both gives the PKCS #8 error.
  base::Status UnmarshalBinary(std::string_view der);
  // One "PRIVATE KEY" PEM block.
  base::Result<std::string> MarshalText() const;
  // "PRIVATE KEY" (PKCS #8) or "EC PRIVATE KEY" (SEC 1) blocks; others give
  // "varrow: unsupported PEM block type %q".
  base::Status UnmarshalText(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
  base::Status UnmarshalJSON(std::string_view json);

 private:
  base::PkeyPtr key_;
};

// A fresh P-256 key from the system's cryptographic random source.
base::Result<PrivateKey> NewPrivateKey();

// The identity UUID of a key and namespace.
inline base::Uuid UUID(const PublicKey& key, const base::Uuid& space) { return key.UUID(space); }
inline base::Uuid UUID(const PrivateKey& key, const base::Uuid& space) { return key.UUID(space); }

// How the system names the type of a key it did not expect ("*rsa.PublicKey",
// "ed25519.PrivateKey").
enum class KeyHalf { kPublic, kPrivate };
std::string KeyTypeName(EVP_PKEY* key, KeyHalf half);

}  // namespace trel::varrow
