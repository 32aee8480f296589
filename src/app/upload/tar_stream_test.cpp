#include "app/upload/tar_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testkit/dcp_builder.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::app::upload {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kFolder = "0b7e9a52-3c1d-4f6e-8a9b-7c6d5e4f3a2b";
constexpr const char* kSubtitle = "11111111-2222-4333-8444-555555555555";
constexpr const char* kFont = "66666666-7777-4888-9999-aaaaaaaaaaaa";
constexpr const char* kLinked = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
constexpr const char* kAbsolute = "12345678-9abc-4def-8123-456789abcdef";

class TarTest : public ::testing::Test {
 protected:
  TarTest() {
    dir_.WriteFile(rel("sub_en.xml"), "<SubtitleReel>hello</SubtitleReel>");
    dir_.WriteFile(rel("font.ttf"), std::string(70000, 'f'));  // spans several pipe writes
    ::chmod(dir_.Path(rel("font.ttf")).c_str(), 0640);
    dir_.WriteFile(rel("notes.txt"), "not listed");
    // Lies outside the packed folder, so it can enter the stream only through the two links, one
    // relative and one absolute.
    dir_.WriteFile("shared/logo.png", "PNG bytes");
    ::symlink("../shared/logo.png", dir_.Path(rel("logo.png")).c_str());
    ::symlink(dir_.Path("shared/logo.png").c_str(), dir_.Path(rel("abs.png")).c_str());
  }

  static std::string rel(const std::string& name) { return std::string(kFolder) + "/" + name; }
  std::string folder() const { return dir_.Path(kFolder); }

  // notes.txt is in the folder but not in this map, which makes it the entry to be skipped.
  const FolderMembers members_ = {{rel("sub_en.xml"), kSubtitle},
                                  {rel("font.ttf"), kFont},
                                  {rel("logo.png"), kLinked},
                                  {rel("abs.png"), kAbsolute}};

  // Starts a new producer on each call and reads until 0; a read error ends the loop and is
  // returned. The stream is destroyed on return, so the producer has finished by then.
  base::Result<std::string> build(const FolderMembers& members) {
    auto tar = createTar(folder(), members, log::Logger(logs_.sink()));
    std::string out;
    char buf[8192];
    for (;;) {
      TREL_TRY_ASSIGN(const size_t n, tar->Read(buf, sizeof buf));
      if (n == 0) return out;
      out.append(buf, n);
    }
  }
  std::string buildOK() {
    auto bytes = build(members_);
    EXPECT_TRUE(bytes) << bytes.error().What();
    return bytes ? *bytes : "";
  }
  std::string writeArchive(const std::string& bytes) {
    std::string path = dir_.Path("archive.tar");
    dir_.WriteFile("archive.tar", bytes);
    return path;
  }

  testkit::TempDir dir_;
  log::MemorySink logs_;
};

TEST_F(TarTest, TwoBuildsAreTheSameBytesWhateverTheFilesOwnTimes) {
  const std::string first = buildOK();
  ASSERT_FALSE(first.empty());
  // Tar is made of 512-byte records, so any other length would mean a cut stream.
  EXPECT_EQ(first.size() % 512, 0u);
  // Access time first, then modification time. The modification time has a fraction of a second,
  // which pax headers are able to record.
  const timeval times[2] = {{1000000000, 0}, {1700000000, 123456}};
  for (const char* name : {"sub_en.xml", "font.ttf", "notes.txt"})
    ASSERT_EQ(::utimes(dir_.Path(rel(name)).c_str(), times), 0);
  // The links are followed, so the target's time is the one that could get into the stream.
  ASSERT_EQ(::utimes(dir_.Path("shared/logo.png").c_str(), times), 0);
  // Compared as a bool, so a failure prints this message and not two binary strings of over 70000
  // bytes.
  EXPECT_TRUE(buildOK() == first) << "the stream changed with the files' times";
}

TEST_F(TarTest, GnuTarAndBsdtarListTheMembersByAssetIdAndTheFixedDate) {
  const std::string archive = writeArchive(buildOK());
  // Both programs print local time, so the zone is fixed to make the expected date hold on every
  // machine.
  auto gnu = testkit::RunProcess({.argv = {"tar", "-tvf", archive}, .env = {{"TZ", "UTC"}}});
  ASSERT_EQ(gnu.exitCode, 0) << gnu.err;
  auto bsd = testkit::RunProcess({.argv = {"bsdtar", "-tvf", archive}, .env = {{"TZ", "UTC"}}});
  ASSERT_EQ(bsd.exitCode, 0) << bsd.err;
  for (const char* id : {kSubtitle, kFont, kLinked, kAbsolute}) {
    EXPECT_THAT(gnu.out, HasSubstr(std::string(" 1300-01-01 00:00 ") + id));
    EXPECT_THAT(bsd.out, HasSubstr(std::string(" Jan  1  1300 ") + id));
  }
  // The mode is the 0640 set by the fixture; owner and group show as 0/0 because writeToTar sets
  // neither.
  EXPECT_THAT(gnu.out,
              HasSubstr("-rw-r----- 0/0           70000 1300-01-01 00:00 " + std::string(kFont)));
  // One line for each of the four members: the folder itself gets no entry.
  EXPECT_EQ(std::count(gnu.out.begin(), gnu.out.end(), '\n'), 4) << gnu.out;
  EXPECT_THAT(gnu.out, Not(HasSubstr("notes")));
  EXPECT_THAT(logs_.Text(), HasSubstr("msg=skipping.subtitle path=" + dir_.Path(rel("notes.txt"))));
}

TEST_F(TarTest, MembersHoldTheFilesBytesWithLinksFollowed) {
  const std::string archive = writeArchive(buildOK());
  const std::string out = dir_.Path("out");
  std::filesystem::create_directories(out);
  auto x = testkit::RunProcess({.argv = {"tar", "-xf", archive, "-C", out}});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  EXPECT_EQ(testkit::ReadFile(out + "/" + kSubtitle), "<SubtitleReel>hello</SubtitleReel>");
  EXPECT_EQ(testkit::ReadFile(out + "/" + kFont), std::string(70000, 'f'));
  for (const char* linked : {kLinked, kAbsolute}) {
    EXPECT_EQ(testkit::ReadFile(out + "/" + linked), "PNG bytes");
    // The link's content must be stored as a regular file, since its target would not exist where
    // the archive is unpacked.
    EXPECT_FALSE(std::filesystem::is_symlink(out + "/" + linked));
  }
}

TEST_F(TarTest, AReaderThatStopsEarlyEndsTheProducerWithoutAnError) {
  // 5 << 20 is 5242880 bytes against a pipe of 1048576, so the producer cannot finish while only
  // 100 bytes are read.
  dir_.WriteFile(rel("big.mxf"), std::string(5 << 20, 'b'));  // more than the pipe holds
  FolderMembers members = members_;
  members[rel("big.mxf")] = "cccccccc-dddd-4eee-8fff-000000000000";
  const auto start = std::chrono::steady_clock::now();
  {
    auto tar = createTar(folder(), members, log::Logger(logs_.sink()));
    char buf[100];
    ASSERT_TRUE(tar->Read(buf, sizeof buf));
  }
  // The end of the block above destroyed the stream, which joins the producer, so the measured
  // time includes that wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr("level=ERROR")));
}

TEST_F(TarTest, ProducerFailuresReachTheReader) {
  struct Case {
    const char* name;
    std::string folder;
    FolderMembers members;
    const char* log;
    const char* error;
  };
  ::symlink("nowhere.png", dir_.Path(rel("dangling.png")).c_str());
  // The folder's package is the temp dir: nothing outside it is packed.
  testkit::TempDir outside;
  outside.WriteFile("secret.png", "not of the package");
  ::symlink(outside.Path("secret.png").c_str(), dir_.Path(rel("out.png")).c_str());
  ::symlink("../../secret.png", dir_.Path(rel("up.png")).c_str());
  ::symlink("logo.png", dir_.Path(rel("chain.png")).c_str());
  const Case cases[] = {
      {"missing folder", dir_.Path("gone"), members_, "msg=error.writing.dir", "gone"},
      {"dangling link",
       folder(),
       {{rel("dangling.png"), kLinked}},
       "msg=error.stat.resolved.symlink",
       "nowhere.png"},
      {"link out of the package",
       folder(),
       {{rel("out.png"), kLinked}},
       "msg=error.stat.resolved.symlink",
       "it leads out of"},
      {"relative link out of the package",
       folder(),
       {{rel("up.png"), kLinked}},
       "msg=error.stat.resolved.symlink",
       "it leads out of"},
      {"link to a link",
       folder(),
       {{rel("chain.png"), kLinked}},
       "msg=error.stat.resolved.symlink",
       "it is a symbolic link in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tar = createTar(c.folder, c.members, log::Logger(logs_.sink()));
    char buf[4096];
    base::Result<size_t> n;
    do {
      n = tar->Read(buf, sizeof buf);
    } while (n && *n > 0);
    ASSERT_FALSE(n) << "the stream ended as if complete";
    EXPECT_THAT(n.error().What(), HasSubstr(c.error));
    EXPECT_THAT(logs_.Text(), HasSubstr(c.log));
  }
}

}  // namespace
}  // namespace trel::app::upload
