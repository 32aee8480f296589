/*
 * Wraps the system's file calls so that failures come back as errors naming the step and the path.
 * Reads go through one bounded loop that first checks the kind of the open file. Atomic
 * replacement combines Open, WriteAll and a temporary-file guard, in the order write, sync, close,
 * rename, sync folder. Errno has to be consumed right after the call that set it, since later
 * calls may overwrite it.
 */
#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <random>

#include "base/eintr.hpp"
#include "base/encoding.hpp"
#include "base/path.hpp"

namespace trel::base {

const Error ErrFileTooLarge = Error::New("file too large");

namespace {

// Reads at most `want` bytes of the regular file open as `fd` (named `path`).
Result<std::string> readUpTo(int fd, const std::string& path, size_t want) {
  struct stat st {};
  // Asking the open descriptor, not the path, ties the check to the very file that is read.
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));
  std::string data;
  // The size is a hint only: files of /proc and /sys report 0 or a page.
  data.reserve(std::min(want, static_cast<size_t>(std::max<off_t>(st.st_size, 0))));
  std::array<char, 64 << 10> buf{};
  while (data.size() < want) {
    // For a want of 100000 bytes, full reads ask for 65536 and then 34464, so the result never
    // exceeds want.
    const size_t ask = std::min(buf.size(), want - data.size());
    const ssize_t n = RetryInterrupted([&] { return ::read(fd, buf.data(), ask); });
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  return data;
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; readUpTo refuses it.
Result<UniqueFd> openToRead(const std::string& path) { return Open(path, O_RDONLY | O_NONBLOCK); }

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  TREL_TRY_ASSIGN(const UniqueFd fd, openToRead(path));
  return ReadFile(fd.get(), path, limit);
}

Result<std::string> ReadFile(int fd, const std::string& path, size_t limit) {
  // One byte past the limit tells a larger file from one of exactly `limit` bytes.
  TREL_TRY_ASSIGN(std::string data, readUpTo(fd, path, limit + 1));
  if (data.size() > limit)
    return Fail(Error::Wrap(fmt::format("read {}: file larger than {} bytes", path, limit),
                            {ErrFileTooLarge}));
  return data;
}

Result<std::string> ReadFileHead(const std::string& path, size_t limit) {
  TREL_TRY_ASSIGN(const UniqueFd fd, openToRead(path));
  return readUpTo(fd.get(), path, limit);
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as one.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  // Ancestors are made first. For /x/a/b with only /x present, the calls go down to /x, which
  // succeeds at once, and then create /x/a and /x/a/b on the way back. A path that is its own
  // parent ends the recursion.
  std::string parent = DirName(dir);
  if (parent != dir && parent != ".") TREL_TRY(MkdirAll(parent, mode));
  // EEXIST: another task made it meanwhile, which is as good.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", dir, errno));
  return Ok();
}

Result<UniqueFd> Open(const std::string& path, int flags, unsigned mode) {
  const int fd = RetryInterrupted(
      [&] { return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (fd < 0) return Fail(SysError("open", path, errno));
  return UniqueFd(fd);
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir, ListOrder order) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Fail(SysError("open", dir, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because the lstat below may have set it.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type out. lstat keeps a link to a directory from counting as
    // one, and an entry it fails on is listed as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  if (errno != 0) return Fail(SysError("readdirent", dir, errno));
  if (order == ListOrder::kByName)
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

namespace {

Status truncateWith(const std::string& path, const std::function<int()>& call) {
  if (RetryInterrupted(call) != 0) return Fail(SysError("truncate", path, errno));
  return Ok();
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // An empty path tells the destructor to leave the file alone.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// The temporary file sits in the target's own folder because rename cannot cross file systems. For
// key.pem the name is .key.pem.tmp- followed by the hex of a random 64-bit number. A generator per
// thread needs no lock.
std::string tempNameFor(const std::string& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const uint64_t n = random();
  return JoinPath(DirName(path),
                  "." + BaseName(path) + ".tmp-" +
                      HexEncode(std::string_view(reinterpret_cast<const char*>(&n), sizeof n)));
}

}  // namespace

Status WriteAll(const UniqueFd& fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = RetryInterrupted([&] { return ::write(fd.get(), data.data(), data.size()); });
    if (n < 0) return Fail(SysError("write", path, errno));
    // A short write leaves a tail, which the next round sends.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status Truncate(const std::string& path, int64_t size) {
  return truncateWith(path, [&] { return ::truncate(path.c_str(), static_cast<off_t>(size)); });
}

Status Truncate(const UniqueFd& fd, const std::string& path, int64_t size) {
  return truncateWith(path, [&] { return ::ftruncate(fd.get(), static_cast<off_t>(size)); });
}

Status CheckFits(const std::string& path, int64_t size) {
  std::string at = CleanPath(path);
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0 && DirName(at) != at) at = DirName(at);
  struct statvfs fs {};
  if (::statvfs(at.c_str(), &fs) != 0) return Fail(SysError("statfs", at, errno));
  // Some file systems (ramfs) report no capacity at all: then only the file size limit applies.
  unsigned __int128 limit = static_cast<unsigned __int128>(fs.f_blocks) * fs.f_frsize;
  if (fs.f_blocks == 0) limit = INT64_MAX;
  // The largest offset a file may have there: 2^(bits-1) - 1 for a signed offset of `bits` bits.
  if (const long bits = ::pathconf(at.c_str(), _PC_FILESIZEBITS); bits > 0 && bits < 128) {
    // With 64 bits this is 2^63 - 1, with 32 bits 2147483647. The 128-bit type keeps the shift and
    // the block product above from overflowing.
    const unsigned __int128 largest = (static_cast<unsigned __int128>(1) << (bits - 1)) - 1;
    limit = std::min(limit, largest);
  }
  if (size < 0 || static_cast<unsigned __int128>(size) <= limit) return Ok();
  return Fail(Errorf("a file of {} bytes does not fit the file system at {} ({} bytes)", size, at,
                     static_cast<uint64_t>(std::min<unsigned __int128>(limit, UINT64_MAX))));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  TempFile temp(tempNameFor(path));
  // O_EXCL: a name that exists already (a leftover, or another writer's) is never written into.
  auto fd = Open(temp.path(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) {
    // When O_EXCL refuses the name, it may belong to another writer, so the guard must not unlink
    // it.
    temp.Keep();  // never created
    // Rebuilt from the errno so that the message names the caller's path, not the temporary one.
    return Fail(SysError("open", path, ErrnoOf(fd.error())));
  }
  TREL_TRY(WriteAll(*fd, data, path));
  // The data must be on storage before the rename; otherwise a crash could leave the final name on
  // an incomplete file.
  if (::fsync(fd->get()) != 0) return Fail(SysError("sync", path, errno));
  if (fd->Close() != 0) return Fail(SysError("close", path, errno));
  if (::rename(temp.path().c_str(), path.c_str()) != 0)
    return Fail(SysError("rename", path, errno));
  // The temporary name is gone after the rename. From here on, a failure to sync the folder is
  // reported with the new content already in place.
  temp.Keep();
  const std::string folder = DirName(path);
  auto dir = Open(folder, O_RDONLY | O_DIRECTORY);
  if (!dir || ::fsync(dir->get()) != 0)
    return Fail(SysError("sync", folder, dir ? errno : ErrnoOf(dir.error())));
  return Ok();
}

}  // namespace trel::base
