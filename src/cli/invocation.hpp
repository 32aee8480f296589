// What an action is called with: the parsed flags of its command and the positional arguments.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.hpp"

namespace trel::cli {

class Invocation {
 public:
  // `given` maps a flag's primary name to the text given on the command line.
  Invocation(std::vector<Flag> flags, std::map<std::string, std::string> given,
             std::vector<std::string> args);

  // Every lookup accepts the flag's name or any alias. A flag that was not given reads as its
  // default; a name the command does not define reads as empty, 0 or false.
  std::string String(std::string_view name) const;
  // The flag's text as a Go integer (base prefixes accepted); 0 when it is not one.
  int64_t Int(std::string_view name) const;
  bool Bool(std::string_view name) const;
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  const std::vector<std::string>& Args() const { return args_; }

 private:
  std::vector<Flag> flags_;
  std::map<std::string, std::string> given_;
  std::vector<std::string> args_;
};

}  // namespace trel::cli
