// Client authentication of the agents that talk to the cloud: the key file, the identity, and the
// mutual-TLS HTTP client that presents a certificate for it.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/settings.hpp"
#include "helpers/http/client.hpp"
#include "log/logger.hpp"

namespace trel::auth {

// Loads the private key at `keyPath` (a new P-256 key is written there when the file is absent or
// empty; content that does not decode is left alone), fetches the namespace from `prereq.CaUrl`
// (bounded by `ctx`), makes `logger` the identity library's logger and returns a client that
// presents certificates of that CA. Every failure is logged once at Error level on `logger` and
// returned as it came.
base::Result<std::shared_ptr<const helpers::http::Client>> AuthenticateClient(
    const base::Context& ctx, const log::Logger& logger, const config::PreReq& prereq,
    const std::string& keyPath);

}  // namespace trel::auth
