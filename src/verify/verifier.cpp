/*
 * Walks a package from its asset map to the packing lists marked in it, and from each list to the
 * files it names, comparing size and then hash with the listed values. Verify parses the asset map
 * into a PackageView and takes the packing lists one after another; verifyPackingList spreads one
 * list's assets over a pool, where verifyAsset judges a single file. Mismatches and errors stay
 * apart throughout: a mismatch is a value that is collected while the check goes on, an error ends
 * it. Tasks share only the view, which they read, and a failure list guarded by a mutex.
 */
#include "verify/verifier.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/tasks.hpp"
#include "helpers/asset_map.hpp"
#include "helpers/hash.hpp"
#include "models/dcp.hpp"

namespace trel::verify {
namespace {

const base::Error ErrChunkList = base::Error::New("chunk list should have exactly one chunk");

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

// Gives nullopt for a match, a failure for a mismatch, and an error for what must end the check.
// The steps go from cheap to costly (lookup, stat, size, stored hash, content), so a file of the
// wrong size is never read.
base::Result<std::optional<VerificationFailure>> verifyAsset(const PackageView& pkg,
                                                             const models::PKLAsset& listed,
                                                             const log::Logger& pklLog) {
  // Made before the first return so that it is in scope on every way out: a cached or short file
  // adds no bytes itself, yet must still count in full.
  log::ProgressPart progress(pkg.progress, listed.Size);
  auto entry = pkg.index.find(listed.ID);
  if (entry == pkg.index.end()) {
    return base::Fail(
        base::Error::New(fmt::format("asset {} is not listed in the assetmap", listed.ID)));
  }
  // Calling front() on an empty vector is undefined, so this check has to come before it.
  if (entry->second.ChunkList.empty()) {
    return base::Fail(
        base::Error::New(fmt::format("asset {} has no chunk in the assetmap", listed.ID)));
  }
  const std::string& rel = entry->second.ChunkList.front().Path;
  auto path = packagePath(pkg.dir, listed.ID, rel);
  if (!path) return base::Fail(path.error());

  log::Logger logger = pklLog.With(
      {{"assetID", listed.ID}, {"assetPath", *path}, {"hash", listed.Hash}, {"size", listed.Size}});
  logger.Info("asset.check");
  struct stat st {};
  // Kind starts as kHash, its default; the branches for type and size overwrite it, and the hash
  // branch leaves it alone.
  VerificationFailure failure{failureID(listed.ID), rel, "", "", listed.Size, listed.Hash};
  // stat follows links, so the type and size judged below are those of the target.
  if (::stat(path->c_str(), &st) != 0) {
    // errno is read at once, before the logger or any other call can change it.
    base::Error err = base::SysError("stat", *path, errno);
    logger.Error("asset.size.error", {{"error", err}});
    if (!base::Is(err, base::ErrNotExist)) return base::Fail(err);
    failure.Kind = FailureKind::kMissing;
    failure.Expected = fmt::format("Size: {}", listed.Size);
    failure.Actual = "missing";
    // Wrapping keeps the system's text and the cause, so base::Is still finds ErrNotExist, and
    // adds the asset for callers that list it.
    return base::Fail(base::Error::Wrap(err.What(), {err}, MissingAsset{std::move(failure)}));
  }
  // A FIFO or a device is never opened: reading it could wait for ever or never end.
  if (!S_ISREG(st.st_mode)) {
    logger.Info("asset.type.mismatch", {{"error", "not a regular file"}});
    failure.Kind = FailureKind::kMissing;
    failure.Expected = "regular file";
    failure.Actual = "not a regular file";
    return failure;
  }
  int64_t size = st.st_size;
  if (size != listed.Size) {
    logger.Info("asset.size.mismatch", {{"calculated", size}});
    failure.Kind = FailureKind::kSize;
    failure.Expected = fmt::format("Size: {}", listed.Size);
    failure.Actual = fmt::format("Size: {}", size);
    return failure;
  }
  logger.Info("asset.size.match", {{"calculated", size}});
  // Quick mode leaves here, before the attribute or the content is touched.
  if (pkg.opts.Quick) return std::nullopt;

  // A stored hash counts only if it equals the listed one; any other value falls through to a full
  // read, as does IgnoreCache.
  if (auto cached = helpers::GetStoredHash(*path);
      cached && *cached == listed.Hash && !pkg.opts.IgnoreCache) {
    logger.Info("asset.hash.match.cached", {{"hash", *cached}});
    return std::nullopt;
  }
  auto hash = helpers::HashFile(*path, [&progress](int64_t n) { progress.Add(n); });
  if (!hash) return base::Fail(hash.error());
  if (*hash != listed.Hash) {
    logger.Info("asset.hash.mismatch", {{"calculated", *hash}});
    failure.Expected = listed.Hash;
    failure.Actual = *hash;
    return failure;
  }
  // Reached only when the computed hash equals the listed one. If storing fails the asset still
  // passes, and a later run has to read the file again.
  if (auto stored = helpers::SetStoredHash(*path, *hash); stored) {
    logger.Info("asset.hash.stored", {{"hash", *hash}});
  } else {
    logger.Info("asset.hash.store.error", {{"error", stored.error()}});
  }
  logger.Info("asset.hash.match", {{"actual", *hash}});
  return std::nullopt;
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
  // The whole list is announced before its first task starts, so the total does not grow while its
  // assets are checked.
  for (const models::PKLAsset& a : pkl->AssetList) pkg.progress.AddWork(a.Size, 1);

  std::mutex mu;
  std::vector<VerificationFailure> found;
  const auto& listed = pkl->AssetList;
  // The tasks hold references to locals, and found is read without the lock afterwards, so this
  // relies on ForEachIndex returning only once no task is running.
  auto checked =
      base::ForEachIndex(listed.size(), pkg.opts.Parallelism, base::ErrorPolicy::kFirst,
                         [&](size_t i) -> base::Status {
                           TREL_TRY_ASSIGN(auto failure, verifyAsset(pkg, listed[i], pklLog));
                           if (failure) {
                             std::lock_guard lock(mu);
                             // With several tasks the failures stand in the order the checks
                             // finished, not in the order of the packing list.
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
  // An empty Progress in quick mode turns off both AddWork and the ProgressPart of each asset,
  // with no test of Quick there.
  PackageView pkg{opts, *dir, assetMap->IDMap(), opts.Quick ? log::Progress() : opts.Progress};
  for (const models::Asset& entry : assetMap->AssetList) {
    if (!entry.IsPKL()) continue;
    // The result's own vector is passed in, so failures of earlier lists are already in place if
    // this one ends in an error.
    if (auto st = verifyPackingList(pkg, entry, logger, result.failures); !st) {
      result.error = st.error();
      return result;
    }
  }
  // Logged only when every packing list was completed; an error has returned before this point. A
  // map without packing lists counts as a success.
  logger.Info(result.failures.empty() ? "dcp.verify.success" : "dcp.verify.failed");
  return result;
}

}  // namespace trel::verify
