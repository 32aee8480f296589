// The site agents as a site runs them: FleetConfig against the simulated fleet configuration
// service (mutual TLS, pre-signed file URLs), inventory-agent against the simulated inventory
// service, path-finder with a recording stand-in for dig and with the real dig.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "e2e_support.hpp"
#include "testkit/background_process.hpp"
#include "testkit/fake_ca.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace tt = trel::testkit;

using trel::e2e::countOf;
using trel::e2e::env;
using trel::e2e::eventually;
using trel::e2e::exists;

// A trailing newline adds no empty last element and an empty text gives an empty vector, so the
// size is the number of lines written. posts() and the dig record checks rely on that.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// EVP_Digest sets len to the digest's real length, 32 bytes for SHA-256, and only that part of the
// larger buffer is encoded.
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return trel::base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Every sleep_duration an agent logged, in milliseconds.
std::vector<double> pauses(const std::string& log) {
  std::vector<double> out;
  // The iterator below keeps a pointer to this regex, so it must outlive the loop; static also
  // compiles it once. Only a duration with a single unit matches: "1m30s" would be left out.
  static const std::regex kPause(R"(sleep_duration=([0-9.]+)(ms|s|µs))");
  for (std::sregex_iterator it(log.begin(), log.end(), kPause), end; it != end; ++it) {
    double v = std::stod((*it)[1]);
    // Brings the three units to milliseconds: "1.5s" gives 1500, "6ms" gives 6 and "250µs" gives
    // 0.25.
    out.push_back((*it)[2] == "s" ? v * 1000 : (*it)[2] == "ms" ? v : v / 1000);
  }
  return out;
}

// A trel agent or simulator in the background, its outputs in files of the test's folder.
class Runner {
 public:
  // Keeps a reference, not a copy: the folder must outlive the Runner, so owners declare the
  // TempDir first.
  explicit Runner(const tt::TempDir& dir) : dir_(dir) {}
  void Start(const std::string& name, const tt::ProcessOptions& options) {
    // A name used again replaces the earlier process handle and has the same output paths, so
    // tests that restart an agent stop it first and remove the files whose old content would
    // count.
    procs_[name] = tt::BackgroundProcess::Start(options, Out(name), Err(name));
    // A fatal assertion returns from Start only, not from the test that called it.
    ASSERT_TRUE(procs_[name]) << name;
  }
  // The name must have been started before, because operator[] on an unknown one yields a null
  // pointer. SIGKILL leaves the agent no chance to write closing log lines, and Wait returns once
  // it has ended, so the files can then be read as final.
  void Stop(const std::string& name) {
    procs_[name]->Kill(SIGKILL);
    procs_[name]->Wait();
  }
  bool Running(const std::string& name) { return procs_[name]->Running(); }
  std::string Out(const std::string& name) const { return dir_.Path(name + ".out"); }
  std::string Err(const std::string& name) const { return dir_.Path(name + ".err"); }
  std::string Log(const std::string& name) const { return tt::ReadFile(Err(name)); }
  std::string Stdout(const std::string& name) const { return tt::ReadFile(Out(name)); }
  // Starts a simulator subcommand and returns what its url file says.
  json Sim(const std::string& name, std::vector<std::string> args) {
    // Builds the command line around the caller's options: for "inventory" it becomes the
    // simulator binary, "inventory", the options, then --url-file and its path.
    args.insert(args.begin(), {env("TREL_SIM_BIN"), name});
    args.insert(args.end(), {"--url-file", dir_.Path(name + ".json")});
    Start(name, {.argv = args});
    // The url file is the sign that the simulator is up; its name derives from the subcommand.
    // This is an EXPECT because fatal assertions need a function returning void.
    EXPECT_TRUE(eventually([&] { return exists(dir_.Path(name + ".json")); }, 20s)) << Log(name);
    return json::parse(tt::ReadFile(dir_.Path(name + ".json")));
  }

 private:
  const tt::TempDir& dir_;
  std::map<std::string, std::unique_ptr<tt::BackgroundProcess>> procs_;
};

// Common ground of all agent tests: a temporary folder with a "site" folder in it, which serves as
// the agent's working directory. Relative paths in agent messages, such as state/config, are
// therefore below site.
class SiteAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env("TREL_BIN").empty());
    ASSERT_FALSE(env("TREL_SIM_BIN").empty()) << "trel-sim is needed";
    std::filesystem::create_directories(site);
  }
  // The order of these members matters: site and run are built from dir, and on destruction the
  // Runner with its process handles goes before the folder they write to.
  tt::TempDir dir;
  std::string site = dir.Path("site");
  Runner run{dir};
};

// ---------------------------------------------------------------------------------------------
// FleetConfig

class FleetConfigAgent : public SiteAgent {
 protected:
  void SetUp() override {
    // The files the agent writes are checked for group 2006, which a process can assign only with
    // the right privilege or membership. The check comes first, so that a skipped test starts no
    // simulator.
    TREL_SKIP_UNLESS(tt::GroupRefused(2006));
    SiteAgent::SetUp();
    std::filesystem::create_directories(dir.Path("files"));
    std::filesystem::create_directories(dir.Path("sim"));
    std::filesystem::create_directories(site + "/state/config/vt-agent-key");
    // The apps file named here does not exist yet. publish() creates it later, which lets a test
    // watch the agent while the service has no record.
    urls = run.Sim("fleet-config",
                   {"--dir", dir.Path("sim"), "--apps", dir.Path("apps.json"), "--files",
                    dir.Path("files"), "--requests", dir.Path("requests.log")});
  }
  // The "container" value selects the key layout under state/config/vt-agent-key. The time scale
  // shrinks the agent's waits a thousandfold, so a minute takes 60 ms.
  void startAgent() {
    run.Start("agent", {.argv = {env("TREL_BIN"), "FleetConfig"},
                        .env = {{"container", "k3s"},
                                {"CA_URL", urls["caUrl"].get<std::string>()},
                                {"CONFIG_LINK_URL", urls["configUrl"].get<std::string>()},
                                {"SSL_CERT_FILE", urls["trustFile"].get<std::string>()},
                                {"TREL_TIME_SCALE", "0.001"}},
                        .workDir = site});
  }
  void publish(const json& apps) {
    // Written under another name and then renamed, so the simulator reads either the old record or
    // the new one, not half of one. The unnamed stream is destroyed at the end of this statement,
    // which flushes the content before the rename.
    std::ofstream(dir.Path("apps.json.tmp")) << apps.dump();
    ASSERT_EQ(std::rename(dir.Path("apps.json.tmp").c_str(), dir.Path("apps.json").c_str()), 0);
  }
  // Replaces the object by rename, as publish() does, since the agent may download it at any
  // moment. A failing rename throws and ends the test.
  void serve(const std::string& object, const std::string& content) {
    std::ofstream(dir.Path("files/" + object + ".tmp")) << content;
    std::filesystem::rename(dir.Path("files/" + object + ".tmp"), dir.Path("files/" + object));
  }
  // The added newline keeps a longer line from counting: "GET /files player.json" does not match a
  // request for "player.json.tmp".
  int requests(const std::string& line) {
    return countOf(tt::ReadFile(dir.Path("requests.log")), line + "\n");
  }
  // Waits until the agent has listed the record `n` more times.
  void passes(int n) {
    // Counts from the present number, so earlier listings do not satisfy the wait. The last
    // listing only opens its pass: after passes(3) the third one may still be at work.
    const int now = requests("GET /config-files");
    ASSERT_TRUE(eventually([&] { return requests("GET /config-files") >= now + n; }))
        << run.Log("agent");
  }
  json urls;
  const std::string configDir = site + "/state/config";
  // Built from configDir, which has to stay declared above it.
  const std::string player = configDir + "/player/config/config.json";
};

TEST_F(FleetConfigAgent, KeepsFilesCurrentAndReplacesThemOnlyWithVerifiedContent) {
  startAgent();  // before the service has a record: its first requests fail and it backs off
  ASSERT_TRUE(eventually([&] {
    return countOf(run.Log("agent"), "Failed to fetch manifest and send status") >= 2;
  })) << run.Log("agent");
  // Both objects are in place before the record that names them, so the first listing can already
  // be acted on.
  serve("player.json", "{\"volume\": 3}\n");
  serve("tms.ini", "[tms]\nport=8080\n");
  // No "hash" here, so the one the agent sees comes from the service and follows the served bytes.
  // The upper-case format must still give a file called config.json.
  json playerApp = {{"appId", "1c5f4b7d-2b3c-4d4e-9f00-112233445566"},
                    {"appName", "player"},
                    {"format", "JSON"},
                    {"rootPath", "player"},
                    {"file", "player.json"}};
  // The leading slash of "/tms" must still land below state/config. The third path climbs three
  // levels from site/state/config, through state and site, and would end in "escape" beside the
  // site folder.
  json apps = {playerApp,
               {{"appName", "tms"}, {"format", "ini"}, {"rootPath", "/tms"}, {"file", "tms.ini"}},
               {{"appName", "escape"},
                {"format", "json"},
                {"rootPath", "../../../escape"},
                {"file", "tms.ini"}}};
  publish(apps);
  ASSERT_TRUE(eventually([&] { return tt::ReadFile(player) == "{\"volume\": 3}\n"; }))
      << run.Log("agent");
  EXPECT_TRUE(eventually(
      [&] { return tt::ReadFile(configDir + "/tms/config/config.ini") == "[tms]\nport=8080\n"; }));
  for (const auto& [path, mode] :
       {std::pair{configDir + "/player/config", 0755u}, std::pair{player, 0744u},
        std::pair{configDir + "/tms/config/config.ini", 0744u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_gid, 2006u) << path;
    // The mask keeps the setuid, setgid and sticky bits, so the comparison also fails if one of
    // them is set.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  // The k3s layout: the key under vt-agent-key, nothing written outside the directory.
  EXPECT_TRUE(exists(configDir + "/vt-agent-key/secretKey.pem"));
  EXPECT_FALSE(exists(site + "/secretKey.pem"));
  // One candidate for each depth at which the climb could have been cut: three, two or one level
  // up from state/config.
  for (const auto& p : {dir.Path("escape"), site + "/escape", site + "/state/escape"})
    EXPECT_FALSE(exists(p)) << p;
  // The pass logs the skipped application in the order of the record, after the files above.
  EXPECT_TRUE(eventually([&] {
    return run.Log("agent").find("appName=escape rootPath=../../../escape") != std::string::npos;
  })) << run.Log("agent");

  // A file that matches is not fetched again.
  passes(3);
  // The count covers the whole log, so it is the first download alone, despite the passes since.
  EXPECT_EQ(requests("GET /files player.json"), 1);
  EXPECT_THAT(run.Log("agent"), HasSubstr("File already exists and hash matches, skipping"));

  // New content, new hash: fetched again.
  serve("player.json", "{\"volume\": 7}\n");
  // Only the served bytes changed and the record was not published again: the new hash in the
  // listing is what makes the agent download.
  ASSERT_TRUE(eventually([&] { return tt::ReadFile(player) == "{\"volume\": 7}\n"; }));
  EXPECT_EQ(requests("GET /files player.json"), 2);

  // The service lists a hash the bytes do not have: the old file stays, every pass retries.
  const std::string want = sha256("{\"volume\": 9}\n");
  playerApp["hash"] = want;
  // The array holds its own copy of playerApp, so adding the hash to the variable alone would not
  // change what is published.
  apps[0] = playerApp;
  publish(apps);
  passes(3);
  EXPECT_EQ(tt::ReadFile(player), "{\"volume\": 7}\n");
  // Two downloads were counted before. Of the three listings waited for, the last may not have
  // reached its download yet, so two more are required: 2 + 2 = 4.
  EXPECT_GE(requests("GET /files player.json"), 4);
  // The service still hands out the bytes with volume 7, so their hash is the actual one in the
  // message and the pinned hash is the expected one.
  EXPECT_THAT(run.Log("agent"),
              HasSubstr("downloaded file state/config/player/config/config.json has SHA-256 " +
                        sha256("{\"volume\": 7}\n") + ", expected " + want));
  // Now the bytes fit the pinned hash, and a retry succeeds without another publish().
  serve("player.json", "{\"volume\": 9}\n");
  ASSERT_TRUE(eventually([&] { return tt::ReadFile(player) == "{\"volume\": 9}\n"; }));
  // No temporary file is left beside the configuration file.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(configDir + "/player/config"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  EXPECT_TRUE(run.Running("agent"));
}

TEST_F(SiteAgent, FleetConfigRetriesAuthenticationWhileTheAuthorityIsDown) {
  // The authority is started only to obtain a well-formed URL, then stopped, so that nothing
  // answers there.
  tt::FakeCA ca(dir.Root());
  const std::string caUrl = ca.URL();
  ca.Stop();
  run.Start("agent", {.argv = {env("TREL_BIN"), "FleetConfig"},
                      .env = {{"container", std::nullopt},
                              {"CA_URL", caUrl},
                              {"TREL_TIME_SCALE", "0.0001"}},  // 10 minutes: 60 ms
                      .workDir = site});
  ASSERT_TRUE(eventually([&] {
    // Three messages show that the agent keeps retrying and does not give up after the first
    // failure.
    return countOf(run.Log("agent"), "Authentication failed, retrying in 10 minutes") >= 3;
  })) << run.Log("agent");
  EXPECT_TRUE(run.Running("agent"));
  // Without "container" the key is the bare file name in the working directory.
  EXPECT_TRUE(exists(site + "/secretKey.pem"));
  EXPECT_THAT(run.Log("agent"), HasSubstr("msg=\"Error fetching namespace\""));
}

// ---------------------------------------------------------------------------------------------
// inventory-agent

class InventoryAgent : public SiteAgent {
 protected:
  json startService(const std::string& status = "200") {
    std::filesystem::create_directories(dir.Path("sim"));
    return run.Sim("inventory", {"--dir", dir.Path("sim"), "--posts", dir.Path("posts.log"),
                                 "--status", status});
  }
  // The name chooses the process's log files, so several runs in one test keep their logs apart
  // while sharing the site folder and its key.
  void startAgent(const json& urls, const std::string& name = "agent") {
    run.Start(name, {.argv = {env("TREL_BIN"), "inventory-agent", "-ca",
                              urls["caUrl"].get<std::string>()},
                     .env = {{"NODE_NAME", "node-7"},
                             {"TREL_INVENTORY_URL", urls["inventoryUrl"].get<std::string>()},
                             {"TREL_TIME_SCALE", "0.0001"}},
                     .workDir = site});
  }
  // Each line of the log is an envelope with the content type and a "body" string. The body is the
  // posted document itself and has to be parsed a second time.
  std::vector<json> posts() {
    std::vector<json> out;
    for (const std::string& line : lines(tt::ReadFile(dir.Path("posts.log"))))
      out.push_back(json::parse(line));
    return out;
  }
  // Runs an agent until `n` more documents were posted, then stops it.
  void runUntilPosted(const json& urls, const std::string& name, size_t n) {
    // The target is relative to what earlier runs posted: with 3 documents present and n = 2, the
    // wait ends at 5.
    const size_t before = posts().size();
    startAgent(urls, name);
    ASSERT_TRUE(eventually([&] { return posts().size() >= before + n; })) << run.Log(name);
    run.Stop(name);
  }
  std::string keyFile = site + "/state/common-data/secretKey.pem";
};

TEST_F(InventoryAgent, PostsTheRecordWithAStableClientIdentifier) {
  const json urls = startService();
  std::filesystem::create_directories(site + "/state/common-data");
  std::filesystem::create_directories(site + "/state/vorn-trel/vta");
  std::ofstream(site + "/state/vorn-trel/vta/serial.txt") << "SN-0042\n";
  // Both runs use the same site folder, so the second finds the key the first one made. That is
  // what must keep the client identifier stable across restarts.
  runUntilPosted(urls, "first", 3);
  runUntilPosted(urls, "second", 2);

  const std::vector<json> all = posts();
  std::set<std::string> clientIds;
  for (const json& post : all) {
    EXPECT_EQ(post["contentType"], "application/json");
    // ordered_json keeps the order in which the keys were sent. Plain json sorts them, which would
    // put clientId first and make the order check below meaningless.
    const auto doc = nlohmann::ordered_json::parse(post["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"nodeName", "serial", "theatreId", "clientId",
                                              "systemInfo"}));
    EXPECT_EQ(doc["nodeName"], "node-7");
    // The serial is sent as the file holds it, including its final newline.
    EXPECT_EQ(doc["serial"], "SN-0042\n");
    EXPECT_EQ(doc["theatreId"], "");
    clientIds.insert(doc["clientId"]);
    const auto& info = doc["systemInfo"];
    EXPECT_EQ(info["node"].dump(), "{}");
    // The exact text also depends on the kept key order; sorted keys would put timestamp before
    // version.
    EXPECT_EQ(info["sysinfo"].dump(), R"({"version":"","timestamp":"0001-01-01T00:00:00Z"})");
    EXPECT_TRUE(info["product"].contains("uuid"));
    // A machine may have no storage or network entries to report. The list must then be absent,
    // not present and empty.
    for (const char* list : {"storage", "network"}) {
      if (info.contains(list)) {
        EXPECT_FALSE(info[list].empty()) << list << " sent empty";
      }
    }
  }
  // Fatal, because the first element is dereferenced below and an empty set has none.
  ASSERT_EQ(clientIds.size(), 1u) << "the identifier changed between iterations or runs";
  EXPECT_TRUE(
      std::regex_match(*clientIds.begin(),
                       std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_THAT(run.Log("first"), HasSubstr("Client ID\" "));
  EXPECT_THAT(run.Log("first"), HasSubstr("ID=" + *clientIds.begin()));
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // Standard output carries the product UUID once per iteration, nothing else.
  const std::string uuid = nlohmann::json::parse(
      all.front()["body"].get<std::string>())["systemInfo"]["product"]["uuid"];
  for (const std::string& line : lines(run.Stdout("first"))) EXPECT_EQ(line, uuid);
  // The loop above would also pass on empty output; this proves there was a line for each of the
  // three posted documents.
  EXPECT_GE(lines(run.Stdout("first")).size(), 3u);
  // Pauses are whole minutes of 0 to 29, scaled by 0.0001: multiples of 6 ms below 180 ms.
  for (double ms : pauses(run.Log("first"))) {
    EXPECT_LT(ms, 180.0);
    // A minute is 60000 ms, times 0.0001 is 6 ms, and 29 minutes give 174 ms. The added 0.001
    // handles rounding: 11.9999999 would leave a remainder near 6, but with the addition it leaves
    // about 0.001.
    EXPECT_NEAR(std::fmod(ms + 0.001, 6.0), 0.0, 0.01) << ms;
  }

  // An emptied key file is replaced by a new key: a new identifier.
  std::ofstream(keyFile, std::ios::trunc).close();
  runUntilPosted(urls, "third", 1);
  // The earlier agents were stopped, so the last post comes from the third run.
  EXPECT_NE(json::parse(posts().back()["body"].get<std::string>())["clientId"], *clientIds.begin());
}

// The authority comes from CA_URL alone, with no -ca option and TREL_CA_URL unset. KEY_URI is a
// bare file name, which the agent must resolve inside state/common-data.
TEST_F(InventoryAgent, ReadsTheIdentitySettingsAndMakesItsKeyFolder) {
  const json urls = startService();
  dir.WriteFile("site/state/vorn-trel/vta/serial.txt", "SN-9");
  // No state/common-data yet, and the authority named as for every other agent.
  run.Start("agent", {.argv = {env("TREL_BIN"), "inventory-agent"},
                      .env = {{"CA_URL", urls["caUrl"].get<std::string>()},
                              {"KEY_URI", "agent.pem"},
                              {"TREL_CA_URL", std::nullopt},
                              {"TREL_INVENTORY_URL", urls["inventoryUrl"].get<std::string>()},
                              {"TREL_TIME_SCALE", "0.0001"}},
                      .workDir = site});
  ASSERT_TRUE(eventually([&] { return posts().size() >= 2; })) << run.Log("agent");
  run.Stop("agent");
  for (const auto& [path, mode] : {std::pair{site + "/state/common-data", 0700u},
                                   std::pair{site + "/state/common-data/agent.pem", 0660u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  // The configured name replaces the default secretKey.pem; the agent must not make both.
  EXPECT_FALSE(exists(keyFile));
  EXPECT_THAT(run.Log("agent"), Not(HasSubstr("level=ERROR")));
}

TEST_F(InventoryAgent, AKeyThatCannotBeReadIsAnErrorAndStaysAsItIs) {
  const json urls = startService();
  dir.WriteFile("site/state/vorn-trel/vta/serial.txt", "SN-9");
  dir.WriteFile("site/state/common-data/secretKey.pem", "the site's key\n");
  // Owned by another user, 0600. Root reads any file unless it gives up that right.
  std::vector<std::string> argv = {env("TREL_BIN"), "inventory-agent", "-ca",
                                   urls["caUrl"].get<std::string>()};
  // Root owning the file could still read it through the owner bits, so it is given to another
  // user. Dropping the two capabilities from the bounding set takes the override from the agent
  // when setpriv executes it. Other users own the file and need mode 0 to be refused.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(keyFile.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
  } else {
    ASSERT_EQ(::chmod(keyFile.c_str(), 0), 0);
  }
  run.Start("agent", {.argv = argv,
                      .env = {{"TREL_INVENTORY_URL", urls["inventoryUrl"].get<std::string>()},
                              {"TREL_TIME_SCALE", "0.0001"}},
                      .workDir = site});
  // A second occurrence shows that the loop goes on after the error.
  ASSERT_TRUE(eventually([&] { return countOf(run.Log("agent"), "error getting client ID") >= 2; }))
      << run.Log("agent");
  run.Stop("agent");
  EXPECT_THAT(run.Log("agent"),
              HasSubstr("error=\"open state/common-data/secretKey.pem: permission denied\""));
  ::chmod(keyFile.c_str(), 0600);
  // Unlike an emptied key file, an unreadable one must not be replaced. The mode was restored just
  // before, since an ordinary user could not read the file here otherwise.
  EXPECT_EQ(tt::ReadFile(keyFile), "the site's key\n");
  // Without a client identifier no document may be posted.
  EXPECT_EQ(tt::ReadFile(dir.Path("posts.log")), "");
}

TEST_F(InventoryAgent, AFailedReportIsLoggedAndTheLoopGoesOn) {
  struct Case {
    std::string status;
    bool serial;
    std::string logged;
    bool loopError;  // "error running inventory agent" expected
  } cases[] = {
      {"500", true, "msg=\"error posting inventory details\"", false},
      {"200", false, "msg=\"error getting serial number\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.serial ? " with serial" : " without serial"));
    // A folder and a Runner for each case, so that logs, key and posts start empty. The Runner is
    // declared second and is thus destroyed before its folder.
    tt::TempDir caseDir;
    Runner caseRun(caseDir);
    std::filesystem::create_directories(caseDir.Path("site/state/common-data"));
    if (c.serial) caseDir.WriteFile("site/state/vorn-trel/vta/serial.txt", "SN-1");
    std::filesystem::create_directories(caseDir.Path("sim"));
    const json urls = caseRun.Sim("inventory", {"--dir", caseDir.Path("sim"), "--posts",
                                                caseDir.Path("posts.log"), "--status", c.status});
    caseRun.Start("agent",
                  {.argv = {env("TREL_BIN"), "ia", "-ca", urls["caUrl"].get<std::string>()},
                   .env = {{"TREL_INVENTORY_URL", urls["inventoryUrl"].get<std::string>()},
                           {"TREL_TIME_SCALE", "0.0001"}},
                   .workDir = caseDir.Path("site")});
    // The second occurrence also means that the first iteration is complete, so its loop error, if
    // there is one, is already in the log read next.
    ASSERT_TRUE(eventually([&] { return countOf(caseRun.Log("agent"), c.logged) >= 2; }))
        << caseRun.Log("agent");
    const std::string log = caseRun.Log("agent");
    // Compares in both directions: a refused post is logged without a loop error, while a missing
    // serial number must produce one.
    EXPECT_EQ(log.find("error running inventory agent") != std::string::npos, c.loopError) << log;
    if (c.status == "500") {
      EXPECT_THAT(log, HasSubstr("status=\"500 Internal Server Error\""));
    }
    if (!c.serial) {
      EXPECT_EQ(tt::ReadFile(caseDir.Path("posts.log")), "");
    }
    EXPECT_TRUE(caseRun.Running("agent"));
  }
}

// ---------------------------------------------------------------------------------------------
// path-finder

// Answers every A query on 127.0.0.1 with 192.0.2.7, recording the names asked for.
class FakeDNS {
 public:
  FakeDNS() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one, and getsockname
    // then tells which. Parallel runs do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the bound descriptor.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDNS() {
    // The thread sees the flag after at most one 50 ms poll. It is joined before the descriptor is
    // closed, so it does not use a closed one.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an error leads back to the loop condition, which is where a stop request is
      // noticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The shortest question is 17 bytes: 12 of header, 1 for the root label, 2 for the type and
      // 2 for the class.
      if (n < 17) continue;
      // The question: labels from offset 12 up to the root label, then type and class.
      std::string name;
      size_t at = 12;
      while (at < size_t(n) && q[at] != 0) {
        // Each label is a length byte followed by its text. "probe" at offset 12 has length 5,
        // adds "probe." and moves on to offset 18; the whole name is recorded as
        // "probe.trel.test.".
        name += std::string(reinterpret_cast<char*>(q) + at + 1, q[at]) + ".";
        at += q[at] + 1;
      }
      // Steps over the root label, the type and the class. For probe.trel.test the root label is
      // at 28 and the question ends at 33.
      const size_t end = at + 5;
      if (end > size_t(n)) continue;
      {
        std::lock_guard lock(mu_);
        names_.push_back(name);
      }
      // Keeps the query up to the end of its question and drops whatever follows, such as the
      // extra record dig may append.
      std::string r(reinterpret_cast<char*>(q), end);
      const unsigned char header[] = {0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
      // Leaves the first two bytes as they came: they are the query's identifier, by which the
      // client matches the answer.
      r.replace(2, 10, reinterpret_cast<const char*>(header), 10);
      const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
      r.append(reinterpret_cast<const char*>(answer), sizeof answer);
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards names_, which serve() fills on its own thread while a test reads it through Names().
  std::mutex mu_;
  std::vector<std::string> names_;
  std::thread thread_;
};

class PathFinder : public SiteAgent {
 protected:
  // A dig that records its arguments, prints one line on each stream and exits with DIG_EXIT.
  void SetUp() override {
    SiteAgent::SetUp();
    std::filesystem::create_directories(dir.Path("bin"));
    // A search path folder that exists but holds no dig.
    std::filesystem::create_directories(dir.Path("empty"));
    dir.WriteFile("bin/dig",
                  "#!/bin/sh\n"
                  "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; "
                  "done; } >> \"$DIG_CALLS\"\n"
                  "printf 'stand-in out %s\\n' \"$1\"\n"
                  "printf 'stand-in err\\n' >&2\n"
                  "exit \"${DIG_EXIT:-0}\"\n");
    ::chmod(dir.Path("bin/dig").c_str(), 0755);
  }
  // An absent path removes PATH from the agent's environment, which differs from setting it to an
  // empty string. HOME points into the test's folder, so the user's own dig settings play no part.
  void startAgent(const std::optional<std::string>& path, const std::string& host,
                  const std::string& exit) {
    run.Start("agent", {.argv = {env("TREL_BIN"), "path-finder", "-d", host},
                        .env = {{"PATH", path},
                                {"DIG_CALLS", dir.Path("calls.log")},
                                {"DIG_EXIT", exit},
                                {"HOME", dir.Root()},
                                {"TREL_TIME_SCALE", "0.001"}},
                        .workDir = site});
  }
  std::string calls() { return tt::ReadFile(dir.Path("calls.log")); }
  std::string stdPath = dir.Path("bin") + ":" + env("PATH");
};

TEST_F(PathFinder, RunsDigWithExactlyTheHostAndPassesItsOutputThrough) {
  // Each part would create a file if a shell interpreted the host: after the semicolon, in $( )
  // and in backquotes.
  const std::string host = "probe.example;touch pwned $(touch pwned2) `touch pwned3`";
  startAgent(stdPath, host, "0");
  ASSERT_TRUE(eventually([&] { return countOf(calls(), "argc=") >= 3; })) << run.Log("agent");
  run.Stop("agent");
  const std::vector<std::string> recorded = lines(calls());
  // A call with one argument writes exactly two lines, so calls can be read in pairs. A host split
  // at its spaces would show as an argc above 1.
  ASSERT_EQ(recorded.size() % 2, 0u);
  for (size_t i = 0; i < recorded.size(); i += 2) {
    EXPECT_EQ(recorded[i], "argc=1");
    EXPECT_EQ(recorded[i + 1], "arg=" + host);
  }
  // The agent runs in the site folder, so files made by an interpreted host would appear there.
  for (const char* f : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(exists(site + "/" + f)) << f;
  // Standard output is dig's alone; its standard error joins the agent's log stream.
  const std::vector<std::string> out = lines(run.Stdout("agent"));
  ASSERT_GE(out.size(), 3u);
  for (const std::string& line : out) EXPECT_EQ(line, "stand-in out " + host);
  const std::string log = run.Log("agent");
  EXPECT_GE(countOf(log, "\nstand-in err\n"), 2);
  EXPECT_THAT(log, HasSubstr("msg=\"Executing path-finder command\""));
  EXPECT_THAT(log, Not(HasSubstr("error running path-finder agent")));
  // Pauses are whole seconds of 0 to 9, scaled by 0.001.
  const std::vector<double> waits = pauses(log);
  // Three runs of dig have two pauses between them.
  ASSERT_GE(waits.size(), 2u);
  for (double ms : waits) {
    EXPECT_LE(ms, 9.0);
    // One second at this scale is 1 ms, so each pause must be a whole number of milliseconds, from
    // 0 to 9.
    EXPECT_NEAR(ms, std::round(ms), 1e-9);
  }
}

TEST_F(PathFinder, AFailingOrMissingDigIsLoggedOnEveryIteration) {
  struct Case {
    std::string path, exit, error;
    bool output;
  } cases[] = {
      {stdPath, "9", "error=\"error executing dig command: exit status 9\"", true},
      {dir.Path("empty"), "0",
       "error=\"error executing dig command: exec: \\\"dig\\\": executable file not found in "
       "$PATH\"",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Both cases use the name "agent"; without removing the files, the output of the first could
    // satisfy the checks of the second.
    std::filesystem::remove(run.Err("agent"));
    std::filesystem::remove(run.Out("agent"));
    startAgent(c.path, "probe.example", c.exit);
    ASSERT_TRUE(eventually([&] {
      return countOf(run.Log("agent"), "msg=\"error running path-finder agent\" ") >= 3;
    })) << run.Log("agent");
    EXPECT_TRUE(run.Running("agent"));
    run.Stop("agent");
    EXPECT_THAT(run.Log("agent"), HasSubstr(c.error));
    // A dig that fails has its output passed on all the same; one that was not found leaves none.
    EXPECT_EQ(run.Stdout("agent").find("stand-in out probe.example\n") != std::string::npos,
              c.output);
  }
}

TEST_F(PathFinder, SearchesOnlyAbsoluteFoldersOfThePath) {
  // A dig in the working directory and in a relative folder, which the agent can write.
  for (const char* rel : {"site/dig", "site/bin/dig"}) {
    std::filesystem::create_directories(std::filesystem::path(dir.Path(rel)).parent_path());
    std::filesystem::copy_file(dir.Path("bin/dig"), dir.Path(rel));
    ::chmod(dir.Path(rel).c_str(), 0755);
  }
  // Unset, empty, an empty first element, a relative folder, the working directory and empty last
  // elements. None of them names an absolute folder with a dig in it.
  const std::optional<std::string> paths[] = {std::nullopt, "",  ":" + dir.Path("empty"),
                                              "bin",        ".", dir.Path("empty") + "::"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.value_or("(unset)"));
    std::filesystem::remove(run.Err("agent"));
    startAgent(path, "probe.example", "0");
    ASSERT_TRUE(eventually([&] {
      return countOf(run.Log("agent"), "executable file not found in $PATH") >= 2;
    })) << run.Log("agent");
    run.Stop("agent");
    // The record is not cleared between the paths, so each check also covers those tried before.
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(PathFinder, FindsAndStartsTheRealDig) {
  FakeDNS dns;
  // dig reads default options from $HOME/.digrc: ask only the loopback responder.
  dir.WriteFile(".digrc", "@127.0.0.1 -p " + std::to_string(dns.Port()) + " +time=2 +tries=1\n");
  startAgent(env("PATH"), "probe.trel.test", "0");
  ASSERT_TRUE(eventually([&] { return dns.Names().size() >= 2; })) << run.Log("agent");
  run.Stop("agent");
  EXPECT_EQ(dns.Names().front(), "probe.trel.test.");
  const std::string out = run.Stdout("agent");
  EXPECT_THAT(out, HasSubstr("<<>> DiG"));
  EXPECT_THAT(out, HasSubstr(";; ANSWER SECTION:"));
  // This address is what FakeDNS answers, so dig got its reply from there and the agent passed it
  // through.
  EXPECT_THAT(out, HasSubstr("192.0.2.7"));
  EXPECT_EQ(calls(), "") << "the stand-in is not on this search path";
  EXPECT_THAT(run.Log("agent"), Not(HasSubstr("error running path-finder agent")));
}

}  // namespace
