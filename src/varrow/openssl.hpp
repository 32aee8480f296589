// Owning handles for the OpenSSL objects of this library, and OpenSSL's error queue as an Error.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::varrow::detail {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using OpensslBytes = std::unique_ptr<unsigned char, OpensslFree>;

// A new reference to `key` (OpenSSL keys are reference counted and immutable once built).
PkeyPtr ShareKey(EVP_PKEY* key);
X509Ptr ShareCertificate(X509* cert);

// The oldest error on this thread's OpenSSL queue as "<what>: <reason>" (or just `what` when the
// queue is empty); the queue is cleared so that later calls start clean.
base::Error OpensslError(std::string_view what);

// DER bytes as OpenSSL's d2i functions want them.
inline const unsigned char* DerData(std::string_view der) {
  return reinterpret_cast<const unsigned char*>(der.data());
}

}  // namespace trel::varrow::detail
