// Command-line flags with Go's flag syntax: -f, --f, -f=v, -f v, booleans without a separate value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trel::cli {

enum class FlagKind { kText, kInt, kBool, kPath };

// One flag of a command. Values are kept as text and converted when read, so an integer flag
// given a text that is not an integer is accepted and reads as 0.
struct Flag {
  std::string name;
  std::vector<std::string> aliases;
  FlagKind kind = FlagKind::kText;
  std::string usage;
  std::string defaultValue;  // text form ("10", "true"); empty when the flag has none
  // What the manual page says of a default that the running machine decides (a processor
  // count); empty when `defaultValue` is the same everywhere.
  std::string defaultDoc;
  bool required = false;
  bool hidden = false;

  // True when `n` is the flag's name or one of its aliases.
  bool Matches(std::string_view n) const;
};

// True when `n` is `name` or one of `aliases`: how flags and commands are looked up.
bool HasName(const std::string& name, const std::vector<std::string>& aliases, std::string_view n);

// How help writes a flag's name or alias: "-x" for one letter, "--name" otherwise.
std::string FlagSpelling(std::string_view n);

// The flag of `flags` that `n` names, or nullptr.
const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view n);

// Go's strconv.ParseInt(text, 0, 64): sign, 0x/0o/0b or leading-0 octal prefixes, underscores
// between digits; nullopt when the text is not such an integer or does not fit in 64 bits.
std::optional<int64_t> ParseGoInt(std::string_view text);
// Go's strconv.ParseBool: 1 t T TRUE true True and 0 f F FALSE false False.
std::optional<bool> ParseGoBool(std::string_view text);

}  // namespace trel::cli
