/*
 * Reads typed fields out of a parsed JSON tree and turns a mismatch into one kind of exception.
 * The typed readers find their value through Member, so one rule for names and nulls serves them:
 * a null pointer from it becomes the zero value, and a value of another kind goes to TypeError,
 * which throws. Decode is the outer step that hands a body and the caller's callback to the shared
 * JSON helper.
 */
#include "sms/lumo4/json_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/text.hpp"
#include "helpers/json_request.hpp"

namespace trel::sms::lumo4::detail {

void TypeError(const Json& value, std::string_view key, std::string_view type) {
  throw DecodeError(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                value.type_name(), key, type));
}

// An exact name ends the search even when its value is null: for {"id": null, "ID": 5} the key
// "id" gives nullptr, not 5.
const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto it = j.find(key); it != j.end()) {
    found = &*it;
  } else {
    for (auto it2 = j.begin(); it2 != j.end(); ++it2) {
      if (base::EqualFold(it2.key(), key)) {
        found = &*it2;
        break;
      }
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

bool IsObject(const Json& j, std::string_view what) {
  if (j.is_null()) return false;
  if (!j.is_object()) TypeError(j, what, "object");
  return true;
}

std::string Text(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return "";
  if (!v->is_string()) TypeError(*v, key, "string");
  return v->get<std::string>();
}

uint64_t Uint64(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return 0;
  // The parser stores a non-negative integer literal as unsigned, so 7 passes while -7 and 7.0
  // throw.
  if (!v->is_number_unsigned()) TypeError(*v, key, "uint64");
  return v->get<uint64_t>();
}

int64_t Int64(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return 0;
  // is_number_integer is also true for unsigned values, so one above 9223372036854775807 has to be
  // caught here before get converts it to a signed number.
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() &&
       v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    TypeError(*v, key, "int64");
  }
  return v->get<int64_t>();
}

double Float(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return 0;
  if (!v->is_number()) TypeError(*v, key, "float64");
  return v->get<double>();
}

bool Bool(const Json& j, std::string_view key) {
  const Json* v = Member(j, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) TypeError(*v, key, "bool");
  return v->get<bool>();
}

void Elements(const Json& j, std::string_view key, const std::function<void(const Json&)>& each) {
  const Json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) TypeError(*v, key, "array");
  for (const Json& e : *v) each(e);
}

base::Status Decode(const std::string& body, const std::function<void(const Json&)>& decode) {
  return helpers::detail::decodeJSON(body, decode);
}

}  // namespace trel::sms::lumo4::detail
