// The values a request is built from and the writer of the request envelope.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "soap/wsdl.hpp"

namespace trel::soap {

// Tokens handed to the XML writer as they stand, for what maps and lists cannot say (attributes,
// processing instructions). A start token needs its end token later in the same request.
struct StartElement {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attr;
};
struct EndElement {
  std::string Name;
};
struct ProcInst {
  std::string Target;
  std::string Inst;
};

// A tree of plain values. How each kind is written:
// - Map: one element per key (in key order), holding its value;
// - List: each member in turn, with no element around them;
// - Array: with exactly two members, the first (text) names an element holding the second;
//   other lengths write nothing;
// - text: character data, escaped;
// - a record: a token as it stands (StartElement, EndElement, ProcInst); any other record makes
//   the envelope fail;
// - numbers, booleans and the absent value: nothing, so the element around them is empty.
class Value {
 public:
  using Map = std::map<std::string, Value>;
  using List = std::vector<Value>;
  struct Array {
    std::vector<Value> Members;
  };
  struct Number {
    double value;
  };

  Value() = default;
  Value(std::string text) : data_(std::move(text)) {}       // NOLINT(google-explicit-constructor)
  Value(const char* text) : data_(std::string(text)) {}     // NOLINT(google-explicit-constructor)
  Value(Map m) : data_(std::move(m)) {}                     // NOLINT(google-explicit-constructor)
  Value(List l) : data_(std::move(l)) {}                    // NOLINT(google-explicit-constructor)
  Value(Array a) : data_(std::move(a)) {}                   // NOLINT(google-explicit-constructor)
  Value(StartElement t) : data_(std::any(std::move(t))) {}  // NOLINT(google-explicit-constructor)
  Value(EndElement t) : data_(std::any(std::move(t))) {}    // NOLINT(google-explicit-constructor)
  Value(ProcInst t) : data_(std::any(std::move(t))) {}      // NOLINT(google-explicit-constructor)
  template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
  Value(T number)
      : data_(Number{static_cast<double>(number)}) {}  // NOLINT(google-explicit-constructor)
  // Any other record, handed to the writer (which accepts only the three token kinds above).
  static Value Record(std::any record) {
    Value v;
    v.data_ = std::move(record);
    return v;
  }

  using Data = std::variant<std::monostate, std::string, Map, List, Array, std::any, Number>;
  const Data& data() const { return data_; }

 private:
  Data data_;
};

// The ready-made parameter map.
using Params = Value::Map;

// The two-member array that names an element: Pair("a", x) writes <a>x</a>. Lists of pairs keep
// their order, where a map's elements come in key order.
inline Value Pair(std::string name, Value value) {
  return Value::Array{{Value(std::move(name)), std::move(value)}};
}

struct Request {
  std::string Method;  // the operation name
  Value Params;
};

// The envelope of `req` as text, indented four spaces per level, with no XML declaration and
// no self-closing tags: soap:Envelope (xmlns:xsi, xmlns:xsd, xmlns:soap), a soap:Header only when
// `headerParams` is present (inside an element `headerName` with xmlns = the request namespace
// when the name is non-empty), and soap:Body holding the method element (xmlns = the request
// namespace, see wsdl::RequestNamespace) with the encoded parameters. Fails with "definitions is
// nil" without `defs`, "method or namespace is empty", or the writer's error (an end tag that
// does not match, a record that is not a token, a pair whose first member is not text).
base::Result<std::string> BuildEnvelope(const wsdl::Definitions* defs,
                                        const std::string& headerName,
                                        const std::optional<Value>& headerParams,
                                        const Request& req);

// `text` escaped as the writer escapes attribute values: & < > " ' tab CR LF as references,
// invalid UTF-8 and characters outside XML's range as U+FFFD. Also fit for character data.
std::string EscapeText(std::string_view text);

}  // namespace trel::soap
