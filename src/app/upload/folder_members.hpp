// The files of a package's Interop folders that the packing lists name.
#pragma once

#include <map>
#include <string>

namespace trel::app::upload {

// "<folder name>/<file name>" (the first two segments of an asset-map path whose first segment is
// a lower-case UUID) -> the file's asset id without "urn:uuid:". Filled before any transfer starts
// and only read afterwards, so tasks share it without a lock.
using FolderMembers = std::map<std::string, std::string>;

}  // namespace trel::app::upload
