// The records of the link service (a TrelLink's usage, its packages and their files) and the rules
// that turn them into folders and files under a destination directory.
//
// Names in these records come from outside: an asset's path and id, and the id part of a folder
// name, are only ever used as names below their folder; a value that would lead elsewhere is
// refused with an error naming the asset, before anything is written for it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::models {

struct TrelLinkAsset {
  std::string Id;
  std::string Path;  // relative to the package folder; may hold sub-directories
  std::string Hash;  // base64 SHA-1 text
  int64_t Size = 0;
  std::string Type;
  std::string DownloadLink;  // pre-signed URL that serves range requests

  // The id followed by ".tmp": the file the link operator downloads into, in the package folder.
  std::string TempName() const;
};

struct TrelLinkAssetMap {
  std::string Id;
  std::string AnnotationText;
  int64_t Size = 0;
  std::vector<TrelLinkAsset> Assets;

  // SanitizeFolderName(AnnotationText), a dash, and the id up to its first dash (all of it when it
  // has none): "My Film: Part 2" with id "0f3a92c1-7d2e-..." gives "My_Film__Part_2-0f3a92c1".
  std::string FolderName() const;
  // `destination` joined with FolderName().
  std::string DirPath(std::string_view destination) const;
  // The package folder joined with the asset's path, or an error when that is not a name below
  // the package folder (or the folder is not below `destination`).
  base::Result<std::string> Location(std::string_view destination,
                                     const TrelLinkAsset& asset) const;
  // The package folder joined with the asset's TempName(), checked as Location is.
  base::Result<std::string> TempPath(std::string_view destination,
                                     const TrelLinkAsset& asset) const;
  // The assets by ascending size, keeping the listed order among equal sizes.
  std::vector<TrelLinkAsset> SortedAssets() const;
  // Creates DirPath with its ancestors (0755), then each asset's TempName() file (0644) when
  // missing, sized to the asset's size (grown or cut); an asset whose file is already at its
  // Location with its size gets none. Every name is checked first, and nothing is written through
  // a link that leads out of `destination`. The first failure is returned.
  base::Status AllocateFilesIn(std::string_view destination) const;
  // True when every asset's file exists at its Location with exactly the asset's size; false at
  // the first one that is missing or of another size; another failure to look one up is an error.
  base::Result<bool> IsFullyCreatedIn(std::string_view destination) const;
};

struct TrelLinkUsage {
  std::string UsageId;
  std::vector<TrelLinkAssetMap> AssetDetails;
};

// The answer of the usage-creation call.
struct TrelLinkUsageCreated {
  std::string UsageId;
};

// Replaces < > : " / \ | ? * and control characters 0x00-0x1F by "_", then each run of blanks by
// one "_", strips trailing blanks and dots, cuts to at most 220 bytes (before a UTF-8 character,
// never inside one); "untitled" when nothing is left.
std::string SanitizeFolderName(std::string_view name);
inline constexpr size_t kMaxFolderNameBytes = 220;

// Progress is kept per asset map id and asset id: a usage that lists the same asset id twice in one
// asset map (or in two maps of the same id) cannot be followed and is refused, before anything is
// written, with "asset map <id quoted> lists asset <id quoted> more than once".
base::Status CheckUsage(const TrelLinkUsage& usage);
// Before any file is made or any chunk asked for: every asset's size fits the file system of
// `destination` (base::CheckFits), naming the largest asset when one does not.
base::Status CheckUsageFits(const TrelLinkUsage& usage, std::string_view destination);

// The usage as the logs show it, field by field; download links lose their query (the
// signature that grants access) so that a log never hands the files out.
std::string FormatForLog(const TrelLinkUsage& usage);

void from_json(const nlohmann::json& j, TrelLinkAsset& a);
void from_json(const nlohmann::json& j, TrelLinkAssetMap& m);
void from_json(const nlohmann::json& j, TrelLinkUsage& u);
void from_json(const nlohmann::json& j, TrelLinkUsageCreated& u);
// Members in the service's order (the simulator serves these).
void to_json(nlohmann::ordered_json& j, const TrelLinkAsset& a);
void to_json(nlohmann::ordered_json& j, const TrelLinkAssetMap& m);
void to_json(nlohmann::ordered_json& j, const TrelLinkUsage& u);

}  // namespace trel::models
