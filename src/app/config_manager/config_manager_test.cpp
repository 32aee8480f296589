/*
 * Tests where files are placed, what a download pass leaves on disk, and how the poller and the
 * handler work together. The DownloadPass tests share a fixture: app() stores content on a fake
 * server and returns the matching record entry, pass() runs one pass to its end on the test's
 * thread, and the outcome is read from the directory tree, the log text and the server's list of
 * requests. The last test runs the real loops in threads, with a manual clock in place of the
 * poller's waiting time.
 */
#include "app/config_manager/config_manager.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "base/time_scale.hpp"
#include "base/unique_fd.hpp"
#include "runtime/manual_clock.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::app::config_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace tt = trel::testkit;

// Computed with OpenSSL directly instead of FileSHA256, so the expected values do not depend on
// the code under test. The 32 bytes of the digest become 64 hex characters.
std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Uses lstat, so a symbolic link is reported as a link and not as the file it points to; the
// symbolic link test depends on this.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Every entry below `dir`, relative to it, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  // Directories are listed as well as files, and links to directories are not entered. The order
  // of the iteration is unspecified, hence the sort before the comparison.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Only the empty value makes use of the "/site" argument. The value is compared with regard to
// case: "K3S" gets the same plain key path as "docker", while "k3s" gets the one below
// state/config.
TEST(ConfigLayout, DirectoriesAndKeyPathFollowTheContainerVariable) {
  struct Case {
    std::string container, configDir, workingDir, keyPath;
  } cases[] = {
      {"", "/site/FleetConfig", "/site", "secretKey.pem"},
      {"docker", "state/config", "state", "secretKey.pem"},
      {"k3s", "state/config", "state", "state/config/vt-agent-key/secretKey.pem"},
      {"K3S", "state/config", "state", "secretKey.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    Layout l = LayoutFor(c.container, "/site");
    EXPECT_EQ(l.configDir, c.configDir);
    EXPECT_EQ(l.workingDir, c.workingDir);
    EXPECT_EQ(KeyPathFor(c.container, "secretKey.pem"), c.keyPath);
  }
}

TEST(ConfigLayout, PlacesEachApplicationInsideTheDirectoryOrNowhere) {
  const std::string out = "leads out", control = "control character", plain = "plain extension";
  using namespace std::string_literals;
  // The entries with a NUL carry the s suffix, because a string built from a plain literal would
  // end at the NUL and the case would test something else.
  struct Case {
    std::string rootPath, format;
    std::string want;  // the file, or what the warning of the skip says
  } cases[] = {
      {"player", "JSON", "/c/player/config/config.json"},
      {"/abs/app", "yaml", "/c/abs/app/config/config.yaml"},
      {"a/../b", "ini", "/c/b/config/config.ini"},
      {"", "json", "/c/config/config.json"},
      {"../../etc", "json", out},
      {"..", "json", out},
      {"x/../../y", "json", out},
      // The file system ends a name at NUL: "..\0a" would be "..".
      {"..\0a/..\0a/..\0a/outside/x"s, "json", control},
      {"player", "js\0on"s, control},
      {"play\ner", "json", control},
      {"player", "json\x7f", control},
      {"player", "/../../../../etc/passwd", plain},
      {"", "/../../vt-agent-key/key.pem", plain},
      {"player", "x/../../../y", plain},
      {"player", "..", plain},
      {"player", "js/on", plain},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so the trace of a failing case stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.rootPath + " " + c.format));
    auto place = PlaceApp("/c", c.rootPath, c.format);
    // An expected path starts with "/"; anything else is a fragment of the warning, and the
    // placement has to fail.
    if (!c.want.starts_with("/")) {
      ASSERT_FALSE(place);
      EXPECT_THAT(place.error().What(), HasSubstr(c.want));
      EXPECT_TRUE(place.error().What().starts_with("Skipping application whose "));
      continue;
    }
    ASSERT_TRUE(place) << place.error().What();
    EXPECT_EQ(place->filePath, c.want);
    EXPECT_EQ(base::JoinPath(place->folderPath, place->name), c.want);
    // folderRel is what Folder::Open receives, so it must name the same folder as folderPath: for
    // an empty rootPath it is "config", which gives "/c/config".
    EXPECT_EQ("/c/" + place->folderRel, place->folderPath);
  }
}

// A configuration directory and a file server whose answers the test sets per name.
class DownloadPass : public ::testing::Test {
 protected:
  void SetUp() override {
    // The passes hand folders and files to this group, the value of kConfigGroup, so the condition
    // is checked before anything is set up.
    TREL_SKIP_UNLESS(testkit::GroupRefused(2006));
    // The query is the application's name. The map is read at the time of the request, so a test
    // can change or erase an answer between passes, and mu guards it against the server's side.
    files.Handle("GET", "/files", [this](const tt::RecordedRequest& req) {
      std::lock_guard lock(mu);
      auto it = served.find(req.query);
      return it == served.end() ? tt::Reply::Status(404) : tt::Reply::Status(200, it->second);
    });
  }
  // An application whose file the server holds as `content`, listed with `hash` (default: the
  // content's own).
  models::ConfigApp app(const std::string& name, const std::string& rootPath,
                        const std::string& content, const std::optional<std::string>& hash = {}) {
    {
      std::lock_guard lock(mu);
      served[name] = content;
    }
    // The order follows the fields of models::ConfigApp. The format "JSON" ends up as a lower-case
    // extension, so each file is config/config.json below its rootPath. A `hash` that differs from
    // the content's own makes the server deliver something the record does not describe.
    return {
        {}, name, "JSON", rootPath, files.URL("/files?" + name), hash.value_or(sha256(content))};
  }
  // Calls the pass directly, without queue or handler, and with a context that does not end, so
  // everything has settled when it returns.
  void pass(std::vector<models::ConfigApp> apps) {
    manager.downloadAndVerifyConfigs(base::Context::Background(), {{}, std::move(apps)});
  }
  int fetched(const std::string& name) {
    int n = 0;
    for (const auto& r : files.Requests()) n += r.path == "/files" && r.query == name;
    return n;
  }

  // The order of the members matters: configDir is built from dir, and manager from logs and
  // configDir. Destruction runs the other way round, so the manager goes before what it uses.
  tt::TempDir dir;
  std::string configDir = dir.Path("site/FleetConfig");
  tt::FakeHttpServer files;
  std::mutex mu;
  std::map<std::string, std::string> served;
  log::MemorySink logs;
  // The service client may be null because a pass fetches with the last argument only; client_ is
  // used by the poller alone.
  ConfigManager manager{log::Logger(logs.sink()), nullptr, configDir,
                        std::make_shared<runtime::ManualClock>(), helpers::http::NewClient()};
};

TEST_F(DownloadPass, WritesGroupAndModesThenSkipsMatchingAndRefetchesChanged) {
  pass({app("player", "player", "{\"volume\": 3}"), app("tms", "/tms", "a=1\n")});
  const std::string folder = configDir + "/player/config", file = folder + "/config.json";
  EXPECT_EQ(tt::ReadFile(file), "{\"volume\": 3}");
  EXPECT_EQ(tt::ReadFile(configDir + "/tms/config/config.json"), "a=1\n");
  // The mask 07777 drops the file type bits and keeps the permissions with the set-id and sticky
  // bits, so an unwanted special bit would show as well.
  for (const auto& [path, mode] : {std::pair{folder, 0755u}, std::pair{file, 0744u}}) {
    struct stat st = statOf(path);
    EXPECT_EQ(st.st_gid, kConfigGroup) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  EXPECT_THAT(logs.Text(), HasSubstr("File downloaded successfully\" filePath=" + file));

  // Same content, same hash: the stored file matches and the count of requests stays at 1.
  pass({app("player", "player", "{\"volume\": 3}")});
  EXPECT_EQ(fetched("player"), 1);
  EXPECT_THAT(
      logs.Text(),
      HasSubstr("File already exists and hash matches, skipping download\" filePath=" + file));

  // app() replaces both the served content and the listed hash, so the stored file no longer
  // matches and a second request follows.
  pass({app("player", "player", "{\"volume\": 7}")});
  EXPECT_EQ(fetched("player"), 2);
  EXPECT_EQ(tt::ReadFile(file), "{\"volume\": 7}");
  // Only the files themselves: no temporary file is left beside them.
  EXPECT_EQ(tree(configDir + "/player"),
            (std::vector<std::string>{"config", "config/config.json"}));
}

TEST_F(DownloadPass, HashIsComparedExactly) {
  const std::string content = "x=1\n";
  dir.WriteFile("site/FleetConfig/p/config/config.json", content);
  // The stored bytes are the right ones and just the letter case of the listed hash differs, so a
  // request can only come from the comparison.
  std::string upper = sha256(content);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  pass({app("p", "p", content, upper)});
  EXPECT_EQ(fetched("p"), 1);  // not skipped: the stored hash matches only without regard to case
}

TEST_F(DownloadPass, AMismatchingDownloadKeepsTheOldFileAndIsRetriedNextPass) {
  pass({app("player", "player", "old")});
  const std::string file = configDir + "/player/config/config.json";
  const std::string want = sha256("new");
  // The server delivers "tampered" while the record lists the hash of "new". The stored "old" does
  // not match either, so the download starts and fails at Commit.
  pass({app("player", "player", "tampered", want)});
  EXPECT_EQ(tt::ReadFile(file), "old");
  EXPECT_THAT(logs.Text(), HasSubstr("downloaded file " + file + " has SHA-256 " +
                                     sha256("tampered") + ", expected " + want));
  // The one success is that of the first pass.
  EXPECT_EQ(occurrences(logs.Text(), "File downloaded successfully"), 1);
  EXPECT_EQ(tree(configDir + "/player"),
            (std::vector<std::string>{"config", "config/config.json"}));

  pass({app("player", "player", "new")});
  // One request for each pass: "old", "tampered" and "new". The failed pass leaves nothing behind
  // that would hold back the next.
  EXPECT_EQ(fetched("player"), 3);
  EXPECT_EQ(tt::ReadFile(file), "new");
}

TEST_F(DownloadPass, FailuresStayWithTheirApplication) {
  models::ConfigApp noUrl = app("nourl", "nourl", "x");
  // Without a URL the download fails, but only after the folder has been made, which is why
  // nourl/config appears in the tree below.
  noUrl.PresignedURL.clear();
  models::ConfigApp missing = app("gone", "gone", "x");
  {
    // Erased after app() has stored it, so the entry looks complete and the server answers 404.
    std::lock_guard lock(mu);
    served.erase("gone");
  }
  // The good application stands last, so its file proves that the three before it did not end the
  // loop.
  pass({noUrl, missing, app("escape", "../../outside", "x"), app("good", "good", "ok")});
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("msg=\"failed to download file\" error=\"failed to download file: "
                              "404 Not Found\""));
  EXPECT_THAT(text, HasSubstr("Skipping application whose path leads out of the configuration "
                              "directory\" appName=escape rootPath=../../outside"));
  EXPECT_EQ(tt::ReadFile(configDir + "/good/config/config.json"), "ok");
  // "../../outside" taken from site/FleetConfig climbs two levels and would land here; the next
  // check covers a climb of a single level.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("outside")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("site/outside")));
  // The two failed applications got their folders, but no file and no leftover.
  EXPECT_EQ(tree(configDir),
            (std::vector<std::string>{"gone", "gone/config", "good", "good/config",
                                      "good/config/config.json", "nourl", "nourl/config"}));
  // The needle includes msg= because the 404 repeats the same words in its error field. The two
  // are nourl and gone; escape is skipped with a warning and does not count.
  EXPECT_EQ(occurrences(text, "msg=\"failed to download file\""), 2) << text;
  EXPECT_EQ(occurrences(text, "File downloaded successfully"), 1) << text;
}

TEST_F(DownloadPass, NeverWritesThroughASymbolicLink) {
  ::mkdir(dir.Path("site").c_str(), 0755);
  ::mkdir(configDir.c_str(), 0755);
  ::mkdir(dir.Path("elsewhere").c_str(), 0755);
  const std::string victim = dir.WriteFile("elsewhere/victim.json", "precious");
  // A folder link out of the directory, and a file link in a folder of its own.
  ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), (configDir + "/linked").c_str()), 0);
  // Writing a file first brings app/config into being, so that the link can be placed in it.
  dir.WriteFile("site/FleetConfig/app/config/.keep", "");
  const std::string file = configDir + "/app/config/config.json";
  ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);

  // The folder link stops "linked" at Folder::Open. For "app" the folder is real: hashing refuses
  // the file link, the download goes ahead, and the rename takes the place of the link itself.
  pass({app("linked", "linked", "evil"), app("app", "app", "fresh", sha256("fresh"))});
  EXPECT_THAT(logs.Text(), HasSubstr(configDir + "/linked is a symbolic link"));
  EXPECT_EQ(tt::ReadFile(victim), "precious");
  // Not even a config folder was made through the link.
  EXPECT_EQ(tree(dir.Path("elsewhere")), (std::vector<std::string>{"victim.json"}));
  // The file link is replaced by a regular file inside the folder; its target is untouched.
  EXPECT_TRUE(S_ISREG(statOf(file).st_mode));
  EXPECT_EQ(tt::ReadFile(file), "fresh");
}

TEST_F(DownloadPass, NamesWithControlCharactersOrAPathAsFormatWriteNothing) {
  using namespace std::string_literals;
  const std::string key = dir.WriteFile("site/FleetConfig/vt-agent-key/key.pem", "the key");
  models::ConfigApp nul = app("nul", "..\0a/..\0a/outside"s, "x");
  models::ConfigApp format = app("format", "", "not a key");
  // With an empty rootPath this would give config/config./../../vt-agent-key/key.pem, which
  // resolves to vt-agent-key/key.pem, the very file written above.
  format.Format = "/../../vt-agent-key/key.pem";
  pass({nul, format, app("good", "good", "ok")});
  EXPECT_EQ(tt::ReadFile(key), "the key");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("outside")));
  // No config folder either: the place is refused before a folder is opened.
  EXPECT_EQ(tree(configDir),
            (std::vector<std::string>{"good", "good/config", "good/config/config.json",
                                      "vt-agent-key", "vt-agent-key/key.pem"}));
  EXPECT_THAT(logs.Text(), HasSubstr("level=WARN msg=\"Skipping application whose rootPath or "
                                     "format holds a control character\" appName=nul"));
  EXPECT_THAT(logs.Text(), HasSubstr("level=WARN msg=\"Skipping application whose format is not "
                                     "a plain extension\" appName=format"));
  // Both are turned away before a request is made, so the server sees neither name.
  EXPECT_EQ(fetched("nul") + fetched("format"), 0);
}

TEST_F(DownloadPass, RemovesTheTemporaryFilesThatAKilledPassLeft) {
  const std::string folder = "site/FleetConfig/player/config/";
  // The shape that gets removed: a dot, the config file name, ".tmp-" and 16 lower-case hex
  // digits. The second name has another extension than this application's file and goes as well.
  const std::string stale = ".config.json.tmp-0123456789abcdef";
  for (const std::string& name : {stale, std::string(".config.ini.tmp-fedcba9876543210")})
    dir.WriteFile(folder + name, std::string(1 << 20, 'x'));
  // Not of the agent's naming, or held by a replacement that is still being written.
  const std::vector<std::string> kept = {".config.json.tmp-xyz", ".other.tmp-0123456789abcdef",
                                         ".config.json.tmp-0123456789abcdeF",
                                         ".config.json.tmp-aaaaaaaaaaaaaaaa"};
  for (const std::string& name : kept) dir.WriteFile(folder + name, "");
  // Plays the running replacement. A flock belongs to the open file, not the process, so it also
  // holds against a second open from this same process, and it lasts as long as `held` does. The
  // locked name must therefore stay last in `kept`.
  base::UniqueFd held(::open(dir.Path(folder + kept.back()).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  pass({app("player", "player", "{}")});
  std::vector<std::string> want = {"config", "config/config.json"};
  for (const std::string& name : kept) want.push_back("config/" + name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tree(configDir + "/player"), want);
  EXPECT_THAT(logs.Text(), HasSubstr("msg=\"Removed stale temporary file\" filePath=" + configDir +
                                     "/player/config/" + stale));
  // One line for each of the two stale files, none for the four that were kept.
  EXPECT_EQ(occurrences(logs.Text(), "Removed stale temporary file"), 2);
}

// The poller against a service whose record changes at every request, the handler behind it.
TEST(ConfigAgent, RecordsArrivingDuringAPassWaitAndOnlyTheNewestIsProcessed) {
  TREL_SKIP_UNLESS(testkit::GroupRefused(2006));
  tt::TempDir dir;
  tt::FakeHttpServer service;
  // Counts the record requests; it is atomic because the handler is not run by the test's own
  // thread.
  std::atomic<int> listed{0};
  service.Handle("GET", "/files", [](const tt::RecordedRequest& req) {
    // The query is the record's number, so record 3 leads to the content "v3", whose hash that
    // record lists.
    tt::Reply r = tt::Reply::Status(200, "v" + req.query);
    if (req.query == "1") r.delay = 600ms;  // the first pass is still running meanwhile
    return r;
  });
  service.Handle("GET", "/config-files", [&](const tt::RecordedRequest&) {
    const int n = ++listed;
    if (n == 2) return tt::Reply::Status(503, "busy");  // one failure: back off, then go on
    // The number goes into both URL and hash, so no record matches the file that an earlier one
    // stored, and each record processed shows as a request to /files.
    const std::string v = std::to_string(n);
    nlohmann::json app = {{"appId", "1c5f4b7d-2b3c-4d4e-9f00-112233445566"},
                          {"appName", "player"},
                          {"format", "txt"},
                          {"rootPath", "player"},
                          {"url", service.URL("/files?" + v)},
                          {"hash", sha256("v" + v)}};
    nlohmann::json record = {{"facilityID", "0b4e3a6c-1a2b-4c3d-8e9f-001122334455"},
                             {"app", nlohmann::json::array({app})}};
    return tt::Reply::JSON(record.dump());
  });
  log::MemorySink logs;
  auto clock = std::make_shared<runtime::ManualClock>();
  ConfigManager manager(log::Logger(logs.sink()), helpers::http::NewClient(), dir.Path("cfg"),
                        clock, helpers::http::NewClient());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const std::string url = service.URL("/config-files");
  // Each thread gets its own copy of ctx through the capture; the rest is shared by reference and
  // outlives the joins below.
  std::thread poller([&, ctx = ctx] { manager.fetchConfigData(ctx, url); });
  // A tick every 10 ms that the poller waits for; the back-off pauses pass at once.
  std::thread ticker([&, ctx = ctx] {
    while (!ctx.WaitFor(10ms)) {
      // Ticks only when the poller waits and has used up the previous tick, so ticks do not pile
      // up while a request is under way.
      if (clock->Waiting() == 1 && clock->PendingTicks() == 0) clock->Tick();
    }
  });
  std::thread handler([&, ctx = ctx] { manager.handleConfigDownloads(ctx); });
  auto fileRequests = [&] {
    std::vector<int> out;
    for (const auto& r : service.Requests())
      if (r.path == "/files") out.push_back(std::stoi(r.query));
    return out;
  };
  // Gives up after 500 waits of 10 ms, about five seconds, so a stuck agent fails the size check
  // below instead of hanging the test.
  for (int i = 0; i < 500 && fileRequests().size() < 2; i++) std::this_thread::sleep_for(10ms);
  // Has to come before the joins, since all three loops end only with the context.
  cancel();
  poller.join();
  handler.join();
  ticker.join();
  ASSERT_FALSE(clock->Sleeps().empty()) << "the failure backs off";
  // One failure leads to the first pause of the series, multiplied by the time scale just as the
  // poller does it.
  EXPECT_EQ(clock->Sleeps().front(), base::Scaled(kFirstBackoff));

  // The numbers tell which records were processed. A stall of 600 ms against ticks tried every 10
  // ms leaves room for many records, so a second number above 4 shows that at least 3 and 4 were
  // dropped.
  const std::vector<int> got = fileRequests();
  ASSERT_GE(got.size(), 2u) << logs.Text();
  EXPECT_EQ(got[0], 1);
  // Records 3, 4, ... came in while the first pass stalled; all but the newest were replaced.
  EXPECT_GT(got[1], 4);
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to fetch manifest and send status"));
  // Only the first letter is certain: the cancel may cut off the second download, which leaves
  // "v1", or come after a later version is in place.
  EXPECT_EQ(tt::ReadFile(dir.Path("cfg/player/config/config.txt")).substr(0, 1), "v");
}

}  // namespace
}  // namespace trel::app::config_manager
