#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "app/manifest/chunk_fetch.hpp"
#include "app/manifest/chunk_state.hpp"
#include "app/manifest/downloader.hpp"
#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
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
  if (computed != hash) {
    (void)helpers::ForgetHash(path);  // a hash cached for other bytes must not vouch for these
    return base::Fail(base::Errorf("hash mismatch for asset {}", path));
  }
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
  if (auto cached = helpers::CachedHash(path); cached && !cached->empty()) return base::Ok();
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

// The asset's file is written only where it really is a regular file of the asset directory: a
// link planted there (or a FIFO, whose reading would never end) is refused before anything is set,
// fetched or written.
base::Status checkAssetFile(const std::string& assetDir, const std::string& path) {
  TREL_TRY(base::CheckInside(assetDir, path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Fail(base::Error::Wrap(
        fmt::format("refusing {}: not a regular file", base::Quote(path)), {base::ErrNotRegular}));
  }
  return base::Ok();
}

base::Status ensureFile(const std::string& assetDir, const std::string& path, int64_t size) {
  TREL_TRY(base::MkdirAllInside(assetDir, base::DirName(path), 0755));
  TREL_TRY_ASSIGN(const base::UniqueFd fd,
                  base::OpenInside(assetDir, path, O_RDWR | O_CREAT, 0644));
  TREL_TRY(base::Truncate(fd, path, size));
  (void)helpers::SetXattr(path, kBitmapSizeAttr, std::to_string(size));
  return base::Ok();
}

// The size the file's chunk bitmap was built for, when it was recorded.
std::optional<int64_t> bitmapSize(const std::string& path) {
  auto text = helpers::GetXattr(path, kBitmapSizeAttr);
  if (!text) return std::nullopt;
  int64_t value = 0;
  const std::string& digits = *text;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// The chunk tasks of one downloadAsset call: how many still run, the first failure, and the
// download link they share (replaced when the server turns it down).
struct Downloader::ChunkCall {
  std::string path;
  std::string id;
  std::string linkApi;
  std::string linkToken;
  base::Context ctx = base::Context::Background();
  base::Pending pending;
  std::unique_ptr<helpers::PrefixHasher> hasher;

  std::string URL() {
    std::lock_guard lock(mu);
    return url;
  }
  void SetURL(std::string fresh) {
    std::lock_guard lock(mu);
    url = std::move(fresh);
  }

  std::mutex mu;
  std::string url;
};

base::Status Downloader::downloadAsset(const base::Context& ctx, const std::string& assetDir,
                                       const base::Uuid& id) {
  const std::string idText = id.String();
  const auto current = manifest_.load();
  auto asset = getAsset(current.get(), idText);
  if (!asset) return base::Fail(base::Errorf("failed to get asset info: {}", asset.error()));
  const std::string path = assetDir + "/" + idText;
  TREL_TRY(checkAssetFile(assetDir, path));
  // Before any request: a size that no file there can have would only fail later, or worse.
  TREL_TRY(base::CheckFits(assetDir, asset->Size));
  setOnce(logger_, path, kExpectedHashAttr, asset->Hash);
  setOnce(logger_, path, kChunkSizeAttr, std::to_string(ranger::kChunkSize));

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Bits recorded for another size describe another file: none of them may count here, and
    // the bytes on disk are not taken for this size's first bytes either.
    const auto builtFor = bitmapSize(path);
    const bool resized = builtFor && *builtFor != asset->Size;
    if (resized) {
      logger_.Info("asset size changed, forgetting its chunks",
                   {{"path", idText}, {"from", *builtFor}, {"to", asset->Size}});
      clearChunks(logger_, path);
    }
    if (st.st_size == asset->Size) {
      auto verified = verifyExistingAsset(logger_, asset->Size, asset->Hash, path);
      if (verified) {
        logger_.Info("Asset file already exists and verified", {{"path", idText}});
        return base::Ok();
      }
      if (!base::Is(verified.error(), errNoChunkInformation))
        logger_.Info("xattrs info not found", {{path, asset->Size}});
    } else if (!resized) {
      buildCompletedChunks(logger_, path, st.st_size, asset->Size);
    }
  }

  auto cfg = env_.settings();
  if (!cfg) return base::Fail(cfg.error());
  auto url = FetchDownloadLink(ctx, idText, cfg->DownloadLinkApiUrl, cfg->DownloadLinkApiToken,
                               *env_.linkClient);
  if (!url) return base::Fail(base::Errorf("failed to fetch download link: {}", url.error()));
  if (auto made = ensureFile(assetDir, path, asset->Size); !made) {
    return base::Fail(base::Errorf("failed to create asset file: {}", made.error()));
  }
  auto call = std::make_shared<ChunkCall>();
  call->path = path;
  call->id = idText;
  call->linkApi = cfg->DownloadLinkApiUrl;
  call->linkToken = cfg->DownloadLinkApiToken;
  call->ctx = ctx;
  call->url = *url;
  auto computed = fetchMissingChunks(call, asset->Size);
  if (!computed) return base::Fail(computed.error());
  if (auto verified = acceptHash(logger_, path, *computed, asset->Hash); !verified) {
    // Every bit is set, so no later pass would fetch anything: start the file over instead.
    clearChunks(logger_, path);
    return base::Fail(base::Errorf("final verification failed: {}", verified.error()));
  }
  return base::Ok();
}

base::Result<std::string> Downloader::fetchMissingChunks(const std::shared_ptr<ChunkCall>& call,
                                                         int64_t size) {
  const auto chunks = ranger::ChunkPlan(size);
  call->hasher = std::make_unique<helpers::PrefixHasher>(call->path, chunks);
  for (const auto& chunk : chunks) {
    if (getChunkStatusFromAttrib(logger_, call->path, chunk.Index)) {
      logger_.Debug("chunk already downloaded", {{"length", chunk.Length()}});
      call->hasher->Ready(chunk.Index);
      continue;
    }
    call->pending.Add();
    chunkPools_->Submit(chunk, [this, call, chunk] {
      runChunkTask(call, chunk);
      return base::Ok();
    });
  }
  if (auto failed = call->pending.Wait(); !failed)
    return base::Fail(base::Errorf("chunk download failed: {},{}", failed.error(), call->id));
  auto computed = call->hasher->Finish();
  if (!computed) {
    return base::Fail(base::Errorf("final verification failed: {}",
                                   base::Errorf("failed to calculate hash: {}", computed.error())));
  }
  return computed;
}

void Downloader::runChunkTask(const std::shared_ptr<ChunkCall>& call,
                              const ranger::ByteRange& chunk) {
  auto fetched = downloadChunkWithRetry(*call, chunk);
  if (!fetched) {
    logger_.Error("Chunk download failed while retrying",
                  {{"error", fetched.error()}, {"assetId", call->id}});
    call->pending.Done(fetched);
    return;
  }
  recordChunk(logger_, call->path, chunk.Index);
  if (env_.chunkRecorded) env_.chunkRecorded(call->path, chunk);
  call->hasher->Ready(chunk.Index);
  call->pending.Done(base::Ok());
}

// A fresh download link for the call's chunks.
base::Status Downloader::refreshLink(ChunkCall& call) {
  auto url = FetchDownloadLink(call.ctx, call.id, call.linkApi, call.linkToken, *env_.linkClient);
  if (!url) return base::Fail(base::Errorf("failed to fetch download link: {}", url.error()));
  call.SetURL(std::move(*url));
  return base::Ok();
}

base::Status Downloader::downloadChunkWithRetry(ChunkCall& call, const ranger::ByteRange& chunk) {
  // Set when the server turned the link down (a link that expired would otherwise be retried for
  // ever): the next attempt starts with a fresh one, until one is had.
  bool freshLink = false;
  for (int attempts = 0;;) {
    if (auto err = call.ctx.Err()) return base::Fail(*err);
    base::Status got = freshLink ? refreshLink(call) : base::Ok();
    if (got) {
      auto fetched = FetchAssetChunk(*client_, call.URL(), chunk.From, chunk.To, chunk.Index,
                                     call.path, assetDir_, call.hasher.get());
      if (fetched) return base::Ok();
      freshLink = LinkRefused(fetched.error());
      got = base::Fail(fetched.error());
    }
    logger_.Error("Chunk download failed", {{"error", got.error()}, {"assetId", call.id}});
    attempts = std::min(attempts + 1, 3);
    base::Duration wait = attempts * env_.retryStep;
    logger_.Info("retrying chunk download in ", {{"time ", wait}});
    (void)env_.clock->Sleep(base::Context::Background(), wait);
  }
}

}  // namespace trel::app::manifest
