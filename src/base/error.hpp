// Errors are values: a cheap, copyable handle holding a text and the errors it wraps.
#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

namespace trel::base {

class Error {
 public:
  // A distinct error with the given text; sentinels are errors made once and compared by identity.
  static Error New(std::string text);
  // An error that wraps `causes` (walked by Is/As) and carries an optional typed payload.
  static Error Wrap(std::string text, std::vector<Error> causes, std::any payload = {});

  const std::string& What() const { return rep_->text; }
  const std::vector<Error>& Causes() const { return rep_->causes; }
  const std::any& Payload() const { return rep_->payload; }
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it. Marked nodiscard so that an ignored status is a build
// error; otherwise it is tl::expected and converts to and from it.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline Status Ok() { return {}; }

// Propagation: TREL_TRY(expr) returns the error of a failed Result/Status from the enclosing
// function; TREL_TRY_ASSIGN(var, expr) declares `var` holding the value of a successful one.
#define TREL_TRY(expr)                                           \
  do {                                                           \
    if (auto trel_try_r_ = (expr); !trel_try_r_)                 \
      return ::trel::base::Fail(std::move(trel_try_r_).error()); \
  } while (false)
#define TREL_TRY_CAT2_(a, b) a##b
#define TREL_TRY_CAT_(a, b) TREL_TRY_CAT2_(a, b)
#define TREL_TRY_ASSIGN(var, expr) \
  TREL_TRY_ASSIGN_IMPL_(TREL_TRY_CAT_(trel_try_, __LINE__), var, expr)
// `tmp` is a name made by TREL_TRY_ASSIGN and `var` a declaration ("auto x"), neither of which
// parentheses may enclose.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TREL_TRY_ASSIGN_IMPL_(tmp, var, expr)                  \
  auto tmp = (expr);                                           \
  if (!tmp) return ::trel::base::Fail(std::move(tmp).error()); \
  var = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)

// True when `err` or anything it wraps (depth first) is `target`.
bool Is(const Error& err, const Error& target);

// The payload of type T carried by `err` or anything it wraps, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.Payload())) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

// Joins the texts of `errs` with "\n" and wraps them all.
Error Join(const std::vector<Error>& errs);

namespace detail {
inline void collect(std::vector<Error>&) {}
template <typename A, typename... Rest>
void collect(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
  collect(out, rest...);
}
}  // namespace detail

// Formats like fmt::format; every argument that is an Error is printed and wrapped, so that Is
// and As find it through the new error.
template <typename... Args>
Error Errorf(fmt::format_string<const Args&...> format, const Args&... args) {
  std::vector<Error> causes;
  detail::collect(causes, args...);
  return Error::Wrap(fmt::format(format, args...), std::move(causes));
}

// Operating-system errors: "<op> <path>: <strerror in lower case>", wrapping ErrNotExist or
// ErrPermission where errno says so, and carrying the errno as payload.
struct SysErrno {
  int code;
};
Error SysError(std::string_view op, std::string_view path, int errnum);
// The lower-case text of an errno as the system prints it ("no such file or directory").
std::string ErrnoText(int errnum);
// The errno carried by an operating-system error, or 0.
int ErrnoOf(const Error& err);

// `err` with every occurrence of `secret` in its text replaced by `mask`, still wrapping `err`;
// `err` itself when the text does not hold the secret.
Error Masked(const Error& err, std::string_view secret, std::string_view mask);

extern const Error ErrNotExist;
extern const Error ErrPermission;

}  // namespace trel::base

template <>
struct fmt::formatter<trel::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const trel::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
