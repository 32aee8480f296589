#include "discover/network_scanner.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/time_scale.hpp"
#include "runtime/manual_clock.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/test_certificates.hpp"

namespace trel::discover {
namespace {

using testkit::Reply;

// A playback server as the scanner sees it: fixed answers, certificates made for the test.
class StubServer : public sms::Client {
 public:
  explicit StubServer(std::vector<std::string> pems, bool certificatesFail = false)
      : sms::Client(sms::ServerModel::ServerModelVornLumo4),
        pems_(std::move(pems)),
        certificatesFail_(certificatesFail) {}
  base::Result<sms::ServerInfo> GetInfo(const base::Context&) override {
    return sms::ServerInfo{.Manufacturer = "Vorn",
                           .Model = "Lumo4",
                           .SoftwareVersion = "4.2.1",
                           .MediaBlocks = {{"1.0", "MB-7", "10.0.0.7"}}};
  }
  base::Result<std::vector<std::string>> GetCertificates(const base::Context&,
                                                         sms::CertificateType) override {
    if (certificatesFail_) return base::Fail(sms::ErrCertificateNotAvailable);
    return pems_;
  }

 private:
  std::vector<std::string> pems_;
  bool certificatesFail_;
};

// One fresh key is passed both as the subject's key and as the second argument. The calls borrow
// raw pointers, so key and cert must live until the PEM text has been made.
std::string certificatePem(const std::string& cn) {
  base::PkeyPtr key = testkit::GenerateTestKey(testkit::KeyKind::kP256);
  base::X509Ptr cert =
      testkit::IssueTestCertificate({.commonNames = {cn}, .subjectKey = key.get()}, key.get());
  return testkit::CertificatePem(cert.get());
}

class Scanner : public ::testing::Test {
 protected:
  // Addresses the stand-in factory knows, with the only password each accepts.
  struct Device {
    std::string password;
    std::vector<std::string> pems;
    bool certificatesFail = false;
    bool stalls = false;  // identification waits as long as its context lets it
  };

  NetworkScanner scanner(base::Duration budget = std::chrono::minutes(3)) {
    NetworkScannerOptions opts{.Secrets = {{"admin", "first-secret"}, {"service", "second-secret"}},
                               .HTTPClient = helpers::http::DefaultClient(),
                               .TDLHost = cloud_.URL("/api"),
                               .DeviceBudget = budget};
    return NetworkScanner(
        opts, log::Logger(logs_.sink()),
        [this](const base::Context& ctx, const std::string& address, const sms::Options& options) {
          auto it = devices_.find(address);
          if (it == devices_.end()) {
            return base::Result<sms::ClientPtr>(
                base::Fail(base::Error::New("couldn't detect server model")));
          }
          if (it->second.stalls) {
            (void)ctx.WaitFor(std::chrono::seconds(10));
            return base::Result<sms::ClientPtr>(
                base::Fail(ctx.Err().value_or(base::Error::New("stall outlived the test"))));
          }
          if (options.at("password") != it->second.password) {
            return base::Result<sms::ClientPtr>(base::Fail(base::Error::New("login refused")));
          }
          return base::Result<sms::ClientPtr>(
              std::make_unique<StubServer>(it->second.pems, it->second.certificatesFail));
        });
  }
  size_t linesWith(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : logs_.Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<testkit::RecordedRequest> posts() const {
    std::vector<testkit::RecordedRequest> out;
    for (const auto& r : cloud_.Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  testkit::FakeHttpServer cloud_;
  log::MemorySink logs_;
  std::map<std::string, Device> devices_;
};

TEST_F(Scanner, ReportsOnlyTheDevicesItCouldRead) {
  const std::string pem = certificatePem("SMS.server");
  devices_["127.0.6.1"] = {"second-secret", {pem}};
  devices_["127.0.6.3"] = {"first-secret", {pem}, /*certificatesFail=*/true};
  // The list calls device 1 an L4 while the stub answers Lumo4; the report must carry the server's
  // own answer. Device 2 is listed here but not in devices_.
  cloud_.Script(
      "GET", "/api/discover/device/list",
      {Reply::JSON(
          R"([{"name":"1","manufacturer":"Vorn","model_number":"L4","device_ip":"127.0.6.1"},
                                 {"name":"2","device_ip":"127.0.6.2"},
                                 {"name":"3","device_ip":"127.0.6.3"}])")});
  cloud_.Script("POST", "/api/discover/devices", {Reply::Status(201)});

  ASSERT_TRUE(scanner().Scan(base::Context::Background()));

  ASSERT_EQ(posts().size(), 1u);
  const auto report = nlohmann::ordered_json::parse(posts()[0].body);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["device_ip"], "127.0.6.1");
  EXPECT_EQ(report[0]["manufacturer"], "Vorn");
  EXPECT_EQ(report[0]["model_number"], "Lumo4");
  EXPECT_EQ(report[0]["software_version"], "4.2.1");
  EXPECT_EQ(report[0]["media_block_info"][0]["SerialNumber"], "MB-7");
  EXPECT_EQ(report[0]["certificate"][0]["subject_name"], "CN=SMS.server");
  std::vector<std::string> keys;
  for (const auto& [k, v] : report[0].items()) keys.push_back(k);
  // ordered_json keeps the keys as they stood in the body, so this pins their order as well as
  // their names; a JSON type that sorts its keys would hide a change of order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"device_ip", "manufacturer", "model_number",
                                      "media_block_info", "software_version", "certificate"}));
  // The silent device: one failure per credential pair, then one for the device.
  EXPECT_EQ(linesWith("failed.to.create.sms.client"), 2u + 1u);  // .1 refused the first pair
  EXPECT_EQ(linesWith("failed.to.identify.server"), 1u);
  EXPECT_EQ(linesWith("failed.to.get.certificates"), 1u);
  // One line for each device's try with the first pair, the successful one on .3 included; the two
  // failures alone would give 2.
  EXPECT_EQ(linesWith("secret=admin"), 3u);
  EXPECT_EQ(logs_.Text().find("first-secret"), std::string::npos);
  EXPECT_EQ(logs_.Text().find("second-secret"), std::string::npos);
}

TEST_F(Scanner, NothingReadIsReportedAsNull) {
  // The first pass gets an empty list, the second a device that no credential opens. Both must
  // post the JSON value null, not an empty array, and the single scripted POST reply serves both.
  cloud_.Script("GET", "/api/discover/device/list",
                {Reply::JSON("[]"), Reply::JSON(R"([{"device_ip":"127.0.6.9"}])")});
  cloud_.Script("POST", "/api/discover/devices", {Reply::Status(200)});
  ASSERT_TRUE(scanner().Scan(base::Context::Background()));
  ASSERT_TRUE(scanner().Scan(base::Context::Background()));
  ASSERT_EQ(posts().size(), 2u);
  EXPECT_EQ(posts()[0].body, "null");
  EXPECT_EQ(posts()[1].body, "null");
}

// A device that stalls its identification costs the pass its budget: the credential pairs left
// are not tried, the budget names the device and the step, and the next device is read.
TEST_F(Scanner, AStallingDeviceCostsItsBudgetAndThePassGoesOn) {
  devices_["127.0.6.1"] = {"first-secret", {}, false, /*stalls=*/true};
  devices_["127.0.6.2"] = {"second-secret", {certificatePem("SMS.next")}};
  cloud_.Script("GET", "/api/discover/device/list",
                {Reply::JSON(R"([{"device_ip":"127.0.6.1"},{"device_ip":"127.0.6.2"}])")});
  cloud_.Script("POST", "/api/discover/devices", {Reply::Status(200)});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(scanner(std::chrono::milliseconds(300)).Scan(base::Context::Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  ASSERT_EQ(posts().size(), 1u);
  const auto report = nlohmann::json::parse(posts()[0].body);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["device_ip"], "127.0.6.2");
  EXPECT_EQ(linesWith("msg=device.budget.spent ipAddress=127.0.6.1 step=identifying.server "
                      "error=\"budget of 300ms spent: context deadline exceeded\""),
            1u);
  EXPECT_EQ(linesWith("error=\"not tried: context deadline exceeded\""), 1u);
  EXPECT_EQ(linesWith("failed.to.create.sms.client"), 2u + 1u);  // .2 refused the first pair
}

// A site without devices may get null for its list: an empty list, and an empty report.
TEST_F(Scanner, ANullDeviceListIsAnEmptyOne) {
  cloud_.Script("GET", "/api/discover/device/list", {Reply::JSON("null")});
  cloud_.Script("POST", "/api/discover/devices", {Reply::Status(200)});
  ASSERT_TRUE(scanner().Scan(base::Context::Background()));
  ASSERT_EQ(posts().size(), 1u);
  EXPECT_EQ(posts()[0].body, "null");
}

// The device list stays one line whatever the names hold.
TEST_F(Scanner, DeviceListIsPrintedOnOneLineWithControlCharactersEscaped) {
  cloud_.Script(
      "GET", "/api/discover/device/list",
      {Reply::JSON(
          R"([{"name":"Screen\n2","manufacturer":"\u001b[2J\t\u007f","model_number":"L\u00e9","device_ip":"127.0.6.9"}])")});
  cloud_.Script("POST", "/api/discover/devices", {Reply::Status(200)});
  ::testing::internal::CaptureStdout();
  const base::Status scanned = scanner().Scan(base::Context::Background());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(scanned);
  EXPECT_EQ(out, "[{Screen\\n2 \\x1b[2J\\t\\x7f L\u00e9 127.0.6.9}]\n");
}

TEST_F(Scanner, FailedListOrReportEndsThePassWithTheServersText) {
  cloud_.Script("GET", "/api/discover/device/list", {Reply::Status(404, "no such site")});
  auto st = scanner().Scan(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "response was not successful 404: no such site");
  // A failed list must stop the pass before the report, since a null report would read like a site
  // with no devices.
  EXPECT_TRUE(posts().empty());

  cloud_.Script("GET", "/api/discover/device/list", {Reply::JSON("[]")});
  cloud_.Script("POST", "/api/discover/devices", {Reply::Status(500)});
  st = scanner().Scan(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "response was not successful 500: 500 Internal Server Error");
  EXPECT_EQ(linesWith("failed.to.send.device.info"), 1u);
}

TEST(ScannerCredentials, ListOfPairsOrAnErrorWithoutPasswords) {
  auto ok = ParseScannerCredentials(
      "V", R"([{"username":"a","password":"p1"},{"username":"b","password":""}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].Username, "b");
  EXPECT_TRUE(ParseScannerCredentials("V", "[]")->empty());
  // In order: no text, an object instead of a list, a missing password, a number as password, a
  // string as element, and a list without its closing bracket. The last two contain secret-pw,
  // which would show up if the error quoted its input.
  for (const char* bad : {"", "{}", R"([{"username":"a"}])", R"([{"username":"a","password":7}])",
                          R"(["secret-pw"])", "[{\"username\":\"a\",\"password\":\"secret-pw\"}"}) {
    SCOPED_TRACE(bad);
    auto r = ParseScannerCredentials("TREL_SCANNER_CREDENTIALS", bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find("TREL_SCANNER_CREDENTIALS"), std::string::npos);
    EXPECT_EQ(r.error().What().find("secret-pw"), std::string::npos);
  }
}

// Authentication is retried at the next pass and kept once it succeeded; every pass waits first.
TEST(PeriodicScan, RetriesAuthenticationAtTheNextPass) {
  testkit::FakeHttpServer cloud;
  cloud.Script("GET", "/discover/device/list", {Reply::JSON("[]")});
  cloud.Script("POST", "/discover/devices", {Reply::Status(200)});
  log::MemorySink logs;
  int attempts = 0;
  std::mt19937_64 random(7);
  auto clock = std::make_shared<runtime::ManualClock>();
  periodicScan(
      base::Context::Background(), log::Logger(logs.sink()), {.TDLHost = cloud.URL()},
      [](const base::Context&, const std::string&, const sms::Options&) {
        return base::Result<sms::ClientPtr>(base::Fail(base::Error::New("unused")));
      },
      [&](const base::Context&) -> base::Result<std::shared_ptr<const helpers::http::Client>> {
        if (++attempts == 1) return base::Fail(base::Error::New("ca unreachable"));
        return helpers::http::DefaultClient();
      },
      *clock, &random, /*passes=*/3);
  const std::vector<base::Duration> waits = clock->Sleeps();
  ASSERT_EQ(waits.size(), 3u);  // the first pass waits too
  for (base::Duration d : waits) {
    EXPECT_GE(d, base::Duration(0));
    EXPECT_LE(d, base::Scaled(std::chrono::minutes(59)));
    EXPECT_EQ(d % base::Scaled(std::chrono::minutes(1)), base::Duration(0));
  }
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(cloud.Count("/discover/devices"), 2);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("error.authenticating.client"), std::string::npos);
  EXPECT_NE(text.find("msg=\"waiting for next iteration\" sleep_duration="), std::string::npos);
}

}  // namespace
}  // namespace trel::discover
