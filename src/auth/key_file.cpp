#include "auth/key_file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/path.hpp"

namespace trel::auth {
namespace {

constexpr unsigned kKeyFileMode = 0660;
constexpr mode_t kKeyFolderMode = 0700;
constexpr unsigned kLayoutFolderMode = 0755;
// A key in its text form is a few hundred bytes; the serial file is shorter still.
constexpr size_t kMaxKeyFile = 64 << 10;

// The key's own folder, when missing, is the agent's alone; the folders above it are the site's
// layout, which others (the applications of the configuration files) pass through.
base::Status makeKeyFolder(const std::string& folder) {
  if (folder == "." || folder == "/") return base::Ok();
  if (const std::string parent = base::DirName(folder); parent != ".")
    TREL_TRY(base::MkdirAll(parent, kLayoutFolderMode));
  if (::mkdir(folder.c_str(), kKeyFolderMode) != 0 && errno != EEXIST)
    return base::Fail(base::SysError("mkdir", folder, errno));
  return base::Ok();
}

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
  TREL_TRY(makeKeyFolder(base::DirName(path)));
  return base::WriteFileAtomic(path, text, kKeyFileMode);
}

}  // namespace trel::auth
