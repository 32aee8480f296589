// Writes below a directory whose names come from outside (a package, a manifest, a link service).
// Joining and cleaning a name keeps it inside lexically; these also keep symbolic links planted
// inside from leading a write elsewhere: the real place of what is written is checked, and the
// final component of a file is never followed.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::base {

extern const Error ErrOutsideDir;  // "leads out of its directory"
extern const Error ErrNotRegular;  // "not a regular file"

// Creates `dir` and its missing ancestors (`mode`) below `root`, which must exist. Fails, before
// creating anything, with an error wrapping ErrOutsideDir when `dir` is not below `root` or an
// existing part of it really lies outside `root` (through a symbolic link).
Status MkdirAllInside(const std::string& root, const std::string& dir, unsigned mode);

// Opens the file `path` below `root` with open(2) `flags` (and `mode` when it is created): its
// folder must exist and really lie inside `root`, and its last component is never followed.
// Errors wrap ErrOutsideDir for a path outside `root` or a last component that is a symbolic
// link, and ErrNotRegular for anything but a regular file (a FIFO or device is never waited on);
// otherwise "open <path>: <reason>".
Result<UniqueFd> OpenInside(const std::string& root, const std::string& path, int flags,
                            unsigned mode = 0);

// A folder below `root`, checked once to lie really inside it, in which many files are opened: each
// then costs one open instead of the folder's checks again. The folder stays open, so a folder
// swapped for a link afterwards is not followed either.
class DirInside {
 public:
  // Opens `dir`, which must exist below `root`; errors as OpenInside's for a folder.
  static Result<DirInside> Open(const std::string& root, const std::string& dir);
  // Opens `name`, a file directly in the folder, as OpenInside opens a path.
  Result<UniqueFd> OpenFile(const std::string& name, int flags, unsigned mode = 0) const;
  const std::string& Path() const { return dir_; }

 private:
  DirInside(std::string root, std::string dir, UniqueFd fd)
      : root_(std::move(root)), dir_(std::move(dir)), fd_(std::move(fd)) {}
  friend Result<UniqueFd> OpenInside(const std::string& root, const std::string& path, int flags,
                                     unsigned mode);
  Result<UniqueFd> openFile(const std::string& name, const std::string& path, int flags,
                            unsigned mode) const;
  std::string root_;
  std::string dir_;
  UniqueFd fd_;
};

// The check before a name is linked or renamed into place, creating nothing: `path` is below
// `root`, its folder exists and really lies inside `root`, and `path` itself, if it exists, is not
// a symbolic link. Errors as OpenInside's.
Status CheckInside(const std::string& root, const std::string& path);

}  // namespace trel::base
