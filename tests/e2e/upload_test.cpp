// `trel upload` and `trel watcher` as a user runs them, against `trel-sim upload-services`: what
// the store receives, a second run, a run killed part-way and resumed, and the drop folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "e2e_support.hpp"
#include "helpers/json_request.hpp"
#include "testkit/background_process.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace tt = trel::testkit;
using trel::e2e::countOf;
using trel::e2e::env;
using trel::e2e::eventually;
using namespace std::chrono_literals;

// Long and distinctive so that a plain text search finds it wherever it leaks: trel() looks for it
// in the standard error of each run, and the watcher test does the same in its log.
constexpr const char* kToken = "tok-e2e-4b1f9d-never-printed";
constexpr const char* kClient = "fedcba9876543210fedcba9876543210";
// Folder part of two asset paths in the Interop package. The store is expected to receive that
// folder as one asset, a tar named after it, and not as two files.
constexpr const char* kFolder = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";

// Fixture that runs the real binary against one simulator per test. A test calls startServices()
// first, because settings() and stats() read the addresses it leaves in urls_. The checks then
// compare what the simulator reports and stores on disk with the package on the local side.
class UploadScene : public ::testing::Test {
 protected:
  // Launches the simulator and returns once it has published its addresses. The chunk size decides
  // how many puts a file takes; the delay slows the store so that a run can be caught part-way.
  void startServices(int64_t chunkSize, int chunkDelayMs = 0) {
    const std::string urls = dir_.Path("urls.json");
    sim_ = tt::BackgroundProcess::Start(
        {.argv = {env("TREL_SIM_BIN"), "upload-services", "--dir", dir_.Path("store"), "--token",
                  kToken, "--client-id", kClient, "--url-file", urls, "--chunk-size",
                  std::to_string(chunkSize), "--chunk-delay-ms", std::to_string(chunkDelayMs)}},
        dir_.Path("sim.out"), dir_.Path("sim.err"));
    ASSERT_TRUE(sim_);
    // The URL file appears some time after the process starts. Parsing with exceptions off turns
    // empty or half-written text into a discarded value, so is_object() is false and the poll goes
    // on instead of throwing.
    const bool listening = eventually(
        [&] {
          urls_ = nlohmann::json::parse(tt::ReadFile(urls), nullptr, false);
          return urls_.is_object();
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(listening) << tt::ReadFile(dir_.Path("sim.err"));
  }

  // Needs urls_ to be filled already: operator[] on a const json object does not add a missing
  // key. A fresh map is returned on each call, so a test may change its copy.
  std::map<std::string, std::optional<std::string>> settings() const {
    return {{"TREL_ASSET_LIBRARY_URL", urls_["library"].get<std::string>()},
            {"TREL_STORE_API_URL", urls_["store"].get<std::string>()},
            {"TREL_PELLUM_API_URL", urls_["pellum"].get<std::string>()},
            {"TREL_TESSARY_API_URL", urls_["tessary"].get<std::string>()},
            {"TREL_PORTAL_CLIENT_ID", std::string(kClient)}};
  }

  // Runs the command to its end with the simulator's settings. The exit status is left to the
  // caller, since some runs are meant to fail, but each run is checked for a printed token.
  tt::ProcessResult trel(std::vector<std::string> args, std::string workDir = "",
                         std::map<std::string, std::optional<std::string>> extra = {}) {
    args.insert(args.begin(), env("TREL_BIN"));
    auto e = settings();
    // Assignment lets an extra entry replace a setting of the same name; insert() would keep the
    // old value.
    for (auto& [k, v] : extra) e[k] = v;
    tt::ProcessResult r =
        tt::RunProcess({.argv = args, .env = e, .workDir = workDir, .timeout = 60s});
    EXPECT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << "the token was printed";
    return r;
  }

  // Asks the simulator afresh on each call, so two calls may differ while an upload runs. A failed
  // request is recorded as a test failure and gives an empty object, in which findUpload() then
  // finds nothing.
  nlohmann::json stats() const {
    auto r = trel::helpers::MakeRequest<nlohmann::json>(trel::base::Context::Background(), "GET",
                                                        urls_["stats"].get<std::string>(), {});
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : nlohmann::json::object();
  }
  // The store's upload of `package` (found by its asset map's id), if it holds one.
  std::optional<std::pair<std::string, nlohmann::json>> findUpload(
      const std::string& package) const {
    // SMPTE packages name the map ASSETMAP.xml and Interop ones ASSETMAP. Joining both texts lets
    // one search serve either kind.
    const std::string am =
        tt::ReadFile(package + "/ASSETMAP.xml") + tt::ReadFile(package + "/ASSETMAP");
    const nlohmann::json uploads = stats()["uploads"];
    for (const auto& [id, up] : uploads.items()) {
      if (am.find(up["assetMap"].get<std::string>()) != std::string::npos)
        return std::make_pair(id, up);
    }
    return std::nullopt;
  }
  // findUpload() for a caller that requires the upload: absence becomes a test failure here, while
  // findUpload() stays silent because it is also polled before the upload exists.
  std::pair<std::string, nlohmann::json> uploadOf(const std::string& package) const {
    auto found = findUpload(package);
    if (!found) ADD_FAILURE() << "the store holds no upload of " << package;
    return found ? *found : std::make_pair(std::string(), nlohmann::json::object());
  }
  // The simulator keeps each file under store/, then the upload's id, then the asset's path in the
  // package.
  std::string received(const std::string& uploadId, const std::string& path) const {
    return tt::ReadFile(dir_.Path("store/" + uploadId + "/" + path));
  }

  // Declared first and so destroyed last: the simulator object goes before the folder that holds
  // its store and logs.
  tt::TempDir dir_;
  std::unique_ptr<tt::BackgroundProcess> sim_;
  nlohmann::json urls_;
  std::vector<std::unique_ptr<tt::DCPBuilder>> builders_;
};

TEST_F(UploadScene, SmpteAndInteropPackagesArriveWholeAndAreNotSentTwice) {
  startServices(64 << 10);
  tt::DCPBuilder smpte(dir_.Path("Feature_SMPTE"));
  smpte.AddCPL("Feature");
  // With 64 KiB chunks these sizes cover several chunks with a short last one (300 KiB is four
  // full and 44 KiB), two chunks (70 KiB is one full and 6 KiB) and a single byte.
  for (int64_t size : {300 << 10, 70 << 10, 1}) {
    smpte.AddTrack({.path = "reel_" + std::to_string(size) + ".mxf", .size = size, .seed = 5});
  }
  ASSERT_TRUE(smpte.Write());
  tt::DCPBuilder interop(dir_.Path("Feature_IOP"), tt::Flavour::kInterop);
  interop.AddCPL("Feature IOP");
  interop.AddTrack({.path = "picture.mxf", .size = 200 << 10, .seed = 6});
  const std::string sub =
      interop.AddTrack({.path = std::string(kFolder) + "/sub.xml", .size = 90 << 10, .seed = 7});
  const std::string png =
      interop.AddTrack({.path = std::string(kFolder) + "/1.png", .size = 40 << 10, .seed = 8});
  ASSERT_TRUE(interop.Write());

  // The value has no scheme, so it is not an absolute URL; the run must stop with the setting's
  // name in the message.
  auto bad = trel({"upload", "-t", kToken, "-p", smpte.dir()}, "",
                  {{"TREL_ASSET_LIBRARY_URL", std::string("library.invalid")}});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("setting TREL_ASSET_LIBRARY_URL is not a valid absolute URL"),
            std::string::npos)
      << bad.err;

  auto first = trel({"upload", "-t", kToken, "-p", smpte.dir()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // Hosts given as flags win over the settings.
  auto iop = trel(
      {"upload", "-t", kToken, "-p", interop.dir(), "-su", urls_["store"], "-u", urls_["pellum"]},
      "", {{"TREL_STORE_API_URL", std::string("http://127.0.0.1:9/store")}});
  // The environment names a store address other than the simulator's, so success here, with the
  // upload found below, shows that the -su flag was the one used.
  ASSERT_EQ(iop.exitCode, 0) << iop.err;

  const auto [smpteId, smpteUp] = uploadOf(smpte.dir());
  for (const auto& a : smpteUp["assets"]) {
    EXPECT_EQ(a["status"], "uploaded") << a.dump();
    const std::string path = a["path"];
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files, up to 300 KiB each;
    // the path is enough to find it.
    EXPECT_TRUE(received(smpteId, path) == tt::ReadFile(smpte.dir() + "/" + path)) << path;
  }
  EXPECT_NE(smpteUp["userAgent"].get<std::string>().find("VornTrel-CLI/0.73.0 "),
            std::string::npos);

  const auto [iopId, iopUp] = uploadOf(interop.dir());
  ASSERT_EQ(iopUp["assets"].size(), 3u) << iopUp.dump();  // composition, picture, folder
  for (const auto& a : iopUp["assets"]) EXPECT_EQ(a["status"], "uploaded") << a.dump();
  EXPECT_TRUE(received(iopId, "picture.mxf") == tt::ReadFile(interop.dir() + "/picture.mxf"));
  const std::string out = dir_.Path("extracted");
  std::filesystem::create_directories(out);
  auto x = tt::RunProcess(
      {.argv = {"tar", "-xf", dir_.Path("store/" + iopId + "/" + kFolder + ".tar"), "-C", out}});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  // substr(9) drops the "urn:uuid:" prefix. The tar's members are named by bare asset id at its
  // root, not by their file names sub.xml and 1.png.
  EXPECT_TRUE(tt::ReadFile(out + "/" + sub.substr(9)) == tt::ReadFile(interop.FileOf(sub)));
  EXPECT_TRUE(tt::ReadFile(out + "/" + png.substr(9)) == tt::ReadFile(interop.FileOf(png)));

  // Again, from inside the package folder without naming it: the store has everything.
  const int puts = stats()["chunkPuts"];
  auto again = trel({"upload", "-t", kToken}, smpte.dir());
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.err.find("msg=dcp.already.uploaded"), std::string::npos) << again.err;
  auto iopAgain = trel({"upload", "-t", kToken, "-p", interop.dir()});
  ASSERT_EQ(iopAgain.exitCode, 0) << iopAgain.err;
  EXPECT_NE(iopAgain.err.find("msg=dcp.already.uploaded"), std::string::npos);
  // The log message alone would not prove that nothing was sent. The chunk counter, read before
  // both repeat runs, must not have moved.
  EXPECT_EQ(stats()["chunkPuts"], puts);
  EXPECT_EQ(stats()["credentialLeaks"], 0);
}

TEST_F(UploadScene, AKilledUploadResumesWithOnlyTheChunksStillMissing) {
  constexpr int64_t kChunk = 128 << 10;
  // The delay keeps the first run going long enough to be killed: 132 chunks at 15 ms each come to
  // about two seconds one at a time, or one second over two workers.
  startServices(kChunk, 15);
  tt::DCPBuilder b(dir_.Path("Feature_FTR"));
  b.AddCPL("Long Feature");
  // Gives 131 full chunks and a last one 1000 bytes short, so 132 puts in all.
  b.AddTrack({.path = "reel.mxf", .size = 132 * kChunk - 1000, .seed = 9});  // two pages of chunks
  ASSERT_TRUE(b.Write());
  std::vector<std::string> argv = {env("TREL_BIN"), "upload", "-t", kToken, "-p",
                                   b.dir(),         "-w",     "2"};
  // Started in the background, because trel() would only return after the upload had finished.
  auto run = tt::BackgroundProcess::Start({.argv = argv, .env = settings()}, dir_.Path("run1.out"),
                                          dir_.Path("run1.err"));
  ASSERT_TRUE(run);
  // The store's current record of reel.mxf. Until the upload and the asset are registered it is an
  // empty object, whose "received" the poll below reads as 0.
  auto reel = [&] {
    const auto up = findUpload(b.dir());
    if (up) {
      for (const auto& a : up->second["assets"]) {
        if (a["path"] == "reel.mxf") return a;
      }
    }
    return nlohmann::json::object();
  };
  ASSERT_TRUE(eventually([&] { return reel().value("received", int64_t{0}) >= 20 * kChunk; },
                         std::chrono::seconds(20)));
  run->Kill(SIGKILL);
  // Wait() reports death by a signal as a negative number, so an upload that had already ended by
  // itself fails here. SIGKILL cannot be caught, which leaves the program no chance to save its
  // state on the way out.
  EXPECT_EQ(run->Wait(), -SIGKILL);
  std::this_thread::sleep_for(300ms);  // chunks the store was still acknowledging
  const nlohmann::json before = reel();
  // Turns bytes into whole chunks: 2,621,440 bytes received are 20 chunks, which leaves 112 for
  // the second run.
  const int64_t done = before["received"].get<int64_t>() / kChunk;
  ASSERT_GE(done, 20);
  ASSERT_LT(done, 132) << "the run was not stopped part-way";
  EXPECT_EQ(before["status"], "uploading");

  // The counter also holds the first run's puts, so only the difference belongs to the second run.
  const int putsBefore = stats()["requests"]["put"];
  auto second = trel({"upload", "-t", kToken, "-p", b.dir(), "-w", "2"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(stats()["requests"]["put"].get<int>() - putsBefore, 132 - done)
      << "only the chunks still uploading were sent";
  EXPECT_EQ(reel()["status"], "uploaded");
  EXPECT_TRUE(received(uploadOf(b.dir()).first, "reel.mxf") == tt::ReadFile(b.dir() + "/reel.mxf"));
}

TEST_F(UploadScene, TheWatcherUploadsADroppedPackageOnceAndLeavesAMalformedOneAlone) {
  startServices(64 << 10);
  std::filesystem::create_directories(dir_.Path("watch"));
  // The worker count "abc" is no number on purpose: the good package must still be uploaded, and
  // the text must reach the log as it was given.
  auto watcher = tt::BackgroundProcess::Start(
      {.argv = {env("TREL_BIN"), "watcher", "-t", kToken, "-p", dir_.Path("watch"), "-w", "abc"},
       .env =
           [&] {
             auto e = settings();
             e["TREL_TIME_SCALE"] = "0.001";  // a tick every 60 ms
             return e;
           }()},
      dir_.Path("watcher.out"), dir_.Path("watcher.err"));
  ASSERT_TRUE(watcher);
  // Written elsewhere and moved in, as a copy tool that renames at the end does.
  auto drop = [&](const std::string& name, bool malformed) {
    tt::DCPBuilder b(dir_.Path("staging/" + name));
    b.AddCPL(name);
    b.AddTrack({.path = "reel.mxf", .size = 150 << 10, .seed = 4});
    ASSERT_TRUE(b.Write());
    if (malformed) {
      std::string am = tt::ReadFile(b.dir() + "/ASSETMAP.xml");
      const std::string ns = "http://www.smpte-ra.org/schemas/429-9/2007/AM";
      // The namespace must be present in the map, since replace() throws when find() returns npos.
      // Swapping it leaves well-formed XML that no longer names the asset map schema.
      am.replace(am.find(ns), ns.size(), "urn:x-no-schema");
      dir_.WriteFile("staging/" + name + "/ASSETMAP.xml", am);
    }
    // staging and watch share one temporary folder, so the rename moves the finished package in
    // one step and the watcher cannot see it half written.
    std::filesystem::rename(b.dir(), dir_.Path("watch/" + name));
  };
  drop("Good_FTR", false);
  drop("Bad_FTR", true);
  // True once the store has an upload and all its assets have arrived. Looking at the first upload
  // is enough because the malformed package must not create one, which the request count at the
  // end confirms.
  auto good = [&] {
    const nlohmann::json uploads = stats()["uploads"];
    if (uploads.empty()) return false;
    for (const auto& a : uploads.begin().value()["assets"]) {
      if (a["status"] != "uploaded") return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(good, std::chrono::seconds(20))) << tt::ReadFile(dir_.Path("watcher.err"));
  // The extra ticks give a second upload or a second failure report the time to show up; the
  // counts of exactly one below rely on this wait.
  std::this_thread::sleep_for(700ms);  // about ten more ticks
  watcher->Kill(SIGKILL);
  // Waiting for the process to be gone before reading its log means that no more lines can be
  // added.
  watcher->Wait();
  const std::string logs = tt::ReadFile(dir_.Path("watcher.err"));
  EXPECT_EQ(countOf(logs, "msg=dcp.upload.success"), 1) << logs;
  EXPECT_EQ(countOf(logs, "msg=dcp.upload.failed"), 1) << logs;
  EXPECT_NE(logs.find("Bad_FTR"), std::string::npos);
  EXPECT_NE(logs.find("command.type=watcher command.workers=abc"), std::string::npos);
  // This process was not run through trel(), so the token check is repeated here.
  EXPECT_EQ(logs.find(kToken), std::string::npos);
  const nlohmann::json s = stats();
  EXPECT_EQ(s["requests"]["uploads"], 1);
  EXPECT_EQ(s["requests"]["validator"], 3)
      << "the good package's two documents, the bad one's map once";
}

}  // namespace
