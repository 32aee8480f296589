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

// Bytes of the title kept in a package folder's name.
inline constexpr size_t kFolderTitleBytes = 200;

// The title cut to 200 bytes with "/" and " " made "_", then "_" and the first 8 characters of
// the id (the whole id when it is shorter); in an id that is not a UUID, "/" and "." are made "_"
// too, so that the name is always one folder of the package directory.
std::string FolderName(const models::DeliveryAssetMap& assetMap);

// Asset UUID (canonical text) -> relative path; of several paths of one UUID one is kept.
using PathMap = std::map<std::string, std::string>;
PathMap BuildPathMap(const models::DeliveryAssetMap& assetMap);

// Links every path of `paths` inside dcpDir/folderName to its asset file. Missing sources and
// existing destinations are logged and skipped, as are paths that are absolute or lead out of the
// folder (also through a link). Does nothing once `gen` (the generation) has ended, and stops
// linking when it ends; refuses a folder name that is not one folder of dcpDir, or a folder that
// is a link. Fails with the generation's error, "failed to create directory structure: %w", or
// the first link error.
base::Status assembleDcp(const base::Context& gen, const log::Logger& logger,
                         const std::string& assetDir, const std::string& folderName,
                         const std::string& dcpDir, const PathMap& paths);

}  // namespace trel::app::manifest
