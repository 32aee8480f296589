#include "app/ingest/agent.hpp"

#include "base/time_scale.hpp"
#include "helpers/json_request.hpp"
#include "runtime/poll_loop.hpp"

namespace trel::app::ingest {

IngestManifest::IngestManifest(std::shared_ptr<const helpers::http::Client> client,
                               log::Logger logger, std::optional<IngestDir> dir, Environment env)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      dir_(std::move(dir)),
      env_(std::move(env)) {}

std::unique_ptr<IngestManifest> NewIngestManifest(
    std::shared_ptr<const helpers::http::Client> client, const log::Logger& logger,
    Environment env) {
  FTPUserInfo fallback;
  // If the settings cannot be read, the fallback credentials stay empty and preparation goes on.
  if (auto cfg = env.settings()) fallback = {cfg->FTPUserName, cfg->FTPPassword};
  auto dir = prepareDirs(logger, env.lookupEnv, env.homeDir, fallback);
  if (!dir) logger.Error("error.preparing.dirs", {{"error", dir.error()}});
  return std::make_unique<IngestManifest>(
      std::move(client), logger, dir ? std::optional<IngestDir>(std::move(*dir)) : std::nullopt,
      std::move(env));
}

base::Status IngestManifest::StartAgent(const base::Context& ctx, const log::Logger& logger,
                                        const config::IngestCfg& cfg) {
  logger.Info("starting.ingest.agent");
  // Parsed only as a check, before a task exists, so a bad URL can return at once with nothing to
  // wait for.
  auto manifestUrl = helpers::URL::Parse(cfg.IngestManifestApiUrl);
  if (!manifestUrl) {
    return base::Fail(base::Errorf("failed to parse base URL: {}", manifestUrl.error()));
  }
  base::TaskGroup tasks;
  tasks.Go([&] {
    fetchIngestManifestAndUpdateStatus(ctx, cfg.IngestManifestApiUrl);
    return base::Ok();
  });
  tasks.Go([&] {
    if (auto st = handleIngest(ctx, cfg); !st) {
      logger.Error("error.handling.ingest", {{"error", st.error()}});
    }
    return base::Ok();
  });
  // A wait that runs out after an hour just starts another; the loop ends only when WaitFor
  // reports the end of `ctx`.
  while (!ctx.WaitFor(std::chrono::hours(1))) {
  }
  logger.Info("stopping.ingest.agent");
  (void)tasks.Wait();  // both tasks report their own failures
  return base::Ok();
}

void IngestManifest::fetchIngestManifestAndUpdateStatus(const base::Context& ctx,
                                                        const std::string& manifestUrl) {
  logger_.Info("fetching.ingest.manifest");
  (void)runtime::Poll<models::Manifest>(
      ctx, *env_.clock, logger_,
      {.period = base::Scaled(kPollPeriod),
       .backoff = runtime::Backoff::Scaled(kFirstBackoff, kMaxBackoff)},
      [&](const base::Context& c) {
        return helpers::MakeRequest<models::Manifest>(c, "GET", manifestUrl, {}, client_.get());
      },
      [&](models::Manifest m) { return ingestManifestChan_.Put(ctx, std::move(m)); });
}

base::Status IngestManifest::handleIngest(const base::Context& ctx, const config::IngestCfg& cfg) {
  for (;;) {
    auto next = ingestManifestChan_.Take(ctx);
    if (!next) return base::Ok();
    ingestManifest_ = std::move(*next);
    logger_.Info("processing.ingest.manifest", {{"screenCount", ingestManifest_.Screens.size()}});
    // Checked for each manifest; a bad URL ends the handler, not just this pass.
    auto statusUrl = helpers::URL::Parse(cfg.IngestStatusApiUrl);
    if (!statusUrl) {
      return base::Fail(base::Errorf("failed to parse base URL: {}", statusUrl.error()));
    }
    if (!dir_) {
      // Without the package and asset directories nothing can be verified or offered.
      logger_.Error("skipping.ingest.manifest", {{"reason", "directories not prepared"}});
      continue;
    }
    // Stays empty when the fetch below fails, and the pass still runs without the cloud's view.
    std::vector<models::DeviceStatus> cloudStatuses;
    auto fetched =
        helpers::MakeRequest<nlohmann::json>(ctx, "GET", cfg.IngestStatusApiUrl, {}, client_.get());
    if (!fetched) {
      logger_.Warn("Failed to fetch client status", {{"error", fetched.error()}});
    } else {
      auto status = models::DecodeIngestClientStatus(*fetched);
      // A decoding error does not discard the result: the statuses in the decoded value are still
      // used.
      if (status.error) logger_.Warn("Failed to fetch client status", {{"error", *status.error}});
      cloudStatuses = std::move(status.value.ClientStatus.DeviceStatuses);
    }
    handleIngestedDCPs(ctx, cfg, cloudStatuses);
  }
}

}  // namespace trel::app::ingest
