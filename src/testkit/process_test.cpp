/*
 * Runs small sh scripts through RunProcess and checks the result fields: captured output, exit
 * status or signal, the time-out, terminal output and a failed start.
 */
#include "testkit/process.hpp"

#include <gtest/gtest.h>

#include "testkit/temp_dir.hpp"

namespace trel::testkit {
namespace {

TEST(RunProcess, CapturesOutputsStatusEnvironmentAndDirectory) {
  TempDir dir;
  ::setenv("TREL_PROCESS_TEST_GONE", "x", 1);
  // The script ends only if its input is closed after the last byte, because cat reads to the end
  // of file. "unset" in the output shows that nullopt removed a variable the parent does have.
  ProcessResult r = RunProcess(
      {.argv = {"sh", "-c", "pwd; echo \"$A-${TREL_PROCESS_TEST_GONE:-unset}\"; cat >&2; exit 7"},
       .env = {{"A", "set"}, {"TREL_PROCESS_TEST_GONE", std::nullopt}},
       .workDir = dir.Root(),
       .stdinData = "fed through stdin"});
  ::unsetenv("TREL_PROCESS_TEST_GONE");
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, dir.Root() + "\nset-unset\n");
  EXPECT_EQ(r.err, "fed through stdin");
}

TEST(RunProcess, KillsTheProcessGroupAtTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess({.argv = {"sh", "-c", "echo started; sleep 30 & sleep 30"},
                                .timeout = std::chrono::milliseconds(300)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  // Output that arrived before the kill is kept.
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunProcess, StandardErrorCanBeARawTerminal) {
  // Exit codes 9 and 8 tell which terminal check failed. stty asks the terminal on its standard
  // input, hence the redirection from descriptor 2.
  const std::string script =
      "test -t 2 || exit 9; test -t 1 && exit 8; stty size <&2 >&2; printf 'a\\nb' >&2; echo out";
  ProcessResult r = RunProcess({.argv = {"sh", "-c", script}, .stderrTerminal = true});
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "out\n");
  // A terminal that is not raw would turn each "\n" into "\r\n".
  EXPECT_EQ(r.err, "50 200\na\nb") << "no carriage return added";
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  ProcessResult r = RunProcess({.argv = {"trel-no-such-program"}});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError.find("trel-no-such-program"), std::string::npos);
}

}  // namespace
}  // namespace trel::testkit
