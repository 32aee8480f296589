// Repairs one asset file of a local package by downloading it again from the asset library.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/retry.hpp"
#include "log/logger.hpp"
#include "ranger/byte_range.hpp"

namespace trel::verify {

inline constexpr int kFixParallelism = 8;

struct FixOptions {
  std::string AssetID;  // the bare UUID the library knows the asset by
  std::string Path;     // the local file to rewrite (absolute)
  std::string Host;     // base URL of the asset library's API
  std::string Token;    // bearer token for the library; never logged
  log::Logger Logger = log::Logger::Discard();
  int64_t ChunkSize = 0;  // bytes per range request; 0 or less: ranger::kChunkSize (16 MiB)
  int Parallelism = 0;    // range requests at once; 0 or less: kFixParallelism
  // Back-off of each chunk's retry client; tests shorten it.
  helpers::http::RetryOptions Retry;
};

// Clears the file's hash cache attribute (a failure is only a warning), asks the library at
// GET {Host}/asset/{AssetID}/download-url for the asset's size and link, rewrites every chunk of
// the file from the link with range requests, and cuts the file to the library's size. Errors:
// "could not make the asset library URL, error: <cause>" (Host does not parse; nothing is sent),
// "could not fetch asset library data, error: <cause>", every failed chunk's "could not download
// chunk <range>, error: <cause>" joined one per line (after all chunks ended), and "could not
// truncate the file to the correct size, error: <cause>". After a failure the failed chunks' bytes
// are undefined.
base::Status Fix(const base::Context& ctx, const FixOptions& opts);

namespace detail {
// {host}/asset/{assetID}/download-url, the id escaped as one path segment; fails with Go's parse
// error when `host` is not a URL.
base::Result<std::string> AssetLibraryURL(const std::string& host, const std::string& assetID);
}  // namespace detail

}  // namespace trel::verify
