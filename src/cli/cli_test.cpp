/*
 * Drives the whole command line, from arguments to printed text, through a small application. The
 * fixture's run() clears the captured output and the recorded Invocation, calls cli::Run and
 * returns its status; tests then read out_, err_ and seen_. An empty seen_ means that no recording
 * action ran, which is how the help and error tests show that a command was held back. Most tests
 * are tables of argument lists, with SCOPED_TRACE naming the row that failed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cli/app.hpp"

namespace trel::cli {
namespace {

// An application with one command that has a flag of every kind and records what it was given.
class CliTest : public ::testing::Test {
 protected:
  // The actions must be set before the commands go into app_, because the braced list copies them.
  // They capture `this` to reach seen_, so they may run only while the fixture lives.
  CliTest() {
    Command run{
        .name = "run",
        .aliases = {"r", "go"},
        .usage = "Run something",
        .argsUsage = "[dir] ...",
        .description = "First line.\nSecond line.",
        .flags = {
            {.name = "text", .aliases = {"t"}, .usage = "A text", .defaultValue = "dflt"},
            {.name = "num",
             .aliases = {"n"},
             .kind = FlagKind::kInt,
             .usage = "A number",
             .defaultValue = "10"},
            {.name = "bool", .aliases = {"b"}, .kind = FlagKind::kBool, .usage = "A switch"},
            {.name = "ignore-cache",
             .aliases = {"ic"},
             .kind = FlagKind::kBool,
             .usage = "Multi-letter alias"},
            {.name = "path", .aliases = {"p"}, .kind = FlagKind::kPath, .usage = "A path"},
            {.name = "secret", .usage = "Not shown", .defaultValue = "s3cr3t", .hidden = true},
        }};
    run.action = [this](const base::Context&, const Invocation& inv) {
      // Stores a copy, since the Invocation that runCommand passes is a temporary and is gone when
      // Run returns.
      seen_.emplace(inv);
      return base::Ok();
    };
    // Two required flags let a test see both the singular and the plural message. With no
    // argsUsage set, its help falls back to "[arguments...]".
    Command need{
        .name = "need",
        .usage = "Needs flags",
        .flags = {
            {.name = "trellink", .aliases = {"l"}, .usage = "TrelLink", .required = true},
            {.name = "destination", .aliases = {"d"}, .usage = "Destination", .required = true},
        }};
    need.action = [this](const base::Context&, const Invocation& inv) {
      seen_.emplace(inv);
      return base::Ok();
    };
    app_ = {
        .name = "trel", .usage = "The VornTrel CLI", .version = "1.2.3", .commands = {run, need}};
  }

  // Takes the arguments without the program name and puts it in front, where Run expects to skip
  // it. Clearing the streams and seen_ keeps one row of a table from satisfying the checks of the
  // next.
  base::Status run(std::vector<std::string> args) {
    args.insert(args.begin(), "trel");
    out_.str("");
    err_.str("");
    seen_.reset();
    return cli::Run(app_, base::Context::Background(), args, {out_, err_});
  }

  // Rebuilt for each test, so a test may change a command without affecting others.
  App app_;
  std::ostringstream out_, err_;
  std::optional<Invocation> seen_;
};

// Each row names one flag to look at, the text it should read as, whether it counts as given, and
// the arguments left over. Reading "dflt" with `set` false tells a default apart from the same
// text typed by the user.
TEST_F(CliTest, ParsesEveryFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;
    std::string text;  // String(flag)
    bool set;
    std::vector<std::string> positional;
  } cases[] = {
      {{"run", "-t", "v"}, "text", "v", true, {}},
      {{"run", "--text", "v"}, "text", "v", true, {}},
      {{"run", "-text=v"}, "text", "v", true, {}},
      {{"run", "--t=a=b"}, "text", "a=b", true, {}},
      {{"run", "-t="}, "text", "", true, {}},
      {{"run", "-t", "-b"}, "text", "-b", true, {}},  // a value may start with a dash
      {{"run", "-t", "1", "-t", "2"}, "text", "2", true, {}},
      {{"run"}, "text", "dflt", false, {}},
      {{"go", "-b"}, "bool", "true", true, {}},
      {{"r", "-b=false"}, "bool", "false", true, {}},
      {{"run", "--bool=0"}, "bool", "0", true, {}},
      {{"run", "-b", "false"}, "bool", "true", true, {"false"}},  // booleans take no separate value
      {{"run", "-ic"}, "ignore-cache", "true", true, {}},
      {{"run", "--ic"}, "ignore-cache", "true", true, {}},
      {{"run", "-p", "/x/y"}, "path", "/x/y", true, {}},
      {{"run", "dir", "-t", "v"},
       "text",
       "dflt",
       false,
       {"dir", "-t", "v"}},  // flags end at a positional
      {{"run", "-t", "v", "--", "-b"}, "text", "v", true, {"-b"}},
      {{"run", "-", "-t", "v"}, "text", "dflt", false, {"-", "-t", "v"}},
      {{"run", "--secret", "x"}, "secret", "x", true, {}},  // hidden flags are still accepted
      {{"run"}, "secret", "s3cr3t", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The message runs the command line a second time, but only when the assertion has failed,
    // because the streamed part is not evaluated otherwise.
    ASSERT_TRUE(run(c.args)) << run(c.args).error().What();
    // Fatal, because the checks below dereference seen_.
    ASSERT_TRUE(seen_.has_value());
    EXPECT_EQ(seen_->String(c.flag), c.text);
    EXPECT_EQ(seen_->IsSet(c.flag), c.set);
    EXPECT_EQ(seen_->Args(), c.positional);
  }
}

// A flag can be read by its primary name or an alias, whichever was typed: "-n 0x1F" gives 31
// through both "num" and "n". An unknown name reads as an empty string or 0 instead of failing.
TEST_F(CliTest, LookupByAliasAndTypedReads) {
  ASSERT_TRUE(run({"run", "-n", "0x1F", "-b", "-t", "v"}));
  EXPECT_EQ(seen_->Int("num"), 31);
  EXPECT_EQ(seen_->Int("n"), 31);
  EXPECT_TRUE(seen_->Bool("b"));
  EXPECT_TRUE(seen_->IsSet("t"));
  EXPECT_FALSE(seen_->Bool("ignore-cache"));
  EXPECT_EQ(seen_->String("no-such-flag"), "");
  EXPECT_EQ(seen_->Int("no-such-flag"), 0);
  ASSERT_TRUE(run({"run"}));
  EXPECT_EQ(seen_->Int("num"), 10);  // the default, converted like a given value
}

// The parser keeps an integer flag as plain text and does not check it, so "abc" passes Run and
// becomes 0 only when Int converts it. A string flag read through Int behaves the same way.
TEST_F(CliTest, IntegerFlagWithNonIntegerTextReadsAsZero) {
  ASSERT_TRUE(run({"run", "-n", "abc"}));
  EXPECT_EQ(seen_->Int("num"), 0);
  EXPECT_EQ(seen_->String("num"), "abc");
  EXPECT_EQ(seen_->Int("text"), 0);  // "dflt"
}

// The base follows the prefix, and a bare leading 0 means octal: "017" is 8 + 7 = 15, while "08"
// fails because 8 is no octal digit. An underscore may stand between digits or right after a
// prefix, not at an end or doubled. The limits are tested on both sides: INT64_MIN has a magnitude
// one larger than INT64_MAX, so it parses with the minus sign and fails without it.
TEST(ParseGoInt, AcceptsGoIntegerSyntax) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-5", -5},
      {"+7", 7},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"-0x10", -16},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"1_", std::nullopt},
      {"_1", std::nullopt},
      {"1__0", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"0b2", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so a rejected text cannot pass for a parsed 0.
    EXPECT_EQ(ParseGoInt(c.text), c.value);
  }
}

// Messages name the flag with one dash and without its inline value, however it was typed:
// "--nope=1" is reported as "-nope". The last row fails in the global pass, before a command is
// chosen.
TEST_F(CliTest, FlagErrorsShowUsageAndFail) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"run", "-x"}, "flag provided but not defined: -x"},
      {{"run", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"run", "-t"}, "flag needs an argument: -t"},
      {{"run", "-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"run", "---t"}, "bad flag syntax: ---t"},
      {{"run", "-=v"}, "bad flag syntax: -=v"},
      {{"-x"}, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::Status st = run(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    // Usage errors carry no ExitCode, which sets them apart from an unknown command.
    EXPECT_EQ(base::As<ExitCode>(st.error()), nullptr);
    // rfind with position 0 can match only at the start, so 0 means that the output begins with
    // this text. "NAME:" is the first line of the help that follows the message.
    EXPECT_EQ(out_.str().rfind("Incorrect Usage: " + c.error + "\n\nNAME:", 0), 0u) << out_.str();
    EXPECT_FALSE(seen_.has_value());
  }
}

// The names are reported in the order the command declares them. With two missing, one pair of
// quotes surrounds the joined list.
TEST_F(CliTest, MissingRequiredFlagsAreNamedAndTheActionDoesNotRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"need", "-l", "X"}, "Required flag \"destination\" not set"},
      {{"need", "-d", "X"}, "Required flag \"trellink\" not set"},
      {{"need"}, "Required flags \"trellink, destination\" not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    base::Status st = run(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    // The help starts at once, with no "Incorrect Usage" line, unlike a flag that cannot be
    // parsed.
    EXPECT_EQ(out_.str().rfind("NAME:\n   trel need - Needs flags\n", 0), 0u) << out_.str();
    EXPECT_FALSE(seen_.has_value());
  }
  EXPECT_TRUE(run({"need", "--trellink", "X", "-d="}));  // an empty value is a given value
}

TEST_F(CliTest, UnknownCommandOrHelpTopicIsReportedWithStatusThree) {
  // The first element spells out its type because the loop deduces the list's type from it; the
  // bare braces after it could not supply one.
  for (const auto& args :
       {std::vector<std::string>{"nosuch"}, {"help", "nosuch"}, {"h", "nosuch", "x"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    base::Status st = run(args);
    ASSERT_FALSE(st);
    // Fatal, so that the next line does not dereference null.
    ASSERT_NE(base::As<ExitCode>(st.error()), nullptr);
    EXPECT_EQ(base::As<ExitCode>(st.error())->code, 3);
    // The unknown name is the first word when it stands alone and the second after "help" or "h".
    // In the last row the extra "x" is ignored.
    EXPECT_EQ(err_.str(), "No help topic for '" + args[args.size() > 1 ? 1 : 0] + "'\n");
    // The report goes to the error stream only, and no help is printed with it.
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(CliTest, VersionSwitchPrintsNameAndVersion) {
  // Covers the alias, a long name with one dash, and an alias with two dashes and an inline value.
  for (const char* flag : {"--version", "-v", "-version", "--v=true"}) {
    SCOPED_TRACE(flag);
    ASSERT_TRUE(run({flag}));
    EXPECT_EQ(out_.str(), "trel version 1.2.3\n");
  }
}

// No arguments, the help switch and the bare help command must print the same text. The sections
// are then checked once on AppHelp's own result.
TEST_F(CliTest, AppHelpListsCommandsWithAliasesAndUsage) {
  for (const auto& args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}, {"h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(run(args));
    EXPECT_EQ(out_.str(), AppHelp(app_));
  }
  const std::string help = AppHelp(app_);
  EXPECT_NE(help.find("NAME:\n   trel - The VornTrel CLI\n"), std::string::npos) << help;
  EXPECT_NE(
      help.find("USAGE:\n   trel [global options] command [command options] [arguments...]\n"),
      std::string::npos);
  EXPECT_NE(help.find("VERSION:\n   1.2.3\n"), std::string::npos);
  // The usage column starts two spaces after the longest entry: "run, r, go" has 10 characters, so
  // "need" is padded to 12. The built-in help command is listed after the application's own.
  EXPECT_NE(help.find("COMMANDS:\n   run, r, go  Run something\n   need        Needs flags\n"
                      "   help, h     Shows a list of commands or help for one command\n"),
            std::string::npos)
      << help;
  EXPECT_NE(
      help.find(
          "GLOBAL OPTIONS:\n   --help, -h     show help\n   --version, -v  print the version\n"),
      std::string::npos)
      << help;
}

// The help command and the help switch must give identical text, also through an alias and after
// other flags. In the last row "v" is taken as the value of -t, so parsing goes on to "-h".
TEST_F(CliTest, CommandHelpShowsVisibleFlagsDescriptionAndArgsUsage) {
  const std::string help = CommandHelp(app_, app_.commands[0]);
  for (const auto& args : {std::vector<std::string>{"help", "run"},
                           {"h", "go"},
                           {"run", "--help"},
                           {"run", "-h"},
                           {"run", "-t", "v", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(run(args));
    EXPECT_EQ(out_.str(), help);
    // The help switch ends the run before the action.
    EXPECT_FALSE(seen_.has_value());
  }
  // Compared as a whole so that order, spacing and blank lines are fixed too. Switches show no
  // "value", the alias "ic" gets two dashes because it has more than one letter, and the closing
  // note appears because the command has a hidden flag.
  EXPECT_EQ(help,
            "NAME:\n   trel run - Run something\n\n"
            "USAGE:\n   trel run [command options] [dir] ...\n\n"
            "DESCRIPTION:\n   First line.\n   Second line.\n\n"
            "OPTIONS:\n"
            "   --text value, -t value  A text (default: dflt)\n"
            "   --num value, -n value   A number (default: 10)\n"
            "   --bool, -b              A switch\n"
            "   --ignore-cache, --ic    Multi-letter alias\n"
            "   --path value, -p value  A path\n"
            "   --help, -h              show help\n"
            "\n"
            "More options, for scripts and tests, are listed in the manual page (section HIDDEN "
            "OPTIONS).\n");
  EXPECT_EQ(help.find("secret"), std::string::npos);
  // Without hidden flags there is nothing to point at; required flags say so.
  const std::string need = CommandHelp(app_, app_.commands[1]);
  EXPECT_NE(need.find("trel need [command options] [arguments...]"), std::string::npos);
  // The padding is set by the longer --destination entry: 29 characters plus 2 puts the usage at
  // column 31, so this entry of 26 is followed by 5 spaces.
  EXPECT_NE(need.find("--trellink value, -l value     TrelLink (required)\n"), std::string::npos)
      << need;
  EXPECT_EQ(need.find("manual page"), std::string::npos) << need;
}

// Here the switch asks about the help command itself, so its own help is printed and not the list
// of commands.
TEST_F(CliTest, HelpCommandTakesTheHelpSwitch) {
  for (const auto& args : {std::vector<std::string>{"help", "-h"}, {"h", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ASSERT_TRUE(run(args));
    EXPECT_EQ(out_.str().rfind("NAME:\n   trel help - Shows a list of commands or help for one "
                               "command\n\nUSAGE:\n   trel help [command options] [command]\n",
                               0),
              0u)
        << out_.str();
  }
  // After "--" the word "run" is positional and therefore still the topic.
  ASSERT_TRUE(run({"help", "--", "run"}));
  EXPECT_EQ(out_.str(), CommandHelp(app_, app_.commands[0]));
  // The help command knows no flag but the help switch, so another one is a usage error and not an
  // unknown topic.
  base::Status st = run({"help", "-x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "flag provided but not defined: -x");
}

TEST_F(CliTest, CommandHelpListsTheVariablesTheCommandReads) {
  // A copy, so the command in app_ keeps its empty environment for the last check, where the
  // section must be absent.
  Command cmd = app_.commands[1];
  cmd.environment = {{"SOME_URL", "where (default: https://x.invalid)"}, {"TOKEN", "a token"}};
  const std::string help = CommandHelp(app_, cmd);
  EXPECT_NE(help.find(" show help\n\n"
                      "ENVIRONMENT:\n"
                      "   SOME_URL  where (default: https://x.invalid)\n"
                      "   TOKEN     a token\n"),
            std::string::npos)
      << help;
  EXPECT_EQ(CommandHelp(app_, app_.commands[1]).find("ENVIRONMENT"), std::string::npos);
}

// Calls cli::Run directly because the fixture's run() passes the background context. The context
// is cancelled beforehand, so the action's answer shows that it received this very one.
TEST_F(CliTest, ActionGetsTheRunContextAndItsErrorIsReturned) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  app_.commands[0].action = [](const base::Context& c, const Invocation&) -> base::Status {
    return c.Done() ? base::Fail(base::Error::New("saw the cancelled context")) : base::Ok();
  };
  std::ostringstream out, err;
  base::Status st = cli::Run(app_, ctx, {"trel", "run"}, {out, err});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "saw the cancelled context");
  // An error from an action is returned without usage text; printing it is left to the caller.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace trel::cli
