// `trel-sim gdc` as the ingest agent's and the scanner's tests use it: a fake GDC server process
// on its own loopback address, driven by the real GDC driver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e_support.hpp"
#include "sms/gdc/client.hpp"
#include "testkit/background_process.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/vsftpd.hpp"

namespace {

using namespace std::chrono_literals;
namespace tt = trel::testkit;
namespace gdc = trel::sms::gdc;
using trel::e2e::env;
using trel::e2e::eventually;
using trel::e2e::exists;

// This file's loopback addresses, one per simulator.
constexpr const char* kServer = "127.0.3.30";
constexpr const char* kBroken = "127.0.3.31";

const std::string kCplId = "5d2f8e4a-1b3c-4d5e-8f90-a1b2c3d4e5f6";

std::string cpl(const std::string& id, const std::string& title) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompositionPlaylist "
         "xmlns=\"http://www.smpte-ra.org/schemas/429-7/2006/CPL\"><Id>urn:uuid:" +
         id + "</Id><ContentTitleText>" + title +
         "</ContentTitleText><ContentKind>feature</ContentKind><ReelList><Reel><Id>urn:uuid:" + id +
         "</Id><AssetList><MainPicture><EditRate>24 1</EditRate><Duration>2880</Duration>"
         "<FrameRate>24 1</FrameRate></MainPicture></AssetList></Reel></ReelList>"
         "</CompositionPlaylist>\n";
}

class GDCSimulator : public ::testing::Test {
 protected:
  tt::TempDir dir;

  std::unique_ptr<tt::BackgroundProcess> start(const std::string& name,
                                               std::vector<std::string> args) {
    std::vector<std::string> argv = {env("TREL_SIM_BIN"), "gdc", "--ready-file",
                                     dir.Path(name + ".ready")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto sim = tt::BackgroundProcess::Start({.argv = argv}, dir.Path(name + ".out"),
                                            dir.Path(name + ".err"));
    EXPECT_TRUE(sim);
    EXPECT_TRUE(eventually([&] { return exists(dir.Path(name + ".ready")); }))
        << tt::ReadFile(dir.Path(name + ".err"));
    return sim;
  }

  void SetUp() override {
    TREL_SKIP_UNLESS(tt::LowPortsRefused());
    ASSERT_FALSE(env("TREL_SIM_BIN").empty()) << "trel-sim is needed";
  }
};

TEST_F(GDCSimulator, ServesItsLibraryIngestsAndRecordsEveryCommand) {
  const std::string newId = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
  dir.WriteFile("library/feature.cpl.xml", cpl(kCplId, "Feature"));
  dir.WriteFile("share/DCPs/Trailer_0a1b2c3d/Trailer.cpl.xml", cpl(newId, "Trailer"));
  ::mkdir(dir.Path("vsftpd").c_str(), 0755);
  auto share =
      tt::Vsftpd::Start({.root = dir.Path("share"), .prefix = dir.Path("vsftpd"), .host = kServer});
  ASSERT_TRUE(share) << share.error().What();
  // The share listens on a free port; the server is told it, as ingest URLs name none.
  const std::string sharePort = (*share)->Address().substr((*share)->Address().rfind(':') + 1);
  auto sim = start("gdc", {"--address", kServer, "--cpl-dir", dir.Path("library"), "--record",
                           dir.Path("commands.jsonl"), "--ftp-port", sharePort});
  ASSERT_TRUE(sim);
  EXPECT_EQ(tt::ReadFile(dir.Path("gdc.ready")), std::string(kServer) + ":49153");

  httplib::Client web(kServer, 80);
  auto page = web.Get("/");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, ::testing::HasSubstr("<title>GDC Server WebUI</title>"));

  const auto bg = trel::base::Context::Background();
  auto client = gdc::NewClientWithContext(bg, kServer, {});
  ASSERT_TRUE(client) << client.error().What();
  auto cpls = (*client)->ListCPLs(bg);
  ASSERT_TRUE(cpls) << cpls.error().What();
  ASSERT_EQ(cpls->size(), 1u);
  EXPECT_EQ((*cpls)[0].ID.String(), kCplId);
  EXPECT_EQ((*cpls)[0].Duration, 2min);

  trel::sms::IngestableEntity entity;
  entity.ID = *trel::base::Uuid::Parse(newId);
  entity.Type = "cpl";
  entity.URL = *trel::helpers::URL::Parse("ftp://anonymous:guest@" + std::string(kServer) +
                                          "/DCPs/Trailer_0a1b2c3d/Trailer.cpl.xml");
  auto job = (*client)->IngestEntity(bg, entity);
  ASSERT_TRUE(job) << job.error().What();
  ASSERT_TRUE(eventually([&] {
    auto st = (*client)->GetIngestStatus(bg, *job);
    return st && st->State == trel::sms::IngestStateIngested;
  }));
  cpls = (*client)->ListCPLs(bg);
  ASSERT_TRUE(cpls);
  EXPECT_EQ(cpls->size(), 2u);

  // The record: one JSON line per command, in order.
  std::istringstream lines(tt::ReadFile(dir.Path("commands.jsonl")));
  std::vector<nlohmann::json> commands;
  for (std::string line; std::getline(lines, line);)
    commands.push_back(nlohmann::json::parse(line));
  ASSERT_GE(commands.size(), 4u);
  EXPECT_EQ(commands[0]["cmd"], "GET_CPL_LIST");
  const auto ingest = std::find_if(commands.begin(), commands.end(),
                                   [](const auto& c) { return c["cmd"] == "INGEST_CONTENT"; });
  ASSERT_NE(ingest, commands.end());
  EXPECT_EQ((*ingest)["elements"][0]["name"], "source");
  EXPECT_EQ((*ingest)["elements"][0]["value"], "ftp://anonymous:guest@" + std::string(kServer));
  EXPECT_EQ((*ingest)["elements"][1]["value"], "DCPs/Trailer_0a1b2c3d/Trailer.cpl.xml");

  sim->Kill(SIGTERM);
  EXPECT_EQ(sim->Wait(), 0);
}

TEST_F(GDCSimulator, MisbehavesAsAsked) {
  auto sim = start(
      "broken", {"--address", kBroken, "--web-port", "0", "--fault", "GET_SERVER_INFO:wrong-key"});
  ASSERT_TRUE(sim);
  const auto bg = trel::base::Context::Background();
  auto client = gdc::NewClientWithContext(bg, kBroken, {});
  ASSERT_TRUE(client) << client.error().What();
  auto info = (*client)->GetInfo(bg);
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().What(),
              ::testing::EndsWith("response header don't match [6 14 43 52 2 5 1 1 15 21 1 16 0 "
                                  "0 0 0] "));

  auto usage = tt::BackgroundProcess::Start(
      {.argv = {env("TREL_SIM_BIN"), "gdc", "--address", kBroken, "--fault", "GET_CPL:late"}},
      dir.Path("usage.out"), dir.Path("usage.err"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->Wait(), 2);
}

}  // namespace
