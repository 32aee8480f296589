// The network scanner as a site runs it: trel discover against the simulated cloud (device list
// and report over mutual TLS) and fake playback devices on their own loopback addresses.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/openssl.hpp"
#include "e2e_support.hpp"
#include "testkit/background_process.hpp"
#include "testkit/local_server.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_certificates.hpp"
#include "testkit/zip_archive.hpp"

namespace trel::e2e {
namespace {

namespace tt = trel::testkit;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Devices of this test: a Lumo4 server answering to the second credential pair, an address with
// nothing listening, a Lumo4 server answering to a pair the scanner does not have, a GDC server
// (which asks for no credentials) and a Dolby server answering to the second pair.
constexpr const char* kGood = "127.0.6.1";
constexpr const char* kSilent = "127.0.6.2";
constexpr const char* kLocked = "127.0.6.3";
constexpr const char* kGDC = "127.0.6.4";
constexpr const char* kDolby = "127.0.6.5";

// The new key replaces whatever the caller's pointer held and stays with the caller. The name
// given here is what the report must show later: "SMS.good" becomes the subject "CN=SMS.good".
std::string certificatePem(const std::string& cn, trel::base::PkeyPtr& key) {
  key = tt::GenerateTestKey(tt::KeyKind::kP256);
  trel::base::X509Ptr cert =
      tt::IssueTestCertificate({.commonNames = {cn}, .subjectKey = key.get()}, key.get());
  return tt::CertificatePem(cert.get());
}

// The SMPTE thumbprint as OpenSSL sees the certificate: base64 of the SHA-1 of its
// TBSCertificate.
std::string tbsThumbprint(const std::string& pem) {
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  base::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return "<unreadable>";
  unsigned char* der = nullptr;
  const int n = i2d_re_X509_tbs(cert.get(), &der);
  base::OpensslBytes owned(der);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(n), md);
  return base::Base64Encode(std::string(reinterpret_cast<const char*>(md), sizeof md));
}

void writeDevices(tt::TempDir& dir, const std::vector<std::string>& addresses) {
  Json list = Json::array();
  for (size_t i = 0; i < addresses.size(); i++) {
    list.push_back({{"name", std::to_string(i + 1)}, {"device_ip", addresses[i]}});
  }
  dir.WriteFile("devices.json", list.dump());
}

// The simulated cloud; each test starts its own devices and the agent.
class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_SKIP_UNLESS(tt::LowPortsRefused());
    ASSERT_FALSE(env("TREL_SIM_BIN").empty()) << "trel-sim is needed";
    ASSERT_FALSE(env("TREL_BIN").empty());
    for (const char* d : {"sim", "site", "site/state", "site/state/common-data"}) {
      ::mkdir(dir_.Path(d).c_str(), 0755);
    }
    api_ = start(
        "api", {"manifest-api", "--dir", dir_.Path("sim"), "--manifest", dir_.Path("manifest.json"),
                "--statuses", dir_.Path("statuses.log"), "--devices", dir_.Path("devices.json"),
                "--reports", dir_.Path("reports.log"), "--url-file", dir_.Path("api.json")});
    ASSERT_TRUE(eventually([&] { return exists(dir_.Path("api.json")); }, 20s))
        << tt::ReadFile(dir_.Path("api.err"));
    urls_ = Json::parse(tt::ReadFile(dir_.Path("api.json")));
  }
  std::unique_ptr<tt::BackgroundProcess> start(const std::string& name,
                                               std::vector<std::string> args) {
    args.insert(args.begin(), env("TREL_SIM_BIN"));
    auto p = tt::BackgroundProcess::Start({.argv = args}, dir_.Path(name + ".out"),
                                          dir_.Path(name + ".err"));
    EXPECT_TRUE(p) << name;
    return p;
  }
  // A Lumo4 server at `host` taking `username` and "second-pw" (or "first-pw" for "admin"), with
  // a device certificate for CN=SMS.<name>; more arguments of trel-sim lumo4 after those.
  std::unique_ptr<tt::BackgroundProcess> startLumo4(const std::string& name,
                                                    const std::string& host,
                                                    const std::string& username,
                                                    const std::string& password,
                                                    std::vector<std::string> more = {}) {
    trel::base::PkeyPtr key;
    pems_[name] = certificatePem("SMS." + name, key);
    const std::string zip = tt::MakeZip({{"dev_kdm_sha256.pem", pems_[name]}});
    dir_.WriteFile(name + ".json", Json{{"certificateZip", base::Base64Encode(zip)}}.dump());
    std::vector<std::string> args = {"lumo4",
                                     "--host",
                                     host,
                                     "--dir",
                                     dir_.Path(name),
                                     "--state",
                                     dir_.Path(name + ".json"),
                                     "--username",
                                     username,
                                     "--password",
                                     password,
                                     "--url-file",
                                     dir_.Path(name + ".url")};
    args.insert(args.end(), more.begin(), more.end());
    return start(name, args);
  }
  bool ready(const std::vector<std::string>& files) {
    for (const std::string& f : files) {
      if (!eventually([&] { return exists(dir_.Path(f)); }, 20s)) {
        ADD_FAILURE() << f << " never appeared";
        return false;
      }
    }
    return true;
  }
  void startAgent(const std::string& budget = "3m") {
    agent_ = tt::BackgroundProcess::Start(
        {.argv = {env("TREL_BIN"), "discover", "-u", "127.0.6.0/24"},
         .env = {{"TREL_TIME_SCALE", "0.0002"},
                 {"TREL_DEVICE_BUDGET", budget},
                 {"TREL_MANIFEST_API_URL", urls_["apiUrl"].get<std::string>()},
                 {"CA_URL", urls_["caUrl"].get<std::string>()},
                 {"SSL_CERT_FILE", urls_["trustFile"].get<std::string>()},
                 {"TREL_SCANNER_CREDENTIALS", R"([{"username":"admin","password":"first-pw"},)"
                                              R"({"username":"service","password":"second-pw"}])"}},
         .workDir = dir_.Path("site")},
        dir_.Path("agent.out"), dir_.Path("agent.err"));
    ASSERT_TRUE(agent_);
  }
  // The first report once it has been posted; the agent is stopped.
  Json firstReport() {
    const bool posted =
        eventually([&] { return !tt::ReadFile(dir_.Path("reports.log")).empty(); }, 60s);
    agent_->Kill(SIGKILL);
    (void)agent_->Wait();
    EXPECT_TRUE(posted) << tt::ReadFile(dir_.Path("agent.err"));
    const std::string reports = tt::ReadFile(dir_.Path("reports.log"));
    return posted ? Json::parse(reports.substr(0, reports.find('\n'))) : Json();
  }

  tt::TempDir dir_;
  Json urls_;
  std::map<std::string, std::string> pems_;  // each Lumo4 server's device certificate
  std::unique_ptr<tt::BackgroundProcess> api_, agent_;
};

TEST_F(Discover, ReportsTheDeviceItCouldReadAndNoPassword) {
  writeDevices(dir_, {kGood, kSilent, kLocked, kGDC, kDolby});
  auto good = startLumo4("good", kGood, "service", "second-pw");
  auto locked = startLumo4("locked", kLocked, "owner", "unknown-pw");
  auto gdc = start("gdc", {"gdc", "--address", kGDC, "--ready-file", dir_.Path("gdc.ready")});
  trel::base::PkeyPtr dolbyKey;
  dir_.WriteFile(
      "dolby.json",
      Json{{"certificateLists",
            {{{{"title", "jp2k smpte"}, {"cert", certificatePem("SMS.dolby", dolbyKey)}}}}}}
          .dump());
  auto dolby = start(
      "dolby", {"dolby", "--address", kDolby, "--username", "service", "--password", "second-pw",
                "--state", dir_.Path("dolby.json"), "--url-file", dir_.Path("dolby.url")});
  ASSERT_TRUE(ready({"good.url", "locked.url", "gdc.ready", "dolby.url"}))
      << tt::ReadFile(dir_.Path("gdc.err")) << tt::ReadFile(dir_.Path("dolby.err"));
  startAgent();
  const Json report = firstReport();
  ASSERT_TRUE(report.is_array()) << report;
  ASSERT_EQ(report.size(), 3u) << report;
  EXPECT_EQ(report[0]["device_ip"], kGood);
  EXPECT_EQ(report[0]["manufacturer"], "Vorn");
  EXPECT_EQ(report[0]["media_block_info"][0]["IPAddress"], kGood);
  EXPECT_EQ(report[0]["certificate"][0]["subject_name"], "CN=SMS.good");
  EXPECT_EQ(report[0]["certificate"][0]["thumbprint"], tbsThumbprint(pems_["good"]));
  EXPECT_EQ(report[1]["device_ip"], kGDC);
  EXPECT_FALSE(report[1]["certificate"].empty()) << report[1];
  // Only the SHA-256 chain is asked for.
  for (const Json& c : report[1]["certificate"]) {
    EXPECT_NE(c["certificate_type"].get<std::string>().find("SHA256"), std::string::npos) << c;
  }
  EXPECT_EQ(report[2]["device_ip"], kDolby);
  EXPECT_EQ(report[2]["certificate"][0]["subject_name"], "CN=SMS.dolby");

  const std::string log = tt::ReadFile(dir_.Path("agent.err"));
  const std::string firstPass = log.substr(0, log.find("device.info.sent"));
  // Two failing devices, each tried with both pairs; the Lumo4 and Dolby servers refused the
  // first pair, the GDC server took it.
  EXPECT_EQ(countOf(firstPass, "msg=failed.to.create.sms.client"), 6) << firstPass;
  EXPECT_EQ(countOf(firstPass, "msg=failed.to.identify.server"), 2) << firstPass;
  EXPECT_EQ(countOf(firstPass, "msg=trying.secret"), 9);
  EXPECT_EQ(log.find("first-pw"), std::string::npos);
  EXPECT_EQ(log.find("second-pw"), std::string::npos);
  EXPECT_NE(tt::ReadFile(dir_.Path("agent.out")).find(std::string("{2   ") + kSilent + "}"),
            std::string::npos);
}

// One stalled device before a healthy one: each stall costs the pass the device's budget and no
// more, the budget names the device and the step, and the healthy device is reported.
TEST_F(Discover, AStalledDeviceCostsItsBudgetAndThePassGoesOn) {
  constexpr const char* kHealthy = "127.0.6.12";
  constexpr int kBudgetMs = 2000;
  auto healthy = startLumo4("healthy", kHealthy, "service", "second-pw");
  ASSERT_TRUE(ready({"healthy.url"}));

  // Each stall on an address of its own: a port a fake has served from cannot be listened on
  // again while its closed connections wait out their time.
  struct Case {
    std::string name;
    const char* stalled;
    std::function<std::function<void()>()> stall;  // starts the stall; its result ends it
    std::string step;
    int untried;  // credential pairs the spent budget left untried
  };
  const std::vector<Case> cases = {
      {"silent after identification", "127.0.6.11",
       [&, kStalled = "127.0.6.11"]() -> std::function<void()> {
         auto p = std::shared_ptr<tt::BackgroundProcess>(
             start("gdc", {"gdc", "--address", kStalled, "--fault", "GET_CERTIFICATE_CHAIN:silence",
                           "--ready-file", dir_.Path("gdc.ready")}));
         EXPECT_TRUE(ready({"gdc.ready"}));
         return [p] {
           p->Kill(SIGKILL);
           (void)p->Wait();
         };
       },
       "getting.playback.device.info", 0},
      {"a trickle above the stall rule", "127.0.6.13",
       [&, kStalled = "127.0.6.13"]() -> std::function<void()> {
         auto p = std::shared_ptr<tt::BackgroundProcess>(
             startLumo4("trickle", kStalled, "admin", "first-pw",
                        {"--trickle", "/api/v1/system/mediablock/certificates"}));
         EXPECT_TRUE(ready({"trickle.url"}));
         return [p] {
           p->Kill(SIGKILL);
           (void)p->Wait();
         };
       },
       "getting.playback.device.info", 0},
      {"a TCP accept that never answers", "127.0.6.14",
       [kStalled = "127.0.6.14"]() -> std::function<void()> {
         auto ports = std::make_shared<tt::UnansweredPorts>(kStalled, std::vector<int>{80, 49153});
         return [ports] {};
       },
       "identifying.server", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeDevices(dir_, {c.stalled, kHealthy});
    const std::function<void()> stop = c.stall();
    dir_.WriteFile("reports.log", "");
    dir_.WriteFile("agent.err", "");
    startAgent(std::to_string(kBudgetMs) + "ms");
    const Json report = firstReport();
    stop();
    ASSERT_TRUE(report.is_array()) << report;
    ASSERT_EQ(report.size(), 1u) << report;
    EXPECT_EQ(report[0]["device_ip"], kHealthy);
    EXPECT_EQ(report[0]["certificate"][0]["subject_name"], "CN=SMS.healthy");

    const std::string log = tt::ReadFile(dir_.Path("agent.err"));
    const std::string spent = lineWith(log, "msg=device.budget.spent");
    EXPECT_NE(spent.find(std::string("ipAddress=") + c.stalled), std::string::npos) << log;
    EXPECT_NE(spent.find("step=" + c.step), std::string::npos) << spent;
    EXPECT_EQ(countOf(log, "not tried: context deadline exceeded"), c.untried) << log;
    expectPassOfOneBudget(log, "msg=getting.device.list", "msg=sending.device.info", kBudgetMs,
                          "discover pass with the device " + c.name);
  }
}

}  // namespace
}  // namespace trel::e2e
