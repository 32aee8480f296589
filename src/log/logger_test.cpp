/*
 * Checks the text a logger produces, which levels reach the output, and how lines stay whole and
 * in order when several threads or pieces of work log. Loggers write through a shared sink into
 * memory, and the tests read the collected lines back, skipping the leading time because it
 * changes from run to run. OrderedLines is driven from one thread, so the order of its Begin, log
 * and End calls is fixed. The fatal path needs a child process, since it ends the one it runs in.
 */
#include "log/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "log/ordered.hpp"
#include "log/plain.hpp"

using namespace trel;
using ::testing::MatchesRegex;

TEST(Logger, WritesTheTextFormWithGroupsAndQuoting) {
  log::MemorySink mem;
  log::Logger root = log::Logger(mem.sink())
                         .With({log::MakeGroup("source", {{"client", "CLI"},
                                                          {"version", "0.73.0"},
                                                          {"commit", "abc"},
                                                          {"date", "2026-01-01T00:00:00Z"}})});
  log::Logger cmd =
      root.With({log::MakeGroup("command", {{"type", "download"}, {"parallelism", 10}})});
  // Attributes print in the order they were attached: source, then command, then the call's own.
  // The hash is quoted because it contains an equals sign, the path because of its blank, and 90
  // seconds come out as 1m30s.
  cmd.Info("asset.hash.stored", {{"hash", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
                                 {"size", int64_t(0)},
                                 {"ok", true},
                                 {"path", "/a b"},
                                 {"empty", ""},
                                 {"wait", std::chrono::seconds(90)},
                                 {"error", base::Error::New("open x: no such file")}});
  auto lines = mem.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      MatchesRegex(
          "time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) .*"));
  std::string rest = lines[0].substr(lines[0].find(" level="));
  EXPECT_EQ(
      rest,
      " level=INFO msg=asset.hash.stored source.client=CLI source.version=0.73.0 source.commit=abc "
      "source.date=2026-01-01T00:00:00Z command.type=download command.parallelism=10 "
      "hash=\"2jmj7l5rSw0yVb/vlWAYkK/YBwk=\" size=0 ok=true path=\"/a b\" empty=\"\" wait=1m30s "
      "error=\"open x: no such file\"");
}

// Blanks, equals signs, double quotes, newlines and the empty string bring quotes; a lone
// backslash or UTF-8 letters do not.
TEST(Logger, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain", "plain"},
               {"a=b", "\"a=b\""},
               {"say \"hi\"", "\"say \\\"hi\\\"\""},
               {"line\nbreak", "\"line\\nbreak\""},
               {"back\\slash", "back\\slash"},
               {"caf\xc3\xa9", "caf\xc3\xa9"},
               {"", "\"\""},
               {"Starting manifest agent", "\"Starting manifest agent\""}};
  for (const auto& c : cases) EXPECT_EQ(log::FormatText(c.in), c.out) << c.in;
}

TEST(Logger, DropsDebugAndNamesLevels) {
  log::MemorySink mem;
  // No minimum level is passed here, so the sink's default decides that Debug is dropped.
  auto sink = std::make_shared<log::Sink>([&](std::string_view l) { mem.sink()->Write(l); });
  log::Logger logger(sink);
  logger.Debug("hidden");
  logger.Warn("w");
  logger.Error("e");
  auto lines = mem.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN msg=w"), std::string::npos);
  EXPECT_NE(lines[1].find("level=ERROR msg=e"), std::string::npos);
  log::Logger::Discard().Error("nothing");  // must not crash
}

// TREL_LOG_LEVEL's texts, and what each minimum lets through of one record of every level.
TEST(Logger, MinimumLevelFromItsName) {
  const struct {
    std::optional<std::string_view> text;
    std::vector<std::string> kept;
  } cases[] = {
      {std::nullopt, {"INFO", "WARN", "ERROR"}},
      {"", {"INFO", "WARN", "ERROR"}},
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"INFO", {"INFO", "WARN", "ERROR"}},
      {"Warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(unset)")));
    auto level = log::ParseLevel(c.text);
    ASSERT_TRUE(level) << level.error().What();
    log::MemorySink mem;
    auto sink =
        std::make_shared<log::Sink>([&](std::string_view l) { mem.sink()->Write(l); }, *level);
    log::Logger logger(sink);
    for (auto l : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn, log::Level::kError})
      logger.Log(l, "m");
    std::vector<std::string> kept;
    // Cuts out the level name. In "level=WARN msg=m" the blank before msg is 10 characters after
    // the start of "level=", so the length is 10 - 6 = 4, which gives WARN.
    for (const auto& line : mem.Lines())
      kept.push_back(
          line.substr(line.find("level=") + 6, line.find(" msg") - line.find("level=") - 6));
    EXPECT_EQ(kept, c.kept);
  }
  // Matching ignores case but not a leading blank, and neither a longer spelling nor a number such
  // as 0 is accepted.
  for (std::string_view bad : {"verbose", "warning", " info", "0"}) {
    auto level = log::ParseLevel(bad);
    ASSERT_FALSE(level) << bad;
    EXPECT_EQ(level.error().What(), "invalid TREL_LOG_LEVEL \"" + std::string(bad) +
                                        "\": must be debug, info, warn or error");
  }
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  std::string out;
  auto sink = std::make_shared<log::Sink>([&](std::string_view l) {
    for (char c : l) out.push_back(c);  // byte by byte: interleaving would show without the lock
  });
  // Both loggers share one sink, so its lock has to cover lines from either; odd threads use a,
  // even ones b.
  log::Logger a(sink), b = a.With({{"k", "v"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) (t % 2 ? a : b).Info("line", {{"n", i}});
    });
  }
  for (auto& t : threads) t.join();
  size_t count = 0, pos = 0;
  while ((pos = out.find('\n', pos)) != std::string::npos) count++, pos++;
  EXPECT_EQ(count, 1600u);
  EXPECT_EQ(out.find("time=", 1) == std::string::npos, false);
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    ASSERT_EQ(out.compare(start, 5, "time="), 0);
    // The next stamp must start after this line's newline. On the last line find gives npos, which
    // is greater than end. Were the newline missing, end itself would be npos and the check would
    // fail, which stops the loop before end + 1 wraps to 0.
    ASSERT_EQ(out.find("time=", start + 1) > end, true);
    start = end + 1;
  }
}

// Pieces of work logging at the same time come out as if they had run one after another.
TEST(OrderedLines, WritesEachPieceAfterThoseBegunBeforeIt) {
  using log::Logger;
  using log::MemorySink;
  using log::OrderedLines;
  MemorySink mem;
  std::vector<std::string> got;
  {
    OrderedLines lines(Logger(mem.sink()).With({{"run", 1}}));
    auto a = lines.Begin();
    auto b = lines.Begin();
    auto c = lines.Begin();
    b.logger.Info("b1");
    a.logger.Info("a1");  // the first piece writes straight through
    EXPECT_EQ(mem.Lines().size(), 1u);
    lines.End(b.number);
    EXPECT_EQ(mem.Lines().size(), 1u);  // b waits for a
    a.logger.With({{"k", "v"}}).Info("a2");
    lines.End(a.number);  // then b's lines, and c is the first now
    c.logger.Info("c1");
    auto d = lines.Begin();
    d.logger.Info("d1");  // c never ends: its lines and d's are written at the end
  }
  for (const std::string& line : mem.Lines()) got.push_back(line.substr(line.find(" msg=") + 5));
  EXPECT_EQ(got, (std::vector<std::string>{"a1 run=1", "a2 run=1 k=v", "b1 run=1", "c1 run=1",
                                           "d1 run=1"}));
  OrderedLines discarded(Logger::Discard());
  discarded.Begin().logger.Info("nowhere");
  // Pieces are numbered from 0, so this ends the one begun above.
  discarded.End(0);
}

TEST(PlainDeathTest, FatalFlushesAndEndsAtOnceWithStatusOne) {
  // The block runs in a child process, whose standard error is matched. Fatal prints with write(),
  // past the stdio buffer, so "pending " comes before the time only if the buffer was flushed
  // first. The $ after the newline rejects any output from the exit handler. The call is made on a
  // second thread and still ends the whole process, so the join never returns.
  EXPECT_EXIT(
      {
        // Output still buffered must come out; exit handlers and static destructors must not run.
        static char buffer[256];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        std::atexit([] { std::fputs("exit handler ran", stderr); });
        std::fputs("pending ", stderr);
        std::thread([] { log::Plain::Fatal("boom"); }).join();
      },
      ::testing::ExitedWithCode(1), "^pending [0-9/]+ [0-9:]+ boom\n$");
}
