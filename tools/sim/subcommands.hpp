// The subcommands of trel-sim. Each takes the arguments after its name and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace trel::sim {

using Args = std::vector<std::string>;

struct Subcommand {
  const char* name;
  const char* usage;  // arguments, shown by the help text
  int (*run)(const Args& args);
};

// make-dcp <dir> [--files N] [--size BYTES | --sizes a,b,c] [--interop]: writes a sample package.
int MakeDCP(const Args& args);

}  // namespace trel::sim
