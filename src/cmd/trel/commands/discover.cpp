#include "cmd/trel/commands/commands.hpp"

namespace trel::cmd {

cli::Command ScanNetworkCommand(const log::Logger& root) {
  return {.name = "discover",
          .aliases = {"sn"},
          .usage = "Scan a network for Theatre devices",
          .flags =
              {
                  {.name = "net-ip",
                   .aliases = {"u"},
                   .usage = "Network IP address in CIDR notation (e.g., 192.168.29.1/24)"},
              },
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return scanNetworkAction(root, ctx, inv);
          }};
}

base::Status scanNetworkAction(const log::Logger& root, const base::Context& ctx,
                               const cli::Invocation& /*inv*/) {
  const log::Logger logger = CommandLogger(root, "scan-network");
  const ActionContext child(ctx);
  return NotAvailable("discover", child.get(), logger);
}

}  // namespace trel::cmd
