#include "sms/gdc/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/encoding.hpp"
#include "testkit/fake_gdc_server.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_certificates.hpp"
#include "testkit/vsftpd.hpp"

namespace trel::sms::gdc {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testkit::GDCAnswer;
using testkit::GDCFault;

// This test program's loopback addresses: one fake at a time on the first, the second for
// nothing listening.
constexpr const char* kAddress = "127.0.3.1";
constexpr const char* kNobody = "127.0.3.9";

const base::Context kBackground = base::Context::Background();

std::unique_ptr<Client> connect(const std::string& address) {
  auto client = NewClientWithContext(kBackground, address, {});
  EXPECT_TRUE(client) << client.error().What();
  return client ? std::move(*client) : nullptr;
}

std::string anyText(const AnyMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "<missing>" : std::any_cast<std::string>(it->second);
}

class GDCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_SKIP_UNLESS(testkit::LowPortsRefused());
    client_ = connect(fake_.Address());
    ASSERT_NE(client_, nullptr);
  }

  // The one command the fake received, checked to be alone.
  testkit::GDCCommand only() {
    auto commands = fake_.Commands();
    EXPECT_EQ(commands.size(), 1u);
    return commands.empty() ? testkit::GDCCommand{} : commands.back();
  }

  testkit::FakeGDCServer fake_{{.address = kAddress, .webPort = 0}};
  std::unique_ptr<Client> client_;
};

TEST(GDCConnect, DialsTheDefaultPortUnlessOneIsGiven) {
  TREL_SKIP_UNLESS(testkit::LowPortsRefused());
  {
    testkit::FakeGDCServer fake({.address = kAddress, .webPort = 0});
    auto client = connect(kAddress);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->GetInfo(kBackground));
    EXPECT_EQ(fake.Connections(), 1);
    EXPECT_EQ(fake.Count("GET_SERVER_INFO"), 1);
  }
  testkit::FakeGDCServer other({.address = kAddress, .commandPort = 49160, .webPort = 0});
  auto client = connect(std::string(kAddress) + ":49160");
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->GetInfo(kBackground));
  EXPECT_EQ(other.Count("GET_SERVER_INFO"), 1);

  auto refused = NewClientWithContext(kBackground, kNobody, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "failed to connect to server :dial tcp 127.0.3.9:49153: "
            "connect: connection refused ");
}

TEST(GDCConnect, ConnectsWithoutSendingAnything) {
  TREL_SKIP_UNLESS(testkit::LowPortsRefused());
  testkit::FakeGDCServer fake({.address = kAddress, .webPort = 0});
  auto client = connect(kAddress);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetServerModel(), ServerModel::ServerModelGDC);
  EXPECT_TRUE(client->Close());
  EXPECT_EQ(fake.BytesReceived(), 0);
}

TEST(GDCFake, ServesTheIndexPageThatNamesItsFamily) {
  TREL_SKIP_UNLESS(testkit::LowPortsRefused());
  testkit::FakeGDCServer fake({.address = kAddress});
  httplib::Client web(kAddress, 80);
  auto res = web.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("<title>GDC Server WebUI</title>"));
}

TEST_F(GDCClientTest, GetInfoReadsIdentityAndVersions) {
  auto info = client_->GetInfo(kBackground);
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->Manufacturer, "GDC");
  EXPECT_EQ(info->Model, "SX-3000: Integrated Media Block");
  EXPECT_EQ(info->SoftwareVersion, "10.2.1");
  EXPECT_TRUE(info->MediaBlocks.empty());
  EXPECT_EQ(anyText(info->Misc, "firmware"), "3.4.0");
  EXPECT_EQ(anyText(info->Misc, "os"), "Linux 4.19");
  EXPECT_EQ(anyText(info->Misc, "serial"), "A12-000123");
  EXPECT_EQ(anyText(info->Misc, "server_time"), "2026-01-15T10:00:00");
  const auto cmd = only();
  EXPECT_EQ(cmd.params,
            (std::map<std::string, std::string>{{"cmd", "GET_SERVER_INFO"}, {"version", "2.2"}}));
  EXPECT_TRUE(cmd.elements.empty());
}

TEST_F(GDCClientTest, FramesA300ByteCommandWith83_00_01_2C) {
  auto empty = makeRequest("GET_INGEST_STATUS", {}, {{"ingest_uuid", "", {}}});
  ASSERT_TRUE(empty);
  const std::string id(300 - empty->CommandLength, 'a');
  (void)client_->GetIngestStatus(kBackground, id);
  const auto cmd = only();
  EXPECT_EQ(cmd.document.size(), 300u);
  EXPECT_EQ(cmd.header.substr(0, 16), std::string(kRequestKey.begin(), kRequestKey.end()));
  EXPECT_EQ(cmd.header.substr(16), std::string("\x83\x00\x01\x2C", 4));
  EXPECT_EQ(cmd.Value("ingest_uuid"), id);
}

TEST_F(GDCClientTest, RefusesA16MiBCommandBeforeWritingAnything) {
  const std::string kdm(12 << 20, 'k');  // 16 MiB once in base64
  auto st = client_->IngestXML(kBackground, "kdm", kdm);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrTooLong));
  EXPECT_THAT(st.error().What(), HasSubstr("command INGEST_FILE of 16777"));
  EXPECT_EQ(fake_.BytesReceived(), 0);
  // Nothing was sent, so the connection is still in step.
  EXPECT_TRUE(client_->GetInfo(kBackground));
}

TEST_F(GDCClientTest, EachMisbehaviourGivesItsError) {
  const GDCAnswer body = GDCAnswer::OK("<serial>S1</serial>");
  const size_t length = body.document.size();
  struct Case {
    std::string name;
    GDCFault fault;
    std::string tail;  // the end of the error text
    bool dropped;      // the connection is given up afterwards
  };
  const std::vector<Case> cases = {
      {"wrong key", GDCFault::kWrongKey,
       ", :response header don't match [6 14 43 52 2 5 1 1 15 21 1 16 0 0 0 0] ", true},
      {"short header", GDCFault::kShortHeader,
       ", :response read failed :couldn't read header bytes in response, want 20 bytes but "
       "short read of 13 bytes  ",
       true},
      {"length past the body", GDCFault::kLengthPastBody,
       fmt::format(", :unable to read full xml, want {} but short read of 100 bytes ",
                   length + 100),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeGDCServer fake({.address = kAddress, .commandPort = 49161, .webPort = 0});
    fake.Script("GET_SERVER_INFO", {{body.document, c.fault}, body});
    auto client = connect(fake.Address());
    ASSERT_NE(client, nullptr);
    auto info = client->GetInfo(kBackground);
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().What(), ::testing::StartsWith("receiving response failed gdc request "
                                                           "command <?xml"));
    EXPECT_THAT(info.error().What(), EndsWith(c.tail));
    auto next = client->GetInfo(kBackground);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().What(), "gdc client is not connected");
  }
}

// Every byte of the 16-byte key counts: an answer whose key differs from the right one in any
// byte is refused, and its connection dropped.
TEST_F(GDCClientTest, AnAnswerKeyWrongInAnyByteIsRefused) {
  const GDCAnswer right = GDCAnswer::OK("<serial>S1</serial>");
  std::vector<GDCAnswer> answers;
  for (int byte = 0; byte < 16; byte++) {
    answers.push_back(right);
    answers.back().wrongKeyByte = byte;
  }
  answers.push_back(right);
  fake_.Script("GET_SERVER_INFO", answers);
  for (int byte = 0; byte < 16; byte++) {
    SCOPED_TRACE(byte);
    auto client = connect(fake_.Address());
    ASSERT_NE(client, nullptr);
    auto info = client->GetInfo(kBackground);
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().What(), HasSubstr(", :response header don't match ["));
    auto next = client->GetInfo(kBackground);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().What(), "gdc client is not connected");
  }
  auto info = connect(fake_.Address())->GetInfo(kBackground);
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(anyText(info->Misc, "serial"), "S1");
}

TEST_F(GDCClientTest, TruncatedXMLFailsTheExchangeButKeepsTheStreamInStep) {
  const GDCAnswer body = GDCAnswer::OK("<serial>S1</serial>");
  fake_.Script("GET_SERVER_INFO", {{body.document, GDCFault::kTruncatedXML}, body});
  auto info = client_->GetInfo(kBackground);
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().What(), HasSubstr(", :unmarshal failed for xml response :XML syntax "
                                             "error on line "));
  auto next = client_->GetInfo(kBackground);
  ASSERT_TRUE(next) << next.error().What();
  EXPECT_EQ(anyText(next->Misc, "serial"), "S1");
}

TEST_F(GDCClientTest, AnErrorAnswerIsTheServersOwnMessage) {
  fake_.Script("GET_PLAYBACK_STATUS", {GDCAnswer::Error("playback engine offline")});
  auto status = client_->GetPlaybackStatus(kBackground);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().What(), "playback engine offline");
  // An answer that is no <response> at all.
  fake_.Script("GET_PLAYBACK_STATUS", {{"<?xml version=\"1.0\"?><reply status=\"OK\"/>"}});
  status = client_->GetPlaybackStatus(kBackground);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().What(),
              EndsWith(":unmarshal failed for xml response :expected element type <response> but "
                       "have <reply>  "));
}

TEST_F(GDCClientTest, ASilentServerIsAbandonedWhenTheContextEnds) {
  fake_.Misbehave("GET_SERVER_INFO", GDCFault::kSilence);
  auto [ctx, cancel] = base::WithCancel(kBackground);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto info = client_->GetInfo(ctx);
  const auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::ErrCanceled));
  EXPECT_THAT(info.error().What(), EndsWith(", :response read failed :context canceled  "));
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::seconds(3));

  // A deadline does the same.
  auto fresh = connect(fake_.Address());
  auto [timed, stop] = base::WithTimeout(kBackground, std::chrono::milliseconds(50));
  info = fresh->GetInfo(timed);
  stop();
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::ErrDeadlineExceeded));
}

TEST_F(GDCClientTest, ALateAnswerIsNeverTakenForTheNextOne) {
  fake_.Script("GET_PLAYBACK_STATUS", {{GDCAnswer::OK("<status state=\"Playing\"/>").document,
                                        GDCFault::kNone, std::chrono::milliseconds(300)}});
  auto [ctx, stop] = base::WithTimeout(kBackground, std::chrono::milliseconds(50));
  EXPECT_FALSE(client_->GetPlaybackStatus(ctx));
  stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto info = client_->GetInfo(kBackground);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().What(), "gdc client is not connected");
}

TEST_F(GDCClientTest, AnEndedContextSendsNothingAndKeepsTheConnection) {
  auto [ctx, cancel] = base::WithCancel(kBackground);
  cancel();
  auto info = client_->GetInfo(ctx);
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::ErrCanceled));
  EXPECT_THAT(info.error().What(), ::testing::StartsWith("request sending failed for gdc request"));
  EXPECT_EQ(fake_.BytesReceived(), 0);
  EXPECT_TRUE(client_->GetInfo(kBackground));
}

TEST_F(GDCClientTest, TasksSharingOneClientNeverInterleaveFrames) {
  constexpr int kTasks = 8, kRounds = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    tasks.emplace_back([&, t] {
      // Large shows take several writes each; the error answer of an unknown ingest names its
      // id, so each task can tell that it got its own answer.
      const std::string show = std::string(96 << 10, static_cast<char>('a' + t)) + "<&>";
      for (int r = 0; r < kRounds; r++) {
        if (!client_->IngestXML(kBackground, "spl", show)) failures++;
        const std::string id = fmt::format("task-{}-round-{}", t, r);
        auto status = client_->GetIngestStatus(kBackground, id);
        if (status || status.error().What() != "unknown ingest " + id) failures++;
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fake_.BrokenFrames(), 0);
  EXPECT_EQ(fake_.Count("PUT_SHOW"), kTasks * kRounds);
  EXPECT_EQ(fake_.Count("GET_INGEST_STATUS"), kTasks * kRounds);
  for (const auto& cmd : fake_.Commands()) {
    if (cmd.name != "PUT_SHOW") continue;
    const std::string text = cmd.Value("command_text");
    ASSERT_EQ(text.size(), (96u << 10) + 3);
    EXPECT_EQ(text.find_first_not_of(text[0]), 96u << 10);
  }
}

TEST_F(GDCClientTest, TheClientsLockHoldsBackEveryExchange) {
  client_->Lock();
  std::atomic<bool> otherGot{true};
  std::thread other([&] { otherGot = client_->TryLock(); });
  other.join();
  EXPECT_FALSE(otherGot);
  std::thread exchange([&] { EXPECT_TRUE(client_->GetInfo(kBackground)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fake_.Count("GET_SERVER_INFO"), 0);
  client_->Unlock();
  exchange.join();
  EXPECT_EQ(fake_.Count("GET_SERVER_INFO"), 1);
  EXPECT_TRUE(client_->TryLock());
  client_->Unlock();
}

IngestableEntity cplEntity(const std::string& url) {
  IngestableEntity e;
  e.ID = *base::Uuid::Parse("5D2F8E4A-1B3C-4D5E-8F90-A1B2C3D4E5F6");
  e.Type = std::string(EntityTypeCPL);
  e.Name = "Feature";
  e.URL = *helpers::URL::Parse(url);
  return e;
}

TEST_F(GDCClientTest, IngestEntitySplitsTheURLIntoSourceAndPath) {
  const std::string answer =
      GDCAnswer::OK("<ingest_uuid>urn:uuid:0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9</ingest_uuid>")
          .document;
  fake_.Script("INGEST_CONTENT", {{answer}});
  struct Case {
    std::string name;
    helpers::URL url;
    std::string source;
    std::string path;
  };
  helpers::URL relative = *helpers::URL::Parse("ftp://trel:s%40fe@10.0.0.5");
  relative.Path = "DCPs/Feature_FTR_5d2f8e4a/Feature.cpl.xml";  // as the ingest agent builds it
  const std::vector<Case> cases = {
      {"absolute path",
       *helpers::URL::Parse("ftp://trel:s%40fe@10.0.0.5:2121/DCPs/Feature_FTR/Feature.cpl.xml"),
       "ftp://trel:s%40fe@10.0.0.5:2121", "DCPs/Feature_FTR/Feature.cpl.xml"},
      {"relative path", relative, "ftp://trel:s%40fe@10.0.0.5/",
       "DCPs/Feature_FTR_5d2f8e4a/Feature.cpl.xml"},
      // The path text also occurs earlier in the URL; only the path itself is taken out.
      {"path text inside the host", *helpers::URL::Parse("ftp://h/h"), "ftp://h", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestableEntity e = cplEntity("ftp://x/y");
    e.URL = c.url;
    e.Metadata = {{"schedule_name", std::string("night")},
                  {"schedule_datetime", std::string("2026-02-01T02:00:00")},
                  {"schedule_other", std::string("ignored")},
                  {"gdc.entity.id", std::string("pkg")}};
    auto id = client_->IngestEntity(kBackground, e);
    ASSERT_TRUE(id) << id.error().What();
    EXPECT_EQ(*id, "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
    const auto cmd = fake_.Commands().back();
    EXPECT_EQ(cmd.name, "INGEST_CONTENT");
    std::vector<std::pair<std::string, std::string>> elements;
    for (const auto& el : cmd.elements) elements.emplace_back(el.name, el.value);
    EXPECT_EQ(elements, (std::vector<std::pair<std::string, std::string>>{
                            {"source", c.source},
                            {"path", c.path},
                            {"asset_uuid", "5d2f8e4a-1b3c-4d5e-8f90-a1b2c3d4e5f6"},
                            {"asset_type", "CPL"},
                            {"schedule_datetime", "2026-02-01T02:00:00"},
                            {"schedule_name", "night"}}));
  }
}

TEST_F(GDCClientTest, IngestEntityRefusals) {
  IngestableEntity dcp = cplEntity("ftp://u:p@10.0.0.5/DCPs/x");
  dcp.Type = std::string(EntityTypeDCP);
  auto refused = client_->IngestEntity(kBackground, dcp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), "asset type dcp not supported");
  EXPECT_EQ(fake_.BytesReceived(), 0);

  // A schedule value that is not text is left out.
  IngestableEntity e = cplEntity("ftp://u:p@10.0.0.5/DCPs/x");
  e.Metadata = {{"schedule_name", 7}};
  fake_.Script("INGEST_CONTENT", {GDCAnswer::OK("<ingest_uuid>nope</ingest_uuid>")});
  auto bad = client_->IngestEntity(kBackground, e);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "unable to parse ingest uuid nope, :invalid UUID length: 4 ");
  EXPECT_EQ(only().Value("schedule_name"), "");
}

TEST_F(GDCClientTest, IngestedCompositionsJoinTheList) {
  const std::string id = "5d2f8e4a-1b3c-4d5e-8f90-a1b2c3d4e5f6";
  const std::string cpl =
      "<?xml version=\"1.0\"?>\n<CompositionPlaylist xmlns=\"http://www.smpte-ra.org/schemas/"
      "429-7/2006/CPL\"><Id>urn:uuid:" +
      id +
      "</Id><ContentTitleText>Feature</ContentTitleText><ContentKind>feature</ContentKind>"
      "<ReelList><Reel><Id>urn:uuid:1</Id><AssetList><MainPicture><EditRate>24 1</EditRate>"
      "<Duration>144000</Duration><FrameRate>24 1</FrameRate></MainPicture></AssetList></Reel>"
      "</ReelList></CompositionPlaylist>\n";
  testkit::TempDir dir;
  dir.WriteFile("share/DCPs/Feature_5d2f8e4a/Feature.cpl.xml", cpl);
  ::mkdir(dir.Path("vsftpd").c_str(), 0755);
  auto share = testkit::Vsftpd::Start(
      {.root = dir.Path("share"), .prefix = dir.Path("vsftpd"), .host = kAddress});
  ASSERT_TRUE(share) << share.error().What();
  auto ingest = client_->IngestEntity(
      kBackground, cplEntity((*share)->URL("DCPs/Feature_5d2f8e4a/Feature.cpl.xml")));
  ASSERT_TRUE(ingest) << ingest.error().What();

  IngestStatus status;
  for (int i = 0; i < 500 && status.State != IngestStateIngested; i++) {
    auto s = client_->GetIngestStatus(kBackground, *ingest);
    ASSERT_TRUE(s) << s.error().What();
    status = *s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status.State, IngestStateIngested) << fake_.Ingests().back().description;
  EXPECT_EQ(status.Progress, 100u);
  EXPECT_EQ(fake_.Ingests().back().source, "ftp://anonymous:guest@" + (*share)->Address());

  auto cpls = client_->ListCPLs(kBackground);
  ASSERT_TRUE(cpls) << cpls.error().What();
  ASSERT_EQ(cpls->size(), 1u);
  EXPECT_EQ((*cpls)[0].ID.String(), id);
  EXPECT_EQ((*cpls)[0].Duration, std::chrono::hours(1) + std::chrono::minutes(40));
  EXPECT_DOUBLE_EQ((*cpls)[0].Video.FrameRate, 24);
}

TEST_F(GDCClientTest, IngestStatusStatesAndProgress) {
  struct Case {
    std::string status;
    std::string transferred, total;
    std::string_view state;
    uint32_t progress;
  };
  const std::vector<Case> cases = {
      {"Queued", "0", "200", IngestStateWaiting, 0},
      {"Scheduled", "", "", IngestStateWaiting, 0},
      {"Verifying", "200", "200", IngestStateWaiting, 100},
      {"Running", "50", "200", IngestStateIngesting, 25},
      {"Running", "1.5e3", "6000", IngestStateIngesting, 25},
      {"Running", "99.9", "100", IngestStateIngesting, 99},
      {"Running", "500", "0", IngestStateIngesting, 0},
      {"Running", "many", "100", IngestStateIngesting, 0},
      {"Running", "300", "200", IngestStateIngesting, 100},
      {"Complete", "200", "200", IngestStateIngested, 100},
      {"Cancelled", "1", "2", IngestStateCancelled, 50},
      {"Exception", "1", "4", IngestStateFailed, 25},
      {"running", "1", "4", IngestStateUnknown, 25},
  };
  std::vector<GDCAnswer> answers;
  for (const Case& c : cases) {
    answers.push_back(GDCAnswer::OK(fmt::format(
        "<ingest_status><asset_uuid>x</asset_uuid><status>{}</status><size transferred=\"{}\" "
        "total=\"{}\" post_ingest_verify=\"true\"/><error_list/></ingest_status>",
        c.status, c.transferred, c.total)));
  }
  fake_.Script("GET_INGEST_STATUS", answers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.transferred + "/" + c.total);
    auto st = client_->GetIngestStatus(kBackground, "Job-1");
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(st->State, c.state);
    EXPECT_EQ(st->Progress, c.progress);
  }
  EXPECT_EQ(fake_.Commands().back().Value("ingest_uuid"), "Job-1");
}

TEST_F(GDCClientTest, CancelIngestSendsACanonicalUUID) {
  auto bad = client_->CancelIngest(kBackground, "job");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid UUID length: 3");
  EXPECT_EQ(fake_.BytesReceived(), 0);
  fake_.Script("CANCEL_INGEST", {GDCAnswer::OK()});
  ASSERT_TRUE(client_->CancelIngest(kBackground, "{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}"));
  EXPECT_EQ(only().Value("ingest_uuid"), "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
}

TEST_F(GDCClientTest, IngestXMLEscapesShowsOnceAndEncodesKDMs) {
  const std::string spl = "<ShowPlaylist title=\"Late & 'Loud'\">\r\n\t<Id/>\n</ShowPlaylist>";
  ASSERT_TRUE(client_->IngestXML(kBackground, "spl", spl));
  auto cmd = fake_.Commands().back();
  EXPECT_EQ(cmd.name, "PUT_SHOW");
  EXPECT_EQ(cmd.Value("command_text"), spl);
  EXPECT_THAT(cmd.document, HasSubstr("&lt;ShowPlaylist title=&#34;Late &amp; &#39;Loud&#39;&#34;"
                                      "&gt;&#xD;&#xA;&#x9;&lt;Id/&gt;"));

  const std::string kdm = "<DCinemaSecurityMessage>key</DCinemaSecurityMessage>";
  ASSERT_TRUE(client_->IngestXML(kBackground, "kdm", kdm));
  cmd = fake_.Commands().back();
  EXPECT_EQ(cmd.name, "INGEST_FILE");
  EXPECT_EQ(cmd.Value("asset_type"), "KDM");
  EXPECT_EQ(cmd.Value("file_content"), base::Base64Encode(kdm));

  fake_.Script("INGEST_FILE", {GDCAnswer::OK("<ingest_uuid>x</ingest_uuid>")});
  auto bad = client_->IngestXML(kBackground, "kdm", kdm);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "unable to parse ingest uuid x: invalid UUID length: 1 ");

  fake_.Script("PUT_SHOW", {GDCAnswer::Error("show rejected")});
  bad = client_->IngestXML(kBackground, "spl", spl);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "failed to ingest spl content :show rejected");

  const int64_t before = fake_.BytesReceived();
  bad = client_->IngestXML(kBackground, "cpl", "<CompositionPlaylist/>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "asset type cpl not supported");
  EXPECT_EQ(fake_.BytesReceived(), before);
}

TEST_F(GDCClientTest, AValueWithQuotesOrMarkupStaysOneValue) {
  const std::string id = "a\"b</ingest_uuid><ingest_uuid>c";
  (void)client_->GetIngestStatus(kBackground, id);
  const auto cmd = only();
  ASSERT_EQ(cmd.elements.size(), 1u);
  EXPECT_EQ(cmd.Value("ingest_uuid"), id);
  EXPECT_EQ(fake_.BrokenFrames(), 0);
}

base::WallClock::time_point localTime(int year, int month, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return base::WallClock::from_time_t(std::mktime(&tm));
}

TEST_F(GDCClientTest, LogsOfEverySourceBetweenLocalTimes) {
  const auto start = localTime(2026, 1, 2, 3, 4, 5), end = localTime(2026, 1, 2, 23, 59, 30);
  auto log = client_->FetchLog(kBackground, {LogSource::LogSourceSMS, start, end});
  ASSERT_TRUE(log) << log.error().What();
  EXPECT_EQ(log->Log,
            "<LogReport command=\"GET_EVENT_LOGS_SMPTE\" from=\"2026-01-02 03:04:05\" "
            "to=\"2026-01-02 23:59:30\"></LogReport>");
  EXPECT_FALSE(log->Partial);
  const auto cmd = only();
  ASSERT_EQ(cmd.elements.size(), 1u);
  EXPECT_EQ(cmd.elements[0].name, "log");
  EXPECT_EQ(cmd.elements[0].attrs, (std::map<std::string, std::string>{{"date", "2026-01-02"},
                                                                       {"time", "03:04:05"},
                                                                       {"end_date", "2026-01-02"},
                                                                       {"end_time", "23:59:30"}}));

  const std::vector<std::pair<GDCLogSource, std::string>> sources = {
      {GDCLogSource::kEvent, "GET_EVENT_LOGS"},
      {GDCLogSource::kPerformance, "GET_PERFORMANCE_LOGS_SMPTE"},
      {GDCLogSource::kSMPTE, "GET_EVENT_LOGS_SMPTE"},
      {GDCLogSource::kContent, "GET_CONTENT_LOGS"}};
  for (const auto& [source, name] : sources) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(client_->FetchGDCServerLogs(kBackground, {source, start, end}));
    EXPECT_EQ(fake_.Commands().back().name, name);
  }
  auto other = client_->FetchGDCServerLogs(kBackground, {static_cast<GDCLogSource>(4), start, end});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(), "log source Unknown not supported");

  fake_.Script("GET_EVENT_LOGS_SMPTE",
               {GDCAnswer::OK("<last_record_date_time>2026-01-02T12:00:00</last_record_date_time>"
                              "<response_text>a &amp;amp; b &amp;#233; &amp;#x263A; &amp;x; "
                              "&amp;</response_text>")});
  log = client_->FetchLog(kBackground, {LogSource::LogSourceSM, start, end});
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->Partial);
  EXPECT_EQ(log->Log, "a & b \u00e9 \u263a &x; &");
}

TEST_F(GDCClientTest, PlaybackStatusInAnyLetterCase) {
  struct Case {
    std::string state;
    PlaybackState want;
  };
  const std::vector<Case> cases = {{"Playing", PlaybackState::PlaybackStatePlaying},
                                   {"PAUSED", PlaybackState::PlaybackStatePaused},
                                   {"stopped", PlaybackState::PlaybackStateStopped},
                                   {"Idle", PlaybackState::PlaybackStateUnknown}};
  std::vector<GDCAnswer> answers;
  for (const Case& c : cases) {
    answers.push_back(GDCAnswer::OK(
        "<status state=\"" + c.state +
        "\" error_description=\"\"><show_uuid>show-1</show_uuid><show_position "
        "total_duration=\"7200\" played_duration=\"61\"/><show_name>Evening</show_name>"
        "<cpl_uuid>cpl-1</cpl_uuid><cpl_name>Feature</cpl_name><cpl_position cpl_index=\"2\" "
        "total_duration=\"5400\" played_duration=\"30\" storage=\"local\"/></status>"));
  }
  answers.push_back(
      GDCAnswer::OK("<status state=\"Playing\"><show_position total_duration=\"-1\" "
                    "played_duration=\"4294967296\"/></status>"));
  fake_.Script("GET_PLAYBACK_STATUS", answers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto st = client_->GetPlaybackStatus(kBackground);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(st->State, c.want);
    EXPECT_EQ(st->StateDetail,
              "cpl_name= Feature, cpl_position = {cpl_index = 2, total_duration = 5400, "
              "played_duration = 30, storage = local}");
    EXPECT_EQ(st->ShowID, "show-1");
    EXPECT_EQ(st->CPLID, "cpl-1");
    EXPECT_EQ(st->ShowPosition, std::chrono::seconds(61));
    EXPECT_EQ(st->ShowDuration, std::chrono::hours(2));
  }
  auto st = client_->GetPlaybackStatus(kBackground);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ShowPosition, base::Duration(0));
  EXPECT_EQ(st->ShowDuration, base::Duration(0));
}

std::string certificate(testkit::KeyKind kind, const EVP_MD* digest, const std::string& name) {
  base::PkeyPtr key = testkit::GenerateTestKey(kind);
  testkit::CertificateFields fields;
  fields.commonNames = {name};
  fields.subjectKey = key.get();
  fields.digest = digest;
  return testkit::CertificatePem(testkit::IssueTestCertificate(fields, key.get()).get());
}

TEST_F(GDCClientTest, CertificatesOfTheWantedSignatureHashInOrder) {
  const std::string rsa1 = certificate(testkit::KeyKind::kRsa2048, EVP_sha1(), "rsa-sha1");
  const std::string rsa256 = certificate(testkit::KeyKind::kRsa2048, EVP_sha256(), "rsa-sha256");
  const std::string ec256 = certificate(testkit::KeyKind::kP256, EVP_sha256(), "ec-sha256");
  const std::string ec1 = certificate(testkit::KeyKind::kP256, EVP_sha1(), "ec-sha1");
  const std::string ec384 = certificate(testkit::KeyKind::kP384, EVP_sha384(), "ec-sha384");
  const std::string key = "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n";
  fake_.SetCertificateChains({{"sha256", rsa256 + key + ec384 + ec256}, {"sha1", rsa1 + ec1}});

  auto sha1 = client_->GetCertificates(kBackground, CertificateType::CertificateTypeSHA1);
  ASSERT_TRUE(sha1) << sha1.error().What();
  EXPECT_EQ(*sha1, (std::vector<std::string>{rsa1, ec1}));
  auto sha256 = client_->GetCertificates(kBackground, CertificateType::CertificateTypeSHA256);
  ASSERT_TRUE(sha256);
  EXPECT_EQ(*sha256, (std::vector<std::string>{rsa256, ec256}));
  auto none = client_->GetCertificates(kBackground, static_cast<CertificateType>(2));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  fake_.SetCertificateChains(
      {{"sha256", ec256 + "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n"}});
  auto broken = client_->GetCertificates(kBackground, CertificateType::CertificateTypeSHA256);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().What(),
              ::testing::StartsWith("unsupported / malformed certificate :"));
}

TEST_F(GDCClientTest, TheFakesOwnChainsServeBothHashes) {
  for (auto type : {CertificateType::CertificateTypeSHA1, CertificateType::CertificateTypeSHA256}) {
    auto certs = client_->GetCertificates(kBackground, type);
    ASSERT_TRUE(certs) << certs.error().What();
    EXPECT_EQ(certs->size(), 2u);
  }
}

std::string cplDocument(const std::string& id, const std::string& title) {
  return "<?xml version=\"1.0\"?>\n<CompositionPlaylist><Id>" + id + "</Id><ContentTitleText>" +
         title + "</ContentTitleText><ContentKind>trailer</ContentKind></CompositionPlaylist>";
}

TEST_F(GDCClientTest, ListCPLsLeavesOutWhatCannotBeRead) {
  const std::string good = "urn:uuid:11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(fake_.AddCPL(cplDocument(good, "Trailer")));
  ASSERT_TRUE(fake_.AddCPL(cplDocument("not-a-uuid", "Broken id")));
  fake_.Script("GET_CPL_LIST",
               {GDCAnswer::OK("<cpl_uuid ingest_datetime=\"x\">urn:uuid:not-a-uuid</cpl_uuid>"
                              "<cpl_uuid>urn:uuid:99999999-2222-4333-8444-555555555555</cpl_uuid>"
                              "<cpl_uuid ingest_datetime=\"x\">" +
                              good + "</cpl_uuid>")});
  auto cpls = client_->ListCPLs(kBackground);
  ASSERT_TRUE(cpls) << cpls.error().What();
  ASSERT_EQ(cpls->size(), 1u);
  EXPECT_EQ((*cpls)[0].ID.String(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ((*cpls)[0].ContentTitleText, "Trailer");
  EXPECT_EQ((*cpls)[0].ContentKind, "trailer");
  EXPECT_EQ((*cpls)[0].Duration, base::Duration(0));

  const auto commands = fake_.Commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].params.at("list_all"), "true");
  EXPECT_EQ(commands[0].params.at("storage"), "all");
  EXPECT_EQ(commands[3].Value("cpl_uuid"), good);

  fake_.Script("GET_CPL_LIST", {GDCAnswer::Error("storage offline")});
  auto failed = client_->ListCPLs(kBackground);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "storage offline");
}

// A list over 64 KiB (its length needs all three length bytes) is read whole, and the exchanges
// after it read their own answers.
TEST_F(GDCClientTest, AListOver64KiBIsReadWholeAndTheNextAnswerStaysInStep) {
  const std::string good = "urn:uuid:11111111-2222-4333-8444-555555555555";
  ASSERT_TRUE(fake_.AddCPL(cplDocument(good, "Trailer")));
  const std::string padding(200, 'x');
  std::string list;
  constexpr int kUnknown = 300;
  for (int i = 0; i < kUnknown; i++) {
    list += fmt::format(
        "<cpl_uuid note=\"{}\">urn:uuid:{:08x}-2222-4333-8444-555555555555</cpl_uuid>", padding, i);
  }
  const GDCAnswer answer = GDCAnswer::OK(list + "<cpl_uuid>" + good + "</cpl_uuid>");
  ASSERT_GT(answer.document.size(), size_t{1} << 16);
  fake_.Script("GET_CPL_LIST", {answer});
  auto cpls = client_->ListCPLs(kBackground);
  ASSERT_TRUE(cpls) << cpls.error().What();
  EXPECT_EQ(fake_.Count("GET_CPL"), kUnknown + 1);
  ASSERT_EQ(cpls->size(), 1u);
  EXPECT_EQ((*cpls)[0].ContentTitleText, "Trailer");
  auto info = client_->GetInfo(kBackground);
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(anyText(info->Misc, "serial"), "A12-000123");
}

TEST_F(GDCClientTest, ListCPLsCutShortIsAnErrorNotAShortList) {
  ASSERT_TRUE(fake_.AddCPL(cplDocument("urn:uuid:11111111-2222-4333-8444-555555555555", "A")));
  ASSERT_TRUE(fake_.AddCPL(cplDocument("urn:uuid:21111111-2222-4333-8444-555555555555", "B")));
  fake_.Misbehave("GET_CPL", GDCFault::kSilence);
  auto [ctx, stop] = base::WithTimeout(kBackground, std::chrono::milliseconds(100));
  auto cpls = client_->ListCPLs(ctx);
  stop();
  ASSERT_FALSE(cpls);
  EXPECT_TRUE(base::Is(cpls.error(), base::ErrDeadlineExceeded));
}

TEST_F(GDCClientTest, ClosedAndUnsupported) {
  const helpers::URL url = *helpers::URL::Parse("ftp://u:p@10.0.0.5/DCPs");
  for (const auto& st : {client_->EnumerateIngestableEntities(kBackground, url, {}).error(),
                         client_->SuspendIngest(kBackground, "x").error(),
                         client_->ResumeIngest(kBackground, "x").error()}) {
    EXPECT_EQ(st.What(), "method not implemented");
  }
  ASSERT_TRUE(client_->Close());
  ASSERT_TRUE(client_->Close());
  auto info = client_->GetInfo(kBackground);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().What(), "gdc client is not connected");
  auto xml = client_->IngestXML(kBackground, "cpl", "");
  ASSERT_FALSE(xml);
  EXPECT_EQ(xml.error().What(), "gdc client is not connected");
  EXPECT_EQ(fake_.BytesReceived(), 0);
}

}  // namespace
}  // namespace trel::sms::gdc
