#include "sms/legacylumo/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>

#include "log/logger.hpp"
#include "testkit/fake_legacy_lumo.hpp"
#include "testkit/privileges.hpp"

namespace trel::sms::legacylumo {
namespace {

using namespace std::chrono_literals;
using testkit::FakeLegacyLumo;
using testkit::FakeLegacyLumoCall;
using testkit::FakeLegacyLumoCPL;
using testkit::FakeLegacyLumoFault;
using testkit::FakeLegacyLumoJob;
using testkit::FakeLegacyLumoState;
using testkit::FakeLegacyLumoTitle;

// This executable's loopback addresses: the fake's (ports 80 and 8080), and one where nothing
// listens.
constexpr const char* kHost = "127.0.7.1";
constexpr const char* kNobody = "127.0.7.9";
constexpr const char* kServiceBase = "http://assets.example.test/";
constexpr const char* kWebServicesBase = "http://ws.example.test";

const std::string kCPL1 = "6f2c8a10-3b7e-4c1d-9a5f-0e8b7d6c5a41";
const std::string kCPL2 = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f62";
const std::string kPackage = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";

std::vector<std::string> operations(const std::vector<FakeLegacyLumoCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(std::to_string(c.port) + " " + c.operation);
  return out;
}

class LegacyLumoTest : public ::testing::Test {
 protected:
  // The driver reads the deployment settings once; the fake reads the same ones.
  static void SetUpTestSuite() {
    ::setenv("TREL_LEGACY_LUMO_ASSET_NAMESPACE", kServiceBase, 1);
    ::setenv("TREL_LEGACY_LUMO_WS_NAMESPACE", kWebServicesBase, 1);
  }
  // The server listens on port 80: it is made once the test knows it may.
  void SetUp() override {
    TREL_SKIP_UNLESS(testkit::LowPortsRefused());
    fake_.emplace(kHost, FakeLegacyLumoState{});
    log::SetLibrary(log::Logger(logs_.sink()));
  }
  void TearDown() override { log::SetLibrary(log::Logger::Stderr()); }

  base::Result<ClientPtr> connect(const std::string& addr = kHost, Settings settings = {}) {
    return NewClientContext(base::Context::Background(), addr, {}, settings);
  }
  ClientPtr client(Settings settings = {}) {
    auto c = connect(kHost, settings);
    EXPECT_TRUE(c) << c.error().What();
    return c ? std::move(*c) : nullptr;
  }
  void reset(const std::function<void(FakeLegacyLumoState&)>& change = nullptr) {
    fake_->Mutate([&](FakeLegacyLumoState& s) {
      s = FakeLegacyLumoState{};
      s.serviceNamespace = kServiceBase;
      s.webServicesNamespace = kWebServicesBase;
      if (change) change(s);
    });
  }
  size_t callCount() const { return fake_->Calls().size(); }

  log::MemorySink logs_;
  std::optional<FakeLegacyLumo> fake_;
};

TEST_F(LegacyLumoTest, ConstructionAsksForOnlineStateMarloAndPlayerInfo) {
  reset();
  for (const std::string& addr : {std::string(kHost), std::string(kHost) + ":8443"}) {
    SCOPED_TRACE(addr);
    size_t before = callCount();
    auto c = connect(addr);
    ASSERT_TRUE(c) << c.error().What();
    EXPECT_EQ((*c)->GetServerModel(), ServerModel::ServerModelVornLegacyLumo);
    std::vector<FakeLegacyLumoCall> calls = fake_->Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(before));
    // Whatever port the address names, the services are on 80 and 8080 of its IP.
    EXPECT_EQ(operations(calls),
              (std::vector<std::string>{"80 setup.wsdl", "80 PingIPAddress", "80 marlo.wsdl",
                                        "80 GetMarloState", "8080 GetPlayerInfo"}));
    EXPECT_EQ(calls[1].Param("ipaddress"), kHost);
    EXPECT_EQ(calls[1].action, "http://lumo.trel.invalid/mama/PingIPAddress");
    EXPECT_EQ(calls[1].operationNamespace, "http://lumo.trel.invalid/mama/");
    EXPECT_EQ(calls[4].action,
              "http://assets.example.test/Lumo/Status/2010-09-09/IStatusService/GetPlayerInfo");
    EXPECT_EQ(calls[4].contentType, "text/xml");
    ASSERT_TRUE((*c)->Close());
  }

  auto info = client()->GetInfo(base::Context::Background());
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->Manufacturer, "Vorn");
  EXPECT_EQ(info->Model, "Lumo");
  EXPECT_EQ(info->SoftwareVersion, "2.4.1");
  ASSERT_EQ(info->MediaBlocks.size(), 1u);
  EXPECT_EQ(info->MediaBlocks[0].SerialNumber, "LL-0001");
  EXPECT_EQ(info->MediaBlocks[0].FirmwareVersion, "");
  ASSERT_EQ(info->Misc.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(info->Misc.at("hardwareVersion")), "HW-2");
}

TEST_F(LegacyLumoTest, EveryConstructionErrorAgainstTheFailingAnswer) {
  struct Case {
    std::string name;
    std::function<void(FakeLegacyLumoState&)> change;
    std::string error;
    std::string addr = kHost;
  };
  const std::string online =
      "error finding the online status of server of ip 127.0.7.1: "
      "error pinging server address 127.0.7.1: ";
  const std::string marlo =
      "error finding the marlo state of server of ip 127.0.7.1: error fetching marlo state: ";
  const std::string info = "error getting server info: error getting player info: ";
  const std::string empty =
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body/>"
      "</soap:Envelope>";
  const std::vector<Case> cases = {
      {"IPv6 address", nullptr,
       "error finding server ip: error finding ip in the server address ::1", "::1"},
      {"address that makes no URL", nullptr,
       "error creating setup service: error creating service from endpoint "
       "http://127.0.7.1\n/mama/setup.asmx?WSDL: parse "
       "\"http://127.0.7.1\\n/mama/setup.asmx?WSDL\": "
       "net/url: invalid control character in URL",
       "127.0.7.1\n"},
      {"nothing listens", nullptr,
       "error finding the online status of server of ip 127.0.7.9: error pinging server address "
       "127.0.7.9: error making request: Get \"http://127.0.7.9/mama/setup.asmx?WSDL\": dial tcp "
       "127.0.7.9: connect: connection refused",
       kNobody},
      {"setup description is not XML", [](auto& s) { s.bodies["setup.wsdl"] = "<html>"; },
       online + "error making request: XML syntax error on line 1: start-end tags mismatch"},
      {"ping answered 500", [](auto& s) { s.faults["PingIPAddress"] = {.text = "ping failed"}; },
       online + "error making request: unexpected status code: 500 Internal Server Error"},
      {"ping answered a fault with 200",
       [](auto& s) { s.faults["PingIPAddress"] = {.text = "ping failed", .status = 200}; },
       online + "error as fault occurred: [soap:Server]: ping failed | Detail: "},
      {"ping answered an empty body", [&](auto& s) { s.bodies["PingIPAddress"] = empty; },
       online + "error unmarshalling response: Body is empty"},
      {"ping answer 4, and a blank", [](auto& s) { s.pingResult = "4, "; },
       "server with ip 127.0.7.1 is offline"},
      {"ping answer 0,", [](auto& s) { s.pingResult = "0,"; },
       "server with ip 127.0.7.1 is offline"},
      {"marlo description is not XML", [](auto& s) { s.bodies["marlo.wsdl"] = "not xml"; },
       marlo + "error making request: EOF"},
      {"marlo state answered 500",
       [](auto& s) { s.faults["GetMarloState"] = {.text = "marlo failed"}; },
       marlo + "error making request: unexpected status code: 500 Internal Server Error"},
      {"marlo stopped", [](auto& s) { s.marloState = "Stopped"; },
       "marlo not running in server of ip 127.0.7.1 "},
      {"marlo state in other letters", [](auto& s) { s.marloState = "running"; },
       "marlo not running in server of ip 127.0.7.1 "},
      {"player info answered a fault",
       [](auto& s) { s.faults["GetPlayerInfo"] = {.text = "player down", .code = "s:Client"}; },
       info + "error calling api(fault: s:Client): player down"},
      {"player info is not XML", [](auto& s) { s.bodies["GetPlayerInfo"] = "Service Unavailable"; },
       info + "error decoding response xml: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.change);
    auto got = connect(c.addr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST_F(LegacyLumoTest, GetCertificatesSplitsTheChainAndRefusesSHA1WithoutTraffic) {
  reset([](FakeLegacyLumoState& s) {
    s.deviceCertificate = "-----BEGIN CERTIFICATE-----\nLEAF\n-----END CERTIFICATE-----\n";
    s.certificateChain =
        "  -----BEGIN CERTIFICATE-----\r\nINTER\r\n-----END CERTIFICATE-----\r\n\n"
        "-----BEGIN CERTIFICATE-----\nROOT\n-----END CERTIFICATE-----  \n\t";
  });
  ClientPtr c = client();
  size_t before = callCount();
  auto sha1 = c->GetCertificates(base::Context::Background(), CertificateType::CertificateTypeSHA1);
  ASSERT_FALSE(sha1);
  EXPECT_EQ(sha1.error().What(), "sha1 certificate not available");
  EXPECT_EQ(callCount(), before);

  auto certs =
      c->GetCertificates(base::Context::Background(), CertificateType::CertificateTypeSHA256);
  ASSERT_TRUE(certs) << certs.error().What();
  EXPECT_EQ(*certs, (std::vector<std::string>{
                        "-----BEGIN CERTIFICATE-----\nLEAF\n-----END CERTIFICATE-----\n",
                        "-----BEGIN CERTIFICATE-----\r\nINTER\n-----END CERTIFICATE-----\n",
                        "-----BEGIN CERTIFICATE-----\nROOT\n-----END CERTIFICATE-----\n"}));
  EXPECT_EQ(operations(fake_->Calls()).back(), "8080 GetDeviceCertificateChain");

  for (std::string op : {"GetDeviceCertificate", "GetDeviceCertificateChain"}) {
    fake_->Mutate([&](FakeLegacyLumoState& s) { s.faults[op] = {.text = "no certificate"}; });
    certs = c->GetCertificates(base::Context::Background(), CertificateType::CertificateTypeSHA256);
    ASSERT_FALSE(certs);
    EXPECT_EQ(certs.error().What(), std::string(op == "GetDeviceCertificate"
                                                    ? "error getting device certificate: "
                                                    : "error getting device certificate chain: ") +
                                        "error calling api(fault: soap:Server): no certificate");
    fake_->Mutate([&](FakeLegacyLumoState& s) { s.faults.clear(); });
  }
}

TEST_F(LegacyLumoTest, FetchLogReadsTheSecurityLogAndSortsItsFaults) {
  reset([](FakeLegacyLumoState& s) { s.securityLog = "<Log>records</Log>"; });
  ClientPtr c = client();
  FetchLogParams params{LogSource::LogSourceSM,
                        base::WallClock::time_point(std::chrono::seconds(1766188800)) + 250ms,
                        base::WallClock::time_point(std::chrono::seconds(1766275200))};
  auto log = c->FetchLog(base::Context::Background(), params);
  ASSERT_TRUE(log) << log.error().What();
  EXPECT_EQ(log->Log, "<Log>records</Log>");
  EXPECT_FALSE(log->Partial);
  FakeLegacyLumoCall call = fake_->Calls("GetSecurityLog").back();
  EXPECT_EQ(call.Param("from"), "2025-12-20T00:00:00Z");
  EXPECT_EQ(call.Param("to"), "2025-12-21T00:00:00Z");
  EXPECT_EQ(call.path, "/Services/Log");

  size_t before = callCount();
  auto sms = c->FetchLog(base::Context::Background(),
                         {LogSource::LogSourceSMS, params.StartTime, params.EndTime});
  ASSERT_FALSE(sms);
  EXPECT_EQ(sms.error().What(), "fetch log implemented only for SM source");
  EXPECT_EQ(callCount(), before);

  struct Case {
    std::string fault;
    std::optional<base::Error> sentinel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"MMRC_SM_LogRecordLimitExceeded", ErrTooLong, "too long"},
      {"there are too many log records", ErrTooLong, "too long"},
      {"MMRC_SM_LogRangeEmpty", ErrNoContent, "no content"},
      {"MMRC_SM_Busy", std::nullopt,
       "error getting security log: error calling api(fault: soap:Server): MMRC_SM_Busy"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    fake_->Mutate([&](FakeLegacyLumoState& s) { s.faults["GetSecurityLog"] = {.text = k.fault}; });
    auto got = c->FetchLog(base::Context::Background(), params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), k.error);
    if (k.sentinel) {
      EXPECT_TRUE(got.error().SameAs(*k.sentinel));
    }
  }
}

TEST_F(LegacyLumoTest, ListCPLsThroughTheAssetServiceOrTheCatalogue) {
  struct Case {
    std::string version;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"2.4.9", {"8080 GetAssets", "8080 GetCplInfo", "8080 GetCplInfo", "8080 GetCplInfo"}},
      {"2.5.3", {"80 GetTitles"}},
      {"2.50", {"80 GetTitles"}},
      {"12.5", {"8080 GetAssets", "8080 GetCplInfo", "8080 GetCplInfo", "8080 GetCplInfo"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.version);
    reset([&](FakeLegacyLumoState& s) {
      s.softwareVersion = k.version;
      s.cpls = {{.id = kCPL1,
                 .name = "Feature_FTR",
                 .hasKey = "true",
                 .fps = "24",
                 .frames = "2881",
                 .essenceType = "JPEG2000"},
                // An identifier that is not a UUID reaches the server as the same text, and the
                // composition is left out.
                {.id = "<not&a\"uuid>", .name = "Broken"},
                {.id = kCPL2, .name = "Trailer", .fps = "0", .frames = "100"}};
    });
    ClientPtr c = client();
    size_t before = callCount();
    auto cpls = c->ListCPLs(base::Context::Background());
    ASSERT_TRUE(cpls) << cpls.error().What();
    std::vector<FakeLegacyLumoCall> calls = fake_->Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(operations(calls), k.calls);
    ASSERT_EQ(cpls->size(), 2u);
    EXPECT_EQ(cpls->at(0).ID.String(), kCPL1);
    EXPECT_EQ(cpls->at(0).ContentTitleText, "Feature_FTR");
    EXPECT_TRUE(cpls->at(0).IsEncrypted);
    EXPECT_EQ(cpls->at(0).Video.FrameRate, 24);
    EXPECT_EQ(cpls->at(0).Video.EssenceType, "JPEG2000");
    EXPECT_EQ(cpls->at(0).Duration, 120s);  // 2881 frames at 24 per second, whole seconds
    EXPECT_EQ(cpls->at(0).ContentKind, "");
    EXPECT_EQ(cpls->at(1).ID.String(), kCPL2);
    EXPECT_EQ(cpls->at(1).Duration, 0s);  // no frame rate, no length
    if (calls[0].operation == "GetTitles") {
      EXPECT_EQ(calls[0].action, "http://ws.example.test/Lumo/Catalog/2010-07-16/GetTitles");
      EXPECT_EQ(calls[0].operationNamespace, "http://assets.example.test/Lumo/Assets/2012-07-01/");
      EXPECT_EQ(calls[0].params, (std::vector<std::pair<std::string, std::string>>{{"type", ""}}));
    } else {
      EXPECT_EQ(calls[0].Param("assetType"), "CPL");
      EXPECT_EQ(calls[2].Param("cplId"), "<not&a\"uuid>");
    }
  }
  EXPECT_NE(logs_.Text().find("level=WARN msg=\"skipping cpl whose id is not a uuid\""),
            std::string::npos)
      << logs_.Text();
}

TEST_F(LegacyLumoTest, ListCPLsErrors) {
  struct Case {
    std::string version;
    std::function<void(FakeLegacyLumoState&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"2.4", [](auto& s) { s.faults["GetAssets"] = {.text = "busy"}; },
       "error getting assets: error calling api(fault: soap:Server): busy"},
      {"2.4",
       [](auto& s) {
         s.cpls.push_back({.id = "missing"});
         s.faults["GetCplInfo"] = {.text = "gone"};
       },
       "error getting cpl info failed for cpl missing: error calling api(fault: soap:Server): "
       "gone"},
      {"2.4", [](auto& s) { s.cpls.push_back({.id = kCPL1, .frames = "12x"}); },
       "error getting cpl info failed for cpl " + kCPL1 +
           ": error decoding response xml: strconv.ParseInt: parsing \"12x\": invalid syntax"},
      {"2.5", [](auto& s) { s.cpls.push_back({.id = kCPL1, .fps = "fast"}); },
       "error getting titles info: error decoding response xml: strconv.ParseFloat: parsing "
       "\"fast\": invalid syntax"},
      {"2.5", [](auto& s) { s.cpls.push_back({.id = kCPL1, .hasKey = "yes"}); },
       "error getting titles info: error decoding response xml: strconv.ParseBool: parsing "
       "\"yes\": invalid syntax"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    reset([&](FakeLegacyLumoState& s) { s.softwareVersion = k.version; });
    ClientPtr c = client();
    fake_->Mutate(k.change);
    auto got = c->ListCPLs(base::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), k.error);
  }
}

TEST_F(LegacyLumoTest, GetPlaybackStatusMapsOnlyTheCapitalisedStates) {
  struct Case {
    std::string state, position;
    PlaybackState want;
    std::string detail;
    base::Duration at;
  };
  const std::vector<Case> cases = {
      {"PLAYING", "PT1H30M", PlaybackState::PlaybackStatePlaying, "", 90min},
      {"PAUSED", "PT0.5S", PlaybackState::PlaybackStatePaused, "", 500ms},
      {"STOPPED", "PT", PlaybackState::PlaybackStateStopped, "", 0s},
      {"Playing", "PT10S", PlaybackState::PlaybackStateUnknown, "Playing", 10s},
      {"", "1:30:00", PlaybackState::PlaybackStateUnknown, "", 0s},  // not a span: 0
  };
  reset();
  ClientPtr c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    fake_->Mutate([&](FakeLegacyLumoState& s) {
      s.playState = k.state;
      s.splPosition = k.position;
      s.splDuration = "PT2H";
      s.splUUID = "spl-1";
      s.cplUUID = kCPL1;
    });
    auto got = c->GetPlaybackStatus(base::Context::Background());
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->State, k.want);
    EXPECT_EQ(got->StateDetail, k.detail);
    EXPECT_EQ(got->ShowPosition, k.at);
    EXPECT_EQ(got->ShowDuration, 2h);
    EXPECT_EQ(got->ShowID, "spl-1");
    EXPECT_EQ(got->CPLID, kCPL1);
  }
  FakeLegacyLumoCall call = fake_->Calls("GetPlaystateDetail").back();
  EXPECT_EQ(call.action,
            "http://assets.example.test/Lumo/Playback/2009-09-09/IPlaybackService/"
            "GetPlaystateDetail");
  EXPECT_TRUE(call.params.empty());

  fake_->Mutate([](FakeLegacyLumoState& s) { s.bodies["GetPlaystateDetail"] = "<a><b></a>"; });
  auto bad = c->GetPlaybackStatus(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            "error getting playstate detail: error decoding response xml: XML syntax error on "
            "line 1: start-end tags mismatch");
}

TEST_F(LegacyLumoTest, GetIngestStatusAveragesCopyAndVerification) {
  struct Case {
    std::string name;
    std::vector<FakeLegacyLumoJob> jobs;
    uint32_t progress;
    std::string state;
  };
  auto job = [](std::string id, std::string status, double p = 0, double v = 0) {
    return FakeLegacyLumoJob{
        .id = std::move(id), .status = std::move(status), .progress = p, .verificationProgress = v};
  };
  const std::vector<Case> cases = {
      {"completed and half copied",
       {job("a", "Completed"), job("b", "Running", 50, 0)},
       62,
       "ingesting"},
      {"both completed", {job("a", "Completed"), job("b", "Completed")}, 100, "ingested"},
      {"copied and partly verified", {job("a", "Running", 100, 40)}, 70, "ingesting"},
      {"cancelled", {job("a", "Cancelled", 10), job("b", "Running", 90, 90)}, 47, "cancelled"},
      {"the later job's state wins",
       {job("a", "Suspended"), job("b", "Cancelled")},
       0,
       "cancelled"},
      {"suspended", {job("a", "Completed"), job("b", "Suspended", 20, 0)}, 55, "suspended"},
      {"a failed job is still ingesting",
       {job("a", "Failed", 30, 0), job("b", "Running")},
       7,
       "ingesting"},
      {"everything done overrides cancelled", {job("a", "Cancelled", 100, 100)}, 100, "ingested"},
      {"progress past 100 is 100", {job("a", "Running", 1e12, 0)}, 100, "ingested"},
      {"negative progress is 0", {job("a", "Running", -80, 0)}, 0, "ingesting"},
      {"no job known", {}, 0, "ingesting"},
  };
  reset();
  ClientPtr c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->Mutate([&](FakeLegacyLumoState& s) { s.jobs = k.jobs; });
    auto got = c->GetIngestStatus(base::Context::Background(), "a,b");
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->Progress, k.progress);
    EXPECT_EQ(got->State, k.state);
    EXPECT_EQ(fake_->Calls("GetJobsByIds").back().Params("jobIds/guid"),
              (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(LegacyLumoTest, JobCallsGoOutPerGUIDInOrderAndStopAtTheFirstFailure) {
  reset([](FakeLegacyLumoState& s) {
    s.jobs = {FakeLegacyLumoJob{.id = "g1"}, FakeLegacyLumoJob{.id = "g2"}};
  });
  ClientPtr c = client();
  using Op = base::Status (Client::*)(const base::Context&, const IngestID&);
  const std::vector<std::tuple<std::string, Op, std::string>> ops = {
      {"SuspendJob", &Client::SuspendIngest, "Suspended"},
      {"ResumeJob", &Client::ResumeIngest, "Running"},
      {"CancelJob", &Client::CancelIngest, "Cancelled"},
  };
  for (const auto& [name, op, status] : ops) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(((*c).*op)(base::Context::Background(), "g1,g2"));
    std::vector<FakeLegacyLumoCall> calls = fake_->Calls(name);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Param("jobId"), "g1");
    EXPECT_EQ(calls[1].Param("jobId"), "g2");
    for (const auto& j : fake_->State().jobs) EXPECT_EQ(j.status, status);

    // An unknown first job: the server answers 500, is still online, and g2 is not touched.
    size_t pings = fake_->Calls("PingIPAddress").size();
    base::Status st = ((*c).*op)(base::Context::Background(), "nope,g2");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(),
              "error making request: unexpected status code: 500 Internal Server Error");
    EXPECT_EQ(fake_->Calls(name).size(), 3u);
    EXPECT_EQ(fake_->Calls("PingIPAddress").size(), pings + 1);
  }
}

TEST_F(LegacyLumoTest, IngestXMLSendsKeysWithoutByteOrderMarkAndPlaylistsAsText) {
  reset();
  ClientPtr c = client();
  const std::string kdm =
      "<?xml version=\"1.0\"?>\n<DCinemaSecurityMessage>k&amp;</"
      "DCinemaSecurityMessage>";
  ASSERT_TRUE(c->IngestXML(base::Context::Background(), "kdm", "\xEF\xBB\xBF" + kdm));
  ASSERT_TRUE(c->IngestXML(base::Context::Background(), "kdm", kdm));
  const std::string spl =
      "<?xml version=\"1.0\"?>\r\n<ShowPlaylist>\n\t<Title>A & \"B\" "
      "<C></Title>\n</ShowPlaylist>\n";
  ASSERT_TRUE(c->IngestXML(base::Context::Background(), "spl", spl));
  FakeLegacyLumoState s = fake_->State();
  EXPECT_EQ(s.keys, (std::vector<std::string>{kdm, kdm}));
  ASSERT_EQ(s.assetXmls.size(), 1u);
  EXPECT_EQ(s.assetXmls[0].first, "SPL");
  EXPECT_EQ(s.assetXmls[0].second, spl);

  base::Status other = c->IngestXML(base::Context::Background(), "cpl", "<x/>");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().What(), "unsupported entitye type cpl");

  fake_->Mutate([](FakeLegacyLumoState& s) {
    s.faults["IngestKey"] = {.text = "no certificates installed on the media block", .status = 200};
    s.faults["SaveAssetXml"] = {.text = "bad playlist"};
  });
  base::Status key = c->IngestXML(base::Context::Background(), "kdm", kdm);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().What(),
            "certificate not available: [soap:Server]: no certificates installed on the media "
            "block | Detail: ");
  base::Status playlist = c->IngestXML(base::Context::Background(), "spl", spl);
  ASSERT_FALSE(playlist);
  EXPECT_EQ(playlist.error().What(),
            "error saving asset xml: error calling api(fault: soap:Server): bad playlist");
}

TEST_F(LegacyLumoTest, EnumerationAndIngestCarryTheCredentialsAndTheTitlesUnchanged) {
  const std::string name = "Feature <Director's Cut> & \"More\"";
  const std::string path = "ftp://10.0.0.5/DCP/A&B \"<1>\"/";
  reset([&](FakeLegacyLumoState& s) {
    s.titles = {{name, kCPL1, kPackage, path, "desc <&>", "false"},
                {"Relative", kCPL2, kPackage, "Trailer_TLR/", "", "true"},
                {"No id", "x", kPackage, "x/", "", "false"}};
  });
  ClientPtr c = client();
  auto source = helpers::URL::Parse("ftp://oper:p%3C%26%22w@127.0.0.1:2121/share/pkgs");
  ASSERT_TRUE(source);
  auto entities = c->EnumerateIngestableEntities(base::Context::Background(), *source, {});
  ASSERT_TRUE(entities) << entities.error().What();
  FakeLegacyLumoCall call = fake_->Calls("GetIngestableTitles").back();
  EXPECT_EQ(call.Param("path"), "ftp://127.0.0.1:2121/share/pkgs");
  EXPECT_EQ(call.Param("userName"), "oper");
  EXPECT_EQ(call.Param("password"), "p<&\"w");
  ASSERT_EQ(entities->size(), 2u);
  const IngestableEntity& e = entities->at(0);
  EXPECT_EQ(e.ID.String(), kCPL1);
  EXPECT_EQ(e.Type, "dcp");
  EXPECT_EQ(e.Name, name);
  EXPECT_EQ(e.URL.Host, "10.0.0.5");
  EXPECT_EQ(e.URL.Path, "/DCP/A&B \"<1>\"/");
  EXPECT_EQ(e.URL.User, "oper");
  EXPECT_EQ(e.URL.Password, "p<&\"w");
  EXPECT_EQ(std::any_cast<base::Uuid>(e.Metadata.at(kPackageIDKey)).String(), kPackage);
  EXPECT_EQ(std::any_cast<std::string>(e.Metadata.at(kIsIngestedKey)), "false");
  EXPECT_EQ(std::any_cast<std::string>(e.Metadata.at(kDescriptionKey)), "desc <&>");
  // A path that is not a URL of its own lies below the source.
  EXPECT_EQ(entities->at(1).URL.String(),
            "ftp://oper:p%3C&%22w@127.0.0.1:2121/share/pkgs/Trailer_TLR/");
  EXPECT_NE(logs_.Text().find("skipping ingestable title whose id is not a uuid"),
            std::string::npos);

  auto id = c->IngestEntity(base::Context::Background(), e);
  ASSERT_TRUE(id) << id.error().What();
  call = fake_->Calls("Ingest").back();
  EXPECT_EQ(call.Param("path"), "ftp://10.0.0.5/DCP/A&B%20%22%3C1%3E%22/");
  EXPECT_EQ(call.Param("userName"), "oper");
  EXPECT_EQ(call.Param("password"), "p<&\"w");
  ASSERT_EQ(fake_->State().jobs.size(), 1u);
  EXPECT_EQ(*id, fake_->State().jobs[0].id);

  // Two jobs for one package: one IngestID.
  fake_->Mutate([](FakeLegacyLumoState& s) { s.guidsPerIngest = 2; });
  id = c->IngestEntity(base::Context::Background(), e);
  ASSERT_TRUE(id) << id.error().What();
  auto jobs = fake_->State().jobs;
  EXPECT_EQ(*id, jobs[1].id + "," + jobs[2].id);

  fake_->Mutate([](FakeLegacyLumoState& s) { s.guidsPerIngest = 0; });
  id = c->IngestEntity(base::Context::Background(), e);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().What(), "error in Ingest API call: response GUID list is empty");

  IngestableEntity kdm = e;
  kdm.Type = "kdm";
  id = c->IngestEntity(base::Context::Background(), kdm);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().What(), "unsupported ingest entity type kdm");
}

TEST_F(LegacyLumoTest, ADivideByZeroFaultFallsBackToIngestTitles) {
  const std::string name = "Feature <Director's Cut> & \"More\"";
  const std::string path = "ftp://10.0.0.5/DCP/A&B \"<1>\"/";
  reset([&](FakeLegacyLumoState& s) {
    s.titles = {{name, kCPL1, kPackage, path, "desc <&>", "false"},
                {"Second", kCPL2, kPackage, "Second/", "", "true"}};
    s.faults["Ingest"] = {
        .text = "Server was unable to process request. ---> Attempted to divide by zero.",
        .status = 200};
  });
  ClientPtr c = client();
  IngestableEntity entity{.ID = {}, .Type = "dcp", .Name = "pkg", .URL = {}, .Metadata = {}};
  entity.URL = *helpers::URL::Parse("ftp://oper:pw@127.0.0.1:2121/share/pkg");
  auto id = c->IngestEntity(base::Context::Background(), entity);
  ASSERT_TRUE(id) << id.error().What();
  std::vector<std::string> tail = operations(fake_->Calls());
  tail.erase(tail.begin(), tail.end() - 3);
  EXPECT_EQ(tail,
            (std::vector<std::string>{"80 Ingest", "80 GetIngestableTitles", "80 IngestTitles"}));
  EXPECT_EQ(fake_->Calls("GetIngestableTitles").back().Param("path"),
            "ftp://127.0.0.1:2121/share/pkg");
  auto jobs = fake_->State().jobs;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(*id, jobs[0].id + "," + jobs[1].id);
  // Every member of each title went back as the server wrote it.
  EXPECT_EQ(jobs[0].name, name);
  EXPECT_EQ(jobs[0].path, path);
  EXPECT_EQ(jobs[0].titleId, kCPL1);
  EXPECT_EQ(jobs[0].packageId, kPackage);
  EXPECT_EQ(jobs[0].description, "desc <&>");
  EXPECT_EQ(jobs[0].isIngested, "false");
  EXPECT_EQ(jobs[1].isIngested, "true");
  EXPECT_EQ(jobs[0].userName, "oper");
  EXPECT_EQ(jobs[0].password, "pw");
  FakeLegacyLumoCall titles = fake_->Calls("IngestTitles").back();
  EXPECT_EQ(titles.params.front().first, "ingestableTitles/IngestableTitle/Name");
  EXPECT_NE(logs_.Text().find("level=WARN msg=\"error in Ingest API call: \\\"error as fault "
                              "occurred: [soap:Server]: Server was unable to process request. "
                              "---> Attempted to divide by zero. | Detail: \\\": falling back to "
                              "IngestTitles API\""),
            std::string::npos)
      << logs_.Text();

  // Any other fault is the ingest's error, and nothing else is asked.
  fake_->Mutate(
      [](FakeLegacyLumoState& s) { s.faults["Ingest"] = {.text = "disk full", .status = 200}; });
  size_t before = fake_->Calls("GetIngestableTitles").size();
  id = c->IngestEntity(base::Context::Background(), entity);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().What(), "error as fault occurred: [soap:Server]: disk full | Detail: ");
  EXPECT_EQ(fake_->Calls("GetIngestableTitles").size(), before);
}

TEST_F(LegacyLumoTest, AFailedIngestCallChecksWhetherTheServerIsStillOnline) {
  struct Case {
    std::string name;
    std::function<void(FakeLegacyLumoState&)> change;
    base::Duration callerTimeout;
    std::string error;  // a prefix
    size_t pings;
  };
  const std::string ingest500 =
      "error making request: unexpected status code: 500 Internal Server Error";
  const std::vector<Case> cases = {
      {"online", [](auto&) {}, 30s, ingest500, 1},
      {"offline", [](auto& s) { s.pingResult = "1,"; }, 30s, "request failed as server is offline",
       1},
      {"ping fails", [](auto& s) { s.faults["PingIPAddress"] = {.text = "down"}; }, 30s,
       "error fetching server online status: error pinging server address 127.0.7.1: error "
       "making request: unexpected status code: 500 Internal Server Error",
       1},
      // The check has its own bound, whatever the caller's context allows.
      {"ping never answers", [](auto& s) { s.delaysMs["PingIPAddress"] = 20000; }, 30s,
       "error fetching server online status: error pinging server address 127.0.7.1: error "
       "making request: Post \"http://127.0.7.1/mama/setup.asmx\": context deadline exceeded",
       1},
      // A time-out is the caller's own: no check.
      {"caller's deadline",
       [](auto& s) {
         s.faults.clear();
         s.delaysMs["Ingest"] = 20000;
       },
       300ms,
       "error making request: Post \"http://127.0.7.1/mama/marlo.asmx\": context deadline exceeded",
       0},
  };
  IngestableEntity entity{.ID = {}, .Type = "dcp", .Name = "pkg", .URL = {}, .Metadata = {}};
  entity.URL = *helpers::URL::Parse("ftp://oper:pw@127.0.0.1:2121/share/pkg");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    reset();
    ClientPtr c = client({.onlineCheckTimeout = 300ms});
    fake_->Mutate([&](FakeLegacyLumoState& s) {
      s.faults["Ingest"] = {.text = "failed"};
      k.change(s);
    });
    size_t pings = fake_->Calls("PingIPAddress").size();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), k.callerTimeout);
    auto start = std::chrono::steady_clock::now();
    auto id = c->IngestEntity(ctx, entity);
    cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().What().starts_with(k.error)) << id.error().What();
    EXPECT_EQ(fake_->Calls("PingIPAddress").size() - pings, k.pings);
  }
}

}  // namespace
}  // namespace trel::sms::legacylumo
