// Feeds arbitrary bytes to the DCP document reader as each record type. Any crash, sanitizer
// report, leak or time-out is a fault; a document is allowed to fail, never to misbehave.
//
//   trel-sim make-dcp seeds/pkg --files 2 --size 10   # documents of both kinds as seeds
//   dcp_reader_fuzz -max_len=65536 -timeout=5 corpus/ seeds/pkg/
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/dcp.hpp"

namespace {

using namespace trel::models;

// What a caller does with a decoded record: nothing of it may crash.
void use(const AssetMap& am) {
  for (const Asset& a : am.AssetList) (void)a.IsPKL();
  (void)am.IDMap();
}
void use(const PackingList&) {}
void use(const CompositionPlaylist& cpl) { (void)cpl.Id.String(); }

template <typename T>
void parse(std::string_view doc) {
  auto record = ParseXML<T>(doc);
  if (record) {
    use(*record);
  } else if (record.error().What().empty()) {
    __builtin_trap();  // every failure must say why
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  parse<AssetMap>(doc);
  parse<PackingList>(doc);
  parse<CompositionPlaylist>(doc);
  return 0;
}
