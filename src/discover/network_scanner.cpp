#include "discover/network_scanner.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "discover/certificate_summary.hpp"
#include "helpers/json_request.hpp"
#include "helpers/url.hpp"
#include "runtime/budget.hpp"
#include "runtime/pause_loop.hpp"
#include "runtime/supervisor.hpp"

namespace trel::discover {
namespace {

namespace http = helpers::http;

// The body text of a failed answer, or its status line when the body is empty or not declared.
std::string failureText(const http::Response& resp) {
  // A contentLength of 0 selects the status line even if the body has bytes.
  if (resp.contentLength != 0 && !resp.body.empty()) return resp.body;
  return resp.statusLine;
}

base::Error unsuccessful(const http::Response& resp) {
  return base::Errorf("response was not successful {}: {}", resp.status, failureText(resp));
}

// A field of the cloud's list as it is printed: what is not printable (a line feed that would
// split the one line, a terminal's control sequence) escaped as in a quoted text, the rest as sent.
std::string printable(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size();) {
    const base::Rune r = base::DecodeRune(field, i);
    const std::string_view piece = field.substr(i, r.size);
    if (r.valid && base::IsPrintRune(r.value)) {
      out.append(piece);
    } else {
      const std::string quoted = base::Quote(piece);
      out.append(quoted, 1, quoted.size() - 2);
    }
    i += r.size;
  }
  return out;
}

void printDeviceList(const std::vector<models::PlaybackDevice>& devices) {
  std::string line = "[";
  for (size_t i = 0; i < devices.size(); i++) {
    const models::PlaybackDevice& d = devices[i];
    if (i > 0) line += ' ';
    line += "{" + printable(d.ScreenNumber) + " " + printable(d.Manufacturer) + " " +
            printable(d.Model) + " " + printable(d.IP) + "}";
  }
  line += "]\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Keeps the credentials in the order of the list, which is the order they are tried in. Other keys
// in an object are ignored, and an empty list is accepted. One bad item refuses the whole setting,
// and the error names the setting without quoting its content, which holds passwords.
base::Result<std::vector<PlaybackServerOptions>> ParseScannerCredentials(
    const std::string& variable, const std::string& json) {
  const base::Error invalid = base::Errorf(
      "setting {} must be a JSON list of objects with \"username\" and \"password\" texts",
      variable);
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an array and
  // so ends in the same error.
  const nlohmann::json list = nlohmann::json::parse(json, nullptr, false);
  if (!list.is_array()) return base::Fail(invalid);
  std::vector<PlaybackServerOptions> out;
  for (const nlohmann::json& item : list) {
    // The contains checks must come first: reading a missing key of a const JSON object with [] is
    // undefined behaviour.
    if (!item.is_object() || !item.contains("username") || !item.contains("password") ||
        !item["username"].is_string() || !item["password"].is_string()) {
      return base::Fail(invalid);
    }
    out.push_back({item["username"].get<std::string>(), item["password"].get<std::string>()});
  }
  return out;
}

// Scan uses opts.HTTPClient without checking it, so it must be set by then; periodicScan sees to
// that.
NetworkScanner::NetworkScanner(NetworkScannerOptions opts, log::Logger logger,
                               ClientFactory factory)
    : opts_(std::move(opts)), logger_(std::move(logger)), factory_(std::move(factory)) {}

base::Status NetworkScanner::Scan(const base::Context& ctx) {
  logger_.Info("starting.scan-network");
  auto devices = getDeviceList(ctx);
  if (!devices) {
    logger_.Error("failed.to.get.device.list", {{"error", devices.error()}});
    return base::Fail(devices.error());
  }
  std::vector<models::PlaybackDeviceInfo> report;
  for (const models::PlaybackDevice& device : *devices) {
    // A pass takes up to a budget per device: each device is a turn for the service's watchdog.
    runtime::Alive();
    logger_.Info("device", {{"ipAddress", device.IP}});
    runtime::Budget budget(ctx, opts_.DeviceBudget);
    auto info = scanDevice(budget, device.IP);
    if (!info) continue;
    info->DeviceIP = device.IP;
    logger_.Info("device.info", {{"device.ip", info->DeviceIP},
                                 {"manufacturer", info->Manufacturer},
                                 {"model", info->Model}});
    report.push_back(std::move(*info));
  }
  if (auto sent = sendDeviceInfo(ctx, report); !sent) {
    logger_.Error("failed.to.send.device.info", {{"error", sent.error()}});
    return sent;
  }
  return base::Ok();
}

std::optional<models::PlaybackDeviceInfo> NetworkScanner::scanDevice(const runtime::Budget& budget,
                                                                     const std::string& address) {
  // A failed step whose budget ran out says so, so that a stalling device is told from a broken
  // one.
  auto spent = [&](std::string_view step) {
    if (!budget.Spent()) return;
    logger_.Error("device.budget.spent",
                  {{"ipAddress", address}, {"step", step}, {"error", budget.SpentError()}});
  };
  auto client = identifyServer(budget.Ctx(), address);
  if (!client) {
    logger_.Error("failed.to.identify.server", {{"error", client.error()}});
    spent("identifying.server");
    return std::nullopt;
  }
  logger_.Info("identified.server", {{"ipAddress", address}});
  auto info = getPlaybackDeviceInfo(budget.Ctx(), **client);
  // The scan makes no further use of the device's connection.
  (void)(*client)->Close();
  if (!info) {
    logger_.Error("failed.to.get.playback.device.info", {{"error", info.error()}});
    spent("getting.playback.device.info");
    return std::nullopt;
  }
  return std::move(*info);
}

base::Result<std::vector<models::PlaybackDevice>> NetworkScanner::getDeviceList(
    const base::Context& ctx) {
  logger_.Info("getting.device.list");
  const std::string url = helpers::JoinURLPath(opts_.TDLHost, {"discover", "device", "list"});
  logger_.Info("get.device.request", {{"url", url}});
  TREL_TRY_ASSIGN(http::Request req, http::NewRequest(ctx, "GET", url));
  TREL_TRY_ASSIGN(http::Response resp, opts_.HTTPClient->Do(req));
  if (resp.status != 200) return base::Fail(unsuccessful(resp));
  std::vector<models::PlaybackDevice> devices;
  TREL_TRY(helpers::detail::decodeJSON(resp.body, [&](const nlohmann::json& j) {
    // A site without devices may be answered with null: nothing to probe, an empty report.
    if (!j.is_null()) devices = j.get<std::vector<models::PlaybackDevice>>();
  }));
  printDeviceList(devices);
  return devices;
}

base::Result<sms::ClientPtr> NetworkScanner::identifyServer(const base::Context& ctx,
                                                            const std::string& address) {
  logger_.Info("identifying.server");
  for (const PlaybackServerOptions& secret : opts_.Secrets) {
    logger_.Info("trying.secret", {{"secret", secret.Username}});
    // Once the device's time is spent, the pairs left fail untried.
    if (auto ended = ctx.Err()) {
      logger_.Error("failed.to.create.sms.client",
                    {{"error", base::Errorf("not tried: {}", *ended)}});
      continue;
    }
    auto client =
        factory_(ctx, address, {{"username", secret.Username}, {"password", secret.Password}});
    if (client) return std::move(*client);
    logger_.Error("failed.to.create.sms.client", {{"error", client.error()}});
  }
  return base::Fail(base::Error::New("failed to identify server"));
}

// Returns a complete record or an error: if the information, the chain or any certificate in it
// cannot be read, the whole device is given up. The client stays open, as closing it is up to
// Scan.
base::Result<models::PlaybackDeviceInfo> NetworkScanner::getPlaybackDeviceInfo(
    const base::Context& ctx, sms::Client& client) {
  logger_.Info("getting.playback.device.info");
  auto info = client.GetInfo(ctx);
  if (!info) {
    logger_.Error("failed.to.get.info", {{"error", info.error()}});
    return base::Fail(info.error());
  }
  auto pems = client.GetCertificates(ctx, sms::CertificateType::CertificateTypeSHA256);
  if (!pems) {
    logger_.Error("failed.to.get.certificates", {{"error", pems.error()}});
    return base::Fail(pems.error());
  }
  auto certificates = extractCertificateInfo(*pems);
  if (!certificates) {
    logger_.Error("failed.to.extract.certificate.info", {{"error", certificates.error()}});
    return base::Fail(certificates.error());
  }
  models::PlaybackDeviceInfo out{.Manufacturer = info->Manufacturer,
                                 .Model = info->Model,
                                 .SoftwareVersion = info->SoftwareVersion,
                                 .Certificates = std::move(*certificates)};
  for (const sms::MediaBlockInfo& m : info->MediaBlocks) {
    // The values are matched by position, so their order must follow the members of the model's
    // type.
    out.MediaBlockInfo.push_back({m.FirmwareVersion, m.SerialNumber, m.IPAddress});
  }
  return out;
}

base::Status NetworkScanner::sendDeviceInfo(const base::Context& ctx,
                                            const std::vector<models::PlaybackDeviceInfo>& report) {
  logger_.Info("sending.device.info");
  const std::string body = models::DeviceReportJSON(report).dump();
  const std::string url = helpers::JoinURLPath(opts_.TDLHost, {"discover", "devices"});
  logger_.Info("post.device.request", {{"url", url}});
  TREL_TRY_ASSIGN(http::Request req, http::NewRequest(ctx, "POST", url, http::Body::Bytes(body)));
  TREL_TRY_ASSIGN(http::Response resp, opts_.HTTPClient->Do(req));
  if (resp.status != 200 && resp.status != 201) return base::Fail(unsuccessful(resp));
  logger_.Info("device.info.sent", {{"status", resp.statusLine}});
  return base::Ok();
}

void periodicScan(const base::Context& ctx, const log::Logger& logger, NetworkScannerOptions opts,
                  const ClientFactory& factory, const Authenticator& authenticate,
                  runtime::Clock& clock, std::mt19937_64* random, int passes) {
  const runtime::PauseLoop loop{.unit = std::chrono::minutes(1),
                                .count = 60,
                                .errorMessage = "error.scanning.network",
                                .pauseFirst = true,
                                .passes = passes,
                                .random = random};
  (void)runtime::RunWithRandomPauses(ctx, clock, logger, loop, [&]() -> base::Status {
    if (!opts.HTTPClient) {
      logger.Info("authenticating.client");
      auto client = authenticate(ctx);
      if (!client) {
        logger.Error("error.authenticating.client", {{"error", client.error()}});
        return base::Ok();  // logged; tried again after the next wait
      }
      logger.Info("authenticated.client");
      opts.HTTPClient = *client;
    }
    logger.Info("client.info", {{"client", "mutual-TLS HTTP client"}});
    return NetworkScanner(opts, logger, factory).Scan(ctx);
  });
}

}  // namespace trel::discover
