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
#include "testkit/fake_http_server.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace tt = trel::testkit;
using trel::e2e::countOf;
using trel::e2e::env;
using trel::e2e::eventually;
using namespace std::chrono_literals;

// Given both to the simulated services and to the command. The odd wording makes it easy to find,
// so a search of a run's standard error for it cannot match by chance.
constexpr const char* kToken = "tok-e2e-4b1f9d-never-printed";
constexpr const char* kClient = "fedcba9876543210fedcba9876543210";
// Two Interop tracks share this folder in their paths. The store receives the folder as one tar
// file named after it, not as two files.
constexpr const char* kFolder = "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d";

// Runs the real binary against one simulator per test. startServices has to come first, because
// settings, stats, findUpload and control all take their addresses from urls_, which it fills.
// After that a test drives the command, then compares what the simulator counted and stored with
// the package on disk.
class UploadScene : public ::testing::Test {
 protected:
  // Starts the simulator and returns once its addresses are known. A smaller chunkSize gives more
  // requests per file, and chunkDelayMs stretches an upload so that a test can act while it is
  // under way.
  void startServices(int64_t chunkSize, int chunkDelayMs = 0) {
    const std::string urls = dir_.Path("urls.json");
    sim_ = tt::BackgroundProcess::Start(
        {.argv = {env("TREL_SIM_BIN"), "upload-services", "--dir", dir_.Path("store"), "--token",
                  kToken, "--client-id", kClient, "--url-file", urls, "--chunk-size",
                  std::to_string(chunkSize), "--chunk-delay-ms", std::to_string(chunkDelayMs)}},
        dir_.Path("sim.out"), dir_.Path("sim.err"));
    ASSERT_TRUE(sim_);
    // The URL file appears some time after the process starts. Parsing without exceptions turns
    // absent or half-written text into a value that is no object, so the poll simply tries again
    // until the whole file is there.
    const bool listening = eventually(
        [&] {
          urls_ = nlohmann::json::parse(tt::ReadFile(urls), nullptr, false);
          return urls_.is_object();
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(listening) << tt::ReadFile(dir_.Path("sim.err"));
  }

  std::map<std::string, std::optional<std::string>> settings() const {
    return {{"TREL_ASSET_LIBRARY_URL", urls_["library"].get<std::string>()},
            {"TREL_STORE_API_URL", urls_["store"].get<std::string>()},
            {"TREL_PELLUM_API_URL", urls_["pellum"].get<std::string>()},
            {"TREL_TESSARY_API_URL", urls_["tessary"].get<std::string>()},
            {"TREL_PORTAL_CLIENT_ID", std::string(kClient)}};
  }

  // Runs the command to its end with at most 60 seconds to do so. The exit code is left to the
  // caller, since some tests expect a failure, but a process that does not start or a token on
  // standard error fails the test here.
  tt::ProcessResult trel(std::vector<std::string> args, std::string workDir = "",
                         const std::map<std::string, std::optional<std::string>>& extra = {}) {
    args.insert(args.begin(), env("TREL_BIN"));
    auto e = settings();
    // Assigned after the defaults, so an entry in extra replaces the simulator's address of the
    // same name.
    for (auto& [k, v] : extra) e[k] = v;
    tt::ProcessResult r =
        tt::RunProcess({.argv = args, .env = e, .workDir = std::move(workDir), .timeout = 60s});
    EXPECT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << "the token was printed";
    return r;
  }

  // Asks the simulator anew on each call, so two calls around a run can be subtracted. A failed
  // request is recorded and gives an empty object, which readers see as no uploads.
  nlohmann::json stats() const {
    auto r = trel::helpers::MakeRequest<nlohmann::json>(trel::base::Context::Background(), "GET",
                                                        urls_["stats"].get<std::string>(), {});
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : nlohmann::json::object();
  }
  // The store's upload of `package` (found by its asset map's id), if it holds one.
  std::optional<std::pair<std::string, nlohmann::json>> findUpload(
      const std::string& package) const {
    // An SMPTE package names its map ASSETMAP.xml and an Interop one ASSETMAP. Joining both texts
    // lets the search below work without knowing the flavour.
    const std::string am =
        tt::ReadFile(package + "/ASSETMAP.xml") + tt::ReadFile(package + "/ASSETMAP");
    // Kept in a local because items() refers to the object it is called on; a temporary would be
    // gone while the loop still walked it.
    const nlohmann::json uploads = stats()["uploads"];
    for (const auto& [id, up] : uploads.items()) {
      if (am.find(up["assetMap"].get<std::string>()) != std::string::npos)
        return std::make_pair(id, up);
    }
    return std::nullopt;
  }
  // For tests that need the upload to exist: a missing one is recorded as a failure and yields an
  // empty id and object. Polls use findUpload instead, where absence just means not yet.
  std::pair<std::string, nlohmann::json> uploadOf(const std::string& package) const {
    auto found = findUpload(package);
    if (!found) ADD_FAILURE() << "the store holds no upload of " << package;
    return found ? *found : std::make_pair(std::string(), nlohmann::json::object());
  }
  // Reads the simulator's directory directly, where each upload has a folder named by its id, so
  // the comparison does not depend on an answer of the service.
  std::string received(const std::string& uploadId, const std::string& path) const {
    return tt::ReadFile(dir_.Path("store/" + uploadId + "/" + path));
  }
  // Tells the services how to misbehave (see UploadServices' control route).
  void control(const nlohmann::json& order) const {
    auto r = trel::helpers::MakeRequest<nlohmann::json>(
        trel::base::Context::Background(), "POST", urls_["control"].get<std::string>(), {}, nullptr,
        trel::helpers::http::Body::Bytes(order.dump()));
    EXPECT_TRUE(r) << r.error().What();
  }

  tt::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the simulator's handle goes first, then the
  // directory that the process writes its store and logs to.
  std::unique_ptr<tt::BackgroundProcess> sim_;
  nlohmann::json urls_;
  std::vector<std::unique_ptr<tt::DCPBuilder>> builders_;
};

TEST_F(UploadScene, SmpteAndInteropPackagesArriveWholeAndAreNotSentTwice) {
  startServices(64 << 10);
  tt::DCPBuilder smpte(dir_.Path("Feature_SMPTE"));
  smpte.AddCPL("Feature");
  // With 64 KiB chunks these cover a file of five chunks whose last is 44 KiB, one of two chunks
  // (64 and 6 KiB), and a single byte.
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

  // The address has no scheme, so it is not absolute. The error must name the setting at fault.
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
  // The setting passed to this run does not point at the simulator, so success shows that the
  // address given with -su was used.
  ASSERT_EQ(iop.exitCode, 0) << iop.err;

  const auto [smpteId, smpteUp] = uploadOf(smpte.dir());
  for (const auto& a : smpteUp["assets"]) {
    EXPECT_EQ(a["status"], "uploaded") << a.dump();
    const std::string path = a["path"];
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not hundreds of KiB of
    // binary data.
    EXPECT_TRUE(received(smpteId, path) == tt::ReadFile(smpte.dir() + "/" + path)) << path;
  }
  EXPECT_NE(smpteUp["userAgent"].get<std::string>().find("VornTrel-CLI/0.73.0 "),
            std::string::npos);

  const auto [iopId, iopUp] = uploadOf(interop.dir());
  // Four files were written but three assets are expected, because the two files under kFolder
  // travel together as one.
  ASSERT_EQ(iopUp["assets"].size(), 3u) << iopUp.dump();  // composition, picture, folder
  for (const auto& a : iopUp["assets"]) EXPECT_EQ(a["status"], "uploaded") << a.dump();
  EXPECT_TRUE(received(iopId, "picture.mxf") == tt::ReadFile(interop.dir() + "/picture.mxf"));
  const std::string out = dir_.Path("extracted");
  // tar -C changes into this directory and fails if it does not exist.
  std::filesystem::create_directories(out);
  auto x = tt::RunProcess(
      {.argv = {"tar", "-xf", dir_.Path("store/" + iopId + "/" + kFolder + ".tar"), "-C", out}});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  // Every member carries the one fixed time, whatever the files' own.
  auto listing =
      tt::RunProcess({.argv = {"tar", "-tvf", dir_.Path("store/" + iopId + "/" + kFolder + ".tar")},
                      .env = {{"TZ", "UTC"}}});
  // Two members, two matches. TZ is set to UTC for the listing because tar prints local time,
  // which would shift the date on a host in another zone.
  EXPECT_EQ(countOf(listing.out, " 1300-01-01 00:00 "), 2) << listing.out;
  // Dropping nine characters removes "urn:uuid:", so the members of the tar are expected under
  // their bare asset ids, not under file names such as sub.xml.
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
  // The count was taken before both repeated runs, so equality means that neither sent a single
  // chunk.
  EXPECT_EQ(stats()["chunkPuts"], puts);
  EXPECT_EQ(stats()["credentialLeaks"], 0);
}

TEST_F(UploadScene, AKilledUploadResumesWithOnlyTheChunksStillMissing) {
  constexpr int64_t kChunk = 128 << 10;
  // 132 chunks at 15 ms each, shared by two workers, take about a second. Without the delay the
  // run could finish before the poll sees it part-way.
  startServices(kChunk, 15);
  tt::DCPBuilder b(dir_.Path("Feature_FTR"));
  b.AddCPL("Long Feature");
  // The file ends 1000 bytes short of a full chunk, so the last of its 132 chunks holds 130072
  // bytes instead of 131072.
  b.AddTrack({.path = "reel.mxf", .size = 132 * kChunk - 1000, .seed = 9});  // two pages of chunks
  ASSERT_TRUE(b.Write());
  std::vector<std::string> argv = {env("TREL_BIN"), "upload", "-t", kToken, "-p",
                                   b.dir(),         "-w",     "2"};
  // Started in the background because trel() waits for the end of the run, and this one has to be
  // killed in the middle.
  auto run = tt::BackgroundProcess::Start({.argv = argv, .env = settings()}, dir_.Path("run1.out"),
                                          dir_.Path("run1.err"));
  ASSERT_TRUE(run);
  // Fetches the current state of the reel on each call. Until the store lists the asset it returns
  // an empty object, so value("received", 0) reads as zero and the poll goes on.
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
  // SIGKILL cannot be caught, so the command gets no chance to save or tidy up. The second run has
  // to work from what was already recorded when the first one died.
  run->Kill(SIGKILL);
  EXPECT_EQ(run->Wait(), -SIGKILL);
  std::this_thread::sleep_for(300ms);  // chunks the store was still acknowledging
  const nlohmann::json before = reel();
  // Received bytes become whole chunks here. The bounds below make sure that the kill came after
  // real progress and before the end, otherwise the count of resumed chunks would prove nothing.
  const int64_t done = before["received"].get<int64_t>() / kChunk;
  ASSERT_GE(done, 20);
  ASSERT_LT(done, 132) << "the run was not stopped part-way";
  EXPECT_EQ(before["status"], "uploading");

  const int putsBefore = stats()["requests"]["put"];
  auto second = trel({"upload", "-t", kToken, "-p", b.dir(), "-w", "2"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  // If 25 chunks had arrived before the kill, exactly 107 more may be sent. A higher number means
  // that chunks were repeated, a lower one that some were left out.
  EXPECT_EQ(stats()["requests"]["put"].get<int>() - putsBefore, 132 - done)
      << "only the chunks still uploading were sent";
  EXPECT_EQ(reel()["status"], "uploaded");
  // Compares the whole file, since a chunk resumed at a wrong offset would leave the counts right
  // and the content wrong.
  EXPECT_TRUE(received(uploadOf(b.dir()).first, "reel.mxf") == tt::ReadFile(b.dir() + "/reel.mxf"));
}

TEST_F(UploadScene, TheWatcherUploadsADroppedPackageOnceAndLeavesAMalformedOneAlone) {
  startServices(64 << 10);
  std::filesystem::create_directories(dir_.Path("watch"));
  auto watcher = tt::BackgroundProcess::Start(
      {.argv = {env("TREL_BIN"), "watcher", "-t", kToken, "-p", dir_.Path("watch"), "-w", "abc"},
       .env =
           [&] {
             // The lambda is called on the spot: it copies the common settings and adds one entry
             // inside the initializer.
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
      // The document stays well-formed XML, but its namespace no longer names a known asset map
      // schema. If the namespace were not found, replace would throw instead of leaving a good
      // package behind.
      am.replace(am.find(ns), ns.size(), "urn:x-no-schema");
      dir_.WriteFile("staging/" + name + "/ASSETMAP.xml", am);
    }
    // The rename happens in one step within the temporary directory, so the watcher sees either no
    // package or a complete one.
    std::filesystem::rename(b.dir(), dir_.Path("watch/" + name));
  };
  drop("Good_FTR", false);
  drop("Bad_FTR", true);
  auto good = [&] {
    const nlohmann::json uploads = stats()["uploads"];
    // With no upload yet the loop below would have nothing to reject, and the poll would end too
    // early.
    if (uploads.empty()) return false;
    for (const auto& a : uploads.begin().value()["assets"]) {
      if (a["status"] != "uploaded") return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(good, std::chrono::seconds(20))) << tt::ReadFile(dir_.Path("watcher.err"));
  // A repeated upload of the good package or another try at the malformed one can show in the
  // counts below only if the watcher has had further ticks.
  std::this_thread::sleep_for(700ms);  // about ten more ticks
  watcher->Kill(SIGKILL);
  watcher->Wait();
  const std::string logs = tt::ReadFile(dir_.Path("watcher.err"));
  EXPECT_EQ(countOf(logs, "msg=dcp.upload.success"), 1) << logs;
  EXPECT_EQ(countOf(logs, "msg=dcp.upload.failed"), 1) << logs;
  EXPECT_NE(logs.find("Bad_FTR"), std::string::npos);
  // The value after -w is not a number, yet the watcher ran and logs it just as it was given.
  EXPECT_NE(logs.find("command.type=watcher command.workers=abc"), std::string::npos);
  EXPECT_EQ(logs.find(kToken), std::string::npos);
  const nlohmann::json s = stats();
  EXPECT_EQ(s["requests"]["uploads"], 1);
  // Trying the malformed package again on each later tick would push this above three.
  EXPECT_EQ(s["requests"]["validator"], 3)
      << "the good package's two documents, the bad one's map once";
}

TEST_F(UploadScene, AHostileStoreEndsTheUploadWithAnErrorAndGetsNothingButThePackage) {
  startServices(64 << 10);
  // The text is 32 bytes long, the same size that the extra asset order announces for linked.mxf.
  // The size therefore gives no reason to refuse the asset, and the refusal has to come from its
  // path.
  dir_.WriteFile("outside/secret.mxf", "bytes that are not the package's");
  // One way for the store to misbehave: order is posted to the simulator before the run, and error
  // is text that the command must print. With interop set, the track lies in a folder and is sent
  // as a tar stream.
  struct Case {
    const char* name;
    nlohmann::json order;
    const char* error;
    bool interop = false;
    int sinkPuts = 0;  // one-byte chunks the creeping store was sent
  };
  std::string sink = urls_["stats"];
  // Turns the stats address into one on the same simulator whose requests are counted as "sink",
  // so a chunk sent there is noticed.
  sink.replace(sink.rfind("/stats"), 6, "/sink/0");
  const Case cases[] = {
      {"a chunk of size -1 for a folder's tar stream",
       {{"fail",
         {{"route", "chunks"},
          {"status", 200},
          {"body",
           nlohmann::json::array({{{"uploadUrl", sink}, {"offset", 0}, {"size", -1}}}).dump()}}}},
       "the chunk at offset 0 of -1 bytes holds no bytes",
       true},
      {"a new offset on every page",
       {{"creepingChunks", true}},
       "the store asks for more than its 10 bytes",
       false,
       5},
      {"an empty asset list", {{"fail", {{"route", "assets"}, {"status", 200}}}}, "no asset list"},
      {"a null asset list",
       {{"fail", {{"route", "assets"}, {"status", 200}, {"body", "null"}}}},
       "no asset list"},
      {"a null upload",
       {{"fail", {{"route", "uploads"}, {"status", 200}, {"body", "null"}}}},
       "no upload id"},
      {"a path the asset map does not list, linked out of the package",
       {{"extraAsset", {{"path", "linked.mxf"}, {"size", 32}}}},
       "refusing asset extra-asset: its path \"linked.mxf\" is no file of the package"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tt::DCPBuilder b(dir_.Path("pkg" + std::to_string(n++)),
                     c.interop ? tt::Flavour::kInterop : tt::Flavour::kSMPTE);
    b.AddCPL(c.name);
    // Ten bytes, the figure quoted by the error expected for the creeping offsets.
    b.AddTrack({.path = c.interop ? std::string(kFolder) + "/sub.xml" : "reel.mxf", .size = 10});
    ASSERT_TRUE(b.Write());
    // Made after Write(), so the asset map does not list the link, though opening it would
    // succeed. It is present in the package of every case.
    ASSERT_EQ(::symlink(dir_.Path("outside/secret.mxf").c_str(), (b.dir() + "/linked.mxf").c_str()),
              0);
    // The simulator runs through all cases and its counters keep growing, so each case is judged
    // by the difference.
    const nlohmann::json before = stats()["requests"];
    control(c.order);
    auto r = trel({"upload", "-t", kToken, "-p", b.dir()});
    // Cancels both orders before the next case, which would otherwise be answered with this one's
    // creeping offsets or extra asset.
    control({{"creepingChunks", false}, {"extraAsset", {{"path", ""}, {"size", 0}}}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("msg=dcp.already.uploaded"), std::string::npos);
    EXPECT_EQ(r.err.find("msg=dcp.upload.success"), std::string::npos);
    const nlohmann::json after = stats()["requests"];
    EXPECT_EQ(after.value("sink", 0) - before.value("sink", 0), c.sinkPuts);
    // Looked up without demanding a result, because a store that answered with a null upload may
    // hold none for this package.
    const auto up = findUpload(b.dir());
    if (up) {
      EXPECT_EQ(received(up->first, "linked.mxf"), "") << "bytes from outside the package";
    }
  }
}

TEST_F(UploadScene, WatchersOfOneFolderSendEachChunkOnceAndOneTakesOverWhenTheOtherDies) {
  constexpr int64_t kChunk = 64 << 10;
  startServices(kChunk, 20);
  std::filesystem::create_directories(dir_.Path("watch"));
  auto start = [&](const std::string& name) {
    auto e = settings();
    e["TREL_TIME_SCALE"] = "0.001";  // a tick every 60 ms
    return tt::BackgroundProcess::Start(
        {.argv = {env("TREL_BIN"), "watcher", "-t", kToken, "-p", dir_.Path("watch"), "-w", "2"},
         .env = e},
        dir_.Path(name + ".out"), dir_.Path(name + ".err"));
  };
  std::map<std::string, std::unique_ptr<tt::BackgroundProcess>> watchers;
  // Both watchers run before anything is dropped, so they compete for each package. The name also
  // selects the log file, which later tells them apart.
  for (const char* name : {"a", "b"}) watchers[name] = start(name);
  auto drop = [&](const std::string& name, int chunks) {
    tt::DCPBuilder b(dir_.Path("staging/" + name));
    b.AddCPL(name);
    // Whole chunks only, so the number of puts expected for a reel is simply the chunks argument.
    b.AddTrack({.path = "reel.mxf", .size = chunks * kChunk, .seed = 4});
    // EXPECT and not ASSERT, because this lambda returns a path and a failed ASSERT needs a
    // function returning void.
    EXPECT_TRUE(b.Write());
    std::filesystem::rename(b.dir(), dir_.Path("watch/" + name));
    return dir_.Path("watch/" + name);
  };
  auto reel = [&](const std::string& pkg) {
    const auto up = findUpload(pkg);
    // Without an upload the loop runs over an empty array, and the caller gets an empty object
    // whose missing status counts as not uploaded.
    for (const auto& a : up ? up->second["assets"] : nlohmann::json::array()) {
      if (a["path"] == "reel.mxf") return a;
    }
    return nlohmann::json::object();
  };
  auto uploaded = [&](const std::string& pkg) {
    return reel(pkg).value("status", "") == "uploaded";
  };
  const std::vector<std::string> pkgs = {drop("One_FTR", 10), drop("Two_FTR", 10),
                                         drop("Three_FTR", 10)};
  ASSERT_TRUE(eventually([&] { return std::all_of(pkgs.begin(), pkgs.end(), uploaded); },
                         std::chrono::seconds(30)));
  std::this_thread::sleep_for(500ms);  // ticks enough for each watcher to see every package
  // Three packages of ten chunks. If both watchers had sent the same package, the total would pass
  // 30.
  EXPECT_EQ(stats()["requests"]["put"], 30) << "every chunk sent once";

  // A long upload: its watcher is killed part-way, and the other one finishes it.
  const std::string big = drop("Long_FTR", 120);
  ASSERT_TRUE(eventually([&] { return reel(big).value("received", int64_t{0}) >= 10 * kChunk; },
                         std::chrono::seconds(20)));
  // The watcher at work is known by the package's path in its log. This has to be read before the
  // kill, since the other one takes up the same package afterwards.
  std::string holder;
  for (const auto& [name, w] : watchers) {
    if (tt::ReadFile(dir_.Path(name + ".err")).find("trel.link.uploader.package=" + big) !=
        std::string::npos)
      holder = name;
  }
  ASSERT_FALSE(holder.empty());
  // The process dies without a chance to give up its claim, so the survivor has to notice by other
  // means that the package is free.
  watchers[holder]->Kill(SIGKILL);
  EXPECT_EQ(watchers[holder]->Wait(), -SIGKILL);
  ASSERT_TRUE(eventually([&] { return uploaded(big); }, std::chrono::seconds(30)));
  const std::string other = holder == "a" ? "b" : "a";
  const std::string logs = tt::ReadFile(dir_.Path(other + ".err"));
  EXPECT_NE(logs.find("msg=dcp.claimed.elsewhere"), std::string::npos) << logs;
  // The result can be dereferenced because the poll above has already seen this upload finished.
  EXPECT_TRUE(received(findUpload(big)->first, "reel.mxf") == tt::ReadFile(big + "/reel.mxf"));
  int successes = 0;
  for (const char* name : {"a", "b"})
    successes +=
        countOf(tt::ReadFile(dir_.Path(std::string(name) + ".err")), "msg=dcp.upload.success");
  // Three short packages and the long one. Logs outlive their process, so what the killed watcher
  // finished earlier still counts.
  EXPECT_EQ(successes, 4) << "each package uploaded by one watcher";
}

// A service's answer is held in memory up to 64 MiB: one that has no length and goes past that
// costs the process no more than one and a half bounds at its peak. GNU time measures the peak of
// the program it starts itself (a child of this big test process would count its pages too).
TEST(UploadBodies, AnAnswerPastTheBoundWithoutALengthKeepsThePeakWithinOneAndAHalfBounds) {
  tt::TempDir dir;
  tt::DCPBuilder b(dir.Path("pkg"));
  b.AddCPL("Feature");
  b.AddTrack({.path = "reel.mxf", .size = 100});
  ASSERT_TRUE(b.Write());
  tt::FakeHttpServer library;
  auto peakKiB = [&](int64_t answerBytes) {
    // Spaces between brackets are an empty JSON array at any length, so the two runs differ in the
    // size of the answer and not in its meaning.
    tt::Reply answer = tt::Reply::JSON("[" + std::string(answerBytes, ' ') + "]");
    // A chunked answer carries no Content-Length, so the client cannot refuse it from the headers
    // and has to notice the bound while reading.
    answer.chunked = true;
    answer.pieceSize = 1 << 20;
    library.Script("POST", "/dcp/schema-validator", {answer});
    const std::string peak = dir.Path("peak");
    auto r = tt::RunProcess({.argv = {"/usr/bin/time", "-f", "%M", "-o", peak, env("TREL_BIN"),
                                      "upload", "-t", kToken, "-p", b.dir()},
                             .env = {{"TREL_ASSET_LIBRARY_URL", library.URL()},
                                     {"TREL_STORE_API_URL", std::string("http://127.0.0.1:9/s")},
                                     {"TREL_PELLUM_API_URL", std::string("http://127.0.0.1:9/p")},
                                     {"TREL_TESSARY_API_URL", std::string("http://127.0.0.1:9/t")}},
                             .timeout = 60s});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Its last line is the figure; "Command exited with non-zero status 1" comes before it.
    std::string text = tt::ReadFile(peak);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The leading zero keeps stoll from throwing when no figure was written: the result is then 0,
    // which the check on small below catches. With one line, rfind gives npos, and adding 1 wraps
    // to 0, the start of the text.
    return std::make_pair(std::stoll("0" + text.substr(text.rfind('\n') + 1)), r.err);
  };
  const auto [small, smallErr] = peakKiB(1000);
  // 70 MiB is 73400320 bytes, past the bound of 67108864.
  const auto [big, bigErr] = peakKiB(int64_t{70} << 20);
  EXPECT_NE(bigErr.find("response body too large (more than 67108864 bytes)"), std::string::npos)
      << bigErr;
  EXPECT_GT(small, 0);
  // The figures are in KiB, so the limit is 65536 * 3 / 2 = 98304. Subtracting the small run
  // removes what the program needs anyway. Two full copies of 64 MiB would add 131072 and fail.
  EXPECT_LT(big - small, (int64_t{64} << 10) * 3 / 2)
      << "peak " << big << " KiB against " << small << " KiB for a small answer";
}

}  // namespace
