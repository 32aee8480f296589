// The scene of the link e2e tests: packages made with the DCP builder under www/, a real nginx
// serving them, trel-sim's link service handing out usages whose download links point at nginx,
// and the trel binary run as a user would.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "helpers/http/client.hpp"
#include "helpers/json_request.hpp"
#include "models/trel_link.hpp"
#include "testkit/background_process.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/nginx.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::e2e {

namespace tt = trel::testkit;
using namespace std::chrono_literals;

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1 << 20;
inline constexpr const char* kLink = "demo-link";

inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

class LinkScene : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Path("www").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Path("nginx").c_str(), 0755), 0);
  }

  // A package folder www/<name> with the given track sizes; `title` goes into its .title file.
  tt::DCPBuilder& addPackage(const std::string& name, const std::vector<int64_t>& sizes,
                             std::optional<std::string> title = std::nullopt) {
    builders_.push_back(std::make_unique<tt::DCPBuilder>(www(name)));
    tt::DCPBuilder& b = *builders_.back();
    for (size_t i = 0; i < sizes.size(); ++i) {
      b.AddTrack(
          {.path = "track_" + std::to_string(i + 1) + ".mxf", .size = sizes[i], .seed = i + 7});
    }
    EXPECT_TRUE(b.Write());
    if (title) dir_.WriteFile("www/" + name + "/.title", *title);
    return b;
  }

  // Starts nginx over www/ and the link service with `simArgs` (faults, --expired).
  void startServices(std::vector<std::string> simArgs = {}) {
    auto n = tt::Nginx::Start(
        {.root = dir_.Path("www"), .prefix = dir_.Path("nginx"), .accessLog = true});
    ASSERT_TRUE(n) << n.error().What();
    nginx_ = std::move(*n);
    std::vector<std::string> argv = {envOr("TREL_SIM_BIN", "trel-sim"),
                                     "link-service",
                                     dir_.Path("www"),
                                     "--files-url",
                                     nginx_->HttpURL(),
                                     "--link",
                                     kLink};
    argv.insert(argv.end(), simArgs.begin(), simArgs.end());
    sim_ = tt::BackgroundProcess::Start({.argv = argv}, dir_.Path("sim.out"), dir_.Path("sim.err"));
    ASSERT_TRUE(sim_);
    // The first line of its output is its URL; hashing the packages comes first.
    for (int i = 0; i < 600 && simURL_.empty(); ++i) {
      std::string out = tt::ReadFile(dir_.Path("sim.out"));
      if (auto nl = out.find('\n'); nl != std::string::npos)
        simURL_ = out.substr(0, nl);
      else
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(simURL_.empty()) << tt::ReadFile(dir_.Path("sim.err"));
  }

  tt::ProcessResult trel(std::vector<std::string> args, std::chrono::milliseconds timeout = 120s) {
    args.insert(args.begin(), envOr("TREL_BIN", "trel"));
    tt::ProcessResult r = tt::RunProcess({.argv = args, .timeout = timeout});
    EXPECT_TRUE(r.started) << r.startError;
    return r;
  }
  tt::ProcessResult download(const std::string& dest, int parallel = 8) {
    return trel({"download", "-l", std::string("https://links.example.invalid/l/") + kLink, "-d",
                 dest, "-u", simURL_, "-p", std::to_string(parallel)});
  }
  std::vector<std::string> operatorArgs(const std::string& dest, const std::string& usage) const {
    return {"tl_operator", "-d", dest, "-w", kLink, "-u", usage, "-a", simURL_};
  }

  // The link service's counters: {"created": n, "loaded": n, "files": {...}}.
  nlohmann::json stats() const {
    auto r = helpers::MakeRequest<nlohmann::json>(base::Context::Background(), "GET",
                                                  simURL_ + "/stats", {});
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : nlohmann::json::object();
  }
  // A usage as the service hands it out (creating one).
  nlohmann::json createAndLoadUsage() const {
    auto c = helpers::MakeRequest<nlohmann::json>(base::Context::Background(), "POST",
                                                  simURL_ + "/links/" + kLink + "/usage", {});
    EXPECT_TRUE(c);
    const std::string id = c ? (*c)["usageId"].get<std::string>() : "";
    auto u = helpers::MakeRequest<nlohmann::json>(base::Context::Background(), "POST",
                                                  simURL_ + "/links/" + kLink + "/usage/" + id, {});
    EXPECT_TRUE(u);
    return u ? *u : nlohmann::json::object();
  }

  // Lines of nginx's access log ("<status> <bytes> <request line>") that name `file`.
  std::vector<std::string> accessLines(const std::string& file) const {
    std::vector<std::string> out;
    std::istringstream log(nginx_->AccessLog());
    for (std::string line; std::getline(log, line);) {
      if (line.find(file) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::string www(const std::string& rel = "") const {
    return rel.empty() ? dir_.Path("www") : dir_.Path("www/" + rel);
  }

  tt::TempDir dir_;
  std::vector<std::unique_ptr<tt::DCPBuilder>> builders_;
  std::unique_ptr<tt::Nginx> nginx_;
  std::unique_ptr<tt::BackgroundProcess> sim_;
  std::string simURL_;
};

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trel::e2e
