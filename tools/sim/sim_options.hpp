// "--name value" arguments of the simulator subcommands, and the files through which a simulator
// tells the test that started it where it listens.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "subcommands.hpp"

namespace trel::sim {

// The values of `args`, each name one of `names`; nullopt for anything else.
inline std::optional<std::map<std::string, std::string>> ParseOptions(
    const Args& args, const std::set<std::string>& names) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].starts_with("--") || !names.count(args[i].substr(2)) || i + 1 >= args.size())
      return std::nullopt;
    out[args[i].substr(2)] = args[i + 1];
  }
  return out;
}

// Writes `text` to `path` through a temporary file, so a reader never sees half of it.
inline bool WriteAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
    if (!f.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace trel::sim
