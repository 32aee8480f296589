// The command-line surface of the built binary: help, version, failures and their exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using trel::testkit::ProcessResult;
using trel::testkit::RunProcess;

// Runs the binary named by TREL_BIN and returns its output and exit status for the test to judge.
// Only EXPECT is used because the ASSERT macros return without a value and do not compile in a
// function that returns one.
ProcessResult trel(std::vector<std::string> args, const std::string& workDir = "",
                   std::map<std::string, std::optional<std::string>> env = {}) {
  const char* bin = std::getenv("TREL_BIN");
  EXPECT_NE(bin, nullptr) << "TREL_BIN is not set";
  // The program's own name goes first, as argv requires. Without TREL_BIN the failure is already
  // recorded, and a plain name keeps the null pointer out of the string.
  args.insert(args.begin(), bin != nullptr ? bin : "trel");
  ProcessResult r = RunProcess({.argv = args,
                                .env = std::move(env),
                                .workDir = workDir,
                                .timeout = std::chrono::seconds(20)});
  EXPECT_TRUE(r.started) << r.startError;
  // A command that hangs is stopped after 20 seconds and fails here instead of holding up the
  // whole suite.
  EXPECT_FALSE(r.timedOut);
  return r;
}

// The lines of a help section ("COMMANDS:") up to the blank line that ends it.
std::vector<std::string> section(const std::string& help, const std::string& title) {
  std::vector<std::string> lines;
  // find gives npos for an unknown title, and substr would throw on it. Taking the smaller of that
  // and the size yields an empty text, and so an empty section, which the comparison in the test
  // then reports.
  std::istringstream in(help.substr(std::min(help.find(title + ":\n"), help.size())));
  std::string line;
  // Drops the title line itself.
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) lines.push_back(line);
  return lines;
}

// "YYYY/MM/DD HH:MM:SS <text>\n", the one line of the plain process logger.
void expectPlainLine(const std::string& err, const std::string& text) {
  // Matches 20 characters: ten of the date, a blank, eight of the time and another blank. The cut
  // below relies on that number.
  static const std::regex stamp("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  EXPECT_TRUE(std::regex_search(err, stamp)) << err;
  // substr(20) throws on a shorter text, so the helper ends here if the output is too short.
  ASSERT_GE(err.size(), 20u);
  // Compares everything after the stamp, so a second line of output fails too.
  EXPECT_EQ(err.substr(20), text + "\n");
}

TEST(Cli, NoArgumentsPrintsTheCommandList) {
  ProcessResult r = trel({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::pair<std::string, std::string>> commands;
  // Names are joined by a comma and one blank, and at least two blanks set off the description. A
  // row "   verify, v   Verify a package" thus splits into "verify, v" and "Verify a package".
  static const std::regex row("^   (\\S+(?:, \\S+)*)  +(.+)$");
  for (const std::string& line : section(r.out, "COMMANDS")) {
    std::smatch m;
    // A line in COMMANDS that is not such a row ends the test; skipping it would hide a change of
    // layout.
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    commands.emplace_back(m[1], m[2]);
  }
  // The order counts as well, since whole vectors are compared.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"FleetConfig, c", "Download all configuration for the fleet"},
      {"download, d", "Download a TrelLink from VornTrel"},
      {"verify, v", "Verify a package"},
      {"upload, u", "Upload a package"},
      {"watcher, w", "Watch a package"},
      {"manifest, m", "Download all DCPs present in a manifest"},
      {"discover, sn", "Scan a network for Theatre devices"},
      {"ingest, i", "Ingest all DCPs present in the manifest"},
      {"tl_operator, tlop", "Operate on TrelLinks (for machine use only)"},
      {"inventory-agent, ia", "Inventory Agent for TrelOS"},
      {"path-finder, pf",
       "The path-finder command is a DNS lookup utility that queries DNS servers to retrieve "
       "information about "
       "domain names"},
      {"help, h", "Shows a list of commands or help for one command"},
  };
  EXPECT_EQ(commands, want);
  EXPECT_EQ(section(r.out, "GLOBAL OPTIONS"),
            (std::vector<std::string>{"   --help, -h     show help",
                                      "   --version, -v  print the version"}));
}

TEST(Cli, CommandHelpHidesHiddenFlags) {
  struct Case {
    std::string command;
    // Shown flags must appear in the command's help. Hidden ones must be absent there and present
    // in the manual page.
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"download",
       {"--trellink value, -l value", "--destination value, -d value",
        "--parallel value, -p value"},
       {"--host", "--verify"}},
      {"verify",
       {"--quick, -q", "--fix value, -f value", "--ignore-cache, --ic",
        "--parallelism value, -p value"},
       {"--host"}},
      {"upload",
       {"--package value, -p value", "--token value, -t value", "--assignee value, -a value"},
       {"--quick", "--client-id", "--pellum-host", "--store-host", "--tessary-host"}},
      {"watcher",
       {"--workers value, -w value", "--watchDir value, -p value", "--maxDepth value, -d value"},
       {"--quick"}},
      {"manifest", {"--assetDir value, -w value, --workingDir value"}, {}},
      {"inventory-agent", {}, {"--CA-Host"}},
      {"path-finder", {}, {"--domain"}},
  };
  // The manual page lists them, by command, under a heading of their own after the commands.
  const ProcessResult page =
      RunProcess({.argv = {"sh", "-c", "gzip -dc \"$0\" | groff -man -Tascii -rLL=200n -P-cbou",
                           std::string(std::getenv("TREL_BINARY_DIR")) + "/docs/trel.1.gz"}});
  // The shell reports the status of the last program in the pipe, groff. The wide line length
  // keeps option lines from being wrapped, and the switches for the output driver turn off
  // overstriking and underlining, which would put extra characters between the letters searched
  // for below.
  ASSERT_EQ(page.exitCode, 0) << page.err;
  // The line breaks on both sides match the heading alone on its line, not a mention of it inside
  // a sentence.
  const size_t hiddenSection = page.out.find("\nHIDDEN OPTIONS\n");
  ASSERT_NE(hiddenSection, std::string::npos) << page.out;
  const std::string hiddenText = page.out.substr(hiddenSection);
  const std::string note =
      "\nMore options, for scripts and tests, are listed in the manual page (section HIDDEN "
      "OPTIONS).\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ProcessResult r = trel({"help", c.command});
    EXPECT_EQ(r.exitCode, 0);
    // rfind with position 0 asks whether the text begins with the given string.
    EXPECT_EQ(r.out.rfind("NAME:\n   trel " + c.command + " - ", 0), 0u) << r.out;
    for (const auto& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    const size_t own = hiddenText.find("\n   trel " + c.command + "\n");
    // A command has a heading in the hidden section exactly when it has hidden flags, so an empty
    // heading is as wrong as a missing one.
    EXPECT_EQ(own == std::string::npos, c.hidden.empty()) << hiddenText;
    for (const auto& h : c.hidden) {
      EXPECT_EQ(r.out.find(h), std::string::npos) << h << "\n" << r.out;
      // The line break and seven blanks tie the match to the start of an option's entry. Searching
      // from the command's heading passes over the entries of commands listed before it.
      EXPECT_NE(hiddenText.find("\n       " + h, own), std::string::npos) << h << "\n"
                                                                          << hiddenText;
    }
    // The size is compared first because the subtraction would wrap around for a help text shorter
    // than the note.
    const bool endsWithNote = r.out.size() >= note.size() &&
                              r.out.compare(r.out.size() - note.size(), note.size(), note) == 0;
    // The pointer to the manual page appears only where there is something hidden to find.
    EXPECT_EQ(endsWithNote, !c.hidden.empty()) << r.out;
  }
  EXPECT_NE(trel({"download", "-h"})
                .out.find("--destination value, -d value  Destination directory (required)\n"),
            std::string::npos);
  ProcessResult helpOfHelp = trel({"help", "-h"});
  EXPECT_EQ(helpOfHelp.exitCode, 0);
  // help is itself a command with a help page, although it takes the names of others as its
  // argument.
  EXPECT_EQ(helpOfHelp.out.rfind("NAME:\n   trel help - ", 0), 0u) << helpOfHelp.out;
}

TEST(Cli, VersionSwitch) {
  for (const char* flag : {"--version", "-v"}) {
    ProcessResult r = trel({flag});
    EXPECT_EQ(r.exitCode, 0);
    // The version is written out here and again in the pattern of
    // EveryLogLineCarriesTheSourceGroup; both must change together.
    EXPECT_EQ(r.out, "trel version 0.73.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, HelpVerifyShowsArgumentsAndDescription) {
  ProcessResult r = trel({"help", "verify"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(
      r.out.find(
          "USAGE:\n   trel verify [command options] [package directory] [package directory] ...\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("DESCRIPTION:\n   Verifies DCP packages. If no arguments are passed, the "
                       "current directory is "
                       "used.\n   Accepts multiple package directories as arguments.\n"),
            std::string::npos)
      << r.out;
  // Both ways of asking must give the same text to the last character.
  EXPECT_EQ(trel({"verify", "--help"}).out, r.out);
}

TEST(Cli, MissingRequiredFlagPrintsHelpAndEndsWithStatusOne) {
  // The link is given and the destination is not. Help goes to standard output and the reason to
  // standard error, so a script can read the two apart.
  ProcessResult r = trel({"download", "-l", "X"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("NAME:\n   trel download - Download a TrelLink from VornTrel\n", 0), 0u)
      << r.out;
  expectPlainLine(r.err, "Required flag \"destination\" not set");

  // From a directory, upload's package is that directory and only the token is missing.
  trel::testkit::TempDir dir;
  // The working directory is set to an empty folder, so the complaint about the token shows that
  // the package flag was filled in before the required flags were checked.
  ProcessResult upload = trel({"upload"}, dir.Root());
  EXPECT_EQ(upload.exitCode, 1);
  expectPlainLine(upload.err, "Required flag \"token\" not set");
}

TEST(Cli, UnknownCommandEndsWithStatusThree) {
  ProcessResult r = trel({"nosuch"});
  // Status 3 sets a mistyped command apart from the 1 of a known command that failed.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err, "No help topic for 'nosuch'\n");
  EXPECT_EQ(r.out, "");
}

TEST(Cli, ActionErrorIsPrintedByThePlainLogger) {
  // An agent refuses a time scale that is not a positive number before it does anything.
  ProcessResult r = trel({"ingest"}, "", {{"TREL_TIME_SCALE", "0"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The message repeats the value in quotes, and no help is printed, as the command line itself
  // was in order.
  expectPlainLine(r.err, "invalid TREL_TIME_SCALE \"0\": must be a positive number");
}

// Deployment settings and the time scale are read at run time; a bad value ends the command that
// uses it at its start, before it writes or contacts anything.
TEST(Cli, BadRunTimeSettingsEndTheCommandAtItsStart) {
  trel::testkit::TempDir dir;
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    // The text after the time stamp, with the name of the setting and the value as given, so that
    // the user knows what to change.
    std::string want;
  } cases[] = {
      {{"manifest", "-d", dir.Path("dcps"), "-w", dir.Path("assets")},
       {{"TREL_CA_URL", "ca.example.com"}, {"CA_URL", std::nullopt}},
       "setting TREL_CA_URL is not a valid absolute URL: \"ca.example.com\""},
      {{"manifest", "-d", dir.Path("dcps"), "-w", dir.Path("assets")},
       {{"TREL_MANIFEST_API_URL", "https://"}, {"MANIFEST_STATUS_API_URL", std::nullopt}},
       "setting TREL_MANIFEST_API_URL is not a valid absolute URL: \"https://\""},
      {{"manifest", "-d", dir.Path("dcps"), "-w", dir.Path("assets")},
       {{"TREL_TIME_SCALE", "0"}},
       "invalid TREL_TIME_SCALE \"0\": must be a positive number"},
      // Scaled timers that do not fit would overflow into a negative wait and a busy loop.
      {{"ingest"},
       {{"TREL_TIME_SCALE", "1e300"}},
       "invalid TREL_TIME_SCALE \"1e300\": must be from 1e-09 to 100000 for the scaled timers to "
       "fit"},
      {{"download", "-l", "L", "-d", dir.Path("downloads")},
       {{"TREL_LINK_API_URL", "links here"}},
       "setting TREL_LINK_API_URL is not a valid absolute URL: \"links here\""},
      {{"verify", "-f", "token", dir.Root()},
       {{"TREL_ASSET_LIBRARY_URL", "ftp://assets"}},
       "setting TREL_ASSET_LIBRARY_URL is not a valid absolute URL: \"ftp://assets\""},
      {{"watcher", "-t", "token"}, {}, "no directory to watch: give it with --watchDir (-p)"},
      {{"verify", dir.Root()},
       {{"TREL_LOG_LEVEL", "verbose"}},
       "invalid TREL_LOG_LEVEL \"verbose\": must be debug, info, warn or error"},
      {{"download", "-l", "L", "-d", dir.Path("downloads"), "-u", "http://127.0.0.1:9",
        "--limit-rate", "fast"},
       {},
       "invalid value \"fast\" for flag -limit-rate: must be bytes a second, optionally with k, "
       "M or G (50M)"},
      {{"manifest", "-d", dir.Path("dcps"), "-w", dir.Path("assets")},
       {{"TREL_RATE_LIMIT", "50 MB"}},
       "invalid TREL_RATE_LIMIT \"50 MB\": must be bytes a second, optionally with k, M or G "
       "(50M)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Started inside the temp dir, so that a file written under a relative name would land where
    // the checks at the end look.
    ProcessResult r = trel(c.args, dir.Root(), c.env);
    EXPECT_EQ(r.exitCode, 1);
    expectPlainLine(r.err, c.want);
    EXPECT_EQ(r.out, "");
  }
  // Nothing was made: no key file, no folders.
  EXPECT_EQ(trel::testkit::ReadFile(dir.Path("secretKey.pem")), "");
  struct stat st {};
  // stat must fail: the folders named on the command line may not be created before the settings
  // have been checked.
  EXPECT_NE(::stat(dir.Path("assets").c_str(), &st), 0);
  EXPECT_NE(::stat(dir.Path("downloads").c_str(), &st), 0);
}

// TREL_LOG_LEVEL keeps the records of its level and above, and changes none of them.
TEST(Cli, LogLevelFiltersTheStructuredLog) {
  trel::testkit::TempDir dir;
  // Verifies an empty folder, which fails with status 1 at every level, and returns its structured
  // records. The level changes what is logged, never the outcome.
  auto levels = [&](std::optional<std::string> level) {
    ProcessResult r = trel({"verify", dir.Root()}, "", {{"TREL_LOG_LEVEL", level}});
    EXPECT_EQ(r.exitCode, 1);
    std::vector<std::string> records;
    std::istringstream err(r.err);
    for (std::string l; std::getline(err, l);) {
      // The plain error line is skipped, and the time is cut off because it differs between runs;
      // what is left can be compared across processes.
      if (l.rfind("time=", 0) == 0) records.push_back(l.substr(l.find(" level=")));
    }
    return records;
  };
  const auto all = levels(std::nullopt);
  ASSERT_FALSE(all.empty());
  // Leaving the level unset must give the same records as "info".
  EXPECT_EQ(levels("info"), all);
  std::vector<std::string> errors;
  for (const auto& r : all) {
    EXPECT_EQ(r.find(" level=DEBUG"), std::string::npos) << r;
    if (r.rfind(" level=ERROR", 0) == 0) errors.push_back(r);
  }
  // Without this and the next check the comparison at the end could hold for the wrong reason:
  // with no errors logged, or with nothing but errors, filtering would change nothing.
  ASSERT_FALSE(errors.empty());
  ASSERT_LT(errors.size(), all.size());
  // Upper case here and lower case above: the name of the level is read in either.
  EXPECT_EQ(levels("ERROR"), errors);
}

TEST(Cli, EveryLogLineCarriesTheSourceGroup) {
  // verify of a folder without an asset map logs on its way to failing.
  trel::testkit::TempDir dir;
  ProcessResult r = trel({"verify", dir.Root()});
  EXPECT_EQ(r.exitCode, 1);
  // The message may be a bare word or a quoted string with escapes. After it the four source
  // attributes must follow in this order, the commit as 40 hexadecimal digits and the date in UTC;
  // the last group lets further attributes follow but keeps the date from running on.
  static const std::regex line(
      "^time=\\S+ level=[A-Z]+ msg=(?:\"(?:[^\"\\\\]|\\\\.)*\"|\\S+) source\\.client=CLI "
      "source\\.version=0\\.73\\.0 source\\.commit=[0-9a-f]{40} "
      "source\\.date=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ( |$)");
  std::istringstream err(r.err);
  int structured = 0;
  for (std::string l; std::getline(err, l);) {
    // The plain error line at the end has no attributes and is left out.
    if (l.rfind("time=", 0) != 0) continue;
    structured++;
    EXPECT_TRUE(std::regex_search(l, line)) << l;
  }
  // Without a single structured line the loop would have checked nothing and the test would pass.
  EXPECT_GT(structured, 0) << r.err;
}

}  // namespace
