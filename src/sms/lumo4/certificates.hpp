// The device certificate and its chain out of the zip archive a Lumo4 server hands out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "helpers/http/buffered.hpp"
#include "sms/client.hpp"

namespace trel::sms::lumo4::detail {

// Reads `zip` (held in memory) and returns the device certificate text as the archive holds it
// (empty when no member is the device's), then each certificate of the chain member as PEM text.
// Members whose names end in neither of the type's endings are skipped; of two matching members
// the later wins. A member declaring or holding more than `memberLimit` bytes is refused before
// it is read into memory. Errors: "error reading certificates zip: <cause>" (not a zip archive),
// "error opening certificate zip file: <cause>", "error reading certificate zip file: <cause>".
base::Result<std::vector<std::string>> CertificatesFromZip(
    const std::string& zip, CertificateType type,
    int64_t memberLimit = helpers::http::kMaxBufferedBody);

}  // namespace trel::sms::lumo4::detail
