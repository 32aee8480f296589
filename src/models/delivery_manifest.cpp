/*
 * Converts between JSON and the manifest agent's records, and builds package folder names.
 * Decoding goes from DecodeDeliveryManifest through nlohmann's get and from_json into
 * readManifest, which descends into the readers for assets and asset maps. These report bad input
 * by throwing nlohmann exceptions, so one bad value abandons the whole document, and the outer
 * decoder turns the exception into an error value. The readers are templates so that plain and
 * ordered JSON share one body.
 */
#include "models/delivery_manifest.hpp"

#include "models/go_json.hpp"

namespace trel::models {
namespace {

using gojson::Member;
using gojson::ReadInt64;
using gojson::ReadString;
using gojson::TypeError;

// Only this document has time and map members, so their readers stay here.
template <typename Json>
void readTime(const Json& j, const char* key, base::UnixTime& out) {
  std::string text;
  ReadString(j, key, text);
  // A missing or null member leaves the time as it was. Without this test its empty text would
  // reach the parser and fail the document.
  if (!Member(j, key)) return;
  auto t = base::ParseRFC3339(text);
  if (!t) throw Json::other_error::create(501, t.error().What(), &j);
  out = *t;
}

template <typename Json, typename Each>
void readObject(const Json& j, const char* key, Each each) {
  const Json* v = Member(j, key);
  if (!v) return;
  if (!v->is_object()) TypeError(*v, "object", key);
  for (auto it = v->begin(); it != v->end(); ++it) each(it.key(), it.value());
}

template <typename Json>
AssetInfo readAssetInfo(const Json& j) {
  AssetInfo a;
  if (!gojson::IsRecord(j, "AssetInfo")) return a;
  ReadInt64(j, "size", a.Size);
  ReadString(j, "hash", a.Hash);
  return a;
}

template <typename Json>
base::Uuid readUuid(const std::string& path, const Json& j) {
  // A null path value keeps its path, with the zero UUID.
  if (j.is_null()) return {};
  if (!j.is_string()) TypeError(j, "UUID", "assetPaths");
  auto u = base::Uuid::Parse(j.template get<std::string>());
  if (!u)
    throw Json::other_error::create(501, fmt::format("assetPaths \"{}\": {}", path, u.error()), &j);
  return *u;
}

template <typename Json>
DeliveryAssetMap readAssetMap(const Json& j) {
  DeliveryAssetMap m;
  if (!gojson::IsRecord(j, "DeliveryAssetMap")) return m;
  ReadString(j, "id", m.Id);
  ReadString(j, "annotationText", m.AnnotationText);
  readObject(j, "assetPaths", [&](const std::string& path, const Json& v) {
    m.AssetPaths[path] = readUuid(path, v);
  });
  readTime(j, "deliveryDeadline", m.DeliveryDeadline);
  readTime(j, "expiresOn", m.ExpiresOn);
  return m;
}

template <typename Json>
void readManifest(const Json& j, DeliveryManifest& m) {
  // Clears a reused record first, so nothing old survives even when the next line returns early.
  m = DeliveryManifest{};
  if (!gojson::IsRecord(j, "DeliveryManifest")) return;
  ReadString(j, "theatreId", m.TheatreId);
  readObject(j, "assets",
             [&](const std::string& id, const Json& v) { m.Assets[id] = readAssetInfo(v); });
  gojson::ReadArray(j, "assetMaps", m.AssetMaps, readAssetMap<Json>);
}

}  // namespace

void from_json(const nlohmann::json& j, DeliveryManifest& m) { readManifest(j, m); }
void from_json(const nlohmann::ordered_json& j, DeliveryManifest& m) { readManifest(j, m); }

void to_json(nlohmann::ordered_json& j, const ClientStatus& s) {
  j = nlohmann::ordered_json::object();
  j["diskSizeTotal"] = s.DiskSizeTotal;
  j["diskSizeFree"] = s.DiskSizeFree;
  if (s.Assets.empty()) return;
  // The ordered object stores its members in a vector, so adding another key could invalidate this
  // reference; "assets" therefore comes last.
  auto& list = j["assets"] = nlohmann::ordered_json::array();
  for (const AssetProgress& a : s.Assets) {
    list.push_back(nlohmann::ordered_json{{"id", a.Id}, {"bytesCompleted", a.BytesCompleted}});
  }
}

std::string PackageFolderName(std::string_view title, std::string_view id) {
  // Each replacement swaps one byte for one, so the name is at most 200 + 1 + 8 = 209 bytes.
  // "Feature One" with id "1b9d6bcd-bbfd" gives "Feature_One_1b9d6bcd".
  std::string name(title.substr(0, kFolderTitleBytes));
  for (char& c : name) {
    if (c == '/' || c == ' ') c = '_';
  }
  name += '_';
  name.append(id.substr(0, 8));
  return name;
}

base::Result<DeliveryManifest> DecodeDeliveryManifest(std::string_view json) {
  try {
    return nlohmann::json::parse(json).get<DeliveryManifest>();
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

std::string EncodeClientStatus(const ClientStatus& status) {
  return nlohmann::ordered_json(status).dump();
}

}  // namespace trel::models
