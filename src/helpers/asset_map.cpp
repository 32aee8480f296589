/*
 * Probes a package directory for its asset map with stat, the XML name first and the plain name
 * second. The two lookups share that probe and differ in which failures of the first name let them
 * go on to the second.
 */
#include "helpers/asset_map.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace trel::helpers {
namespace {

base::Status lookUp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  return base::Ok();
}

}  // namespace

AssetMapLookup FindAssetMap(const std::string& packageDir) {
  std::string xml = base::JoinPath(packageDir, "ASSETMAP.xml");
  base::Status st = lookUp(xml);
  // A failure other than not-exist, such as a loop of links, ends the search here: the caller gets
  // the XML path with that error.
  if (st || !base::Is(st.error(), base::ErrNotExist)) return {xml, st};
  std::string plain = base::JoinPath(packageDir, "ASSETMAP");
  return {plain, lookUp(plain)};
}

AssetMapLookup findAssetMap(const std::string& packageDir) {
  std::string xml = base::JoinPath(packageDir, "ASSETMAP.xml");
  if (lookUp(xml)) return {xml, base::Ok()};
  std::string plain = base::JoinPath(packageDir, "ASSETMAP");
  return {plain, lookUp(plain)};
}

bool isDCPDir(const std::string& dir) {
  auto entries = base::ReadDir(dir);
  return entries && std::any_of(entries->begin(), entries->end(), [](const base::DirEntry& e) {
           return !e.IsDir && (e.Name == "ASSETMAP" || e.Name == "ASSETMAP.xml");
         });
}

}  // namespace trel::helpers
