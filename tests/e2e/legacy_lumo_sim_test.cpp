// trel-sim legacy-lumo as other tests and the demo use it: a fake legacy Lumo server on ports 80
// and 8080 of its own loopback address, scripted by a state file, found by the factory through
// its index page and driven through the real driver.
#include <gtest/gtest.h>

#include <chrono>

#include "e2e_support.hpp"
#include "helpers/http/client.hpp"
#include "sms/clientutil/factory.hpp"
#include "testkit/background_process.hpp"
#include "testkit/privileges.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::e2e {
namespace {

namespace tt = trel::testkit;
using namespace std::chrono_literals;

// This test's loopback address.
constexpr const char* kHost = "127.0.7.4";

// One simulator process and one client carry through the whole test, so the steps depend on their
// order: a result that a later line dereferences is checked with ASSERT, while plain value checks
// use EXPECT and let the rest run.
TEST(LegacyLumoSim, ServesTheFactoryAndTheDriverOnPorts80And8080) {
  // Binding port 80 can need privileges the test user lacks, in which case the test is skipped
  // rather than failed.
  TREL_SKIP_UNLESS(trel::testkit::LowPortsRefused());
  const std::string sim = env("TREL_SIM_BIN");
  ASSERT_FALSE(sim.empty()) << "trel-sim is needed";
  tt::TempDir dir;
  // The title repeats the CPL's id, and its path is relative to whatever share is browsed later.
  // The serial number, the frame count and the path all come back in the expectations below.
  dir.WriteFile("state.json", R"({
    "softwareVersion": "2.5.3", "serialNumber": "LL-42",
    "cpls": [{"id": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee", "name": "Feature_FTR",
              "fps": "24", "frames": "2400"}],
    "titles": [{"name": "Feature_FTR", "id": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
                "packageId": "11111111-2222-4333-8444-555555555555", "path": "Feature_FTR/"}]
  })");
  auto server = tt::BackgroundProcess::Start(
      {.argv = {sim, "legacy-lumo", "--address", kHost, "--state", dir.Path("state.json"),
                "--url-file", dir.Path("address")}},
      dir.Path("sim.out"), dir.Path("sim.err"));
  ASSERT_TRUE(server);
  // Start returns before the simulator is necessarily ready, so the address file serves as the
  // signal to go on. After five seconds without it the test stops and prints the simulator's
  // stderr.
  ASSERT_TRUE(eventually([&] { return !tt::ReadFile(dir.Path("address")).empty(); }, 5s))
      << tt::ReadFile(dir.Path("sim.err"));
  EXPECT_EQ(tt::ReadFile(dir.Path("address")), std::string(kHost) + "\n");

  auto req = helpers::http::NewRequest(base::Context::Background(), "GET",
                                       "http://" + std::string(kHost) + "/");
  ASSERT_TRUE(req);
  auto index = helpers::http::DefaultClient()->Do(*req);
  ASSERT_TRUE(index) << index.error().What();
  EXPECT_NE(index->body.find("UI/Status.aspx"), std::string::npos) << index->body;

  // Only the host is passed, with no model or port, so the model checked next has to come from
  // detection.
  auto client = sms::clientutil::NewClientContext(base::Context::Background(), kHost, {});
  ASSERT_TRUE(client) << client.error().What();
  EXPECT_EQ((*client)->GetServerModel(), sms::ServerModel::ServerModelVornLegacyLumo);
  auto info = (*client)->GetInfo(base::Context::Background());
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->MediaBlocks.at(0).SerialNumber, "LL-42");
  auto cpls = (*client)->ListCPLs(base::Context::Background());
  ASSERT_TRUE(cpls) << cpls.error().What();
  ASSERT_EQ(cpls->size(), 1u);
  // 2400 frames at 24 fps make 100 seconds.
  EXPECT_EQ(cpls->at(0).Duration, 100s);

  auto share = helpers::URL::Parse("ftp://u:p@127.0.0.1:2121/pkgs");
  ASSERT_TRUE(share);
  auto entities = (*client)->EnumerateIngestableEntities(base::Context::Background(), *share, {});
  ASSERT_TRUE(entities) << entities.error().What();
  ASSERT_EQ(entities->size(), 1u);
  // The title's path is joined to the share's with one slash, keeping the credentials, the port
  // and the trailing slash.
  EXPECT_EQ(entities->at(0).URL.String(), "ftp://u:p@127.0.0.1:2121/pkgs/Feature_FTR/");
  auto id = (*client)->IngestEntity(base::Context::Background(), entities->at(0));
  ASSERT_TRUE(id) << id.error().What();
  auto status = (*client)->GetIngestStatus(base::Context::Background(), *id);
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(status->State, "ingesting");
  ASSERT_TRUE((*client)->CancelIngest(base::Context::Background(), *id));
  // The id must stay valid after cancelling, since the same one is queried again.
  status = (*client)->GetIngestStatus(base::Context::Background(), *id);
  ASSERT_TRUE(status) << status.error().What();
  EXPECT_EQ(status->State, "cancelled");
  ASSERT_TRUE((*client)->Close());
  server->Kill(SIGTERM);
  // Wait gives a negative signal number for a process killed by a signal, so 0 means the simulator
  // handled SIGTERM and exited by itself.
  EXPECT_EQ(server->Wait(), 0);

  // A state file that is not JSON is refused before anything listens.
  dir.WriteFile("bad.json", "{");
  tt::ProcessResult bad = tt::RunProcess(
      {.argv = {sim, "legacy-lumo", "--address", kHost, "--state", dir.Path("bad.json")}});
  EXPECT_EQ(bad.exitCode, 2) << bad.err;
  EXPECT_NE(bad.err.find("bad.json"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace trel::e2e
