#include "verify/run.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "log/plain.hpp"
#include "log/progress.hpp"
#include "verify/fixer.hpp"
#include "verify/report.hpp"
#include "verify/verifier.hpp"

namespace trel::verify {
namespace {

// A failure path comes from the package's own asset map: one that is absolute or climbs out of the
// package is refused before anything is written.
base::Status fixFailure(const base::Context& ctx, const RunOptions& opts,
                        const log::Progress& progress, const std::string& packageDir,
                        const VerificationFailure& failure) {
  if (!base::IsLocalName(failure.Path)) {
    return base::Fail(base::Errorf("refusing to fix {}: the path leads out of the package {}",
                                   base::Quote(failure.Path), packageDir));
  }
  return Fix(ctx, {.AssetID = failure.AssetID,
                   .Path = base::JoinPath(packageDir, failure.Path),
                   .PackageDir = packageDir,
                   .ExpectedSize = failure.ListedSize,
                   .ExpectedHash = failure.ListedHash,
                   .Host = opts.FixHost,
                   .Token = opts.FixToken,
                   .Logger = opts.Logger,
                   .Progress = progress});
}

// In list order; the first failure that cannot be fixed ends the package. `fixed` gets the asset
// of each repair that succeeded.
base::Status fixFailures(const base::Context& ctx, const RunOptions& opts,
                         const log::Progress& progress, const std::string& packageDir,
                         const std::vector<VerificationFailure>& failures,
                         std::vector<std::string>& fixed) {
  for (const VerificationFailure& failure : failures) {
    if (auto st = fixFailure(ctx, opts, progress, packageDir, failure); !st) {
      opts.Logger.Error("fixing.hash.failure", {{"error", st.error()}});
      return st;
    }
    fixed.push_back(failure.AssetID);
  }
  return base::Ok();
}

// Standard output may share the screen with the progress line, which is cleared first.
void printReport(const std::string& report) {
  log::Terminal::Stderr().Pause([&] {
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
  });
}

// Marks the error of failures that were only reported: the failures themselves say what is wrong.
struct Unrepaired {};

// What a checked package comes to: its repairs when asked for, and its error.
base::Status settle(const base::Context& ctx, const RunOptions& opts, const log::Progress& progress,
                    const std::string& abs, const VerifyResult& result,
                    std::vector<std::string>& fixed) {
  if (result.error && (result.failures.empty() || opts.FixToken.empty()))
    return base::Fail(*result.error);
  if (result.failures.empty()) return base::Ok();
  // Mismatches that are not repaired fail the package, as a failed repair does: an exit status of 0
  // would tell a calling script that a corrupt package is good.
  if (opts.FixToken.empty()) {
    return base::Fail(base::Error::Wrap(fmt::format("hash mismatches: {}", result.failures.size()),
                                        {}, Unrepaired{}));
  }
  TREL_TRY(fixFailures(ctx, opts, progress, abs, result.failures, fixed));
  // Repairs mend the failures found; an error that stopped the check (a later packing list that
  // could not be checked) still fails the package.
  if (result.error) return base::Fail(*result.error);
  opts.Logger.Info("fixer.success");
  return base::Ok();
}

base::Status runVerifier(const base::Context& ctx, const RunOptions& opts,
                         const log::Progress& progress, const std::string& packagePath) {
  const bool json = opts.Format == ReportFormat::kJSON;
  auto abs = base::AbsPath(packagePath);
  if (!abs) {
    // Each package has its object, this one under the path as given.
    if (json) printReport(RenderJSONReport(packagePath, {}, {}, false, abs.error()));
    return base::Fail(abs.error());
  }
  const VerifyResult result = Verify({.PackageDir = *abs,
                                      .Quick = opts.Quick,
                                      .Logger = opts.Logger,
                                      .Parallelism = opts.Parallelism,
                                      .IgnoreCache = opts.IgnoreCache,
                                      .Progress = progress});
  if (!json) printReport(RenderReport(base::BaseName(*abs), result));
  std::vector<std::string> fixed;
  base::Status status = settle(ctx, opts, progress, *abs, result, fixed);
  if (json) {
    std::optional<base::Error> error;
    if (!status && base::As<Unrepaired>(status.error()) == nullptr) error = status.error();
    printReport(RenderJSONReport(*abs, result, fixed, static_cast<bool>(status), error));
  }
  return status;
}

// A repository entry that may be a package folder: a real sub-directory, or a symbolic link that
// leads to one (or nowhere: then it is checked, and fails, rather than passed over in silence).
struct RepoEntry {
  std::string path;
  bool link = false;
  std::optional<std::pair<dev_t, ino_t>> folder;  // the real folder it is; none for a broken link
};

std::optional<RepoEntry> repoEntry(const std::string& repo, const base::DirEntry& entry) {
  RepoEntry found{base::JoinPath(repo, entry.Name), !entry.IsDir, std::nullopt};
  struct stat st {};
  if (found.link && (::lstat(found.path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)))
    return std::nullopt;  // a file, a FIFO, ...: no package
  if (::stat(found.path.c_str(), &st) != 0) return found;
  if (!S_ISDIR(st.st_mode)) return std::nullopt;  // a link to a file
  found.folder = std::make_pair(st.st_dev, st.st_ino);
  return found;
}

// repo/name for every package folder of `repo`, by name: each sub-directory, and each symbolic
// link to a folder that no entry listed before it (or a real sub-directory) already is, so that
// every real folder is checked once; links to one already listed are logged instead.
base::Result<std::vector<std::string>> repoPackages(const std::string& repo,
                                                    const log::Logger& logger) {
  TREL_TRY_ASSIGN(const auto entries, base::ReadDir(repo));
  std::vector<RepoEntry> found;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const base::DirEntry& entry : entries) {
    if (auto e = repoEntry(repo, entry)) {
      if (!e->link && e->folder) seen.insert(*e->folder);
      found.push_back(std::move(*e));
    }
  }
  std::vector<std::string> packages;
  for (const RepoEntry& e : found) {
    if (e.link && e.folder && !seen.insert(*e.folder).second) {
      logger.Info("repo.link.duplicate", {{"path", e.path}});
      continue;
    }
    packages.push_back(e.path);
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

base::Status Run(const base::Context& ctx, const RunOptions& opts) {
  std::vector<std::string> listed = opts.Packages;
  if (listed.empty() && opts.Repo.empty()) {
    TREL_TRY_ASSIGN(std::string cwd, base::AbsPath("."));
    listed.push_back(std::move(cwd));
  }
  for (;;) {
    std::vector<std::string> packages = listed;
    if (!opts.Repo.empty()) {
      TREL_TRY_ASSIGN(const std::vector<std::string> found, repoPackages(opts.Repo, opts.Logger));
      packages.insert(packages.end(), found.begin(), found.end());
    }
    std::map<std::string, base::Error> failed;
    {
      std::optional<log::ProgressLine> line;
      if (opts.ShowProgress) line.emplace();
      const log::Progress progress = line ? line->Counter() : log::Progress();
      for (const std::string& pkg : packages) {
        if (auto st = runVerifier(ctx, opts, progress, pkg); !st)
          failed.insert_or_assign(pkg, st.error());
      }
    }
    // A negative period would re-verify without pause forever: it runs once, like 0.
    if (opts.Watch <= 0) {
      if (failed.empty()) return base::Ok();
      return base::Fail(failedPackages(failed));
    }
    log::Plain::UseStdout();
    log::Plain::Print("Run complete.");
    if (!base::SleepFor(ctx, std::chrono::seconds(opts.Watch))) return base::Fail(*ctx.Err());
  }
}

}  // namespace trel::verify
