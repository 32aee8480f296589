// The playback-server factory: finds out from a server's web index page which family it belongs
// to and returns a client of that family's driver that has answered GetInfo.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "sms/client.hpp"

namespace trel::sms::clientutil {

// The families in the order they are tried: legacy Lumo, Lumo4, Dolby, GDC (each driver's row).
const std::vector<DriverRow>& CandidateTable();

struct FactoryOptions {
  // Bounds GetInfo on a new client, so a server that accepts a connection and never answers
  // costs this long and not for ever; its expiry is that row's error.
  base::Duration getInfoTimeout = std::chrono::seconds(60);
  const std::vector<DriverRow>* table = nullptr;  // null: CandidateTable()
};

// Detects the server's family and returns a client whose GetInfo succeeded. A detected family
// gets one attempt, of its own row only; failing, the result is
// "error creating client for <name> server: <the row's error>". When detection says nothing
// (including an unreachable index page), every row is tried in order and the first client whose
// GetInfo succeeds wins; when none does: "couldn't detect server model". A client whose GetInfo
// failed is closed before anything else is tried.
base::Result<ClientPtr> NewClientContext(const base::Context& ctx, const std::string& serverAddr,
                                         const Options& options,
                                         const FactoryOptions& factory = {});

// The family named by the server's index page (plain HTTP GET of "/"), as the rows of `table`
// recognise it, tested in the order legacy Lumo, GDC, Lumo4, Dolby, the first that matches
// winning (a legacy page may carry another family's title): ServerModelUnknown when none does.
// Fails (the model then counts as unknown) with "error creating http request: <cause>", "error
// connecting with server. possibly offline", "unexpected server response. possibly unsupported
// server" (a status other than 200) or "error reading server response: <cause>".
base::Result<ServerModel> detectServerModelFromIndexPage(
    const base::Context& ctx, const std::string& serverAddr,
    const std::vector<DriverRow>& table = CandidateTable());

}  // namespace trel::sms::clientutil
