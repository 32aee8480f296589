#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>

#include "app/manifest/chunk_state.hpp"
#include "app/manifest/disk_usage.hpp"
#include "app/manifest/downloader.hpp"
#include "base/file_lock.hpp"
#include "helpers/hash.hpp"
#include "helpers/json_request.hpp"
#include "runtime/poll_loop.hpp"

namespace trel::app::manifest {

base::Status Downloader::fetchManifestAndUpdateStatus(const base::Context& ctx,
                                                      const std::string& statusUrl,
                                                      const config::DownloaderCfg& cfg) {
  // The first attempt goes out at once; its failure is answered by the first tick.
  if (auto m = generateAndSendStatus(ctx, statusUrl)) manifestChan_.Put(ctx, std::move(*m));
  runtime::Backoff backoff(cfg.DownloadRetryDelay, base::Scaled(kMaxBackoff));
  logger_.Debug("setting manifest checker timer at ", {{"interval", backoff.First()}});
  return runtime::Poll<models::DeliveryManifest>(
      ctx, *env_.clock, logger_,
      {.period = cfg.DownloadRetryAt,
       .backoff = backoff,
       .afterFailure = runtime::PollLoop::AfterFailure::kLongerPeriod,
       .failedMessage = "failed to fetch manifest and send status",
       .stoppedMessage = "updater stopped due to context cancellation",
       .onLongerPeriod =
           [&](base::Duration period) {
             logger_.Info("resetting manifest checker timer", {{"firing in", period}});
           }},
      [&](const base::Context& c) { return generateAndSendStatus(c, statusUrl); },
      [&](models::DeliveryManifest m) {
        manifestChan_.Put(ctx, std::move(m));
        return true;  // a cancelled hand-off ends at the next wait for the timer
      });
}

base::Result<models::DeliveryManifest> Downloader::generateAndSendStatus(
    const base::Context& ctx, const std::string& statusUrl) {
  // One loaded pointer serves the whole status, so a manifest swapped in meanwhile can't mix two
  // asset lists.
  auto status = generateStatus(manifest_.load());
  if (!status)
    return base::Fail(
        base::Errorf("error generating status for {}: {}", statusUrl, status.error()));
  std::string body = models::EncodeClientStatus(*status);
  logger_.Debug("status sent", {{"status", body}});
  return helpers::MakeRequest<models::DeliveryManifest>(
      ctx, "POST", statusUrl, {}, client_.get(), helpers::http::Body::Bytes(std::move(body)));
}

// One asset whose size can't be read fails the whole status, so a partial list is never posted.
base::Result<models::ClientStatus> Downloader::generateStatus(
    const std::shared_ptr<const models::DeliveryManifest>& current) {
  auto usage = GetDiskUsage(dcpDir_);
  if (!usage) return base::Fail(base::Errorf("error getting disk usage: {}", usage.error()));
  models::ClientStatus status{usage->total, usage->free, {}};
  // With no manifest there are no assets to list, but the status is still sent, since its answer
  // is what brings a manifest.
  if (!current) {
    logger_.Info("sending disk usage only for nil manifest");
    return status;
  }
  std::unordered_set<std::string> reported;
  for (const auto& assetMap : current->AssetMaps) {
    for (const auto& [path, id] : assetMap.AssetPaths) {
      std::string text = id.String();
      // An id listed under several paths is one file in the asset directory, so it is measured and
      // reported once.
      if (!reported.insert(text).second) continue;
      auto bytes = getDownloadedAssetSize(assetDir_ + "/" + text, text, *current);
      if (!bytes)
        return base::Fail(base::Errorf("error getting downloaded asset size: {}", bytes.error()));
      status.Assets.push_back({text, *bytes});
    }
  }
  return status;
}

base::Result<uint64_t> Downloader::getDownloadedAssetSize(const std::string& path,
                                                          const std::string& id,
                                                          const models::DeliveryManifest& current) {
  struct stat st {};
  if (auto cached = helpers::CachedHash(path, &st); cached && !cached->empty()) {
    return static_cast<uint64_t>(st.st_size);
  }
  int64_t size = 0;
  if (auto it = current.Assets.find(id); it != current.Assets.end()) size = it->second.Size;
  auto chunks = ranger::ChunkPlan(size, chunkSizeOf(path));
  auto lock = base::LockFile(path, false);
  if (!lock) logger_.Info("couldn't get file lock", {{"error", lock.error()}});
  auto bits = getDownloadedChunksMap(logger_, path, TakeLock::kNo);
  if (!bits) {
    logger_.Info("couldn't get bitmap from xattr", {{"error", bits.error()}});
    return base::Fail(bits.error());
  }
  uint64_t done = completedBytes(*bits, chunks);
  logger_.Debug("File size so far is ", {{"file", path}, {"size", done}});
  return done;
}

}  // namespace trel::app::manifest
