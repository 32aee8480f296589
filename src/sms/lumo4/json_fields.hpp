// Reading the server's JSON answers by the rules of its own encoder's peers: member names match
// exactly or else without regard to letter case, absent and null members leave zero values, a
// member of another type fails the whole decoding (DecodeError, caught where the body is decoded).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace trel::sms::lumo4::detail {

using Json = nlohmann::json;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws DecodeError "json: cannot unmarshal <kind> into field <key> of type <type>".
[[noreturn]] void TypeError(const Json& value, std::string_view key, std::string_view type);

// Member `key` of object `j`: the exact name if present, else the first name equal to it
// ignoring letter case; nullptr when absent or null, or when `j` is not an object.
const Json* Member(const Json& j, std::string_view key);

// `j` as a record: false for null (the zero record); throws unless it is an object.
bool IsObject(const Json& j, std::string_view what);

std::string Text(const Json& j, std::string_view key);
uint64_t Uint64(const Json& j, std::string_view key);
int64_t Int64(const Json& j, std::string_view key);
double Float(const Json& j, std::string_view key);
bool Bool(const Json& j, std::string_view key);
// Calls `each` for every element of the array member `key` (nothing when absent or null).
void Elements(const Json& j, std::string_view key, const std::function<void(const Json&)>& each);

// Decodes the first JSON value of `body` with `decode`: Go's texts for bodies that are not JSON
// ("EOF", "unexpected EOF", "invalid character ..."), the DecodeError's text for the rest.
base::Status Decode(const std::string& body, const std::function<void(const Json&)>& decode);

}  // namespace trel::sms::lumo4::detail
