#include "helpers/asset_map.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/path.hpp"

namespace trel::helpers {
namespace {

base::Status lookUp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  return base::Ok();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

AssetMapLookup FindAssetMap(const std::string& packageDir) {
  std::string xml = base::JoinPath(packageDir, "ASSETMAP.xml");
  base::Status st = lookUp(xml);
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
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "ASSETMAP" && name != "ASSETMAP.xml") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(base::JoinPath(dir, name).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR) return true;
  }
  return false;
}

}  // namespace trel::helpers
