/*
 * Runs real shell commands through BackgroundProcess and checks captured output, death by signal,
 * a plain exit status and a start that fails.
 */
#include "testkit/background_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "testkit/temp_dir.hpp"

using trel::testkit::BackgroundProcess;

TEST(BackgroundProcess, RunsUntilKilledAndReportsHowItEnded) {
  trel::testkit::TempDir dir;
  // The final exec replaces the shell with sleep, so the tracked pid is the sleeping program
  // itself.
  auto p = BackgroundProcess::Start(
      {.argv = {"sh", "-c", "echo \"$A\"; echo err >&2; exec sleep 30"}, .env = {{"A", "up"}}},
      dir.Path("out"), dir.Path("err"));
  ASSERT_TRUE(p);
  // The child writes in its own time, so poll up to 500 times 10 ms, about 5 seconds, before
  // checking.
  for (int i = 0; i < 500 && trel::testkit::ReadFile(dir.Path("out")).empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(trel::testkit::ReadFile(dir.Path("out")), "up\n");
  EXPECT_EQ(trel::testkit::ReadFile(dir.Path("err")), "err\n");
  EXPECT_TRUE(p->Running());
  p->Kill(SIGKILL);
  EXPECT_EQ(p->Wait(), -SIGKILL);
  EXPECT_FALSE(p->Running());

  auto exits =
      BackgroundProcess::Start({.argv = {"sh", "-c", "exit 3"}}, dir.Path("o2"), dir.Path("e2"));
  ASSERT_TRUE(exits);
  EXPECT_EQ(exits->Wait(), 3);
  EXPECT_FALSE(
      BackgroundProcess::Start({.argv = {"/nonexistent/program"}}, dir.Path("o3"), dir.Path("e3")));
}
