// trel-sim as someone trying trel by hand runs it: each cloud stand-in on the address it is told,
// writing where it listens; `files` serving packages over HTTPS for a link service, so that
// `trel download` runs against them with nothing else set up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e_support.hpp"
#include "testkit/background_process.hpp"
#include "testkit/ftp_client.hpp"
#include "testkit/local_server.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::e2e {
namespace {

namespace tt = trel::testkit;
using namespace std::chrono_literals;

// This test's servers live on 127.0.9.x.
class SimListen : public ::testing::Test {
 protected:
  // Starts trel-sim with `args` and waits for `file` to be written; its text.
  std::string start(std::vector<std::string> args, const std::string& file) {
    args.insert(args.begin(), env("TREL_SIM_BIN"));
    const std::string log = dir_.Path("sim-" + std::to_string(sims_.size()));
    sims_.push_back(tt::BackgroundProcess::Start({.argv = args}, log + ".out", log + ".err"));
    EXPECT_TRUE(sims_.back());
    EXPECT_TRUE(eventually([&] { return !tt::ReadFile(file).empty(); }, 20s))
        << tt::ReadFile(log + ".err");
    return tt::ReadFile(file);
  }

  tt::TempDir dir_;
  std::vector<std::unique_ptr<tt::BackgroundProcess>> sims_;
};

// Every cloud stand-in listens where --listen says and writes that address to its url file.
TEST_F(SimListen, EveryCloudStandInListensWhereItIsTold) {
  dir_.WriteFile("empty.json", "{}");
  dir_.WriteFile("assets/a1", "x");
  const struct {
    std::vector<std::string> args;
    std::string host;
  } cases[] = {
      {{"manifest-api", "--dir", dir_.Path("m"), "--manifest", dir_.Path("empty.json"),
        "--statuses", dir_.Path("m.log")},
       "127.0.9.1"},
      {{"download-links", "--files", "http://127.0.0.1:9/files", "--token", "t"}, "127.0.9.2"},
      {{"asset-library", dir_.Path("assets"), "--token", "t"}, "127.0.9.3"},
      {{"upload-services", "--dir", dir_.Path("u"), "--token", "t", "--client-id", "c"},
       "127.0.9.4"},
      {{"fleet-config", "--dir", dir_.Path("f"), "--apps", dir_.Path("empty.json"), "--files",
        dir_.Path("assets"), "--requests", dir_.Path("f.log")},
       "127.0.9.5"},
      {{"inventory", "--dir", dir_.Path("i"), "--posts", dir_.Path("i.log")}, "127.0.9.6"},
      {{"link-service", dir_.Path("assets"), "--files-url", "http://127.0.0.1:9"}, "127.0.9.7"},
      {{"files", dir_.Path("assets"), "--cert-dir", dir_.Path("f")}, "127.0.9.8"},
      {{"ftp-share", "--share", dir_.Path("assets"), "--users", dir_.Path("users.txt")},
       "127.0.9.9"},
  };
  dir_.WriteFile("users.txt", "site\nsecret\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    for (const char* d : {"m", "u", "f", "i"}) std::filesystem::create_directories(dir_.Path(d));
    std::vector<std::string> args = c.args;
    const std::string file = dir_.Path(c.args[0] + ".url");
    args.insert(args.end(), {"--listen", c.host, "--url-file", file});
    const std::string where = start(args, file);
    // Every address it names is on the host it was given, and each accepts connections there.
    static const std::regex address("(https?://|\"address\":\")([0-9.]+):([0-9]+)");
    int seen = 0;
    for (auto it = std::sregex_iterator(where.begin(), where.end(), address);
         it != std::sregex_iterator(); ++it, ++seen) {
      EXPECT_EQ((*it)[2], c.host) << where;
      EXPECT_TRUE(tt::Accepts(c.host, std::stoi((*it)[3]))) << where;
    }
    EXPECT_GT(seen, 0) << where;
  }
}

// The share's one user is the one the site's users file names: the ingest agent's login works,
// anyone else's does not.
TEST_F(SimListen, FtpShareServesTheUserOfTheSitesUsersFile) {
  dir_.WriteFile("share/DCPs/Pkg/ASSETMAP.xml", "<AssetMap/>");
  dir_.WriteFile("users.txt", "site-share\ns3cret\n");
  const auto where =
      nlohmann::json::parse(start({"ftp-share", "--share", dir_.Path("share"), "--users",
                                   dir_.Path("users.txt"), "--url-file", dir_.Path("ftp.json")},
                                  dir_.Path("ftp.json")));
  const std::string at = "@127.0.0.1:" + std::to_string(where["port"].get<int>());
  tt::FtpClient client;
  auto got = client.Fetch("ftp://site-share:s3cret" + at + "/DCPs/Pkg/ASSETMAP.xml", 1 << 20);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, "<AssetMap/>");
  for (const char* login : {"anonymous:guest", "ftp:s3cret", "site-share:wrong"}) {
    tt::FtpClient other;
    EXPECT_FALSE(
        other.Fetch(std::string("ftp://") + login + at + "/DCPs/Pkg/ASSETMAP.xml", 1 << 20))
        << login;
  }
}

// The README's recipe for trying `trel download` by hand, run as it stands from a tree whose
// build/release holds the programs under test: a package, `files` serving it over HTTPS, a link
// service handing it out, and a download that trusts the files' test CA.
TEST_F(SimListen, TheReadmeRecipeDownloadsAPackageByHand) {
  const std::string readme = tt::ReadFile(env("TREL_SOURCE_DIR") + "/README.md");
  const std::string marker = "<!-- tests/e2e/sim_listen_test.cpp runs this block -->\n```sh\n";
  const size_t from = readme.find(marker);
  ASSERT_NE(from, std::string::npos);
  const size_t begin = from + marker.size();
  const std::string recipe = readme.substr(begin, readme.find("```", begin) - begin);
  for (const auto& [link, target] : {std::pair{"build/release/tools/sim/trel-sim", "TREL_SIM_BIN"},
                                     std::pair{"build/release/src/cmd/trel/trel", "TREL_BIN"}}) {
    std::filesystem::create_directories(dir_.Path(std::filesystem::path(link).parent_path()));
    std::filesystem::create_symlink(env(target), dir_.Path(link));
  }
  std::filesystem::create_directories(dir_.Path("tmp"));
  const tt::ProcessResult r = tt::RunProcess({.argv = {"bash", "-euc", recipe},
                                              .env = {{"TMPDIR", dir_.Path("tmp")}},
                                              .workDir = dir_.Root(),
                                              .timeout = 60s});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("msg=downloaded.chunk"), std::string::npos) << r.err;
  // The package arrived where the recipe put it, every asset checked by the download.
  int maps = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path("tmp")))
    maps += e.path().filename() == "ASSETMAP.xml" &&
            e.path().string().find("/downloads/") != std::string::npos;
  EXPECT_EQ(maps, 1);
  EXPECT_NE(r.err.find("msg=verifying.asset"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trel::e2e
