#include "link/link_downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/tasks.hpp"
#include "helpers/chunk_download.hpp"
#include "helpers/hash.hpp"
#include "helpers/json_request.hpp"
#include "helpers/url.hpp"
#include "ranger/byte_range.hpp"

namespace trel::link {
namespace {

constexpr std::string_view kUsageKey = "usage";
constexpr std::string_view kUsageField = "id";
constexpr std::string_view kVerificationsKey = "verifications";

const std::map<std::string, std::string> kJSONHeaders = {{"Content-Type", "application/json"}};

// An asset of size 0 has no chunks to fetch, so its (empty) content is written here: without it
// the file would never exist and hashing it would fail on every run.
base::Status writeEmptyFile(const std::string& path) {
  TREL_TRY(base::MkdirAll(base::DirName(path), 0755));
  TREL_TRY_ASSIGN(base::UniqueFd fd, base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.Close() != 0) return base::Fail(base::SysError("close", path, errno));
  return base::Ok();
}

int64_t millisecondsSince(base::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
}

}  // namespace

std::string DownloadOptions::dbPath() const { return base::JoinPath(DestinationDir, Link + ".db"); }

LinkDownloader::LinkDownloader(DownloadOptions options, std::unique_ptr<kv::Database> db)
    : options_(std::move(options)),
      logger_(options_.Logger.value_or(log::Logger::Stderr())),
      handle_(std::move(db)),
      db_(*handle_),
      client_(helpers::http::NewCDNClient()) {}

base::Result<std::unique_ptr<LinkDownloader>> NewTrelLinkDownloader(DownloadOptions options) {
  if (options.Link.empty()) return base::Fail(base::Error::New("link is required"));
  if (options.Host.empty()) return base::Fail(base::Error::New("TrelLink API host is required"));
  if (options.DestinationDir.empty())
    return base::Fail(base::Error::New("destination directory is required"));
  if (auto made = base::MkdirAll(options.DestinationDir, 0777); !made) {
    return base::Fail(base::Errorf("failed to create destination directory: {}", made.error()));
  }
  auto db = kv::Database::Open(options.dbPath(),
                               kv::OpenOptions{.LockTimeout = kDownloadLockTimeout, .Mode = 0600});
  if (!db) return base::Fail(base::Errorf("failed to set up database: {}", db.error()));
  return std::unique_ptr<LinkDownloader>(new LinkDownloader(std::move(options), std::move(*db)));
}

base::Result<std::string> LinkDownloader::findUsage(const base::Context& ctx) {
  auto known = db_.HEXISTS(kUsageKey, kUsageField);
  if (!known) return base::Fail(known.error());
  if (*known) return db_.HGET(kUsageKey, kUsageField);

  logger_.Info("creating.usage");
  auto created = helpers::makeRequest<models::TrelLinkUsageCreated>(
      ctx, "POST", helpers::JoinURLPath(options_.Host, {"links", options_.Link, "usage"}),
      kJSONHeaders);
  if (!created) return base::Fail(created.error());
  logger_.Info("created.usage", {{"usage", created->UsageId}});
  if (auto stored = db_.HSET(kUsageKey, kUsageField, created->UsageId); !stored) {
    return base::Fail(
        base::Errorf("failed to store usage {}: {}", created->UsageId, stored.error()));
  }
  return created->UsageId;
}

base::Result<models::TrelLinkUsage> LinkDownloader::Init(const base::Context& ctx) {
  logger_ = logger_.With({{"link", options_.Link}});
  logger_.Info("finding.usage");
  auto usageId = findUsage(ctx);
  if (!usageId) return base::Fail(usageId.error());
  logger_ = logger_.With({{"usage", *usageId}});

  const std::string url =
      helpers::JoinURLPath(options_.Host, {"links", options_.Link, "usage", *usageId});
  logger_.Info("loading.usage", {{"path", url}});
  auto usage = helpers::makeRequest<models::TrelLinkUsage>(ctx, "POST", url, kJSONHeaders);
  logger_.Info("loaded.usage",
               {{"usage", models::FormatForLog(usage.value_or(models::TrelLinkUsage{}))}});
  if (!usage) return base::Fail(usage.error());
  usage_ = *usage;
  return usage_;
}

base::Status LinkDownloader::Finish(const base::Context& /*ctx*/) {
  // The context is not handed on: a running download is not interrupted.
  if (auto done = download(); !done) return done;
  if (auto closed = handle_->Close(); !closed) return closed;
  return kv::Database::Remove(options_.dbPath());
}

base::Status LinkDownloader::download() {
  for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
    for (const models::TrelLinkAsset& asset : map.Assets) options_.Progress.AddWork(asset.Size, 1);
  }
  for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
    const std::string folder = map.DirPath(options_.DestinationDir);
    log::Logger mapLogger = logger_.With(
        {{"assetmap", map.Id}, {"annotationtext", map.AnnotationText}, {"path", folder}});
    mapLogger.Info("downloading.assetmap");
    for (const models::TrelLinkAsset& asset : map.Assets) {
      if (auto done = downloadAsset(map, asset, mapLogger); !done) return done;
    }
  }
  return base::Ok();
}

base::Status LinkDownloader::downloadAsset(const models::TrelLinkAssetMap& map,
                                           const models::TrelLinkAsset& asset,
                                           const log::Logger& mapLogger) {
  auto location = map.Location(options_.DestinationDir, asset);
  if (!location) return base::Fail(location.error());
  const std::string setKey = map.Id + ":" + asset.Id;
  log::Logger logger = mapLogger.With({{"asset", asset.Id},
                                       {"path", asset.Path},
                                       {"hash", asset.Hash},
                                       {"size", asset.Size},
                                       {"type", asset.Type},
                                       {"location", *location}});
  logger.Info("downloading.asset");
  log::ProgressPart progress(options_.Progress, asset.Size);
  if (asset.Size == 0) {
    if (auto written = writeEmptyFile(*location); !written) return written;
  }
  // An asset that no earlier run touched is hashed while its chunks arrive, so that verifying it
  // does not read the whole file a second time after the last chunk. Assets with recorded chunks
  // are hashed afterwards: their recorded chunks may already be on disk from any earlier run.
  auto fresh = isFresh(setKey);
  if (!fresh) return base::Fail(fresh.error());
  std::unique_ptr<helpers::PrefixHasher> hasher;
  if (*fresh)
    hasher = std::make_unique<helpers::PrefixHasher>(*location, ranger::ChunkPlan(asset.Size));
  if (auto fetched = fetchChunks(asset, *location, setKey, logger, hasher.get(), progress);
      !fetched)
    return fetched;
  return verifyAsset(asset, *location, setKey, logger, hasher.get());
}

base::Result<bool> LinkDownloader::isFresh(const std::string& setKey) {
  auto hashed = db_.HEXISTS(kVerificationsKey, setKey);
  if (!hashed) return base::Fail(hashed.error());
  if (*hashed) return false;
  auto chunks = db_.SCARD(setKey);
  if (!chunks) return base::Fail(chunks.error());
  return *chunks == 0;
}

base::Status LinkDownloader::fetchChunks(const models::TrelLinkAsset& asset,
                                         const std::string& location, const std::string& setKey,
                                         const log::Logger& logger, helpers::PrefixHasher* hasher,
                                         log::ProgressPart& progress) {
  base::BoundedPool pool(std::max(1, options_.Parallelism), base::ErrorPolicy::kFirst);
  // After a failure no further chunk is started; those running finish and are recorded.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  for (const ranger::ByteRange& chunk : ranger::ChunkPlan(asset.Size)) {
    if (*failed) break;
    log::Logger chunkLogger = logger.With({{"chunk", chunk.Header()}});
    auto have = db_.SISMEMBER(setKey, chunk.Header());
    if (!have) return base::Fail(have.error());
    if (*have) {
      chunkLogger.Info("found.chunk");
      progress.Add(chunk.Length());
      continue;
    }
    pool.Submit(
        [this, chunk, chunkLogger, failed, hasher, &asset, &location, &setKey,
         &progress]() -> base::Status {
          chunkLogger.Info("downloading.chunk");
          const auto start = base::Clock::now();
          base::Status st =
              helpers::DownloadChunkToFile(*client_, asset.DownloadLink, chunk.From, chunk.To,
                                           chunk.Index, location, options_.DestinationDir);
          if (st) {
            progress.Add(chunk.Length());
            chunkLogger.Info("downloaded.chunk", {{"downloadtime", millisecondsSince(start)}});
            st = db_.SADD(setKey, {chunk.Header()});
          }
          if (st && hasher) hasher->Ready(chunk.Index);
          if (!st) *failed = true;
          return st;
        });
  }
  return pool.Wait();
}

base::Status LinkDownloader::verifyAsset(const models::TrelLinkAsset& asset,
                                         const std::string& location, const std::string& setKey,
                                         const log::Logger& logger, helpers::PrefixHasher* hasher) {
  logger.Info("verifying.asset");
  auto known = db_.HEXISTS(kVerificationsKey, setKey);
  if (!known) return base::Fail(known.error());
  base::Result<std::string> stored = *known   ? db_.HGET(kVerificationsKey, setKey)
                                     : hasher ? hasher->Finish()
                                              : helpers::HashFile(location);
  if (!stored) return base::Fail(stored.error());
  if (!*known) {
    if (auto recorded = db_.HSET(kVerificationsKey, setKey, *stored); !recorded) return recorded;
  }
  if (*stored == asset.Hash) return base::Ok();

  base::Error mismatch = base::Errorf("hash mismatch: expected {}, got {} on asset {} at {}",
                                      asset.Hash, *stored, setKey, location);
  logger.Error("verification.failed", {{"error", mismatch}});
  // Forget the asset's chunks and hash so that the next run fetches and checks it afresh,
  // instead of reporting the same recorded mismatch forever. Bytes past the asset's end (an older,
  // longer file) would spoil every later hash too, so the file is cut to the asset's size.
  auto forgotten = db_.MULTIUPDATE([&](hashsetstore::Tx& tx) -> base::Status {
    if (auto st = tx.HDEL(kVerificationsKey, setKey); !st) return st;
    return tx.DEL({setKey});
  });
  if (!forgotten) return base::Fail(base::Join({mismatch, forgotten.error()}));
  if (auto cut = base::Truncate(location, asset.Size); !cut) {
    return base::Fail(base::Join({mismatch, cut.error()}));
  }
  return base::Fail(mismatch);
}

}  // namespace trel::link
