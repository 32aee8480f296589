#include "app/manifest/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "app/manifest/downloader.hpp"
#include "base/eintr.hpp"
#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "runtime/backoff.hpp"

namespace trel::app::manifest {

std::string FolderName(const models::DeliveryAssetMap& assetMap) {
  return models::PackageFolderName(assetMap.AnnotationText, assetMap.Id);
}

PathMap BuildPathMap(const models::DeliveryAssetMap& assetMap) {
  PathMap paths;
  for (const auto& [path, id] : assetMap.AssetPaths) paths[id.String()] = path;
  return paths;
}

namespace {

base::Status linkFile(const std::string& source, const std::string& destination) {
  const int rc =
      base::RetryInterrupted([&] { return ::link(source.c_str(), destination.c_str()); });
  if (rc != 0) return base::Fail(base::SysError("link", source + " " + destination, errno));
  return base::Ok();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A name that is one entry of the directory it is joined to: no separator, not "." or "..".
bool isDirectChild(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// A folder name that is not one folder of the package directory (an id such as "/../../." would
// make it climb out) is refused, with a log line, before anything is created, fetched or removed.
base::Status checkFolderName(const log::Logger& logger, const std::string& folderName,
                             const std::string& dcpDir) {
  if (isDirectChild(folderName)) return base::Ok();
  logger.Error("Refusing a DCP folder outside of the package directory",
               {{"folder", folderName}, {"directory", dcpDir}});
  return base::Fail(
      base::Errorf("refusing DCP folder {}: not a folder of {}", base::Quote(folderName), dcpDir));
}

base::Status assembleDcp(const base::Context& gen, const log::Logger& logger,
                         const std::string& assetDir, const std::string& folderName,
                         const std::string& dcpDir, const PathMap& paths) {
  // A generation that was replaced may not add links the new manifest does not list: they would
  // keep the space of assets that its clean-up removes.
  if (gen.Done()) return base::Fail(*gen.Err());
  TREL_TRY(checkFolderName(logger, folderName, dcpDir));
  const std::string folder = dcpDir + "/" + folderName;
  PathMap inside;
  std::set<std::string> dirs;
  for (const auto& [id, path] : paths) {
    if (!base::IsLocalName(path)) {
      logger.Error("Refusing to link a path outside of the DCP", {{"path", path}, {"dcp", folder}});
      continue;
    }
    inside[id] = path;
    dirs.insert(base::DirName(base::JoinPath(folder, path)));
  }
  // The folder itself must be a real folder of the package directory, not a link elsewhere.
  base::Status made = base::CheckInside(dcpDir, folder);
  if (made) made = base::MkdirAllInside(dcpDir, folder, 0755);
  for (auto dir = dirs.begin(); made && dir != dirs.end(); ++dir)
    made = base::MkdirAllInside(folder, *dir, 0755);
  if (!made)
    return base::Fail(base::Errorf("failed to create directory structure: {}", made.error()));
  for (const auto& [id, path] : inside) {
    if (gen.Done()) return base::Fail(*gen.Err());
    const std::string source = assetDir + "/" + id;
    const std::string destination = base::JoinPath(folder, path);
    if (!exists(source)) {
      logger.Error("Source file does not exist", {{"source", source}});
      continue;
    }
    if (exists(destination)) {
      logger.Info("File already exists in DCP", {{"destination", destination}});
      continue;
    }
    if (auto st = base::CheckInside(folder, destination); !st) {
      logger.Error("Refusing to link a path outside of the DCP",
                   {{"path", path}, {"dcp", folder}, {"error", st.error()}});
      continue;
    }
    if (auto st = linkFile(source, destination); !st) {
      logger.Error("Failed to create link",
                   {{"source", source}, {"destination", destination}, {"error", st.error()}});
      return st;
    }
  }
  return base::Ok();
}

// The asset maps of a generation run in its group (at most its width at once), each waiting only
// for its own assets, which run in the generation's asset group: the threads of a generation do
// not grow with the size of its manifest.
void Downloader::processAssets(TaskContext& gen) {
  const auto current = manifest_.load();
  if (!current) return;
  for (const auto& assetMap : current->AssetMaps) {
    gen.GetTaskErrorGroup().Go([this, &gen, current, &assetMap] {
      (void)processAssetMap(gen, assetMap);
      return base::Ok();
    });
  }
}

base::Status Downloader::processAssetMap(TaskContext& gen,
                                         const models::DeliveryAssetMap& assetMap) {
  const PathMap paths = BuildPathMap(assetMap);
  const std::string folderName = FolderName(assetMap);
  TREL_TRY(checkFolderName(logger_, folderName, dcpDir_));
  // A brief failure must not hold the package until the manifest changes: what failed is tried
  // again after a back-off for as long as the generation lasts; what arrived is not fetched again.
  runtime::Backoff backoff = runtime::Backoff::Scaled(kAssetRetryFirst, kMaxBackoff);
  for (AssetPaths todo = assetMap.AssetPaths;;) {
    auto [failed, st] = downloadAssets(gen, todo);
    if (st) break;
    logger_.Info("download was stopped ", {{"cause ", st.error()}});
    if (gen.Ctx().Done()) return st;
    const base::Duration wait = backoff.Next();
    logger_.Info(
        "retrying failed assets",
        {{"dcp", folderName}, {"assets", static_cast<int64_t>(failed.size())}, {"in", wait}});
    if (!env_.clock->Sleep(gen, wait)) return st;
    todo = std::move(failed);
  }
  return assembleDcp(gen, logger_, assetDir_, folderName, dcpDir_, paths);
}

std::pair<Downloader::AssetPaths, base::Status> Downloader::downloadAssets(
    TaskContext& gen, const AssetPaths& assets) {
  std::mutex mu;
  AssetPaths failed;
  // Not tied to any context: a failed asset leaves the others running.
  base::Pending downloads;
  for (const auto& [path, id] : assets) {
    downloads.Add();
    gen.AssetGroup().Go([&, path = path, id = id] {
      auto st = downloadAsset(gen, assetDir_, id);
      if (!st) {
        logger_.Error("Failed to download asset", {{"path", path}, {"error", st.error()}});
        std::lock_guard lock(mu);
        failed.emplace(path, id);
      }
      downloads.Done(st);
      return base::Ok();
    });
  }
  base::Status st = downloads.Wait();
  return {std::move(failed), std::move(st)};
}

}  // namespace trel::app::manifest
