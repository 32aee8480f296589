#include "verify/fixer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/tasks.hpp"
#include "helpers/chunk_download.hpp"
#include "helpers/hash.hpp"
#include "helpers/json_request.hpp"
#include "helpers/url.hpp"
#include "models/asset_library.hpp"
#include "ranger/byte_range.hpp"

namespace trel::verify {

namespace http = helpers::http;

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first malformed percent escape outside the query ("%zz", "%4" or "%"), as Go's URL parser
// reports it; the query is not decoded when a URL is parsed, so it is not checked.
std::optional<std::string> badEscape(std::string_view url) {
  const size_t query = url.find('?');
  const size_t fragment = url.find('#', query == std::string_view::npos ? 0 : query);
  for (size_t i = 0; i < url.size(); i++) {
    if (url[i] != '%' || (i > query && i < fragment)) continue;
    if (i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2])) continue;
    return std::string(url.substr(i, 3));
  }
  return std::nullopt;
}

// A record the repair may follow: it has a link, and the size the packing list gives (an empty or
// zero answer would otherwise cut the asset to nothing and call it fixed), and the file system
// can hold that size.
base::Status checkRecord(const FixOptions& opts, const std::string& root,
                         const models::AssetLibraryAsset& asset) {
  if (asset.DownloadLink.empty()) {
    return base::Fail(
        base::Errorf("the asset library gave no download link for asset {}", opts.AssetID));
  }
  if (opts.ExpectedSize && asset.Size != *opts.ExpectedSize) {
    return base::Fail(base::Errorf(
        "the asset library gives asset {} a size of {} bytes, the packing list {} bytes",
        opts.AssetID, asset.Size, *opts.ExpectedSize));
  }
  return base::CheckFits(root, asset.Size);
}

// The repaired file must be what the packing list describes before the repair counts.
base::Status checkRepaired(const FixOptions& opts) {
  if (opts.ExpectedHash.empty()) return base::Ok();
  TREL_TRY_ASSIGN(const std::string got, helpers::HashFile(opts.Path));
  if (got == opts.ExpectedHash) return base::Ok();
  (void)helpers::ForgetHash(opts.Path);  // cleared before the repair; gone whoever set it since
  return base::Fail(
      base::Errorf("hash mismatch after repair: expected {}, got {}", opts.ExpectedHash, got));
}

// Cuts the file, reached only below `root`, to `size`.
base::Status truncateInside(const std::string& root, const std::string& path, int64_t size) {
  TREL_TRY_ASSIGN(const base::UniqueFd fd, base::OpenInside(root, path, O_WRONLY));
  return base::Truncate(fd, path, size);
}

// Rewrites every chunk of `asset` into `path`, `parallelism` at once, and collects every failure.
base::Status downloadChunks(const FixOptions& opts, const std::string& root,
                            const log::Logger& logger, const models::AssetLibraryAsset& asset,
                            int64_t chunkSize, int parallelism, log::ProgressPart& progress) {
  // Chunks do not observe the caller's context: a repair that started runs to its end, so that no
  // chunk is left half written by a cancellation.
  base::BoundedPool pool(parallelism, base::ErrorPolicy::kCollectAll);
  for (const ranger::ByteRange& range : ranger::ChunkPlan(asset.Size, chunkSize)) {
    pool.Submit([&opts, &root, &asset, &progress, logger, range]() -> base::Status {
      const log::Logger chunkLogger = logger.With({{"range", range.Header()}});
      auto client = http::NewRetryClient(http::DefaultClient(), 3, opts.Retry);
      auto st = helpers::DownloadChunkToFile(*client, asset.DownloadLink, range.From, range.To,
                                             range.Index, opts.Path, root,
                                             [&progress](int64_t n) { progress.Add(n); });
      if (!st) {
        chunkLogger.Error("fix.chunk.download.failed", {{"error", st.error()}});
        return base::Fail(
            base::Errorf("could not download chunk {}, error: {}", range.Header(), st.error()));
      }
      chunkLogger.Info("fix.chunk.download.success");
      return base::Ok();
    });
  }
  return pool.Wait();
}

base::Status refuse(const log::Logger& logger, const FixOptions& opts, const base::Error& why) {
  logger.Error("fix.refused", {{"error", why}});
  return base::Fail(base::Errorf("could not repair asset {}, error: {}", opts.AssetID, why));
}

}  // namespace

namespace detail {

base::Result<std::string> AssetLibraryURL(const std::string& host, const std::string& assetID) {
  if (auto bad = badEscape(host)) {
    return base::Fail(
        base::Errorf("parse {}: invalid URL escape {}", base::Quote(host), base::Quote(*bad)));
  }
  if (auto req = http::NewRequest(base::Context::Background(), "GET", host); !req)
    return base::Fail(req.error());
  return helpers::JoinURLPath(host, {"asset", helpers::PathSegment(assetID), "download-url"});
}

}  // namespace detail

base::Status Fix(const base::Context& ctx, const FixOptions& opts) {
  const int64_t chunkSize = opts.ChunkSize > 0 ? opts.ChunkSize : ranger::kChunkSize;
  const int parallelism = opts.Parallelism > 0 ? opts.Parallelism : kFixParallelism;
  const log::Logger logger =
      opts.Logger.With({{"asset", opts.AssetID}, {"path", opts.Path}, {"chunkSize", chunkSize}});
  logger.Info("fix.asset", {{"host", helpers::RedactURL(opts.Host)}});

  // Before any byte changes: a repair that fails half-way must not leave the old hash trusted.
  if (auto st = helpers::ForgetHash(opts.Path); !st) {
    logger.Warn("fix.hash.cache.clear.failed", {{"error", st.error()}});
  } else {
    logger.Info("fix.hash.cache.cleared");
  }
  // A size no file can have: no download could ever make the asset what its packing list says.
  if (opts.ExpectedSize && *opts.ExpectedSize < 0) {
    return refuse(
        logger, opts,
        base::Errorf("the packing list gives it a negative size ({} bytes)", *opts.ExpectedSize));
  }

  auto url = detail::AssetLibraryURL(opts.Host, opts.AssetID);
  if (!url) {
    logger.Error("fix.url.error", {{"error", url.error()}});
    return base::Fail(base::Errorf("could not make the asset library URL, error: {}", url.error()));
  }

  logger.Info("fix.fetch", {{"asset", opts.AssetID}, {"url", helpers::RedactURL(*url)}});
  auto asset = helpers::makeRequest<models::AssetLibraryAsset>(
      ctx, "GET", *url, {{"Authorization", "Bearer " + opts.Token}});
  if (!asset) {
    logger.Error("fix.fetch.error", {{"error", asset.error()}});
    return base::Fail(base::Errorf("could not fetch asset library data, error: {}", asset.error()));
  }
  logger.Info("fix.fetch.success", {{"size", asset->Size}, {"hash", asset->Hash}});

  const std::string root = opts.PackageDir.empty() ? base::DirName(opts.Path) : opts.PackageDir;
  // Nothing is requested or written for a record that cannot be right, or for a file that is not
  // really a regular file inside the package.
  base::Status usable = checkRecord(opts, root, *asset);
  // Without a package the file's own folder is the caller's to trust, and made when missing.
  if (usable && opts.PackageDir.empty()) usable = base::MkdirAll(root, 0755);
  if (usable) usable = base::MkdirAllInside(root, base::DirName(opts.Path), 0755);
  if (usable) {
    if (auto target = base::OpenInside(root, opts.Path, O_RDWR | O_CREAT, 0644); !target)
      usable = base::Fail(target.error());
  }
  if (!usable) return refuse(logger, opts, usable.error());

  opts.Progress.AddWork(asset->Size, 1);
  log::ProgressPart progress(opts.Progress, asset->Size);
  if (auto st = downloadChunks(opts, root, logger, *asset, chunkSize, parallelism, progress); !st)
    return st;

  if (auto st = truncateInside(root, opts.Path, asset->Size); !st) {
    logger.Error("fix.size.truncation.failed", {{"error", st.error()}});
    return base::Fail(
        base::Errorf("could not truncate the file to the correct size, error: {}", st.error()));
  }
  if (auto st = checkRepaired(opts); !st) {
    logger.Error("fix.verify.failed", {{"error", st.error()}});
    return st;
  }
  logger.Info("fix.success");
  return base::Ok();
}

}  // namespace trel::verify
