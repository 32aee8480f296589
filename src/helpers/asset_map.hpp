// Finding a package's asset map, and telling package directories apart.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"

namespace trel::helpers {

// A candidate path and the result of looking it up (stat, following links).
struct AssetMapLookup {
  std::string path;
  base::Status status;
};

// The uploader's lookup: dir/ASSETMAP.xml with its lookup result unless it does not exist; then
// dir/ASSETMAP with its own result.
AssetMapLookup FindAssetMap(const std::string& packageDir);
// The verifier's lookup: dir/ASSETMAP.xml when its lookup succeeds; otherwise, for any reason,
// dir/ASSETMAP with its own result.
AssetMapLookup findAssetMap(const std::string& packageDir);
// True when `dir` can be listed and holds a non-directory entry named exactly "ASSETMAP" or
// "ASSETMAP.xml" (a symbolic link counts as a non-directory entry).
bool isDCPDir(const std::string& dir);

}  // namespace trel::helpers
