/*
 * Answers an action's flag lookups by resolving a name or alias to its flag, then reading the
 * given text or else the default, which Int and Bool convert.
 */
#include "cli/invocation.hpp"

#include <utility>

namespace trel::cli {

Invocation::Invocation(std::vector<Flag> flags, std::map<std::string, std::string> given,
                       std::vector<std::string> args)
    : flags_(std::move(flags)), given_(std::move(given)), args_(std::move(args)) {}

std::string Invocation::String(std::string_view name) const {
  const Flag* f = FindFlag(flags_, name);
  if (f == nullptr) return {};
  // given_ is keyed by primary name, so an alias has to go through f->name. A flag given with
  // empty text still overrides its default.
  auto it = given_.find(f->name);
  return it != given_.end() ? it->second : f->defaultValue;
}

int64_t Invocation::Int(std::string_view name) const {
  return ParseGoInt(String(name)).value_or(0);
}

bool Invocation::Bool(std::string_view name) const {
  return ParseGoBool(String(name)).value_or(false);
}

bool Invocation::IsSet(std::string_view name) const {
  const Flag* f = FindFlag(flags_, name);
  return f != nullptr && given_.count(f->name) > 0;
}

}  // namespace trel::cli
