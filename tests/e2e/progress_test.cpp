// The progress line of `trel download` and `trel verify` on a terminal: drawn in place on standard
// error, cleared before every log line and at the end; anywhere else not one byte of it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "fake_library.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::e2e {
namespace {

namespace tt = trel::testkit;
constexpr int64_t kMiB = 1 << 20;

enum class Screen { kFile, kTerminal };

tt::ProcessResult run(std::vector<std::string> args, Screen screen,
                      std::map<std::string, std::optional<std::string>> vars = {
                          {"TERM", "xterm"}}) {
  args.insert(args.begin(), env("TREL_BIN"));
  tt::ProcessResult r = tt::RunProcess({.argv = args,
                                        .env = std::move(vars),
                                        .timeout = std::chrono::seconds(60),
                                        .stderrTerminal = screen == Screen::kTerminal});
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_FALSE(r.timedOut);
  return r;
}

// What a terminal was sent, taken apart: the texts of the progress line's draws ("\r<text>" and
// erase to the end of the line), and everything else with the draws and clears ("\r" and erase)
// taken out.
struct TerminalText {
  std::vector<std::string> draws;
  std::string rest;
  bool writtenOverLine = false;  // text written while a line was drawn
  bool endsDrawn = false;        // a line left on the screen at the end
};

TerminalText takeApart(const std::string& err) {
  static const std::regex control("\r([^\r\n\x1b]*)\x1b\\[K");
  TerminalText t;
  bool drawn = false;
  size_t at = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), control);
       it != std::sregex_iterator(); ++it) {
    const std::string between = err.substr(at, it->position() - at);
    if (drawn && !between.empty()) t.writtenOverLine = true;
    t.rest += between;
    drawn = !(*it)[1].str().empty();
    if (drawn) t.draws.push_back((*it)[1]);
    at = it->position() + it->length();
  }
  if (drawn && at < err.size()) t.writtenOverLine = true;
  t.rest += err.substr(at);
  t.endsDrawn = drawn;
  return t;
}

// Log lines without what differs from run to run.
std::string steady(const std::string& log) {
  static const std::regex varying("(time|downloadtime)=\\S+");
  return std::regex_replace(log, varying, "$1=_");
}

// Draws on a terminal; nothing of it without one, with --no-progress or with TERM=dumb; the logs
// are the same either way.
void expectProgressOnlyOnATerminal(const std::vector<std::string>& args,
                                   const std::regex& drawText) {
  const tt::ProcessResult file = run(args, Screen::kFile);
  const tt::ProcessResult tty = run(args, Screen::kTerminal);
  ASSERT_EQ(file.exitCode, 0) << file.err;
  ASSERT_EQ(tty.exitCode, 0) << tty.err;
  EXPECT_EQ(file.err.find_first_of("\r\x1b"), std::string::npos);
  EXPECT_EQ(tty.out, file.out);

  const TerminalText t = takeApart(tty.err);
  ASSERT_FALSE(t.draws.empty()) << tty.err;
  for (const std::string& d : t.draws) EXPECT_TRUE(std::regex_match(d, drawText)) << d;
  EXPECT_FALSE(t.writtenOverLine);
  EXPECT_FALSE(t.endsDrawn);
  EXPECT_EQ(steady(t.rest), steady(file.err));

  std::vector<std::string> quiet = args;
  quiet.insert(quiet.begin() + 1, "--no-progress");
  for (const auto& [why, r] :
       {std::pair{"--no-progress", run(quiet, Screen::kTerminal)},
        std::pair{"TERM=dumb", run(args, Screen::kTerminal, {{"TERM", "dumb"}})}}) {
    EXPECT_EQ(r.exitCode, 0) << why << r.err;
    EXPECT_EQ(r.err.find_first_of("\r\x1b"), std::string::npos) << why;
    EXPECT_EQ(steady(r.err), steady(file.err)) << why;
  }
}

TEST(ProgressLine, VerifyOnATerminal) {
  tt::TempDir tmp;
  tt::DCPBuilder b(tmp.Path("Feature"));
  for (int i = 0; i < 3; i++) {
    b.AddTrack(
        {.path = "reel" + std::to_string(i) + ".mxf", .size = 64 * kMiB, .seed = uint64_t(i + 3)});
  }
  ASSERT_TRUE(b.Write());
  // One asset at a time keeps the order of the log lines the same from run to run. The verifier
  // adds each asset's work as it reaches it, so a draw before the last one shows a smaller total.
  expectProgressOnlyOnATerminal(
      {"verify", "-ic", "-p", "1", tmp.Path("Feature")},
      std::regex("\\d+\\.\\d MiB / (64|128|192)\\.0 MiB  \\d+%  (--|\\d+\\.\\d) MiB/s  ETA \\S+  "
                 "files [0-3]/[1-3]"));
}

// A link service and its files on one fake server; every file answers after `delay`.
class LinkService {
 public:
  LinkService(const std::vector<std::string>& contents, std::chrono::milliseconds delay) {
    nlohmann::json assets = nlohmann::json::array();
    int64_t total = 0;
    for (size_t i = 0; i < contents.size(); i++) {
      const std::string name = "/files/track" + std::to_string(i);
      tt::Reply reply = tt::Reply::Status(200, contents[i]);
      reply.honourRange = true;
      reply.delay = delay;
      server_.Script("GET", name, {reply});
      assets.push_back({{"id", "asset-" + std::to_string(i)},
                        {"path", "track" + std::to_string(i) + ".mxf"},
                        {"hash", tt::Sha1Base64(contents[i])},
                        {"size", contents[i].size()},
                        {"type", "Picture"},
                        {"downloadLink", server_.URL(name)}});
      total += static_cast<int64_t>(contents[i].size());
    }
    const nlohmann::json usage = {{"usageId", "usage-1"},
                                  {"assetDetails",
                                   {{{"id", "0f3a92c1-7d2e-4c55-9a3e-5b1d2c3e4f50"},
                                     {"annotationText", "Feature"},
                                     {"size", total},
                                     {"assets", assets}}}}};
    server_.Script("POST", "/links/demo/usage", {tt::Reply::JSON(R"({"usageId":"usage-1"})")});
    server_.Script("POST", "/links/demo/usage/usage-1", {tt::Reply::JSON(usage.dump())});
  }
  std::string url() const { return server_.URL(); }

 private:
  tt::FakeHttpServer server_;
};

TEST(ProgressLine, DownloadOnATerminal) {
  tt::TempDir tmp;
  LinkService links({std::string(3 * kMiB, 'a'), std::string(kMiB, 'b')},
                    std::chrono::milliseconds(400));
  // Both runs download everything: a finished run removes its database.
  expectProgressOnlyOnATerminal(
      {"download", "-l", "demo", "-d", tmp.Path("dest"), "-u", links.url(), "-p", "1"},
      std::regex(
          "\\d+\\.\\d MiB / 4\\.0 MiB  \\d+%  (--|\\d+\\.\\d) MiB/s  ETA \\S+  files [0-2]/2"));
}

TEST(ProgressLine, RepairOnATerminalCountsTheFetchedAsset) {
  tt::TempDir tmp;
  tt::DCPBuilder b(tmp.Path("Feature"));
  const std::string id = b.AddTrack({.path = "reel.mxf", .size = 2 * kMiB, .seed = 9});
  ASSERT_TRUE(b.Write());
  const std::string good = tt::ReadFile(b.FileOf(id));
  ASSERT_TRUE(tt::Resize(b.FileOf(id), kMiB));

  tt::FakeHttpServer library;
  serveLibraryAsset(library, id.substr(9), good, b.HashOf(id), std::chrono::milliseconds(600));

  // A quick check counts nothing; the repair counts its asset.
  const tt::ProcessResult r =
      run({"verify", "-q", "-f", "token", "--host", library.URL(), tmp.Path("Feature")},
          Screen::kTerminal);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(tt::ReadFile(b.FileOf(id)) == good);
  const TerminalText t = takeApart(r.err);
  ASSERT_FALSE(t.draws.empty()) << r.err;
  for (const std::string& d : t.draws) {
    EXPECT_TRUE(
        std::regex_match(d, std::regex("[0-2]\\.0 MiB / 2\\.0 MiB  (0|100)%  .*  files [01]/1")))
        << d;
  }
  EXPECT_FALSE(t.writtenOverLine);
  EXPECT_FALSE(t.endsDrawn);
}

}  // namespace
}  // namespace trel::e2e
