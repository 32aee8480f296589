#include "app/inventory/agent.hpp"
#include "base/path.hpp"
#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/commands/environment.hpp"
#include "config/deployment.hpp"
#include "config/settings.hpp"
#include "runtime/clock.hpp"

namespace trel::cmd {

cli::Command InventoryAgentCommand(const log::Logger& root) {
  return {.name = "inventory-agent",
          .aliases = {"ia"},
          .usage = "Inventory Agent for TrelOS",
          .flags =
              {
                  {.name = "CA-Host",
                   .aliases = {"ca"},
                   .usage = "Certificate Authority Host",
                   .defaultValue = config::GetDeployment().CaUrl,
                   .hidden = true},
              },
          .environment = EnvironmentRows({"NODE_NAME", "TREL_CA_URL", "TREL_INVENTORY_URL",
                                          "TREL_TIME_SCALE", "TREL_LOG_LEVEL", "HTTP clients"}),
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return inventoryAgentAction(root, ctx, inv);
          }};
}

base::Status inventoryAgentAction(const log::Logger& root, const base::Context& ctx,
                                  const cli::Invocation& inv) {
  const log::Logger logger = CommandLogger(root, "inventory-agent");
  const ActionContext child(ctx);
  TREL_TRY(base::ProcessTimeScale());
  const config::Deployment& deployment = config::GetDeployment();
  TREL_TRY(config::CheckURLSetting(deployment, "TREL_INVENTORY_URL"));
  if (!inv.IsSet("CA-Host")) TREL_TRY(config::CheckURLSetting(deployment, "TREL_CA_URL"));
  // The identity settings every agent reads; the flag, when given, names the authority.
  TREL_TRY_ASSIGN(const config::PreReq prereq, config::GetPreReq());
  const app::inventory::Options o{
      .caUrl = inv.IsSet("CA-Host") ? inv.String("CA-Host") : prereq.CaUrl,
      .logger = logger,
      .inventoryUrl = deployment.InventoryUrl,
      .keyFile = base::JoinPath({"state", "common-data", prereq.KeyUri})};
  return app::inventory::PeriodicRun(child.get(), *runtime::SystemClock(), o);
}

}  // namespace trel::cmd
