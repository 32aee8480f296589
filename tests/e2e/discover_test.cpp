// The network scanner as a site runs it: trel discover against the simulated cloud (device list
// and report over mutual TLS) and fake playback devices on their own loopback addresses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "e2e_support.hpp"
#include "testkit/background_process.hpp"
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

std::string certificatePem(const std::string& cn, trel::base::PkeyPtr& key) {
  key = tt::GenerateTestKey(tt::KeyKind::kP256);
  trel::base::X509Ptr cert =
      tt::IssueTestCertificate({.commonNames = {cn}, .subjectKey = key.get()}, key.get());
  return tt::CertificatePem(cert.get());
}

class Discover : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_SKIP_UNLESS(tt::LowPortsRefused());
    ASSERT_FALSE(env("TREL_SIM_BIN").empty()) << "trel-sim is needed";
    ASSERT_FALSE(env("TREL_BIN").empty());
    for (const char* d : {"sim", "site", "site/state", "site/state/common-data"}) {
      ::mkdir(dir_.Path(d).c_str(), 0755);
    }
    dir_.WriteFile("devices.json", Json::array({
                                                   {{"name", "1"}, {"device_ip", kGood}},
                                                   {{"name", "2"}, {"device_ip", kSilent}},
                                                   {{"name", "3"}, {"device_ip", kLocked}},
                                                   {{"name", "4"}, {"device_ip", kGDC}},
                                                   {{"name", "5"}, {"device_ip", kDolby}},
                                               })
                                       .dump());
    api_ = start(
        "api", {"manifest-api", "--dir", dir_.Path("sim"), "--manifest", dir_.Path("manifest.json"),
                "--statuses", dir_.Path("statuses.log"), "--devices", dir_.Path("devices.json"),
                "--reports", dir_.Path("reports.log"), "--url-file", dir_.Path("api.json")});
    ASSERT_TRUE(eventually([&] { return exists(dir_.Path("api.json")); }, 20s))
        << tt::ReadFile(dir_.Path("api.err"));
    urls_ = Json::parse(tt::ReadFile(dir_.Path("api.json")));

    trel::base::PkeyPtr key;
    const std::string zip = tt::MakeZip({{"dev_kdm_sha256.pem", certificatePem("SMS.good", key)}});
    dir_.WriteFile("good.json", Json{{"certificateZip", base::Base64Encode(zip)}}.dump());
    good_ = start("good", {"lumo4", "--host", kGood, "--dir", dir_.Path("good"), "--state",
                           dir_.Path("good.json"), "--username", "service", "--password",
                           "second-pw", "--url-file", dir_.Path("good.url")});
    locked_ = start(
        "locked", {"lumo4", "--host", kLocked, "--dir", dir_.Path("locked"), "--username", "owner",
                   "--password", "unknown-pw", "--url-file", dir_.Path("locked.url")});
    gdc_ = start("gdc", {"gdc", "--address", kGDC, "--ready-file", dir_.Path("gdc.ready")});
    trel::base::PkeyPtr dolbyKey;
    dir_.WriteFile(
        "dolby.json",
        Json{{"certificateLists",
              {{{{"title", "jp2k smpte"}, {"cert", certificatePem("SMS.dolby", dolbyKey)}}}}}}
            .dump());
    dolby_ = start(
        "dolby", {"dolby", "--address", kDolby, "--username", "service", "--password", "second-pw",
                  "--state", dir_.Path("dolby.json"), "--url-file", dir_.Path("dolby.url")});
    for (const char* ready : {"good.url", "locked.url", "gdc.ready", "dolby.url"}) {
      ASSERT_TRUE(eventually([&] { return exists(dir_.Path(ready)); }, 20s))
          << ready << tt::ReadFile(dir_.Path("gdc.err")) << tt::ReadFile(dir_.Path("dolby.err"));
    }
  }
  std::unique_ptr<tt::BackgroundProcess> start(const std::string& name,
                                               std::vector<std::string> args) {
    args.insert(args.begin(), env("TREL_SIM_BIN"));
    auto p = tt::BackgroundProcess::Start({.argv = args}, dir_.Path(name + ".out"),
                                          dir_.Path(name + ".err"));
    EXPECT_TRUE(p) << name;
    return p;
  }

  tt::TempDir dir_;
  Json urls_;
  std::unique_ptr<tt::BackgroundProcess> api_, good_, locked_, gdc_, dolby_, agent_;
};

TEST_F(Discover, ReportsTheDeviceItCouldReadAndNoPassword) {
  agent_ = tt::BackgroundProcess::Start(
      {.argv = {env("TREL_BIN"), "discover", "-u", "127.0.6.0/24"},
       .env = {{"TREL_TIME_SCALE", "0.0002"},
               {"TREL_MANIFEST_API_URL", urls_["apiUrl"].get<std::string>()},
               {"CA_URL", urls_["caUrl"].get<std::string>()},
               {"SSL_CERT_FILE", urls_["trustFile"].get<std::string>()},
               {"TREL_SCANNER_CREDENTIALS", R"([{"username":"admin","password":"first-pw"},)"
                                            R"({"username":"service","password":"second-pw"}])"}},
       .workDir = dir_.Path("site")},
      dir_.Path("agent.out"), dir_.Path("agent.err"));
  ASSERT_TRUE(agent_);
  ASSERT_TRUE(eventually([&] { return !tt::ReadFile(dir_.Path("reports.log")).empty(); }, 60s))
      << tt::ReadFile(dir_.Path("agent.err"));
  agent_->Kill(SIGKILL);
  (void)agent_->Wait();

  const std::string firstReport = tt::ReadFile(dir_.Path("reports.log"));
  const Json report = Json::parse(firstReport.substr(0, firstReport.find('\n')));
  ASSERT_TRUE(report.is_array()) << report;
  ASSERT_EQ(report.size(), 3u) << report;
  EXPECT_EQ(report[0]["device_ip"], kGood);
  EXPECT_EQ(report[0]["manufacturer"], "Vorn");
  EXPECT_EQ(report[0]["media_block_info"][0]["IPAddress"], kGood);
  EXPECT_EQ(report[0]["certificate"][0]["subject_name"], "CN=SMS.good");
  EXPECT_EQ(report[0]["certificate"][0]["thumbprint"].get<std::string>().size(), 28u);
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

}  // namespace
}  // namespace trel::e2e
