// Go's JSON decoding rules for the records of this folder: unknown members are ignored, a missing
// member or null leaves the zero value, a value of another type is an error. The readers throw
// nlohmann exceptions, which the decoders (and the JSON request helper) turn into errors.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace trel::models::gojson {

template <typename Json>
const Json* Member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename Json>
[[noreturn]] void TypeError(const Json& j, std::string_view what, const char* key) {
  throw Json::type_error::create(
      302, fmt::format("cannot decode {} into \"{}\" of type {}", j.type_name(), key, what), &j);
}

// A record's own value must be an object (or null, which decodes to the zero record: false).
template <typename Json>
bool IsRecord(const Json& j, std::string_view what) {
  if (j.is_null()) return false;
  if (!j.is_object()) TypeError(j, what, "");
  return true;
}

template <typename Json>
void ReadString(const Json& j, const char* key, std::string& out) {
  const Json* v = Member(j, key);
  if (!v) return;
  if (!v->is_string()) TypeError(*v, "string", key);
  out = v->template get<std::string>();
}

template <typename Json>
void ReadInt64(const Json& j, const char* key, int64_t& out) {
  const Json* v = Member(j, key);
  if (!v) return;
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() &&
       v->template get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))) {
    TypeError(*v, "int64", key);
  }
  out = v->template get<int64_t>();
}

template <typename Json>
void ReadBool(const Json& j, const char* key, bool& out) {
  const Json* v = Member(j, key);
  if (!v) return;
  if (!v->is_boolean()) TypeError(*v, "bool", key);
  out = v->template get<bool>();
}

// Appends each element of the array member, decoded by `read`.
template <typename Json, typename Vec, typename Read>
void ReadArray(const Json& j, const char* key, Vec& out, Read read) {
  const Json* v = Member(j, key);
  if (!v) return;
  if (!v->is_array()) TypeError(*v, "array", key);
  for (const Json& e : *v) out.push_back(read(e));
}

// A member holding a list of texts.
template <typename Json>
void ReadStrings(const Json& j, const char* key, std::vector<std::string>& out) {
  ReadArray(j, key, out, [key](const Json& e) {
    if (!e.is_string()) TypeError(e, "string", key);
    return e.template get<std::string>();
  });
}

// The text Go's encoder writes for `j`: compact, with <, > and & escaped as \u003c, \u003e and
// \u0026 and U+2028, U+2029 as \u2028, \u2029 (only strings can hold them), and invalid UTF-8
// replaced by U+FFFD.
inline std::string Marshal(const nlohmann::ordered_json& j) {
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace trel::models::gojson
