#include "app/upload/watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/time_scale.hpp"
#include "helpers/asset_map.hpp"
#include "runtime/supervisor.hpp"
#include "verify/verifier.hpp"

namespace trel::app::upload {
namespace {

constexpr auto kTickPeriod = std::chrono::minutes(1);

base::Result<std::vector<std::string>> subdirectories(const std::string& dir) {
  TREL_TRY_ASSIGN(const auto entries, base::ReadDir(dir));
  std::vector<std::string> names;
  for (const base::DirEntry& e : entries) {
    if (e.IsDir) names.push_back(e.Name);
  }
  return names;
}

}  // namespace

base::Result<std::vector<std::string>> findAllDCPDirs(const std::string& dir, int depth,
                                                      int maxDepth) {
  std::vector<std::string> found;
  if (maxDepth < depth) return found;
  TREL_TRY_ASSIGN(const std::vector<std::string> names, subdirectories(dir));
  for (const std::string& name : names) {
    const std::string path = base::JoinPath(dir, name);
    if (helpers::isDCPDir(path)) {
      found.push_back(path);
      continue;
    }
    TREL_TRY_ASSIGN(const std::vector<std::string> below,
                    findAllDCPDirs(path, depth + 1, maxDepth));
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

Watcher::Watcher(std::string watchDir, int maxDepth, UploaderOptions options)
    : dir_(std::move(watchDir)),
      maxDepth_(maxDepth),
      options_(std::move(options)),
      log_(options_.Logger) {}

void Watcher::Tick(const base::Context& ctx) {
  auto found = findAllDCPDirs(dir_, 0, maxDepth_);
  if (!found) {
    log_.Error("read.directory.failed", {{"directory", dir_}, {"error", found.error()}});
    return;
  }
  for (const std::string& path : *found) handle(ctx, path);
}

void Watcher::handle(const base::Context& ctx, const std::string& path) {
  if (rejected_.count(path)) return;
  if (uploaded_.try_emplace(path, false).first->second) return;
  // Watchers of one folder take turns: a package is checked and uploaded under a lock on its
  // folder, which the kernel drops when the holder dies; another watcher leaves it meanwhile.
  auto claim = base::LockFile(path, /*nonBlocking=*/true);
  if (!claim) {
    log_.Info("dcp.claimed.elsewhere", {{"dcp", path}, {"error", claim.error()}});
    return;
  }
  const verify::VerifyResult checked = verify::Verify({.PackageDir = path,
                                                       .Quick = true,
                                                       .Logger = log_.With({{"preverify", path}}),
                                                       .Parallelism = 0});
  // Mismatching files alone do not stop the upload: the uploader checks every asset again. A
  // missing one does: the package is not complete yet.
  const bool missing = std::any_of(
      checked.failures.begin(), checked.failures.end(),
      [](const verify::VerificationFailure& f) { return f.Kind == verify::FailureKind::kMissing; });
  if (checked.error || missing) {
    log_.Error("pre.verify.failed", {{"dcp", path}});
    return;
  }
  UploaderOptions options = options_;
  options.Package = path;
  auto st = NewUploader(std::move(options)).Upload(ctx);
  if (st) {
    uploaded_[path] = true;
  } else if (base::Is(st.error(), ErrMalformedDCP)) {
    log_.Error("dcp.upload.failed", {{"dcp", path}, {"error", st.error()}});
    rejected_[path] = true;
  }
}

void Watcher::Run(const base::Context& ctx) {
  // The loop does not follow the command's context: it ticks until the process ends.
  auto ticker = options_.Clock->NewTicker(base::Scaled(kTickPeriod));
  runtime::Ready();
  for (;;) {
    runtime::Alive();
    (void)runtime::WaitAlive(*ticker, base::Context::Background());
    Tick(ctx);
  }
}

void watcher(const base::Context& ctx, const std::string& watchDir, int maxDepth,
             UploaderOptions options) {
  Watcher(watchDir, maxDepth, std::move(options)).Run(ctx);
}

}  // namespace trel::app::upload
