// The ingest agent as a site runs it: trel ingest in a site directory against the simulated CA
// and manifest API (mutual TLS), a real vsftpd serving the site's Content directory with the
// credentials of users.txt, and fake devices that really fetch over FTP what they are asked to
// ingest and then list their compositions: two Lumo4 devices of one screen, which take whole
// packages, and a GDC device, which takes one composition playlist at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/encoding.hpp"
#include "e2e_support.hpp"
#include "testkit/background_process.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_gdc_server.hpp"
#include "testkit/fake_lumo4.hpp"
#include "testkit/ftp_client.hpp"
#include "testkit/local_server.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/vsftpd.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace tt = trel::testkit;
using trel::e2e::env;
using trel::e2e::eventually;
using trel::e2e::exists;
using trel::e2e::lineWith;

const char* kFtpPassword = "ftp-e2e-Secret";
const char* kLumoUser = "lumo-e2e";
const char* kLumoPassword = "lumo-e2e-Secret";
const char* kVorn = "6b024caf-d9a9-4399-a4fb-4a2390f9fd83";
const char* kLumo4Model = "ba36caea-e314-4dd9-8292-ee5c1c64be68";
const char* kGDC = "f12f5be5-7e62-45cd-9b8a-99400b3f95fa";
const char* kGDCModel = "6750c5af-1981-4b8a-8ca3-b72c025f3eb9";
const std::string kDevices[] = {"127.0.5.1", "127.0.5.2"};
const std::string kGDCDevice = "127.0.8.1";

struct Composition {
  std::string id, kind, file;  // file: its path in the package
};
struct Package {
  std::string id, name, folder;
  std::vector<Composition> cpls;
};

class IngestAgent : public ::testing::Test {
 protected:
  tt::TempDir dir;
  std::string site = dir.Path("site");
  std::string state = site + "/state/agent-redux";
  std::string content = state + "/Content";
  json urls;
  std::unique_ptr<tt::BackgroundProcess> api, agent;
  std::unique_ptr<tt::Vsftpd> ftp;
  int ftpPort = 0;
  std::vector<Package> packages;

  void SetUp() override {
    TREL_SKIP_UNLESS(tt::LowPortsRefused());
    ASSERT_FALSE(env("TREL_BIN").empty());
    ASSERT_FALSE(env("TREL_SIM_BIN").empty()) << "trel-sim is needed";
    // The share is read by vsftpd's unprivileged user: every folder on the way must be open.
    for (const std::string& d :
         {dir.Root(), site, site + "/state", state, content, content + "/DCPs", state + "/ftp",
          state + "/vta", state + "/vta/assets", site + "/state/common-data", dir.Path("sim"),
          dir.Path("vsftpd")}) {
      ::mkdir(d.c_str(), 0755);
      ::chmod(d.c_str(), 0755);
    }
    std::ofstream(state + "/ftp/users.txt") << "ftp\n" << kFtpPassword << "\n";
    auto started = tt::Vsftpd::Start(
        {.root = content, .prefix = dir.Path("vsftpd"), .password = kFtpPassword});
    ASSERT_TRUE(started) << started.error().What();
    ftp = std::move(*started);
    ftpPort = std::stoi(ftp->Address().substr(ftp->Address().rfind(':') + 1));

    api = tt::BackgroundProcess::Start(
        {.argv = {env("TREL_SIM_BIN"), "manifest-api", "--dir", dir.Path("sim"), "--manifest",
                  dir.Path("manifest.json"), "--statuses", dir.Path("statuses.log"), "--url-file",
                  dir.Path("api.json"), "--ingest-manifest", dir.Path("ingest-manifest.json"),
                  "--ingest-statuses", dir.Path("ingest-statuses.log")}},
        dir.Path("api.out"), dir.Path("api.err"));
    ASSERT_TRUE(api);
    ASSERT_TRUE(eventually([&] { return exists(dir.Path("api.json")); }, 20s))
        << tt::ReadFile(dir.Path("api.err"));
    urls = json::parse(tt::ReadFile(dir.Path("api.json")));
  }

  // A package in the site's package folder with one composition playlist per content kind,
  // each playlist also in the asset folder under its id, as the manifest agent leaves them.
  void addPackage(const std::string& id, const std::string& name,
                  const std::vector<std::string>& kinds, int64_t size) {
    // The manifest agent's folder name: blanks become "_", then "_" and the id's first 8.
    std::string folder = name + "_" + id.substr(0, 8);
    std::replace(folder.begin(), folder.end(), ' ', '_');
    Package p{id, name, folder, {}};
    tt::DCPBuilder b(content + "/DCPs/" + p.folder);
    b.AddTrack({.path = "picture.mxf", .size = size, .seed = packages.size() + 1});
    b.AddTrack({.path = "sound.mxf", .size = size / 3});
    for (const std::string& kind : kinds) {
      const std::string urn = b.AddCPL(kinds.size() == 1 ? name : name + " " + kind);
      p.cpls.push_back({urn.substr(9), kind, b.FileOf(urn).substr(b.dir().size() + 1)});
    }
    ASSERT_TRUE(b.Write());
    for (const Composition& c : p.cpls) {
      std::ofstream(state + "/vta/assets/" + c.id) << tt::ReadFile(b.FileOf("urn:uuid:" + c.id));
    }
    packages.push_back(p);
  }

  struct Device {
    std::string id, address, manufacturer, manufacturerID, model, modelID, version;
    operator json() const {
      return {{"id", id},
              {"device_ip", address},
              {"manufacturer", manufacturer},
              {"manufacturer_id", manufacturerID},
              {"model_number", model},
              {"model_id", modelID},
              {"software_version", version}};
    }
  };
  static json lumo4Devices() {
    json devices = json::array();
    for (size_t i = 0; i < std::size(kDevices); i++) {
      devices.push_back(Device{"device-" + std::to_string(i + 1), kDevices[i], "Vorn", kVorn,
                               "Lumo4", kLumo4Model, "4.2.1"});
    }
    return devices;
  }

  static json assetMap(const Package& p) {
    json cpls = json::array();
    for (const Composition& c : p.cpls) cpls.push_back({{"id", c.id}, {"contentType", c.kind}});
    return {
        {"id", p.id}, {"name", p.name}, {"size", 1}, {"expiresAt", "2099-12-31"}, {"cpls", cpls}};
  }
  // One screen, "screen-1", with every package.
  void publishManifest(const json& devices) {
    json maps = json::array();
    for (const Package& p : packages) maps.push_back(assetMap(p));
    publishScreens({{{"screenId", "screen-1"}, {"devices", devices}, {"assetMaps", maps}}});
  }
  void publishScreens(const json& screens) {
    json manifest = {{"theatreId", "e2e"}, {"screens", screens}};
    std::ofstream(dir.Path("ingest-manifest.tmp")) << manifest.dump();
    ASSERT_EQ(std::rename(dir.Path("ingest-manifest.tmp").c_str(),
                          dir.Path("ingest-manifest.json").c_str()),
              0);
  }

  void startAgent(const std::string& deviceBudget = "3m") {
    agent = tt::BackgroundProcess::Start(
        {.argv = {env("TREL_BIN"), "ingest"},
         .env = {{"container", "1"},
                 {"TREL_DEVICE_BUDGET", deviceBudget},
                 {"CA_URL", urls["caUrl"].get<std::string>()},
                 {"TREL_MANIFEST_API_URL", urls["apiUrl"].get<std::string>()},
                 {"INGEST_MANIFEST_API_URL", std::nullopt},
                 {"INGEST_STATUS_API_URL", std::nullopt},
                 {"INGEST_LUMO4_USER_NAME", kLumoUser},
                 {"INGEST_LUMO4_PASSWORD", kLumoPassword},
                 {"SSL_CERT_FILE", urls["trustFile"].get<std::string>()},
                 {"TREL_TIME_SCALE", "0.001"}},
         .workDir = site},
        dir.Path("agent.out"), dir.Path("agent.err"));
    ASSERT_TRUE(agent);
  }

  std::vector<json> reports() {
    std::vector<json> out;
    std::istringstream lines(tt::ReadFile(dir.Path("ingest-statuses.log")));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  // The index of the first report that holds `status` for the device and composition, or -1.
  static int firstReport(const std::vector<json>& all, const std::string& device,
                         const std::string& cpl, const std::string& status,
                         const std::string& screen = "screen-1") {
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i]["deviceStatuses"].is_null()) continue;
      for (const auto& s : all[i]["deviceStatuses"]) {
        if (s["deviceId"] == device && s["cplId"] == cpl && s["status"] == status &&
            s["screenId"] == screen)
          return static_cast<int>(i);
      }
    }
    return -1;
  }
  // Waits until the cloud heard "ingested" for every composition on each of `devices`.
  bool allIngested(const std::vector<std::string>& devices, std::chrono::seconds limit) {
    return eventually(
        [&] {
          auto all = reports();
          for (const std::string& d : devices) {
            for (const Package& p : packages) {
              for (const Composition& c : p.cpls) {
                if (firstReport(all, d, c.id, "ingested") < 0) return false;
              }
            }
          }
          return true;
        },
        limit);
  }
  // Every composition on `device` was reported "ingesting" before it was reported "ingested".
  void expectIngestingThenIngested(const std::string& device) {
    auto all = reports();
    for (const Package& p : packages) {
      for (const Composition& c : p.cpls) {
        SCOPED_TRACE(device + " " + p.name + " " + c.kind);
        const int ingesting = firstReport(all, device, c.id, "ingesting");
        ASSERT_GE(ingesting, 0);
        EXPECT_LT(ingesting, firstReport(all, device, c.id, "ingested"));
      }
    }
  }
  std::string agentLog() { return tt::ReadFile(dir.Path("agent.err")); }
};

TEST_F(IngestAgent, BothDevicesFetchOverFTPAndTheCloudSeesIngestingThenIngested) {
  addPackage("1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Feature One", {"feature"}, 3 << 20);
  addPackage("7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b", "Trailer", {"trailer"}, 300000);
  publishManifest(lumo4Devices());
  startAgent();

  // No device answers yet: every pass still ends with a report, an empty one.
  ASSERT_TRUE(eventually(
      [&] {
        auto all = reports();
        return !all.empty() && all.back().dump() == R"({"deviceStatuses":null})";
      },
      25s))
      << agentLog();
  EXPECT_NE(agentLog().find("msg=error.creating.sms.client"), std::string::npos);

  std::vector<std::unique_ptr<tt::FakeLumo4>> devices;
  for (const std::string& host : kDevices) {
    devices.push_back(std::make_unique<tt::FakeLumo4>(
        tt::FakeLumo4Options{.host = host,
                             .storageDir = dir.Path("device-" + host),
                             .username = kLumoUser,
                             .password = kLumoPassword,
                             .ftpPort = ftpPort}));
  }
  ASSERT_TRUE(allIngested({"device-1", "device-2"}, 25s)) << agentLog();

  for (size_t d = 0; d < std::size(kDevices); d++) {
    const std::string device = "device-" + std::to_string(d + 1);
    expectIngestingThenIngested(device);
    // The device fetched every file over FTP, byte for byte. Its own copy may still be on its
    // way when the cloud already has the composition as ingested: a job may still be closing when
    // the composition is listed, and once one device of the screen has the feature the cloud's
    // report has the agent count it as ingested on the other too. So its state is waited for.
    std::set<std::string> fetched;
    auto fetchedAll = [&] {
      fetched.clear();
      for (const auto& job : devices[d]->Ingests()) {
        if (job.value("status", "") != "succeeded") continue;
        const std::string stored =
            dir.Path("device-" + kDevices[d]) + "/" + job["id"].get<std::string>();
        for (const Package& p : packages) {
          const std::string share = content + "/DCPs/" + p.folder;
          if (tt::ReadFile(stored + "/picture.mxf") == tt::ReadFile(share + "/picture.mxf") &&
              tt::ReadFile(stored + "/sound.mxf") == tt::ReadFile(share + "/sound.mxf")) {
            fetched.insert(p.name);
          }
        }
      }
      return fetched.size() == packages.size();
    };
    EXPECT_TRUE(eventually(fetchedAll, 10s)) << devices[d]->Ingests().dump();
    EXPECT_EQ(fetched, (std::set<std::string>{"Feature One", "Trailer"}))
        << devices[d]->Ingests().dump();
    // Every request carried the Lumo4 credentials.
    const std::string basic =
        "Basic " + trel::base::Base64Encode(std::string(kLumoUser) + ":" + kLumoPassword);
    int ingests = 0;
    for (const auto& r : devices[d]->Requests()) {
      if (r.path.rfind("/api/", 0) == 0) {
        EXPECT_EQ(r.Header("Authorization"), basic) << r.path;
      }
      if (r.method == "POST" && r.path == "/api/v1/ingests") ingests++;
    }
    EXPECT_GE(ingests, 2);
  }

  // The package URLs point at this machine's address toward the device, with the share's
  // credentials, and no secret reaches the log.
  const std::string log = agentLog();
  EXPECT_NE(log.find("dcpURL=ftp://ftp:xxxxx@127.0.0.1/DCPs/Feature_One_1b9d6bcd"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kFtpPassword), std::string::npos);
  EXPECT_EQ(log.find(kLumoPassword), std::string::npos);
  EXPECT_NE(log.find("msg=\"Client authentication successful\""), std::string::npos);
  EXPECT_TRUE(agent->Running());

  // The share really checks the credentials the devices were given.
  tt::FtpClient client;
  const std::string file = "DCPs/Trailer_7e8f9a0b/sound.mxf";
  EXPECT_TRUE(client.Fetch(ftp->URL(file, "ftp", kFtpPassword), 1 << 20));
  EXPECT_FALSE(client.Fetch(ftp->URL(file, "ftp", "wrong"), 1 << 20));
}

// A GDC server takes a package one composition at a time: each request names that composition's
// playlist file in the package, which the server fetches from the share and then lists.
TEST_F(IngestAgent, GDCDeviceFetchesEachCompositionPlaylistOverFTP) {
  addPackage("2c4e6a8b-0d1f-4a3b-9c5d-7e9f1a3b5c7d", "Double Bill", {"feature", "trailer"}, 200000);
  publishManifest(
      json::array({Device{"gdc-1", kGDCDevice, "GDC", kGDC, "SX-3000", kGDCModel, "10.2.1"}}));
  tt::FakeGDCServer gdc({.address = kGDCDevice, .ftpPort = ftpPort});
  startAgent();

  auto jobs = [&] {
    std::string out;
    for (const tt::GDCIngest& job : gdc.Ingests()) {
      out += job.path + ": " + job.status + " " + job.description + "\n";
    }
    return out;
  };
  ASSERT_TRUE(allIngested({"gdc-1"}, 25s)) << jobs() << agentLog();
  expectIngestingThenIngested("gdc-1");

  // One request per composition (again only if a pass came before the fetch ended), each naming
  // the share as this machine reaches it, the playlist's own file and its id.
  const Package& p = packages.front();
  std::set<std::string> asked;
  for (const tt::GDCCommand& c : gdc.Commands()) {
    if (c.name != "INGEST_CONTENT") continue;
    SCOPED_TRACE(c.document);
    auto cpl = std::find_if(p.cpls.begin(), p.cpls.end(),
                            [&](const Composition& x) { return x.id == c.Value("asset_uuid"); });
    ASSERT_NE(cpl, p.cpls.end());
    asked.insert(cpl->id);
    EXPECT_EQ(c.Value("source"), "ftp://ftp:" + std::string(kFtpPassword) + "@127.0.0.1/");
    EXPECT_EQ(c.Value("path"), "DCPs/" + p.folder + "/" + cpl->file);
    EXPECT_EQ(c.Value("asset_type"), "CPL");
  }
  EXPECT_EQ(asked.size(), p.cpls.size());

  // The server really fetched each playlist from the share, whole (a request repeated by a pass
  // that came before the first fetch ended may still be running).
  EXPECT_TRUE(eventually(
      [&] {
        auto all = gdc.Ingests();
        return std::none_of(all.begin(), all.end(), [](const tt::GDCIngest& j) {
          return j.status == "Queued" || j.status == "Running";
        });
      },
      10s));
  std::set<std::string> fetched;
  for (const tt::GDCIngest& job : gdc.Ingests()) {
    SCOPED_TRACE(job.path + ": " + job.description);
    EXPECT_EQ(job.status, "Complete");
    for (const Composition& c : p.cpls) {
      if (job.assetUuid != c.id) continue;
      const std::string file = content + "/DCPs/" + p.folder + "/" + c.file;
      EXPECT_EQ(job.total, static_cast<int64_t>(tt::ReadFile(file).size()));
      fetched.insert(c.id);
    }
  }
  EXPECT_EQ(fetched.size(), p.cpls.size());
  EXPECT_EQ(gdc.BrokenFrames(), 0);

  const std::string log = agentLog();
  EXPECT_EQ(log.find(kFtpPassword), std::string::npos);
  EXPECT_EQ(log.find("msg=error."), std::string::npos) << log;
  EXPECT_TRUE(agent->Running());
}

// Two screens, each with a package and a device of its own: each device is offered its own
// screen's package only, and the report says which screen and device hold what.
TEST_F(IngestAgent, EachScreensDeviceIsOfferedOnlyThatScreensPackages) {
  addPackage("3d5f7a9b-1c3e-4a5b-8c7d-9e1f3a5b7c9d", "Screen One Feature", {"feature"}, 200000);
  addPackage("4e6a8b0c-2d4f-4b6c-9d8e-0f2a4b6c8d0e", "Screen Two Feature", {"feature"}, 150000);
  // Addresses of their own: a port a fake has served from cannot be listened on again while its
  // closed connections wait out their time.
  const std::string hosts[] = {"127.0.5.21", "127.0.5.22"};
  json devices = json::array();
  for (size_t i = 0; i < std::size(hosts); i++) {
    devices.push_back(Device{"device-" + std::to_string(i + 1), hosts[i], "Vorn", kVorn, "Lumo4",
                             kLumo4Model, "4.2.1"});
  }
  publishScreens(json::array({{{"screenId", "screen-1"},
                               {"devices", {devices[0]}},
                               {"assetMaps", {assetMap(packages[0])}}},
                              {{"screenId", "screen-2"},
                               {"devices", {devices[1]}},
                               {"assetMaps", {assetMap(packages[1])}}}}));
  std::vector<std::unique_ptr<tt::FakeLumo4>> fakes;
  for (const std::string& host : hosts) {
    fakes.push_back(std::make_unique<tt::FakeLumo4>(
        tt::FakeLumo4Options{.host = host,
                             .storageDir = dir.Path("device-" + host),
                             .username = kLumoUser,
                             .password = kLumoPassword,
                             .ftpPort = ftpPort}));
  }
  startAgent();
  const std::string cpl1 = packages[0].cpls[0].id, cpl2 = packages[1].cpls[0].id;
  ASSERT_TRUE(eventually(
      [&] {
        auto all = reports();
        return firstReport(all, "device-1", cpl1, "ingested", "screen-1") >= 0 &&
               firstReport(all, "device-2", cpl2, "ingested", "screen-2") >= 0;
      },
      25s))
      << agentLog();

  // Each device was asked for its own screen's package, and for nothing else.
  for (size_t d = 0; d < fakes.size(); d++) {
    SCOPED_TRACE("device-" + std::to_string(d + 1));
    int asked = 0;
    for (const auto& r : fakes[d]->Requests()) {
      if (r.method != "POST" || r.path != "/api/v1/ingests") continue;
      asked++;
      EXPECT_EQ(json::parse(r.body)["ingestableEntity"]["id"], packages[d].id) << r.body;
    }
    EXPECT_GE(asked, 1);
  }
  // Every status names the screen and device the composition was meant for.
  const std::map<std::string, std::pair<std::string, std::string>> meantFor = {
      {cpl1, {"screen-1", "device-1"}}, {cpl2, {"screen-2", "device-2"}}};
  for (const json& report : reports()) {
    if (report["deviceStatuses"].is_null()) continue;
    for (const json& st : report["deviceStatuses"]) {
      SCOPED_TRACE(st.dump());
      ASSERT_TRUE(meantFor.count(st["cplId"]));
      EXPECT_EQ(st["screenId"], meantFor.at(st["cplId"]).first);
      EXPECT_EQ(st["deviceId"], meantFor.at(st["cplId"]).second);
    }
  }
}

// One stalled device before a healthy one on the screen: the stall costs the pass the device's
// budget and no more, the budget names the device and the step, and the healthy device's state
// is posted.
TEST_F(IngestAgent, AStalledDeviceCostsItsBudgetAndThePassGoesOn) {
  addPackage("5f7b9c1d-3e5a-4c7d-8e9f-1a3b5c7d9e1f", "Matinee", {"feature"}, 100000);
  constexpr int kBudgetMs = 2000;
  const Device healthy{"healthy", "127.0.5.3", "Vorn", kVorn, "Lumo4", kLumo4Model, "4.2.1"};
  tt::FakeLumo4 healthyFake({.host = healthy.address,
                             .storageDir = dir.Path("healthy"),
                             .username = kLumoUser,
                             .password = kLumoPassword,
                             .ftpPort = ftpPort});
  // Each stall on an address of its own: a port a fake has served from cannot be listened on
  // again while its closed connections wait out their time.
  struct Case {
    std::string name;
    Device stalled;
    std::function<std::shared_ptr<void>()> stall;  // the stalled device, held for the case
    std::string step;
  };
  const std::vector<Case> cases = {
      {"silent after identification",
       {"stalled", "127.0.8.11", "GDC", kGDC, "SX-3000", kGDCModel, "10.2.1"},
       [] {
         auto gdc =
             std::make_shared<tt::FakeGDCServer>(tt::FakeGDCOptions{.address = "127.0.8.11"});
         gdc->Misbehave("GET_CPL_LIST", tt::GDCFault::kSilence);
         return gdc;
       },
       "fetching.cpls"},
      {"a trickle above the stall rule",
       {"stalled", "127.0.5.13", "Vorn", kVorn, "Lumo4", kLumo4Model, "4.2.1"},
       [&] {
         return std::make_shared<tt::FakeLumo4>(
             tt::FakeLumo4Options{.host = "127.0.5.13",
                                  .storageDir = dir.Path("trickle"),
                                  .username = kLumoUser,
                                  .password = kLumoPassword,
                                  .tricklePath = "/api/v1/media/cpls"});
       },
       "fetching.cpls"},
      {"a TCP accept that never answers",
       {"stalled", "127.0.5.14", "Vorn", kVorn, "Lumo4", kLumo4Model, "4.2.1"},
       [] {
         return std::make_shared<tt::UnansweredPorts>("127.0.5.14", std::vector<int>{80, 49153});
       },
       "creating.sms.client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<void> stalled = c.stall();
    for (const char* log : {"ingest-statuses.log", "agent.err"}) {
      std::ofstream(dir.Path(log), std::ios::trunc);
    }
    publishManifest(json::array({c.stalled, healthy}));
    startAgent(std::to_string(kBudgetMs) + "ms");
    const std::string cpl = packages[0].cpls[0].id;
    const bool posted = eventually(
        [&] {
          auto all = reports();
          return firstReport(all, "healthy", cpl, "ingesting") >= 0 ||
                 firstReport(all, "healthy", cpl, "ingested") >= 0;
        },
        25s);
    agent->Kill(SIGKILL);
    (void)agent->Wait();
    const std::string log = agentLog();
    ASSERT_TRUE(posted) << log;
    for (const json& report : reports()) {
      if (report["deviceStatuses"].is_null()) continue;
      for (const json& st : report["deviceStatuses"]) EXPECT_EQ(st["deviceId"], "healthy") << st;
    }
    const std::string spent = lineWith(log, "msg=device.budget.spent");
    EXPECT_NE(spent.find("device=stalled"), std::string::npos) << spent;
    EXPECT_NE(spent.find("step=" + c.step), std::string::npos) << spent;
    trel::e2e::expectPassOfOneBudget(log, "msg=processing.ingest.manifest", "msg=sending.status",
                                     kBudgetMs, "ingest pass with the device " + c.name);
  }
}

}  // namespace
