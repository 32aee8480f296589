#include "app/inventory/agent.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "app/inventory/sysinfo.hpp"
#include "auth/key_file.hpp"
#include "helpers/http/client.hpp"
#include "helpers/url.hpp"
#include "runtime/pause_loop.hpp"
#include "varrow/ca_client.hpp"
#include "varrow/keys.hpp"

namespace trel::app::inventory {
namespace {

// Relative to the working directory, as the site's container lays them out.
constexpr const char* kSerialFile = "state/vorn-trel/vta/serial.txt";
constexpr mode_t kKeyFileMode = 0660;
// A stalled inventory service must not hold the agent past its next iteration.
constexpr base::Duration kPostTimeout = std::chrono::minutes(2);

// The answer's body is not wanted; it is dropped as it arrives instead of being kept.
class DiscardSink : public helpers::http::BodySink {
 public:
  base::Status Start(const helpers::http::Response&) override { return base::Ok(); }
  base::Status Write(std::string_view) override { return base::Ok(); }
};

// The whole serial file; a final line break stays part of the serial.
base::Result<std::string> getSerialNo() {
  TREL_TRY_ASSIGN(auto content, auth::ReadKeyFile(kSerialFile));
  if (!content) return base::Fail(base::SysError("open", kSerialFile, ENOENT));
  return std::move(*content);
}

// The key's text: the file's, or a new key's when the file is absent or empty. A key that cannot
// be read is an error naming the file: replacing it would change the identity of every agent
// that shares it.
base::Result<std::string> loadOrCreateKey(const std::string& keyFile) {
  TREL_TRY_ASSIGN(auto content, auth::ReadKeyFile(keyFile));
  if (content && !content->empty()) return std::move(*content);
  TREL_TRY_ASSIGN(varrow::PrivateKey key, varrow::NewPrivateKey());
  TREL_TRY_ASSIGN(std::string text, key.MarshalText());
  TREL_TRY(auth::WriteKeyFileAtomically(keyFile, text));
  if (::chmod(keyFile.c_str(), kKeyFileMode) != 0)
    return base::Fail(base::SysError("chmod", keyFile, errno));
  return text;
}

base::Result<std::string> getClientID(const base::Context& ctx, const Options& o) {
  TREL_TRY_ASSIGN(std::string text, loadOrCreateKey(o.keyFile));
  varrow::PrivateKey key;
  TREL_TRY(key.UnmarshalText(text));
  auto space = varrow::GetNamespace(ctx, o.caUrl);
  if (!space) {
    o.logger.Error("error fetching namespace", {{"error", space.error()}});
    return base::Fail(space.error());
  }
  const base::Uuid id = key.UUID(*space);
  o.logger.Info("varrow.clientId.for.authentication", {{"ClientID", id}});
  return id.String();
}

}  // namespace

// Only a transport failure is an error; another status than 200 is logged and the report counts
// as done until the next iteration.
base::Status PostInventoryDetails(const base::Context& ctx, const Options& o,
                                  const models::PodDetails& details) {
  if (auto base = helpers::URL::Parse(o.inventoryUrl); !base) {
    o.logger.Error("error creating URL", {{"error", base.error()}});
    return base::Fail(base.error());
  }
  auto req =
      helpers::http::NewRequest(ctx, "POST", helpers::JoinURLPath(o.inventoryUrl, {"nodeinfo"}),
                                helpers::http::Body::Bytes(models::EncodePodDetails(details)));
  if (!req) {
    o.logger.Error("error creating request", {{"error", req.error()}});
    return base::Fail(req.error());
  }
  helpers::http::HeaderSet(req->header, "Content-Type", "application/json");
  DiscardSink discard;
  auto resp = helpers::http::NewClient({.timeout = kPostTimeout})->Do(*req, &discard);
  if (!resp) {
    o.logger.Error("error posting inventory details", {{"error", resp.error()}});
    return base::Fail(resp.error());
  }
  if (resp->status != 200) {
    o.logger.Error("error posting inventory details", {{"status", resp->statusLine}});
    return base::Ok();
  }
  o.logger.Info("inventory details posted successfully");
  return base::Ok();
}

base::Status InventoryAgent(const base::Context& ctx, const Options& o) {
  o.logger.Info("Starting Inventory Agent");
  const char* node = std::getenv("NODE_NAME");
  models::PodDetails details{.NodeName = node ? node : ""};
  o.logger.Info("Node Name", {{"Name", details.NodeName}});
  auto serial = getSerialNo();
  if (!serial) {
    o.logger.Error("error getting serial number", {{"error", serial.error()}});
    return base::Fail(serial.error());
  }
  details.ApplianceSerial = std::move(*serial);
  auto id = getClientID(ctx, o);
  if (!id) {
    o.logger.Error("error getting client ID", {{"error", id.error()}});
    return base::Fail(id.error());
  }
  o.logger.Info("Client ID", {{"ID", *id}});
  details.ClientID = std::move(*id);
  details.SysInfo = GetSysInfo(o.logger);
  o.logger.Info("Posting inventory details", {{"Details", models::EncodePodDetails(details)}});
  return PostInventoryDetails(ctx, o, details);
}

base::Status PeriodicRun(const base::Context& ctx, runtime::Clock& clock, const Options& o) {
  return runtime::RunWithRandomPauses(ctx, clock, o.logger,
                                      {.unit = std::chrono::minutes(1),
                                       .count = 30,
                                       .errorMessage = "error running inventory agent"},
                                      [&] { return InventoryAgent(ctx, o); });
}

}  // namespace trel::app::inventory
