#include "base/inside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/eintr.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"

namespace trel::base {

const Error ErrOutsideDir = Error::New("leads out of its directory");
const Error ErrNotRegular = Error::New("not a regular file");

namespace {

Error outside(const std::string& path, const std::string& root, std::string_view how) {
  return Error::Wrap(fmt::format("refusing {}: {} {}", Quote(path), how, root), {ErrOutsideDir});
}

Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return Fail(SysError("realpath", path, errno));
  return std::string(real.get());
}

// `path` lexically below `root` (not `root` itself).
Status below(const std::string& root, const std::string& path) {
  if (!WithinDir(root, path) || CleanPath(path) == CleanPath(root))
    return Fail(outside(path, root, "it leads out of"));
  return Ok();
}

// Where the open directory `fd` really is: the kernel's own answer in one call, or, without
// /proc, `name` resolved again.
Result<std::string> realPathOf(int fd, const std::string& name) {
  std::array<char, PATH_MAX> buf{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n > 0 && static_cast<size_t>(n) < buf.size())
    return std::string(buf.data(), static_cast<size_t>(n));
  return realPath(name);
}

Result<UniqueFd> openDir(const std::string& dir) { return Open(dir, O_PATH | O_DIRECTORY); }

// The directory open as `dirfd` (named `dir`) really lies inside `root`; `path` is what is written.
Status dirInside(int dirfd, const std::string& dir, const std::string& root,
                 const std::string& path) {
  TREL_TRY_ASSIGN(const UniqueFd rootFd, openDir(root));
  TREL_TRY_ASSIGN(const std::string realRoot, realPathOf(rootFd.get(), root));
  auto real = realPathOf(dirfd, dir);
  if (!real) return Fail(real.error());
  if (!WithinDir(realRoot, *real)) {
    return Fail(outside(path, root,
                        dir == path ? "it really lies outside" : "its folder really lies outside"));
  }
  return Ok();
}

}  // namespace

Status MkdirAllInside(const std::string& root, const std::string& dir, unsigned mode) {
  if (!WithinDir(root, dir)) return Fail(outside(dir, root, "it leads out of"));
  // The deepest part that exists decides where the new folders would go.
  std::string existing = CleanPath(dir);
  struct stat st {};
  while (::lstat(existing.c_str(), &st) != 0 && existing != CleanPath(root))
    existing = DirName(existing);
  TREL_TRY_ASSIGN(const UniqueFd fd, openDir(existing));
  TREL_TRY(dirInside(fd.get(), existing, root, dir));
  TREL_TRY(MkdirAll(dir, mode));
  TREL_TRY_ASSIGN(const UniqueFd made, openDir(dir));
  return dirInside(made.get(), dir, root, dir);
}

Result<DirInside> DirInside::Open(const std::string& root, const std::string& dir) {
  TREL_TRY_ASSIGN(UniqueFd fd, openDir(dir));
  TREL_TRY(dirInside(fd.get(), dir, root, dir));
  return DirInside(root, dir, std::move(fd));
}

Result<UniqueFd> DirInside::OpenFile(const std::string& name, int flags, unsigned mode) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return Fail(outside(JoinPath(dir_, name), root_, "it is not a name directly in"));
  return openFile(name, JoinPath(dir_, name), flags, mode);
}

// `path` is what errors name: `name` in the folder, as the caller spelt it.
Result<UniqueFd> DirInside::openFile(const std::string& name, const std::string& path, int flags,
                                     unsigned mode) const {
  const int fd = RetryInterrupted([&] {
    return ::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  });
  if (fd < 0 && errno == ELOOP) return Fail(outside(path, root_, "it is a symbolic link in"));
  if (fd < 0) return Fail(SysError("open", path, errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return Fail(
        Error::Wrap(fmt::format("refusing {}: not a regular file", Quote(path)), {ErrNotRegular}));
  // Opened without waiting (a FIFO would block the open itself); a regular file reads and writes
  // as usual either way, but later calls should not see the flag.
  if (const int fl = ::fcntl(file.get(), F_GETFL); fl >= 0)
    (void)::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

Result<UniqueFd> OpenInside(const std::string& root, const std::string& path, int flags,
                            unsigned mode) {
  TREL_TRY(below(root, path));
  const std::string folder = DirName(path);
  // The folder's own errors name the file meant.
  TREL_TRY_ASSIGN(UniqueFd dir, openDir(folder));
  TREL_TRY(dirInside(dir.get(), folder, root, path));
  return DirInside(root, folder, std::move(dir)).openFile(BaseName(path), path, flags, mode);
}

Status CheckInside(const std::string& root, const std::string& path) {
  TREL_TRY(below(root, path));
  const std::string folder = DirName(path);
  TREL_TRY_ASSIGN(const UniqueFd dir, openDir(folder));
  TREL_TRY(dirInside(dir.get(), folder, root, path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Fail(outside(path, root, "it is a symbolic link in"));
  return Ok();
}

}  // namespace trel::base
