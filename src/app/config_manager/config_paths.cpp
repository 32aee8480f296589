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
  // Cuts the directory and its separator: "/c/y" below "/c" gives "y". The root is its own
  // separator, hence 1.
  return path.substr(dir == "/" ? 1 : dir.size() + 1);
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

Layout LayoutFor(std::string_view container, std::string_view workDir) {
  if (!container.empty()) return {"state", base::JoinPath("state", "config")};
  return {std::string(workDir), base::JoinPath(workDir, "FleetConfig")};
}

std::string KeyPathFor(std::string_view container, std::string_view keyUri) {
  if (container == "k3s") return base::JoinPath({"state", "config", "vt-agent-key", keyUri});
  return std::string(keyUri);
}

base::Result<Placement> PlaceApp(std::string_view configDir, std::string_view rootPath,
                                 std::string_view format) {
  if (std::any_of(rootPath.begin(), rootPath.end(), isControl) ||
      std::any_of(format.begin(), format.end(), isControl)) {
    return base::Fail(base::Error::New(
        "Skipping application whose rootPath or format holds a control character"));
  }
  if (format.find('/') != std::string_view::npos || format.find("..") != std::string_view::npos)
    return base::Fail(
        base::Error::New("Skipping application whose format is not a plain extension"));
  const std::string lower = base::ToLower(format);
  const std::string dir = base::CleanPath(configDir);
  std::string folder = base::JoinPath({dir, rootPath, "config"});
  if (!base::WithinDir(dir, folder)) {
    return base::Fail(base::Error::New(
        "Skipping application whose path leads out of the configuration directory"));
  }
  std::string name = "config." + lower;
  std::string file = base::JoinPath(folder, name);
  std::string folderRel = below(dir, folder);
  return Placement{std::move(folder), std::move(file), std::move(folderRel), std::move(name)};
}

}  // namespace trel::app::config_manager
