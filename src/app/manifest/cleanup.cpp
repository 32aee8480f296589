/*
 * Removes what the current manifest no longer lists: files below the asset directory and folders
 * directly in the package directory. Both clean-ups load the manifest once, collect the expected
 * names in a set and compare directory entries with it. Without a manifest the set is empty, so no
 * name is spared. A failed deletion is logged and the rest goes on, while the end of the
 * generation stops either scan early.
 */
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "app/manifest/downloader.hpp"
#include "app/manifest/package.hpp"
#include "base/fs.hpp"

namespace trel::app::manifest {
namespace {

// Visits every non-directory below `dir` in lexical order; the first error stops the walk.
base::Status walkFiles(
    const base::Context& ctx, const std::string& dir,
    const std::function<void(const std::string& path, const std::string& name)>& visit) {
  TREL_TRY_ASSIGN(const auto entries, base::ReadDir(dir));
  for (const auto& e : entries) {
    // Checked before each entry, so after a cancel at most the file in hand is still deleted.
    if (auto err = ctx.Err()) return base::Fail(base::Errorf("aborting asset deletion :{}", *err));
    std::string path = dir + "/" + e.Name;
    if (!e.IsDir) {
      visit(path, e.Name);
      continue;
    }
    if (auto st = walkFiles(ctx, path, visit); !st) return st;
  }
  return base::Ok();
}

}  // namespace

void Downloader::cleanupAssets(const base::Context& gen) {
  const auto current = manifest_.load();
  std::set<std::string> listed;
  if (current) {
    for (const auto& [id, info] : current->Assets) listed.insert(id);
  }
  auto walked = walkFiles(gen, assetDir_, [&](const std::string& path, const std::string& name) {
    // Only the file name counts, so a listed id is kept at any depth below the asset directory.
    if (listed.count(name)) return;
    logger_.Info("Deleting asset", {{"assetId", name}, {"path", path}});
    if (::unlink(path.c_str()) != 0) {
      logger_.Error("Failed to delete asset",
                    {{"assetId", name}, {"error", base::SysError("remove", path, errno)}});
    }
  });
  if (!walked) logger_.Error("cleanup aborted to clean up assets", {{"error", walked.error()}});
}

void Downloader::cleanupDCPs(const base::Context& gen) {
  const auto current = manifest_.load();
  std::set<std::string> listed;
  if (current) {
    for (const auto& assetMap : current->AssetMaps) listed.insert(FolderName(assetMap));
  }
  auto entries = base::ReadDir(dcpDir_);
  if (!entries) {
    logger_.Error("Failed to read directory", {{"directory", dcpDir_}, {"error", entries.error()}});
    return;
  }
  for (const auto& e : *entries) {
    if (gen.Done()) {
      logger_.Info("dcp cleanup aborted");
      return;
    }
    // Loose files in the package directory stay, listed or not.
    if (!e.IsDir || listed.count(e.Name)) continue;
    std::error_code ec;
    // This overload reports a file-system error instead of throwing it, so one bad folder does not
    // stop the others.
    std::filesystem::remove_all(dcpDir_ + "/" + e.Name, ec);
    if (ec) {
      logger_.Error("Failed to delete DCP",
                    {{"dcpName", e.Name},
                     {"error", base::SysError("unlinkat", dcpDir_ + "/" + e.Name, ec.value())}});
      continue;
    }
    logger_.Info("Deleted DCP", {{"dcpName", e.Name}});
  }
}

}  // namespace trel::app::manifest
