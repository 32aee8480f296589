// Packages as folders of hard links: the folder name of an asset map, its path map, and the
// assembly of the folder from the asset directory.
#pragma once

#include <map>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"
#include "models/delivery_manifest.hpp"

namespace trel::app::manifest {

// The package folder name of the asset map (models::PackageFolderName).
std::string FolderName(const models::DeliveryAssetMap& assetMap);

// Asset UUID (canonical text) -> relative path; of several paths of one UUID one is kept.
using PathMap = std::map<std::string, std::string>;
PathMap BuildPathMap(const models::DeliveryAssetMap& assetMap);

// Links every path of `paths` inside dcpDir/folderName to its asset file. Missing sources and
// existing destinations are logged and skipped, as are paths that are absolute or lead out of the
// folder (also through a link). Does nothing once `gen` (the generation) has ended, and stops
// linking when it ends; refuses (with a log line) a folder name that is not one folder of dcpDir,
// and a folder that is a link. Fails with the generation's error, "failed to create directory
// structure: <cause>", or the first link error.
base::Status assembleDcp(const base::Context& gen, const log::Logger& logger,
                         const std::string& assetDir, const std::string& folderName,
                         const std::string& dcpDir, const PathMap& paths);

}  // namespace trel::app::manifest
