// The driver of Dolby cinema servers: one SOAP client per management service, a session opened
// at construction and opened again, once, when the server says it is no longer valid.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "sms/client.hpp"

namespace trel::sms::dolby {

// A client of the server at `serverAddr` (host or IP, optionally ":port"; the services are at
// http://<serverAddr>/dc/dcp/ws/v1/<service>), logged in with the options "username" and
// "password" (both required, either may be empty). The service descriptions are written to
// temporary files named "wsdl*" in the temporary directory, with the target namespace of the
// TREL_DOLBY_NAMESPACE deployment setting; they are removed on Close and on every failed
// construction. Fails with "username is required", "password is required", "error initializing
// soap services: <cause>" or "error logging-in: <cause>". The driver's one-second waits and its
// log snapshot limit run on `clock`.
base::Result<ClientPtr> NewClientContext(
    const base::Context& ctx, const std::string& serverAddr, const Options& options,
    std::shared_ptr<runtime::Clock> clock = runtime::SystemClock());

// The family's row: a page whose title names Dolby, NewClientContext on the system clock.
const DriverRow& Row();

}  // namespace trel::sms::dolby
