// trel-sim lumo4 as the demo and other programs use it: a fake Lumo4 server in its own process,
// its state from a file that may change while it runs, every request logged.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "e2e_support.hpp"
#include "helpers/http/client.hpp"
#include "testkit/background_process.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/zip_archive.hpp"

namespace trel::e2e {
namespace {

namespace tt = trel::testkit;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// This test's device lives on 127.0.1.30.
class SimLumo4Test : public ::testing::Test {
 protected:
  // Runs before each test's body, so the condition is settled before any simulator process is
  // started.
  void SetUp() override { TREL_SKIP_UNLESS(tt::LowPortsRefused()); }
  // Writes the state, launches the simulator and returns once its address is known; Get works only
  // after that. It returns void because the ASSERT macros need it. The state file keeps its path,
  // so a test can rewrite it while the process runs.
  void Start(const Json& state, std::vector<std::string> extra = {}) {
    const std::string sim = env("TREL_SIM_BIN");
    ASSERT_FALSE(sim.empty()) << "trel-sim is needed";
    dir_.WriteFile("state.json", state.dump());
    std::vector<std::string> argv = {sim,          "lumo4",
                                     "--host",     "127.0.1.30",
                                     "--dir",      dir_.Path("device"),
                                     "--state",    dir_.Path("state.json"),
                                     "--requests", dir_.Path("requests.log"),
                                     "--url-file", dir_.Path("url.json")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sim_ = tt::BackgroundProcess::Start({.argv = argv}, dir_.Path("sim.out"), dir_.Path("sim.err"));
    ASSERT_TRUE(sim_);
    // The result of the wait is not checked here. If the file stays empty for 10 s, the parse
    // below, with exceptions turned off, yields a discarded value, and the object check then fails
    // with the simulator's own error output.
    eventually([&] { return !tt::ReadFile(dir_.Path("url.json")).empty(); }, 10s);
    auto where = Json::parse(tt::ReadFile(dir_.Path("url.json")), nullptr, false);
    ASSERT_TRUE(where.is_object()) << tt::ReadFile(dir_.Path("sim.err"));
    url_ = where["url"].get<std::string>();
    EXPECT_EQ(where["address"], "127.0.1.30");
  }
  // The path must begin with a slash: its first character is dropped before it is joined to the
  // base URL, so "/" asks for the base URL itself. A failed request is recorded as a test failure
  // and yields an empty Response, so the caller's checks still run.
  helpers::http::Response Get(const std::string& path, const std::string& auth = "") {
    auto req = helpers::http::NewRequest(base::Context::Background(), "GET", url_ + path.substr(1));
    EXPECT_TRUE(req);
    if (!auth.empty()) helpers::http::HeaderSet(req->header, "Authorization", auth);
    auto resp = helpers::http::DefaultClient()->Do(*req);
    EXPECT_TRUE(resp) << resp.error().What();
    return resp ? *resp : helpers::http::Response{};
  }

  // Members are destroyed in reverse order, so the process handle goes before the directory that
  // holds its state, logs and output.
  tt::TempDir dir_;
  std::unique_ptr<tt::BackgroundProcess> sim_;
  std::string url_;
};

TEST_F(SimLumo4Test, ServesItsStateFileAndFollowsItsChanges) {
  const std::string zip = tt::MakeZip({{"x_kdm_chain.pem", "chain"}});
  // Job j1 has two steps, and each read of it moves one step on: the first answer below is
  // "copying", the second "succeeded". An extra read in between would break that pair.
  Start({{"about", {{"sms", {{"softwareVersion", "4.9.9"}}}, {"mediaBlocks", Json::array()}}},
         {"cpls", {{{"id", "c1"}, {"name", "One"}}}},
         {"ingests",
          {{{"id", "j1"},
            {"steps", {{{"status", "copying"}, {"bytesTotal", 4}}, {{"status", "succeeded"}}}}}}},
         {"securityLog", "sec"},
         {"securityLogPartial", true},
         {"certificateZip", base::Base64Encode(zip)}});
  EXPECT_NE(Get("/").body.find("<title>Vorn Lumo</title>"), std::string::npos);
  EXPECT_EQ(Json::parse(Get("/api/v1/system/about").body)["sms"]["softwareVersion"], "4.9.9");
  // This read also proves that the first state was being served, so "Two" further down can only
  // come from the rewritten file.
  EXPECT_EQ(Json::parse(Get("/api/v1/media/cpls").body)["cpls"][0]["name"], "One");
  EXPECT_EQ(Json::parse(Get("/api/v1/ingests?id=j1").body)["ingests"][0]["status"], "copying");
  EXPECT_EQ(Json::parse(Get("/api/v1/ingests?id=j1").body)["ingests"][0]["status"], "succeeded");
  // The partial flag in the state is what turns the status into 206; the body is still the whole
  // configured text.
  auto log = Get("/api/v1/logs/security?start-timestamp=a");
  EXPECT_EQ(log.status, 206);
  EXPECT_EQ(log.body, "sec");
  // The archive is binary, so the JSON state carries it as Base64; the reply must be the decoded
  // bytes.
  EXPECT_EQ(Get("/api/v1/system/mediablock/certificates").body, zip);

  // Polled, since the running process picks up the new file in its own time and may answer "One"
  // until then.
  dir_.WriteFile("state.json", Json{{"cpls", {{{"id", "c2"}, {"name", "Two"}}}}}.dump());
  EXPECT_TRUE(eventually(
      [&] { return Json::parse(Get("/api/v1/media/cpls").body)["cpls"][0]["name"] == "Two"; },
      10s));

  std::vector<std::string> targets;
  std::istringstream lines(tt::ReadFile(dir_.Path("requests.log")));
  for (std::string line; std::getline(lines, line);)
    targets.push_back(Json::parse(line)["target"].get<std::string>());
  // Seven requests come before the rewrite and at least one poll after it, hence eight or more.
  // Index 4 is the second read of the job, its query string included.
  ASSERT_GE(targets.size(), 8u);
  EXPECT_EQ(targets[0], "/");
  EXPECT_EQ(targets[4], "/api/v1/ingests?id=j1");
}

TEST_F(SimLumo4Test, DemandsTheCredentialsItWasGiven) {
  Start(Json::object(), {"--username", "admin", "--password", "secret"});
  EXPECT_EQ(Get("/api/v1/system/about").status, 401);
  // Basic credentials are the Base64 form of name, colon and password.
  EXPECT_EQ(Get("/api/v1/system/about", "Basic " + base::Base64Encode("admin:secret")).status, 200);
  EXPECT_EQ(Get("/").status, 200);  // the index page is public
}

TEST_F(SimLumo4Test, RefusesABrokenStateFile) {
  const std::string sim = env("TREL_SIM_BIN");
  ASSERT_FALSE(sim.empty()) << "trel-sim is needed";
  // Well-formed JSON with a number where the jobs' list belongs, so the refusal concerns the
  // content and not the syntax.
  dir_.WriteFile("state.json", "{\"ingests\": 5}");
  // Run to its end instead of through Start, which would wait for an address and fail the test
  // without one.
  auto r = tt::RunProcess(
      {.argv = {sim, "lumo4", "--host", "127.0.1.30", "--dir", dir_.Root(), "--state",
                dir_.Path("state.json"), "--url-file", dir_.Path("url.json")},
       .timeout = 10s});
  EXPECT_EQ(r.exitCode, 1);
  // The exit code alone could stem from another failure; the message ties it to the state file.
  EXPECT_NE(r.err.find("is not a valid state"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trel::e2e
