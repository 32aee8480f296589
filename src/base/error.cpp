/*
 * Builds errors as shared constant nodes of text, causes and an optional payload, and searches
 * them. The other builders go through Wrap; Is walks the causes depth first, and SysError attaches
 * what Is and ErrnoOf later look for.
 */
#include "base/error.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace trel::base {

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrPermission = Error::New("permission denied");

Error Error::New(std::string text) { return Wrap(std::move(text), {}); }

Error Error::Wrap(std::string text, std::vector<Error> causes, std::any payload) {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), std::move(causes), std::move(payload)}));
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Masked(const Error& err, std::string_view secret, std::string_view mask) {
  if (secret.empty() || err.What().find(secret) == std::string::npos) return err;
  // The original becomes the cause, so Is still matches whatever it matched before masking.
  return Error::Wrap(ReplaceAll(err.What(), secret, mask), {err});
}

Error Join(const std::vector<Error>& errs) {
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.What();
  }
  return Error::Wrap(std::move(text), errs);
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // Uses the returned pointer, as the GNU strerror_r may leave buf untouched and return a static
  // string.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::vector<Error> causes;
  // Lets callers test the kind with Is: SysError("open", "/x", ENOENT) reads "open /x: no such
  // file or directory" and matches ErrNotExist.
  if (errnum == ENOENT) causes.push_back(ErrNotExist);
  if (errnum == EACCES || errnum == EPERM) causes.push_back(ErrPermission);
  std::string text = path.empty() ? fmt::format("{}: {}", op, ErrnoText(errnum))
                                  : fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
  return Error::Wrap(std::move(text), std::move(causes), SysErrno{errnum});
}

int ErrnoOf(const Error& err) {
  const SysErrno* e = As<SysErrno>(err);
  return e ? e->code : 0;
}

}  // namespace trel::base
