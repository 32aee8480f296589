#include "verify/verifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "helpers/asset_map.hpp"
#include "helpers/hash.hpp"
#include "models/dcp.hpp"

namespace trel::verify {
namespace {

const base::Error ErrChunkList = base::Error::New("chunk list should have exactly one chunk");
const base::Error ErrNoPackingList = base::Error::New("asset map names no packing list");

// Everything a check of one packing list's assets shares; read-only while its tasks run.
struct PackageView {
  // Borrowed, not copied: the options must outlive the view, which holds because the view is a
  // local of Verify.
  const VerifyOptions& opts;
  std::string dir;  // absolute package directory
  // Searched with the Id exactly as the packing list gives it, prefix included; failureID shortens
  // it only for reports.
  std::map<std::string, models::Asset> index;
  log::Progress progress;  // empty in quick mode
};

// XML white space (the blanks a schema's collapse rule removes).
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A hash or an identifier as the schema reads it: white space around a base64 text (and inside
// it) is no part of it, and an identifier holds none.
std::string withoutBlanks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!isBlank(c)) out += c;
  }
  return out;
}

// An identifier's look-up key: UUIDs are the same in either letter case.
std::string idKey(std::string_view id) { return base::ToLower(withoutBlanks(id)); }

// Each entry by its id's key (see idKey); of entries sharing one the later in document order wins.
std::map<std::string, models::Asset> indexOf(const models::AssetMap& assetMap) {
  std::map<std::string, models::Asset> index;
  for (const models::Asset& a : assetMap.AssetList) index.insert_or_assign(idKey(a.ID), a);
  return index;
}

// The chunk paths of an asset map come from outside: one that is absolute or climbs out of the
// package is refused before anything is opened or written through it.
base::Result<std::string> packagePath(const std::string& dir, const std::string& id,
                                      const std::string& rel) {
  // The path is judged as written, before it is joined to dir, so "a/../../outside.mxf" is refused
  // just like "../outside.mxf".
  if (!base::IsLocalName(rel)) {
    return base::Fail(base::Error::New(
        fmt::format("asset-map entry {}: path {} is absolute or leads out of the package directory",
                    id, base::Quote(rel))));
  }
  return base::JoinPath(dir, rel);
}

// The bare UUID of "urn:uuid:<uuid>": the third colon-separated field, or the whole id when it has
// fewer fields.
std::string failureID(const std::string& id) {
  // For "urn:uuid:12ab" the colons are at 3 and 8 and there is no third, so the text from 9 to the
  // end is returned; for "a:b:c:d" the third colon at 5 cuts the result to "c".
  size_t first = id.find(':');
  if (first == std::string::npos) return id;
  size_t second = id.find(':', first + 1);
  if (second == std::string::npos) return id;
  size_t third = id.find(':', second + 1);
  return id.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
}

// The asset's file as found: its state and, for a full check of a regular file, the open file that
// state is of.
struct Found {
  struct stat st {};
  base::UniqueFd fd;
};

// Looked up first, so that a FIFO or a device is never opened (opening one could wait for ever or
// act on the device); a full check then opens the file without waiting and takes its state from
// the open file, so that the size, the cache and the hash all concern the same file.
base::Result<Found> findFile(const std::string& path, bool open) {
  Found found;
  if (::stat(path.c_str(), &found.st) != 0) return base::Fail(base::SysError("stat", path, errno));
  if (!open || !S_ISREG(found.st.st_mode)) return found;
  TREL_TRY_ASSIGN(found.fd, base::Open(path, O_RDONLY | O_NONBLOCK));
  if (::fstat(found.fd.get(), &found.st) != 0)
    return base::Fail(base::SysError("stat", path, errno));
  return found;
}

// The content check of a regular file of the listed size: the cache when its stamp vouches for
// the file, else a hash, which is cached when it matches and forgotten when it does not.
base::Result<std::optional<VerificationFailure>> checkContent(const PackageView& pkg,
                                                              const std::string& path, int fd,
                                                              VerificationFailure failure,
                                                              const log::Logger& logger,
                                                              log::ProgressPart& progress) {
  const std::string& listed = failure.ListedHash;
  if (!pkg.opts.IgnoreCache) {
    if (auto cached = helpers::CachedHash(fd, path); cached && *cached == listed) {
      logger.Info("asset.hash.match.cached", {{"hash", *cached}});
      return std::nullopt;
    }
  }
  // Taken before the first byte is read: a write during the hash changes it, and nothing is cached.
  const std::string stamp = helpers::SettledStamp(fd, path).value_or("");
  auto hash = helpers::HashOpenFile(fd, path, [&progress](int64_t n) { progress.Add(n); });
  if (!hash) return base::Fail(hash.error());
  if (*hash != listed) {
    logger.Info("asset.hash.mismatch", {{"calculated", *hash}});
    if (auto forgot = helpers::ForgetHash(path); !forgot)
      logger.Info("asset.hash.clear.error", {{"error", forgot.error()}});
    failure.Expected = listed;
    failure.Actual = *hash;
    return failure;
  }
  if (auto stored = helpers::StoreHash(fd, path, *hash, stamp); stored) {
    logger.Info("asset.hash.stored", {{"hash", *hash}});
  } else {
    logger.Info("asset.hash.store.error", {{"error", stored.error()}});
  }
  logger.Info("asset.hash.match", {{"actual", *hash}});
  return std::nullopt;
}

// What no regular file where the asset map puts the asset comes to.
VerificationFailure notThere(VerificationFailure failure, FailureKind kind) {
  failure.Kind = kind;
  failure.Expected =
      kind == FailureKind::kMissing ? fmt::format("Size: {}", failure.ListedSize) : "regular file";
  failure.Actual = kind == FailureKind::kMissing ? "missing" : "not a regular file";
  return failure;
}

base::Result<std::optional<VerificationFailure>> verifyAsset(const PackageView& pkg,
                                                             const models::PKLAsset& listed,
                                                             const log::Logger& pklLog) {
  const std::string id = withoutBlanks(listed.ID);
  log::ProgressPart progress(pkg.progress, std::max<int64_t>(listed.Size, 0));
  auto entry = pkg.index.find(idKey(id));
  if (entry == pkg.index.end()) {
    return base::Fail(base::Error::New(fmt::format("asset {} is not listed in the assetmap", id)));
  }
  if (entry->second.ChunkList.empty()) {
    return base::Fail(base::Error::New(fmt::format("asset {} has no chunk in the assetmap", id)));
  }
  const std::string& rel = entry->second.ChunkList.front().Path;
  auto path = packagePath(pkg.dir, id, rel);
  if (!path) return base::Fail(path.error());

  const std::string hash = withoutBlanks(listed.Hash);
  log::Logger logger =
      pklLog.With({{"assetID", id}, {"assetPath", *path}, {"hash", hash}, {"size", listed.Size}});
  logger.Info("asset.check");
  const VerificationFailure failure{failureID(id), rel, "", "", listed.Size, hash};
  auto found = findFile(*path, !pkg.opts.Quick);
  if (!found) {
    if (!base::Is(found.error(), base::ErrNotExist)) {
      logger.Error("asset.size.error", {{"error", found.error()}});
      return base::Fail(found.error());
    }
    logger.Info("asset.missing", {{"error", found.error()}});
    return notThere(failure, FailureKind::kMissing);
  }
  // A FIFO or a device is never read: reading it could wait for ever or never end.
  if (!S_ISREG(found->st.st_mode)) {
    logger.Info("asset.type.mismatch", {{"error", "not a regular file"}});
    return notThere(failure, FailureKind::kType);
  }
  // A negative listed size is no size at all: it matches no file.
  const int64_t size = found->st.st_size;
  if (size != listed.Size) {
    logger.Info("asset.size.mismatch", {{"calculated", size}});
    VerificationFailure sized = failure;
    sized.Kind = FailureKind::kSize;
    sized.Expected = fmt::format("Size: {}", listed.Size);
    sized.Actual = fmt::format("Size: {}", size);
    sized.FoundSize = size;
    return sized;
  }
  logger.Info("asset.size.match", {{"calculated", size}});
  if (pkg.opts.Quick) return std::nullopt;
  return checkContent(pkg, *path, found->fd.get(), failure, logger, progress);
}

// Checks the assets of one packing list on a bounded pool; appends its failures to `out` only when
// no task failed.
base::Status verifyPackingList(const PackageView& pkg, const models::Asset& entry,
                               const log::Logger& logger, std::vector<VerificationFailure>& out) {
  if (entry.ChunkList.size() != 1) {
    logger.Error("asset.chunklist.error", {{"error", ErrChunkList}});
    return base::Fail(ErrChunkList);
  }
  auto pklPath = packagePath(pkg.dir, entry.ID, entry.ChunkList.front().Path);
  if (!pklPath) return base::Fail(pklPath.error());
  log::Logger pklLog = logger.With({{"pklID", entry.ID}, {"pklPath", *pklPath}});
  pklLog.Info("pkl.found");
  auto pkl = models::ParseXMLFile<models::PackingList>(*pklPath);
  if (!pkl) {
    pklLog.Error("pkl.parse.error", {{"error", pkl.error()}});
    return base::Fail(base::Errorf("could not parse pkl at {}, error: {}", *pklPath, pkl.error()));
  }
  pklLog.Info("pkl.parsed");
  for (const models::PKLAsset& a : pkl->AssetList)
    pkg.progress.AddWork(std::max<int64_t>(a.Size, 0), 1);

  std::mutex mu;
  std::vector<VerificationFailure> found;
  const auto& listed = pkl->AssetList;
  auto checked =
      base::ForEachIndex(listed.size(), pkg.opts.Parallelism, base::ErrorPolicy::kFirst,
                         [&](size_t i) -> base::Status {
                           TREL_TRY_ASSIGN(auto failure, verifyAsset(pkg, listed[i], pklLog));
                           if (failure) {
                             std::lock_guard lock(mu);
                             found.push_back(std::move(*failure));
                           }
                           return base::Ok();
                         });
  TREL_TRY(checked);
  out.insert(out.end(), found.begin(), found.end());
  return base::Ok();
}

}  // namespace

VerifyResult Verify(const VerifyOptions& opts) {
  VerifyResult result;
  auto dir = base::AbsPath(opts.PackageDir);
  if (!dir) {
    result.error = base::Errorf("could not figure out the dir path for {}, error: {}",
                                opts.PackageDir, dir.error());
    return result;
  }
  log::Logger logger = opts.Logger.With({{"package", *dir}});
  logger.Info("dcp.verify");
  helpers::AssetMapLookup found = helpers::findAssetMap(*dir);
  if (!found.status) {
    logger.Error("assetmap.missing", {{"error", found.status.error()}});
    result.error =
        base::Errorf("could not find assetmap at {}, error: {}", *dir, found.status.error());
    return result;
  }
  logger.Info("assetmap.found", {{"path", found.path}});
  auto assetMap = models::ParseXMLFile<models::AssetMap>(found.path);
  if (!assetMap) {
    logger.Error("assetmap.parse.error", {{"error", assetMap.error()}});
    result.error =
        base::Errorf("could not parse assetmap at {}, error: {}", found.path, assetMap.error());
    return result;
  }
  logger.Info("assetmap.parsed", {{"id", assetMap->ID}});
  PackageView pkg{opts, *dir, indexOf(*assetMap), opts.Quick ? log::Progress() : opts.Progress};
  const auto& entries = assetMap->AssetList;
  if (std::none_of(entries.begin(), entries.end(), [](const auto& e) { return e.IsPKL(); })) {
    // Nothing would be checked: a package whose packing list is not named is not a good one.
    logger.Error("assetmap.pkl.missing", {{"error", ErrNoPackingList}});
    result.error = ErrNoPackingList;
    return result;
  }
  for (const models::Asset& entry : entries) {
    if (!entry.IsPKL()) continue;
    if (auto st = verifyPackingList(pkg, entry, logger, result.failures); !st) {
      result.error = st.error();
      return result;
    }
  }
  logger.Info(result.failures.empty() ? "dcp.verify.success" : "dcp.verify.failed");
  return result;
}

}  // namespace trel::verify
