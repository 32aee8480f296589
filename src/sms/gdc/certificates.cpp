#include "sms/gdc/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "base/openssl.hpp"

namespace trel::sms::gdc {

namespace {

using base::BioPtr;
using base::X509Ptr;

// The oldest queued OpenSSL error as text, emptying the queue.
std::string takeOpenSSLError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PemBlock {
  std::string type;
  std::string der;
};

// Every block of `text` that OpenSSL can read, in order; reading stops at the first block it
// cannot, as at the end of the text.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> out;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    base::OpensslText nameOwner(name), headerOwner(header);
    base::OpensslBytes dataOwner(data);
    out.push_back(
        {name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
  }
  ERR_clear_error();
  return out;
}

int wantedDigest(CertificateType type) {
  switch (type) {
    case CertificateType::CertificateTypeSHA1:
      return NID_sha1;
    case CertificateType::CertificateTypeSHA256:
      return NID_sha256;
  }
  return NID_undef;
}

}  // namespace

base::Result<std::vector<std::string>> filterCertificates(const std::vector<std::string>& chains,
                                                          CertificateType type) {
  const int wanted = wantedDigest(type);
  std::vector<std::string> kept;
  for (const std::string& chain : chains) {
    for (const PemBlock& block : pemBlocks(chain)) {
      if (block.type != "CERTIFICATE") continue;
      const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
      X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
      if (!cert) {
        return base::Fail(base::Errorf("unsupported / malformed certificate :{}",
                                       base::Error::New(takeOpenSSLError())));
      }
      // The digest of the signature whatever the key: RSA, RSA-PSS (from its parameters), DSA
      // and ECDSA alike.
      int digest = NID_undef;
      if (X509_get_signature_info(cert.get(), &digest, nullptr, nullptr, nullptr) != 1) {
        ERR_clear_error();
        continue;
      }
      if (wanted == NID_undef || digest != wanted) continue;
      BioPtr out(BIO_new(BIO_s_mem()));
      PEM_write_bio_X509(out.get(), cert.get());
      char* data = nullptr;
      const long len = BIO_get_mem_data(out.get(), &data);
      kept.emplace_back(data, static_cast<size_t>(len));
    }
  }
  return kept;
}

}  // namespace trel::sms::gdc
