#include <cstdlib>

#include "app/config_manager/config_manager.hpp"
#include "auth/authenticate.hpp"
#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/commands/environment.hpp"
#include "config/deployment.hpp"
#include "config/settings.hpp"
#include "runtime/supervisor.hpp"

namespace trel::cmd {

cli::Command FleetConfigCommand(const log::Logger& root) {
  // The agent finds its files relative to where it was started.
  const std::string workDir = WorkingDir();
  return {.name = "FleetConfig",
          .aliases = {"c"},
          .usage = "Download all configuration for the fleet",
          .environment = EnvironmentRows({"CLIENT", "CONFIG", "container", "TREL_CA_URL",
                                          "TREL_FLEET_CONFIG_URL", "TREL_TIME_SCALE",
                                          "TREL_LOG_LEVEL", "HTTP clients"}),
          .action = [root, workDir](const base::Context& ctx, const cli::Invocation& inv) {
            return fleetConfigAction(root, workDir, ctx, inv);
          }};
}

base::Status fleetConfigAction(const log::Logger& root, const std::string& workDir,
                               const base::Context& ctx, const cli::Invocation& /*inv*/) {
  namespace cm = app::config_manager;
  const log::Logger logger = CommandLogger(root, "fleet config");
  const ActionContext child(ctx);
  TREL_TRY(base::ProcessTimeScale());
  const config::Deployment& deployment = config::GetDeployment();
  for (const char* url : {"TREL_CA_URL", "TREL_FLEET_CONFIG_URL"})
    TREL_TRY(config::CheckURLSetting(deployment, url));
  const auto& prereq = config::GetPreReq();
  if (!prereq) return base::Fail(prereq.error());
  const char* container = std::getenv("container");
  const std::string keyPath = cm::KeyPathFor(container ? container : "", prereq->KeyUri);

  // Without its identity the agent has nothing to do; it keeps trying rather than ending.
  auto client = auth::AuthenticateClient(child.get(), logger, *prereq, keyPath);
  while (!client) {
    logger.Error("Authentication failed, retrying in 10 minutes", {{"err", client.error()}});
    runtime::Ready();  // retrying is what the agent does until the cloud knows it
    (void)runtime::SleepAlive(*runtime::SystemClock(), base::Context::Background(),
                              base::Scaled(std::chrono::minutes(10)));
    client = auth::AuthenticateClient(child.get(), logger, *prereq, keyPath);
  }
  TREL_TRY_ASSIGN(auto manager, cm::NewConfigManager(logger, *client));
  return manager->StartAgent(child.get(), workDir);
}

}  // namespace trel::cmd
