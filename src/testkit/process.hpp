// Runs a program as a test would from a shell: chosen arguments, environment, working directory
// and standard input; captures both outputs and the exit status; kills it at a time-out.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trel::testkit {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up in PATH
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string workDir;                   // empty: the test's own
  std::optional<std::string> stdinData;  // nullopt: /dev/null
  std::chrono::milliseconds timeout{30000};
  // Standard error is a pseudo-terminal (raw, 200 columns, so its bytes arrive as they were
  // written); what it gets lands in `err` as usual.
  bool stderrTerminal = false;
};

struct ProcessResult {
  int exitCode = -1;  // the exit status; -1 when the program did not exit by itself
  int signal = 0;     // the signal that ended it, if one did
  bool timedOut = false;
  bool started = false;  // false when the program could not be started (startError says why)
  std::string startError;
  std::string out;
  std::string err;
};

// Runs the program in its own process group, which is killed with SIGKILL when `timeout` passes.
ProcessResult RunProcess(const ProcessOptions& options);

namespace detail {
// The inherited environment with `changes` applied, as NAME=value entries.
std::vector<std::string> MergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes);
}  // namespace detail

}  // namespace trel::testkit
