/*
 * Runs whole uploads of small generated packages against local test services, then checks three
 * things: the returned error, the log and what the services recorded. Most tests build a package,
 * write it, optionally damage it or queue an answer with FailNext, and call upload; the last one
 * calls two steps of the Uploader directly. Request counts and logs add up over the runs inside
 * one test, so tests that run several uploads compare against a mark or a count taken beforehand,
 * or expect the sum. Damage must come after Write, so that the lists still describe the intact
 * file.
 */
#include "app/upload/uploader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/upload/upload_test_support.hpp"
#include "helpers/json_request.hpp"
#include "testkit/process.hpp"

namespace trel::app::upload {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::countOf;
using testsupport::kToken;

class UploaderTest : public testsupport::UploadScene {};

// Covers the plain path twice over the same directory. The first run must transfer the bytes, and
// the second must find nothing left to send while still repeating the document steps.
TEST_F(UploaderTest, SmptePackageArrivesWholeAndASecondRunFindsItUploaded) {
  auto& b = smpte("pkg", {10000, 3000, 0});
  ASSERT_TRUE(b.Write());
  ASSERT_TRUE(upload(options(b.dir()))) << logs();

  const nlohmann::json up = onlyUpload();
  EXPECT_TRUE(up["registered"].get<bool>());
  for (const auto& a : up["assets"]) {
    SCOPED_TRACE(a.dump());
    EXPECT_EQ(a["status"], "uploaded");
    // The empty track is skipped because it has no bytes to compare; it must still reach the
    // status "uploaded", and it adds nothing to the chunk count below.
    if (a["size"].get<int64_t>() == 0) continue;
    const std::string path = a["path"];
    // Comparing inside EXPECT_TRUE keeps a failure from printing both binary files, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(received(uploadId(), path) == testkit::ReadFile(b.dir() + "/" + path))
        << "the store holds other bytes than the file";
  }
  EXPECT_EQ(stats()["compositions"].size(), 1u);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(up["userAgent"], "VornTrel-CLI/0.73.0 linux-amd64");
#endif
  // 10000 bytes split into 4096, 4096 and 1808, which makes three puts, and the 3000-byte track
  // makes the fourth. The package's documents are not among them, since they travel when the
  // upload is opened.
  EXPECT_EQ(stats()["chunkPuts"], 4) << "10000 bytes in 4096-byte chunks, and 3000 in one";
  for (const char* msg :
       {"msg=uploading.package", "msg=cpl.uploaded", "msg=dcp.standard.check",
        "msg=upload.id.generated", "msg=dcp.upload.pellum", "msg=pkl.asset.hash.match",
        "msg=initiate.upload.asset", "msg=upload.chunk.success", "msg=asset.upload.success",
        "msg=dcp.upload.success"}) {
    EXPECT_THAT(logs(), HasSubstr(msg));
  }
  EXPECT_THAT(logs(),
              HasSubstr("trel.link.uploader.package=" + b.dir() + " trel.link.uploader.workers=4"));

  // Again: the store's upload comes back with nothing "uploading"; its documents are still sent.
  ASSERT_TRUE(upload(options(b.dir()))) << logs();
  EXPECT_THAT(logs(), HasSubstr("msg=dcp.already.uploaded"));
  // Still 4 after two runs, so the second sent no chunk. The two request counts that follow are
  // sums over both runs, one composition and one registration each, while the store keeps a single
  // upload.
  EXPECT_EQ(stats()["chunkPuts"], 4);
  EXPECT_EQ(requests("compositions"), 2);
  EXPECT_EQ(requests("registrations"), 2);
  EXPECT_EQ(stats()["uploads"].size(), 1u);
  EXPECT_THAT(logs(), Not(HasSubstr(kToken)));
}

// Two listed files share a UUID folder, one file lies in an upper-case folder, and one file is in
// the folder but in no list. Only the first two may end up in the tar stream.
TEST_F(UploaderTest, InteropFolderTravelsAsOneTarStreamOfItsListedFiles) {
  auto& b = package("pkg", testkit::Flavour::kInterop, {5000});
  const std::string subtitles = b.AddTrack(
      {.path = std::string(testsupport::kFolder) + "/sub_en.xml", .size = 6000, .seed = 11});
  const std::string font = b.AddTrack(
      {.path = std::string(testsupport::kFolder) + "/font.ttf", .size = 5000, .seed = 12});
  // An upper-case folder name is no Interop folder: its file is a plain asset.
  const std::string upper =
      b.AddTrack({.path = "5D3C2B1A-0F9E-4D8C-B7A6-958473625140/x.mxf", .size = 100, .seed = 13});
  ASSERT_TRUE(b.Write());
  // Written after Write, so neither the asset map nor the packing list knows it. The upload has to
  // go on without it and name it in the log.
  dir_.WriteFile(std::string("pkg/") + testsupport::kFolder + "/notes.txt", "not in any list");
  ASSERT_TRUE(upload(options(b.dir()))) << logs();

  const nlohmann::json up = onlyUpload();
  nlohmann::json folder;
  for (const auto& a : up["assets"]) {
    EXPECT_EQ(a["status"], "uploaded") << a.dump();
    if (a["path"] == std::string(testsupport::kFolder) + ".tar") folder = a;
    // AddTrack returns ids with the prefix "urn:uuid:", which is 9 characters long; substr(9)
    // leaves the bare id that the store and the tar members use.
    EXPECT_NE(a["id"], subtitles.substr(9)) << "a folder member is no asset of its own";
  }
  ASSERT_FALSE(folder.is_null()) << up.dump();
  // In tar, 6000 bytes pad to 6144 and 5000 to 5120; with a 512-byte header each that is 12288,
  // exactly three chunks of 4096. The 1024-byte end marker takes the stream past that, so a fourth
  // chunk is needed and reads must cross member boundaries.
  EXPECT_GT(folder["size"].get<int64_t>(), 3 * testsupport::kChunk) << "sent in several chunks";
  EXPECT_THAT(logs(), HasSubstr("msg=skipping.subtitle"));
  EXPECT_THAT(logs(), HasSubstr("notes.txt"));
  EXPECT_THAT(logs(), HasSubstr("msg=create.tar"));

  // GNU tar reads what the store received: members named by asset id, holding the files.
  const std::string out = dir_.Path("extracted");
  std::filesystem::create_directories(out);
  auto tar = testkit::RunProcess(
      {.argv = {"tar", "-xf",
                dir_.Path("store/" + uploadId() + "/" + folder["path"].get<std::string>()), "-C",
                out}});
  ASSERT_EQ(tar.exitCode, 0) << tar.err;
  EXPECT_TRUE(testkit::ReadFile(out + "/" + subtitles.substr(9)) ==
              testkit::ReadFile(b.FileOf(subtitles)));
  EXPECT_TRUE(testkit::ReadFile(out + "/" + font.substr(9)) == testkit::ReadFile(b.FileOf(font)));
  // Exactly two entries: notes.txt must not have slipped into the stream, and no subfolder may
  // appear, because members are named by id alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), {}), 2);
  EXPECT_EQ(received(uploadId(), "5D3C2B1A-0F9E-4D8C-B7A6-958473625140/x.mxf"),
            testkit::ReadFile(b.FileOf(upper)));
}

// Each case puts an intact track beside a damaged one. The local check runs after the upload is
// opened and registered but before the first chunk, so a failure must keep back the intact track
// as well.
TEST_F(UploaderTest, LocalVerificationStopsTheTransferButLeavesTheRegistrations) {
  struct Case {
    const char* name;
    bool shorten;  // else one byte flipped
    bool quick;
    const char* error;  // "" when the upload goes through
  };
  // Quick verification drops the hash but keeps the size comparison: 4999 bytes against the listed
  // 5000 fails in both modes, while a flipped byte leaves the size alone and is noticed only by
  // the full check.
  const Case cases[] = {
      {"one byte short", true, false, "found a size mismatch"},
      {"one byte short, quick", true, true, "found a size mismatch"},
      {"content changed", false, false, "hash mismatch: expected "},
      {"content changed, quick", false, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& b = smpte("pkg" + std::to_string(n++), {9000});
    const std::string track = b.AddTrack({.path = "damaged.mxf", .size = 5000, .seed = 21});
    ASSERT_TRUE(b.Write());
    ASSERT_TRUE(c.shorten ? testkit::Resize(b.FileOf(track), 4999)
                          : testkit::FlipByte(b.FileOf(track), 7));
    const int putsBefore = stats()["chunkPuts"];
    const size_t mark = logs().size();
    UploaderOptions o = options(b.dir());
    o.QuickVerify = c.quick;
    auto st = upload(o);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().What();
      // The text is a common prefix of the hash messages, so this shows that quick mode logged no
      // hash result at all, neither a match nor a mismatch.
      EXPECT_THAT(logs().substr(mark), Not(HasSubstr("msg=pkl.asset.hash")));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    if (c.shorten) {
      // The size is compared before the file is read.
      for (const std::string& line : logs_.Lines()) {
        if (line.find(track) == std::string::npos) continue;
        EXPECT_THAT(line, Not(HasSubstr("msg=pkl.asset.hash")));
      }
    } else {
      EXPECT_THAT(st.error().What(), HasSubstr("on asset " + track));
    }
    EXPECT_EQ(stats()["chunkPuts"], putsBefore);
  }
  // The compositions and uploads were registered before the local check.
  EXPECT_EQ(requests("registrations"), 4);
}

// One package serves every case, because each refusal ends the run before any chunk is sent. Both
// the classification and the refusal's own text have to survive in the returned error.
TEST_F(UploaderTest, DocumentRefusalsAreMalformedOnlyWhenTheyAreAboutTheDocument) {
  struct Case {
    const char* route;
    int status;
    bool malformed;
  };
  // The same status can mean different things by route: 400 from the validator or the composition
  // registration condemns the package, but 400 from the upload registration does not. A 503 is no
  // 400-series answer and never marks the package malformed.
  const Case cases[] = {
      {"validator", 400, true},     {"validator", 422, true},      {"validator", 401, false},
      {"validator", 403, false},    {"validator", 404, false},     {"validator", 408, false},
      {"validator", 429, false},    {"compositions", 400, true},   {"compositions", 401, false},
      {"compositions", 429, false}, {"registrations", 400, false}, {"validator", 503, false},
  };
  auto& b = smpte("pkg", {100});
  ASSERT_TRUE(b.Write());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.status));
    services_.FailNext(c.route, c.status, "refused by the test");
    auto st = upload(options(b.dir()));
    ASSERT_FALSE(st);
    EXPECT_EQ(base::Is(st.error(), ErrMalformedDCP), c.malformed) << st.error().What();
    EXPECT_THAT(st.error().What(), HasSubstr("refused by the test"));
    if (IsServiceRefusal(c.status)) {
      EXPECT_THAT(st.error().What(), HasSubstr(std::to_string(c.status)));
    }
    // The series error must stay reachable through the wrapping, so a 422 matches both
    // ErrMalformedDCP and Err400Series, while a 401 matches only the latter.
    EXPECT_EQ(base::Is(st.error(), helpers::Err400Series), c.status < 500);
  }
}

// An answer that says "not valid" is a different path from a refused request: the error is the
// validator's message itself, without ErrMalformedDCP, so the watcher does not put the package on
// its rejected list and tries it again.
TEST_F(UploaderTest, AnInvalidDocumentFailsWithTheValidatorsFirstMessage) {
  auto& b = smpte("pkg", {100});
  ASSERT_TRUE(b.Write());
  const std::string am = b.dir() + "/ASSETMAP.xml";
  std::string text = testkit::ReadFile(am);
  // Cuts the first Id element, the asset map's own, together with its line end; the 6 is the
  // length of the closing tag plus the newline.
  text.erase(text.find("  <Id>"), text.find("</Id>\n") + 6 - text.find("  <Id>"));
  dir_.WriteFile("pkg/ASSETMAP.xml", text);
  auto st = upload(options(b.dir()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "AssetMap: Id is missing or not a urn:uuid");
  EXPECT_FALSE(base::Is(st.error(), ErrMalformedDCP));
  EXPECT_THAT(logs(), HasSubstr("msg=validation.error"));

  // With an empty error list there is no first message to quote, so a fixed text has to take its
  // place.
  services_.FailNext("validator", 200, R"({"standard":"SMPTE","isValid":false,"error":[]})");
  st = upload(options(b.dir()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "document is not valid");
}

TEST_F(UploaderTest, TheTokenStaysOutOfLogsAndErrorsEvenWhenAServiceEchoesIt) {
  auto& b = smpte("pkg", {100});
  ASSERT_TRUE(b.Write());
  // The service puts the token into its own answer, and that answer becomes part of the error and
  // the log. The token must be masked there while the words around it stay readable.
  services_.FailNext("uploads", 401, std::string("refused Authorization: Bearer ") + kToken);
  auto st = upload(options(b.dir()));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("refused Authorization: Bearer ***"));
  EXPECT_THAT(st.error().What(), Not(HasSubstr(kToken)));
  EXPECT_THAT(logs(), HasSubstr("msg=upload.id.error"));
  EXPECT_THAT(logs(), Not(HasSubstr(kToken)));
  EXPECT_EQ(stats()["credentialLeaks"], 0) << "the validator and chunk URLs get no token";
}

TEST_F(UploaderTest, AssetMapsThatPointOutsideOrMissAnAssetAreRefused) {
  struct Case {
    const char* name;
    testkit::Track track;
    const char* error;
    int validations;  // the asset map is checked before its paths are
  };
  const Case cases[] = {
      {"parent path",
       {.path = "../outside.mxf", .size = 10, .writeFile = false},
       "leaves the package",
       1},
      {"absolute path",
       {.path = "/etc/hostname", .size = 10, .writeFile = false},
       "leaves the package",
       1},
      {"not in the asset map",
       {.path = "lost.mxf", .size = 10, .inAssetMap = false},
       "is not in the asset map",
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& b = smpte("pkg" + std::to_string(n++), {100});
    const std::string id = b.AddTrack(c.track);
    ASSERT_TRUE(b.Write());
    // Taken before the run because both counters include the earlier cases. Only one validation
    // may be added, so the run stops before a second document is validated and before the store
    // hears of the package.
    const int validations = requests("validator"), uploads = requests("uploads");
    auto st = upload(options(b.dir()));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    EXPECT_THAT(st.error().What(), HasSubstr(id));
    EXPECT_EQ(requests("validator") - validations, c.validations);
    EXPECT_EQ(requests("uploads") - uploads, 0);
  }
}

// 40000 bytes make nine full chunks of 4096 and a last one of 3136. The first run gets nine of the
// ten accepted, and the second must send just the one left over.
TEST_F(UploaderTest, ARunAfterAFailedOneSendsOnlyTheChunksStillMissing) {
  auto& b = smpte("pkg", {40000});  // 10 chunks
  ASSERT_TRUE(b.Write());
  // One worker: three chunks arrive, the fourth is refused at all its attempts, the rest of the
  // page arrives.
  services_.FailNext("put", 500, "store unavailable", 4, 3);
  UploaderOptions o = options(b.dir());
  // A single worker keeps the puts in sequence, so all four refusals hit the same chunk and use up
  // its attempts. With several workers they could be spread over different chunks, which would
  // then succeed on a retry.
  o.Workers = 1;
  auto first = upload(o);
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().What(), HasSubstr("not accepted"));
  EXPECT_THAT(logs(), HasSubstr("msg=upload.failed"));
  EXPECT_THAT(logs(), HasSubstr("msg=upload.error"));
  EXPECT_EQ(countOf(logs(), "msg=upload.chunk.error"), 4);
  EXPECT_THAT(logs(), HasSubstr("response=\"store unavailable\""));
  // Three chunks before the refused one and six after it: one chunk that fails for good does not
  // stop the others from being sent.
  EXPECT_EQ(stats()["chunkPuts"], 9);

  o.Workers = 0;  // counts as one
  const int putsBefore = requests("put");
  ASSERT_TRUE(upload(o)) << logs();
  EXPECT_EQ(requests("put") - putsBefore, 1);
  EXPECT_EQ(stats()["chunkPuts"], 10);
  const std::string reel = received(uploadId(), "reel_1.mxf");
  EXPECT_TRUE(reel == testkit::ReadFile(b.dir() + "/reel_1.mxf"));
}

// An answer with status 200 but no content must not pass for an empty list. No assets would look
// like nothing left to upload, and the run would report success without having sent anything.
TEST_F(UploaderTest, AnswersWithoutTheirListOrIdFailTheUploadAndSendNothing) {
  struct Case {
    const char* route;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"assets", "", "the answer holds no asset list"},
      {"assets", "null", "the answer holds no asset list"},
      {"uploads", "null", "the answer holds no upload id"},
      {"uploads", "{}", "the store opened an upload without an id"},
      {"uploads", R"({"id":""})", "the store opened an upload without an id"},
      {"chunks", "null", "the answer holds no chunk list"},
  };
  auto& b = smpte("pkg", {100});
  ASSERT_TRUE(b.Write());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " answered " + c.body);
    // FailNext also serves to replace a good answer: the status is 200 and only the body is
    // unusable.
    services_.FailNext(c.route, 200, c.body);
    const size_t mark = logs().size();
    auto st = upload(options(b.dir()));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    EXPECT_THAT(logs().substr(mark), Not(HasSubstr("msg=dcp.already.uploaded")));
    EXPECT_THAT(logs().substr(mark), Not(HasSubstr("success")));
    EXPECT_EQ(requests("put"), 0);
  }
}

// Ids from the store go into request paths, so separators inside them must be escaped. A slash
// becomes %2F, and an id that is just ".." becomes %2E%2E, since a bare dot segment could be
// resolved away; dots next to an escaped slash may stay.
TEST_F(UploaderTest, IdsFromTheStoreStayOnePathSegment) {
  struct Case {
    std::string upload, asset;
    std::string assets, chunks;  // the targets the store saw
  };
  // The query that the client adds itself. In the second case the id carries its own
  // "?limit=100000#", which has to stay in the path as %3F and %23 and leave this limit of 128 in
  // force.
  const std::string chunks = "/chunks?status=uploading&limit=128";
  const Case cases[] = {
      {"../../../other/x", "a/../../b", "/store/api/v1/uploads/..%2F..%2F..%2Fother%2Fx/assets",
       "/store/api/v1/uploads/..%2F..%2F..%2Fother%2Fx/assets/a%2F..%2F..%2Fb" + chunks},
      {"..", "a?limit=100000#", "/store/api/v1/uploads/%2E%2E/assets",
       "/store/api/v1/uploads/%2E%2E/assets/a%3Flimit=100000%23" + chunks},
  };
  Uploader u(options(dir_.Path("pkg")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upload + " " + c.asset);
    // No such upload exists, so both calls fail; what counts is the request target each of them
    // produced.
    EXPECT_FALSE(u.getAssetList(base::Context::Background(), c.upload));
    EXPECT_FALSE(u.getChunkUrl(base::Context::Background(), c.upload, c.asset));
    const nlohmann::json targets = stats()["targets"];
    // Guards the two index calculations below, which would wrap around on a shorter list. The last
    // two entries belong to this case, as the list grows with each request.
    ASSERT_GE(targets.size(), 2u);
    EXPECT_EQ(targets[targets.size() - 2], "GET " + c.assets);
    EXPECT_EQ(targets[targets.size() - 1], "GET " + c.chunks);
  }
}

}  // namespace
}  // namespace trel::app::upload
