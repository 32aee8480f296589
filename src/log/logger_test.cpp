/*
 * Checks the exact text of log lines, the filtering by level, the locking of a shared sink and the
 * abrupt end of a fatal message. The format tests log into a MemorySink and read its lines back,
 * or call FormatText directly. The thread test collects raw bytes in a string, and the death test
 * matches the exit status and standard error of a child process.
 */
#include "log/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log/plain.hpp"

using namespace trel;
using ::testing::MatchesRegex;

TEST(Logger, WritesTheTextFormWithGroupsAndQuoting) {
  log::MemorySink mem;
  log::Logger root = log::Logger(mem.sink()).With({log::MakeGroup(
      "source", {{"client", "CLI"}, {"version", "0.73.0"}, {"commit", "abc"}, {"date", "2026-01-01T00:00:00Z"}})});
  log::Logger cmd = root.With({log::MakeGroup("command", {{"type", "download"}, {"parallelism", 10}})});
  // The hash gets quotes for its trailing '=', the path for its blank and the empty value for
  // being empty. The 90 seconds come out as 1m30s.
  cmd.Info("asset.hash.stored", {{"hash", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="}, {"size", int64_t(0)}, {"ok", true},
                                 {"path", "/a b"}, {"empty", ""}, {"wait", std::chrono::seconds(90)},
                                 {"error", base::Error::New("open x: no such file")}});
  auto lines = mem.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}) .*"));
  // The time changes from run to run, so the pattern above checks its shape and only the text from
  // the level on is compared exactly.
  std::string rest = lines[0].substr(lines[0].find(" level="));
  EXPECT_EQ(rest,
            " level=INFO msg=asset.hash.stored source.client=CLI source.version=0.73.0 source.commit=abc "
            "source.date=2026-01-01T00:00:00Z command.type=download command.parallelism=10 "
            "hash=\"2jmj7l5rSw0yVb/vlWAYkK/YBwk=\" size=0 ok=true path=\"/a b\" empty=\"\" wait=1m30s "
            "error=\"open x: no such file\"");
}

TEST(Logger, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"plain", "plain"}, {"a=b", "\"a=b\""}, {"say \"hi\"", "\"say \\\"hi\\\"\""},
               {"line\nbreak", "\"line\\nbreak\""}, {"back\\slash", "back\\slash"}, {"caf\xc3\xa9", "caf\xc3\xa9"},
               {"", "\"\""}, {"Starting manifest agent", "\"Starting manifest agent\""}};
  // A backslash alone doesn't call for quotes, so back\slash stays as it is, while a quote or
  // newline is escaped inside them.
  for (const auto& c : cases) EXPECT_EQ(log::FormatText(c.in), c.out) << c.in;
}

TEST(Logger, DropsDebugAndNamesLevels) {
  log::MemorySink mem;
  // The outer sink has the default minimum Info, while the one from mem accepts Debug; the missing
  // line was therefore dropped by the outer minimum.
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

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  std::string out;
  auto sink = std::make_shared<log::Sink>([&](std::string_view l) {
    for (char c : l) out.push_back(c);  // byte by byte: interleaving would show without the lock
  });
  log::Logger a(sink), b = a.With({{"k", "v"}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      // Odd threads log through a and even ones through b, two loggers with one sink and so one
      // lock. 8 threads of 200 lines give the 1600 counted below.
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
    // The next "time=" must lie beyond this line's newline. On the last line find returns npos,
    // which is greater than any end.
    ASSERT_EQ(out.find("time=", start + 1) > end, true);
    start = end + 1;
  }
}

TEST(PlainDeathTest, FatalFlushesAndEndsAtOnceWithStatusOne) {
  // The full buffering holds "pending " back until Fatal flushes it, which puts it ahead of the
  // message. The pattern ends at the newline after boom, so any output of the exit handler would
  // fail the match.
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
