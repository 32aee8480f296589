// The command-line application: commands with aliases and flags, help, the version switch.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/flag.hpp"
#include "cli/invocation.hpp"

namespace trel::cli {

using Action = std::function<base::Status(const base::Context&, const Invocation&)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string
      argsUsage;  // shown after the options in the command's help; "[arguments...]" when empty
  std::string description;  // may span lines
  std::vector<Flag> flags;
  // The environment variables the command reads, as rows of its help: names, what and default.
  std::vector<std::pair<std::string, std::string>> environment;
  Action action;

  bool Matches(std::string_view n) const;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Command> commands;
};

// Carried by an error that the parser has already reported itself and that must end the
// process with `code` rather than the usual status 1 ("No help topic for ..." ends with 3).
struct ExitCode {
  int code;
};

// Streams of one run; tests pass string streams.
struct Streams {
  std::ostream& out;
  std::ostream& err;
};

// Runs the command named by `args` (the process arguments, program name first) with `ctx`.
// Help and the version go to `io.out`. Fails with the action's error, a flag error (after the
// command's help), or an ExitCode error for an unknown command or help topic.
base::Status Run(const App& app, const base::Context& ctx, const std::vector<std::string>& args,
                 Streams io);

// The help texts, exposed for tests.
std::string AppHelp(const App& app);
std::string CommandHelp(const App& app, const Command& cmd);

}  // namespace trel::cli
