// The Debian package that cpack makes of this build tree: its contents and control fields, and the
// program, units, manual page and completion it installs, unpacked into a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using trel::testkit::ProcessResult;
using trel::testkit::ReadFile;
using trel::testkit::RunProcess;

// An unset variable reads as an empty string, so callers test with empty() and no string is ever
// built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Both expectations are non-fatal, so the result comes back even after a failed start or a
// time-out, and the caller still checks exitCode. build() and the systemd-analyze probe call
// RunProcess directly, because there a failed start becomes a message or a skip.
ProcessResult run(std::vector<std::string> argv,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
  ProcessResult r = RunProcess({.argv = std::move(argv), .timeout = timeout});
  EXPECT_TRUE(r.started) << r.startError;
  EXPECT_FALSE(r.timedOut);
  return r;
}

// Newlines are stripped and a final one adds no extra entry: "a\nb\n" gives two lines. Empty text
// gives an empty vector, so the first element exists only when there was output.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The rows of a help section ("COMMANDS:") as (left column, right column).
std::vector<std::pair<std::string, std::string>> helpRows(const std::string& help,
                                                          const std::string& title) {
  // The left column may hold single spaces, as in "--trellink value, -l value", so only a run of
  // two or more spaces ends it. Everything after that run is the right column.
  static const std::regex row("^   (\\S+(?: value)?(?:, \\S+(?: value)?)*)  +(.+)$");
  std::vector<std::pair<std::string, std::string>> out;
  // A missing title makes find return npos. The clamp to the text's size turns that into an empty
  // string, and so into no rows, where substr would otherwise throw.
  std::istringstream in(help.substr(std::min(help.find(title + ":\n"), help.size())));
  std::string line;
  // This drops the title line; the section then lasts until the first blank line or the end of the
  // text.
  std::getline(in, line);
  while (std::getline(in, line) && !line.empty()) {
    std::smatch m;
    // A row that does not fit the pattern fails the test, so a change in the help layout cannot
    // silently shorten the list that callers compare with.
    if (std::regex_match(line, m, row))
      out.emplace_back(m[1], m[2]);
    else
      ADD_FAILURE() << "help row " << line;
  }
  return out;
}

// "--trellink value, -l value" -> {"--trellink", "-l"}.
std::set<std::string> spellings(const std::string& left) {
  std::set<std::string> out;
  static const std::regex word("-{1,2}[A-Za-z0-9_-]+");
  for (auto it = std::sregex_iterator(left.begin(), left.end(), word); it != std::sregex_iterator();
       ++it) {
    out.insert(it->str());
  }
  return out;
}

// The agents that get a unit: unit name part and the command it runs.
const std::map<std::string, std::string>& agents() {
  // The two names differ for fleet-config, so neither may be derived from the other. The tests
  // loop over this table, and the contents test compares the whole file list, so a unit added to
  // the package must be added here too.
  static const std::map<std::string, std::string> a = {
      {"manifest", "manifest"},
      {"ingest", "ingest"},
      {"fleet-config", "FleetConfig"},
      {"discover", "discover"},
      {"inventory-agent", "inventory-agent"},
      {"path-finder", "path-finder"},
  };
  return a;
}

// The package is made and unpacked once for the whole suite, and the tests share the results
// through static members. A test that writes below root_ must remove what it wrote, or the tests
// after it see a changed tree.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory must exist before build() runs, since the package, the unpacked root and other
    // work files are placed in it.
    dir_ = new trel::testkit::TempDir;
    setup_ = build();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Makes the package of the current build tree and unpacks it; the text says what failed.
  static std::string build() {
    // Each step returns its own message at the first failure, and an empty string means success.
    // deb_ and root_ can be relied on only in that case.
    const std::string binaryDir = env("TREL_BINARY_DIR");
    const std::string cpack = env("TREL_CPACK");
    if (binaryDir.empty() || cpack.empty()) return "TREL_BINARY_DIR or TREL_CPACK not set";
    ProcessResult made = RunProcess({.argv = {cpack, "--config", binaryDir + "/CPackConfig.cmake",
                                              "-G", "DEB", "-B", dir_->Path("out")},
                                     .timeout = std::chrono::seconds(180)});
    if (made.exitCode != 0) return "cpack failed: " + made.startError + made.out + made.err;
    ProcessResult arch = RunProcess({.argv = {"dpkg", "--print-architecture"}});
    // The version comes from the built program and not from the packaging settings. If the two
    // disagree, the file name composed below does not exist and the set-up reports it.
    ProcessResult version = RunProcess({.argv = {env("TREL_BIN"), "--version"}});
    if (arch.exitCode != 0 || version.exitCode != 0) return "no architecture or version";
    versionLine_ = version.out;
    static const std::regex versionText("^trel version (\\S+)\n$");
    std::smatch m;
    if (!std::regex_match(version.out, m, versionText)) return "version line " + version.out;
    // For example, "trel version 1.2.3" and "amd64" give out/trel_1.2.3_amd64.deb. Going through
    // lines() takes the newline off dpkg's answer.
    deb_ = dir_->Path("out/trel_" + m[1].str() + "_" + lines(arch.out).at(0) + ".deb");
    struct stat st {};
    if (::stat(deb_.c_str(), &st) != 0) return "no " + deb_ + " after cpack:\n" + made.out;
    root_ = dir_->Path("root");
    // Extraction with -x only unpacks files and runs no maintainer script, so the machine's users
    // and units stay as they are.
    ProcessResult unpacked = RunProcess({.argv = {"dpkg", "-x", deb_, root_}});
    if (unpacked.exitCode != 0) return "dpkg -x failed: " + unpacked.startError + unpacked.err;
    return "";
  }

  // A fatal failure here keeps the test body from running, so after a failed build each test shows
  // the reason instead of errors about missing files.
  void SetUp() override { ASSERT_EQ(setup_, ""); }

  static std::string unitPath(const std::string& agent) {
    return root_ + "/usr/lib/systemd/system/trel-" + agent + ".service";
  }

  // The help text of the built program, as an operator sees it.
  static std::string help(std::vector<std::string> args) {
    // The program is the one unpacked from the package, so its help is compared with the manual
    // page and completion shipped beside it.
    args.insert(args.begin(), root_ + "/usr/bin/trel");
    ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  static inline trel::testkit::TempDir* dir_ = nullptr;
  static inline std::string setup_, deb_, root_, versionLine_;
};

TEST_F(Package, HoldsTheProgramUnitsManualAndCompletion) {
  ProcessResult listing = run({"dpkg-deb", "-c", deb_});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  std::map<std::string, std::string> files;  // path -> mode and owner
  for (const std::string& line : lines(listing.out)) {
    std::istringstream fields(line);
    // The listing has tar's columns, split at white space: "-rwxr-xr-x root/root 123 date time
    // ./usr/bin/trel".
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    // Directories are left out, so only the files and their modes and owners are pinned.
    if (mode[0] != 'd') files[path] = mode + " " + owner;
  }
  std::map<std::string, std::string> want = {
      {"./usr/bin/trel", "-rwxr-xr-x root/root"},
      {"./usr/share/man/man1/trel.1.gz", "-rw-r--r-- root/root"},
      {"./usr/share/bash-completion/completions/trel", "-rw-r--r-- root/root"},
  };
  for (const auto& [agent, command] : agents()) {
    want["./usr/lib/systemd/system/trel-" + agent + ".service"] = "-rw-r--r-- root/root";
  }
  // Comparing whole maps catches an unexpected file as well as a missing one or a wrong mode.
  EXPECT_EQ(files, want);
}

TEST_F(Package, RunsFromTheUnpackedRoot) {
  ProcessResult r = run({root_ + "/usr/bin/trel", "--version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, versionLine_);
  EXPECT_EQ(r.err, "");
}

// Every shared library the program names must come from a package that Depends lists.
TEST_F(Package, DependsOnThePackagesOfItsSharedLibraries) {
  // Asked for one field, dpkg-deb prints just its value. A field the package lacks prints nothing
  // and gives an empty string.
  auto field = [&](const std::string& name) {
    ProcessResult r = run({"dpkg-deb", "-f", deb_, name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return lines(r.out).empty() ? std::string() : lines(r.out)[0];
  };
  EXPECT_EQ(field("Package"), "trel");
  const std::string depends = field("Depends");
  std::set<std::string> depended;
  // A name counts only at the start or after ", ", which leaves version conditions out: "libc6 (>=
  // 2.34), adduser" gives libc6 and adduser.
  static const std::regex entry("(?:^|, )([a-z0-9][a-z0-9+.-]*)");
  for (auto it = std::sregex_iterator(depends.begin(), depends.end(), entry);
       it != std::sregex_iterator(); ++it) {
    depended.insert((*it)[1]);
  }
  EXPECT_TRUE(depended.count("adduser")) << depends;

  const std::string program = root_ + "/usr/bin/trel";
  // objdump names the libraries the program itself asks for, while ldd also lists those that they
  // pull in. Only the first kind is checked; ldd just supplies the paths.
  ProcessResult dynamic = run({"objdump", "-p", program});
  ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
  ProcessResult resolved = run({"ldd", program});
  ASSERT_EQ(resolved.exitCode, 0) << resolved.err;
  static const std::regex needed("^\\s+NEEDED\\s+(\\S+)$");
  int checked = 0;
  for (const std::string& line : lines(dynamic.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, needed)) continue;
    // Dots and plus signs are escaped to match literally: libstdc++.so.6 becomes
    // libstdc\+\+\.so\.6.
    const std::regex where("^\\s+" + std::regex_replace(m[1].str(), std::regex("[.+]"), "\\$&") +
                           " => (\\S+) ");
    std::string path;
    for (const std::string& l : lines(resolved.out)) {
      std::smatch w;
      if (std::regex_search(l, w, where)) path = w[1];
    }
    ASSERT_FALSE(path.empty()) << m[1] << " not resolved:\n" << resolved.out;
    // Debian registers a library under /lib or /usr/lib; either names the same file.
    std::string canonical = std::filesystem::canonical(path).string();
    ProcessResult owner = run({"dpkg", "-S", path});
    if (owner.exitCode != 0) owner = run({"dpkg", "-S", canonical});
    ASSERT_EQ(owner.exitCode, 0) << path << ": " << owner.err;
    // The owner line may carry an architecture, as in "libc6:amd64: /lib/...", so the name ends at
    // the first colon.
    const std::string package = owner.out.substr(0, owner.out.find_first_of(":"));
    EXPECT_TRUE(depended.count(package))
        << m[1] << " comes from " << package << "; Depends: " << depends;
    checked++;
  }
  // Without a minimum, the test would pass with nothing checked if the NEEDED pattern stopped
  // matching objdump's output.
  EXPECT_GE(checked, 5) << dynamic.out;
}

TEST_F(Package, UnitsRunTheAgentsAsTheirOwnUserWithOptionalSettings) {
  std::set<std::string> commands;
  for (const auto& [names, usage] : helpRows(help({"help"}), "COMMANDS")) {
    commands.insert(names.substr(0, names.find(',')));
  }
  for (const auto& [agent, command] : agents()) {
    SCOPED_TRACE(agent);
    const std::string text = ReadFile(unitPath(agent));
    ASSERT_FALSE(text.empty());
    // Keys carry their section with its brackets, such as "[Service]User". A repeated key keeps
    // its last value, and a missing one reads as empty and fails the comparison.
    std::map<std::string, std::string> keys;
    std::string section;
    for (const std::string& line : lines(text)) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '[') {
        section = line;
        continue;
      }
      // The first equals sign splits the line, so a value may contain more of them, as the
      // Environment line does.
      const size_t eq = line.find('=');
      ASSERT_NE(eq, std::string::npos) << line;
      keys[section + line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_TRUE(commands.count(command)) << command;
    // Without braces, systemd splits $TREL_FLAGS into separate arguments, and an empty value adds
    // none.
    EXPECT_EQ(keys["[Service]ExecStart"], "/usr/bin/trel " + command + " $TREL_FLAGS");
    // The leading dash lets the unit start when the settings file does not exist.
    EXPECT_EQ(keys["[Service]EnvironmentFile"], "-/etc/trel/" + agent + ".env");
    EXPECT_EQ(keys["[Service]User"], "trel");
    EXPECT_EQ(keys["[Service]Group"], "trel");
    EXPECT_EQ(keys["[Service]Restart"], "on-failure");
    EXPECT_EQ(keys["[Service]WorkingDirectory"], "/var/lib/trel");
    EXPECT_EQ(keys["[Install]WantedBy"], "multi-user.target");
  }
  // The manifest agent cannot start without its two directories.
  EXPECT_NE(ReadFile(unitPath("manifest"))
                .find("Environment=\"TREL_FLAGS=-d /var/lib/trel/dcps -w /var/lib/trel/assets\""),
            std::string::npos);
}

TEST_F(Package, UnitsPassSystemdAnalyze) {
  ProcessResult probe = RunProcess({.argv = {"systemd-analyze", "--version"}});
  if (!probe.started || probe.exitCode != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  auto verify = [&](const std::string& unit) {
    // The root option makes unit and program paths resolve inside the unpacked tree, not on the
    // machine running the test.
    return run({"systemd-analyze", "verify", "--man=no", "--recursive-errors=no", "--root=" + root_,
                unit});
  };
  for (const auto& [agent, command] : agents()) {
    ProcessResult r = verify("trel-" + agent + ".service");
    EXPECT_EQ(r.exitCode, 0) << agent << ": " << r.err;
    // A warning that leaves the exit code at 0 still fails here.
    EXPECT_EQ(r.err, "") << agent;
  }
  // The same check refuses a unit whose program is not in the root.
  std::string broken = ReadFile(unitPath("ingest"));
  // 13 is the length of "/usr/bin/trel".
  broken.replace(broken.find("/usr/bin/trel"), 13, "/usr/bin/nothing");
  dir_->WriteFile("root/usr/lib/systemd/system/broken.service", broken);
  EXPECT_NE(verify("broken.service").exitCode, 0);
  // The root is shared, so the extra unit must not outlive this test.
  std::filesystem::remove(root_ + "/usr/lib/systemd/system/broken.service");
}

// The manual page is made from the command table: every command and flag that help shows is in
// it, and nothing of the machine that built it.
TEST_F(Package, ManualPageShowsWhatHelpShows) {
  const std::string page = dir_->Path("trel.1");
  // The paths are passed as $0 and $1, so the shell never parses their characters.
  ProcessResult unzipped = RunProcess({.argv = {"sh", "-c", "gzip -dc \"$0\" > \"$1\"",
                                                root_ + "/usr/share/man/man1/trel.1.gz", page}});
  ASSERT_EQ(unzipped.exitCode, 0) << unzipped.err;
  // Wide lines keep usage texts from wrapping, and the -P options suppress bold and underline
  // sequences, so plain searches match. All warnings are on, and the empty error output required
  // below turns each into a failure.
  ProcessResult r = run({"groff", "-man", "-Tascii", "-ww", "-rLL=200n", "-P-cbou", page});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string manual = r.out;
  const auto commands = helpRows(help({"help"}), "COMMANDS");
  EXPECT_EQ(commands.size(), 12u);  // eleven and help
  for (const auto& [names, usage] : commands) {
    SCOPED_TRACE(names);
    EXPECT_NE(manual.find("\n   " + names + "\n       " + usage + "\n"), std::string::npos);
    const std::string command = names.substr(0, names.find(','));
    for (const auto& [flag, text] : helpRows(help({"help", command}), "OPTIONS")) {
      // The default is cut off and no line end is required after the text, so the page may word a
      // default differently from help.
      const std::string usageText = text.substr(0, text.find(" (default: "));
      EXPECT_NE(manual.find("\n       " + flag + "\n              " + usageText), std::string::npos)
          << flag;
    }
  }
  // An empty search text would be found at once, but build() has already refused an empty
  // TREL_BINARY_DIR.
  EXPECT_EQ(manual.find(env("TREL_BINARY_DIR")), std::string::npos);
  EXPECT_NE(manual.find("(default: the number of logical processors)"), std::string::npos);
}

TEST_F(Package, CompletionOffersTheFlagsThatHelpShows) {
  const std::string script = root_ + "/usr/share/bash-completion/completions/trel";
  // Plays bash's part in a completion, with the last word as the one being typed: {"trel", "dow"}
  // sets COMP_CWORD to 1. The quotes keep an empty last word as an array element; a word must not
  // itself contain a single quote.
  auto offered = [&](const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& w : words) array += " '" + w + "'";
    ProcessResult r = run({"bash", "-c",
                           "source \"$0\"; COMP_WORDS=(" + array +
                               "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                               "; _trel_complete; printf '%s\\n' \"${COMPREPLY[@]}\"",
                           script});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> out;
    for (const std::string& l : lines(r.out)) {
      // With no candidates printf still prints one blank line, which must not count as an offer.
      if (!l.empty()) out.insert(l);
    }
    return out;
  };
  std::set<std::string> names;
  for (const auto& [left, usage] : helpRows(help({"help"}), "COMMANDS")) {
    const std::string command = left.substr(0, left.find(','));
    names.insert(command);
    if (command == "help") continue;
    SCOPED_TRACE(command);
    std::set<std::string> flags;
    for (const auto& [flag, text] : helpRows(help({"help", command}), "OPTIONS")) {
      flags.merge(spellings(flag));
    }
    // Both spellings of a flag must be offered, and nothing that help does not show.
    EXPECT_EQ(offered({"trel", command, "-"}), flags);
  }
  EXPECT_EQ(offered({"trel", "help", ""}), names);
  EXPECT_EQ(offered({"trel", "dow"}), std::set<std::string>{"download"});
}

TEST_F(Package, MaintainerScriptsAreExecutableShellThatKnowsEveryUnit) {
  const std::string control = dir_->Path("control");
  ProcessResult extracted = run({"dpkg-deb", "-e", deb_, control});
  ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const std::string path = control + "/" + script;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, so 0100755 compares as 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // With -n the shell only parses the script, so nothing in it is carried out.
    EXPECT_EQ(run({"sh", "-n", path}).exitCode, 0);
  }
  const std::string prerm = ReadFile(control + "/prerm");
  for (const auto& [agent, command] : agents()) {
    EXPECT_NE(prerm.find("trel-" + agent + ".service"), std::string::npos) << agent;
  }
  // The home directory is the one the units use as WorkingDirectory.
  EXPECT_NE(ReadFile(control + "/postinst").find("adduser --system --group --home /var/lib/trel"),
            std::string::npos);
}

}  // namespace
