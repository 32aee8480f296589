// Owners of every OpenSSL handle the program holds, so that each kind is freed in one way on
// every path; and OpenSSL's error queue as an Error.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/free_with.hpp"

namespace trel::base {

using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FreeWith<BN_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, FreeWith<X509_REQ_free>>;
using X509ExtensionPtr = std::unique_ptr<X509_EXTENSION, FreeWith<X509_EXTENSION_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, FreeWith<OSSL_ENCODER_CTX_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, FreeWith<OSSL_DECODER_CTX_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;
using SslPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
// Bytes that OpenSSL allocated for the caller (i2d output, names, texts).
struct OpensslBytesFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using OpensslBytes = std::unique_ptr<unsigned char, OpensslBytesFree>;
using OpensslText = std::unique_ptr<char, OpensslBytesFree>;

// A new reference to `key` or `cert` (both reference counted and immutable once built); null
// stays null.
PkeyPtr ShareKey(EVP_PKEY* key);
X509Ptr ShareCertificate(X509* cert);

// The oldest error on this thread's OpenSSL queue as "<what>: <reason>" (or just `what` when the
// queue is empty); the queue is cleared so that later calls start clean.
Error OpensslError(std::string_view what);

// DER bytes as OpenSSL's d2i functions want them.
inline const unsigned char* DerData(std::string_view der) {
  return reinterpret_cast<const unsigned char*>(der.data());
}

}  // namespace trel::base
