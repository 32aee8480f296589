#include "app/ingest/agent.hpp"
#include "auth/authenticate.hpp"
#include "base/path.hpp"
#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/commands/environment.hpp"
#include "config/deployment.hpp"
#include "config/settings.hpp"

namespace trel::cmd {

cli::Command IngestCommand(const log::Logger& root) {
  return {.name = "ingest",
          .aliases = {"i"},
          .usage = "Ingest all DCPs present in the manifest",
          .environment = EnvironmentRows({"CLIENT", "INGEST", "container", "TREL_CA_URL",
                                          "TREL_MANIFEST_API_URL", "TREL_DOLBY_NAMESPACE",
                                          "TREL_LEGACY_LUMO_WS_NAMESPACE",
                                          "TREL_LEGACY_LUMO_ASSET_NAMESPACE", "TREL_DEVICE_BUDGET",
                                          "TREL_TIME_SCALE", "TREL_LOG_LEVEL", "HTTP clients"}),
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return ingestAction(root, ctx, inv);
          }};
}

base::Status ingestAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& /*inv*/) {
  const log::Logger logger = CommandLogger(root, "ingest");
  const ActionContext child(ctx);
  if (const auto& scale = base::ProcessTimeScale(); !scale) return base::Fail(scale.error());
  const config::Deployment& deployment = config::GetDeployment();
  TREL_TRY(config::CheckURLSetting(deployment, "TREL_CA_URL"));
  TREL_TRY(config::CheckURLSetting(deployment, "TREL_MANIFEST_API_URL"));
  TREL_TRY_ASSIGN(base::Duration budget, config::DeviceBudget(deployment));
  const auto& prereq = config::GetPreReq();
  if (!prereq) return base::Fail(prereq.error());
  const std::string keyPath = base::JoinPath({"state", "common-data", prereq->KeyUri});
  std::shared_ptr<const helpers::http::Client> client;
  auto authenticated = auth::AuthenticateClient(child.get(), logger, *prereq, keyPath);
  if (authenticated) {
    client = *authenticated;
  } else {
    // The agent goes on without a certificate; the cloud's refusals then show in its back-off.
    logger.Error("auth.failed", {{"error", authenticated.error()}});
    client = helpers::http::DefaultClient();
  }
  app::ingest::Environment env;
  env.deviceBudget = budget;
  auto agent = app::ingest::NewIngestManifest(client, logger, std::move(env));
  const auto& cfg = config::GetIngestCfg();
  if (!cfg) return base::Fail(cfg.error());
  return agent->StartAgent(child.get(), logger, *cfg);
}

}  // namespace trel::cmd
