// The decisions of one ingest pass, against server doubles behind sms::Client and real packages on
// disk; the report goes to a real HTTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>

#include "app/ingest/test_support.hpp"
#include "sms/client.hpp"
#include "testkit/dcp_builder.hpp"

namespace trel::app::ingest {
namespace {

using testing::Lumo4Device;
using testing::Site;
using Lines = std::vector<std::string>;

const std::string kPkg = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const std::string kCplA = "0b4e3a6c-1a2b-4c3d-8e9f-001122334455";
const std::string kCplB = "7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b";
const std::string kAddr = "127.0.5.1";
const std::string kAddr2 = "127.0.5.2";

base::Uuid uuid(const std::string& s) { return base::Uuid::Parse(s).value(); }

std::string metadata(const sms::IngestableEntity& e, const std::string& key) {
  auto it = e.Metadata.find(key);
  if (it == e.Metadata.end()) return "<absent>";
  const auto* text = std::any_cast<std::string>(&it->second);
  return text ? *text : "<not text>";
}

bool has(const std::string& log, const std::string& text) {
  return log.find(text) != std::string::npos;
}

models::Devices gdcDevice() {
  return {
      "g", "", kAddr, "GDC", std::string(kGDCManufacturerID), "SR-1000", std::string(kGDCModelID),
      "9"};
}

TEST(IngestPass, ManufacturerAndModelTableDecidesClientCredentialsAndEntity) {
  const std::string vorn(kVornManufacturerID), dolby(kDolbyManufacturerID), gdc(kGDCManufacturerID);
  const std::string lumo4Model(kLumo4ModelIDs[6]), dolbyModel(kDolbyCredentialModelID),
      gdcModel(kGDCModelID), other = "11111111-2222-4333-8444-555555555555";
  struct Case {
    const char* name;
    std::string maker, model, version;
    std::string user;   // "username" option; "<none>" when absent
    std::string error;  // logged "error.creating.sms.client" error; "" when a client is made
    bool lumo4Entity = false;
  } cases[] = {
      {"listed Lumo4 model, version 4", vorn, lumo4Model, "4.2.1", "lumo-user", "", true},
      {"blank before the 4", vorn, lumo4Model, " 4.0", "lumo-user", "", true},
      {"version 3", vorn, lumo4Model, "3.9", "<none>", "", false},
      {"empty version", vorn, lumo4Model, "", "<none>", "", false},
      {"unlisted Vorn model keeps the Lumo4 entity", vorn, other, "4.0", "<none>", "", true},
      {"Dolby with credentials", dolby, dolbyModel, "", "dolby-user", "", false},
      {"other Dolby model", dolby, other, "", "<none>", "", false},
      {"GDC model", gdc, gdcModel, "", "<none>", "", false},
      {"other GDC model", gdc, other, "", "<none>", "unsupported GDC model", false},
      {"upper-case manufacturer id", "6B024CAF-D9A9-4399-A4FB-4A2390F9FD83", lumo4Model, "4.0",
       "<none>", "server_not_supported", false},
      {"unknown manufacturer", other, other, "4.0", "<none>", "server_not_supported", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    auto server = site.AddServer(kAddr);
    models::DCP dcp = site.AddPackage(kPkg, "Feature", {{kCplA, "feature"}});
    models::Devices device{"dev-1", "", kAddr, "Maker", c.maker, "model-no", c.model, c.version};
    nlohmann::json report = site.Pass({{"screen-1", {device}, {dcp}}});
    if (!c.error.empty()) {
      EXPECT_TRUE(
          has(site.Log(), "msg=error.creating.sms.client error=" + log::FormatText(c.error)))
          << site.Log();
      EXPECT_EQ(server->listCalls, 0);
      EXPECT_EQ(report.dump(), R"({"deviceStatuses":null})");
      continue;
    }
    auto user = server->options.find("username");
    EXPECT_EQ(user == server->options.end() ? "<none>" : user->second, c.user);
    const std::map<std::string, std::string> passwords = {{"lumo-user", "lumo-Secret-1"},
                                                          {"dolby-user", "dolby-Secret-2"}};
    if (passwords.count(c.user)) {
      EXPECT_EQ(server->options.at("password"), passwords.at(c.user));
    }
    EXPECT_EQ(server->options.at("model"), "model-no");
    EXPECT_EQ(server->options.at("softwareVersion"), c.version);
    ASSERT_EQ(server->ingested.size(), 1u) << site.Log();
    const sms::IngestableEntity& e = server->ingested[0];
    if (c.maker == gdc) {
      EXPECT_EQ(e.Type, "cpl");
      EXPECT_EQ(e.URL.Path, "DCPs/Feature_1b9d6bcd/annotation 0b4e.cpl.xml");
      continue;
    }
    EXPECT_EQ(e.URL.Path, "DCPs/Feature_1b9d6bcd");
    EXPECT_EQ(e.Type, "dcp");
    if (c.lumo4Entity) {
      EXPECT_EQ(e.ID, uuid(kCplA));
      EXPECT_EQ(e.Name, "title 0b4e");
      EXPECT_EQ(metadata(e, "lumo4.entity.id"), kPkg);
      EXPECT_EQ(metadata(e, "lumo4.entity.name"), "Feature");
    } else {
      EXPECT_TRUE(e.ID.IsNil());
      EXPECT_EQ(e.Name, "");
      EXPECT_TRUE(e.Metadata.empty());
    }
    EXPECT_EQ(Site::Lines(report), Lines{"screen-1 dev-1 " + kCplA + " ingesting"});
    EXPECT_EQ(server->closed, 1);
  }
}

TEST(IngestPass, ExpiryDateIsReadAsMidnightUTC) {
  struct Case {
    std::string expiresAt;
    std::string log;  // "" when the package is offered
  } cases[] = {
      {"2026-06-15", "msg=skipping.dcp reason=expired dcp=" + kPkg},  // today, begun a second ago
      {"2026-06-14", "msg=skipping.dcp reason=expired dcp=" + kPkg},
      {"2026-06-16", ""},
      {"9999-12-31", ""},  // "never": past what a nanosecond clock holds
      {"2262-04-12", ""},
      {"0001-01-01", "msg=skipping.dcp reason=expired dcp=" + kPkg},
      {"", "msg=invalid.expiration.date dcp=" + kPkg},
      {"2026-02-30", "msg=invalid.expiration.date dcp=" + kPkg},
      {"2026-6-16", "msg=invalid.expiration.date dcp=" + kPkg},
      {"2026-06-16T00:00:00Z", "msg=invalid.expiration.date dcp=" + kPkg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiresAt);
    Site site;
    auto server = site.AddServer(kAddr);
    models::DCP dcp = site.AddPackage(kPkg, "Feature", {{kCplA, "feature"}}, c.expiresAt);
    nlohmann::json report = site.Pass({{"s", {Lumo4Device("d", kAddr)}, {dcp}}});
    if (c.log.empty()) {
      EXPECT_EQ(server->ingested.size(), 1u) << site.Log();
      continue;
    }
    EXPECT_TRUE(has(site.Log(), c.log)) << site.Log();
    EXPECT_TRUE(server->ingested.empty());
    EXPECT_EQ(report.dump(), R"({"deviceStatuses":null})");
  }
}

TEST(IngestPass, FeatureReportedIngestedOnItsScreenIsSkippedForEveryDevice) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string cloudScreen;
    std::string cloudStatus;
    bool skipped;
  } cases[] = {
      {"feature ingested on this screen", "feature", "s", "ingested", true},
      {"capitalised content type", "Feature", "s", "ingested", false},
      {"trailer", "trailer", "s", "ingested", false},
      {"ingested on another screen", "feature", "other", "ingested", false},
      {"only ingesting", "feature", "s", "ingesting", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    auto one = site.AddServer(kAddr), two = site.AddServer(kAddr2);
    models::DCP dcp =
        site.AddPackage(kPkg, "Feature", {{kCplA, c.contentType}, {kCplB, "trailer"}});
    std::vector<models::DeviceStatus> cloud = {
        {c.cloudScreen, "some-device", uuid(kCplA), c.cloudStatus, ""}};
    nlohmann::json report =
        site.Pass({{"s", {Lumo4Device("d1", kAddr), Lumo4Device("d2", kAddr2)}, {dcp}}}, cloud);
    const std::string status = c.skipped ? "ingested" : "ingesting";
    EXPECT_EQ(Site::Lines(report),
              (Lines{"s d1 " + kCplA + " " + status, "s d1 " + kCplB + " " + status,
                     "s d2 " + kCplA + " " + status, "s d2 " + kCplB + " " + status}));
    EXPECT_EQ(one->ingested.size() + two->ingested.size(), c.skipped ? 0u : 2u);
    EXPECT_EQ(has(site.Log(), "reason=\"feature cpl already ingested\""), c.skipped);
    // A skipped package is not even verified.
    EXPECT_EQ(has(site.Log(), "msg=dcp.verify "), !c.skipped);
  }
}

TEST(IngestPass, PackageThatFailsVerificationIsNotOffered) {
  Site site;
  auto server = site.AddServer(kAddr);
  models::DCP shortFile = site.AddPackage(kPkg, "Short", {{kCplA, "feature"}});
  ASSERT_TRUE(testkit::Resize(site.dirs.dcpsDir + "/Short_1b9d6bcd/reel1.mxf", 9));
  models::DCP missing{
      "22222222-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Gone", 1, "", "2027-01-01", {{kCplB, "feature"}}};
  nlohmann::json report = site.Pass({{"s", {Lumo4Device("d", kAddr)}, {shortFile, missing}}});
  EXPECT_TRUE(server->ingested.empty());
  EXPECT_EQ(report.dump(), R"({"deviceStatuses":null})");
  const std::string log = site.Log();
  EXPECT_TRUE(has(log, "msg=verification.failed.for.dcp dcp=Short_1b9d6bcd")) << log;
  EXPECT_TRUE(has(log, "msg=asset.size.mismatch")) << log;
  EXPECT_TRUE(has(log, "preverify=Short_1b9d6bcd")) << log;
  EXPECT_TRUE(has(log, "msg=error.while.verifying.dcp error=\"could not find assetmap at ")) << log;
}

TEST(IngestPass, ServerInventoryDecidesBetweenIngestedAndIngesting) {
  Site site;
  auto server = site.AddServer(kAddr);
  server->cpls = {{uuid(kCplA)}, {uuid(kCplB)}};
  models::DCP onServer = site.AddPackage(kPkg, "Both", {{kCplA, "feature"}, {kCplB, "trailer"}});
  const std::string kPkg2 = "33333333-bbfd-4b2d-9b5d-ab8dfbbd4bed";
  const std::string kCplC = "44444444-1a2b-4c3d-8e9f-001122334455";
  models::DCP half = site.AddPackage(kPkg2, "Half", {{kCplA, "feature"}, {kCplC, "trailer"}});
  models::DCP none{"55555555-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Nothing", 1, "", "2027-01-01", {}};
  site.AddPackage(none.ID, none.Name, {});
  nlohmann::json report = site.Pass({{"s", {Lumo4Device("d", kAddr)}, {onServer, half, none}}});
  EXPECT_EQ(Site::Lines(report),
            (Lines{"s d " + kCplA + " ingested", "s d " + kCplB + " ingested",
                   "s d " + kCplA + " ingesting", "s d " + kCplC + " ingesting"}));
  ASSERT_EQ(server->ingested.size(), 1u);
  EXPECT_EQ(server->ingested[0].URL.Path, "DCPs/Half_33333333");
  EXPECT_EQ(server->listCalls, 1);
}

TEST(IngestPass, AJobTheServerStillRunsIsNotAskedForAgainWhileTheAgentRuns) {
  struct Case {
    const char* name;
    std::optional<sms::IngestState> state;  // of the first job after the first pass; none: unknown
    size_t asked;                           // ingest requests of the second pass
  } cases[] = {
      {"ingesting", std::string(sms::IngestStateIngesting), 0},
      {"waiting", std::string(sms::IngestStateWaiting), 0},
      {"failed", std::string(sms::IngestStateFailed), 1},
      {"ingested", std::string(sms::IngestStateIngested), 1},
      {"cancelled", std::string(sms::IngestStateCancelled), 1},
      {"unknown to the server", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    auto server = site.AddServer(kAddr);
    models::DCP dcp = site.AddPackage(kPkg, "Feature", {{kCplA, "feature"}});
    const std::vector<models::Screen> screens = {{"s", {Lumo4Device("d", kAddr)}, {dcp}}};
    auto agent = site.Agent();
    const nlohmann::json first = site.Pass(*agent, screens);
    ASSERT_EQ(server->ingested.size(), 1u) << site.Log();
    if (c.state) server->jobStates["job-1"] = *c.state;
    const nlohmann::json second = site.Pass(*agent, screens);
    EXPECT_EQ(server->ingested.size(), 1 + c.asked) << site.Log();
    EXPECT_EQ(Site::Lines(second), Lines{"s d " + kCplA + " ingesting"});
    EXPECT_EQ(Site::Lines(second), Site::Lines(first)) << "the report is the same either way";
    // A restart knows no jobs: it asks as the first pass did.
    site.Pass(screens);
    EXPECT_EQ(server->ingested.size(), 2 + c.asked);
  }
}

TEST(IngestPass, AGDCServerIsAskedAgainOnlyForTheCompositionsWhoseJobEnded) {
  Site site;
  auto server = site.AddServer(kAddr);
  models::DCP dcp = site.AddPackage(kPkg, "Two CPLs", {{kCplA, "feature"}, {kCplB, "trailer"}});
  const std::vector<models::Screen> screens = {{"s", {gdcDevice()}, {dcp}}};
  auto agent = site.Agent();
  site.Pass(*agent, screens);
  ASSERT_EQ(server->ingested.size(), 2u) << site.Log();
  server->jobStates = {{"job-1", std::string(sms::IngestStateIngesting)},
                       {"job-2", std::string(sms::IngestStateFailed)}};
  const nlohmann::json report = site.Pass(*agent, screens);
  ASSERT_EQ(server->ingested.size(), 3u) << site.Log();
  EXPECT_EQ(server->ingested[2].ID, uuid(kCplB));
  EXPECT_EQ(Site::Lines(report),
            (Lines{"s g " + kCplA + " ingesting", "s g " + kCplB + " ingesting"}));
  EXPECT_TRUE(has(site.Log(), "msg=ingest.still.running dcp=" + kPkg + " job=job-1")) << site.Log();
}

// Two screens, each with a package and a device of its own: each device is offered its own
// screen's package only, and the report names the screen and device of each composition.
TEST(IngestPass, EachScreensDeviceIsOfferedOnlyThatScreensPackages) {
  Site site;
  auto first = site.AddServer(kAddr);
  auto second = site.AddServer(kAddr2);
  models::DCP one = site.AddPackage(kPkg, "One", {{kCplA, "feature"}});
  const std::string kPkg2 = "33333333-bbfd-4b2d-9b5d-ab8dfbbd4bed";
  models::DCP two = site.AddPackage(kPkg2, "Two", {{kCplB, "feature"}});
  nlohmann::json report = site.Pass(
      {{"s1", {Lumo4Device("d1", kAddr)}, {one}}, {"s2", {Lumo4Device("d2", kAddr2)}, {two}}});
  EXPECT_EQ(Site::Lines(report),
            (Lines{"s1 d1 " + kCplA + " ingesting", "s2 d2 " + kCplB + " ingesting"}));
  ASSERT_EQ(first->ingested.size(), 1u);
  EXPECT_EQ(metadata(first->ingested[0], "lumo4.entity.id"), kPkg);
  ASSERT_EQ(second->ingested.size(), 1u);
  EXPECT_EQ(metadata(second->ingested[0], "lumo4.entity.id"), kPkg2);
}

// A device that stops answering costs the pass its budget: the step it stalled at is named, the
// rest of its packages are not offered, and the next device is served in the same pass.
TEST(IngestPass, ADeviceThatSpendsItsBudgetIsLeftForTheNext) {
  const struct {
    testing::ServerState::Stall stall;
    std::string step;
  } cases[] = {{testing::ServerState::Stall::kList, "fetching.cpls"},
               {testing::ServerState::Stall::kIngest, "triggering.ingest"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Site site;
    site.env.deviceBudget = std::chrono::milliseconds(200);
    site.AddServer(kAddr)->stall = c.stall;
    auto healthy = site.AddServer(kAddr2);
    models::DCP one = site.AddPackage(kPkg, "One", {{kCplA, "feature"}});
    models::DCP two =
        site.AddPackage("33333333-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Two", {{kCplB, "trailer"}});
    const auto start = std::chrono::steady_clock::now();
    nlohmann::json report =
        site.Pass({{"s", {Lumo4Device("stuck", kAddr), Lumo4Device("d", kAddr2)}, {one, two}}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(Site::Lines(report),
              (Lines{"s d " + kCplA + " ingesting", "s d " + kCplB + " ingesting"}));
    EXPECT_EQ(healthy->ingested.size(), 2u);
    const std::string log = site.Log();
    EXPECT_TRUE(has(log, "msg=device.budget.spent device=stuck step=" + c.step +
                             " error=\"budget of 200ms spent: context deadline exceeded\""))
        << log;
    // A stalled ingest request is the device's last: its second package is not offered.
    size_t triggerFailures = 0;
    for (size_t at = log.find("msg=error.triggering.ingest"); at != std::string::npos;
         at = log.find("msg=error.triggering.ingest", at + 1)) {
      triggerFailures++;
    }
    EXPECT_EQ(triggerFailures, c.stall == testing::ServerState::Stall::kIngest ? 1u : 0u) << log;
  }
}

TEST(IngestPass, GDCGetsOneEntityPerCompositionWithItsOwnCPLFile) {
  Site site;
  auto server = site.AddServer(kAddr);
  models::DCP dcp = site.AddPackage(kPkg, "Two CPLs", {{kCplA, "feature"}, {kCplB, "trailer"}});
  site.WriteCPL(kCplB, "untitled", "");  // no title: the file is named by the id
  const models::Devices device = gdcDevice();
  nlohmann::json report = site.Pass({{"s", {device}, {dcp}}});
  ASSERT_EQ(server->ingested.size(), 2u) << site.Log();
  const auto& a = server->ingested[0];
  const auto& b = server->ingested[1];
  EXPECT_EQ(a.URL.Path, "DCPs/Two_CPLs_1b9d6bcd/annotation 0b4e.cpl.xml");
  EXPECT_EQ(b.URL.Path, "DCPs/Two_CPLs_1b9d6bcd/cpl-" + kCplB + ".cpl.xml");
  EXPECT_EQ(a.Type, "cpl");
  EXPECT_EQ(a.ID, uuid(kCplA));
  EXPECT_EQ(a.Name, "title 0b4e");
  EXPECT_EQ(b.Name, "");
  EXPECT_EQ(metadata(b, "gdc.entity.id"), kPkg);
  EXPECT_EQ(metadata(b, "gdc.entity.name"), "Two CPLs");
  EXPECT_EQ(a.URL.User, "ftp-user");
  EXPECT_EQ(a.URL.Password, "p@ss:w/rd-Secret");
  EXPECT_EQ(Site::Lines(report),
            (Lines{"s g " + kCplA + " ingesting", "s g " + kCplB + " ingesting"}));

  // One composition failing does not keep the other from its request and its status.
  Site again;
  auto failing = again.AddServer(kAddr);
  failing->ingestError = [](const sms::IngestableEntity& e) -> std::optional<base::Error> {
    if (e.ID == uuid(kCplA)) return base::Error::New("disk full");
    return std::nullopt;
  };
  dcp = again.AddPackage(kPkg, "Two CPLs", {{kCplA, "feature"}, {kCplB, "trailer"}});
  report = again.Pass({{"s", {device}, {dcp}}});
  EXPECT_EQ(Site::Lines(report), Lines{"s g " + kCplB + " ingesting"});
  EXPECT_TRUE(has(again.Log(), "msg=error.triggering.ingest error=\"disk full\""));

  // A title that climbs out of the package never reaches the server.
  Site hostile;
  auto guarded = hostile.AddServer(kAddr);
  dcp = hostile.AddPackage(kPkg, "Two CPLs", {{kCplA, "feature"}});
  hostile.WriteCPL(kCplA, "../../../etc/passwd", "t");
  report = hostile.Pass({{"s", {device}, {dcp}}});
  EXPECT_TRUE(guarded->ingested.empty());
  EXPECT_TRUE(has(hostile.Log(), "leads out of the package")) << hostile.Log();
}

// The package's asset map says where a playlist is; a name made up from its texts is only the
// answer for a playlist the asset map does not list.
TEST(IngestPass, GDCAsksForThePlaylistFileThePackageListsIt) {
  Site site;
  auto server = site.AddServer(kAddr);
  testkit::DCPBuilder b(site.dirs.dcpsDir + "/" + models::PackageFolderName("Listed", kPkg));
  b.AddTrack({.path = "reel1.mxf", .size = 10});
  const std::string listed = b.AddCPL("Listed feature").substr(9);  // in CPL_<id>.xml
  ASSERT_TRUE(b.Write());
  site.dir.WriteFile("assets/" + listed, testkit::ReadFile(b.FileOf("urn:uuid:" + listed)));
  site.WriteCPL(kCplB, "annotation B", "title B");
  models::DCP dcp{kPkg, "Listed", 10, "", "2026-07-01", {{listed, "feature"}, {kCplB, "trailer"}}};
  site.Pass({{"s", {gdcDevice()}, {dcp}}});
  ASSERT_EQ(server->ingested.size(), 2u) << site.Log();
  EXPECT_EQ(server->ingested[0].URL.Path, "DCPs/Listed_1b9d6bcd/CPL_" + listed + ".xml");
  EXPECT_EQ(server->ingested[0].ID, uuid(listed));
  EXPECT_EQ(server->ingested[1].URL.Path, "DCPs/Listed_1b9d6bcd/annotation B.cpl.xml");
}

TEST(IngestPass, ServerListingNoContentIsEmptyAndOtherListErrorsSkipTheDevice) {
  Site site;
  auto empty = site.AddServer(kAddr), broken = site.AddServer(kAddr2);
  empty->listError = sms::ErrNoContent;
  broken->listError = base::Errorf("list failed: {}", sms::ErrInternalServerError);
  models::DCP dcp = site.AddPackage(kPkg, "First", {{kCplA, "feature"}});
  nlohmann::json report =
      site.Pass({{"s", {Lumo4Device("new", kAddr), Lumo4Device("broken", kAddr2)}, {dcp}}});
  EXPECT_EQ(empty->ingested.size(), 1u);
  EXPECT_TRUE(broken->ingested.empty());
  EXPECT_EQ(Site::Lines(report), Lines{"s new " + kCplA + " ingesting"});
  const std::string log = site.Log();
  EXPECT_TRUE(has(log, "msg=error.getting.cpls error=\"list failed: internal server error\""));
  EXPECT_TRUE(has(log, "msg=error.fetching.cpls error=\"list failed: internal server error\""));
  EXPECT_EQ(log.find("no content"), std::string::npos) << log;
}

TEST(IngestPass, ReportIsSentWhenEveryDeviceFails) {
  Site site;  // no server answers at either address
  models::DCP dcp = site.AddPackage(kPkg, "Feature", {{kCplA, "feature"}});
  nlohmann::json report =
      site.Pass({{"s", {Lumo4Device("a", kAddr), Lumo4Device("b", kAddr2)}, {dcp}}});
  EXPECT_EQ(report.dump(), R"({"deviceStatuses":null})");
  EXPECT_TRUE(has(site.Log(), "msg=sending.status status=\"{\\\"deviceStatuses\\\":null}\""))
      << site.Log();

  // And a cloud that refuses the report is logged.
  site.cloud.Script("POST", "/ingest-status", {testkit::Reply::Status(500, "down")});
  auto agent = site.Agent();
  agent->handleIngestedDCPs(base::Context::Background(), site.cfg, {});
  EXPECT_TRUE(has(site.Log(),
                  "msg=\"Failed to send status\" error=\"response was not successful 500: down\""))
      << site.Log();
}

TEST(IngestPass, SecretsAreMaskedInEveryLine) {
  Site site;
  auto server = site.AddServer(kAddr);
  // Servers that echo the package URL and the credentials they were given in their errors.
  server->ingestError = [&](const sms::IngestableEntity& e) -> std::optional<base::Error> {
    return base::Error::New("cannot fetch " + e.URL.String() + " (" + e.URL.Password +
                            ") as lumo-user:lumo-Secret-1");
  };
  site.AddServer(kAddr2)->listError = base::Error::New("refused dolby-Secret-2");
  const std::string factoryDown = "127.0.5.3";
  auto factory = site.env.newClient;
  site.env.newClient = [&](const base::Context& ctx, const std::string& address,
                           const sms::Options& options) -> base::Result<sms::ClientPtr> {
    if (address == factoryDown) {
      return base::Fail(base::Error::New("login " + options.at("password") + " refused"));
    }
    return factory(ctx, address, options);
  };
  models::DCP dcp = site.AddPackage(kPkg, "Feature", {{kCplA, "feature"}});
  site.Pass({{"s",
              {Lumo4Device("d", kAddr), Lumo4Device("e", kAddr2), Lumo4Device("f", factoryDown)},
              {dcp}}});
  const std::string log = site.Log();
  for (const char* line :
       {"msg=dcp.ftp.path dcpURL=ftp://ftp-user:xxxxx@127.0.0.1/DCPs/Feature_1b9d6bcd",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one record, split for width
        "msg=error.triggering.ingest error=\"cannot fetch "
        "ftp://ftp-user:xxxxx@127.0.0.1/DCPs/Feature_1b9d6bcd (xxxxx) as lumo-user:xxxxx\"",
        "msg=error.getting.cpls error=\"refused xxxxx\"",
        "msg=error.fetching.cpls error=\"refused xxxxx\"",
        "msg=error.creating.sms.client error=\"login xxxxx refused\""}) {
    EXPECT_TRUE(has(log, line)) << line << "\n" << log;
  }
  for (const char* secret :
       {"p@ss:w/rd-Secret", "p%40ss%3Aw%2Frd-Secret", "lumo-Secret-1", "dolby-Secret-2"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

TEST(IngestPass, WithoutARouteOnlyPackagesAlreadyOnTheServerAreReported) {
  Site site;
  site.env.routeIP = [](const std::string&) -> base::Result<std::string> {
    return base::Fail(base::Error::New("router only implemented in linux"));
  };
  auto server = site.AddServer(kAddr);
  server->cpls = {{uuid(kCplA)}};
  models::DCP there = site.AddPackage(kPkg, "There", {{kCplA, "feature"}});
  models::DCP needed =
      site.AddPackage("66666666-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Needed", {{kCplB, "feature"}});
  nlohmann::json report = site.Pass({{"s", {Lumo4Device("d", kAddr)}, {there, needed}}});
  EXPECT_EQ(Site::Lines(report), Lines{"s d " + kCplA + " ingested"});
  EXPECT_TRUE(server->ingested.empty());
  EXPECT_TRUE(has(site.Log(),
                  "msg=error.constructing.dcp.ftp.path error=\"error getting route ip for server "
                  "address 127.0.5.1: router only implemented in linux\""))
      << site.Log();
}

TEST(IngestPass, MalformedPackagesAreLoggedAndSkipped) {
  struct Case {
    const char* name;
    models::DCP dcp;
    std::string log;
  } cases[] = {
      {"composition id not a UUID",
       {kPkg, "Feature", 1, "", "2027-01-01", {{"not-a-uuid", "feature"}}},
       "msg=invalid.dcp dcp=" + kPkg + " error=\"composition id \\\"not-a-uuid\\\" is not a UUID"},
      {"package id too short",
       {"1b9d6bc", "Feature", 1, "", "2027-01-01", {{kCplA, "feature"}}},
       "msg=invalid.dcp dcp=1b9d6bc error=\"package id \\\"1b9d6bc\\\" is shorter than 8 "
       "characters\""},
      {"folder name that climbs out",
       {"../../../etc", "Feature", 1, "", "2027-01-01", {{kCplA, "feature"}}},
       "msg=dcp.dir.refused dcp=../../../etc dir=Feature_../../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    auto server = site.AddServer(kAddr);
    site.WriteCPL(kCplA, "a", "t");
    nlohmann::json report = site.Pass({{"s", {Lumo4Device("d", kAddr)}, {c.dcp}}});
    EXPECT_TRUE(has(site.Log(), c.log)) << site.Log();
    EXPECT_TRUE(server->ingested.empty());
    EXPECT_EQ(report.dump(), R"({"deviceStatuses":null})");
  }
}

TEST(IngestPass, UnreadableOrBrokenCPLFailsOnlyItsPackage) {
  Site site;
  auto server = site.AddServer(kAddr);
  models::DCP missingCpl = site.AddPackage(kPkg, "NoCPL", {{kCplA, "feature"}});
  ASSERT_EQ(std::remove((site.dirs.assetsDir + "/" + kCplA).c_str()), 0);
  models::DCP brokenCpl =
      site.AddPackage("77777777-bbfd-4b2d-9b5d-ab8dfbbd4bed", "Broken", {{kCplB, "feature"}});
  site.dir.WriteFile("assets/" + kCplB, "<CompositionPlaylist><Id>");
  nlohmann::json report = site.Pass({{"s", {Lumo4Device("d", kAddr)}, {missingCpl, brokenCpl}}});
  EXPECT_TRUE(server->ingested.empty());
  EXPECT_EQ(report.dump(), R"({"deviceStatuses":null})");
  EXPECT_TRUE(has(site.Log(), "error=\"error reading CPL file: open ")) << site.Log();
  EXPECT_TRUE(has(site.Log(), "error=\"error parsing CPL file: ")) << site.Log();
}

}  // namespace
}  // namespace trel::app::ingest
