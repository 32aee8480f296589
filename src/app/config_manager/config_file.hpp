// The file-system side of the configuration files: folders reached without following symbolic
// links, the SHA-256 of a stored file, and replacements that only take the place of the old file
// once their content is complete, durable and has the expected hash.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::app::config_manager {

// The longest configuration file accepted; a larger download fails and nothing is replaced.
inline constexpr int64_t kMaxConfigFileSize = int64_t{64} << 20;

enum class Create { kNo, kYes };

// An open folder below a root, reached one element at a time without following symbolic links,
// so that a link planted below the root cannot lead a write out of it (the root itself is the
// operator's and may be a link).
class Folder {
 public:
  // Opens `rel` ("" for the root itself) below `root`. With Create::kYes the root (with its
  // parents) and each missing element are made with `mode`. Errors: "mkdir <path>: <reason>",
  // "open <path>: <reason>", or "<path> is a symbolic link, which configuration files are not
  // written through".
  static base::Result<Folder> Open(const std::string& root, const std::string& rel, Create create,
                                   mode_t mode);
  int Fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }

 private:
  Folder(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

// Removes the temporary files of replacements that ended without a commit or a clean-up (the
// agent was killed during a download) from `folder`, and returns their names, sorted. A
// temporary file that a running replacement writes is left alone.
std::vector<std::string> RemoveStaleTemporaries(const Folder& folder);

// Sets the group of the open file or folder `fd` to `gid` (owner unchanged), retrying while a
// signal interrupts the call. Error: "chown <path>: <reason>".
base::Status SetGroup(int fd, const std::string& path, gid_t gid);

// Lower-case hex SHA-256 of the file `name` in `folder`; a symbolic link is refused, not followed.
base::Result<std::string> FileSHA256(const Folder& folder, const std::string& name,
                                     const std::string& path);

// The new content of the file `name` in a folder, written beside it under a temporary name with
// group `gid` and mode `mode`. Commit checks it, makes it durable and renames it over `name`;
// without a successful Commit the temporary file is removed and the old file stays as it was.
class Replacement {
 public:
  // `path` names the target in errors. Errors: "open <path>: <reason>", or "failed to change
  // file ownership: <cause>".
  static base::Result<std::unique_ptr<Replacement>> Begin(const Folder& folder, std::string name,
                                                          std::string path, gid_t gid, mode_t mode);
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Appends `data`; fails past kMaxConfigFileSize or on a write error.
  base::Status Write(std::string_view data);
  // Compares the SHA-256 of everything written with `want` (exactly, lower-case hex); on a
  // match syncs the file, renames it over the target and syncs the folder. A mismatch fails with
  // "downloaded file <path> has SHA-256 <got>, expected <want>".
  base::Status Commit(std::string_view want);

 private:
  struct Impl;
  explicit Replacement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::app::config_manager
