// The progress line of `trel download` and `trel verify` on a terminal: drawn in place on standard
// error, cleared before every log line and at the end; anywhere else not one byte of it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "fake_library.hpp"
#include "testkit/dcp_builder.hpp"
#include "testkit/fake_http_server.hpp"
#include "testkit/nginx.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::e2e {
namespace {

namespace tt = trel::testkit;
constexpr int64_t kMiB = 1 << 20;

enum class Screen { kFile, kTerminal };

// Runs trel; with `signal` (INT, TERM) given, timeout(1) sends it that signal after 2 s.
tt::ProcessResult run(std::vector<std::string> args, Screen screen,
                      std::map<std::string, std::optional<std::string>> vars = {{"TERM", "xterm"}},
                      const std::string& signal = "") {
  args.insert(args.begin(), env("TREL_BIN"));
  if (!signal.empty())
    args.insert(args.begin(), {"timeout", "--preserve-status", "-s", signal, "2"});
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

// A link service on a fake server. Its files are served by the same server, every one after
// `delay`, or, when `fileURL` is given, at the address it makes of a file's number.
class LinkService {
 public:
  LinkService(const std::vector<std::string>& contents, std::chrono::milliseconds delay,
              const std::function<std::string(size_t)>& fileURL = nullptr) {
    nlohmann::json assets = nlohmann::json::array();
    int64_t total = 0;
    for (size_t i = 0; i < contents.size(); i++) {
      const std::string name = "/files/track" + std::to_string(i);
      tt::Reply reply = tt::Reply::Status(200, contents[i]);
      reply.honourRange = true;
      reply.delay = delay;
      if (!fileURL) server_.Script("GET", name, {reply});
      assets.push_back({{"id", "asset-" + std::to_string(i)},
                        {"path", "track" + std::to_string(i) + ".mxf"},
                        {"hash", tt::Sha1Base64(contents[i])},
                        {"size", contents[i].size()},
                        {"type", "Picture"},
                        {"downloadLink", fileURL ? fileURL(i) : server_.URL(name)}});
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

// A link service whose `count` files of `size` bytes nginx serves at 1 MiB/s per request, as a
// slow link would.
struct SlowLink {
  SlowLink(const tt::TempDir& tmp, int count, int64_t size) {
    std::vector<std::string> contents;
    for (int i = 0; i < count; i++) {
      contents.emplace_back(static_cast<size_t>(size), static_cast<char>('a' + i));
      tmp.WriteFile("www/track" + std::to_string(i), contents.back());
    }
    std::filesystem::create_directories(tmp.Path("nginx"));
    auto started = tt::Nginx::Start({.root = tmp.Path("www"), .prefix = tmp.Path("nginx")});
    EXPECT_TRUE(started) << started.error().What();
    if (!started) return;
    nginx = std::move(*started);
    links.emplace(contents, std::chrono::milliseconds(0), [this](size_t i) {
      return nginx->HttpURL() + "/limited/track" + std::to_string(i);
    });
  }
  std::unique_ptr<tt::Nginx> nginx;
  std::optional<LinkService> links;
};

struct Draw {
  double done = 0;   // MiB
  double rate = -1;  // MiB/s, -1 while "--"
};

std::vector<Draw> parsed(const std::vector<std::string>& draws) {
  static const std::regex form("(\\d+\\.\\d) MiB / \\S+ MiB  \\d+%  (--|\\d+\\.\\d) MiB/s  .*");
  std::vector<Draw> out;
  for (const std::string& d : draws) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(d, m, form)) << d;
    if (m.empty()) continue;
    out.push_back({std::stod(m[1]), m[2] == "--" ? -1 : std::stod(m[2])});
  }
  return out;
}

// Eight files over a link of 1 MiB/s per request, all eight at once: bytes count as they arrive,
// so every redraw after the first second shows more of them and a rate near the real 8 MiB/s,
// not the jumps of whole chunks.
TEST(ProgressLine, DownloadCountsBytesAsTheyArriveAndShowsTheRealRate) {
  tt::TempDir tmp;
  SlowLink link(tmp, 8, 4 * kMiB);
  ASSERT_TRUE(link.links);
  const tt::ProcessResult r =
      run({"download", "-l", "demo", "-d", tmp.Path("dest"), "-u", link.links->url(), "-p", "8"},
          Screen::kTerminal);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Draw> draws = parsed(takeApart(r.err).draws);
  // One draw at once, then one every 250 ms: from the fifth on, a second has passed.
  ASSERT_GE(draws.size(), 10u) << r.err;
  int checked = 0;
  for (size_t i = 5; i < draws.size() && draws[i].done < 32.0; i++) {
    SCOPED_TRACE(i);
    EXPECT_GT(draws[i].done, draws[i - 1].done);
    EXPECT_GE(draws[i].rate, 8.0 * 0.75);
    EXPECT_LE(draws[i].rate, 8.0 * 1.25);
    checked++;
  }
  EXPECT_GE(checked, 6);
}

// Ended by a signal on a terminal, a download leaves no progress line behind, and still ends as
// that signal ends a program.
TEST(ProgressLine, ASignalLeavesNoHalfDrawnLine) {
  tt::TempDir tmp;
  SlowLink link(tmp, 1, 32 * kMiB);
  ASSERT_TRUE(link.links);
  for (const char* sig : {"INT", "TERM"}) {
    SCOPED_TRACE(sig);
    const tt::ProcessResult r = run({"download", "-l", "demo", "-d",
                                     tmp.Path(std::string("dest-") + sig), "-u", link.links->url()},
                                    Screen::kTerminal, {{"TERM", "xterm"}}, sig);
    // timeout(1) says how its program ended: 128 and the number of the signal that ended it.
    EXPECT_EQ(r.exitCode, 128 + (std::string(sig) == "INT" ? SIGINT : SIGTERM)) << r.err;
    const TerminalText t = takeApart(r.err);
    EXPECT_FALSE(t.draws.empty()) << r.err;
    EXPECT_FALSE(t.endsDrawn) << r.err;
    EXPECT_FALSE(t.writtenOverLine);
  }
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
