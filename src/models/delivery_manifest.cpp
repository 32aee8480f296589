#include "models/delivery_manifest.hpp"

#include <limits>

namespace trel::models {
namespace {

// Go's decoder rules: a missing key or null leaves the zero value, a value of another type fails.
template <typename Json>
const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename Json>
[[noreturn]] void typeError(const Json& j, std::string_view what, const char* key) {
  throw Json::type_error::create(
      302, fmt::format("cannot decode {} into \"{}\" of type {}", j.type_name(), key, what), &j);
}

template <typename Json>
void readString(const Json& j, const char* key, std::string& out) {
  const Json* v = member(j, key);
  if (!v) return;
  if (!v->is_string()) typeError(*v, "string", key);
  out = v->template get<std::string>();
}

template <typename Json>
void readInt64(const Json& j, const char* key, int64_t& out) {
  const Json* v = member(j, key);
  if (!v) return;
  if (v->is_number_unsigned() &&
      v->template get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    typeError(*v, "int64", key);
  }
  if (!v->is_number_integer()) typeError(*v, "int64", key);
  out = v->template get<int64_t>();
}

template <typename Json>
void readTime(const Json& j, const char* key, base::UnixTime& out) {
  std::string text;
  readString(j, key, text);
  if (!member(j, key)) return;
  auto t = base::ParseRFC3339(text);
  if (!t) throw Json::other_error::create(501, t.error().What(), &j);
  out = *t;
}

template <typename Json, typename Each>
void readObject(const Json& j, const char* key, Each each) {
  const Json* v = member(j, key);
  if (!v) return;
  if (!v->is_object()) typeError(*v, "object", key);
  for (auto it = v->begin(); it != v->end(); ++it) each(it.key(), it.value());
}

template <typename Json>
void requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) typeError(j, what, "");
}

template <typename Json>
AssetInfo readAssetInfo(const Json& j) {
  AssetInfo a;
  if (j.is_null()) return a;
  requireObject(j, "AssetInfo");
  readInt64(j, "size", a.Size);
  readString(j, "hash", a.Hash);
  return a;
}

template <typename Json>
base::Uuid readUuid(const std::string& path, const Json& j) {
  if (j.is_null()) return {};
  if (!j.is_string()) typeError(j, "UUID", "assetPaths");
  auto u = base::Uuid::Parse(j.template get<std::string>());
  if (!u)
    throw Json::other_error::create(501, fmt::format("assetPaths \"{}\": {}", path, u.error()), &j);
  return *u;
}

template <typename Json>
DeliveryAssetMap readAssetMap(const Json& j) {
  DeliveryAssetMap m;
  if (j.is_null()) return m;
  requireObject(j, "DeliveryAssetMap");
  readString(j, "id", m.Id);
  readString(j, "annotationText", m.AnnotationText);
  readObject(j, "assetPaths", [&](const std::string& path, const Json& v) {
    m.AssetPaths[path] = readUuid(path, v);
  });
  readTime(j, "deliveryDeadline", m.DeliveryDeadline);
  readTime(j, "expiresOn", m.ExpiresOn);
  return m;
}

template <typename Json>
void readManifest(const Json& j, DeliveryManifest& m) {
  m = DeliveryManifest{};
  if (j.is_null()) return;
  requireObject(j, "DeliveryManifest");
  readString(j, "theatreId", m.TheatreId);
  readObject(j, "assets",
             [&](const std::string& id, const Json& v) { m.Assets[id] = readAssetInfo(v); });
  const Json* maps = member(j, "assetMaps");
  if (!maps) return;
  if (!maps->is_array()) typeError(*maps, "array", "assetMaps");
  for (const Json& entry : *maps) m.AssetMaps.push_back(readAssetMap(entry));
}

}  // namespace

void from_json(const nlohmann::json& j, DeliveryManifest& m) { readManifest(j, m); }
void from_json(const nlohmann::ordered_json& j, DeliveryManifest& m) { readManifest(j, m); }

void to_json(nlohmann::ordered_json& j, const ClientStatus& s) {
  j = nlohmann::ordered_json::object();
  j["diskSizeTotal"] = s.DiskSizeTotal;
  j["diskSizeFree"] = s.DiskSizeFree;
  if (s.Assets.empty()) return;
  auto& list = j["assets"] = nlohmann::ordered_json::array();
  for (const AssetProgress& a : s.Assets) {
    list.push_back(nlohmann::ordered_json{{"id", a.Id}, {"bytesCompleted", a.BytesCompleted}});
  }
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
