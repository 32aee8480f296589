#include "app/config_manager/config_paths.hpp"

#include <algorithm>
#include <cctype>

#include "base/path.hpp"
#include "base/text.hpp"

namespace trel::app::config_manager {
namespace {

// `path` below `dir`, which holds it (both clean): "" for `dir` itself.
std::string below(const std::string& dir, const std::string& path) {
  if (path == dir) return "";
  if (dir == ".") return path;
  return path.substr(dir == "/" ? 1 : dir.size() + 1);
}

}  // namespace

Layout LayoutFor(std::string_view container, std::string_view workDir) {
  if (!container.empty()) return {"state", base::JoinPath("state", "config")};
  return {std::string(workDir), base::JoinPath(workDir, "FleetConfig")};
}

std::string KeyPathFor(std::string_view container, std::string_view keyUri) {
  if (container == "k3s") return base::JoinPath({"state", "config", "vt-agent-key", keyUri});
  return std::string(keyUri);
}

std::optional<Placement> PlaceApp(std::string_view configDir, std::string_view rootPath,
                                  std::string_view format) {
  const std::string lower = base::ToLower(format);
  const std::string dir = base::CleanPath(configDir);
  std::string folder = base::JoinPath({dir, rootPath, "config"});
  std::string file = base::JoinPath(folder, "config." + lower);
  if (!base::WithinDir(dir, folder) || !base::WithinDir(dir, file) || file == dir) {
    return std::nullopt;
  }
  std::string folderRel = below(dir, folder), fileRel = below(dir, file);
  return Placement{std::move(folder), std::move(file), std::move(folderRel), std::move(fileRel)};
}

}  // namespace trel::app::config_manager
