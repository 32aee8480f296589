#include "auth/key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fs.hpp"

namespace trel::auth {
namespace {

constexpr unsigned kKeyFileMode = 0660;

}  // namespace

base::Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd) {
    if (base::Is(fd.error(), base::ErrNotExist)) return std::optional<std::string>();
    return base::Fail(fd.error());
  }
  std::string text;
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SysError("read", path, errno));
    if (n == 0) return std::optional<std::string>(std::move(text));
    text.append(buf.data(), static_cast<size_t>(n));
  }
}

base::Status WriteKeyFileAtomically(const std::string& path, const std::string& text) {
  return base::WriteFileAtomic(path, text, kKeyFileMode);
}

}  // namespace trel::auth
