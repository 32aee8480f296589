// The Debian package that cpack makes of this build tree: its contents and control fields, and the
// program, units, manual page and completion it installs, unpacked into a temporary root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testkit/background_process.hpp"
#include "testkit/nginx.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using nlohmann::json;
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

// A unit file as systemd reads it: every assignment per "[Section]Key", in order.
struct Unit {
  std::map<std::string, std::vector<std::string>> keys;
  const std::vector<std::string>& All(const std::string& key) const {
    static const std::vector<std::string> none;
    auto it = keys.find(key);
    return it == keys.end() ? none : it->second;
  }
  std::string Last(const std::string& key) const { return All(key).empty() ? "" : All(key).back(); }
};

Unit ReadUnit(const std::string& path) {
  const std::string text = ReadFile(path);
  EXPECT_FALSE(text.empty()) << path;
  Unit unit;
  std::string section;
  for (const std::string& line : lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    if (eq != std::string::npos)
      unit.keys[section + line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return unit;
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

class Package : public ::testing::Test {
 protected:
  // The package is made once for the program; its folder goes when the program ends.
  static void SetUpTestSuite() {
    if (dir_) return;
    folder_ = std::make_unique<trel::testkit::TempDir>();
    dir_ = folder_.get();
    setup_ = build();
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

  static inline std::unique_ptr<trel::testkit::TempDir> folder_;
  // Removes the folder after the last test, while the test framework still answers whether one
  // failed (a failed run keeps it).
  struct Cleanup : ::testing::Environment {
    void TearDown() override {
      if (::testing::UnitTest::GetInstance()->Failed())
        std::cerr << "kept " << folder_.release()->Root() << "\n";
      folder_.reset();
    }
  };
  static inline ::testing::Environment* const cleanup_ =
      ::testing::AddGlobalTestEnvironment(new Cleanup);
  static inline trel::testkit::TempDir* dir_ = nullptr;
  static inline std::string setup_, deb_, root_, versionLine_;
};

TEST_F(Package, HoldsTheProgramUnitsSettingsManualCompletionAndDocuments) {
  ProcessResult listing = run({"dpkg-deb", "-c", deb_});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  std::map<std::string, std::string> files;  // path -> mode and owner
  for (const std::string& line : lines(listing.out)) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    if (mode[0] != 'd') files[path] = mode + " " + owner;
  }
  std::map<std::string, std::string> want = {
      {"./usr/bin/trel", "-rwxr-xr-x root/root"},
      {"./usr/share/man/man1/trel.1.gz", "-rw-r--r-- root/root"},
      {"./usr/share/bash-completion/completions/trel", "-rw-r--r-- root/root"},
      {"./usr/share/doc/trel/copyright", "-rw-r--r-- root/root"},
      {"./usr/share/doc/trel/changelog.gz", "-rw-r--r-- root/root"},
      {"./etc/trel/trel.env", "-rw-r--r-- root/root"},
  };
  for (const auto& [agent, command] : agents()) {
    want["./usr/lib/systemd/system/trel-" + agent + ".service"] = "-rw-r--r-- root/root";
  }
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
  auto field = [&](const std::string& name) {
    ProcessResult r = run({"dpkg-deb", "-f", deb_, name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return lines(r.out).empty() ? std::string() : lines(r.out)[0];
  };
  EXPECT_EQ(field("Package"), "trel");
  const std::string depends = field("Depends");
  std::set<std::string> depended;
  static const std::regex entry("(?:^|, )([a-z0-9][a-z0-9+.-]*)");
  for (auto it = std::sregex_iterator(depends.begin(), depends.end(), entry);
       it != std::sregex_iterator(); ++it) {
    depended.insert((*it)[1]);
  }
  EXPECT_TRUE(depended.count("adduser")) << depends;

  const std::string program = root_ + "/usr/bin/trel";
  ProcessResult dynamic = run({"objdump", "-p", program});
  ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
  ProcessResult resolved = run({"ldd", program});
  ASSERT_EQ(resolved.exitCode, 0) << resolved.err;
  static const std::regex needed("^\\s+NEEDED\\s+(\\S+)$");
  int checked = 0;
  for (const std::string& line : lines(dynamic.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, needed)) continue;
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
    const std::string package = owner.out.substr(0, owner.out.find_first_of(':'));
    EXPECT_TRUE(depended.count(package))
        << m[1] << " comes from " << package << "; Depends: " << depends;
    checked++;
  }
  EXPECT_GE(checked, 5) << dynamic.out;
}

TEST_F(Package, UnitsRunTheAgentsAsTheirOwnUserSupervisedAndSandboxed) {
  ProcessResult dynamic = run({"objdump", "-p", root_ + "/usr/bin/trel"});
  const bool speaksNotify = std::regex_search(dynamic.out, std::regex("NEEDED\\s+libsystemd\\.so"));
  std::set<std::string> commands;
  for (const auto& [names, usage] : helpRows(help({"help"}), "COMMANDS")) {
    commands.insert(names.substr(0, names.find(',')));
  }
  for (const auto& [agent, command] : agents()) {
    SCOPED_TRACE(agent);
    const Unit unit = ReadUnit(unitPath(agent));
    auto one = [&](const std::string& key) {
      EXPECT_EQ(unit.All(key).size(), 1u) << key;
      return unit.Last(key);
    };
    EXPECT_TRUE(commands.count(command)) << command;
    EXPECT_EQ(one("[Service]ExecStart"), "/usr/bin/trel " + command + " $TREL_FLAGS");
    EXPECT_EQ(unit.All("[Service]EnvironmentFile"),
              (std::vector<std::string>{"-/etc/trel/trel.env", "-/etc/trel/" + agent + ".env"}));
    EXPECT_EQ(one("[Service]User"), "trel");
    EXPECT_EQ(one("[Service]Group"), "trel");
    EXPECT_EQ(one("[Service]Restart"), "on-failure");
    EXPECT_EQ(one("[Service]WorkingDirectory"), "/var/lib/trel");
    EXPECT_EQ(one("[Service]StateDirectory"), "trel");
    // systemd waits for READY only from a program that can send it.
    EXPECT_EQ(one("[Service]Type"), speaksNotify ? "notify" : "simple");
    EXPECT_EQ(unit.All("[Service]WatchdogSec").size(), speaksNotify ? 1u : 0u);
    EXPECT_FALSE(one("[Unit]StartLimitBurst").empty());
    EXPECT_FALSE(one("[Unit]StartLimitIntervalSec").empty());
    EXPECT_EQ(one("[Install]WantedBy"), "multi-user.target");
    for (const char* key :
         {"NoNewPrivileges", "ProtectHome", "PrivateTmp", "PrivateDevices", "ProtectKernelTunables",
          "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups"}) {
      EXPECT_EQ(one(std::string("[Service]") + key), "yes") << key;
    }
    EXPECT_EQ(one("[Service]ProtectSystem"), "strict");
    EXPECT_EQ(unit.All("[Service]SystemCallFilter").at(0), "@system-service");
    EXPECT_FALSE(one("[Service]UMask").empty());
    EXPECT_FALSE(one("[Service]RestrictAddressFamilies").empty());
    // Writable: only the state folder (and the runtime folder where one is asked for).
    EXPECT_TRUE(unit.All("[Service]ReadWritePaths").empty());
  }
  // The manifest agent delivers where the ingest agent looks: one content tree.
  EXPECT_EQ(ReadUnit(unitPath("manifest")).Last("[Service]Environment"),
            "\"TREL_FLAGS=-d /var/lib/trel/state/agent-redux/Content/DCPs -w "
            "/var/lib/trel/state/agent-redux/vta/assets\"");
  EXPECT_EQ(ReadUnit(unitPath("ingest")).Last("[Service]Environment"), "container=1");
}

// systemd's own checks: every unit verifies, and each is rated at most 3.0 by its exposure.
TEST_F(Package, UnitsPassSystemdAnalyzeAndRateAsSandboxed) {
  ProcessResult probe = RunProcess({.argv = {"systemd-analyze", "--version"}});
  if (!probe.started || probe.exitCode != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The inventory unit's root-run step is a shell command; the root needs the shell it names.
  std::filesystem::create_directories(root_ + "/bin");
  std::filesystem::copy_file("/bin/sh", root_ + "/bin/sh",
                             std::filesystem::copy_options::overwrite_existing);
  auto verify = [&](const std::string& unit) {
    return run({"systemd-analyze", "verify", "--man=no", "--recursive-errors=no", "--root=" + root_,
                unit});
  };
  static const std::regex rating("Overall exposure level for \\S+: ([0-9.]+) ");
  for (const auto& [agent, command] : agents()) {
    const std::string unit = "trel-" + agent + ".service";
    ProcessResult r = verify(unit);
    EXPECT_EQ(r.exitCode, 0) << agent << ": " << r.err;
    EXPECT_EQ(r.err, "") << agent;
    ProcessResult rated = run(
        {"systemd-analyze", "security", "--no-pager", "--offline=true", "--root=" + root_, unit});
    std::smatch m;
    const std::string all = rated.out + rated.err;
    ASSERT_TRUE(std::regex_search(all, m, rating)) << all;
    EXPECT_LE(std::stod(m[1]), 3.0) << agent << "\n" << all;
  }
  // The same checks refuse a unit whose program is not in the root, and rate the unit that
  // sandboxes nothing as exposed.
  std::string broken = ReadFile(unitPath("ingest"));
  broken.replace(broken.find("/usr/bin/trel"), 13, "/usr/bin/nothing");
  dir_->WriteFile("root/usr/lib/systemd/system/broken.service", broken);
  EXPECT_NE(verify("broken.service").exitCode, 0);
  dir_->WriteFile("root/usr/lib/systemd/system/bare.service",
                  "[Service]\nExecStart=/usr/bin/trel ingest\n");
  ProcessResult bare = run({"systemd-analyze", "security", "--no-pager", "--offline=true",
                            "--root=" + root_, "bare.service"});
  std::smatch m;
  const std::string all = bare.out + bare.err;
  ASSERT_TRUE(std::regex_search(all, m, rating)) << all;
  EXPECT_GT(std::stod(m[1]), 9.0);
  for (const char* name : {"broken.service", "bare.service"})
    std::filesystem::remove(root_ + "/usr/lib/systemd/system/" + name);
}

// The manual page is made from the command table: every command and flag that help shows is in
// it, and nothing of the machine that built it.
TEST_F(Package, ManualPageShowsWhatHelpShows) {
  const std::string page = dir_->Path("trel.1");
  ProcessResult unzipped = RunProcess({.argv = {"sh", "-c", "gzip -dc \"$0\" > \"$1\"",
                                                root_ + "/usr/share/man/man1/trel.1.gz", page}});
  ASSERT_EQ(unzipped.exitCode, 0) << unzipped.err;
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
      const std::string usageText = text.substr(0, text.find(" (default: "));
      EXPECT_NE(manual.find("\n       " + flag + "\n              " + usageText), std::string::npos)
          << flag;
    }
  }
  EXPECT_EQ(manual.find(env("TREL_BINARY_DIR")), std::string::npos);
  EXPECT_NE(manual.find("(default: the number of logical processors)"), std::string::npos);
  // The sections of a daemon's manual page, in their usual order, the description first.
  size_t last = manual.find("\nCOMMANDS\n");
  EXPECT_LT(manual.find("\nDESCRIPTION\n"), last);
  for (const char* section : {"ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"}) {
    const size_t at = manual.find("\n" + std::string(section) + "\n");
    EXPECT_NE(at, std::string::npos) << section;
    EXPECT_GT(at, last) << section;
    last = at;
  }
  // Every variable of the settings file is described, with its default.
  const std::string environment = manual.substr(manual.find("\nENVIRONMENT\n"));
  for (const char* item : {"\n       DOWNLOAD_DOWNLOAD_RETRY_AT, DOWNLOAD_RETRY_AT\n",
                           "\n       TREL_CA_URL\n", "\n       container\n"}) {
    EXPECT_NE(environment.find(item), std::string::npos) << item;
  }
  EXPECT_NE(environment.find("(default: 5m)"), std::string::npos);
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
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(run({"sh", "-n", path}).exitCode, 0);
  }
  const std::string prerm = ReadFile(control + "/prerm");
  for (const auto& [agent, command] : agents()) {
    EXPECT_NE(prerm.find("trel-" + agent + ".service"), std::string::npos) << agent;
  }
  const std::string postinst = ReadFile(control + "/postinst");
  EXPECT_NE(postinst.find("adduser --system --group --home /var/lib/trel"), std::string::npos);
  // An upgrade restarts every unit that was running, and only those.
  const std::string restart = postinst.substr(postinst.find("deb-systemd-invoke try-restart"));
  for (const auto& [agent, command] : agents()) {
    EXPECT_NE(restart.substr(0, restart.find('\n')).find(" trel-" + agent + ".service"),
              std::string::npos)
        << agent;
  }
  EXPECT_EQ(ReadFile(control + "/conffiles"), "/etc/trel/trel.env\n");
}

// Debian's package checker finds no error and no warning (scripts/bootstrap installs it).
TEST_F(Package, LintianFindsNothingToFix) {
  ProcessResult r = run({"lintian", "--fail-on", "error,warning", deb_}, std::chrono::seconds(300));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

// The settings file lists, commented out, every variable that an agent's help names and every
// one of the README's settings tables, each with the default that help shows.
TEST_F(Package, SettingsFileListsEverySettingWithItsDefault) {
  const std::string file = ReadFile(root_ + "/etc/trel/trel.env");
  std::map<std::string, std::string> listed;  // variable -> default
  for (const std::string& line : lines(file)) {
    if (line.empty()) continue;
    ASSERT_EQ(line[0], '#') << "not commented out: " << line;
    static const std::regex setting("^#([A-Za-z_][A-Za-z0-9_]*)=(.*)$");
    std::smatch m;
    if (std::regex_match(line, m, setting)) listed[m[1]] = m[2];
  }
  static const std::regex shown("(?:^|, )([A-Za-z_][A-Za-z0-9_]*)$");
  int agentsWithEnvironment = 0;
  for (const auto& [agent, command] : agents()) {
    const auto rows = helpRows(help({"help", command}), "ENVIRONMENT");
    agentsWithEnvironment += !rows.empty();
    for (const auto& [names, text] : rows) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(names, m, shown)) << names;
      ASSERT_TRUE(listed.count(m[1])) << m[1] << " of " << command;
      const size_t at = text.rfind(" (default: ");
      const std::string dflt =
          at == std::string::npos ? "" : text.substr(at + 11, text.size() - at - 12);
      EXPECT_EQ(listed[m[1]], dflt) << m[1];
    }
  }
  EXPECT_EQ(agentsWithEnvironment, static_cast<int>(agents().size()));
  // The README's settings tables: every variable in the first column of a row.
  const std::string readme = ReadFile(env("TREL_SOURCE_DIR") + "/README.md");
  const std::string settings = readme.substr(readme.find("\n## Settings"));
  static const std::regex name("`([A-Za-z_]+)`");
  int named = 0;
  size_t column =
      0;  // the column of the variables: the second of the records' table, else the first
  for (const std::string& line : lines(settings.substr(0, settings.find("\n## ", 1)))) {
    if (line.rfind("| ", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream split(line.substr(1));
    for (std::string cell; std::getline(split, cell, '|');) cells.push_back(cell);
    if (line.rfind("| record", 0) == 0 || line.rfind("| variable", 0) == 0) {
      column = line.rfind("| record", 0) == 0 ? 1 : 0;
      continue;
    }
    if (cells.size() <= column) continue;
    for (auto n = std::sregex_iterator(cells[column].begin(), cells[column].end(), name);
         n != std::sregex_iterator(); ++n) {
      EXPECT_TRUE(listed.count((*n)[1])) << (*n)[1] << " of the README";
      named++;
    }
  }
  EXPECT_GE(named, 30);
}

// ---------------------------------------------------------------------------------------------
// The installed package as a site runs it: installed with dpkg into a throwaway copy of this
// machine's root, configured with only what an operator sets, each unit's ExecStart run as
// systemd would run it, against trel-sim's cloud and a simulated Lumo4 server.

// One word of a POSIX shell command.
std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// NAME=value lines as systemd reads an environment file: blank lines and comments skipped, the
// value trimmed and taken out of one pair of quotes.
void parseEnvironment(const std::string& text, std::map<std::string, std::string>& into) {
  auto trim = [](std::string v) {
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return v;
  };
  for (const std::string& raw : lines(text)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    into[trim(line.substr(0, eq))] = value;
  }
}

// A command line of a unit split as systemd splits it: quoted words, "$$" for "$", an unquoted
// $NAME replaced by the words of its value.
std::vector<std::string> splitCommand(const std::string& line,
                                      const std::map<std::string, std::string>& environment) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      i++;
      continue;
    }
    std::string word;
    if (line[i] == '\'' || line[i] == '"') {
      const size_t end = line.find(line[i], i + 1);
      word = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      const size_t end = std::min(line.find(' ', i), line.size());
      word = line.substr(i, end - i);
      i = end;
      if (word.size() > 1 && word[0] == '$' && word[1] != '$') {
        auto it = environment.find(word.substr(1));
        std::istringstream split(it == environment.end() ? "" : it->second);
        for (std::string w; split >> w;) words.push_back(w);
        continue;
      }
    }
    words.push_back(std::regex_replace(word, std::regex("\\$\\$"), "$"));
  }
  return words;
}

// The shell script that starts a unit's program as systemd would: its state and runtime
// folders, its root-run steps and read-only binds, then ExecStart as its user with that user's
// groups, in its working directory, with its file mask, no new privileges, no capabilities and
// exactly the environment systemd gives it (its Environment= and environment files over the
// manager's own).
std::string systemdLikeStart(const Unit& unit, const std::map<std::string, std::string>& files) {
  const std::string user = unit.Last("[Service]User"), group = unit.Last("[Service]Group");
  std::map<std::string, std::string> environment = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", "/var/lib/trel"},
      {"USER", user},
      {"LOGNAME", user},
      {"SHELL", "/usr/sbin/nologin"},
  };
  std::string script = "set -e\numask " + unit.Last("[Service]UMask") + "\n";
  for (const std::string& state : unit.All("[Service]StateDirectory")) {
    environment["STATE_DIRECTORY"] = "/var/lib/" + state;
    script += "install -d -o " + user + " -g " + group + " -m " +
              unit.Last("[Service]StateDirectoryMode") + " /var/lib/" + state + "\n";
  }
  for (const std::string& runtime : unit.All("[Service]RuntimeDirectory")) {
    environment["RUNTIME_DIRECTORY"] = "/run/" + runtime;
    script += "install -d -o " + user + " -g " + group + " -m " +
              unit.Last("[Service]RuntimeDirectoryMode") + " /run/" + runtime + "\n";
  }
  for (const std::string& line : unit.All("[Service]Environment")) {
    for (const std::string& assignment : splitCommand(line, {}))
      parseEnvironment(assignment, environment);
  }
  for (std::string path : unit.All("[Service]EnvironmentFile")) {
    if (path[0] == '-') path.erase(0, 1);
    auto it = files.find(path);
    if (it != files.end()) parseEnvironment(it->second, environment);
  }
  for (const std::string& pre : unit.All("[Service]ExecStartPre")) {
    EXPECT_EQ(pre[0], '+') << "only root-run steps are emulated: " << pre;
    std::string words;
    for (const std::string& w : splitCommand(pre.substr(1), environment))
      words += shellQuote(w) + " ";
    script += words + "\n";
  }
  for (std::string bind : unit.All("[Service]BindReadOnlyPaths")) {
    const bool optional = bind[0] == '-';
    if (optional) bind.erase(0, 1);
    const std::string from = bind.substr(0, bind.find(':')), to = bind.substr(bind.find(':') + 1);
    script += std::string(optional ? "if [ -e " + shellQuote(from) + " ]; then " : "") +
              "mount --bind " + shellQuote(from) + " " + shellQuote(to) +
              " && mount -o remount,bind,ro " + shellQuote(to) + (optional ? "; fi" : "") + "\n";
  }
  script += "cd " + unit.Last("[Service]WorkingDirectory") + "\n";
  script += "exec setpriv --reuid=" + user + " --regid=" + group +
            " --init-groups --no-new-privs --inh-caps=-all --bounding-set=-all -- env -i";
  for (const auto& [name, value] : environment) script += " " + shellQuote(name + "=" + value);
  for (const std::string& w : splitCommand(unit.Last("[Service]ExecStart"), environment))
    script += " " + shellQuote(w);
  return script + "\n";
}

json readJSON(const std::string& path) { return json::parse(ReadFile(path), nullptr, false); }

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// What the site showed while the agents ran and after the package went: read before the agents
// were stopped, so that each test below only compares.
struct SiteFacts {    // NOLINT(bugprone-exception-escape): reported through json's members
  std::string skip;   // why the site could not be made; empty when it was
  std::string error;  // what went wrong while making it
  std::string share, upper;
  json apiUrls;
  std::string cplId, folder;
  bool delivered = false, ingested = false, reported = false, posted = false, configured = false;
  struct stat fleetFile {
  }, fleetFolder{}, keyFolder{}, key{};
  std::string fleetContent, inventoryPost, pathFinderLog;
};

std::string agentLog(const SiteFacts& f, const std::string& agent) {
  return agent + ":\n" + ReadFile(f.share + "/" + agent + ".err");
}

class InstalledSite : public Package {
 protected:
  static void SetUpTestSuite() {
    Package::SetUpTestSuite();
    if (setup_.empty()) makeSite();
  }
  static void TearDownTestSuite() {
    sims_.clear();
    nginx_.reset();
  }
  void SetUp() override {
    Package::SetUp();
    if (!facts_.skip.empty()) GTEST_SKIP() << facts_.skip;
    ASSERT_EQ(facts_.error, "");
  }

  static std::string Share(const std::string& rel) { return facts_.share + "/" + rel; }
  static std::string Installed(const std::string& path) { return facts_.upper + path; }

  static json sim(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {env("TREL_SIM_BIN"), name});
    args.insert(args.end(), {"--url-file", dir_->Path("sim/" + name + ".json")});
    sims_[name] = trel::testkit::BackgroundProcess::Start(
        {.argv = args}, dir_->Path("sim/" + name + ".out"), dir_->Path("sim/" + name + ".err"));
    eventually([&] { return !ReadFile(dir_->Path("sim/" + name + ".json")).empty(); },
               std::chrono::seconds(20));
    return readJSON(dir_->Path("sim/" + name + ".json"));
  }

  // Why this machine cannot make a throwaway root; empty when it can.
  static std::string cannotInstall() {
    if (::geteuid() != 0) return "installing the package needs root";
    for (const char* tool : {"unshare", "setpriv", "chroot", "dpkg"}) {
      ProcessResult r = RunProcess({.argv = {"sh", "-c", "command -v \"$0\"", tool}});
      if (r.exitCode != 0) return std::string(tool) + " is not installed";
    }
    ProcessResult probe =
        RunProcess({.argv = {env("TREL_SOURCE_DIR") + "/tests/package/throwaway_root.sh",
                             dir_->Path("probe"), dir_->Path("sim"), "true"}});
    if (probe.exitCode != 0) return "no throwaway root (overlay mount namespace): " + probe.err;
    return "";
  }

  static void makeSite() {
    for (const char* d : {"sim/api", "sim/fleet", "sim/inventory", "sim/lumo4"})
      std::filesystem::create_directories(dir_->Path(d));
    if (facts_.skip = cannotInstall(); !facts_.skip.empty()) return;
    facts_.share = dir_->Path("share");
    facts_.upper = dir_->Path("root-copy/upper");
    std::filesystem::create_directories(facts_.share + "/etc");
    std::filesystem::copy_file(deb_, facts_.share + "/trel.deb");
    // The throwaway root has a /tmp of its own, and a checkout may live below the machine's:
    // what the site runs goes in through the share, as the package does.
    std::filesystem::copy_file(env("TREL_SOURCE_DIR") + "/tests/package/site.sh",
                               facts_.share + "/site.sh");
    if (facts_.error = startCloud(); !facts_.error.empty()) return;
    writeSettings();
    site_ = trel::testkit::BackgroundProcess::Start(
        {.argv = {env("TREL_SOURCE_DIR") + "/tests/package/throwaway_root.sh",
                  dir_->Path("root-copy"), facts_.share, "sh", facts_.share + "/site.sh",
                  facts_.share}},
        dir_->Path("site.out"), dir_->Path("site.err"));
    if (!eventually([] { return !ReadFile(Share("installed")).empty(); },
                    std::chrono::seconds(120)) ||
        ReadFile(Share("installed")) != "0\n") {
      facts_.error =
          "dpkg -i failed:\n" + ReadFile(Share("install.log")) + ReadFile(dir_->Path("site.err"));
      return;
    }
    watchAgents();
    dir_->WriteFile("share/stop", "");
    if (!eventually([] { return !ReadFile(Share("done")).empty(); }, std::chrono::seconds(120)))
      facts_.error = "the site did not finish: " + ReadFile(dir_->Path("site.err"));
    site_->Wait();
  }

  // trel-sim's cloud, a Lumo4 server, and nginx
  // serving the package's files as assets named by their ids.
  static std::string startCloud() {
    ProcessResult made = RunProcess({.argv = {env("TREL_SIM_BIN"), "make-dcp", dir_->Path("dcp"),
                                              "--files", "2", "--size", "300000"}});
    if (made.exitCode != 0) return "make-dcp: " + made.err;
    std::filesystem::create_directories(dir_->Path("www/assets"));
    const std::string assetMap = ReadFile(dir_->Path("dcp/ASSETMAP.xml"));
    static const std::regex asset(
        "<Id>urn:uuid:([0-9a-f-]{36})</Id>[\\s\\S]*?<Path>([^<]+)</Path>");
    json assets = json::object(), paths = json::object();
    auto add = [&](const std::string& id, const std::string& name) {
      const std::string path = dir_->Path("dcp/" + name);
      std::filesystem::copy_file(path, dir_->Path("www/assets/" + id));
      ProcessResult hash =
          RunProcess({.argv = {"sh", "-c", "openssl dgst -sha1 -binary \"$0\" | base64", path}});
      assets[id] = {{"size", std::filesystem::file_size(path)}, {"hash", lines(hash.out).at(0)}};
      paths[name] = id;
    };
    const std::string mapId = assetMap.substr(assetMap.find("urn:uuid:") + 9, 36);
    const std::string list = assetMap.substr(assetMap.find("<AssetList>"));
    for (auto it = std::sregex_iterator(list.begin(), list.end(), asset);
         it != std::sregex_iterator(); ++it) {
      add((*it)[1], (*it)[2]);
      if ((*it)[2].str().rfind("CPL_", 0) == 0) facts_.cplId = (*it)[1];
    }
    add("5e1f0c3a-0000-4000-8000-00000000a55e", "ASSETMAP.xml");
    facts_.folder = "Site_Feature_" + mapId.substr(0, 8);
    dir_->WriteFile(
        "manifest.json",
        json{{"theatreId", "site"},
             {"assets", assets},
             {"assetMaps",
              {{{"id", mapId}, {"annotationText", "Site Feature"}, {"assetPaths", paths}}}}}
            .dump());
    ::chmod(dir_->Root().c_str(), 0755);  // nginx's workers read the served tree
    std::filesystem::create_directories(dir_->Path("nginx"));
    auto nginx =
        trel::testkit::Nginx::Start({.root = dir_->Path("www"), .prefix = dir_->Path("nginx")});
    if (!nginx) return "nginx: " + nginx.error().What();
    nginx_ = std::move(*nginx);

    // A loopback address of this test's own for the server's port 80.
    lumo4_ = "127.0.9." + std::to_string(20 + ::getpid() % 200);
    const json device = {{"id", "lumo4-1"},
                         {"device_ip", lumo4_},
                         {"manufacturer", "Vorn"},
                         {"manufacturer_id", "6b024caf-d9a9-4399-a4fb-4a2390f9fd83"},
                         {"model_number", "Lumo4"},
                         {"model_id", "ba36caea-e314-4dd9-8292-ee5c1c64be68"},
                         {"software_version", "4.2.1"}};
    dir_->WriteFile("devices.json", json::array({{{"name", "1"}, {"device_ip", lumo4_}}}).dump());
    dir_->WriteFile("ingest-manifest.json",
                    json{{"theatreId", "site"},
                         {"screens",
                          {{{"screenId", "screen-1"},
                            {"devices", {device}},
                            {"assetMaps",
                             {{{"id", mapId},
                               {"name", "Site Feature"},
                               {"expiresAt", "2099-12-31"},
                               {"cpls", {{{"id", facts_.cplId}, {"contentType", "feature"}}}}}}}}}}}
                        .dump());
    dir_->WriteFile("fleet/apps.json", json::array({{{"appName", "player"},
                                                     {"format", "JSON"},
                                                     {"rootPath", "player"},
                                                     {"file", "player.json"}}})
                                           .dump());
    dir_->WriteFile("fleet/files/player.json", "{\"volume\": 3}\n");
    facts_.apiUrls = sim(
        "manifest-api",
        {"--dir", dir_->Path("sim/api"), "--manifest", dir_->Path("manifest.json"), "--statuses",
         dir_->Path("sim/statuses.log"), "--devices", dir_->Path("devices.json"), "--reports",
         dir_->Path("sim/reports.log"), "--ingest-manifest", dir_->Path("ingest-manifest.json"),
         "--ingest-statuses", dir_->Path("sim/ingest-statuses.log")});
    sim("download-links", {"--files", nginx_->HttpURL() + "/assets", "--token", "site-token"});
    linksUrl_ = lines(ReadFile(dir_->Path("sim/download-links.json"))).at(0);
    fleetUrls_ =
        sim("fleet-config",
            {"--dir", dir_->Path("sim/fleet"), "--apps", dir_->Path("fleet/apps.json"), "--files",
             dir_->Path("fleet/files"), "--requests", dir_->Path("sim/fleet-requests.log")});
    inventoryUrls_ = sim("inventory", {"--dir", dir_->Path("sim/inventory"), "--posts",
                                       dir_->Path("sim/inventory-posts.log")});
    sim("lumo4", {"--host", lumo4_, "--dir", dir_->Path("sim/lumo4"), "--username", "site",
                  "--password", "lumo4-pw"});
    for (const char* name : {"manifest-api", "fleet-config", "inventory", "lumo4"}) {
      if (readJSON(dir_->Path(std::string("sim/") + name + ".json")).is_discarded())
        return std::string(name) +
               " did not start: " + ReadFile(dir_->Path(std::string("sim/") + name + ".err"));
    }
    return "";
  }

  // Only what an operator sets: the deployment's services, a token, the site's CA (and the
  // fleet service's own), the playback servers' logins; and the time scale, so that the agents'
  // five-minute periods pass within the test.
  static void writeSettings() {
    const std::string api = facts_.apiUrls["apiUrl"];
    std::map<std::string, std::string> files = {
        {"/etc/trel/trel.env",
         ReadFile(root_ + "/etc/trel/trel.env") + "TREL_CA_URL=" +
             facts_.apiUrls["caUrl"].get<std::string>() + "\nTREL_MANIFEST_API_URL=" + api +
             "\nTREL_ASSET_LIBRARY_URL=" + linksUrl_.substr(0, linksUrl_.rfind("/asset/")) +
             "\nTREL_INVENTORY_URL=" + inventoryUrls_["inventoryUrl"].get<std::string>() +
             "\nTREL_PATH_FINDER_DOMAIN=localhost\nSSL_CERT_FILE=/etc/trel/site-ca.pem"
             "\nTREL_TIME_SCALE=0.002\n"},
        {"/etc/trel/manifest.env", "DOWNLOAD_LINK_TOKEN=site-token\n"},
        {"/etc/trel/ingest.env", "INGEST_LUMO4_USER_NAME=site\nINGEST_LUMO4_PASSWORD=lumo4-pw\n"},
        {"/etc/trel/discover.env",
         "TREL_SCANNER_CREDENTIALS='[{\"username\":\"site\",\"password\":\"lumo4-pw\"}]'\n"},
        {"/etc/trel/fleet-config.env",
         "CA_URL=" + fleetUrls_["caUrl"].get<std::string>() +
             "\nCONFIG_LINK_URL=" + fleetUrls_["configUrl"].get<std::string>() +
             "\nSSL_CERT_FILE=/etc/trel/fleet-ca.pem\n"},
        {"/etc/trel/inventory-agent.env", "NODE_NAME=node-1\n"},
    };
    for (const auto& [path, text] : files) dir_->WriteFile("share/etc/" + path.substr(10), text);
    std::filesystem::copy_file(facts_.apiUrls["trustFile"].get<std::string>(),
                               Share("etc/site-ca.pem"));
    std::filesystem::copy_file(fleetUrls_["trustFile"].get<std::string>(),
                               Share("etc/fleet-ca.pem"));
    dir_->WriteFile("share/serial", "VTA-0001234");
    for (const auto& [agent, command] : agents())
      dir_->WriteFile("share/run-" + agent + ".sh",
                      systemdLikeStart(ReadUnit(unitPath(agent)), files));
  }

  // Waits (a bounded time) until every agent did its part, and keeps what the tests compare.
  static void watchAgents() {
    const std::string lib = "/var/lib/trel";
    const std::string content = lib + "/state/agent-redux/Content/DCPs/" + facts_.folder;
    const std::string fleet = lib + "/FleetConfig/player/config";
    eventually(
        [&] {
          facts_.delivered = !ReadFile(Installed(content + "/ASSETMAP.xml")).empty();
          // The agent verified the delivered package and had the server ingest it.
          const std::string statuses = ReadFile(dir_->Path("sim/ingest-statuses.log"));
          facts_.ingested = statuses.find("\"cplId\":\"" + facts_.cplId +
                                          "\",\"status\":\"ingesting\"") != std::string::npos;
          facts_.reported = !ReadFile(dir_->Path("sim/reports.log")).empty();
          facts_.inventoryPost = ReadFile(dir_->Path("sim/inventory-posts.log"));
          facts_.posted = !facts_.inventoryPost.empty();
          facts_.fleetContent = ReadFile(Installed(fleet + "/config.json"));
          facts_.configured = !facts_.fleetContent.empty();
          facts_.pathFinderLog = ReadFile(Share("path-finder.err"));
          return facts_.delivered && facts_.ingested && facts_.reported && facts_.posted &&
                 facts_.configured &&
                 facts_.pathFinderLog.find("Executing path-finder command") != std::string::npos;
        },
        std::chrono::seconds(150));
    ::stat(Installed(fleet + "/config.json").c_str(), &facts_.fleetFile);
    ::stat(Installed(fleet).c_str(), &facts_.fleetFolder);
    ::stat(Installed(lib + "/state/common-data").c_str(), &facts_.keyFolder);
    ::stat(Installed(lib + "/state/common-data/secretKey.pem").c_str(), &facts_.key);
  }

  // The user and group ids of the throwaway root's accounts.
  static unsigned idOf(const std::string& file, const std::string& name) {
    for (const std::string& line : lines(ReadFile(Installed(file)))) {
      if (line.rfind(name + ":", 0) == 0)
        return std::stoul(line.substr(line.find(':', name.size() + 1) + 1));
    }
    return ~0u;
  }

  static inline SiteFacts facts_;
  static inline std::string lumo4_, linksUrl_;
  static inline json fleetUrls_, inventoryUrls_;
  static inline std::unique_ptr<trel::testkit::Nginx> nginx_;
  static inline std::map<std::string, std::unique_ptr<trel::testkit::BackgroundProcess>> sims_;
  static inline std::unique_ptr<trel::testkit::BackgroundProcess> site_;
};

TEST_F(InstalledSite, FleetConfigWritesItsFilesWithGroup2006) {
  ASSERT_TRUE(facts_.configured) << agentLog(facts_, "fleet-config");
  EXPECT_EQ(facts_.fleetContent, "{\"volume\": 3}\n");
  EXPECT_EQ(facts_.fleetFile.st_gid, 2006u);
  EXPECT_EQ(facts_.fleetFolder.st_gid, 2006u);
  EXPECT_EQ(facts_.fleetFile.st_uid, idOf("/etc/passwd", "trel"));
  // trel is a member of the group of that id, which the package made.
  bool member = false;
  for (const std::string& line : lines(ReadFile(Installed("/etc/group")))) {
    if (line.find(":2006:") != std::string::npos) member = line.find("trel") != std::string::npos;
  }
  EXPECT_TRUE(member) << ReadFile(Installed("/etc/group"));
  EXPECT_EQ(agentLog(facts_, "fleet-config").find("operation not permitted"), std::string::npos);
}

TEST_F(InstalledSite, AgentsMakeTheirKeyAndReachTheCloud) {
  EXPECT_TRUE(facts_.ingested) << agentLog(facts_, "ingest");
  EXPECT_TRUE(facts_.reported) << agentLog(facts_, "discover");
  EXPECT_TRUE(facts_.posted) << agentLog(facts_, "inventory-agent");
  EXPECT_EQ(facts_.key.st_uid, idOf("/etc/passwd", "trel"));
  EXPECT_EQ(facts_.keyFolder.st_uid, idOf("/etc/passwd", "trel"));
  EXPECT_EQ(facts_.keyFolder.st_mode & 0777, 0700u);
  for (const char* agent : {"ingest", "discover", "inventory-agent"})
    EXPECT_EQ(agentLog(facts_, agent).find("secretKey.pem: no such file"), std::string::npos)
        << agent;
  // The inventory agent reports the serial the operator wrote, as root, where the README says.
  const json post = json::parse(lines(facts_.inventoryPost).at(0), nullptr, false);
  const json details = json::parse(post.value("body", ""), nullptr, false);
  EXPECT_EQ(details.value("serial", ""), "VTA-0001234") << facts_.inventoryPost;
  EXPECT_EQ(details.value("nodeName", ""), "node-1");
}

// Where the host has an identity that only root may read, the agent reports it all the same.
TEST_F(InstalledSite, InventoryReportsTheHostIdentityThatOnlyRootReads) {
  const std::string uuidFile = "/sys/class/dmi/id/product_uuid";
  const std::string uuid = lines(ReadFile(uuidFile)).empty() ? "" : lines(ReadFile(uuidFile))[0];
  if (uuid.empty()) GTEST_SKIP() << "this machine has no " << uuidFile;
  const json details =
      json::parse(json::parse(lines(facts_.inventoryPost).at(0))["body"].get<std::string>());
  std::string lower = uuid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(details["systemInfo"]["product"]["uuid"], lower);
}

TEST_F(InstalledSite, ThePackageTheManifestAgentDeliversIsTheOneTheIngestAgentReads) {
  ASSERT_TRUE(facts_.delivered) << agentLog(facts_, "manifest");
  EXPECT_TRUE(facts_.ingested) << agentLog(facts_, "ingest");
  EXPECT_EQ(agentLog(facts_, "ingest").find("error.while.verifying.dcp"), std::string::npos);
}

TEST_F(InstalledSite, PathFinderRunsAsTheUnitSays) {
  EXPECT_NE(facts_.pathFinderLog.find("Executing path-finder command"), std::string::npos)
      << facts_.pathFinderLog;
}

TEST_F(InstalledSite, UpgradeKeepsSettingsRemoveTakesTheLinksPurgeTheRest) {
  EXPECT_EQ(ReadFile(Share("upgraded")), "0\n") << ReadFile(Share("upgrade.log"));
  EXPECT_NE(ReadFile(Share("trel.env.after-upgrade")).find("\nTREL_CA_URL="), std::string::npos);
  EXPECT_EQ(ReadFile(Share("removed")), "0\n") << ReadFile(Share("remove.log"));
  EXPECT_NE(ReadFile(Share("links-before-remove")).find("trel-manifest.service"), std::string::npos)
      << "the operator's enable left links to take";
  EXPECT_EQ(ReadFile(Share("links-after-remove")), "");
  EXPECT_EQ(ReadFile(Share("purged")), "0\n") << ReadFile(Share("purge.log"));
  EXPECT_EQ(ReadFile(Share("left-after-purge")), "");
}

}  // namespace
