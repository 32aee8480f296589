#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "app/manifest/downloader.hpp"
#include "app/manifest/package.hpp"

namespace trel::app::manifest {
namespace {

struct Entry {
  std::string name;
  bool isDir = false;  // a real directory; a link to one is not
};

// The entries of `dir` sorted bytewise by name, without "." and "..".
base::Result<std::vector<Entry>> readDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::Fail(base::SysError("open", dir, errno));
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  if (errno != 0) return base::Fail(base::SysError("readdirent", dir, errno));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Visits every non-directory below `dir` in lexical order; the first error stops the walk.
base::Status walkFiles(
    const base::Context& ctx, const std::string& dir,
    const std::function<void(const std::string& path, const std::string& name)>& visit) {
  auto entries = readDir(dir);
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    if (auto err = ctx.Err()) return base::Fail(base::Errorf("aborting asset deletion :{}", *err));
    std::string path = dir + "/" + e.name;
    if (!e.isDir) {
      visit(path, e.name);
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
  auto entries = readDir(dcpDir_);
  if (!entries) {
    logger_.Error("Failed to read directory", {{"directory", dcpDir_}, {"error", entries.error()}});
    return;
  }
  for (const auto& e : *entries) {
    if (gen.Done()) {
      logger_.Info("dcp cleanup aborted");
      return;
    }
    if (!e.isDir || listed.count(e.name)) continue;
    std::error_code ec;
    std::filesystem::remove_all(dcpDir_ + "/" + e.name, ec);
    if (ec) {
      logger_.Error("Failed to delete DCP",
                    {{"dcpName", e.name},
                     {"error", base::SysError("unlinkat", dcpDir_ + "/" + e.name, ec.value())}});
      continue;
    }
    logger_.Info("Deleted DCP", {{"dcpName", e.name}});
  }
}

}  // namespace trel::app::manifest
