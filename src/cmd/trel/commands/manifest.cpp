#include "cmd/trel/commands/commands.hpp"

namespace trel::cmd {

cli::Command ManifestCommand(const log::Logger& root) {
  return {.name = "manifest",
          .aliases = {"m"},
          .usage = "Download all DCPs present in a manifest",
          .flags =
              {
                  {.name = "dcpDir",
                   .aliases = {"d"},
                   .usage = "DCP destination directory",
                   .required = true},
                  {.name = "assetDir",
                   .aliases = {"w", "workingDir"},
                   .usage = "Asset directory",
                   .required = true},
              },
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return manifestAction(root, ctx, inv);
          }};
}

base::Status manifestAction(const log::Logger& root, const base::Context& ctx,
                            const cli::Invocation& inv) {
  const log::Logger logger = CommandLogger(root, "manifest",
                                           {
                                               {"destination", inv.String("dcpDir")},
                                               {"assets", inv.String("assetDir")},
                                           });
  const ActionContext child(ctx);
  return NotAvailable("manifest", child.get(), logger);
}

}  // namespace trel::cmd
