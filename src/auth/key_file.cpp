#include "auth/key_file.hpp"

#include "base/fs.hpp"

namespace trel::auth {
namespace {

constexpr unsigned kKeyFileMode = 0660;
// A key in its text form is a few hundred bytes; the serial file is shorter still.
constexpr size_t kMaxKeyFile = 64 << 10;

}  // namespace

base::Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  auto text = base::ReadFile(path, kMaxKeyFile);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

base::Status WriteKeyFileAtomically(const std::string& path, const std::string& text) {
  return base::WriteFileAtomic(path, text, kKeyFileMode);
}

}  // namespace trel::auth
