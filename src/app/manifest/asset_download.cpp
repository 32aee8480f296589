#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "app/manifest/chunk_fetch.hpp"
#include "app/manifest/chunk_state.hpp"
#include "app/manifest/downloader.hpp"
#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"
#include "helpers/hash.hpp"
#include "helpers/prefix_hasher.hpp"
#include "helpers/xattr.hpp"

namespace trel::app::manifest {
namespace {

base::Result<models::AssetInfo> getAsset(const models::DeliveryManifest* m, const std::string& id) {
  if (m) {
    if (auto it = m->Assets.find(id); it != m->Assets.end()) return it->second;
  }
  return base::Fail(base::Errorf("asset {} not found in manifest", id));
}

// The file's hash as computed must be the manifest's; then the file is marked verified.
base::Status acceptHash(const log::Logger& logger, const std::string& path,
                        const std::string& computed, const std::string& hash) {
  if (computed != hash) return base::Fail(base::Errorf("hash mismatch for asset {}", path));
  (void)helpers::SetXattr(path, kVerifiedAttr, computed);
  logger.Info("attribute info saved", {{"file", path}, {kVerifiedAttr, computed}});
  return base::Ok();
}

base::Status verifyAsset(const log::Logger& logger, const std::string& path,
                         const std::string& hash) {
  auto computed = helpers::HashFile(path);
  if (!computed) return base::Fail(base::Errorf("failed to calculate hash: {}", computed.error()));
  return acceptHash(logger, path, *computed, hash);
}

base::Status verifyExistingAsset(const log::Logger& logger, int64_t size, const std::string& hash,
                                 const std::string& path) {
  if (auto cached = helpers::GetStoredHash(path); cached && !cached->empty()) return base::Ok();
  if (auto st = getChunksStatusForAsset(logger, path, ranger::ChunkPlan(size)); !st) return st;
  if (auto verified = helpers::GetXattr(path, kVerifiedAttr); verified && !verified->empty())
    return base::Ok();
  return verifyAsset(logger, path, hash);
}

// Sets an attribute that this system writes once: existing values are kept.
void setOnce(const log::Logger& logger, const std::string& path, const char* name,
             const std::string& value) {
  if (auto found = helpers::GetXattr(path, name)) {
    logger.Info("attributes already set", {{"attr", name}, {"val", *found}});
    return;
  }
  (void)helpers::SetXattr(path, name, value);
}

base::Status ensureFile(const std::string& path, int64_t size) {
  TREL_TRY(base::MkdirAll(base::DirName(path), 0755));
  TREL_TRY_ASSIGN(const base::UniqueFd fd, base::Open(path, O_RDWR | O_CREAT, 0644));
  return base::Truncate(fd, path, size);
}

}  // namespace

// The chunk tasks of one downloadAsset call: how many still run, and the first failure.
struct Downloader::ChunkCall {
  std::string path;
  std::string url;
  std::string id;
  base::Context ctx = base::Context::Background();
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
  std::optional<base::Error> failure;
  std::unique_ptr<helpers::PrefixHasher> hasher;

  void finished(std::optional<base::Error> err) {
    std::lock_guard lock(mu);
    if (err && !failure) failure = std::move(err);
    pending--;
    cv.notify_all();
  }
  std::optional<base::Error> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
    return failure;
  }
};

base::Status Downloader::downloadAsset(const base::Context& ctx, const std::string& assetDir,
                                       const base::Uuid& id) {
  const std::string idText = id.String();
  const auto current = manifest_.load();
  auto asset = getAsset(current.get(), idText);
  if (!asset) return base::Fail(base::Errorf("failed to get asset info: {}", asset.error()));
  const std::string path = assetDir + "/" + idText;
  setOnce(logger_, path, kExpectedHashAttr, asset->Hash);
  setOnce(logger_, path, kChunkSizeAttr, std::to_string(ranger::kChunkSize));

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (st.st_size == asset->Size) {
      auto verified = verifyExistingAsset(logger_, asset->Size, asset->Hash, path);
      if (verified) {
        logger_.Info("Asset file already exists and verified", {{"path", idText}});
        return base::Ok();
      }
      if (!base::Is(verified.error(), errNoChunkInformation))
        logger_.Info("xattrs info not found", {{path, asset->Size}});
    } else {
      buildCompletedChunks(logger_, path, st.st_size, asset->Size);
    }
  }

  auto cfg = env_.settings();
  if (!cfg) return base::Fail(cfg.error());
  auto url = FetchDownloadLink(ctx, idText, cfg->DownloadLinkApiUrl, cfg->DownloadLinkApiToken,
                               *env_.linkClient);
  if (!url) return base::Fail(base::Errorf("failed to fetch download link: {}", url.error()));
  if (auto made = ensureFile(path, asset->Size); !made) {
    return base::Fail(base::Errorf("failed to create asset file: {}", made.error()));
  }
  auto computed = fetchMissingChunks(path, *url, idText, asset->Size, ctx);
  if (!computed) return base::Fail(computed.error());
  if (auto verified = acceptHash(logger_, path, *computed, asset->Hash); !verified) {
    // Every bit is set, so no later pass would fetch anything: start the file over instead.
    clearChunks(logger_, path);
    return base::Fail(base::Errorf("final verification failed: {}", verified.error()));
  }
  return base::Ok();
}

base::Result<std::string> Downloader::fetchMissingChunks(const std::string& path,
                                                         const std::string& url,
                                                         const std::string& id, int64_t size,
                                                         const base::Context& ctx) {
  auto call = std::make_shared<ChunkCall>();
  call->path = path;
  call->url = url;
  call->id = id;
  call->ctx = ctx;
  const auto chunks = ranger::ChunkPlan(size);
  call->hasher = std::make_unique<helpers::PrefixHasher>(path, chunks);
  for (const auto& chunk : chunks) {
    if (getChunkStatusFromAttrib(logger_, path, chunk.Index)) {
      logger_.Debug("chunk already downloaded", {{"length", chunk.Length()}});
      call->hasher->Ready(chunk.Index);
      continue;
    }
    {
      std::lock_guard lock(call->mu);
      call->pending++;
    }
    chunkPools_->Submit(chunk, [this, call, chunk] {
      runChunkTask(call, chunk);
      return base::Ok();
    });
  }
  if (auto failure = call->wait())
    return base::Fail(base::Errorf("chunk download failed: {},{}", *failure, id));
  auto computed = call->hasher->Finish();
  if (!computed) {
    return base::Fail(base::Errorf("final verification failed: {}",
                                   base::Errorf("failed to calculate hash: {}", computed.error())));
  }
  return computed;
}

void Downloader::runChunkTask(const std::shared_ptr<ChunkCall>& call,
                              const ranger::ByteRange& chunk) {
  auto fetched = downloadChunkWithRetry(call->ctx, call->url, call->id, call->path, chunk);
  if (!fetched) {
    logger_.Error("Chunk download failed while retrying",
                  {{"error", fetched.error()}, {"assetId", call->id}});
    call->finished(fetched.error());
    return;
  }
  recordChunk(logger_, call->path, chunk.Index);
  call->hasher->Ready(chunk.Index);
  call->finished(std::nullopt);
}

base::Status Downloader::downloadChunkWithRetry(const base::Context& ctx, const std::string& url,
                                                const std::string& id, const std::string& path,
                                                const ranger::ByteRange& chunk) {
  for (int attempts = 0;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto got = FetchAssetChunk(*client_, url, chunk.From, chunk.To, chunk.Index, path);
    if (got) return base::Ok();
    logger_.Error("Chunk download failed", {{"error", got.error()}, {"assetId", id}});
    attempts = std::min(attempts + 1, 3);
    base::Duration wait = attempts * env_.retryStep;
    logger_.Info("retrying chunk download in ", {{"time ", wait}});
    env_.retrySleep(wait);
  }
}

}  // namespace trel::app::manifest
