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

// What is wrong with an asset: no file where the asset map puts it, something that is not a
// regular file there (after following links: a FIFO, a device, a folder), the wrong size, or the
// wrong content.
enum class FailureKind { kMissing, kType, kSize, kHash };

// One mismatching asset. For a size mismatch Expected/Actual read "Size: <bytes>"; for a hash
// mismatch they hold the listed and the computed base64 SHA-1 texts; for a missing file "Size:
// <listed bytes>" and "missing"; for a path that is not a regular file "regular file" and "not a
// regular file".
struct VerificationFailure {
  std::string AssetID;  // the third colon-separated field of the listed Id (the bare UUID)
  // Values from the package's documents are as written but for white space around them (and, in a
  // hash, inside it), which the schemas do not count.
  std::string Path;  // the asset-map chunk Path, relative to the package, as written
  std::string Expected;
  std::string Actual;
  // What the packing list says of the asset, which a repair must produce.
  int64_t ListedSize = 0;
  std::string ListedHash;
  FailureKind Kind = FailureKind::kHash;
  int64_t FoundSize = 0;  // the file's size, for a size failure

  bool operator==(const VerificationFailure&) const = default;
};

// Failures found, and the error that stopped the check (then `failures` holds only those of
// packing lists completed before it). No failures and no error: the package is good.
struct VerifyResult {
  std::vector<VerificationFailure> failures;
  std::optional<base::Error> error;
};

// Verifies the package of `opts.PackageDir`: every asset of every packing list, a missing one
// being a failure like any other. Ids are matched in either letter case. Errors: no asset map
// ("could not find assetmap at <text>, error: <cause>"), unreadable asset map or packing list (one
// that is not a regular file is never opened: "read <path>: not a regular file"), an asset map
// that marks no entry a packing list ("asset map names no packing list"), an asset-map entry of a
// packing list without exactly one chunk, an asset file that cannot be read, an asset the asset
// map does not place (no entry, no chunk), or a chunk path that is absolute or leads out of the
// package (such a path is never opened).
VerifyResult Verify(const VerifyOptions& opts);

}  // namespace trel::verify
