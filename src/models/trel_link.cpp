/*
 * Reads and writes the link service's JSON records and maps each package's names to paths below a
 * destination directory. Parsing runs from usage to asset maps to assets, and writing nests the
 * same way. Final and temporary paths both pass through one containment check, which
 * AllocateFilesIn applies to all assets before it touches the disk and IsFullyCreatedIn applies to
 * each asset before looking it up. CheckUsage and CheckUsageFits are not called from here by the
 * allocation, so a caller has to run them first. The functions share no state beyond the records
 * and the file system.
 */
#include "models/trel_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/unique_fd.hpp"
#include "models/go_json.hpp"

namespace trel::models {
namespace {

// Takes an unsigned char because UTF-8 bytes from 0x80 up would be negative in a signed char and
// pass for control characters.
bool refusedInFolderName(unsigned char c) {
  return c < 0x20 ||
         std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
}

// `folder` joined with `name`, when `name` stays below `folder` and `folder` below `destination`.
base::Result<std::string> below(std::string_view destination, const std::string& folder,
                                std::string_view name, const TrelLinkAsset& asset) {
  std::string joined = base::JoinPath(folder, name);
  // Both levels need checking, since the id part of the folder name is not sanitized: an id of
  // "/.." gives a folder name ending in "-/..", which leads back to the destination itself. The
  // equality test refuses that case.
  if (!base::IsLocalName(name) || !base::WithinDir(folder, joined) ||
      folder == base::CleanPath(destination) || !base::WithinDir(destination, folder)) {
    return base::Fail(
        base::Errorf("refusing asset {}: {} does not stay inside the package folder {}", asset.Id,
                     base::Quote(name), folder));
  }
  return joined;
}

// Creates or sizes the file at `path`, really inside `destination` (never through a link): opened
// in `folder` when it lies directly there, as temporary names do.
base::Status allocate(std::string_view destination, const base::DirInside& folder,
                      const std::string& path, int64_t size) {
  // There is no O_TRUNC, so an existing temporary file keeps its bytes up to the new size and a
  // repeated run does not wipe what was already downloaded.
  constexpr int kFlags = O_RDWR | O_CREAT;
  // An id that holds a slash puts the temporary file in a sub-directory of the package folder;
  // such a path is opened starting from the destination instead of the already open folder.
  TREL_TRY_ASSIGN(const base::UniqueFd fd,
                  base::DirName(path) == folder.Path()
                      ? folder.OpenFile(base::BaseName(path), kFlags, 0644)
                      : base::OpenInside(std::string(destination), path, kFlags, 0644));
  return base::Truncate(fd, path, size);
}

// Any stat failure counts as "not there", so the caller then plans a temporary file for the asset.
bool hasSize(const std::string& path, int64_t size) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

// The marker shows that a query was present: "a/b.mxf?sig=1" becomes "a/b.mxf?REDACTED", while a
// link without "?" is returned unchanged.
std::string withoutQuery(const std::string& url) {
  size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q) + "?REDACTED";
}

}  // namespace

std::string TrelLinkAsset::TempName() const { return Id + ".tmp"; }

std::string SanitizeFolderName(std::string_view name) {
  std::string out;
  for (char c : name) {
    char r = refusedInFolderName(static_cast<unsigned char>(c)) ? '_' : c;
    // Only blanks collapse, not the "_" put in for a refused character: "Film:  A" first becomes
    // "Film_ A" and then "Film__A".
    if (r == ' ' && !out.empty() && out.back() == ' ') continue;
    out += r;
  }
  std::replace(out.begin(), out.end(), ' ', '_');
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.size() > kMaxFolderNameBytes) {
    // Cut before a character, not inside one: continuation bytes of UTF-8 are 10xxxxxx.
    size_t cut = kMaxFolderNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    // With 219 ASCII bytes followed by a two-byte character, byte 220 is a continuation byte, so
    // the cut moves back to 219 and drops the whole character.
    out.resize(cut);
  }
  return out.empty() ? "untitled" : out;
}

std::string TrelLinkAssetMap::FolderName() const {
  // Only the annotation text is sanitized; the id part goes in as it came and is left to the check
  // in `below`.
  return SanitizeFolderName(AnnotationText) + "-" + Id.substr(0, Id.find('-'));
}

std::string TrelLinkAssetMap::DirPath(std::string_view destination) const {
  return base::JoinPath(destination, FolderName());
}

base::Result<std::string> TrelLinkAssetMap::Location(std::string_view destination,
                                                     const TrelLinkAsset& asset) const {
  return below(destination, DirPath(destination), asset.Path, asset);
}

base::Result<std::string> TrelLinkAssetMap::TempPath(std::string_view destination,
                                                     const TrelLinkAsset& asset) const {
  return below(destination, DirPath(destination), asset.TempName(), asset);
}

std::vector<TrelLinkAsset> TrelLinkAssetMap::SortedAssets() const {
  std::vector<TrelLinkAsset> sorted = Assets;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.Size < b.Size; });
  return sorted;
}

base::Status TrelLinkAssetMap::AllocateFilesIn(std::string_view destination) const {
  // Every name is checked before the first file is made, so a refused one leaves nothing behind.
  std::vector<std::pair<std::string, int64_t>> files;
  // The final location is checked too: a download that could never be put in place is not begun.
  for (const TrelLinkAsset& asset : Assets) {
    TREL_TRY_ASSIGN(auto path, TempPath(destination, asset));
    TREL_TRY_ASSIGN(auto location, Location(destination, asset));
    // A file already moved into place by a run that stopped part-way through the renames gets no
    // new temporary file: an empty one would later be renamed over the verified file.
    if (!hasSize(location, asset.Size)) files.emplace_back(std::move(path), asset.Size);
  }
  // Reached only when all names were accepted. The folder is created even when every asset is
  // already in place or the package lists none.
  TREL_TRY(base::MkdirAllInside(std::string(destination), DirPath(destination), 0755));
  TREL_TRY_ASSIGN(const base::DirInside folder,
                  base::DirInside::Open(std::string(destination), DirPath(destination)));
  for (const auto& [path, size] : files) {
    // A failure here leaves the files made so far; the next run opens them again and sets their
    // size anew.
    TREL_TRY(allocate(destination, folder, path, size));
  }
  return base::Ok();
}

// Compares sizes only and never reads content or hashes. A package without assets counts as fully
// created.
base::Result<bool> TrelLinkAssetMap::IsFullyCreatedIn(std::string_view destination) const {
  for (const TrelLinkAsset& asset : Assets) {
    TREL_TRY_ASSIGN(auto path, Location(destination, asset));
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      // Only a missing file means "not yet"; other failures, such as a denied permission, are
      // reported so that they are not mistaken for an unfinished download.
      if (errno == ENOENT) return false;
      return base::Fail(base::SysError("stat", path, errno));
    }
    if (st.st_size != asset.Size) return false;
  }
  return true;
}

base::Status CheckUsage(const TrelLinkUsage& usage) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const TrelLinkAssetMap& map : usage.AssetDetails) {
    for (const TrelLinkAsset& asset : map.Assets) {
      // The key is the pair of ids, so the same asset id may appear in two maps whose ids differ.
      if (!seen.insert({map.Id, asset.Id}).second) {
        return base::Fail(base::Errorf("asset map {} lists asset {} more than once",
                                       base::Quote(map.Id), base::Quote(asset.Id)));
      }
    }
  }
  return base::Ok();
}

base::Status CheckUsageFits(const TrelLinkUsage& usage, std::string_view destination) {
  // If any asset does not fit, the largest does not: one look at the file system, not one per
  // asset.
  const TrelLinkAsset* largest = nullptr;
  for (const TrelLinkAssetMap& map : usage.AssetDetails) {
    for (const TrelLinkAsset& asset : map.Assets) {
      // The strict comparison keeps the first listed asset among equals, and that is the one an
      // error names.
      if (!largest || asset.Size > largest->Size) largest = &asset;
    }
  }
  if (!largest) return base::Ok();
  if (auto fits = base::CheckFits(std::string(destination), largest->Size); !fits)
    return base::Fail(base::Errorf("asset {}: {}", largest->Id, fits.error()));
  return base::Ok();
}

std::string FormatForLog(const TrelLinkUsage& usage) {
  // Doubled braces are fmt's escape for one brace; the closing "]}" pieces are appended as plain
  // text and stay single. A usage without maps prints as "{UsageId:u1 AssetDetails:[]}".
  std::string out = fmt::format("{{UsageId:{} AssetDetails:[", usage.UsageId);
  for (size_t i = 0; i < usage.AssetDetails.size(); ++i) {
    const TrelLinkAssetMap& m = usage.AssetDetails[i];
    out += fmt::format("{}{{Id:{} AnnotationText:{} Size:{} Assets:[", i ? " " : "", m.Id,
                       m.AnnotationText, m.Size);
    for (size_t k = 0; k < m.Assets.size(); ++k) {
      const TrelLinkAsset& a = m.Assets[k];
      out +=
          fmt::format("{}{{Id:{} Path:{} Hash:{} Size:{} Type:{} DownloadLink:{}}}", k ? " " : "",
                      a.Id, a.Path, a.Hash, a.Size, a.Type, withoutQuery(a.DownloadLink));
    }
    out += "]}";
  }
  return out + "]}";
}

void from_json(const nlohmann::json& j, TrelLinkAsset& a) {
  // Clearing first means a null or absent member ends up empty instead of keeping a value from an
  // earlier use of the record.
  a = {};
  if (!gojson::IsRecord(j, "TrelLinkAsset")) return;
  gojson::ReadString(j, "id", a.Id);
  gojson::ReadString(j, "path", a.Path);
  gojson::ReadString(j, "hash", a.Hash);
  gojson::ReadInt64(j, "size", a.Size);
  gojson::ReadString(j, "type", a.Type);
  gojson::ReadString(j, "downloadLink", a.DownloadLink);
}

void from_json(const nlohmann::json& j, TrelLinkAssetMap& m) {
  // The reset also matters for the list: ReadArray appends, so a reused record would otherwise
  // keep its old assets in front of the new ones.
  m = {};
  if (!gojson::IsRecord(j, "TrelLinkAssetMap")) return;
  gojson::ReadString(j, "id", m.Id);
  gojson::ReadString(j, "annotationText", m.AnnotationText);
  gojson::ReadInt64(j, "size", m.Size);
  gojson::ReadArray(j, "assets", m.Assets,
                    [](const nlohmann::json& e) { return e.get<TrelLinkAsset>(); });
}

void from_json(const nlohmann::json& j, TrelLinkUsage& u) {
  u = {};
  if (!gojson::IsRecord(j, "TrelLinkUsage")) return;
  gojson::ReadString(j, "usageId", u.UsageId);
  gojson::ReadArray(j, "assetDetails", u.AssetDetails,
                    [](const nlohmann::json& e) { return e.get<TrelLinkAssetMap>(); });
}

void from_json(const nlohmann::json& j, TrelLinkUsageCreated& u) {
  u = {};
  if (!gojson::IsRecord(j, "TrelLinkUsageCreated")) return;
  gojson::ReadString(j, "usageId", u.UsageId);
}

void to_json(nlohmann::ordered_json& j, const TrelLinkAsset& a) {
  // nlohmann builds an object from a list whose items are all pairs starting with a string, and
  // ordered_json keeps the members in the order written here.
  j = {{"id", a.Id},     {"path", a.Path}, {"hash", a.Hash},
       {"size", a.Size}, {"type", a.Type}, {"downloadLink", a.DownloadLink}};
}

void to_json(nlohmann::ordered_json& j, const TrelLinkAssetMap& m) {
  // The vector is converted element by element through the asset's own to_json; an empty one is
  // written as [], not null.
  j = {{"id", m.Id}, {"annotationText", m.AnnotationText}, {"size", m.Size}, {"assets", m.Assets}};
}

void to_json(nlohmann::ordered_json& j, const TrelLinkUsage& u) {
  j = {{"usageId", u.UsageId}, {"assetDetails", u.AssetDetails}};
}

}  // namespace trel::models
