// The summary of one certificate of a playback server's chain, as the device report carries it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace trel::models {

struct DeviceCertificate {
  std::string Thumbprint;           // base64 SHA-1 of the TBSCertificate
  std::string PublicKeyThumbprint;  // base64 SHA-1 of the DER SubjectPublicKeyInfo
  std::string SubjectName;
  std::string IssuerName;
  std::string ValidFrom;  // "YYYY-MM-DD hh:mm:ss UTC"
  std::string ValidTill;
  std::string CertificateType;  // signature algorithm name
  std::string Certificate;      // PEM body without its begin/end lines and line feeds
};

void to_json(nlohmann::ordered_json& j, const DeviceCertificate& c);

}  // namespace trel::models
