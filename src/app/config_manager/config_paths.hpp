// Where the fleet configuration agent keeps its files and its key, and where each application's
// file goes below the configuration directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::app::config_manager {

// The configuration directory and the working directory the agent reports: "state/config" and
// "state" (relative) when the "container" variable is non-empty, else `workDir`/FleetConfig and
// `workDir` itself.
struct Layout {
  std::string workingDir;
  std::string configDir;
};
Layout LayoutFor(std::string_view container, std::string_view workDir);

// The key file: "state/config/vt-agent-key/`keyUri`" when "container" is exactly "k3s", else
// `keyUri` as it stands.
std::string KeyPathFor(std::string_view container, std::string_view keyUri);

// Where one application's file goes: the folder configDir/rootPath/config and the file
// "config.<format in lower case>" in it, joined segment by segment so that a leading "/" stays
// inside. The error, whose text is the warning the skipped application is logged with, when
// `rootPath` or `format` holds a control character (NUL included, which the file system would
// take as the end of the name), when `format` is not a plain extension (a "/" or a ".."), or
// when ".." elements of `rootPath` lead out of `configDir`.
struct Placement {
  std::string folderPath;  // the folder, as the logs show it
  std::string filePath;    // the file, as the logs show it
  std::string folderRel;   // the folder below configDir ("" for configDir itself)
  std::string name;        // the file's name in the folder
};
base::Result<Placement> PlaceApp(std::string_view configDir, std::string_view rootPath,
                                 std::string_view format);

}  // namespace trel::app::config_manager
