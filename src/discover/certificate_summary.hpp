// Summaries of the certificates a playback server presents (its SHA-256 chain), as the device
// report sends them to the cloud: digital-cinema thumbprint, public-key thumbprint, names with
// their dnQualifier, validity in UTC, signature algorithm and the certificate body.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/device_certificate.hpp"

namespace trel::discover {

// One summary per PEM text, in order. The first text that holds no PEM block ("failed to parse
// certificate PEM"), no certificate ("failed to parse certificate: <reason>") or an undecodable
// body fails the whole chain.
base::Result<std::vector<models::DeviceCertificate>> extractCertificateInfo(
    const std::vector<std::string>& pems);

// The first dnQualifier of the subject and of the issuer (empty where there is none); fails with
// "dnQualifier not found in both subject and issuer" when both are empty.
base::Result<std::pair<std::string, std::string>> getDnQualifier(const X509* cert);

// `text` without the raw dnQualifier elements that follow a comma, trimmed.
std::string removeOID(const std::string& text);

// The SMPTE thumbprint of the certificate whose base64 DER is `body`: base64 of the SHA-1 of the
// TBSCertificate element, found by parsing the DER. Fails on a body that is not base64 or not a
// DER certificate, so that one broken device cannot end the scan.
base::Result<std::string> generateDCIThumbprint(const std::string& body);

// The distinguished-name text of `name`, in the order and with the escaping the report uses.
std::string DistinguishedName(const X509_NAME* name);

}  // namespace trel::discover
