// The identity library's process-wide state: its logger and the count of issued certificates.
#pragma once

#include <cstdint>
#include <string>

#include "base/uuid.hpp"
#include "log/logger.hpp"

namespace trel::varrow {

// The library logger: discards every record until SetLogger stores one (an atomic store; readers
// load it atomically).
log::Logger Logger();
void SetLogger(log::Logger logger);

// The issue counter of a namespace, named
// "varrow_certificate_requests_total{namespace=\"<uuid>\"}"; created on first use.
std::string IssueCounterName(const base::Uuid& space);
void CountIssuedCertificate(const base::Uuid& space);
uint64_t IssuedCertificates(const base::Uuid& space);

}  // namespace trel::varrow
