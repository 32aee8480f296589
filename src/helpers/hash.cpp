#include "helpers/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/encoding.hpp"

namespace trel::helpers {
namespace {

// Large enough that a read costs little next to the digest, small enough to stay in L2 and to keep
// many parallel hashes far below the memory budget.
constexpr size_t kBlockSize = 1 << 20;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

base::Result<UniqueFd> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SysError("open", path, errno));
  // Whole-file sequential reads: let the kernel read ahead aggressively.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return UniqueFd(fd);
}

base::Status digestAll(int fd, const std::string& path, EVP_MD_CTX* ctx) {
  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlockSize);
    if (n == 0) return base::Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", path, errno));
    }
    EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(n));
  }
}

}  // namespace

base::Result<std::string> HashFile(const std::string& path) {
  auto fd = openForReading(path);
  if (!fd) return base::Fail(base::Errorf("failed to open file: {}", fd.error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
    return base::Fail(base::Error::New("failed to copy file: sha1 digest unavailable"));
  }
  if (auto st = digestAll(fd->get(), path, ctx.get()); !st) {
    return base::Fail(base::Errorf("failed to copy file: {}", st.error()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

base::Result<std::string> GetStoredHash(const std::string& path) {
  // A hash text is 28 bytes; a larger value is read whole by asking for its size first.
  std::string value(64, '\0');
  for (;;) {
    ssize_t n = ::getxattr(path.c_str(), kHashAttr.data(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<size_t>(n));
      return value;
    }
    if (errno != ERANGE) return base::Fail(base::SysError("getxattr", path, errno));
    ssize_t size = ::getxattr(path.c_str(), kHashAttr.data(), nullptr, 0);
    if (size < 0) return base::Fail(base::SysError("getxattr", path, errno));
    value.resize(static_cast<size_t>(size) + 1);
  }
}

base::Status SetStoredHash(const std::string& path, std::string_view hash) {
  if (::setxattr(path.c_str(), kHashAttr.data(), hash.data(), hash.size(), 0) != 0) {
    return base::Fail(base::SysError("setxattr", path, errno));
  }
  return base::Ok();
}

base::Status RemoveStoredHash(const std::string& path) {
  if (::removexattr(path.c_str(), kHashAttr.data()) != 0) {
    return base::Fail(base::SysError("removexattr", path, errno));
  }
  return base::Ok();
}

}  // namespace trel::helpers
