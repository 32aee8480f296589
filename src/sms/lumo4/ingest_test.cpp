// The driver and the fake device together with a real FTP share: the device really fetches the
// package it is asked to ingest, with the credentials of the URL, and then lists its composition.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sms/lumo4/client.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_lumo4.hpp"
#include "testkit/privileges.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/vsftpd.hpp"

namespace trel::sms::lumo4 {
namespace {

using testkit::FakeLumo4;
using namespace std::chrono_literals;

// Runs ingest jobs end to end: a package is written below a temporary share, an FTP server exposes
// it, and a Client tells a FakeLumo4 to fetch it into a storage folder in the same temporary
// directory. The fixture owns the directory and the server, while each test creates its own device
// and client. Jobs progress outside the client calls, so the tests poll the status before checking
// results. Between them the tests cover a complete ingest, jobs that must fail, and suspending,
// resuming and cancelling.
class FtpIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TREL_SKIP_UNLESS(testkit::LowPortsRefused());
    auto ftp = testkit::Vsftpd::Start(
        {.root = dir_.Path("share"), .prefix = dir_.Root(), .host = "127.0.1.11"});
    // A fatal failure here keeps gtest from running the test body, so the tests can use ftp_
    // without a null check.
    ASSERT_TRUE(ftp) << ftp.error().What();
    ftp_ = std::move(*ftp);
  }

  // Writes a package below the share's DCPs folder; its composition's id.
  std::string MakePackage(const std::string& name, const std::vector<testkit::Track>& tracks) {
    testkit::DCPBuilder b(dir_.Path("share/DCPs/" + name));
    for (const auto& t : tracks) b.AddTrack(t);
    std::string cpl = b.AddCPL("Feature " + name);
    EXPECT_TRUE(b.Write());
    // Drops nine characters, the length of "urn:uuid:", to leave the bare id that the tests
    // compare with ID.String().
    return cpl.substr(9);
  }
  // The password holds an '@' and a space, so a login succeeds only if both survive being written
  // into the URL and parsed out again.
  helpers::URL PackageURL(const std::string& name, const std::string& user = "anonymous") {
    return *helpers::URL::Parse(ftp_->URL("DCPs/" + name, user, "p@ss word"));
  }
  // Polls the job through the driver until it leaves the running states (at most 20 s).
  IngestStatus WaitThroughDriver(Client& client, const std::string& id) {
    // If a status call fails, the caller gets the last good status, or a default one if there was
    // none. On a timeout it gets a running state, which fails the caller's check of the final
    // state.
    IngestStatus last;
    for (int i = 0; i < 400; i++) {
      auto st = client.GetIngestStatus(ctx_, id);
      EXPECT_TRUE(st) << st.error().What();
      if (!st) break;
      last = *st;
      if (last.State != IngestStateWaiting && last.State != IngestStateIngesting &&
          last.State != IngestStateSuspended) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return last;
  }

  // Declared before ftp_ so that it is destroyed after it: the server object goes first, while its
  // root still exists.
  testkit::TempDir dir_;
  std::unique_ptr<testkit::Vsftpd> ftp_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(FtpIngestTest, EnumerateThenIngestFetchesThePackageAndListsItsComposition) {
  const std::string cplID =
      MakePackage("Feature_1234abcd", {{.path = "picture.mxf", .size = 3 << 20, .seed = 7},
                                       {.path = "sound/audio.mxf", .size = 200000, .seed = 8}});
  FakeLumo4 device({.host = "127.0.1.10", .storageDir = dir_.Path("device")});
  Client client(device.Address(), "", "");

  auto entities = client.EnumerateIngestableEntities(ctx_, PackageURL("Feature_1234abcd"), {});
  ASSERT_TRUE(entities) << entities.error().What();
  ASSERT_EQ(entities->size(), 1u);
  const IngestableEntity& entity = entities->front();
  EXPECT_EQ(entity.ID.String(), cplID);
  // The title is "Feature " plus the folder name, hence the doubled word.
  EXPECT_EQ(entity.Name, "Feature Feature_1234abcd");

  auto id = client.IngestEntity(ctx_, entity);
  ASSERT_TRUE(id) << id.error().What();
  IngestStatus done = WaitThroughDriver(client, *id);
  EXPECT_EQ(done.State, IngestStateIngested) << device.Ingests().dump();
  EXPECT_EQ(done.Progress, 100u);

  // The device keeps each job's files in a folder named after the job id, with the package's
  // subfolders preserved.
  const std::string stored = dir_.Path("device/" + *id);
  EXPECT_EQ(testkit::ReadFile(stored + "/sound/audio.mxf"),
            testkit::ReadFile(dir_.Path("share/DCPs/Feature_1234abcd/sound/audio.mxf")));
  EXPECT_EQ(testkit::ReadFile(stored + "/picture.mxf").size(), size_t{3} << 20);

  auto cpls = client.ListCPLs(ctx_);
  ASSERT_TRUE(cpls) << cpls.error().What();
  ASSERT_EQ(cpls->size(), 1u);
  EXPECT_EQ(cpls->front().ID.String(), cplID);
  EXPECT_EQ(cpls->front().ContentTitleText, "Feature Feature_1234abcd");
}

TEST_F(FtpIngestTest, FailedFetchesAndBrokenPackagesFailTheJob) {
  MakePackage("Good", {{.path = "a.mxf", .size = 1000}});
  testkit::DCPBuilder corrupt(dir_.Path("share/DCPs/Corrupt"));
  std::string track = corrupt.AddTrack({.path = "a.mxf", .size = 5000});
  corrupt.AddCPL("Corrupt");
  ASSERT_TRUE(corrupt.Write());
  // Flipped after Write, so the package still lists the hash of the intact file. The size stays
  // 5000, leaving the hash as the only mismatch.
  ASSERT_TRUE(testkit::FlipByte(corrupt.FileOf(track), 100));
  MakePackage("Hostile", {{.path = "../../escaped.mxf", .size = 10, .writeFile = false}});

  FakeLumo4 device({.host = "127.0.1.10", .storageDir = dir_.Path("device")});
  Client client(device.Address(), "", "");
  struct Case {
    std::string name;
    helpers::URL url;
    std::string error;  // part of the device's reason
  };
  const std::vector<Case> cases = {
      {"wrong user", PackageURL("Good", "bob"), "Access denied: 530"},
      {"no such package", PackageURL("Missing"), "no asset map in the package"},
      {"hash mismatch", PackageURL("Corrupt"), "a.mxf: hash "},
      {"path out of the package", PackageURL("Hostile"), "leaves the package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand, without enumerating first, so the bad URL or package is met by the job
    // itself. IngestEntity therefore still succeeds and the failure shows up in the job's state.
    IngestableEntity entity{
        .URL = c.url,
        .Metadata = {{kEntityIDKey, std::string("p")}, {kEntityNameKey, std::string("n")}}};
    auto id = client.IngestEntity(ctx_, entity);
    ASSERT_TRUE(id) << id.error().What();
    EXPECT_EQ(WaitThroughDriver(client, *id).State, IngestStateFailed);
    const std::string jobs = device.Ingests().dump();
    EXPECT_NE(jobs.find(c.error), std::string::npos) << jobs;
  }
  // From device/<job id>, "../../escaped.mxf" climbs two levels and would land here, directly in
  // the temporary directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("escaped.mxf")));
  EXPECT_EQ(client.ListCPLs(ctx_)->size(), 0u);
}

TEST_F(FtpIngestTest, ARunningIngestCanBeSuspendedResumedAndCancelled) {
  MakePackage("Slow", {{.path = "big.mxf", .size = 4 << 20}});
  // 4 MiB at 512 KiB/s takes about 8 s, which leaves time to suspend, resume and cancel before the
  // job completes.
  FakeLumo4 device(
      {.host = "127.0.1.10", .storageDir = dir_.Path("device"), .ingestBytesPerSecond = 512 << 10});
  Client client(device.Address(), "", "");
  auto id = client.IngestEntity(
      ctx_, {.URL = PackageURL("Slow"),
             .Metadata = {{kEntityIDKey, std::string("p")}, {kEntityNameKey, std::string("n")}}});
  ASSERT_TRUE(id) << id.error().What();

  auto progress = [&] { return client.GetIngestStatus(ctx_, *id).value_or(IngestStatus{}); };
  for (int i = 0; i < 200 && progress().Progress == 0; i++) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(progress().State, IngestStateIngesting);

  ASSERT_TRUE(client.SuspendIngest(ctx_, *id));
  for (int i = 0; i < 200 && progress().State != IngestStateSuspended; i++)
    std::this_thread::sleep_for(20ms);
  const IngestStatus paused = progress();
  ASSERT_EQ(paused.State, IngestStateSuspended);
  // Unsuspended, 400 ms would move about 200 KiB, nearly 5 % of the file, so the margin of one
  // point below still detects a suspend that had no effect.
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(progress().Progress, paused.Progress + 1);  // at most what was in flight

  ASSERT_TRUE(client.ResumeIngest(ctx_, *id));
  // Waits for more than one point of gain, since a single point could come from data in flight at
  // the suspend.
  for (int i = 0; i < 200 && progress().Progress <= paused.Progress + 1; i++)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(progress().Progress, paused.Progress);
  ASSERT_TRUE(client.CancelIngest(ctx_, *id));
  // Waits on the device itself for the job to end, so the state and progress read next are final.
  EXPECT_EQ(device.WaitForIngest(*id, 10s), "cancelled");
  EXPECT_EQ(progress().State, IngestStateCancelled);
  EXPECT_LT(progress().Progress, 100u);
  EXPECT_FALSE(client.CancelIngest(ctx_, *id));  // a finished job cannot be cancelled again
}

}  // namespace
}  // namespace trel::sms::lumo4
