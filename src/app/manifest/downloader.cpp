/*
 * Runs the agent's life cycle. Start checks the settings and runs two tasks, a poller and a
 * consumer, which meet in a mailbox of manifests. For a manifest that differs from the current one
 * the consumer ends the running generation, stores the manifest and starts a new generation, whose
 * first two tasks process the assets and clean up side by side. That order matters, because
 * generation tasks read the current manifest from a shared pointer.
 */
#include "app/manifest/downloader.hpp"

#include "base/fs.hpp"

namespace trel::app::manifest {

TaskContext::TaskContext() : ctx_(base::Context::Background()) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  assets_ = std::make_unique<base::TaskGroup>(kAssetWidth);
  // Two places for the processing and clean-up tasks plus 16 for asset maps make 18.
  group_ = std::make_unique<base::TaskGroup>(ctx_, 2 + kAssetMapWidth);
}

TaskContext::~TaskContext() {
  // Cancelled first, or the waits would last until the downloads are complete. The asset-map tasks
  // end before assets_ is waited for, so none of them can still add work to it.
  cancel_();
  (void)group_->Wait();
  (void)assets_->Wait();
}

Downloader::Downloader(std::string dcpDir, std::string assetDir, log::Logger logger,
                       std::shared_ptr<const helpers::http::Client> client, Environment env)
    : dcpDir_(std::move(dcpDir)),
      assetDir_(std::move(assetDir)),
      logger_(std::move(logger)),
      client_(std::move(client)),
      env_(std::move(env)),
      chunkPools_(std::make_unique<ranger::ChunkPools>()) {
  if (!env_.linkClient) env_.linkClient = helpers::http::DefaultClient();
}

// The generation's tasks submit to the pools: end the generation first, then drain the pools.
Downloader::~Downloader() {
  generation_.reset();
  chunkPools_.reset();
}

base::Result<std::unique_ptr<Downloader>> NewDownloader(
    const std::string& dcpDir, const std::string& assetDir, const log::Logger& logger,
    std::shared_ptr<const helpers::http::Client> client, Environment env) {
  if (auto st = base::MkdirAll(assetDir, 0755); !st) {
    return base::Fail(base::Errorf("failed to create asset directory: {}", st.error()));
  }
  if (auto st = base::MkdirAll(dcpDir, 0755); !st) {
    return base::Fail(base::Errorf("failed to create destination directory: {}", st.error()));
  }
  return std::make_unique<Downloader>(dcpDir, assetDir, logger, std::move(client), std::move(env));
}

base::Status Downloader::Start(const base::Context& ctx) {
  auto cfg = env_.settings();
  if (!cfg) return base::Fail(cfg.error());
  // A timer needs a positive period; a negative back-off step would shrink it to nothing.
  if (cfg->DownloadRetryAt <= base::Duration::zero()) {
    return base::Fail(base::Errorf("DOWNLOAD_RETRY_AT must be a positive duration, got {}",
                                   cfg->DownloadRetryAt));
  }
  // Zero passes; only a negative step is refused.
  if (cfg->DownloadRetryDelay < base::Duration::zero()) {
    return base::Fail(base::Errorf("DOWNLOAD_RETRY_INTERVAL must not be negative, got {}",
                                   cfg->DownloadRetryDelay));
  }
  logger_.Info("Starting manifest agent", {{"dcpDir", dcpDir_}, {"assetDir", assetDir_}});
  base::TaskGroup group(ctx);
  const base::Context& gctx = group.GroupContext();
  const config::DownloaderCfg settings = *cfg;
  // The tasks capture locals by reference; group.Wait() keeps these alive until both tasks have
  // returned.
  group.Go(
      [&] { return fetchManifestAndUpdateStatus(gctx, settings.ManifestStatusApiUrl, settings); });
  group.Go([&] { return handleDownloads(gctx); });
  return group.Wait();
}

base::Status Downloader::handleDownloads(const base::Context& ctx) {
  generation_ = std::make_unique<TaskContext>();
  for (;;) {
    auto next = manifestChan_.Take(ctx);
    if (!next) {
      // The generation winds down by itself; the agent's destruction waits for it.
      generation_->Cancel();
      return base::Fail(*ctx.Err());
    }
    // The first manifest finds none stored and uses the generation made above the loop.
    if (auto current = manifest_.load()) {
      // An equal manifest leaves the running generation alone, so its downloads go on.
      if (*current == *next) {
        logger_.Info("no change in manifest detected.");
        continue;
      }
      logger_.Info("manifest changed, pausing previous downloads.");
      logger_.Info("waiting for downloads to stop.");
      // A plain assignment would build the new generation while the old one still runs. The reset
      // ensures that the old tasks have ended before the manifest changes.
      generation_.reset();  // cancels and waits
      generation_ = std::make_unique<TaskContext>();
    }
    manifest_.store(std::make_shared<const models::DeliveryManifest>(std::move(*next)));
    startGeneration();
  }
}

void Downloader::startGeneration() {
  TaskContext& gen = *generation_;
  gen.GetTaskErrorGroup().Go([this, &gen] {
    logger_.Debug("beginning processing assets.");
    processAssets(gen);
    logger_.Debug("done processing assets.");
    return base::Ok();
  });
  // Clean-up runs beside the downloads; it spares listed assets by name, finished or not.
  gen.GetTaskErrorGroup().Go([this, &gen] {
    logger_.Debug("beginning removal of zombie assets and dcps.");
    cleanupAssets(gen);
    cleanupDCPs(gen);
    logger_.Debug("done removal of zombie assets and dcps.");
    return base::Ok();
  });
}

}  // namespace trel::app::manifest
