// The drop-folder agent: once a minute it looks for packages below a watched directory, checks
// each new one quickly and uploads it, so that operators only copy packages into the folder. A
// package that was uploaded, or that the cloud refused as malformed, is left alone while the
// process runs; any other failure is tried again at the next tick.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/upload/uploader.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace trel::app::upload {

// The package folders below `dir`: each directory entry (a symbolic link is not one) that holds
// an asset map is a package and is not looked into; any other is searched at `depth` + 1 while
// that is not past `maxDepth`. Depth first, entries by name. An unreadable directory is an error.
base::Result<std::vector<std::string>> findAllDCPDirs(const std::string& dir, int depth,
                                                      int maxDepth);

class Watcher {
 public:
  // `options` are the uploader's for every package (Package is set per package).
  Watcher(std::string watchDir, int maxDepth, UploaderOptions options);

  // One tick: search, then verify quickly and upload every package not yet done or rejected, one
  // after the other. A package another process holds (another watcher's upload) is left for a
  // later tick.
  void Tick(const base::Context& ctx);

  // Ticks once a minute (through the time scale), the first one a minute after the start. It
  // does not watch `ctx` and never returns: the command runs until the process ends.
  [[noreturn]] void Run(const base::Context& ctx);

  // path -> false while known and not yet uploaded, true once uploaded.
  const std::map<std::string, bool>& Uploaded() const { return uploaded_; }
  // path -> true once refused as malformed.
  const std::map<std::string, bool>& Rejected() const { return rejected_; }

 private:
  void handle(const base::Context& ctx, const std::string& path);

  std::string dir_;
  int maxDepth_;
  UploaderOptions options_;
  log::Logger log_;
  std::map<std::string, bool> uploaded_;
  std::map<std::string, bool> rejected_;
};

// The command's loop: a Watcher's Run.
[[noreturn]] void watcher(const base::Context& ctx, const std::string& watchDir, int maxDepth,
                          UploaderOptions options);

}  // namespace trel::app::upload
