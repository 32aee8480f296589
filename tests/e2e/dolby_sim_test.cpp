// trel-sim dolby as other tests and the demo use it: a fake Dolby server on port 80 of its own
// loopback address, scripted by a state file, driven through the real driver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "helpers/http/client.hpp"
#include "sms/dolby/client.hpp"
#include "testkit/background_process.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::e2e {
namespace {

namespace tt = trel::testkit;
using namespace std::chrono_literals;

// This test's loopback address.
constexpr const char* kHost = "127.0.2.3";

TEST(DolbySim, ServesTheDriverOnPort80) {
  TREL_SKIP_UNLESS(trel::testkit::LowPortsRefused());
  const char* sim = std::getenv("TREL_SIM_BIN");
  ASSERT_NE(sim, nullptr) << "trel-sim is needed";
  tt::TempDir dir;
  dir.WriteFile("state.json", R"({
    "productName": "IMS3000", "serialNumber": "SN-42", "mainSoftwareVersion": "3.4",
    "cpls": [{"uuid": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "contentTitleText": "Feature_FTR",
              "durationEdits": 2400, "numerator": 24, "denominator": 1}],
    "certificateLists": [[{"title": "jp2k smpte", "cert": "PEM"}]],
    "faults": {"GetShowStatus": ""}
  })");
  auto server = tt::BackgroundProcess::Start(
      {.argv = {sim, "dolby", "--address", kHost, "--username", "operator", "--password", "pw",
                "--state", dir.Path("state.json"), "--url-file", dir.Path("address")}},
      dir.Path("sim.out"), dir.Path("sim.err"));
  ASSERT_TRUE(server);
  std::string address;
  for (int i = 0; i < 200 && address.empty(); i++) {
    address = tt::ReadFile(dir.Path("address"));
    if (address.empty()) std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(address, std::string(kHost) + ":80\n") << tt::ReadFile(dir.Path("sim.err"));

  // The index page names the family, as model detection expects.
  auto req = helpers::http::NewRequest(base::Context::Background(), "GET",
                                       "http://" + std::string(kHost) + "/");
  ASSERT_TRUE(req);
  auto index = helpers::http::DefaultClient()->Do(*req);
  ASSERT_TRUE(index) << index.error().What();
  EXPECT_NE(index->body.find("<title>Dolby"), std::string::npos) << index->body;

  auto client = sms::dolby::NewClientContext(base::Context::Background(), kHost,
                                             {{"username", "operator"}, {"password", "pw"}});
  ASSERT_TRUE(client) << client.error().What();
  auto info = (*client)->GetInfo(base::Context::Background());
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->Model, "IMS3000");
  EXPECT_EQ(info->MediaBlocks.at(0).SerialNumber, "SN-42");
  auto cpls = (*client)->ListCPLs(base::Context::Background());
  ASSERT_TRUE(cpls) << cpls.error().What();
  ASSERT_EQ(cpls->size(), 1u);
  EXPECT_EQ(cpls->at(0).Duration, 100s);
  auto certs = (*client)->GetCertificates(base::Context::Background(),
                                          sms::CertificateType::CertificateTypeSHA256);
  ASSERT_TRUE(certs);
  EXPECT_EQ(*certs, std::vector<std::string>{"PEM"});
  // A fault with an empty fault text is a fault all the same.
  auto playback = (*client)->GetPlaybackStatus(base::Context::Background());
  ASSERT_FALSE(playback);
  EXPECT_EQ(playback.error().What(),
            "error unmarshalling GetShowStatusResponse: [soapenv:Client]:  | Detail: ");
  ASSERT_TRUE((*client)->Close());

  auto wrong = sms::dolby::NewClientContext(base::Context::Background(), kHost,
                                            {{"username", "operator"}, {"password", "nope"}});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().What().find("invalid credentials"), std::string::npos);
  server->Kill(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
}

}  // namespace
}  // namespace trel::e2e
