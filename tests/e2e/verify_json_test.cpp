// `trel verify --format json`: one JSON object a package on standard output, for scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e_support.hpp"
#include "fake_library.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::e2e {
namespace {

namespace tt = trel::testkit;
using Json = nlohmann::ordered_json;

// Runs the command for at most 30 seconds. Only a failed start is reported here; exit codes are
// for the caller, as several tests expect 1.
tt::ProcessResult verify(std::vector<std::string> args) {
  args.insert(args.begin(), {env("TREL_BIN"), "verify"});
  tt::ProcessResult r = tt::RunProcess({.argv = args, .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(r.started) << r.startError;
  return r;
}

// Demands one complete object on each line. A line that does not parse is recorded as a failure
// but still added, so the size of the result stays the number of lines printed.
std::vector<Json> objects(const std::string& out) {
  std::vector<Json> parsed;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << line;
    EXPECT_TRUE(j.is_object()) << line;
    parsed.push_back(std::move(j));
  }
  return parsed;
}

// Works as an order check because ordered_json keeps members as they were written, where plain
// json would sort them by name.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The report gives the bare id, so the nine characters of "urn:uuid:" are cut off. expected and
// actual are JSON values because sizes are numbers, while hashes and the word "missing" are
// strings.
Json failure(const std::string& urn, const std::string& path, const std::string& kind,
             const Json& expected, const Json& actual) {
  return {{"asset", urn.substr(9)},
          {"path", path},
          {"kind", kind},
          {"expected", expected},
          {"actual", actual}};
}

// The packages of the verify tests: good, a file one byte short, a file with other content, a
// missing file, and a folder that is no package.
class VerifyJSON : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::DCPBuilder good(tmp_.Path("good"));
    good.AddTrack({.path = "a.mxf", .size = 1000});
    ASSERT_TRUE(good.Write());

    tt::DCPBuilder shortFile(tmp_.Path("short"));
    shortID_ = shortFile.AddTrack({.path = "a.mxf", .size = 1000});
    ASSERT_TRUE(shortFile.Write());
    // Cut after Write(), so the documents still promise 1000 bytes.
    ASSERT_TRUE(tt::Resize(shortFile.FileOf(shortID_), 999));

    tt::DCPBuilder hash(tmp_.Path("hash"));
    hashID_ = hash.AddTrack({.path = "reel/b.mxf", .size = 3000, .seed = 4});
    ASSERT_TRUE(hash.Write());
    // Content and listed hash are taken before the byte is flipped and the actual hash after it.
    // In another order the repair test would serve damaged bytes, or both hashes would be equal.
    goodContent_ = tt::ReadFile(hash.FileOf(hashID_));
    listedHash_ = hash.HashOf(hashID_);
    ASSERT_TRUE(tt::FlipByte(hash.FileOf(hashID_), 7));
    actualHash_ = tt::Sha1Base64(tt::ReadFile(hash.FileOf(hashID_)));

    tt::DCPBuilder missing(tmp_.Path("missing"));
    // Listed in the documents with 5 bytes but not written to disk.
    missingID_ = missing.AddTrack({.path = "gone.mxf", .size = 5, .writeFile = false});
    ASSERT_TRUE(missing.Write());

    tmp_.WriteFile("nopkg/readme.txt", "not a package");
  }

  std::string path(const std::string& name) const { return tmp_.Path(name); }

  tt::TempDir tmp_;
  // The ids keep their "urn:uuid:" prefix, which callers strip when comparing with the report.
  std::string shortID_, hashID_, missingID_, goodContent_, listedHash_, actualHash_;
};

TEST_F(VerifyJSON, OneObjectPerPackageInOrderWithTheTextReportsExitStatus) {
  const std::vector<std::string> packages = {path("good"), path("short"), path("hash"),
                                             path("missing"), path("nopkg")};
  std::vector<std::string> args = {"--format", "json", "-p", "1"};
  args.insert(args.end(), packages.begin(), packages.end());
  const tt::ProcessResult r = verify(args);
  EXPECT_EQ(r.exitCode, 1);
  const std::vector<Json> got = objects(r.out);
  // Stops the test on a wrong count, because the loop below indexes got by the positions of want.
  ASSERT_EQ(got.size(), packages.size()) << r.out;

  const Json none = Json::array();
  const std::vector<Json> want = {
      {{"package", path("good")},
       {"ok", true},
       {"error", nullptr},
       {"failures", none},
       {"fixed", none}},
      // Checked to the end: the failures say what is wrong, and no error is given.
      {{"package", path("short")},
       {"ok", false},
       {"error", nullptr},
       {"failures", {failure(shortID_, "a.mxf", "size", 1000, 999)}},
       {"fixed", none}},
      {{"package", path("hash")},
       {"ok", false},
       {"error", nullptr},
       {"failures", {failure(hashID_, "reel/b.mxf", "hash", listedHash_, actualHash_)}},
       {"fixed", none}},
      {{"package", path("missing")},
       {"ok", false},
       {"error", nullptr},
       {"failures", {failure(missingID_, "gone.mxf", "missing", "Size: 5", "missing")}},
       {"fixed", none}},
      {{"package", path("nopkg")},
       {"ok", false},
       {"error", "could not find assetmap at " + path("nopkg") + ", error: stat " + path("nopkg") +
                     "/ASSETMAP: no such file or directory"},
       {"failures", none},
       {"fixed", none}},
  };
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(packages[i]);
    EXPECT_EQ(got[i], want[i]);
    EXPECT_EQ(keys(got[i]),
              (std::vector<std::string>{"package", "ok", "error", "failures", "fixed"}));
  }
  // Every failure's members in the documented order.
  EXPECT_EQ(keys(got[1]["failures"][0]),
            (std::vector<std::string>{"asset", "path", "kind", "expected", "actual"}));

  // The text report is what it always was, given or not; the exit status the same.
  const tt::ProcessResult text =
      verify({"--format", "text", "-p", "1", path("good"), path("short")});
  const tt::ProcessResult plain = verify({"-p", "1", path("good"), path("short")});
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(text.out, plain.out);
  // rfind with position 0 matches at the very start or not at all, so this tests a prefix and
  // leaves out the details of the short package.
  EXPECT_EQ(text.out.rfind("── good\n   ╰─ OK\n── short\n", 0), 0u) << text.out;
  const tt::ProcessResult good = verify({"--format", "json", path("good")});
  EXPECT_EQ(good.exitCode, 0);
}

TEST_F(VerifyJSON, RepairsAreListedAndAFailedRepairFailsThePackage) {
  testkit::FakeHttpServer library;
  // The library is given the undamaged bytes for this one asset, which makes its repair possible
  // and that of the short package impossible.
  serveLibraryAsset(library, hashID_.substr(9), goodContent_, listedHash_);
  const Json repaired =
      objects(
          verify({"--format", "json", "-f", "token", "--host", library.URL(), path("hash")}).out)
          .at(0);
  // A repaired package counts as ok although the mismatch stays in failures; the id in fixed shows
  // that it was dealt with.
  EXPECT_EQ(repaired["ok"], true);
  EXPECT_EQ(repaired["error"], nullptr);
  EXPECT_EQ(repaired["failures"].size(), 1u);
  EXPECT_EQ(repaired["fixed"], Json::array({hashID_.substr(9)}));
  // The bytes on disk are checked too, not just what the report claims.
  EXPECT_EQ(tt::ReadFile(path("hash") + "/reel/b.mxf"), goodContent_);

  // The library does not know the short file's asset.
  const tt::ProcessResult refused =
      verify({"--format", "json", "-f", "token", "--host", library.URL(), path("short")});
  EXPECT_EQ(refused.exitCode, 1);
  const Json failed = objects(refused.out).at(0);
  EXPECT_EQ(failed["ok"], false);
  // Compares the beginning only, since the cause that follows is not part of this test.
  EXPECT_EQ(
      failed["error"].get<std::string>().rfind("could not fetch asset library data, error: ", 0),
      0u)
      << failed;
  // An empty array and not null, so a script can read the member in the same way after a failed
  // repair.
  EXPECT_EQ(failed["fixed"], Json::array());
}

TEST_F(VerifyJSON, AnUnknownFormatFailsBeforeAnyCheck) {
  const tt::ProcessResult r = verify({"--format", "yaml", path("good")});
  EXPECT_EQ(r.exitCode, 1);
  // Even the good package gets no report, which shows that the flag is refused before checking
  // starts.
  EXPECT_EQ(r.out, "");
  ASSERT_GE(r.err.size(), 20u);
  // The log line begins with a date and time such as "YYYY/MM/DD HH:MM:SS " of 10 + 1 + 8 + 1 = 20
  // characters. The size check above is needed because substr throws when it starts past the end.
  EXPECT_EQ(r.err.substr(20), "invalid value \"yaml\" for flag -format: must be text or json\n");
}

}  // namespace
}  // namespace trel::e2e
