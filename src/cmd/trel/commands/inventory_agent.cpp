#include "app/inventory/agent.hpp"
#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "config/deployment.hpp"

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
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return inventoryAgentAction(root, ctx, inv);
          }};
}

base::Status inventoryAgentAction(const log::Logger& root, const base::Context& ctx,
                                  const cli::Invocation& inv) {
  const std::string caUrl = inv.String("CA-Host");
  const log::Logger logger = CommandLogger(root, "inventory-agent");
  const ActionContext child(ctx);
  TREL_TRY(base::ProcessTimeScale());
  const config::Deployment& deployment = config::GetDeployment();
  TREL_TRY(config::CheckURLSetting(deployment, "TREL_INVENTORY_URL"));
  if (!inv.IsSet("CA-Host")) TREL_TRY(config::CheckURLSetting(deployment, "TREL_CA_URL"));
  // Reports at once, then again after a random wait of under half an hour, until cancelled.
  const app::inventory::Options o{caUrl, logger, deployment.InventoryUrl};
  return RunWithRandomPauses(child.get(), logger, "error running inventory agent",
                             std::chrono::minutes(1), 30,
                             [&] { return app::inventory::InventoryAgent(child.get(), o); });
}

}  // namespace trel::cmd
