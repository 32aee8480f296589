// The driver of Dolby cinema servers: one SOAP client per management service, a session opened
// at construction and opened again, once, when the server says it is no longer valid.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "sms/client.hpp"

namespace trel::sms::dolby {

// What the driver's waits and its log snapshot limit read; tests give one that does not sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual base::Clock::time_point Now() = 0;
  // Waits `d`; false when `ctx` ended first.
  virtual bool Sleep(const base::Context& ctx, base::Duration d) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<Clock> SystemClock();

// A client of the server at `serverAddr` (host or IP, optionally ":port"; the services are at
// http://<serverAddr>/dc/dcp/ws/v1/<service>), logged in with the options "username" and
// "password" (both required, either may be empty). The service descriptions are written to
// temporary files named "wsdl*" in the temporary directory, with the target namespace of the
// TREL_DOLBY_NAMESPACE deployment setting; they are removed on Close and on every failed
// construction. Fails with "username is required", "password is required", "error initializing
// soap services: <cause>" or "error logging-in: <cause>".
base::Result<ClientPtr> NewClientContext(const base::Context& ctx, const std::string& serverAddr,
                                         const Options& options,
                                         std::shared_ptr<Clock> clock = SystemClock());

}  // namespace trel::sms::dolby
