#include "link/link_downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/tasks.hpp"
#include "helpers/chunk_download.hpp"
#include "helpers/hash.hpp"
#include "helpers/json_request.hpp"
#include "helpers/url.hpp"
#include "log/ordered.hpp"
#include "ranger/byte_range.hpp"
#include "ranger/chunk_pools.hpp"

namespace trel::link {
namespace {

constexpr std::string_view kUsageKey = "usage";
constexpr std::string_view kUsageField = "id";
constexpr std::string_view kVerificationsKey = "verifications";

const std::map<std::string, std::string> kJSONHeaders = {{"Content-Type", "application/json"}};

// An asset of size 0 has no chunks to fetch, so its (empty) content is written here: without it
// the file would never exist and hashing it would fail on every run.
base::Status writeEmptyFile(const std::string& destination, const std::string& path) {
  TREL_TRY(base::MkdirAllInside(destination, base::DirName(path), 0755));
  TREL_TRY_ASSIGN(base::UniqueFd fd,
                  base::OpenInside(destination, path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd.Close() != 0) return base::Fail(base::SysError("close", path, errno));
  return base::Ok();
}

// Cuts the file, reached only inside `destination`, to `size`.
base::Status truncateInside(const std::string& destination, const std::string& path, int64_t size) {
  TREL_TRY_ASSIGN(const base::UniqueFd fd, base::OpenInside(destination, path, O_WRONLY));
  return base::Truncate(fd, path, size);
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
  if (*known) {
    TREL_TRY_ASSIGN(std::string stored, db_.HGET(kUsageKey, kUsageField));
    if (stored.empty()) return base::Fail(base::Error::New("the database holds an empty usage id"));
    return stored;
  }

  logger_.Info("creating.usage");
  auto created = helpers::makeRequest<models::TrelLinkUsageCreated>(
      ctx, "POST",
      helpers::JoinURLPath(options_.Host, {"links", helpers::PathSegment(options_.Link), "usage"}),
      kJSONHeaders);
  if (!created) return base::Fail(created.error());
  // An empty id would make the loading call the creation call again, and the run download
  // nothing and succeed.
  if (created->UsageId.empty())
    return base::Fail(base::Error::New("the link service answered an empty usage id"));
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

  const std::string url = helpers::JoinURLPath(
      options_.Host,
      {"links", helpers::PathSegment(options_.Link), "usage", helpers::PathSegment(*usageId)});
  logger_.Info("loading.usage", {{"path", url}});
  auto usage = helpers::makeRequest<models::TrelLinkUsage>(ctx, "POST", url, kJSONHeaders);
  logger_.Info("loaded.usage",
               {{"usage", models::FormatForLog(usage.value_or(models::TrelLinkUsage{}))}});
  if (!usage) return base::Fail(usage.error());
  TREL_TRY(models::CheckUsage(*usage));
  TREL_TRY(models::CheckUsageFits(*usage, options_.DestinationDir));
  usage_ = *usage;
  return usage_;
}

base::Status LinkDownloader::Finish(const base::Context& /*ctx*/) {
  // The context is not handed on: a running download is not interrupted.
  if (auto done = download(); !done) return done;
  return handle_->CloseAndRemove();
}

// One asset under way: its place, its logger (whose lines come out in asset order), the chunks
// still running, and how it ended.
struct LinkDownloader::AssetRun {
  const models::TrelLinkAsset* asset = nullptr;
  std::string location;
  std::string setKey;
  log::Logger logger = log::Logger::Discard();
  size_t piece = 0;
  size_t order = 0;                               // position among the usage's assets
  std::optional<std::string> stored;              // the hash an earlier run recorded
  std::unique_ptr<helpers::PrefixHasher> hasher;  // for an asset no earlier run touched
  std::unique_ptr<log::ProgressPart> progress;    // the asset's share of the progress line
  std::atomic<int> left{1};  // chunk tasks running, plus one while chunks are being handed out
  std::mutex mu;
  std::optional<base::Error> failure;  // of a chunk
  // At most the parallelism of this asset's chunks run at once, whichever pool they are in.
  std::condition_variable slotFree;
  int running = 0;
};

// Shared by the assets of one download: the chunk pool, the order of their lines, and what each
// ended with.
struct LinkDownloader::Run {
  explicit Run(const log::Logger& logger, int width, size_t assets)
      : width(width), lines(logger), results(assets), pools(base::ErrorPolicy::kFirst, width) {}
  const int width;  // chunks of one asset at once, and large chunks of all
  log::OrderedLines lines;
  std::atomic<bool> failed{false};  // no further asset or chunk is started
  std::mutex mu;
  std::vector<std::optional<base::Error>> results;
  base::Pending assets;
  ranger::ChunkPools pools;  // last: their tasks end before what they use
};

// Assets are taken in the listed order and their lines come out in that order, but an asset does
// not wait for the one before it to end: chunks go to the two chunk pools (large ones at most the
// parallelism at once, small ones the small pool's width), which all assets share, so a link of
// thousands of small files is not fetched one request at a time.
base::Status LinkDownloader::download() {
  size_t count = 0;
  int64_t bytes = 0;
  for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
    count += map.Assets.size();
    for (const models::TrelLinkAsset& asset : map.Assets) bytes += asset.Size;
  }
  // All at once: a progress line drawn meanwhile never shows a part of the total.
  options_.Progress.AddWork(bytes, static_cast<int64_t>(count));
  // What earlier runs recorded, read at once: nothing else writes it while this process holds the
  // database, and each asset's task writes only its own.
  TREL_TRY_ASSIGN(const auto records, recorded());
  Run run(logger_, std::max(1, options_.Parallelism), count);
  size_t order = 0;
  for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
    if (run.failed) break;
    const std::string folder = map.DirPath(options_.DestinationDir);
    const std::vector<log::Attr> mapAttrs = {
        {"assetmap", map.Id}, {"annotationtext", map.AnnotationText}, {"path", folder}};
    auto header = run.lines.Begin();
    header.logger.With(mapAttrs).Info("downloading.assetmap");
    run.lines.End(header.number);
    for (const models::TrelLinkAsset& asset : map.Assets) {
      if (run.failed) break;
      startAsset(run, map, asset, mapAttrs, order++, records);
    }
  }
  (void)run.pools.Wait();
  (void)run.assets.Wait();
  for (const auto& result : run.results) {
    if (result) return base::Fail(*result);
  }
  return base::Ok();
}

base::Result<std::map<std::string, LinkDownloader::Recorded>> LinkDownloader::recorded() {
  std::map<std::string, Recorded> out;
  TREL_TRY(db_.MULTIREAD([&](hashsetstore::ReadTx& tx) -> base::Status {
    for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
      for (const models::TrelLinkAsset& asset : map.Assets) {
        const std::string key = map.Id + ":" + asset.Id;
        Recorded& r = out[key];
        TREL_TRY_ASSIGN(const bool hashed, tx.HEXISTS(kVerificationsKey, key));
        if (hashed) {
          TREL_TRY_ASSIGN(r.hash, tx.HGET(kVerificationsKey, key));
        }
        TREL_TRY_ASSIGN(const auto members, tx.SMEMBERS(key));
        r.chunks.insert(members.begin(), members.end());
      }
    }
    return base::Ok();
  }));
  return out;
}

void LinkDownloader::startAsset(Run& run, const models::TrelLinkAssetMap& map,
                                const models::TrelLinkAsset& asset,
                                const std::vector<log::Attr>& mapAttrs, size_t order,
                                const std::map<std::string, Recorded>& records) {
  auto a = std::make_shared<AssetRun>();
  a->asset = &asset;
  a->order = order;
  auto piece = run.lines.Begin();
  a->piece = piece.number;
  run.assets.Add();
  auto location = map.Location(options_.DestinationDir, asset);
  if (!location) return endAsset(run, *a, base::Fail(location.error()));
  a->location = *location;
  a->setKey = map.Id + ":" + asset.Id;
  a->logger = piece.logger.With(mapAttrs).With({{"asset", asset.Id},
                                                {"path", asset.Path},
                                                {"hash", asset.Hash},
                                                {"size", asset.Size},
                                                {"type", asset.Type},
                                                {"location", *location}});
  a->logger.Info("downloading.asset");
  a->progress = std::make_unique<log::ProgressPart>(options_.Progress, asset.Size);
  if (asset.Size == 0) {
    if (auto written = writeEmptyFile(options_.DestinationDir, a->location); !written)
      return endAsset(run, *a, written);
  }
  const Recorded& rec = records.at(a->setKey);
  a->stored = rec.hash;
  // An asset that no earlier run touched is hashed while its chunks arrive, so that verifying it
  // does not read the whole file a second time after the last chunk. Assets with recorded chunks
  // are hashed afterwards: their recorded chunks may already be on disk from any earlier run.
  const ranger::ChunkPlan chunks(asset.Size);
  if (!rec.hash && rec.chunks.empty())
    a->hasher = std::make_unique<helpers::PrefixHasher>(a->location, chunks);
  for (const ranger::ByteRange& chunk : chunks) {
    if (run.failed) break;
    log::Logger chunkLogger = a->logger.With({{"chunk", chunk.Header()}});
    if (rec.chunks.count(chunk.Header())) {
      chunkLogger.Info("found.chunk");
      a->progress->Add(chunk.Length());
      continue;
    }
    {
      std::unique_lock lock(a->mu);
      a->slotFree.wait(lock, [&] { return a->running < run.width; });
      a->running++;
    }
    a->left++;
    run.pools.Submit(chunk, [this, &run, a, chunk, chunkLogger]() -> base::Status {
      fetchChunk(run, *a, chunk, chunkLogger);
      {
        std::lock_guard lock(a->mu);
        a->running--;
      }
      a->slotFree.notify_one();
      if (--a->left == 0) finishAsset(run, *a);
      return base::Ok();
    });
  }
  if (--a->left == 0) finishAsset(run, *a);
}

void LinkDownloader::fetchChunk(Run& run, AssetRun& a, const ranger::ByteRange& chunk,
                                const log::Logger& chunkLogger) {
  chunkLogger.Info("downloading.chunk");
  const auto start = base::Clock::now();
  base::Status st = helpers::DownloadChunkToFile(
      *client_, a.asset->DownloadLink, chunk.From, chunk.To, chunk.Index, a.location,
      options_.DestinationDir, [&a](int64_t n) { a.progress->Add(n); }, a.hasher.get());
  if (st) {
    chunkLogger.Info("downloaded.chunk", {{"downloadtime", millisecondsSince(start)}});
    st = db_.SADD(a.setKey, {chunk.Header()});
  }
  if (!st) return chunkFailed(run, a, st.error());
  if (options_.ChunkRecorded) options_.ChunkRecorded(a.location, chunk);
  if (a.hasher) a.hasher->Ready(chunk.Index);
}

void LinkDownloader::chunkFailed(Run& run, AssetRun& a, const base::Error& err) {
  run.failed = true;
  std::lock_guard lock(a.mu);
  if (!a.failure) a.failure = err;
}

// Runs once every chunk of the asset has ended, on the thread that ended the last one.
void LinkDownloader::finishAsset(Run& run, AssetRun& a) {
  std::optional<base::Error> failure;
  {
    std::lock_guard lock(a.mu);
    failure = a.failure;
  }
  if (failure) return endAsset(run, a, base::Fail(*failure));
  // Once the run has failed no further chunk is handed out, so this asset may lack some and its
  // hasher would wait for them for ever: its check is left to the next run.
  if (run.failed) return endAsset(run, a, base::Ok());
  endAsset(run, a, verifyAsset(a));
}

void LinkDownloader::endAsset(Run& run, AssetRun& a, const base::Status& result) {
  if (!result) {
    run.failed = true;
    std::lock_guard lock(run.mu);
    run.results[a.order] = result.error();
  }
  run.lines.End(a.piece);
  run.assets.Done(base::Ok());
}

base::Status LinkDownloader::verifyAsset(AssetRun& a) {
  const models::TrelLinkAsset& asset = *a.asset;
  a.logger.Info("verifying.asset");
  base::Result<std::string> stored = a.stored   ? *a.stored
                                     : a.hasher ? a.hasher->Finish()
                                                : helpers::HashFile(a.location);
  if (!stored) return base::Fail(stored.error());
  if (!a.stored) {
    if (auto recorded = db_.HSET(kVerificationsKey, a.setKey, *stored); !recorded) return recorded;
  }
  if (*stored == asset.Hash) return base::Ok();

  base::Error mismatch = base::Errorf("hash mismatch: expected {}, got {} on asset {} at {}",
                                      asset.Hash, *stored, a.setKey, a.location);
  a.logger.Error("verification.failed", {{"error", mismatch}});
  // Forget the asset's chunks and hash so that the next run fetches and checks it afresh,
  // instead of reporting the same recorded mismatch forever. Bytes past the asset's end (an older,
  // longer file) would spoil every later hash too, so the file is cut to the asset's size.
  auto forgotten = db_.MULTIUPDATE([&](hashsetstore::Tx& tx) -> base::Status {
    if (auto st = tx.HDEL(kVerificationsKey, a.setKey); !st) return st;
    return tx.DEL({a.setKey});
  });
  if (!forgotten) return base::Fail(base::Join({mismatch, forgotten.error()}));
  if (auto cut = truncateInside(options_.DestinationDir, a.location, asset.Size); !cut)
    return base::Fail(base::Join({mismatch, cut.error()}));
  return base::Fail(mismatch);
}

}  // namespace trel::link
