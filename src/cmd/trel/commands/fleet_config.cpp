#include "cmd/trel/commands/commands.hpp"

namespace trel::cmd {

cli::Command FleetConfigCommand(const log::Logger& root) {
  // The agent finds its files relative to where it was started.
  const std::string workDir = WorkingDir();
  return {.name = "FleetConfig",
          .aliases = {"c"},
          .usage = "Download all configuration for the fleet",
          .action = [root, workDir](const base::Context& ctx, const cli::Invocation& inv) {
            return fleetConfigAction(root, workDir, ctx, inv);
          }};
}

base::Status fleetConfigAction(const log::Logger& root, const std::string& /*workDir*/,
                               const base::Context& ctx, const cli::Invocation& /*inv*/) {
  const log::Logger logger = CommandLogger(root, "fleet config");
  const ActionContext child(ctx);
  return NotAvailable("FleetConfig", child.get(), logger);
}

}  // namespace trel::cmd
