/*
 * Converts one asset's download record from and to JSON, resetting the target before reading so
 * that no field keeps an earlier value.
 */
#include "models/asset_library.hpp"

#include "models/go_json.hpp"

namespace trel::models {

void from_json(const nlohmann::json& j, AssetLibraryAsset& a) {
  a = AssetLibraryAsset{};
  if (!gojson::IsRecord(j, "AssetLibraryAsset")) return;
  gojson::ReadString(j, "id", a.ID);
  gojson::ReadString(j, "hash", a.Hash);
  gojson::ReadInt64(j, "size", a.Size);
  gojson::ReadString(j, "downloadLink", a.DownloadLink);
}

// The ordered type writes the members in the order listed here.
void to_json(nlohmann::ordered_json& j, const AssetLibraryAsset& a) {
  j = nlohmann::ordered_json{
      {"id", a.ID}, {"hash", a.Hash}, {"size", a.Size}, {"downloadLink", a.DownloadLink}};
}

}  // namespace trel::models
