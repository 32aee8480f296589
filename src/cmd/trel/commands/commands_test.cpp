/*
 * Checks the command table through the command-line parser: names and order, required flags,
 * defaults and conversions, and the exit statuses of RunMain. runApp passes arguments to cli::Run
 * and captures its output. invoke swaps a command's action for one that records the Invocation, so
 * parsed flags can be examined without starting the real work. Tests that keep the real actions
 * use only input that should end before an action runs.
 */
#include "cmd/trel/commands/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "cmd/trel/entry.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::cmd {
namespace {

struct Outcome {
  base::Status status;
  std::string out;
};

// Callers leave out the program name, which is put in front here. Text written to err is not part
// of the Outcome.
Outcome runApp(const cli::App& app, std::vector<std::string> args) {
  args.insert(args.begin(), "trel");
  std::ostringstream out, err;
  base::Status st = cli::Run(app, base::Context::Background(), args, {out, err});
  return {st, out.str()};
}

TEST(CommandTable, ElevenCommandsInTableOrder) {
  const cli::App app = BuildApp(log::Logger::Discard());
  std::vector<std::string> names;
  // at(0) throws when a command has no alias, so each command in the table needs at least one.
  // Further aliases are not compared.
  for (const cli::Command& c : app.commands) names.push_back(c.name + "/" + c.aliases.at(0));
  EXPECT_EQ(names,
            (std::vector<std::string>{"FleetConfig/c", "download/d", "verify/v", "upload/u",
                                      "watcher/w", "manifest/m", "discover/sn", "ingest/i",
                                      "tl_operator/tlop", "inventory-agent/ia", "path-finder/pf"}));
  EXPECT_EQ(app.name, "trel");
  EXPECT_EQ(app.version, "0.73.0");
}

// Actions are not run here: once built they loop, listen or reach for the network.
TEST(CommandTable, PlaceholderNamesItsCommand) {
  base::Status st = NotAvailable("ingest", base::Context::Background(), log::Logger::Discard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "command ingest is not available in this build");
}

TEST(CommandTable, RequiredFlagsOfTheTable) {
  const cli::App app = BuildApp(log::Logger::Discard());
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"download", "-l", "X"}, "Required flag \"destination\" not set"},
      {{"download"}, "Required flags \"trellink, destination\" not set"},
      {{"upload"}, "Required flag \"token\" not set"},
      {{"watcher", "-w", "3"}, "Required flag \"token\" not set"},
      {{"manifest", "-d", "x"}, "Required flag \"assetDir\" not set"},
      {{"tl_operator", "-d", "x"}, "Required flags \"trellink, usage, api\" not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = runApp(app, c.args);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().What(), c.error);
    // rfind with position 0 can match only at the very start, which makes this a prefix test: a
    // missing flag also prints that command's own help to out.
    EXPECT_EQ(r.out.rfind("NAME:\n   trel " + c.args[0] + " - ", 0), 0u) << r.out;
  }
}

// Runs the command's table entry with a recording action in place of the real one.
std::optional<cli::Invocation> invoke(cli::Command cmd, const std::vector<std::string>& args) {
  // Stays empty if the action is never reached, so callers can test the result. Capturing it by
  // reference works because runApp finishes before this function returns; `cmd` is a copy, so the
  // caller's entry keeps its action.
  std::optional<cli::Invocation> seen;
  cmd.action = [&seen](const base::Context&, const cli::Invocation& inv) {
    seen.emplace(inv);
    return base::Ok();
  };
  const cli::App app{.name = "trel", .commands = {cmd}};
  std::vector<std::string> full = {cmd.name};
  full.insert(full.end(), args.begin(), args.end());
  EXPECT_TRUE(runApp(app, full).status);
  return seen;
}

TEST(CommandTable, UploadPackageDefaultsToTheWorkingDirectory) {
  testkit::TempDir dir;
  const std::string before = WorkingDir();
  // The default is fixed when UploadCommand builds the entry, so the directory is changed only
  // around that call. The working directory belongs to the whole process and is restored before
  // the flags are parsed; the package must still read as the temporary directory.
  ASSERT_EQ(::chdir(dir.Root().c_str()), 0);
  const cli::Command upload = UploadCommand(log::Logger::Discard());
  ASSERT_EQ(::chdir(before.c_str()), 0);
  auto inv = invoke(upload, {"-t", "T"});
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->String("package"), dir.Root());
  EXPECT_EQ(inv->Int("workers"), 10);
  EXPECT_EQ(inv->String("client-id").size(), 32u);
  EXPECT_TRUE(invoke(upload, {"-su", "https://store", "-dh", "https://tessary", "-t", "T"})
                  ->String("store-host") == "https://store");
}

TEST(CommandTable, TypedFlagsOfTheTable) {
  const log::Logger discard = log::Logger::Discard();
  auto watcher = invoke(WatcherCommand(discard), {"-t", "T", "-w", "abc"});
  ASSERT_TRUE(watcher);
  // "abc" is accepted as text, and only reading it as an integer gives 0. It does not fall back to
  // the default of 10, which applies when the flag is absent.
  EXPECT_EQ(watcher->Int("workers"), 0);
  EXPECT_EQ(watcher->String("workers"), "abc");
  EXPECT_EQ(invoke(WatcherCommand(discard), {"-t", "T"})->Int("workers"), 10);

  auto verify = invoke(VerifyCommand(discard), {"-q", "-ic", "-w", "0x0a", "a", "b"});
  ASSERT_TRUE(verify);
  EXPECT_TRUE(verify->Bool("quick"));
  EXPECT_TRUE(verify->Bool("ignore-cache"));
  // The 0x prefix selects base 16, so 0x0a reads as 10. Here -w names "watch", while in the
  // watcher command it names "workers".
  EXPECT_EQ(verify->Int("watch"), 10);
  EXPECT_GE(verify->Int("parallelism"), 1);
  EXPECT_EQ(verify->Args(), (std::vector<std::string>{"a", "b"}));

  // A boolean takes its value only after "=", so "-v false" would leave "false" as a positional
  // argument. After the command, -v means its verify flag, not the global version switch.
  auto download = invoke(DownloadCommand(discard), {"-l", "X", "-d", "Y", "-v=false"});
  ASSERT_TRUE(download);
  EXPECT_EQ(download->Int("parallel"), 10);
  EXPECT_FALSE(download->Bool("verify"));
  EXPECT_TRUE(invoke(DownloadCommand(discard), {"-l", "X", "-d", "Y"})->Bool("verify"));
}

TEST(RunMain, ExitStatuses) {
  std::ostringstream out, err;
  const log::Logger discard = log::Logger::Discard();
  EXPECT_EQ(RunMain({"trel"}, {out, err}, discard), 0);
  EXPECT_EQ(RunMain({"trel", "--version"}, {out, err}, discard), 0);
  EXPECT_EQ(RunMain({"trel", "download", "-l", "X"}, {out, err}, discard), 1);
  EXPECT_EQ(RunMain({"trel", "nosuch"}, {out, err}, discard), 3);
  // One err stream collects all four runs, so this equality also shows that the first three wrote
  // nothing to it, including the one with a missing flag.
  EXPECT_EQ(err.str(), "No help topic for 'nosuch'\n");
}

}  // namespace
}  // namespace trel::cmd
