#include "app/manifest/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "app/manifest/downloader.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"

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
  int rc;
  do {
    rc = ::link(source.c_str(), destination.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::SysError("link", source + " " + destination, errno));
  return base::Ok();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

base::Status assembleDcp(const log::Logger& logger, const std::string& assetDir,
                         const std::string& folderName, const std::string& dcpDir,
                         const PathMap& paths) {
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
  for (const auto& dir : dirs) {
    if (auto made = base::MkdirAll(dir, 0755); !made) {
      return base::Fail(base::Errorf("failed to create directory structure: {}", made.error()));
    }
  }
  for (const auto& [id, path] : inside) {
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
    if (auto st = linkFile(source, destination); !st) {
      logger.Error("Failed to create link",
                   {{"source", source}, {"destination", destination}, {"error", st.error()}});
      return st;
    }
  }
  return base::Ok();
}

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

base::Status Downloader::processAssetMap(const base::Context& gen,
                                         const models::DeliveryAssetMap& assetMap) {
  const PathMap paths = BuildPathMap(assetMap);
  const std::string folderName = FolderName(assetMap);
  base::TaskGroup downloads;  // bound to no context: a failed asset leaves the others running
  for (const auto& [path, id] : assetMap.AssetPaths) {
    downloads.Go([this, &gen, path = path, id = id] {
      auto st = downloadAsset(gen, assetDir_, id);
      if (!st) logger_.Error("Failed to download asset", {{"path", path}, {"error", st.error()}});
      return st;
    });
  }
  if (auto st = downloads.Wait(); !st) {
    logger_.Info("download was stopped ", {{"cause ", st.error()}});
    return st;
  }
  return assembleDcp(logger_, assetDir_, folderName, dcpDir_, paths);
}

}  // namespace trel::app::manifest
