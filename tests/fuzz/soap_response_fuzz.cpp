// Feeds arbitrary bytes to the SOAP answer decoding: as a whole answer (DecodeEnvelope, then
// Response::Unmarshal with a decoder that reads like a driver) and as a body alone. Any crash,
// sanitizer report, leak or time-out is a fault; an answer may fail, never misbehave.
//
//   soap_response_fuzz -max_len=65536 -timeout=5 -dict=soap.dict corpus/ seeds/
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "soap/client.hpp"

namespace {

using trel::soap::Element;

// What a driver does with the first element of a body: walk, read texts, parse integers.
trel::base::Status readLikeADriver(const Element& r) {
  for (const Element& list : r.Children()) {
    for (const Element& item : list.Children()) {
      (void)item.Child("id").Text();
      (void)item.Child("editRate").Child("numerator").Int();
      (void)item.Uint(32);
      (void)item.Attr("type");
    }
    (void)list.InnerXML();
  }
  return trel::base::Ok();
}

void check(const trel::base::Status& st) {
  if (!st && st.error().What().empty()) __builtin_trap();  // every failure must say why
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto resp = trel::soap::DecodeEnvelope(bytes);
  if (resp) {
    check(resp->Unmarshal(readLikeADriver));
  } else if (resp.error().What().empty()) {
    __builtin_trap();
  }
  trel::soap::Response body;
  body.Body = std::string(bytes);
  check(body.Unmarshal(readLikeADriver));
  return 0;
}
