// Structured key=value logging: time=… level=INFO msg=… key=value group.key=value.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"

namespace trel::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The variable that sets the minimum level of the process's loggers.
inline constexpr const char* kLogLevelVariable = "TREL_LOG_LEVEL";
// A level's name: debug, info, warn or error in any case; unset or empty is info. Fails with
// "invalid TREL_LOG_LEVEL "<text>": must be debug, info, warn or error".
base::Result<Level> ParseLevel(std::optional<std::string_view> text);

struct Attr;
using Group = std::vector<Attr>;
using Value = std::variant<std::string, int64_t, uint64_t, double, bool, base::Duration, Group>;

// One attribute; a Group value prints its members as key.member=value.
struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, Group g) : key(std::move(k)), value(std::move(g)) {}
  Attr(std::string k, base::Duration d) : key(std::move(k)), value(d) {}
  Attr(std::string k, const base::Error& e) : key(std::move(k)), value(e.What()) {}
  Attr(std::string k, const base::Uuid& u) : key(std::move(k)), value(u.String()) {}
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  Attr(std::string k, T v) : key(std::move(k)), value(convert(v)) {}

 private:
  template <typename T>
  static Value convert(T v) {
    if constexpr (std::is_same_v<T, bool>)
      return v;
    else if constexpr (std::is_floating_point_v<T>)
      return static_cast<double>(v);
    else if constexpr (std::is_signed_v<T>)
      return static_cast<int64_t>(v);
    else
      return static_cast<uint64_t>(v);
  }
};

inline Attr MakeGroup(std::string key, Group members) {
  return Attr(std::move(key), std::move(members));
}

// Where lines go. Every logger derived from one sink shares its lock, so lines never interleave.
class Sink {
 public:
  explicit Sink(std::function<void(std::string_view)> write, Level min = Level::kInfo)
      : write_(std::move(write)), min_(min) {}
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    write_(line);
  }
  Level Min() const { return min_; }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> write_;
  Level min_;
};

// Keeps every line in memory: the sink of tests.
class MemorySink {
 public:
  std::shared_ptr<Sink> sink();
  std::vector<std::string> Lines() const;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // Writes to standard error, dropping records below `min`.
  static Logger Stderr(Level min = Level::kInfo);
  // Drops every record.
  static Logger Discard();
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  // A logger whose lines carry `attrs` after those of this one.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

  // This logger's attributes, writing to `sink` instead; null when this one discards.
  Logger WithSink(std::shared_ptr<Sink> sink) const;
  const std::shared_ptr<Sink>& SinkOf() const { return sink_; }

 private:
  std::shared_ptr<Sink> sink_;  // null: discard
  std::string prefix_;          // attributes already formatted, each with a leading blank
};

// Formats one attribute (with a leading blank) as the text handler does; exposed for tests.
std::string FormatAttr(const Attr& attr, std::string_view groupPrefix = "");
// A value as the text handler writes it: quoted with Go escapes when it needs quoting.
std::string FormatText(std::string_view value);

// The process-wide logger of the screen-server drivers: key=value on standard error, Info.
Logger Library();
void SetLibrary(Logger logger);

}  // namespace trel::log
