/*
 * Replaces configuration files so that a reader of the name finds either the old file or the
 * complete new one. A folder is opened element by element and kept as a descriptor, and later
 * calls work relative to it. A replacement goes through Begin, Write for each piece and one
 * Commit, which checks the digest before renaming a locked temporary file over the target.
 * Dropping it earlier removes the temporary. Temporaries left behind are recognised by their name
 * and removed if nobody holds their lock.
 */
#include "app/config_manager/config_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/eintr.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/sha256.hpp"

namespace trel::app::config_manager {
namespace {

// Looks at the entry itself, not at what it points to. A failed lookup counts as no link, so the
// caller then reports its own error.
bool isSymlink(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

base::Error linkError(const std::string& path) {
  return base::Errorf("{} is a symbolic link, which configuration files are not written through",
                      path);
}

// tempName and isTempName share these two values; after a change, leftovers named the old way are
// no longer recognised.
constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempRandomBytes = 8;

// A unique name beside `name` that no configuration file has ("config.*" never starts with ".").
std::string tempName(const std::string& name) {
  std::array<unsigned char, kTempRandomBytes> random{};
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  return "." + name + std::string(kTempMark) +
         base::HexEncode(
             std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
}

// A name that tempName gives to some configuration file: ".config.<format>.tmp-<16 hex>".
bool isTempName(std::string_view name) {
  const size_t hex = 2 * kTempRandomBytes;
  // The 8 is the length of ".config.", so a name needs at least 8 + 5 + 16 = 29 characters, which
  // also keeps the subtractions below from wrapping. In ".config.json.tmp-0123456789abcdef" (33
  // characters) the digits start at 17 and the mark at 12.
  if (!name.starts_with(".config.") || name.size() < 8 + kTempMark.size() + hex) return false;
  const std::string_view random = name.substr(name.size() - hex);
  return name.substr(name.size() - hex - kTempMark.size(), kTempMark.size()) == kTempMark &&
         std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The names of `folder`'s entries; empty when it cannot be listed.
std::vector<std::string> entryNames(const Folder& folder) {
  std::vector<std::string> out;
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the folder's
  // own stays open.
  const int fd = ::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(dir.get())) out.emplace_back(e->d_name);
  return out;
}

}  // namespace

// An empty `rel` yields `root` itself. Links are refused here for the elements of `rel` only.
base::Result<Folder> Folder::Open(const std::string& root, const std::string& rel, Create create,
                                  mode_t mode) {
  if (create == Create::kYes) TREL_TRY(base::MkdirAll(root, mode));
  TREL_TRY_ASSIGN(base::UniqueFd fd, base::Open(root, O_RDONLY | O_DIRECTORY));
  std::string path = root;
  // For "a/b" the first pass takes "a" and sets `from` to 2, the second takes "b" and sets it to
  // 4, which ends the loop.
  for (size_t from = 0; from < rel.size();) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    const std::string element = rel.substr(from, slash - from);
    from = slash + 1;
    path = base::JoinPath(path, element);
    // An existing entry is accepted whatever its type; the openat below rejects what is not a real
    // directory.
    if (create == Create::kYes && ::mkdirat(fd.get(), element.c_str(), mode) != 0 &&
        errno != EEXIST) {
      return base::Fail(base::SysError("mkdir", path, errno));
    }
    base::UniqueFd next(
        ::openat(fd.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Saved first because isSymlink makes a system call that may change errno. The link test is
      // needed since, with O_DIRECTORY, a link can be reported as ENOTDIR.
      const int err = errno;
      if (isSymlink(fd.get(), element)) return base::Fail(linkError(path));
      return base::Fail(base::SysError(create == Create::kYes ? "mkdir" : "open", path, err));
    }
    fd = std::move(next);
  }
  return Folder(std::move(fd), std::move(path));
}

std::vector<std::string> RemoveStaleTemporaries(const Folder& folder) {
  std::vector<std::string> removed;
  for (const std::string& name : entryNames(folder)) {
    if (!isTempName(name)) continue;
    // O_NONBLOCK keeps a FIFO with a matching name from blocking the open before the file type is
    // checked.
    base::UniqueFd fd(
        ::openat(folder.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // A writer holds its lock until its file is renamed or removed.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    if (::unlinkat(folder.Fd(), name.c_str(), 0) == 0) removed.push_back(name);
  }
  // readdir gives no particular order; sorting makes the result repeatable.
  std::sort(removed.begin(), removed.end());
  return removed;
}

base::Status SetGroup(int fd, const std::string& path, gid_t gid) {
  // An owner of -1 leaves the user unchanged.
  if (base::RetryInterrupted([&] { return ::fchown(fd, static_cast<uid_t>(-1), gid); }) != 0)
    return base::Fail(base::SysError("chown", path, errno));
  return base::Ok();
}

base::Result<std::string> FileSHA256(const Folder& folder, const std::string& name,
                                     const std::string& path) {
  base::UniqueFd fd(::openat(folder.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Without O_DIRECTORY, O_NOFOLLOW reports a link in the last place as ELOOP, so no separate
    // link test is needed.
    if (errno == ELOOP) return base::Fail(linkError(path));
    return base::Fail(base::SysError("open", path, errno));
  }
  base::Sha256 sha;
  std::array<char, size_t{64} * 1024> buf{};
  for (;;) {
    const ssize_t n =
        base::RetryInterrupted([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) return sha.FinishHex();
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// `sha` and `size` cover what was passed to Write, so the digest is known without reading the file
// back.
struct Replacement::Impl {
  int dirFd;  // the folder's, which outlives the replacement
  std::string name, temp, path;
  base::UniqueFd fd;
  base::Sha256 sha;
  int64_t size = 0;
  bool committed = false;
};

Replacement::Replacement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Replacement::~Replacement() {
  // Covers every way out before the rename, including a failed Write or a digest mismatch.
  if (!impl_->committed) ::unlinkat(impl_->dirFd, impl_->temp.c_str(), 0);
}

base::Result<std::unique_ptr<Replacement>> Replacement::Begin(const Folder& folder,
                                                              std::string name, std::string path,
                                                              gid_t gid, mode_t mode) {
  auto impl = std::make_unique<Impl>();
  impl->dirFd = folder.Fd();
  // Must come before `name` is moved from in the next line.
  impl->temp = tempName(name);
  impl->name = std::move(name);
  impl->path = std::move(path);
  // O_EXCL makes the open fail rather than reuse an existing entry. Errors name the target path,
  // not the temporary.
  impl->fd.reset(::openat(folder.Fd(), impl->temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!impl->fd) return base::Fail(base::SysError("open", impl->path, errno));
  // Tells RemoveStaleTemporaries of another pass that this file is being written.
  if (::flock(impl->fd.get(), LOCK_EX | LOCK_NB) != 0)
    return base::Fail(base::SysError("flock", impl->path, errno));
  // From here the destructor owns the cleanup, so a failing SetGroup also removes the temporary.
  std::unique_ptr<Replacement> out(new Replacement(std::move(impl)));
  if (auto st = SetGroup(out->impl_->fd.get(), out->impl_->path, gid); !st)
    return base::Fail(base::Errorf("failed to change file ownership: {}", st.error()));
  return out;
}

base::Status Replacement::Write(std::string_view data) {
  Impl& r = *impl_;
  // Counted before anything is written: exactly kMaxConfigFileSize bytes pass, and a piece that
  // goes beyond is neither hashed nor written. The total stays raised, so later non-empty pieces
  // fail too.
  r.size += static_cast<int64_t>(data.size());
  if (r.size > kMaxConfigFileSize)
    return base::Fail(
        base::Errorf("config file {} is larger than {} bytes", r.path, kMaxConfigFileSize));
  r.sha.Update(data);
  return base::WriteAll(r.fd, data, r.path);
}

// Call it once, after the last Write, since it finishes the digest and closes the file. `want` is
// compared as text, so it must have the same letter case as FinishHex gives.
base::Status Replacement::Commit(std::string_view want) {
  Impl& r = *impl_;
  TREL_TRY_ASSIGN(const std::string got, r.sha.FinishHex());
  if (got != want)
    return base::Fail(
        base::Errorf("downloaded file {} has SHA-256 {}, expected {}", r.path, got, want));
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (::fsync(r.fd.get()) != 0) return base::Fail(base::SysError("sync", r.path, errno));
  if (r.fd.Close() != 0) return base::Fail(base::SysError("close", r.path, errno));
  if (::renameat(r.dirFd, r.temp.c_str(), r.dirFd, r.name.c_str()) != 0)
    return base::Fail(base::SysError("rename", r.path, errno));
  // Set before the folder is synced because the temporary name is already gone. If that sync
  // fails, the caller gets an error although the new file is in place.
  r.committed = true;
  // Makes the rename itself durable, as it is a change to the folder and not to the file.
  if (::fsync(r.dirFd) != 0)
    return base::Fail(base::SysError("sync", base::DirName(r.path), errno));
  return base::Ok();
}

}  // namespace trel::app::config_manager
