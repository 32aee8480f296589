// The driver of the maker's older (legacy Lumo) playback servers. Ingest goes through the
// server's setup and Marlo services, described by WSDL documents the server serves itself;
// status, logs, assets, playback and the catalogue are fixed SOAP requests (templates.hpp).
// Several job GUIDs of one ingest are joined by commas into one IngestID.
#pragma once

#include <chrono>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "sms/client.hpp"

namespace trel::sms::legacylumo {

// Metadata of an enumerated entity: the package's UUID (a base::Uuid), the server's text saying
// whether the title is already ingested, and its description (both std::string).
inline constexpr const char* kPackageIDKey = "lumo.PackageID";
inline constexpr const char* kIsIngestedKey = "lumo.IsIngested";
inline constexpr const char* kDescriptionKey = "lumo.Description";

struct Settings {
  // Bounds the online check that follows a failed ingest call: it runs on a context of its own,
  // so a server that has gone quiet costs this long and not for ever.
  base::Duration onlineCheckTimeout = std::chrono::seconds(60);
};

// A client of the server whose address is `serverAddr` (an IP or host, optionally ":port"; the
// port is dropped: the server's services are on ports 80 and 8080). The namespace bases of the
// fixed requests are the deployment settings TREL_LEGACY_LUMO_ASSET_NAMESPACE (status, log,
// asset, playback) and TREL_LEGACY_LUMO_WS_NAMESPACE (the catalogue's action). `options` are not
// read. Construction asks the server whether it is online, whether Marlo runs and for its player
// information, and fails with
//   "error finding server ip: error finding ip in the server address <addr>" (an IPv6 address),
//   "error creating setup service: <cause>" / "error creating marlo service: <cause>",
//   "error finding the online status of server of ip <addr>: <cause>",
//   "server with ip <ip> is offline" (the ping result is not exactly "4,"),
//   "error finding the marlo state of server of ip <addr>: <cause>",
//   "marlo not running in server of ip <ip> " (the state is not exactly "Running"),
//   "error getting server info: <cause>".
// The software version read here decides, for the client's life, whether ListCPLs reads the
// catalogue (versions starting with "2.5") or the asset service.
base::Result<ClientPtr> NewClientContext(const base::Context& ctx, const std::string& serverAddr,
                                         const Options& options, Settings settings = {});

// The family's row: a page that links "UI/Status.aspx", NewClientContext with the default
// settings.
const DriverRow& Row();

}  // namespace trel::sms::legacylumo
