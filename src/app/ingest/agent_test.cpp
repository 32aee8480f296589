// The agent around the passes: its directories and FTP credentials, the poller's timing, the
// handler's hand-off, against a real HTTP cloud, a manual ticker and a recorded back-off.
#include "app/ingest/agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "app/ingest/test_support.hpp"
#include "base/time_scale.hpp"

namespace trel::app::ingest {
namespace {

using namespace std::chrono_literals;
using testing::Lumo4Device;
using testing::Site;
using testkit::Reply;

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

// Waits up to 20 s for `done`.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(FTPUserInfo, FirstLineIsTheUserAndSecondThePassword) {
  testkit::TempDir dir;
  const FTPUserInfo fallback{"fallback-user", "fallback-pass"};
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    FTPUserInfo want;
    bool warned;
  } cases[] = {
      {"two lines", "alice\nsecret\n", {"alice", "secret"}, false},
      {"no final line feed", "alice\nsecret", {"alice", "secret"}, false},
      {"name and a line feed only", "name\n", {"name", ""}, false},
      {"carriage returns stay", "alice\r\nsecret\r\n", {"alice\r", "secret\r"}, false},
      {"further lines ignored", "a\nb\nc\nd\n", {"a", "b"}, false},
      {"no line feed", "alice", fallback, true},
      {"empty file", "", fallback, true},
      {"no file", std::nullopt, fallback, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::MemorySink sink;
    std::string path = dir.Path(std::string("users-") + c.name);
    if (c.content) dir.WriteFile(std::string("users-") + c.name, *c.content);
    FTPUserInfo got = readFTPUserInfo(log::Logger(sink.sink()), path, fallback);
    EXPECT_EQ(got.UserName, c.want.UserName);
    EXPECT_EQ(got.Password, c.want.Password);
    EXPECT_EQ(has(sink.Text(), "level=WARN msg=\"ftp users file invalid using.default\"\n"),
              c.warned)
        << sink.Text();
    EXPECT_EQ(sink.Lines().size(), c.warned ? 1u : 0u);
  }
  // A directory cannot be read: the fallback, silently.
  ::mkdir(dir.Path("users-dir").c_str(), 0755);
  log::MemorySink sink;
  EXPECT_EQ(readFTPUserInfo(log::Logger(sink.sink()), dir.Path("users-dir"), fallback).UserName,
            "fallback-user");
  EXPECT_TRUE(sink.Lines().empty());
}

TEST(IngestDirs, LayoutFollowsTheContainerVariable) {
  auto home = []() -> base::Result<std::string> { return std::string("/home/op"); };
  struct Case {
    std::optional<std::string> container;
    std::string base;
  } cases[] = {
      {"docker", "state"},
      {std::nullopt, "/home/op/Documents"},
      {"", "/home/op/Documents"},  // set but empty counts as unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container.value_or("<unset>"));
    log::MemorySink sink;
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      return name == "container" ? c.container : std::nullopt;
    };
    auto dir = prepareDirs(log::Logger(sink.sink()), env, home, {"u", "p"});
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->dcpsDir, c.base + "/agent-redux/Content/DCPs");
    EXPECT_EQ(dir->assetsDir, c.base + "/agent-redux/vta/assets");
    EXPECT_EQ(dir->ftpDir, c.base + "/agent-redux/ftp");
    EXPECT_EQ(dir->ftpUserInfo.UserName, "u");  // no users file there: the fallback
    EXPECT_TRUE(has(sink.Text(), "msg=working.dir dir=" + c.base + "\n"));
    EXPECT_TRUE(has(sink.Text(), "msg=asset.dir dir=" + dir->assetsDir + "\n"));
    EXPECT_TRUE(has(sink.Text(), "msg=dcps.dir dir=" + dir->dcpsDir + "\n"));
  }
}

TEST(IngestDirs, WithoutAHomeTheAgentSkipsEveryManifest) {
  Site site;
  site.env.lookupEnv = [](const std::string&) { return std::nullopt; };
  site.env.homeDir = []() -> base::Result<std::string> {
    return base::Fail(base::Error::New("user: unknown userid 4242"));
  };
  site.env.settings = [] { return base::Result<config::IngestCfg>(config::IngestCfg{}); };
  site.cloud.Handle("GET", "/ingest-manifest", [](const testkit::RecordedRequest&) {
    return Reply::JSON(R"({"screens":[{"screenId":"s"}]})");
  });
  auto agent = NewIngestManifest(helpers::http::DefaultClient(), site.logger, site.env);
  EXPECT_FALSE(agent->Dir());
  EXPECT_TRUE(has(site.Log(), "msg=error.preparing.dirs error=\"user: unknown userid 4242\""));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(agent->StartAgent(ctx, site.logger, site.cfg)); });
  site.clock->Tick();
  ASSERT_TRUE(eventually([&] { return has(site.Log(), "msg=skipping.ingest.manifest"); }))
      << site.Log();
  cancel();
  run.join();
  EXPECT_EQ(site.cloud.Count("/ingest-status"), 0)
      << "neither the status is read nor a report sent";
}

// The agent with a manual ticker, a recorded back-off and the site's cloud.
class Poller : public ::testing::Test {
 protected:
  void SetUp() override { agent = site.Agent(); }
  void TearDown() override {
    cancel();
    if (poller.joinable()) poller.join();
  }
  void startPoller() {
    poller = std::thread(
        [this] { agent->fetchIngestManifestAndUpdateStatus(ctx, site.cfg.IngestManifestApiUrl); });
  }
  // Gives one tick and waits until the poller is back waiting for the next one.
  void tick() {
    site.clock->Tick();
    ASSERT_TRUE(
        eventually([&] { return site.clock->PendingTicks() == 0 && site.clock->Waiting() == 1; }));
  }
  static std::vector<std::string> formatted(const std::vector<base::Duration>& durations) {
    std::vector<std::string> texts;
    for (base::Duration d : durations) texts.push_back(base::FormatDuration(d));
    return texts;
  }
  std::vector<std::string> recordedSleeps() { return formatted(site.clock->Sleeps()); }
  static std::string scaled(base::Duration d) { return base::FormatDuration(base::Scaled(d)); }

  Site site;
  std::unique_ptr<IngestManifest> agent;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel = [] {};
  std::thread poller;
};

TEST_F(Poller, FirstFetchWaitsAPeriodAndFailuresBackOffOneTwoFourFiveMinutes) {
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  std::vector<Reply> replies(6, Reply::Status(500, "down"));
  replies.push_back(Reply::JSON(R"({"screens":[]})"));
  replies.push_back(Reply::Status(503, "again"));
  site.cloud.Script("GET", "/ingest-manifest", replies);
  startPoller();
  ASSERT_TRUE(eventually([&] { return site.clock->Waiting() == 1; }));
  EXPECT_EQ(site.cloud.Count("/ingest-manifest"), 0) << "nothing is fetched before the first tick";
  EXPECT_EQ(formatted(site.clock->Periods()), std::vector<std::string>{scaled(5min)});
  for (int i = 0; i < 8; i++) tick();
  EXPECT_EQ(site.cloud.Count("/ingest-manifest"), 8);
  EXPECT_EQ(recordedSleeps(),
            (std::vector<std::string>{scaled(1min), scaled(2min), scaled(4min), scaled(5min),
                                      scaled(5min), scaled(5min), scaled(1min)}))
      << "a success resets the back-off";
  EXPECT_TRUE(has(site.Log(),
                  "level=ERROR msg=\"Failed to fetch manifest and send status\" "
                  "error=\"response was not successful 500: down\""));
  cancel();
  poller.join();
  EXPECT_TRUE(has(site.Log(), "msg=\"Updater stopped due to context cancellation\""));
}

TEST_F(Poller, WaitsForTheHandlerInsteadOfDroppingAManifest) {
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  site.cloud.Script("GET", "/ingest-manifest", {Reply::JSON(R"({"screens":[]})")});
  startPoller();
  tick();              // the first manifest waits in the queue
  site.clock->Tick();  // the second one cannot be handed over
  ASSERT_TRUE(eventually([&] { return site.cloud.Count("/ingest-manifest") == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(site.clock->Waiting(), 0) << "the poller is held at the hand-off";
  // The handler takes both, in order, and reports each.
  std::thread handler([&] { EXPECT_TRUE(agent->handleIngest(ctx, site.cfg)); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(site.mu);
    return site.reports.size() == 2;
  })) << site.Log();
  cancel();
  handler.join();
  poller.join();
}

TEST_F(Poller, CancelledAtTheHandOffOrInTheBackOffItEndsWithoutALine) {
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  site.cloud.Script("GET", "/ingest-manifest", {Reply::JSON("{}")});
  startPoller();
  tick();
  site.clock->Tick();  // nobody takes the first manifest: the poller waits to hand over the second
  ASSERT_TRUE(eventually([&] { return site.cloud.Count("/ingest-manifest") == 2; }));
  cancel();
  poller.join();
  EXPECT_FALSE(has(site.Log(), "Updater stopped")) << site.Log();

  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  site.cloud.Script("GET", "/ingest-manifest", {Reply::Status(500)});
  site.clock->onSleep = [this](const base::Context&, base::Duration) { cancel(); };
  agent = site.Agent();
  startPoller();
  site.clock->Tick();
  poller.join();
  EXPECT_TRUE(has(site.Log(), "Failed to fetch manifest and send status"));
  EXPECT_FALSE(has(site.Log(), "Updater stopped")) << site.Log();
}

TEST(Agent, StartAgentRunsAPassPerManifestAndStopsWithoutError) {
  Site site;
  auto server = site.AddServer("127.0.5.1");
  const std::string cpl = "0b4e3a6c-1a2b-4c3d-8e9f-001122334455";
  models::DCP dcp =
      site.AddPackage("1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Feature", {{cpl, "feature"}});
  nlohmann::json manifest = {{"screens",
                              {{{"screenId", "s"},
                                {"devices",
                                 {{{"id", "d"},
                                   {"device_ip", "127.0.5.1"},
                                   {"manufacturer_id", kVornManufacturerID},
                                   {"model_id", kLumo4ModelIDs[0]},
                                   {"software_version", "4.0"}}}},
                                {"assetMaps",
                                 {{{"id", dcp.ID},
                                   {"name", dcp.Name},
                                   {"expiresAt", "2026-07-01"},
                                   {"cpls", {{{"id", cpl}, {"contentType", "feature"}}}}}}}}}}};
  site.cloud.Handle("GET", "/ingest-manifest",
                    [&](const testkit::RecordedRequest&) { return Reply::JSON(manifest.dump()); });
  // The cloud has seen the feature on this screen: the second pass skips it.
  site.cloud.Script(
      "GET", "/ingest-status",
      {Reply::Status(503, "warming up"),
       Reply::JSON(
           R"({"clientStatus":{"deviceStatuses":[{"screenId":"s","deviceId":"x","cplId":")" + cpl +
           R"(","status":"ingested"}]}})")});
  auto agent = site.Agent();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<bool> stopped{false};
  std::thread run([&, ctx = ctx] {
    EXPECT_TRUE(agent->StartAgent(ctx, site.logger, site.cfg));
    stopped = true;
  });
  for (size_t pass = 1; pass <= 2; pass++) {
    site.clock->Tick();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(site.mu);
      return site.reports.size() == pass;
    })) << site.Log();
  }
  cancel();
  run.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(Site::Lines(site.reports[0]), std::vector<std::string>{"s d " + cpl + " ingesting"});
  EXPECT_EQ(Site::Lines(site.reports[1]), std::vector<std::string>{"s d " + cpl + " ingested"});
  EXPECT_EQ(server->ingested.size(), 1u);
  const std::string log = site.Log();
  for (const char* line :
       {"msg=starting.ingest.agent", "msg=fetching.ingest.manifest",
        "msg=processing.ingest.manifest screenCount=1",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one record, split for width
        "level=WARN msg=\"Failed to fetch client status\" error=\"response was not successful 503: "
        "warming up\"",
        "reason=\"feature cpl already ingested\"", "msg=stopping.ingest.agent"}) {
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  }
}

TEST(Agent, UnparsableEndpoints) {
  Site site;
  auto agent = site.Agent();
  config::IngestCfg cfg = site.cfg;
  cfg.IngestManifestApiUrl = "no scheme";
  auto st = agent->StartAgent(base::Context::Background(), site.logger, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("failed to parse base URL: parse \"no scheme\": ", 0), 0u)
      << st.error().What();

  // A bad status endpoint ends the handler at its first manifest; the poller goes on.
  cfg = site.cfg;
  cfg.IngestStatusApiUrl = "::";
  site.cloud.Handle("GET", "/ingest-manifest",
                    [](const testkit::RecordedRequest&) { return Reply::JSON("{}"); });
  agent = site.Agent();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { EXPECT_TRUE(agent->StartAgent(ctx, site.logger, cfg)); });
  site.clock->Tick();
  ASSERT_TRUE(eventually([&] { return has(site.Log(), "msg=error.handling.ingest"); }))
      << site.Log();
  site.clock->Tick();
  ASSERT_TRUE(eventually([&] { return site.cloud.Count("/ingest-manifest") == 2; }));
  cancel();
  run.join();
  EXPECT_TRUE(has(site.Log(), "error=\"failed to parse base URL: parse \\\"::\\\": "));
  EXPECT_EQ(site.cloud.Count("/ingest-status"), 0);
}

}  // namespace
}  // namespace trel::app::ingest
