/*
 * Formats log records as lines of key=value text and hands each to a sink. Log checks the level
 * first, then joins time, level, message, the prefix stored by With and the record's own
 * attributes. Copies of a logger share its sink, and with it the lock that keeps lines whole. The
 * process-wide logger sits behind an atomic pointer, so it can be replaced while other threads
 * log.
 */
#include "log/logger.hpp"

#include <atomic>
#include <cctype>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "log/progress.hpp"

namespace trel::log {
namespace {

// slog's text handler quotes empty values, blanks, '=', '"', control bytes and unprintable runes.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    // Without the cast, bytes from 0x80 up could be negative and pass for control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
      i++;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    // Beyond ASCII, quotes are needed for invalid UTF-8, Unicode blanks such as the no-break space
    // 0xA0, and unprintable runes.
    if (!r.valid || r.value == 0x85 || r.value == 0xA0 || r.value == 0x1680 ||
        (r.value >= 0x2000 && r.value <= 0x200A) || r.value == 0x202F || r.value == 0x205F ||
        r.value == 0x3000 || !base::IsPrintRune(r.value))
      return true;
    i += r.size;
  }
  return false;
}

const char* levelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the four enumerators.
  return "INFO";
}

std::string valueText(const Value& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return FormatText(s); }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(base::Duration d) const { return FormatText(base::FormatDuration(d)); }
    // FormatAttr expands groups before it gets here, so this overload only completes the visitor.
    std::string operator()(const Group&) const { return ""; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

std::string FormatText(std::string_view value) {
  return needsQuoting(value) ? base::Quote(value) : std::string(value);
}

// For a group it calls itself on each member with the group's key as prefix: group req holding id
// 7 gives " req.id=7". An empty group prints nothing.
std::string FormatAttr(const Attr& attr, std::string_view groupPrefix) {
  std::string key = std::string(groupPrefix) + attr.key;
  if (const Group* members = std::get_if<Group>(&attr.value)) {
    std::string out;
    for (const Attr& m : *members) out += FormatAttr(m, key + ".");
    return out;
  }
  return " " + FormatText(key) + "=" + valueText(attr.value);
}

// The sink points to this object, which must outlive it. Each call makes a sink with its own lock,
// so mu_ is what guards lines_ between them.
std::shared_ptr<Sink> MemorySink::sink() {
  return std::make_shared<Sink>(
      [this](std::string_view line) {
        std::lock_guard lock(mu_);
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines_.push_back(std::move(l));
      },
      Level::kDebug);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// Takes no lock itself: Lines locks mu_, which is not recursive.
std::string MemorySink::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

Logger Logger::Stderr(Level min) {
  // Through the terminal, which clears a progress line before the log line is written.
  return Logger(
      std::make_shared<Sink>([](std::string_view line) { Terminal::Stderr().Write(line); }, min));
}

base::Result<Level> ParseLevel(std::optional<std::string_view> text) {
  if (!text || text->empty()) return Level::kInfo;
  // The whole name must match: Warn is accepted, warning is not.
  for (Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (base::EqualFold(*text, levelText(level))) return level;
  }
  return base::Fail(base::Errorf("invalid {} {}: must be debug, info, warn or error",
                                 kLogLevelVariable, base::Quote(*text)));
}

Logger Logger::Discard() { return Logger(nullptr); }

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::vector<Attr>(attrs));
}

// Attributes are formatted once, here; later records only append the finished text.
Logger Logger::With(const std::vector<Attr>& attrs) const {
  Logger out = *this;
  for (const Attr& a : attrs) out.prefix_ += FormatAttr(a);
  return out;
}

Logger Logger::WithSink(std::shared_ptr<Sink> sink) const {
  Logger out = *this;
  out.sink_ = sink_ ? std::move(sink) : nullptr;
  return out;
}

// The vector makes this call pick the other overload; passing attrs on as it is would recurse
// without end.
void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  // A null sink discards. Levels compare by number: with a minimum of kWarn (4), kInfo (0) is
  // dropped before the line is built.
  if (!sink_ || level < sink_->Min()) return;
  std::string line = "time=" + base::FormatRFC3339Millis(base::WallClock::now()) +
                     " level=" + levelText(level) + " msg=" + FormatText(msg) + prefix_;
  for (const Attr& a : attrs) line += FormatAttr(a);
  line += '\n';
  sink_->Write(line);
}

namespace {
// Built on first use, so it also works when called during static initialisation.
std::atomic<std::shared_ptr<const Logger>>& libraryLogger() {
  static std::atomic<std::shared_ptr<const Logger>> logger{
      std::make_shared<const Logger>(Logger::Stderr())};
  return logger;
}
}  // namespace

// Returns a copy: a logger taken before SetLibrary goes on writing to the old sink.
Logger Library() { return *libraryLogger().load(); }

void SetLibrary(Logger logger) {
  libraryLogger().store(std::make_shared<const Logger>(std::move(logger)));
}

}  // namespace trel::log
