// The manifest agent's documents: the delivery manifest that the manifest API answers with, and the
// status report the agent posts to it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time_format.hpp"
#include "base/uuid.hpp"

namespace trel::models {

struct AssetInfo {
  int64_t Size = 0;
  std::string Hash;  // base64 SHA-1 text, as in a packing list
  bool operator==(const AssetInfo&) const = default;
};

// One package to assemble: every path inside its folder points at an asset.
struct DeliveryAssetMap {
  std::string Id;
  std::string AnnotationText;
  std::map<std::string, base::Uuid> AssetPaths;  // relative path -> asset UUID
  base::UnixTime DeliveryDeadline;
  base::UnixTime ExpiresOn;
  // Change detection: every field equal, the paths as a set of pairs, times as instants.
  bool operator==(const DeliveryAssetMap&) const = default;
};

struct DeliveryManifest {
  std::string TheatreId;
  std::map<std::string, AssetInfo> Assets;  // canonical lower-case asset UUID -> asset
  std::vector<DeliveryAssetMap> AssetMaps;
  // Change detection: the asset maps compare element by element, in order.
  bool operator==(const DeliveryManifest&) const = default;
};

struct AssetProgress {
  std::string Id;
  uint64_t BytesCompleted = 0;
};

struct ClientStatus {
  uint64_t DiskSizeTotal = 0;
  uint64_t DiskSizeFree = 0;
  std::vector<AssetProgress> Assets;  // "assets" is left out when empty
};

// Bytes of the title kept in a package folder's name.
inline constexpr size_t kFolderTitleBytes = 200;

// The name of a package's folder, shared by the agent that assembles packages and the one that
// ingests them: the title cut to 200 bytes with "/" and " " made "_", then "_" and the first 8
// characters of the id (the whole id when it is shorter).
std::string PackageFolderName(std::string_view title, std::string_view id);

// nlohmann mapping, for the JSON request helper; these throw nlohmann::json::exception on a bad
// document, which the decoders below and the request helper turn into errors.
void from_json(const nlohmann::json& j, DeliveryManifest& m);
void from_json(const nlohmann::ordered_json& j, DeliveryManifest& m);
void to_json(nlohmann::ordered_json& j, const ClientStatus& s);

// Decodes a delivery manifest. Unknown keys are ignored and missing ones (or null) leave zero
// values; a value of the wrong type, an "assetPaths" value that is not a UUID text or a time that
// is not RFC 3339 fails the whole document.
base::Result<DeliveryManifest> DecodeDeliveryManifest(std::string_view json);

// The JSON text of a status report, keys in the documented order.
std::string EncodeClientStatus(const ClientStatus& status);

}  // namespace trel::models
