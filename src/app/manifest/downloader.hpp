// The manifest agent: posts the site's status to the manifest API, receives the delivery manifest
// in answer, downloads every listed asset in resumable chunks, assembles the packages as folders
// of hard links and removes what the manifest no longer lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "base/time_scale.hpp"
#include "base/uuid.hpp"
#include "config/settings.hpp"
#include "helpers/http/client.hpp"
#include "log/logger.hpp"
#include "models/delivery_manifest.hpp"
#include "ranger/byte_range.hpp"
#include "ranger/chunk_pools.hpp"
#include "runtime/clock.hpp"

namespace trel::app::manifest {

// The poller's timer runs with the polling period P while posts succeed; after a failure with
// P + d, d doubling from the first back-off step (P and the step are settings, not scaled) up to
// this longest extra wait (times the process's time scale); one success returns it to P.
inline constexpr base::Duration kMaxBackoff = std::chrono::minutes(15);
// The assets of an asset map that failed in the current generation (a link service that refused,
// a full disk, a hash mismatch) are tried again after this wait, doubling up to kMaxBackoff (both
// times the process's time scale), without waiting for a changed manifest.
inline constexpr base::Duration kAssetRetryFirst = std::chrono::minutes(1);

// One manifest generation: a cancellable context (derived from the background, so that only the
// consumer ends it), the group of every task the generation starts, and the group its asset
// downloads share. Both groups have a width, so a manifest of thousands of assets runs on a
// bounded number of threads.
class TaskContext {
 public:
  // Asset maps handled at once (besides the processing and clean-up tasks of the group).
  static constexpr int kAssetMapWidth = 16;
  // Assets downloaded at once across all asset maps: enough to keep both chunk pools busy.
  static constexpr int kAssetWidth = ranger::kLargePoolWidth + ranger::kSmallPoolWidth;

  TaskContext();
  ~TaskContext();  // cancels, then waits for the generation's tasks
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  const base::Context& Ctx() const { return ctx_; }
  operator const base::Context&() const { return ctx_; }  // NOLINT: a generation is a context
  base::TaskGroup& GetTaskErrorGroup() { return *group_; }
  // Bound to no context: a failed asset leaves the others running.
  base::TaskGroup& AssetGroup() { return *assets_; }
  void Cancel() { cancel_(); }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::TaskGroup> assets_;
  std::unique_ptr<base::TaskGroup> group_;  // its asset-map tasks wait for tasks of assets_
};

// What the agent takes from outside and tests replace: settings, timers and waits.
struct Environment {
  std::function<base::Result<config::DownloaderCfg>()> settings = [] {
    return config::GetDownloaderCfg();
  };
  // The poller's timer, and the pause between attempts of a failing chunk (which is not cut
  // short by the generation).
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();
  base::Duration retryStep = base::Scaled(std::chrono::seconds(5));
  // The client of the download-link service; null: the process's default client.
  std::shared_ptr<const helpers::http::Client> linkClient;
  // Called right after a chunk of the asset file at `path` was recorded in its bitmap (tests see
  // there what a crash at that moment would leave).
  std::function<void(const std::string& path, const ranger::ByteRange& chunk)> chunkRecorded;
};

class Downloader {
 public:
  Downloader(std::string dcpDir, std::string assetDir, log::Logger logger,
             std::shared_ptr<const helpers::http::Client> client, Environment env = {});
  ~Downloader();  // waits for a generation still winding down and for the chunk pools

  // Runs the poller and the consumer until `ctx` ends or either fails; the first error. Fails at
  // once when the settings cannot be loaded or the polling period is not positive.
  base::Status Start(const base::Context& ctx);

  // The poller: posts the status now and on every tick of the timer, backing off after failures,
  // and hands each manifest to the consumer.
  base::Status fetchManifestAndUpdateStatus(const base::Context& ctx, const std::string& statusUrl,
                                            const config::DownloaderCfg& cfg);
  base::Result<models::DeliveryManifest> generateAndSendStatus(const base::Context& ctx,
                                                               const std::string& statusUrl);
  base::Result<models::ClientStatus> generateStatus(
      const std::shared_ptr<const models::DeliveryManifest>& current);
  // The consumer: starts a generation for every manifest that differs from the current one.
  base::Status handleDownloads(const base::Context& ctx);

  // Fetches every missing chunk of asset `id`, then verifies the whole file against the manifest.
  base::Status downloadAsset(const base::Context& ctx, const std::string& assetDir,
                             const base::Uuid& id);

  // Starts one task per asset map of the current manifest in the generation's group.
  void processAssets(TaskContext& gen);
  // Downloads the asset map's assets, trying those that failed again after a back-off until
  // every one arrived (then assembles the package) or the generation ends.
  base::Status processAssetMap(TaskContext& gen, const models::DeliveryAssetMap& assetMap);
  void cleanupAssets(const base::Context& gen);
  void cleanupDCPs(const base::Context& gen);

  std::shared_ptr<const models::DeliveryManifest> Current() const { return manifest_.load(); }

 private:
  struct ChunkCall;
  // Bytes of asset `id` (its file at `path`) that are on disk; its size comes from `current`, so
  // that one status reads one manifest.
  base::Result<uint64_t> getDownloadedAssetSize(const std::string& path, const std::string& id,
                                                const models::DeliveryManifest& current);
  // Fetches the chunks of `call`'s file (of `size` bytes) not yet recorded and gives the hash of
  // the whole file, computed as the chunks arrive.
  base::Result<std::string> fetchMissingChunks(const std::shared_ptr<ChunkCall>& call,
                                               int64_t size);
  void runChunkTask(const std::shared_ptr<ChunkCall>& call, const ranger::ByteRange& chunk);
  base::Status downloadChunkWithRetry(ChunkCall& call, const ranger::ByteRange& chunk);
  base::Status refreshLink(ChunkCall& call);
  using AssetPaths = std::map<std::string, base::Uuid>;  // path in the package -> asset
  // Downloads `assets` at once in the generation's asset group; gives those that failed and the
  // first failure.
  std::pair<AssetPaths, base::Status> downloadAssets(TaskContext& gen, const AssetPaths& assets);
  void startGeneration();

  std::string dcpDir_;
  std::string assetDir_;
  log::Logger logger_;
  std::shared_ptr<const helpers::http::Client> client_;
  std::atomic<std::shared_ptr<const models::DeliveryManifest>> manifest_;
  base::Mailbox<models::DeliveryManifest> manifestChan_;
  Environment env_;
  std::unique_ptr<TaskContext> generation_;  // the consumer's; outlives handleDownloads
  // Last member: destroyed first, so that no chunk task outlives what it uses. The chunk tasks of
  // every asset download share it, so they are bounded across the whole agent.
  std::unique_ptr<ranger::ChunkPools> chunkPools_;
};

// Creates the asset directory ("failed to create asset directory: <cause>") and the package
// directory
// ("failed to create destination directory: <cause>") with missing parents (0755), then the agent.
base::Result<std::unique_ptr<Downloader>> NewDownloader(
    const std::string& dcpDir, const std::string& assetDir, const log::Logger& logger,
    std::shared_ptr<const helpers::http::Client> client, Environment env = {});

}  // namespace trel::app::manifest
