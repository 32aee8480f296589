// One pass over an ingest manifest: screen by screen and device by device, which packages the
// server still needs, checked on disk and offered to the server, then one report to the cloud.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "app/ingest/agent.hpp"
#include "base/path.hpp"
#include "helpers/json_request.hpp"
#include "models/delivery_manifest.hpp"
#include "runtime/budget.hpp"
#include "verify/verifier.hpp"

namespace trel::app::ingest {

namespace {

constexpr std::string_view kIngested = "ingested";
constexpr std::string_view kIngesting = "ingesting";

// A YYYY-MM-DD date (its midnight UTC), with the texts of Go's time.Parse. Kept in whole days:
// a date as late as 9999-12-31, a common "never", is past what a nanosecond clock can hold.
base::Result<std::chrono::sys_days> parseExpiryDate(const std::string& text) {
  auto digits = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; i++) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-';
  const int year = shaped ? digits(0, 4) : -1, month = shaped ? digits(5, 2) : -1,
            day = shaped ? digits(8, 2) : -1;
  if (year < 0 || month < 0 || day < 0) {
    return base::Fail(base::Errorf(
        "parsing time \"{}\" as \"2006-01-02\": cannot parse \"{}\" as a date", text, text));
  }
  if (month < 1 || month > 12)
    return base::Fail(base::Errorf("parsing time \"{}\": month out of range", text));
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return base::Fail(base::Errorf("parsing time \"{}\": day out of range", text));
  return std::chrono::sys_days(date);
}

// The midnight at the start of `date` lies before `now`: an earlier day, or today once it begun.
bool expiredAt(std::chrono::sys_days date, base::WallClock::time_point now) {
  const auto today = std::chrono::floor<std::chrono::days>(now);
  return date < today || (date == today && now > today);
}

// The composition ids of a package as UUIDs, and a package id long enough to name its folder.
base::Result<std::vector<base::Uuid>> compositionIDs(const models::DCP& dcp) {
  if (dcp.ID.size() < 8) {
    return base::Fail(base::Errorf("package id \"{}\" is shorter than 8 characters", dcp.ID));
  }
  std::vector<base::Uuid> ids;
  for (const models::Cpls& c : dcp.Cpls) {
    auto id = base::Uuid::Parse(c.ID);
    if (!id) {
      return base::Fail(base::Errorf("composition id \"{}\" is not a UUID: {}", c.ID, id.error()));
    }
    ids.push_back(*id);
  }
  return ids;
}

// A package folder is one name directly inside the packages directory.
bool isFolderName(const std::string& name) {
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         base::IsLocalName(name);
}

}  // namespace

struct IngestManifest::Pass {
  const base::Context& ctx;
  const config::IngestCfg& cfg;
  std::map<std::string, std::set<base::Uuid>> ingestedFeatures;  // screen -> compositions
  std::vector<models::DeviceStatus> report;
  base::WallClock::time_point now;

  // One status per composition of the package, all with `status`.
  void appendAll(const models::Screen& screen, const models::Devices& device,
                 const std::vector<base::Uuid>& ids, std::string_view status) {
    for (const base::Uuid& id : ids) {
      report.push_back({screen.ScreenID, device.DeviceID, id, std::string(status), ""});
    }
  }
};

void IngestManifest::handleIngestedDCPs(const base::Context& ctx, const config::IngestCfg& cfg,
                                        const std::vector<models::DeviceStatus>& cloudStatuses) {
  setSecrets(cfg);
  Pass pass{ctx, cfg, {}, {}, env_.clock->WallNow()};
  for (const models::DeviceStatus& s : cloudStatuses) {
    if (s.Status == kIngested) pass.ingestedFeatures[s.ScreenID].insert(s.CPL);
  }
  for (const models::Screen& screen : ingestManifest_.Screens) {
    for (const models::Devices& device : screen.Devices) ingestDevice(pass, screen, device);
  }
  const std::string body = models::EncodeIngestStatus({std::move(pass.report)});
  logger_.Info("sending.status", {{"status", body}});
  auto sent = helpers::MakeRequest<helpers::NoOpDecoder>(
      ctx, "POST", cfg.IngestStatusApiUrl, {}, client_.get(), helpers::http::Body::Bytes(body));
  if (!sent) logger_.Error("Failed to send status", {{"error", sent.error()}});
}

void IngestManifest::ingestDevice(Pass& pass, const models::Screen& screen,
                                  const models::Devices& device) {
  // Every request to the device runs on its budget; once spent, the pass goes on without it.
  runtime::Budget budget(pass.ctx, env_.deviceBudget);
  auto spent = [&](std::string_view step) {
    if (!budget.Spent()) return false;
    logger_.Error("device.budget.spent",
                  {{"device", device.DeviceID}, {"step", step}, {"error", budget.SpentError()}});
    return true;
  };
  auto client = createSMSClient(budget.Ctx(), pass.cfg, device);
  if (!client) {
    logger_.Error("error.creating.sms.client", {{"error", masked(client.error())}});
    spent("creating.sms.client");
    return;
  }
  struct Closer {
    sms::Client& c;
    ~Closer() { (void)c.Close(); }
  } closer{**client};
  auto cpls = fetchIngestedCPLs(budget.Ctx(), **client, logger_);
  if (!cpls) {
    logger_.Error("error.fetching.cpls", {{"error", masked(cpls.error())}});
    spent("fetching.cpls");
    return;
  }
  std::vector<base::Uuid> inventory;
  for (const sms::CPLInfo& c : *cpls) inventory.push_back(c.ID);
  std::sort(inventory.begin(), inventory.end());
  for (const models::DCP& dcp : screen.DCPs) {
    ingestPackage(budget.Ctx(), pass, screen, device, **client, inventory, dcp);
    if (spent("triggering.ingest")) return;
  }
}

void IngestManifest::ingestPackage(const base::Context& ctx, Pass& pass,
                                   const models::Screen& screen, const models::Devices& device,
                                   sms::Client& client, const std::vector<base::Uuid>& inventory,
                                   const models::DCP& dcp) {
  auto expiry = parseExpiryDate(dcp.ExpiresAt);
  if (!expiry) {
    logger_.Error("invalid.expiration.date", {{"dcp", dcp.ID}, {"error", expiry.error()}});
    return;
  }
  if (expiredAt(*expiry, pass.now)) {
    logger_.Info("skipping.dcp", {{"reason", "expired"}, {"dcp", dcp.ID}});
    return;
  }
  // What follows compares and reports composition ids and names the package's folder.
  auto ids = compositionIDs(dcp);
  if (!ids) {
    logger_.Error("invalid.dcp", {{"dcp", dcp.ID}, {"error", ids.error()}});
    return;
  }
  const auto& features = pass.ingestedFeatures[screen.ScreenID];
  for (size_t i = 0; i < ids->size(); i++) {
    if (dcp.Cpls[i].ContentType == "feature" && features.count((*ids)[i])) {
      logger_.Info("skipping.dcp", {{"reason", "feature cpl already ingested"}, {"dcp", dcp.ID}});
      pass.appendAll(screen, device, *ids, kIngested);
      return;
    }
  }

  const std::string name = models::PackageFolderName(dcp.Name, dcp.ID);
  if (!isFolderName(name)) {
    logger_.Error("dcp.dir.refused", {{"dcp", dcp.ID}, {"dir", name}});
    return;
  }
  auto verified = verify::Verify({.PackageDir = base::JoinPath(dir_->dcpsDir, name),
                                  .Quick = true,
                                  .Logger = logger_.With({{"preverify", name}}),
                                  .Parallelism = 0,
                                  .IgnoreCache = false});
  if (verified.error) {
    logger_.Error("error.while.verifying.dcp", {{"error", *verified.error}});
    return;
  }
  if (!verified.failures.empty()) {
    logger_.Error("verification.failed.for.dcp", {{"dcp", name}});
    return;
  }

  if (std::all_of(ids->begin(), ids->end(), [&](const base::Uuid& id) {
        return std::binary_search(inventory.begin(), inventory.end(), id);
      })) {
    pass.appendAll(screen, device, *ids, kIngested);
    return;
  }
  auto url = constructDCPFTPPath(device.Address, name);
  if (!url) {
    logger_.Error("error.constructing.dcp.ftp.path", {{"error", url.error()}});
    return;
  }
  // A job started by an earlier pass that the server still runs is left to run (a feature over
  // FTP can take longer than many passes); it is reported as ingesting all the same.
  JobKey key{device.DeviceID, device.Address, dcp.ID, {}};
  if (device.ManufacturerID == kGDCManufacturerID) {
    for (size_t i = 0; i < ids->size(); i++) {
      key.composition = (*ids)[i];
      if (!stillIngesting(ctx, client, key)) {
        auto job = triggerIngestForGDC(ctx, client, *url, dcp.Cpls[i].ID, device, dcp);
        if (!job) {
          logger_.Error("error.triggering.ingest", {{"error", masked(job.error())}});
          continue;
        }
        jobs_[key] = *job;
      }
      pass.appendAll(screen, device, {(*ids)[i]}, kIngesting);
    }
    return;
  }
  if (!stillIngesting(ctx, client, key)) {
    auto job = triggerIngest(ctx, client, *url, device, dcp);
    if (!job) {
      logger_.Error("error.triggering.ingest", {{"error", masked(job.error())}});
      return;
    }
    jobs_[key] = *job;
  }
  pass.appendAll(screen, device, *ids, kIngesting);
}

bool IngestManifest::stillIngesting(const base::Context& ctx, sms::Client& client,
                                    const JobKey& key) {
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return false;
  auto status = client.GetIngestStatus(ctx, it->second);
  if (status &&
      (status->State == sms::IngestStateWaiting || status->State == sms::IngestStateIngesting)) {
    logger_.Info("ingest.still.running", {{"dcp", key.package}, {"job", it->second}});
    return true;
  }
  jobs_.erase(it);
  return false;
}

}  // namespace trel::app::ingest
