// "--name value" arguments of the simulator subcommands, and the files through which a simulator
// tells the test that started it where it listens.
#pragma once

#include <pthread.h>

#include <csignal>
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

// The address a subcommand listens on: --listen when given, else 127.0.0.1.
inline constexpr const char* kListenDefault = "127.0.0.1";
inline std::string ListenHost(const std::map<std::string, std::string>& opts) {
  auto it = opts.find("listen");
  return it != opts.end() ? it->second : kListenDefault;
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

// SIGTERM and SIGINT, blocked for the whole process from construction on (before any thread
// starts), so that only Wait receives them and the subcommand returns through its destructors
// (stopping what it started) instead of dying on the signal.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Blocks until one of them arrives.
  void Wait() const {
    int sig = 0;
    sigwait(&set_, &sig);
  }

 private:
  sigset_t set_;
};

}  // namespace trel::sim
