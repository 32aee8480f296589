// Repairs one asset file of a local package by downloading it again from the asset library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/retry.hpp"
#include "log/logger.hpp"
#include "log/progress.hpp"
#include "ranger/byte_range.hpp"

namespace trel::verify {

inline constexpr int kFixParallelism = 8;

struct FixOptions {
  std::string AssetID;  // the bare UUID the library knows the asset by
  std::string Path;     // the local file to rewrite (absolute)
  // The directory Path must really stay inside (the package); "": Path's own folder.
  std::string PackageDir;
  // The packing list's size of the asset; not known when unset. A negative size describes no file:
  // the repair is refused.
  std::optional<int64_t> ExpectedSize;
  std::string ExpectedHash;  // the packing list's hash; "": the repaired file is not checked
  std::string Host;          // base URL of the asset library's API
  std::string Token;         // bearer token for the library; never logged
  log::Logger Logger = log::Logger::Discard();
  int64_t ChunkSize = 0;  // bytes per range request; 0 or less: ranger::kChunkSize (16 MiB)
  int Parallelism = 0;    // range requests at once; 0 or less: kFixParallelism
  // Back-off of each chunk's retry client; tests shorten it.
  helpers::http::RetryOptions Retry;
  // Counts the asset's bytes as its chunks are rewritten.
  log::Progress Progress;
};

// Clears the file's cached hash (a failure to clear one that is there is only a warning), asks the
// library at GET {Host}/asset/{AssetID}/download-url for the asset's size and link, rewrites every
// chunk of the file from the link with range requests, cuts the file to the library's size and,
// with an ExpectedHash, hashes it again. Errors: "could not make the asset library URL, error:
// <cause>" (Host does not parse; nothing is sent), "could not fetch asset library data, error:
// <cause>", "could not repair asset <id>, error: <cause>" before anything is requested (a negative
// ExpectedSize) or written (a record without a link, a size other than ExpectedSize, a size the
// file system cannot hold, a Path that is not a regular file really inside PackageDir), every
// failed chunk's "could not download chunk <range>, error: <cause>" joined one per line (after all
// chunks ended), "could not truncate the file to the correct size, error: <cause>", and "hash
// mismatch after repair: expected <hash>, got <hash>". After a failure of the chunks the failed
// chunks' bytes are undefined.
base::Status Fix(const base::Context& ctx, const FixOptions& opts);

namespace detail {
// {host}/asset/{assetID}/download-url, the id escaped as one path segment; fails with Go's parse
// error when `host` is not a URL.
base::Result<std::string> AssetLibraryURL(const std::string& host, const std::string& assetID);
}  // namespace detail

}  // namespace trel::verify
