#include "sms/dolby/client.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "base/encoding.hpp"
#include "log/logger.hpp"
#include "runtime/manual_clock.hpp"
#include "testkit/fake_dolby.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::sms::dolby {
namespace {

using namespace std::chrono_literals;
using testkit::FakeDolby;
using testkit::FakeDolbyState;

// This executable's loopback address; the services take the fake's free port.
constexpr const char* kHost = "127.0.2.2";
constexpr const char* kNamespace = "urn:trel-test:dolby/v1";

class DolbyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("TREL_DOLBY_NAMESPACE", kNamespace, 1); }

  void SetUp() override {
    ::setenv("TMPDIR", tmp_.Root().c_str(), 1);
    log::SetLibrary(log::Logger(logs_.sink()));
  }
  void TearDown() override {
    log::SetLibrary(log::Logger::Stderr());
    ::unsetenv("TMPDIR");
  }

  static FakeDolbyState account() {
    FakeDolbyState s;
    s.username = "operator";
    s.password = "pw";
    return s;
  }
  base::Result<ClientPtr> connect(const Options& options = {{"username", "operator"},
                                                            {"password", "pw"}}) {
    return NewClientContext(base::Context::Background(), fake_.Address(), options, clock_);
  }
  ClientPtr client() {
    auto c = connect();
    EXPECT_TRUE(c) << c.error().What();
    return c ? std::move(*c) : nullptr;
  }
  // The description files in the temporary directory.
  std::vector<std::string> descriptionFiles() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(tmp_.Root().c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with("wsdl")) out.push_back(tmp_.Path(e->d_name));
    }
    ::closedir(d);
    return out;
  }

  testkit::TempDir tmp_;
  log::MemorySink logs_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  FakeDolby fake_{{kHost, 0}, account()};
};

TEST_F(DolbyTest, ConstructionWritesTheDescriptionsAndCloseRemovesThem) {
  ClientPtr c = client();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetServerModel(), ServerModel::ServerModelDolby);
  std::vector<std::string> files = descriptionFiles();
  ASSERT_EQ(files.size(), 9u);
  for (const std::string& f : files) {
    std::string text = testkit::ReadFile(f);
    EXPECT_NE(text.find("targetNamespace=\"" + std::string(kNamespace) + "\""), std::string::npos);
    EXPECT_NE(text.find("location=\"http://" + fake_.Address() + "/dc/dcp/ws/v1/"),
              std::string::npos);
    EXPECT_EQ(text.find("{server-addr}"), std::string::npos);
  }
  auto logins = fake_.Calls("Login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].service, "SessionManagement");
  EXPECT_EQ(logins[0].Param("username"), "operator");
  EXPECT_EQ(logins[0].Param("password"), "pw");
  EXPECT_FALSE(logins[0].Has("sessionId"));
  EXPECT_EQ(logins[0].methodNamespace, kNamespace);
  EXPECT_FALSE(logins[0].hasSoapAction);
  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(descriptionFiles().empty());
}

TEST_F(DolbyTest, FailedConstructionLeavesNoFile) {
  struct Case {
    std::string name;
    Options options;
    std::function<void(FakeDolbyState&)> change;
    std::string error;
    size_t logins;
  };
  std::vector<Case> cases = {
      {"no username", {{"password", "pw"}}, nullptr, "username is required", 0},
      {"no password", {{"username", "operator"}}, nullptr, "password is required", 0},
      {"wrong password",
       {{"username", "operator"}, {"password", "bad"}},
       nullptr,
       "error logging-in: error unmarshalling LoginResponse: [soapenv:Client]: invalid "
       "credentials | Detail: invalid credentials",
       1},
      // A login answered "not authenticated" is not followed by another login.
      {"login refused as unauthenticated",
       {{"username", "operator"}, {"password", "pw"}},
       [](FakeDolbyState& s) { s.rejectLogins = true; },
       "error logging-in: error unmarshalling LoginResponse: [soapenv:Client]: not "
       "authenticated | Detail: not authenticated",
       1},
      {"login answered 500",
       {{"username", "operator"}, {"password", "pw"}},
       [](FakeDolbyState& s) {
         s.faultStatus = 500;
         s.faults["Login"] = "down";
       },
       "error logging-in: error calling Login method: unexpected status code: 500 Internal Server "
       "Error",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = fake_.Calls("Login").size();
    if (c.change) fake_.Mutate(c.change);
    auto got = connect(c.options);
    fake_.Mutate([](FakeDolbyState& s) { s = account(); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
    EXPECT_EQ(fake_.Calls("Login").size() - before, c.logins);
    EXPECT_TRUE(descriptionFiles().empty());
  }

  // An empty password is a password.
  fake_.Mutate([](FakeDolbyState& s) { s.password = ""; });
  auto empty = connect({{"username", "operator"}, {"password", ""}});
  ASSERT_TRUE(empty) << empty.error().What();
  EXPECT_TRUE(fake_.Calls("Login").back().Has("password"));
  ASSERT_TRUE((*empty)->Close());

  // No temporary directory: nothing is written, nothing is sent.
  ::setenv("TMPDIR", tmp_.Path("missing").c_str(), 1);
  size_t calls = fake_.Calls().size();
  auto noTmp = connect();
  ASSERT_FALSE(noTmp);
  EXPECT_EQ(noTmp.error().What(),
            "error initializing soap services: error creating temporary file: createtemp " +
                tmp_.Path("missing") + "/wsdl*: no such file or directory");
  EXPECT_EQ(fake_.Calls().size(), calls);
  ::setenv("TMPDIR", tmp_.Root().c_str(), 1);

  // Nothing listens: the transport error.
  auto closed = NewClientContext(base::Context::Background(), std::string(kHost) + ":1",
                                 {{"username", "u"}, {"password", "p"}}, clock_);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().What().starts_with("error logging-in: error calling Login method: "))
      << closed.error().What();
  EXPECT_TRUE(descriptionFiles().empty());
}

TEST_F(DolbyTest, GetInfo) {
  ClientPtr c = client();
  auto info = c->GetInfo(base::Context::Background());
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->Manufacturer, "Dolby");
  EXPECT_EQ(info->Model, "IMS3000");
  EXPECT_EQ(info->SoftwareVersion, "3.2.1");
  ASSERT_EQ(info->MediaBlocks.size(), 1u);
  EXPECT_EQ(info->MediaBlocks[0].FirmwareVersion, "fw-9");
  EXPECT_EQ(info->MediaBlocks[0].SerialNumber, "0123456");
  EXPECT_EQ(info->MediaBlocks[0].IPAddress, "");
  EXPECT_EQ(std::any_cast<std::string>(info->Misc.at("systemId")), "sys-1");
  EXPECT_EQ(std::any_cast<std::string>(info->Misc.at("bundleVersion")), "b-7");
  auto call = fake_.Calls("GetProductInformation").at(0);
  EXPECT_EQ(call.service, "SystemInformation");
  EXPECT_EQ(call.Param("sessionId"), "session-1");
  EXPECT_FALSE(call.hasSoapAction);
}

TEST_F(DolbyTest, ReloginOnceWhenTheSessionIsGone) {
  ClientPtr c = client();
  fake_.ExpireSessions();
  auto info = c->GetInfo(base::Context::Background());
  ASSERT_TRUE(info) << info.error().What();
  auto calls = fake_.Calls();
  std::vector<std::string> methods;
  for (const auto& call : calls) methods.push_back(call.method + " " + call.Param("sessionId"));
  EXPECT_EQ(methods, (std::vector<std::string>{"Login ", "GetProductInformation session-1",
                                               "Login ", "GetProductInformation session-2"}));

  // A server that refuses every session: one new login, one repeat, then the fault.
  fake_.Mutate([](FakeDolbyState& s) { s.rejectSessions = true; });
  auto refused = c->GetInfo(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "error unmarshalling GetProductInformationResponse: [soapenv:Client]: not "
            "authenticated | Detail: not authenticated");
  EXPECT_EQ(fake_.Calls("Login").size(), 3u);
  EXPECT_EQ(fake_.Calls("GetProductInformation").size(), 4u);

  // The new login fails too.
  fake_.Mutate([](FakeDolbyState& s) { s.rejectLogins = true; });
  auto relogin = c->ListCPLs(base::Context::Background());
  ASSERT_FALSE(relogin);
  EXPECT_EQ(relogin.error().What(),
            "relogin failed: error unmarshalling LoginResponse: [soapenv:Client]: not "
            "authenticated | Detail: not authenticated");
  EXPECT_EQ(fake_.Calls("Login").size(), 4u);
}

// A fault without a fault text is still a fault: no operation takes it for an empty answer.
TEST_F(DolbyTest, AFaultWithAnEmptyFaultStringFailsTheOperation) {
  ClientPtr c = client();
  fake_.Mutate([](FakeDolbyState& s) {
    s.faults["GetCPLListInfo"] = "";
    s.faults["GetShowStatus"] = "";
  });
  auto cpls = c->ListCPLs(base::Context::Background());
  ASSERT_FALSE(cpls);
  EXPECT_EQ(cpls.error().What(),
            "error unmarshalling GetCPLListInfoResponse: [soapenv:Client]:  | Detail: ");
  auto playback = c->GetPlaybackStatus(base::Context::Background());
  ASSERT_FALSE(playback);
  EXPECT_EQ(playback.error().What(),
            "error unmarshalling GetShowStatusResponse: [soapenv:Client]:  | Detail: ");
  EXPECT_EQ(fake_.Calls("Login").size(), 1u);
}

TEST_F(DolbyTest, FaultWithStatus500IsNotARelogin) {
  ClientPtr c = client();
  fake_.Mutate([](FakeDolbyState& s) { s.faultStatus = 500; });
  fake_.ExpireSessions();
  auto info = c->GetInfo(base::Context::Background());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().What(),
            "error calling GetProductInformation method: unexpected status code: 500 Internal "
            "Server Error");
  EXPECT_EQ(fake_.Calls("Login").size(), 1u);
}

TEST_F(DolbyTest, EnumerationScansAndMapsAssets) {
  fake_.Mutate([](FakeDolbyState& s) {
    s.scanStatuses = {"Running", "Running", "Completed"};
    s.scanResult = {
        {"6d2f9f4e-0c6b-4f7e-9a0e-1b2c3d4e5f60", "Trailer", "ftp://h/t", "skip me"},
        {"0F0E0D0C-0B0A-4908-8706-050403020100", "Assetmap", "ftp://u:p@h/Content/pkg/", "Feature"},
        {"11111111-2222-4333-8444-555555555555", "KeyMessage", "ftp://u:hidden@h/k%zz", "bad uri"},
        {"not-a-uuid", "ShowPlaylist", "ftp://h/s", "bad id"},
        {"a1b2c3d4-e5f6-4789-8abc-def012345678", "CompositionPlaylist", "ftp://h/c.xml", "Comp"},
    };
  });
  ClientPtr c = client();
  auto source = helpers::URL::Parse("ftp://ftpuser:secret@192.0.2.7/Content/");
  ASSERT_TRUE(source);
  auto got = c->EnumerateIngestableEntities(base::Context::Background(), *source, {"dcp"});
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID.String(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ((*got)[0].Type, "dcp");
  EXPECT_EQ((*got)[0].Name, "Feature");
  EXPECT_EQ((*got)[0].URL.String(), "ftp://u:p@h/Content/pkg/");
  EXPECT_TRUE((*got)[0].Metadata.empty());
  EXPECT_EQ((*got)[1].Type, "cpl");

  auto start = fake_.Calls("StartScan").at(0);
  EXPECT_EQ(start.Param("uri"), "ftp://ftpuser:secret@192.0.2.7/Content/");
  EXPECT_EQ(start.Param("typeList/type"), "Assetmap");
  EXPECT_EQ(start.Param("sessionId"), "session-1");
  EXPECT_EQ(fake_.Calls("GetScanStatus").size(), 3u);
  EXPECT_EQ(clock_->Sleeps(), (std::vector<base::Duration>{1s, 1s}));
  EXPECT_EQ(fake_.Calls("ClearScan").size(), 1u);
  std::string logs = logs_.Text();
  EXPECT_NE(logs.find("level=ERROR msg=\"skipping unsupported asset type\" assetType=Trailer"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("msg=\"parsing asset uri failed. skipping asset.\" error=\"parse "
                      "\\\"ftp://u:xxxxx@h/k%zz\\\": invalid URL escape"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("hidden"), std::string::npos);
  EXPECT_NE(logs.find("msg=\"parsing asset id failed. skipping asset.\" error="),
            std::string::npos);
}

TEST_F(DolbyTest, ScanTypesAndStates) {
  ClientPtr c = client();
  auto source = *helpers::URL::Parse("ftp://h/Content/");
  struct TypeCase {
    std::string entityType, assetType;
  };
  for (const TypeCase& t : std::vector<TypeCase>{{"kdm", "KeyMessage"},
                                                 {"spl", "ShowPlaylist"},
                                                 {"cpl", "CompositionPlaylist"},
                                                 {"dcp", "Assetmap"},
                                                 {"", "Assetmap"},
                                                 {"other", "Assetmap"}}) {
    SCOPED_TRACE(t.entityType);
    ASSERT_TRUE(
        c->EnumerateIngestableEntities(base::Context::Background(), source, {t.entityType}));
    EXPECT_EQ(fake_.Calls("StartScan").back().Param("typeList/type"), t.assetType);
  }
  struct StateCase {
    std::vector<std::string> statuses;
    std::string error;
  };
  for (const StateCase& s :
       std::vector<StateCase>{{{"Running", "Failed"}, "scan failed"},
                              {{"Cancelled"}, "scan cancelled"},
                              {{"Running", "Paused"}, "unexpected scan status {Paused}"},
                              {{""}, "unexpected scan status {}"}}) {
    SCOPED_TRACE(s.error);
    fake_.Mutate([&](FakeDolbyState& st) { st.scanStatuses = s.statuses; });
    auto got = c->EnumerateIngestableEntities(base::Context::Background(), source, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), s.error);
  }
}

TEST_F(DolbyTest, ScanEndsWithTheCallersContext) {
  fake_.Mutate([](FakeDolbyState& s) { s.scanStatuses = {"Running"}; });
  ClientPtr c = client();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int sleeps = 0;
  clock_->onSleep = [&, cancel = cancel](const base::Context&, base::Duration) {
    if (++sleeps == 3) cancel();
  };
  auto got = c->EnumerateIngestableEntities(ctx, *helpers::URL::Parse("ftp://h/C/"), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "scan timed out or cancelled");
  EXPECT_EQ(fake_.Calls("GetScanStatus").size(), 3u);
  // The cancellation reaches the server although the caller's context has ended.
  EXPECT_EQ(fake_.Calls("CancelScan").size(), 1u);
  EXPECT_EQ(logs_.Text().find("cancelling ingest scan failed"), std::string::npos);

  fake_.Mutate([](FakeDolbyState& s) { s.faults["CancelScan"] = "no scan"; });
  sleeps = 0;
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  clock_->onSleep = [cancel2 = cancel2](const base::Context&, base::Duration) { cancel2(); };
  ASSERT_FALSE(c->EnumerateIngestableEntities(ctx2, *helpers::URL::Parse("ftp://h/C/"), {}));
  EXPECT_NE(logs_.Text().find("level=ERROR msg=\"cancelling ingest scan failed\" error="),
            std::string::npos);
}

TEST_F(DolbyTest, IngestTasks) {
  ClientPtr c = client();
  IngestableEntity entity;
  entity.Type = "dcp";
  entity.URL = *helpers::URL::Parse("ftp://ftp%20user:p%40ss@192.0.2.7:2121/Content/pkg/");
  auto id = c->IngestEntity(base::Context::Background(), entity);
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(*id, fake_.State().tasks.at(0).id);
  auto create = fake_.Calls("CreateIngestTask").at(0);
  EXPECT_EQ(create.Param("taskParameters/uri"), "ftp://192.0.2.7:2121/Content/pkg/");
  EXPECT_EQ(create.Param("taskParameters/contentType"), "Assetmap");
  EXPECT_EQ(create.Param("taskParameters/username"), "ftp user");
  EXPECT_EQ(create.Param("taskParameters/password"), "p@ss");
  EXPECT_TRUE(create.Has("taskProperties"));
  EXPECT_EQ(create.Param("taskProperties"), "");
  EXPECT_EQ(clock_->Sleeps(), std::vector<base::Duration>{1s});

  entity.Type = "package";
  auto unsupported = c->IngestEntity(base::Context::Background(), entity);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().What(), "unsupported entity type package");
  EXPECT_EQ(fake_.Calls("CreateIngestTask").size(), 1u);

  struct StateCase {
    std::string task, ingest;
  };
  for (const StateCase& s : std::vector<StateCase>{{"Pending", "waiting"},
                                                   {"Scheduled", "waiting"},
                                                   {"Running", "ingesting"},
                                                   {"Paused", "suspended"},
                                                   {"Completed", "ingested"},
                                                   {"Cancelled", "cancelled"},
                                                   {"Failed", "failed"},
                                                   {"Verifying", "unknown"}}) {
    SCOPED_TRACE(s.task);
    fake_.Mutate([&](FakeDolbyState& st) {
      st.tasks[0].state = s.task;
      st.tasks[0].actionProgress = 90;
      st.tasks[0].totalProgress = 42;
    });
    auto status = c->GetIngestStatus(base::Context::Background(), *id);
    ASSERT_TRUE(status) << status.error().What();
    EXPECT_EQ(status->State, s.ingest);
    EXPECT_EQ(status->Progress, 42u);
  }

  ASSERT_TRUE(c->SuspendIngest(base::Context::Background(), *id));
  EXPECT_EQ(fake_.State().tasks[0].state, "Paused");
  ASSERT_TRUE(c->ResumeIngest(base::Context::Background(), *id));
  EXPECT_EQ(fake_.State().tasks[0].state, "Running");
  ASSERT_TRUE(c->CancelIngest(base::Context::Background(), *id));
  EXPECT_EQ(fake_.State().tasks[0].state, "Cancelled");
  EXPECT_EQ(fake_.Calls("PauseIngestTask").at(0).Param("taskId"), *id);

  auto unknown = c->CancelIngest(base::Context::Background(), "task-999");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(),
            "error unmarshalling CancelIngestTaskResponse: [soapenv:Client]: unknown task "
            "task-999 | Detail: unknown task task-999");

  fake_.Mutate([](FakeDolbyState& st) { st.tasks[0].totalProgress = -1; });
  auto negative = c->GetIngestStatus(base::Context::Background(), *id);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().What(),
            "error unmarshalling GetIngestTaskStatusResponse: strconv.ParseUint: parsing \"-1\": "
            "invalid syntax");
}

TEST_F(DolbyTest, IngestXMLSendsBase64) {
  ClientPtr c = client();
  const std::string kdm = "<DCinemaSecurityMessage>k & \"key\"</DCinemaSecurityMessage>";
  struct Case {
    std::string type, method;
  };
  for (const Case& t : std::vector<Case>{
           {"kdm", "SetKDMContent"}, {"cpl", "SetCPLContent"}, {"spl", "SetSPLContent"}}) {
    SCOPED_TRACE(t.type);
    ASSERT_TRUE(c->IngestXML(base::Context::Background(), t.type, kdm));
    EXPECT_EQ(fake_.Calls(t.method).at(0).Param("content"), base::Base64Encode(kdm));
    EXPECT_EQ(fake_.State().contents.back(), kdm);
  }
  auto dcp = c->IngestXML(base::Context::Background(), "dcp", kdm);
  ASSERT_FALSE(dcp);
  EXPECT_EQ(dcp.error().What(), "unsupported entity type dcp");
}

TEST_F(DolbyTest, FetchLogWaitsForTheSnapshot) {
  fake_.Mutate([](FakeDolbyState& s) {
    s.snapshotStates = {"Pending", "Running", "Completed"};
    s.logContent = std::string("log\0bytes\n", 10);
  });
  ClientPtr c = client();
  FetchLogParams params;
  params.Source = LogSource::LogSourceSM;
  params.StartTime = base::WallClock::from_time_t(1704164645);  // 2024-01-02T03:04:05Z
  params.EndTime = params.StartTime + 26h;
  auto log = c->FetchLog(base::Context::Background(), params);
  ASSERT_TRUE(log) << log.error().What();
  EXPECT_EQ(log->Log, std::string("log\0bytes\n", 10));
  EXPECT_FALSE(log->Partial);
  auto snapshot = fake_.State().snapshots.at(0);
  EXPECT_EQ(snapshot.databaseId, "SecurityManager");
  EXPECT_EQ(snapshot.lowTimestamp, "2024-01-02T03:04:05Z");
  EXPECT_EQ(snapshot.highTimestamp, "2024-01-03T05:04:05Z");
  EXPECT_EQ(fake_.Calls("GetLogSnapshotList").size(), 3u);

  params.Source = LogSource::LogSourceSMS;
  ASSERT_TRUE(c->FetchLog(base::Context::Background(), params));
  EXPECT_EQ(fake_.State().snapshots.at(1).databaseId, "System");

  params.Source = static_cast<LogSource>(7);
  auto other = c->FetchLog(base::Context::Background(), params);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(),
            "fetch log implemented only for SM & SMS source, unsupported source 7");
}

TEST_F(DolbyTest, FetchLogFailures) {
  ClientPtr c = client();
  FetchLogParams params;

  fake_.Mutate([](FakeDolbyState& s) { s.snapshotDatabaseId = "System"; });
  auto mismatch = c->FetchLog(base::Context::Background(), params);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().SameAs(ErrDatabaseIDMismatch));

  // A snapshot that stays pending: about ten minutes of one-second polls.
  fake_.Mutate([](FakeDolbyState& s) {
    s.snapshotDatabaseId = "";
    s.snapshotStates = {"Pending"};
  });
  auto start = clock_->Now();
  auto pending = c->FetchLog(base::Context::Background(), params);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().SameAs(ErrTimedOut));
  EXPECT_GT(clock_->Now() - start, 10min);
  EXPECT_LE(clock_->Now() - start, 10min + 1s);
  EXPECT_EQ(fake_.State().snapshots.back().polls, 602u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  clock_->onSleep = [cancel = cancel](const base::Context&, base::Duration) { cancel(); };
  auto cancelled = c->FetchLog(ctx, params);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().What(), "user cancelled");
  clock_->onSleep = nullptr;

  fake_.Mutate([](FakeDolbyState& s) {
    s.snapshotStates = {"Completed"};
    s.logStatus = 404;
  });
  auto missing = c->FetchLog(base::Context::Background(), params);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "error downloading log report. status 404 Not Found");

  fake_.Mutate([](FakeDolbyState& s) {
    s.logStatus = 200;
    s.logContent = std::string(4096, 'l');
    s.logCutAfter = 100;
  });
  auto cut = c->FetchLog(base::Context::Background(), params);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().What().starts_with("reading log report failed: Get \"http://" +
                                             fake_.Address() +
                                             "/web/monitoring/log_viewer/download_log.php?f="))
      << cut.error().What();
}

TEST_F(DolbyTest, ListCPLs) {
  fake_.Mutate([](FakeDolbyState& s) {
    s.cpls = {
        {"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", "Feature_FTR", "feature", 172800, 24000, 1001,
         "AES", "JPEG2000", "None"},
        {"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb", "Trailer", "trailer", 2880, 24, 1, "None",
         "JPEG2000", "None"},
        {"cccccccc-cccc-4ccc-8ccc-cccccccccccc", "Sound", "test", 100, 1, 2, "None", "Other",
         "AES"},
        {"dddddddd-dddd-4ddd-8ddd-dddddddddddd", "Broken rate", "test", 100, 24, 0, "None",
         "JPEG2000", "None"},
        {"not-a-uuid", "Skipped", "test", 1, 24, 1, "None", "JPEG2000", "None"},
    };
  });
  ClientPtr c = client();
  auto cpls = c->ListCPLs(base::Context::Background());
  ASSERT_TRUE(cpls) << cpls.error().What();
  ASSERT_EQ(cpls->size(), 4u);
  const CPLInfo& feature = (*cpls)[0];
  EXPECT_EQ(feature.ID.String(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(feature.ContentTitleText, "Feature_FTR");
  EXPECT_EQ(feature.ContentKind, "feature");
  EXPECT_TRUE(feature.IsEncrypted);
  EXPECT_DOUBLE_EQ(feature.Video.FrameRate, 24000.0 / 1001.0);
  EXPECT_EQ(feature.Video.EssenceType, "JPEG2000");
  EXPECT_EQ(feature.Duration, std::chrono::seconds(172800 / 23));
  EXPECT_FALSE((*cpls)[1].IsEncrypted);
  EXPECT_EQ((*cpls)[1].Duration, 120s);
  EXPECT_TRUE((*cpls)[2].IsEncrypted);
  EXPECT_EQ((*cpls)[2].Duration, 0s);  // half a frame per second
  EXPECT_EQ((*cpls)[3].Video.FrameRate, 0);
  EXPECT_EQ((*cpls)[3].Duration, 0s);
  EXPECT_NE(logs_.Text().find("parsing cpl uuid failed. skipping cpl."), std::string::npos);
}

TEST_F(DolbyTest, GetPlaybackStatus) {
  ClientPtr c = client();
  struct Case {
    std::string state;
    PlaybackState want;
  };
  for (const Case& t : std::vector<Case>{{"Play", PlaybackState::PlaybackStatePlaying},
                                         {"Paused", PlaybackState::PlaybackStatePaused},
                                         {"Stop", PlaybackState::PlaybackStateStopped},
                                         {"Rewinding", PlaybackState::PlaybackStateUnknown}}) {
    SCOPED_TRACE(t.state);
    fake_.Mutate([&](FakeDolbyState& s) {
      s.showState = t.state;
      s.splId = "spl-1";
      s.cplId = "cpl-2";
      s.splPosition = 75;
      s.splDuration = 5400;
    });
    auto st = c->GetPlaybackStatus(base::Context::Background());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(st->State, t.want);
    EXPECT_EQ(st->StateDetail, "");
    EXPECT_EQ(st->ShowID, "spl-1");
    EXPECT_EQ(st->CPLID, "cpl-2");
    EXPECT_EQ(st->ShowPosition, 75s);
    EXPECT_EQ(st->ShowDuration, 5400s);
  }
}

TEST_F(DolbyTest, GetCertificates) {
  ClientPtr c = client();
  size_t before = fake_.Calls().size();
  auto sha1 = c->GetCertificates(base::Context::Background(), CertificateType::CertificateTypeSHA1);
  ASSERT_FALSE(sha1);
  EXPECT_EQ(sha1.error().What(), "sha1 certificate not available");
  EXPECT_FALSE(sha1.error().SameAs(ErrCertificateNotAvailable));
  EXPECT_EQ(fake_.Calls().size(), before);

  auto none =
      c->GetCertificates(base::Context::Background(), CertificateType::CertificateTypeSHA256);
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->empty());

  fake_.Mutate([](FakeDolbyState& s) {
    s.certificateLists = {
        {{"jp2k interop", "INTEROP"}, {"jp2k smpte", " \n\t "}},
        {{"jp2k smpte", "\n-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n  "},
         {"jp2k smpte", "SECOND"}}};
  });
  auto certs =
      c->GetCertificates(base::Context::Background(), CertificateType::CertificateTypeSHA256);
  ASSERT_TRUE(certs) << certs.error().What();
  EXPECT_EQ(*certs,
            std::vector<std::string>{"-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----"});
}

}  // namespace
}  // namespace trel::sms::dolby
