// Picking the certificates of one signature hash out of a server's PEM chains.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "sms/client.hpp"

namespace trel::sms::gdc {

// Every "CERTIFICATE" block of every text in `chains`, in order, whose signature uses SHA-1
// (CertificateTypeSHA1) or SHA-256 (CertificateTypeSHA256), whatever the key algorithm; as PEM.
// Blocks of other types are skipped; a certificate that does not parse fails the whole call with
// "unsupported / malformed certificate :<cause>".
base::Result<std::vector<std::string>> filterCertificates(const std::vector<std::string>& chains,
                                                          CertificateType type);

}  // namespace trel::sms::gdc
