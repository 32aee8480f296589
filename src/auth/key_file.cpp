#include "auth/key_file.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"

namespace trel::auth {
namespace {

constexpr mode_t kKeyFileMode = 0660;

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
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string tempName(const std::string& path) {
  std::array<unsigned char, 8> random{};
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  std::string suffix = base::HexEncode(
      std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  return base::JoinPath(base::DirName(path), "." + base::BaseName(path) + ".tmp-" + suffix);
}

base::Status writeAll(int fd, const std::string& text, const std::string& path) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Status syncFolder(const std::string& path) {
  std::string dir = base::DirName(path);
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return base::Fail(base::SysError("sync", dir, errno));
  return base::Ok();
}

}  // namespace

base::Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::SysError("open", path, errno));
  }
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) return std::optional<std::string>(std::move(text));
    text.append(buf.data(), static_cast<size_t>(n));
  }
}

base::Status WriteKeyFileAtomically(const std::string& path, const std::string& text) {
  TempFile temp(tempName(path));
  base::UniqueFd fd(
      ::open(temp.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kKeyFileMode));
  if (fd.get() < 0) {
    temp.Keep();  // never created
    return base::Fail(base::SysError("open", path, errno));
  }
  if (auto st = writeAll(fd.get(), text, path); !st) return st;
  if (::fsync(fd.get()) != 0) return base::Fail(base::SysError("sync", path, errno));
  if (fd.Close() != 0) return base::Fail(base::SysError("close", path, errno));
  if (::rename(temp.path().c_str(), path.c_str()) != 0)
    return base::Fail(base::SysError("rename", path, errno));
  temp.Keep();
  return syncFolder(path);
}

}  // namespace trel::auth
