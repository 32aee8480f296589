#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "config/deployment.hpp"
#include "log/plain.hpp"
#include "verify/fixer.hpp"
#include "verify/report.hpp"
#include "verify/verifier.hpp"

namespace trel::cmd {

cli::Command VerifyCommand(const log::Logger& root) {
  using cli::FlagKind;
  const unsigned cpus = std::thread::hardware_concurrency();
  return {.name = "verify",
          .aliases = {"v"},
          .usage = "Verify a package",
          .argsUsage = "[package directory] [package directory] ...",
          .description =
              "Verifies DCP packages. If no arguments are passed, the current directory is used.\n"
              "Accepts multiple package directories as arguments.",
          .flags =
              {
                  {.name = "quick",
                   .aliases = {"q"},
                   .kind = FlagKind::kBool,
                   .usage = "Verify just the presence and sizes of the assets."},
                  {.name = "fix", .aliases = {"f"}, .usage = "Token for the asset fixing API."},
                  {.name = "host",
                   .usage = "Host for the asset fixing API.",
                   .defaultValue = config::GetDeployment().AssetLibraryUrl,
                   .hidden = true},
                  {.name = "repo", .aliases = {"r"}, .usage = "Verify a whole DCP repository."},
                  {.name = "watch",
                   .aliases = {"w"},
                   .kind = FlagKind::kInt,
                   .usage = "Watch the package for changes and re-verify every n seconds.",
                   .defaultValue = "0"},
                  {.name = "parallelism",
                   .aliases = {"p"},
                   .kind = FlagKind::kInt,
                   .usage = "Number of parallel verifications to run.",
                   .defaultValue = std::to_string(cpus > 0 ? cpus : 1)},
                  {.name = "ignore-cache",
                   .aliases = {"ic"},
                   .kind = FlagKind::kBool,
                   .usage = "Ignore cached hash values and force recalculation."},
              },
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return verifyAction(root, ctx, inv);
          }};
}

namespace {

struct VerifyRun {
  log::Logger logger;
  bool quick;
  bool ignoreCache;
  int parallelism;
  std::string fixToken;
  std::string fixHost;
  base::Context ctx;
};

// A failure path comes from the package's own asset map: one that is absolute or climbs out of the
// package is refused before anything is written.
base::Status fixFailure(const VerifyRun& run, const std::string& packageDir,
                        const verify::VerificationFailure& failure) {
  if (!base::IsLocalName(failure.Path)) {
    return base::Fail(base::Errorf("refusing to fix {}: the path leads out of the package {}",
                                   base::Quote(failure.Path), packageDir));
  }
  return verify::Fix(run.ctx, {.AssetID = failure.AssetID,
                               .Path = base::JoinPath(packageDir, failure.Path),
                               .Host = run.fixHost,
                               .Token = run.fixToken,
                               .Logger = run.logger});
}

// In list order; the first failure that cannot be fixed ends the package.
base::Status fixFailures(const VerifyRun& run, const std::string& packageDir,
                         const std::vector<verify::VerificationFailure>& failures) {
  for (const verify::VerificationFailure& failure : failures) {
    if (auto st = fixFailure(run, packageDir, failure); !st) {
      run.logger.Error("fixing.hash.failure", {{"error", st.error()}});
      return st;
    }
  }
  return base::Ok();
}

base::Status runVerifier(const VerifyRun& run, const std::string& packagePath) {
  auto abs = base::AbsPath(packagePath);
  if (!abs) return base::Fail(abs.error());
  verify::VerifyResult result = verify::Verify({.PackageDir = *abs,
                                                .Quick = run.quick,
                                                .Logger = run.logger,
                                                .Parallelism = run.parallelism,
                                                .IgnoreCache = run.ignoreCache});
  std::string report = verify::RenderReport(base::BaseName(*abs), result);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  if (result.error && (result.failures.empty() || run.fixToken.empty()))
    return base::Fail(*result.error);
  if (result.failures.empty()) return base::Ok();
  // Mismatches that are not repaired fail the package, as a failed repair does: an exit status of 0
  // would tell a calling script that a corrupt package is good.
  if (run.fixToken.empty()) {
    return base::Fail(base::Errorf("hash mismatches: {}", result.failures.size()));
  }
  if (auto st = fixFailures(run, *abs, result.failures); !st) return st;
  run.logger.Info("fixer.success");
  return base::Ok();
}

// repo/name for every sub-directory of `repo` (symbolic links are not directories), by name.
base::Result<std::vector<std::string>> repoPackages(const std::string& repo) {
  TREL_TRY_ASSIGN(const auto entries, base::ReadDir(repo));
  std::vector<std::string> packages;
  for (const base::DirEntry& entry : entries) {
    if (entry.IsDir) packages.push_back(base::JoinPath(repo, entry.Name));
  }
  return packages;
}

// "failed packages: map[path:error path:error]", paths in sorted order.
base::Error failedPackages(const std::map<std::string, base::Error>& failed) {
  std::string text = "failed packages: map[";
  std::vector<base::Error> causes;
  for (const auto& [path, err] : failed) {
    if (!causes.empty()) text += ' ';
    text += path + ":" + err.What();
    causes.push_back(err);
  }
  return base::Error::Wrap(text + "]", std::move(causes));
}

}  // namespace

base::Status verifyAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& inv) {
  if (!inv.String("fix").empty() && !inv.IsSet("host")) {
    TREL_TRY(config::CheckURLSetting(config::GetDeployment(), "TREL_ASSET_LIBRARY_URL"));
  }
  const ActionContext child(ctx);
  const bool quick = inv.Bool("quick");
  const std::string repo = inv.String("repo");
  const int64_t watch = inv.Int("watch");
  const int64_t parallelism = std::clamp<int64_t>(inv.Int("parallelism"), 0, 4096);
  const VerifyRun run{root.With({{"quick", quick}, {"repo", repo}, {"watch", watch}}),
                      quick,
                      inv.Bool("ignore-cache"),
                      static_cast<int>(parallelism),
                      inv.String("fix"),
                      inv.String("host"),
                      child.get()};

  std::vector<std::string> listed = inv.Args();
  if (listed.empty() && repo.empty()) {
    auto cwd = base::AbsPath(".");
    if (!cwd) return base::Fail(cwd.error());
    listed.push_back(*cwd);
  }
  for (;;) {
    std::vector<std::string> packages = listed;
    if (!repo.empty()) {
      auto found = repoPackages(repo);
      if (!found) return base::Fail(found.error());
      packages.insert(packages.end(), found->begin(), found->end());
    }
    std::map<std::string, base::Error> failed;
    for (const std::string& pkg : packages) {
      if (auto st = runVerifier(run, pkg); !st) failed.insert_or_assign(pkg, st.error());
    }
    // A negative period would re-verify without pause forever: it runs once, like 0.
    if (watch <= 0) {
      if (failed.empty()) return base::Ok();
      return base::Fail(failedPackages(failed));
    }
    log::Plain::UseStdout();
    log::Plain::Print("Run complete.");
    if (!base::SleepFor(child.get(), std::chrono::seconds(watch)))
      return base::Fail(*child.get().Err());
  }
}

}  // namespace trel::cmd
