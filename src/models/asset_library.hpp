// The asset library's answer to a download-link request: where one asset can be fetched again.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace trel::models {

struct AssetLibraryAsset {
  std::string ID;
  std::string Hash;  // base64 SHA-1 text; informative, nobody checks it against the download
  int64_t Size = 0;
  std::string DownloadLink;  // pre-signed URL that answers range requests
  bool operator==(const AssetLibraryAsset&) const = default;
};

// Members "id", "hash", "size", "downloadLink"; unknown ones ignored, missing ones left zero, a
// value of another type throws nlohmann::json::exception (turned into an error by the request
// helper).
void from_json(const nlohmann::json& j, AssetLibraryAsset& a);
void to_json(nlohmann::ordered_json& j, const AssetLibraryAsset& a);

}  // namespace trel::models
