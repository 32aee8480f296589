#include "cli/manual.hpp"

#include <gtest/gtest.h>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::cli {
namespace {

// The expected texts below depend on these entries. "workers" has both default forms, so the page
// must show the wording and not 15; "ic" has two letters, so it is spelled --ic; "secret-host" is
// hidden yet still takes a value.
App sampleApp() {
  Command get{
      .name = "get",
      .aliases = {"g"},
      .usage = "Get a thing",
      .flags = {
          {.name = "target", .aliases = {"t"}, .usage = "Where to", .required = true},
          {.name = "count",
           .aliases = {"n"},
           .kind = FlagKind::kInt,
           .usage = "How many",
           .defaultValue = "10"},
          {.name = "workers",
           .kind = FlagKind::kInt,
           .usage = "Workers",
           .defaultValue = "15",
           .defaultDoc = "the number of processors"},
          {.name = "ignore-cache", .aliases = {"ic"}, .kind = FlagKind::kBool, .usage = "No cache"},
          {.name = "secret-host", .aliases = {"sh"}, .usage = "Hidden", .hidden = true},
      }};
  // The backslash and the leading dot are both special to roff, so this description exercises the
  // escaping.
  Command check{.name = "check",
                .usage = "Check dirs",
                .argsUsage = "[dir] ...",
                .description = "First line with a back\\slash.\n.starts with a dot",
                .flags = {{.name = "quick", .aliases = {"q"}, .kind = FlagKind::kBool}}};
  return {.name = "tool", .usage = "A tool", .version = "1.2.3", .commands = {get, check}};
}

// groff's plain-text rendering of a page, with its warnings.
testkit::ProcessResult renderMan(const std::string& page) {
  testkit::TempDir dir;
  const std::string file = dir.WriteFile("tool.1", page);
  // -ww turns on all groff warnings. The -P option passes switches to the terminal driver that
  // drop overstriking, underlining and colour sequences, so the output can be searched as plain
  // text.
  return testkit::RunProcess(
      {.argv = {"groff", "-man", "-Tascii", "-ww", "-P-cbou", file}, .env = {{"MANWIDTH", "200"}}});
}

TEST(ManPage, RendersTheTableWithoutWarningsAndHiddenFlagsUnderTheirOwnHeading) {
  const std::string page = ManPage(sampleApp(), "2024-05-06",
                                   {{"Exit status", "0  fine\n1  failed\n\nlast -paragraph"}});
  const testkit::ProcessResult r = renderMan(page);
  ASSERT_TRUE(r.started) << r.startError;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << "groff warnings";
  const std::string& text = r.out;
  for (const char* want : {
           "tool - A tool",
           "2024-05-06",
           "tool 1.2.3",
           "--help, -h",
           "--version, -v",
           "get, g",
           "Get a thing",
           "tool get [command options] [arguments...]",
           "--target value, -t value",
           "Where to (required)",
           "How many (default: 10)",
           "Workers (default: the number of processors)",
           "--ignore-cache, --ic",
           "tool check [command options] [dir] ...",
           "First line with a back\\slash.",
           ".starts with a dot",
           "help, h",
           "EXIT STATUS",
           "last -paragraph",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("(default: 15)"), std::string::npos) << "the building machine's count";
  // Hidden flags are listed, but only after the commands, under their own heading.
  const size_t hidden = text.find("HIDDEN OPTIONS");
  ASSERT_NE(hidden, std::string::npos) << text;
  EXPECT_LT(text.find("help, h"), hidden);
  EXPECT_NE(text.find("tool get", hidden), std::string::npos) << "by command";
  EXPECT_EQ(text.find("tool check", hidden), std::string::npos) << "a command without any";
  EXPECT_GT(text.find("--secret-host value, --sh value"), hidden) << text;
  EXPECT_LT(text.find("--secret-host"), text.find("EXIT STATUS"));
  EXPECT_EQ(text.find("--secret-host"), text.rfind("--secret-host")) << "listed once";
  EXPECT_EQ(ManPage({.name = "tool", .usage = "A tool", .version = "1", .commands = {}}, "d", {})
                .find("HIDDEN OPTIONS"),
            std::string::npos);
  EXPECT_EQ(page.find("\n.starts"), std::string::npos) << "a text line read as a request";
}

// Sections of the caller's go before the commands when asked, and their items are tagged
// paragraphs: the term on a line of its own, its text indented below.
TEST(ManPage, PlacesDescriptionFirstAndRendersItems) {
  const std::string page = ManPage(
      sampleApp(), "2024-05-06",
      {{.title = "Environment", .text = "Read at start.", .items = {{"TOOL_URL", "where -to"}}},
       {.title = "Description", .text = "What the tool is.", .beforeCommands = true}});
  const testkit::ProcessResult r = renderMan(page);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string& text = r.out;
  const size_t description = text.find("\nDESCRIPTION\n       What the tool is.\n");
  ASSERT_NE(description, std::string::npos) << text;
  EXPECT_LT(description, text.find("\nGLOBAL OPTIONS\n"));
  const size_t environment = text.find("\nENVIRONMENT\n       Read at start.\n");
  ASSERT_NE(environment, std::string::npos) << text;
  EXPECT_GT(environment, text.find("\nCOMMANDS\n"));
  EXPECT_NE(text.find("\n       TOOL_URL\n              where -to\n", environment),
            std::string::npos)
      << text;
}

// What the completion offers for the words typed so far (the last one being completed).
std::string complete(const std::string& script, const std::vector<std::string>& words) {
  // Quoting keeps an empty word as an array element, which the cases ending in "" need. The words
  // themselves must not contain a single quote.
  std::string array;
  for (const std::string& w : words) array += " '" + w + "'";
  // The function is called directly, with the variables bash would set on a Tab press; for three
  // words COMP_CWORD is 2. `words` must not be empty, or size() - 1 would wrap. With nothing in
  // COMPREPLY, printf still runs its format once and prints a lone newline.
  const std::string program = script + "\nCOMP_WORDS=(" + array +
                              ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                              "\n_tool_complete\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const testkit::ProcessResult r = testkit::RunProcess({.argv = {"bash", "-c", program}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r.out;
}

TEST(BashCompletion, CompletesCommandsFlagsAndLeavesValuesToFileNames) {
  const std::string script = BashCompletion(sampleApp());
  struct Case {
    std::vector<std::string> words;
    std::string offered;  // one word a line; "\n" alone means nothing (bash then offers files)
  };
  // In {"tool", "-v", "c"} the switch is skipped, so no command is found yet and "c" is matched
  // against the top-level words. After "-sh" nothing is offered, because a hidden flag still takes
  // the next word as its value, whereas "--ic" is a switch and "--c" after it completes to
  // --count.
  const std::vector<Case> cases = {
      {{"tool", ""}, "--help\n-h\n--version\n-v\nget\ncheck\nhelp\n"},
      {{"tool", "g"}, "get\n"},
      {{"tool", "-v", "c"}, "check\n"},
      {{"tool", "get", "--"}, "--target\n--count\n--workers\n--ignore-cache\n--ic\n--help\n"},
      {{"tool", "g", "-"},
       "--target\n-t\n--count\n-n\n--workers\n--ignore-cache\n--ic\n--help\n-h\n"},
      {{"tool", "get", "--target", ""}, "\n"},
      {{"tool", "get", "-t", "--"}, "\n"},
      {{"tool", "get", "-sh", "--"}, "\n"},
      {{"tool", "get", "--ic", "--c"}, "--count\n"},
      {{"tool", "check", "dir"}, "\n"},
      {{"tool", "help", "ch"}, "check\n"},
      {{"tool", "unknown", "-"}, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(complete(script, c.words), c.offered);
  }
  // The cases call the function themselves, so only this check covers its registration with bash.
  EXPECT_NE(script.find("complete -o default -F _tool_complete tool"), std::string::npos);
}

}  // namespace
}  // namespace trel::cli
