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
                                  const cli::Invocation& /*inv*/) {
  const log::Logger logger = CommandLogger(root, "inventory-agent");
  const ActionContext child(ctx);
  return NotAvailable("inventory-agent", child.get(), logger);
}

}  // namespace trel::cmd
