#include "sms/clientutil/factory.hpp"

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

// The model a page names. Families are tested in a fixed order, not the table's: a legacy page
// that also carries the GDC title is a legacy server.
ServerModel modelOfIndexPage(std::string_view page, const std::vector<DriverRow>& table) {
  constexpr ServerModel kRecognitionOrder[] = {
      ServerModel::ServerModelVornLegacyLumo, ServerModel::ServerModelGDC,
      ServerModel::ServerModelVornLumo4, ServerModel::ServerModelDolby};
  for (ServerModel model : kRecognitionOrder) {
    for (const DriverRow& row : table) {
      if (row.model == model && row.recognises(page)) return model;
    }
  }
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
base::Result<ClientPtr> tryRow(const base::Context& ctx, const DriverRow& row,
                               const std::string& serverAddr, const Options& options,
                               base::Duration getInfoTimeout) {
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

const std::vector<DriverRow>& CandidateTable() {
  static const std::vector<DriverRow> table = {legacylumo::Row(), lumo4::Row(), dolby::Row(),
                                               gdc::Row()};
  return table;
}

base::Result<ServerModel> detectServerModelFromIndexPage(const base::Context& ctx,
                                                         const std::string& serverAddr,
                                                         const std::vector<DriverRow>& table) {
  auto req = helpers::http::NewRequest(ctx, "GET", "http://" + serverAddr + "/");
  if (!req) return base::Fail(base::Errorf("error creating http request: {}", req.error()));
  auto resp = helpers::http::DoBuffered(*DeviceHTTPClient(), *req);
  if (!resp) return base::Fail(base::Error::New("error connecting with server. possibly offline"));
  if (resp->response.status != 200) {
    return base::Fail(base::Error::New("unexpected server response. possibly unsupported server"));
  }
  if (resp->bodyError)
    return base::Fail(base::Errorf("error reading server response: {}", *resp->bodyError));
  return modelOfIndexPage(resp->response.body, table);
}

base::Result<ClientPtr> NewClientContext(const base::Context& ctx, const std::string& serverAddr,
                                         const Options& options, const FactoryOptions& factory) {
  const auto& table = factory.table != nullptr ? *factory.table : CandidateTable();
  const ServerModel detected = detectServerModelFromIndexPage(ctx, serverAddr, table)
                                   .value_or(ServerModel::ServerModelUnknown);
  for (const DriverRow& row : table) {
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
