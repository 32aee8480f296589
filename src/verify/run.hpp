// The verify command's work: checks each named package (and every folder of a repository), prints
// a report per package, repairs mismatches from the asset library when given a token, and repeats
// every few seconds in watch mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"

namespace trel::verify {

struct RunOptions {
  // Package directories as given; empty with an empty Repo: the working directory.
  std::vector<std::string> Packages;
  std::string Repo;   // every sub-directory of it is checked after Packages; "" for none
  int64_t Watch = 0;  // seconds between runs; 0 or less: run once
  bool Quick = false;
  bool IgnoreCache = false;
  int Parallelism = 1;
  std::string FixToken;  // "" : mismatches are reported, not repaired
  std::string FixHost;   // base URL of the asset library
  log::Logger Logger = log::Logger::Discard();
};

// One run over every package (or, in watch mode, runs until `ctx` ends), each report on standard
// output. Errors: the working directory or the repository cannot be read (at once, even in watch
// mode); after a single run, "failed packages: map[path:error ...]" with the paths sorted.
base::Status Run(const base::Context& ctx, const RunOptions& opts);

}  // namespace trel::verify
