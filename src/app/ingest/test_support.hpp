// What the ingest agent's tests share: a playback server double behind sms::Client, the site's
// directories in a temp dir, and a cloud that records the reports it is sent.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/ingest/agent.hpp"
#include "log/logger.hpp"
#include "models/delivery_manifest.hpp"
#include "runtime/manual_clock.hpp"
#include "sms/client.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::app::ingest::testing {

// What one server double holds and was asked.
struct ServerState {
  std::mutex mu;
  std::vector<sms::CPLInfo> cpls;
  std::optional<base::Error> listError;
  // The error of an ingest request, if any (decided per entity).
  std::function<std::optional<base::Error>(const sms::IngestableEntity&)> ingestError;
  sms::Options options;  // those the client was created with
  std::vector<sms::IngestableEntity> ingested;
  // What GetIngestStatus answers for a job ("job-<n>" for the n-th entity ingested); an unknown
  // job is an error.
  std::map<sms::IngestID, sms::IngestState> jobStates;
  int listCalls = 0;
  int closed = 0;
  // A server that stops answering at this step: the call waits as long as its context lets it.
  enum class Stall { kNone, kList, kIngest } stall = Stall::kNone;
};

// A playback server that answers from its state.
class FakeClient final : public sms::Client {
 public:
  explicit FakeClient(std::shared_ptr<ServerState> s)
      : sms::Client(sms::ServerModel::ServerModelUnknown), s_(std::move(s)) {}
  base::Status Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed++;
    return base::Ok();
  }
  base::Result<sms::IngestID> IngestEntity(const base::Context& ctx,
                                           const sms::IngestableEntity& entity) override {
    if (s_->stall == ServerState::Stall::kIngest) return stalled(ctx);
    std::lock_guard lock(s_->mu);
    if (s_->ingestError) {
      if (auto err = s_->ingestError(entity)) return base::Fail(*err);
    }
    s_->ingested.push_back(entity);
    return "job-" + std::to_string(s_->ingested.size());
  }
  base::Result<sms::IngestStatus> GetIngestStatus(const base::Context&,
                                                  const sms::IngestID& id) override {
    std::lock_guard lock(s_->mu);
    auto it = s_->jobStates.find(id);
    if (it == s_->jobStates.end()) return base::Fail(base::Error::New("no job " + id));
    return sms::IngestStatus{50, it->second};
  }
  base::Result<std::vector<sms::CPLInfo>> ListCPLs(const base::Context& ctx) override {
    if (s_->stall == ServerState::Stall::kList) return stalled(ctx);
    std::lock_guard lock(s_->mu);
    s_->listCalls++;
    if (s_->listError) return base::Fail(*s_->listError);
    return s_->cpls;
  }

 private:
  static tl::unexpected<base::Error> stalled(const base::Context& ctx) {
    (void)ctx.WaitFor(std::chrono::seconds(10));
    return base::Fail(ctx.Err().value_or(base::Error::New("stall outlived the test")));
  }

  std::shared_ptr<ServerState> s_;
};

inline models::Devices Lumo4Device(std::string id, std::string address) {
  return {std::move(id),
          "",
          std::move(address),
          "Vorn",
          std::string(kVornManufacturerID),
          "L4",
          std::string(kLumo4ModelIDs[0]),
          "4.1.0"};
}

// The site in a temp dir, the cloud's status endpoint, and one server double per address.
class Site {
 public:
  Site() {
    cloud.Handle("POST", "/ingest-status", [this](const testkit::RecordedRequest& r) {
      std::lock_guard lock(mu);
      reports.push_back(nlohmann::json::parse(r.body));
      return testkit::Reply::JSON("{}");
    });
    cfg.IngestManifestApiUrl = cloud.URL("/ingest-manifest");
    cfg.IngestStatusApiUrl = cloud.URL("/ingest-status");
    cfg.Lumo4UserName = "lumo-user";
    cfg.Lumo4Password = "lumo-Secret-1";
    cfg.DolbyUserName = "dolby-user";
    cfg.DolbyPassword = "dolby-Secret-2";
    env.newClient = [this](const base::Context&, const std::string& address,
                           const sms::Options& options) -> base::Result<sms::ClientPtr> {
      auto it = servers.find(address);
      if (it == servers.end()) return base::Fail(base::Error::New("no server at " + address));
      it->second->options = options;
      return sms::ClientPtr(new FakeClient(it->second));
    };
    clock->SetWallNow(now);
    env.clock = clock;
  }

  std::shared_ptr<ServerState> AddServer(const std::string& address) {
    return servers[address] = std::make_shared<ServerState>();
  }

  // Writes a composition playlist into the assets directory under `id`.
  void WriteCPL(const std::string& id, const std::string& annotation, const std::string& title) {
    dir.WriteFile("assets/" + id,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompositionPlaylist "
                  "xmlns=\"http://www.smpte-ra.org/schemas/429-7/2006/CPL\"><Id>urn:uuid:" +
                      id + "</Id><AnnotationText>" + annotation +
                      "</AnnotationText><ContentTitleText>" + title +
                      "</ContentTitleText></CompositionPlaylist>\n");
  }

  // A package on disk in its folder (one small track) and its compositions in the assets
  // directory, each titled after its id; `cpls` pairs an id with a content type.
  models::DCP AddPackage(const std::string& id, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& cpls,
                         const std::string& expiresAt = "2026-07-01") {
    testkit::DCPBuilder b(dirs.dcpsDir + "/" + models::PackageFolderName(name, id));
    b.AddTrack({.path = "reel1.mxf", .size = 10});
    EXPECT_TRUE(b.Write());
    models::DCP dcp{id, name, 10, "", expiresAt, {}};
    for (const auto& [cpl, type] : cpls) {
      WriteCPL(cpl, "annotation " + cpl.substr(0, 4), "title " + cpl.substr(0, 4));
      dcp.Cpls.push_back({cpl, type});
    }
    return dcp;
  }

  std::unique_ptr<IngestManifest> Agent() {
    return std::make_unique<IngestManifest>(helpers::http::DefaultClient(), logger, dirs, env);
  }

  // One pass over a manifest of `screens`; gives the report the cloud received.
  nlohmann::json Pass(const std::vector<models::Screen>& screens,
                      const std::vector<models::DeviceStatus>& cloudStatuses = {}) {
    return Pass(*Agent(), screens, cloudStatuses);
  }
  // The same with `agent`, which keeps what it learnt from one pass to the next.
  nlohmann::json Pass(IngestManifest& agent, const std::vector<models::Screen>& screens,
                      const std::vector<models::DeviceStatus>& cloudStatuses = {}) {
    agent.SetManifest({"theatre", screens});
    agent.handleIngestedDCPs(base::Context::Background(), cfg, cloudStatuses);
    std::lock_guard lock(mu);
    EXPECT_FALSE(reports.empty()) << "no report sent";
    return reports.empty() ? nlohmann::json() : reports.back();
  }

  // The statuses of a report as "screen device cpl status" lines.
  static std::vector<std::string> Lines(const nlohmann::json& report) {
    std::vector<std::string> out;
    if (!report.is_object() || report["deviceStatuses"].is_null()) return out;
    for (const auto& s : report["deviceStatuses"]) {
      out.push_back(s["screenId"].get<std::string>() + " " + s["deviceId"].get<std::string>() +
                    " " + s["cplId"].get<std::string>() + " " + s["status"].get<std::string>());
    }
    return out;
  }

  std::string Log() const { return sink.Text(); }

  testkit::TempDir dir;
  IngestDir dirs{
      dir.Path("dcps"), dir.Path("ftp"), dir.Path("assets"), {"ftp-user", "p@ss:w/rd-Secret"}};
  testkit::FakeHttpServer cloud;
  log::MemorySink sink;
  log::Logger logger{sink.sink()};
  config::IngestCfg cfg;
  Environment env;
  // The poller's ticker ticks when a test says so; its back-off pauses are recorded.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::map<std::string, std::shared_ptr<ServerState>> servers;
  // The agent's clock: one second into 15 June 2026, UTC.
  base::WallClock::time_point now = base::WallClock::time_point(std::chrono::sys_days(
                                        std::chrono::year(2026) / std::chrono::June / 15)) +
                                    std::chrono::seconds(1);
  std::mutex mu;
  std::vector<nlohmann::json> reports;
};

}  // namespace trel::app::ingest::testing
