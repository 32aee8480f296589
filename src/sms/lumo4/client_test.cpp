#include "sms/lumo4/client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "base/encoding.hpp"
#include "log/logger.hpp"
#include "testkit/fake_lumo4.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/zip_archive.hpp"

namespace trel::sms::lumo4 {
namespace {

using Json = nlohmann::json;
using testkit::FakeIngestStep;
using testkit::FakeLumo4;
using testkit::RecordedRequest;
using testkit::Reply;
using namespace std::chrono_literals;
using namespace std::string_literals;

// This executable's devices live on 127.0.1.10 (port 80) and 127.0.1.11 (the FTP share).
constexpr const char* kHost = "127.0.1.10";

class Lumo4Test : public ::testing::Test {
 protected:
  // The device listens on port 80: it is made once the test knows it may.
  void SetUp() override {
    TREL_SKIP_UNLESS(testkit::LowPortsRefused());
    fake_.emplace(testkit::FakeLumo4Options{.host = kHost, .storageDir = dir_.Path("device")});
    client_.emplace(fake_->Address(), "", "");
  }
  Lumo4Test() { log::SetLibrary(log::Logger(logs_.sink())); }
  ~Lumo4Test() override { log::SetLibrary(log::Logger::Stderr()); }

  // The last request the device saw for `path`.
  RecordedRequest Last(const std::string& path) {
    for (const auto& r : fake_->Requests()) {
      if (r.path == path) last_ = r;
    }
    return last_;
  }
  std::string Logs() const { return logs_.Text(); }

  log::MemorySink logs_;
  testkit::TempDir dir_;
  std::optional<FakeLumo4> fake_;
  std::optional<Client> client_;
  base::Context ctx_ = base::Context::Background();
  RecordedRequest last_;
};

TEST_F(Lumo4Test, GetInfoNamesTheMakerAndEveryMediaBlock) {
  fake_->SetAbout(R"({"sms":{"softwareVersion":"4.3.0-b7"},"mediaBlocks":[
      {"firmwareVersion":"2.1","serialNumber":"A1","ipAddress":"10.0.0.7"},
      {"FirmwareVersion":"2.2","SERIALNUMBER":"B2","ipAddress":"10.0.0.8"}],"extra":true})"_json);
  auto info = client_->GetInfo(ctx_);
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->Manufacturer, "Vorn");
  EXPECT_EQ(info->Model, "Lumo4");
  EXPECT_EQ(info->SoftwareVersion, "4.3.0-b7");
  ASSERT_EQ(info->MediaBlocks.size(), 2u);
  EXPECT_EQ(info->MediaBlocks[0].SerialNumber, "A1");
  EXPECT_EQ(info->MediaBlocks[1].FirmwareVersion, "2.2");  // names match whatever their case
  EXPECT_EQ(info->MediaBlocks[1].SerialNumber, "B2");
  EXPECT_TRUE(info->Misc.empty());
  EXPECT_EQ(Last("/api/v1/system/about").method, "GET");
  EXPECT_EQ(client_->GetServerModel(), ServerModel::ServerModelVornLumo4);
  EXPECT_TRUE(client_->Close());
}

TEST_F(Lumo4Test, EnumerationGivesOneEntityPerCompositionAndSkipsWhatItCannotUse) {
  const std::string a = "0b8e5f7c-52c1-4d29-9d5e-1f2a3b4c5d01",
                    b = "0b8e5f7c-52c1-4d29-9d5e-1f2a3b4c5d02",
                    c = "0b8e5f7c-52c1-4d29-9d5e-1f2a3b4c5d03";
  fake_->SetEntities(Json{
      {"entities",
       {{{"url", "ftp://ingest:s3cret@127.0.0.1/DCPs/Feature_1"},
         {"name", "Feature 1"},
         {"type", "dcp"},
         {"id", "pkg-1"},
         {"cpls",
          {{{"id", a}, {"name", "Feature FTR"}},
           {{"id", "urn:uuid:" + b}, {"name", "Feature TLR"}},
           {{"id", "not-a-uuid"}, {"name", "Broken"}},
           {{"id", c}, {"name", "Feature RTG"}}}}},
        {{"url", "ftp://ingest:s3cret@127.0.0.1/DCPs/Empty"}, {"name", "Empty"}, {"id", "pkg-2"}},
        {{"url", "::not a url"}, {"name", "Bad"}, {"id", "pkg-3"}, {"cpls", {{{"id", a}}}}}}},
      {"errors", {{{"code", "E1"}, {"assetId", "x"}, {"assetPath", "/y"}, {"description", "z"}}}}});
  auto source = helpers::URL::Parse("ftp://ingest:s3cret@127.0.0.1/DCPs/Feature_1");
  ASSERT_TRUE(source);
  auto got = client_->EnumerateIngestableEntities(ctx_, *source, {.EntityType = "kdm"});
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(Last("/api/v1/ingests/enumerate").body,
            "{\"url\":\"ftp://ingest:s3cret@127.0.0.1/DCPs/Feature_1\",\"assetType\":\"dcp\","
            "\"username\":\"ingest\",\"password\":\"s3cret\"}\n");
  EXPECT_EQ(last_.Header("Content-Type"), "application/json");
  ASSERT_EQ(got->size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {a, "Feature FTR"}, {b, "Feature TLR"}, {c, "Feature RTG"}};
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    const IngestableEntity& e = (*got)[i];
    EXPECT_EQ(e.ID.String(), want[i].first);
    EXPECT_EQ(e.Name, want[i].second);
    EXPECT_EQ(e.Type, "cpl");
    EXPECT_EQ(e.URL, *source);
    EXPECT_EQ(std::any_cast<std::string>(e.Metadata.at(kEntityIDKey)), "pkg-1");
    EXPECT_EQ(std::any_cast<std::string>(e.Metadata.at(kEntityNameKey)), "Feature 1");
    EXPECT_EQ(e.Metadata.size(), 2u);
  }
  EXPECT_NE(Logs().find("level=ERROR msg=\"error parsing entity url(::not a url)\" error="),
            std::string::npos)
      << Logs();
  EXPECT_NE(Logs().find("level=WARN msg=\"Skipping cpl(not-a-uuid) with invalid id\""),
            std::string::npos)
      << Logs();
}

TEST_F(Lumo4Test, IngestEntitySendsThePackageAndTheCompositionAndReturnsTheJobID) {
  fake_->Override("POST", "/api/v1/ingests",
                  {Reply::JSON(R"({"id":"job-7","status":"queued"})", 201),
                   Reply::JSON(R"({"id":"loose","ID":"exact"})", 200), Reply::JSON("{}", 201)});
  IngestableEntity entity{
      .ID = *base::Uuid::Parse("7D3E0F1A-0C2B-4E5D-8F90-A1B2C3D4E5F6"),
      .Type = "dcp",
      .Name = "Tom & Jerry <FTR>",
      .URL = *helpers::URL::Parse("ftp://ingest:s3cret@127.0.0.1/DCPs/Tom_1234abcd"),
      .Metadata = {{kEntityIDKey, std::string("pkg-9")}, {kEntityNameKey, std::string("Tom")}}};
  for (const std::string want : {"job-7", "exact", ""}) {
    auto id = client_->IngestEntity(ctx_, entity);
    ASSERT_TRUE(id) << id.error().What();
    EXPECT_EQ(*id, want);
  }
  EXPECT_EQ(Last("/api/v1/ingests").body,
            "{\"ingestableEntity\":{\"url\":\"ftp://ingest:s3cret@127.0.0.1/DCPs/Tom_1234abcd\","
            "\"name\":\"Tom\",\"type\":\"dcp\",\"id\":\"pkg-9\",\"CPL\":{\"ID\":"
            "\"7d3e0f1a-0c2b-4e5d-8f90-a1b2c3d4e5f6\",\"Name\":\"Tom \\u0026 Jerry "
            "\\u003cFTR\\u003e\"}},\"ingestInPlace\":false}\n");
  EXPECT_EQ(last_.method, "POST");
  EXPECT_EQ(last_.Header("Content-Type"), "application/json");
}

TEST_F(Lumo4Test, IngestEntityNeedsBothMetadataTextsBeforeAnyRequest) {
  struct Case {
    AnyMap metadata;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{kEntityNameKey, std::string("n")}}, "entity.id metadata not found in ingestable entity"},
      {{{kEntityIDKey, std::string("i")}}, "entity.name metadata not found in ingestable entity"},
      {{{kEntityIDKey, 42}, {kEntityNameKey, std::string("n")}},
       "entity.id metadata not found in ingestable entity"},
      {{{kEntityIDKey, std::string("i")}, {kEntityNameKey, true}},
       "entity.name metadata not found in ingestable entity"},
  };
  for (const Case& c : cases) {
    auto id = client_->IngestEntity(ctx_, IngestableEntity{.Metadata = c.metadata});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().What(), c.want);
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(Lumo4Test, IngestXMLPostsTheDocumentItself) {
  const std::string kdm =
      "<?xml version=\"1.0\"?><DCinemaSecurityMessage>&amp;</DCinemaSecurityMessage>";
  ASSERT_TRUE(client_->IngestXML(ctx_, "kdm", kdm));
  EXPECT_EQ(fake_->XMLDocuments(), std::vector<std::string>{kdm});
  EXPECT_EQ(Last("/api/v1/ingests").Header("Content-Type"), "application/xml");
  EXPECT_EQ(last_.method, "POST");
}

TEST_F(Lumo4Test, IngestStatusMapsTheServerStatesAndProgress) {
  struct Case {
    FakeIngestStep step;
    std::string_view state;
    uint32_t progress;
  };
  const std::vector<Case> cases = {
      {{"queued", 100, 0}, IngestStateWaiting, 0},
      {{"copying", 6000000000, 3000000000}, IngestStateIngesting, 50},
      {{"verifying", 3, 2}, IngestStateIngesting, 66},
      {{"verification_pending", 10, 10}, IngestStateIngesting, 100},
      {{"succeeded", 0, 0}, IngestStateIngested, 0},  // no total: no progress
      {{"suspended", 200, 1}, IngestStateSuspended, 0},
      {{"cancelled", 1, 1}, IngestStateCancelled, 100},
      {{"failed", 4, 1}, IngestStateFailed, 25},
      {{"Succeeded", 1, 1}, IngestStateUnknown, 100},  // states compare exactly
      {{"paused", 1, 0}, IngestStateUnknown, 0},
      // Counts whose product by 100 does not fit in 64 bits, and a server that over-counts.
      {{"copying", 18000000000000000000u, 9000000000000000000u}, IngestStateIngesting, 50},
      {{"copying", 10, 30}, IngestStateIngesting, 100},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].step.status);
    const std::string id = "job-" + std::to_string(i);
    fake_->AddIngest(id, {cases[i].step});
    auto got = client_->GetIngestStatus(ctx_, id);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->State, cases[i].state);
    EXPECT_EQ(got->Progress, cases[i].progress);
    EXPECT_EQ(Last("/api/v1/ingests").target, "/api/v1/ingests?id=" + id);
  }
}

TEST_F(Lumo4Test, IngestStatusOfAnUnknownJob) {
  auto got = client_->GetIngestStatus(ctx_, "job-x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "ingest with id job-x not found");

  fake_->Override("GET", "/api/v1/ingests", {Reply::Status(404)});
  got = client_->GetIngestStatus(ctx_, "job-x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "initiating ingest failed: not found");
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
}

TEST_F(Lumo4Test, SuspendResumeAndCancelAJob) {
  fake_->AddIngest("j1", {{"copying", 10, 5}});
  ASSERT_TRUE(client_->SuspendIngest(ctx_, "j1"));
  EXPECT_EQ(client_->GetIngestStatus(ctx_, "j1")->State, IngestStateSuspended);
  ASSERT_TRUE(client_->ResumeIngest(ctx_, "j1"));
  EXPECT_EQ(client_->GetIngestStatus(ctx_, "j1")->State, IngestStateIngesting);
  ASSERT_TRUE(client_->CancelIngest(ctx_, "j1"));
  EXPECT_EQ(client_->GetIngestStatus(ctx_, "j1")->State, IngestStateCancelled);
  std::vector<std::string> seen;
  for (const auto& r : fake_->Requests()) {
    if (r.method == "POST") seen.push_back(r.target);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"/api/v1/ingests/j1/suspend", "/api/v1/ingests/j1/resume",
                                      "/api/v1/ingests/j1/cancel"}));

  // Only 202 means resumed.
  fake_->Override("POST", "/api/v1/ingests/j1/resume", {Reply::Status(200)});
  auto st = client_->ResumeIngest(ctx_, "j1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "resuming ingest failed: unsuccessful http response. status: 200 - OK");
}

TEST_F(Lumo4Test, FetchLogAsksForTheSpanAndTellsAPartialSecurityLog) {
  const auto start =
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 14) + 9h + 26min + 53s + 589ms;
  const auto end = start + 26h;
  fake_->SetSecurityLog("<log>\0binary\xff"s, true);
  fake_->SetServerLog("line 1\nline 2\n");

  auto sm = client_->FetchLog(ctx_, {LogSource::LogSourceSM, start, end});
  ASSERT_TRUE(sm) << sm.error().What();
  EXPECT_EQ(sm->Log, "<log>\0binary\xff"s);
  EXPECT_TRUE(sm->Partial);
  EXPECT_EQ(Last("/api/v1/logs/security").query,
            "end-timestamp=2026-03-15T11%3A26%3A53Z&start-timestamp=2026-03-14T09%3A26%3A53Z");

  fake_->SetSecurityLog("whole", false);
  sm = client_->FetchLog(ctx_, {LogSource::LogSourceSM, start, end});
  ASSERT_TRUE(sm);
  EXPECT_FALSE(sm->Partial);

  fake_->Override("GET", "/api/v1/logs/server", {Reply::Status(206, "line 1\n")});
  auto sms = client_->FetchLog(ctx_, {LogSource::LogSourceSMS, start, end});
  ASSERT_TRUE(sms) << sms.error().What();
  EXPECT_EQ(sms->Log, "line 1\n");
  EXPECT_FALSE(sms->Partial);  // the server log is never partial
  EXPECT_EQ(Last("/api/v1/logs/server").query,
            "services=sms&since=2026-03-14T09%3A26%3A53Z&until=2026-03-15T11%3A26%3A53Z");

  auto other = client_->FetchLog(ctx_, {static_cast<LogSource>(5), start, end});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(),
            "fetch log implemented only for SM & SMS source, unsupported source 5");
}

TEST_F(Lumo4Test, ListCPLsDescribesEachCompositionAndSkipsThoseItCannot) {
  auto cpl = [](const std::string& id, const Json& editRate, const Json& essence) {
    Json reel = {{"mainPicture", {{"trackAsset", {{"editRate", editRate}}}}}};
    if (!essence.is_discarded()) reel["mainPicture"]["essenceType"] = essence;
    return Json{{"id", id},
                {"name", "T:" + id},
                {"contentKind", "feature"},
                {"durationInMilliSecs", 5400123},
                {"isEncrypted", true},
                {"reels", {reel, {{"mainPicture", {{"essenceType", 0}}}}}}};
  };
  auto idOf = [](int n) { return fmt::format("{:02d}111111-1111-4111-8111-111111111111", n); };
  const Json none = Json::value_t::discarded;
  Json list = {
      cpl(idOf(1), "24000/1001", 1), cpl(idOf(2), "24/1", 7),
      cpl(idOf(3), "25/1", ""),      cpl(idOf(4), "48/1", "JPEG2000"),
      cpl(idOf(5), "30/1", none),    cpl(idOf(6), "24/1", 2.9),
      cpl(idOf(7), "24/1", -0.5),    cpl(idOf(8), "24/1", Json::object()),
      cpl(idOf(9), "24", 1),         cpl(idOf(10), "x/1", 1),
      cpl(idOf(11), "24/y", 1),      cpl("urn:uuid:" + idOf(12), "24/0", 1),
      cpl("bogus", "24/1", 1),
  };
  list.push_back({{"id", idOf(13)}, {"name", "no reels"}, {"reels", Json::array()}});
  fake_->SetCPLs(list);
  auto got = client_->ListCPLs(ctx_);
  ASSERT_TRUE(got) << got.error().What();

  struct Want {
    int n;
    double rate;
    std::string essence;
  };
  const std::vector<Want> want = {
      {1, 24000.0 / 1001, "J2K"}, {2, 24, "Other"}, {3, 25, "Other"},
      {4, 48, "JPEG2000"},        {5, 30, "Other"}, {6, 24, "H264"},
      {7, 24, "MPEG2"},           {8, 24, "Other"}, {12, INFINITY, "J2K"},
  };
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].n);
    const CPLInfo& c = (*got)[i];
    EXPECT_EQ(c.ID.String(), idOf(want[i].n));
    EXPECT_EQ(c.Video.FrameRate, want[i].rate);
    EXPECT_EQ(c.Video.EssenceType, want[i].essence);
    EXPECT_EQ(c.ContentKind, "feature");
    EXPECT_EQ(c.ContentTitleText,
              "T:" + std::string(want[i].n == 12 ? "urn:uuid:" : "") + idOf(want[i].n));
    EXPECT_EQ(c.Duration, 5400123ms);
    EXPECT_TRUE(c.IsEncrypted);
  }
  const std::string logs = Logs();
  for (const std::string& line : std::vector<std::string>{
           "level=WARN msg=\"Skipping cpl(" + idOf(9) + ") with invalid edit rate(24)\"",
           "level=WARN msg=\"Skipping cpl(" + idOf(10) +
               ") with invalid edit rate numerator(0)\" error=\"strconv.Atoi: parsing \\\"x\\\": "
               "invalid syntax\"",
           "level=WARN msg=\"Skipping cpl(" + idOf(11) +
               ") with invalid edit rate denominator(0)\"",
           "level=WARN msg=\"Skipping cpl(bogus) with invalid id\"",
           "level=WARN msg=\"Skipping cpl(" + idOf(13) + ") with no reels\"",
       }) {
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  }
}

TEST_F(Lumo4Test, ListCPLsOfAnEmptyServerIsTheNoContentSentinelItself) {
  fake_->Override("GET", "/api/v1/media/cpls", {Reply::Status(204)});
  auto got = client_->ListCPLs(ctx_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrNoContent));
}

TEST_F(Lumo4Test, PlaybackStatusMapsTheStateWordAndWholeSeconds) {
  struct Case {
    std::string state;
    PlaybackState want;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"PLAYING", PlaybackState::PlaybackStatePlaying, ""},
      {"Paused", PlaybackState::PlaybackStatePaused, ""},
      {"stopped", PlaybackState::PlaybackStateStopped, ""},
      {"Rewinding", PlaybackState::PlaybackStateUnknown, "Rewinding"},
      {"", PlaybackState::PlaybackStateUnknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    fake_->SetPlayback({{"showId", "show-1"},
                        {"playbackState", c.state},
                        {"totalDuration", 7199.99},
                        {"playbackPosition", {{"showPosition", 61.7}, {"cplId", "cpl-3"}}}});
    auto got = client_->GetPlaybackStatus(ctx_);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->State, c.want);
    EXPECT_EQ(got->StateDetail, c.detail);
    EXPECT_EQ(got->ShowID, "show-1");
    EXPECT_EQ(got->CPLID, "cpl-3");
    EXPECT_EQ(got->ShowPosition, 61s);
    EXPECT_EQ(got->ShowDuration, 7199s);
  }
}

TEST_F(Lumo4Test, CertificatesComeFromTheServersZip) {
  const std::string device = "-----BEGIN CERTIFICATE-----\nDEV\n-----END CERTIFICATE-----\n";
  fake_->SetCertificateZip(testkit::MakeZip(
      {{"x_kdm_sha256.pem", device},
       {"x_kdm_chain.pem", "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n"}}));
  auto got = client_->GetCertificates(ctx_, CertificateType::CertificateTypeSHA256);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, (std::vector<std::string>{
                      device, "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n"}));
  EXPECT_EQ(Last("/api/v1/system/mediablock/certificates").method, "GET");
}

TEST_F(Lumo4Test, ShowTemplateRoundTrip) {
  ShowTemplate t{{{"t1", "main template", "show-1"}, {"t2", "late <night>", "show-2"}}};
  ASSERT_TRUE(client_->SetShowTemplate(ctx_, t));
  EXPECT_EQ(Last("/api/v1/media/template").body,
            "{\"templates\":[{\"id\":\"t1\",\"name\":\"main template\",\"showId\":\"show-1\"},"
            "{\"id\":\"t2\",\"name\":\"late \\u003cnight\\u003e\",\"showId\":\"show-2\"}]}\n");
  ASSERT_TRUE(client_->UpdateShowTemplate(ctx_, "t2", "show-9"));
  EXPECT_EQ(Last("/api/v1/media/template/t2").method, "PUT");
  EXPECT_EQ(last_.body, "{\"name\":\"main template\",\"showId\":\"show-9\"}\n");
  ASSERT_TRUE(client_->DeleteShowTemplate(ctx_, "t1"));
  EXPECT_EQ(Last("/api/v1/media/template/t1").method, "DELETE");
  EXPECT_TRUE(last_.body.empty());
  EXPECT_FALSE(last_.HasHeader("Content-Type"));

  auto got = client_->GetShowTemplate(ctx_);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->templates.size(), 1u);
  EXPECT_EQ(got->templates[0].id, "t2");
  EXPECT_EQ(got->templates[0].showId, "show-9");

  // The template is read whatever the status says.
  fake_->Override("GET", "/api/v1/media/template",
                  {Reply::JSON(R"({"templates":[{"id":"t5"}]})", 500)});
  got = client_->GetShowTemplate(ctx_);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->templates.at(0).id, "t5");
}

TEST_F(Lumo4Test, BasicAuthenticationOnlyWithBothCredentials) {
  struct Case {
    std::string user, password;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"admin", "pw:1", true}, {"admin", "", false}, {"", "pw", false}, {"", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    Client client(fake_->Address(), c.user, c.password);
    ASSERT_TRUE(client.GetInfo(ctx_));
    RecordedRequest r = Last("/api/v1/system/about");
    EXPECT_EQ(r.HasHeader("Authorization"), c.sent);
    if (c.sent) {
      EXPECT_EQ(r.Header("Authorization"), "Basic " + base::Base64Encode("admin:pw:1"));
    }
  }
  // A device that demands credentials refuses a client without them.
  FakeLumo4 locked({.host = "127.0.1.11", .username = "admin", .password = "pw"});
  EXPECT_TRUE(Client(locked.Address(), "admin", "pw").GetInfo(ctx_));
  auto refused = Client(locked.Address(), "admin", "").GetInfo(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "about api failed: unsuccessful http response. status: 401 - Unauthorized");
}

TEST_F(Lumo4Test, NewClientTakesTheCredentialsFromTheOptions) {
  auto made =
      NewClient(ctx_, fake_->Address(), {{"username", "u"}, {"password", "p"}, {"model", "x"}});
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->GetInfo(ctx_));
  EXPECT_EQ(Last("/api/v1/system/about").Header("Authorization"),
            "Basic " + base::Base64Encode("u:p"));
  made = NewClient(ctx_, fake_->Address(), {{"username", "u"}});
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->GetInfo(ctx_));
  EXPECT_FALSE(Last("/api/v1/system/about").HasHeader("Authorization"));
}

// Every operation: its method and path, its error when the request cannot be sent, and its error
// around the status error when the server answers otherwise than it should.
TEST_F(Lumo4Test, EveryOperationNamesItselfInItsErrors) {
  struct Op {
    std::string method, path;
    std::function<base::Status(Client&)> run;
    std::string notSent, failed;
  };
  const auto t0 = std::chrono::system_clock::now();
  auto status = [](auto result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  IngestableEntity entity{
      .URL = *helpers::URL::Parse("ftp://127.0.0.1/x"),
      .Metadata = {{kEntityIDKey, std::string("i")}, {kEntityNameKey, std::string("n")}}};
  const std::vector<Op> ops = {
      {"GET", "/api/v1/system/about", [&](Client& c) { return status(c.GetInfo(ctx_)); },
       "error invoking about api: ", "about api failed: "},
      {"POST", "/api/v1/ingests/enumerate",
       [&](Client& c) { return status(c.EnumerateIngestableEntities(ctx_, entity.URL, {})); },
       "error invoking enumerate api: ", "enumerate api failed: "},
      {"POST", "/api/v1/ingests", [&](Client& c) { return status(c.IngestEntity(ctx_, entity)); },
       "error invoking ingest api: ", "ingest api failed: "},
      {"POST", "/api/v1/ingests", [&](Client& c) { return c.IngestXML(ctx_, "kdm", "<x/>"); },
       "error invoking ingest api: ", "ingest api failed: "},
      {"GET", "/api/v1/ingests", [&](Client& c) { return status(c.GetIngestStatus(ctx_, "j")); },
       "error invoking ingests api: ", "initiating ingest failed: "},
      {"POST", "/api/v1/ingests/j/cancel", [&](Client& c) { return c.CancelIngest(ctx_, "j"); },
       "error invoking ingest cancel api: ", "cancelling ingest failed: "},
      {"POST", "/api/v1/ingests/j/suspend", [&](Client& c) { return c.SuspendIngest(ctx_, "j"); },
       "error invoking ingest pause api: ", "suspending ingest failed: "},
      {"POST", "/api/v1/ingests/j/resume", [&](Client& c) { return c.ResumeIngest(ctx_, "j"); },
       "error invoking ingest pause api: ", "resuming ingest failed: "},
      {"GET", "/api/v1/logs/security",
       [&](Client& c) {
         return status(c.FetchLog(ctx_, {LogSource::LogSourceSM, t0, t0}));
       },
       "error invoking log api: ", "log api failed: "},
      {"GET", "/api/v1/logs/server",
       [&](Client& c) {
         return status(c.FetchLog(ctx_, {LogSource::LogSourceSMS, t0, t0}));
       },
       "error invoking log api: ", "log api failed: "},
      {"GET", "/api/v1/media/cpls", [&](Client& c) { return status(c.ListCPLs(ctx_)); },
       "error invoking get cpls api: ", "get cpls api failed: "},
      {"GET", "/api/v1/playback/status",
       [&](Client& c) { return status(c.GetPlaybackStatus(ctx_)); },
       "error invoking get playback status api: ", "get playback status api failed: "},
      {"GET", "/api/v1/system/mediablock/certificates",
       [&](Client& c) {
         return status(c.GetCertificates(ctx_, CertificateType::CertificateTypeSHA1));
       },
       "error invoking get certificates api: ", "get certificates api failed: "},
      {"GET", "/api/v1/media/template", [&](Client& c) { return status(c.GetShowTemplate(ctx_)); },
       "error invoking get template api: ", ""},
      {"POST", "/api/v1/media/template", [&](Client& c) { return c.SetShowTemplate(ctx_, {}); },
       "error invoking set template show api: ", "setting show template api failed: "},
      {"PUT", "/api/v1/media/template/t",
       [&](Client& c) { return c.UpdateShowTemplate(ctx_, "t", "s"); }, "",
       "api to update the show template failed: "},
      {"DELETE", "/api/v1/media/template/t",
       [&](Client& c) { return c.DeleteShowTemplate(ctx_, "t"); },
       "error invoking delete template api: ", "api failed while deleting the show template : "},
  };
  Client offline("127.0.1.10:9", "", "");  // nothing listens there
  for (const Op& op : ops) {
    SCOPED_TRACE(op.method + " " + op.path);
    auto st = op.run(offline);
    ASSERT_FALSE(st);
    const std::string& text = st.error().What();
    EXPECT_TRUE(text.starts_with(op.notSent + "error during http communication: ")) << text;
    EXPECT_NE(text.find("\"http://127.0.1.10:9" + op.path), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("connect: connection refused")) << text;

    if (op.failed.empty()) continue;  // the status is not looked at
    fake_->Override(op.method, op.path, {Reply::Status(409)});
    st = op.run(*client_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), op.failed + "conflict");
    EXPECT_TRUE(base::Is(st.error(), ErrConflict));
    EXPECT_EQ(Last(op.path).method, op.method);
    fake_->ClearOverrides();
  }
}

// Answers that are broken or hostile give errors: no crash, no unbounded memory.
TEST_F(Lumo4Test, MalformedAnswersAreErrors) {
  auto status = [](auto result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  const auto t0 = std::chrono::system_clock::now();
  Reply declared = Reply::JSON("[[[[[[[[[[");
  declared.declaredLength = int64_t{100} << 20;
  Reply cut = Reply::Status(200, "0123456789abcdef");
  cut.cutAfter = 5;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');

  struct Case {
    std::string name, method, path;
    Reply reply;
    std::function<base::Status()> run;
    std::string want;  // the error's beginning
  };
  auto about = [&] { return status(client_->GetInfo(ctx_)); };
  auto cpls = [&] { return status(client_->ListCPLs(ctx_)); };
  auto jobs = [&] { return status(client_->GetIngestStatus(ctx_, "j")); };
  auto playback = [&] { return status(client_->GetPlaybackStatus(ctx_)); };
  auto certs = [&] {
    return status(client_->GetCertificates(ctx_, CertificateType::CertificateTypeSHA256));
  };
  auto log = [&] { return status(client_->FetchLog(ctx_, {LogSource::LogSourceSM, t0, t0})); };
  auto enumerate = [&] {
    return status(
        client_->EnumerateIngestableEntities(ctx_, *helpers::URL::Parse("ftp://127.0.0.1/x"), {}));
  };
  const std::string about_ = "/api/v1/system/about", cpls_ = "/api/v1/media/cpls";
  const std::vector<Case> cases = {
      {"truncated", "GET", about_, Reply::JSON(R"({"sms":{"softwareVersion":"4)"), about,
       "error decoding about response: unexpected EOF"},
      {"empty", "GET", about_, Reply::JSON(""), about, "error decoding about response: EOF"},
      {"not JSON", "GET", about_, Reply::Status(200, "<html>"), about,
       "error decoding about response: invalid character '<' looking for beginning of value"},
      {"wrong member type", "GET", about_, Reply::JSON(R"({"sms":{"softwareVersion":4}})"), about,
       "error decoding about response: json: cannot unmarshal number into field softwareVersion "
       "of type string"},
      {"array for a record", "GET", about_, Reply::JSON("[1,2]"), about,
       "error decoding about response: json: cannot unmarshal array"},
      {"deep nesting", "GET", about_, Reply::JSON(deep), about,
       "error decoding about response: json: cannot unmarshal array"},
      {"declared 100 MB", "GET", about_, declared, about,
       "error decoding about response: Get \"http://127.0.1.10/api/v1/system/about\": response "
       "body too large (more than 67108864 bytes)"},
      {"cpls not a list", "GET", cpls_, Reply::JSON(R"({"cpls":{"id":"x"}})"), cpls,
       "error decoding response payload cplsResponse: json: cannot unmarshal object into field "
       "cpls of type array"},
      {"duration out of range", "GET", cpls_,
       Reply::JSON(R"({"cpls":[{"id":"x","durationInMilliSecs":9000000000000000000}]})"), cpls,
       "error decoding response payload cplsResponse: json: durationInMilliSecs "},
      {"negative byte count", "GET", "/api/v1/ingests",
       Reply::JSON(R"({"ingests":[{"status":"copying","bytesTotal":-5}]})"), jobs,
       "error decoding response payload ingestStatusResponse: json: cannot unmarshal number into "
       "field bytesTotal of type uint64"},
      {"fractional byte count", "GET", "/api/v1/ingests",
       Reply::JSON(R"({"ingests":[{"bytesCompleted":1.5}]})"), jobs,
       "error decoding response payload ingestStatusResponse: json: cannot unmarshal number"},
      {"position out of range", "GET", "/api/v1/playback/status",
       Reply::JSON(R"({"playbackPosition":{"showPosition":1e300}})"), playback,
       "error decoding response payload playbackStatusResponse: json: showPosition "},
      {"cpls of an entity not a list", "POST", "/api/v1/ingests/enumerate",
       Reply::JSON(R"({"Entities":[{"url":"ftp://h/x","cpls":"x"}]})"), enumerate,
       "error decoding response payload enumerateResponse: json: cannot unmarshal string into "
       "field cpls of type array"},
      {"certificates not a zip", "GET", "/api/v1/system/mediablock/certificates",
       Reply::Status(200, "PK but not really"), certs, "error reading certificates zip: "},
      {"certificates of 100 MB", "GET", "/api/v1/system/mediablock/certificates", declared, certs,
       "error downloading certificates: Get "},
      {"log cut short", "GET", "/api/v1/logs/security", cut, log, "error reading log: Get "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Override(c.method, c.path, {c.reply});
    auto st = c.run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().What().starts_with(c.want)) << st.error().What().substr(0, 300);
    fake_->ClearOverrides();
  }

  // 100 MB sent without a declared length: the read stops at the bound.
  std::vector<Reply> streamed(1, Reply::JSON(std::string(100 << 20, '[')));
  streamed[0].chunked = true;
  streamed[0].pieceSize = 1 << 20;
  fake_->Override("GET", cpls_, std::move(streamed));
  auto st = cpls();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "error decoding response payload cplsResponse: Get "
            "\"http://127.0.1.10/api/v1/media/cpls\": response body too large (more than 67108864 "
            "bytes)");
}

}  // namespace
}  // namespace trel::sms::lumo4
