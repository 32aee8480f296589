/*
 * Writes a certificate summary as a JSON object whose keys keep the order listed here; an empty
 * field is still written, as an empty string.
 */
#include "models/device_certificate.hpp"

namespace trel::models {

void to_json(nlohmann::ordered_json& j, const DeviceCertificate& c) {
  j = nlohmann::ordered_json{
      {"thumbprint", c.Thumbprint},
      {"public_key_thumbprint", c.PublicKeyThumbprint},
      {"subject_name", c.SubjectName},
      {"issuer_name", c.IssuerName},
      {"valid_from", c.ValidFrom},
      {"valid_till", c.ValidTill},
      {"certificate_type", c.CertificateType},
      {"certificate", c.Certificate},
  };
}

}  // namespace trel::models
