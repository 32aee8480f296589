#include "cmd/trel/commands/commands.hpp"

namespace trel::cmd {

cli::Command IngestCommand(const log::Logger& root) {
  return {.name = "ingest",
          .aliases = {"i"},
          .usage = "Ingest all DCPs present in the manifest",
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return ingestAction(root, ctx, inv);
          }};
}

base::Status ingestAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& /*inv*/) {
  const log::Logger logger = CommandLogger(root, "ingest");
  const ActionContext child(ctx);
  return NotAvailable("ingest", child.get(), logger);
}

}  // namespace trel::cmd
