// Checks a package on disk against its own packing lists: presence, size and (unless quick) the
// SHA-1 hash of every listed asset, remembering confirmed hashes in the hash cache attribute.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "log/logger.hpp"
#include "log/progress.hpp"

namespace trel::verify {

struct VerifyOptions {
  std::string PackageDir;  // as given; made absolute by Verify
  bool Quick = false;      // presence and size only: no content, no attribute is read
  log::Logger Logger = log::Logger::Discard();
  int Parallelism = 0;  // asset checks at once; 0 or less means 1
  bool IgnoreCache = false;
  // Counts the listed bytes and files of a full check as they are checked; quick checks count
  // nothing.
  log::Progress Progress;
};

// What is wrong with an asset: no regular file where the asset map puts it (a missing file, a
// FIFO, a device, a folder), the wrong size, or the wrong content.
enum class FailureKind { kMissing, kSize, kHash };

// One mismatching asset. For a size mismatch Expected/Actual read "Size: <bytes>"; for a hash
// mismatch they hold the listed and the computed base64 SHA-1 texts; for a path that is not a
// regular file (after following links: a FIFO, a device, a folder) "regular file" and "not a
// regular file".
struct VerificationFailure {
  std::string AssetID;  // the third colon-separated field of the listed Id (the bare UUID)
  std::string Path;     // the asset-map chunk Path, relative to the package, as written
  std::string Expected;
  std::string Actual;
  // What the packing list says of the asset, which a repair must produce.
  int64_t ListedSize = 0;
  std::string ListedHash;
  FailureKind Kind = FailureKind::kHash;

  bool operator==(const VerificationFailure&) const = default;
};

// Carried by the error of a check that stopped at an asset file that does not exist (reach it with
// base::As<MissingAsset>): the asset as a failure of kind kMissing, Expected "Size: %d" with the
// listed size and Actual "missing". The error's text is the operating system's.
struct MissingAsset {
  VerificationFailure failure;
};

// Failures found, and the error that stopped the check (then `failures` holds only those of
// packing lists completed before it). No failures and no error: the package is good.
struct VerifyResult {
  std::vector<VerificationFailure> failures;
  std::optional<base::Error> error;
};

// Verifies the package of `opts.PackageDir`. Errors: no asset map ("could not find assetmap at
// <text>, error: <cause>"), unreadable asset map or packing list, an asset-map entry of a packing
// list without exactly one chunk, a missing or unreadable asset file, an asset the asset map does
// not place (no entry, no chunk), or a chunk path that is absolute or leads out of the package
// (such a path is never opened).
VerifyResult Verify(const VerifyOptions& opts);

}  // namespace trel::verify
