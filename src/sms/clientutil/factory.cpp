#include "sms/clientutil/factory.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "helpers/http/buffered.hpp"
#include "helpers/http/client.hpp"
#include "sms/dolby/client.hpp"
#include "sms/gdc/client.hpp"
#include "sms/legacylumo/client.hpp"
#include "sms/lumo4/client.hpp"

namespace trel::sms::clientutil {

namespace {

using sms::ServerModel;

// Finds the model a page names: the first test that matches wins, so a legacy page that also
// carries the GDC title is a legacy server.
ServerModel modelOfIndexPage(std::string_view page) {
  static const RE2 dolbyTitle("<title>.*Dolby.*</title>");  // '.' does not cross line ends
  if (page.find("UI/Status.aspx") != std::string_view::npos)
    return ServerModel::ServerModelVornLegacyLumo;
  if (page.find("<title>GDC Server WebUI</title>") != std::string_view::npos)
    return ServerModel::ServerModelGDC;
  if (page.find("<title>Vorn Lumo</title>") != std::string_view::npos)
    return ServerModel::ServerModelVornLumo4;
  if (RE2::PartialMatch(page, dolbyTitle)) return ServerModel::ServerModelDolby;
  return ServerModel::ServerModelUnknown;
}

// The context of the proof: not the caller's (a caller about to give up must not make a working
// server look broken), but never past the caller's deadline, which is its budget for the device.
std::pair<base::Context, base::CancelFunc> proofContext(const base::Context& ctx,
                                                        base::Duration getInfoTimeout) {
  base::Clock::time_point deadline = base::Clock::now() + getInfoTimeout;
  if (auto callers = ctx.Deadline()) deadline = std::min(deadline, *callers);
  return base::WithDeadline(base::Context::Background(), deadline);
}

// A row's client, proven by GetInfo under its own deadline.
base::Result<ClientPtr> tryRow(const base::Context& ctx, const ClientFactory& row,
                               const std::string& serverAddr, const Options& options,
                               base::Duration getInfoTimeout) {
  if (!row.create) {
    return base::Fail(
        base::Error::New(fmt::format("{} driver is not available in this build", row.name)));
  }
  TREL_TRY_ASSIGN(ClientPtr client, row.create(ctx, serverAddr, options));
  auto [infoCtx, cancel] = proofContext(ctx, getInfoTimeout);
  auto info = client->GetInfo(infoCtx);
  cancel();
  if (!info) {
    (void)client->Close();  // the GetInfo error is the one that counts
    return base::Fail(info.error());
  }
  return client;
}

}  // namespace

const std::vector<ClientFactory>& CandidateTable() {
  static const std::vector<ClientFactory> table = {
      {ServerModel::ServerModelVornLegacyLumo, "Vorn Legacy Lumo",
       [](const base::Context& ctx, const std::string& addr, const Options& options) {
         return legacylumo::NewClientContext(ctx, addr, options);
       }},
      {ServerModel::ServerModelVornLumo4, "Vorn Lumo4", lumo4::NewClient},
      {ServerModel::ServerModelDolby, "Dolby",
       [](const base::Context& ctx, const std::string& addr, const Options& options) {
         return dolby::NewClientContext(ctx, addr, options);
       }},
      {ServerModel::ServerModelGDC, "GDC", gdc::NewClientWithContext},
  };
  return table;
}

base::Result<ServerModel> detectServerModelFromIndexPage(const base::Context& ctx,
                                                         const std::string& serverAddr) {
  auto req = helpers::http::NewRequest(ctx, "GET", "http://" + serverAddr + "/");
  if (!req) return base::Fail(base::Errorf("error creating http request: {}", req.error()));
  auto resp = helpers::http::DoBuffered(*DeviceHTTPClient(), *req);
  if (!resp) return base::Fail(base::Error::New("error connecting with server. possibly offline"));
  if (resp->response.status != 200) {
    return base::Fail(base::Error::New("unexpected server response. possibly unsupported server"));
  }
  if (resp->bodyError)
    return base::Fail(base::Errorf("error reading server response: {}", *resp->bodyError));
  return modelOfIndexPage(resp->response.body);
}

base::Result<ClientPtr> NewClientContext(const base::Context& ctx, const std::string& serverAddr,
                                         const Options& options, const FactoryOptions& factory) {
  const ServerModel detected =
      detectServerModelFromIndexPage(ctx, serverAddr).value_or(ServerModel::ServerModelUnknown);
  const auto& table = factory.table != nullptr ? *factory.table : CandidateTable();
  for (const ClientFactory& row : table) {
    if (detected != ServerModel::ServerModelUnknown && row.model != detected) continue;
    auto client = tryRow(ctx, row, serverAddr, options, factory.getInfoTimeout);
    if (client) return client;
    if (row.model == detected) {
      return base::Fail(
          base::Errorf("error creating client for {} server: {}", row.name, client.error()));
    }
  }
  return base::Fail(base::Error::New("couldn't detect server model"));
}

}  // namespace trel::sms::clientutil
