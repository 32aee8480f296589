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

// How each package's report is printed: the tree list, or one JSON object a line.
enum class ReportFormat { kText, kJSON };

struct RunOptions {
  // Package directories as given; empty with an empty Repo: the working directory.
  std::vector<std::string> Packages;
  // Every sub-directory of it, and every symbolic link in it to a folder (each real folder once),
  // is checked after Packages; "" for none.
  std::string Repo;
  int64_t Watch = 0;  // seconds between runs; 0 or less: run once
  bool Quick = false;
  bool IgnoreCache = false;
  int Parallelism = 1;
  std::string FixToken;  // "" : mismatches are reported, not repaired
  std::string FixHost;   // base URL of the asset library
  log::Logger Logger = log::Logger::Discard();
  ReportFormat Format = ReportFormat::kText;
  // A progress line on standard error during each run, counting full checks and repairs; the
  // caller decides that standard error is a terminal that wants one.
  bool ShowProgress = false;
};

// One run over every package (or, in watch mode, runs until `ctx` ends), each report on standard
// output: the text report as soon as the package is checked, the JSON one after its repairs.
// Errors: the working directory or the repository cannot be read (at once, even in watch mode);
// after a single run, "failed packages: map[path:error ...]" with the paths sorted.
base::Status Run(const base::Context& ctx, const RunOptions& opts);

}  // namespace trel::verify
