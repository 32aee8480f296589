#include "cmd/trel/commands/commands.hpp"
#include "config/deployment.hpp"

namespace trel::cmd {

cli::Command DownloadCommand(const log::Logger& root) {
  using cli::FlagKind;
  return {.name = "download",
          .aliases = {"d"},
          .usage = "Download a TrelLink from VornTrel",
          .flags =
              {
                  {.name = "trellink", .aliases = {"l"}, .usage = "TrelLink", .required = true},
                  {.name = "destination",
                   .aliases = {"d"},
                   .usage = "Destination directory",
                   .required = true},
                  {.name = "parallel",
                   .aliases = {"p"},
                   .kind = FlagKind::kInt,
                   .usage = "Number of parallel downloads",
                   .defaultValue = "10"},
                  {.name = "host",
                   .aliases = {"u"},
                   .usage = "VornTrel TrelLink API Host",
                   .defaultValue = std::string(config::kLinkApiUrl),
                   .hidden = true},
                  // Accepted for old scripts; the link downloader always verifies.
                  {.name = "verify",
                   .aliases = {"v"},
                   .kind = FlagKind::kBool,
                   .usage = "Verify all assets",
                   .defaultValue = "true",
                   .hidden = true},
              },
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return downloadAction(root, ctx, inv);
          }};
}

base::Status downloadAction(const log::Logger& root, const base::Context& ctx,
                            const cli::Invocation& inv) {
  const log::Logger logger = CommandLogger(root, "download",
                                           {
                                               {"trellink", inv.String("trellink")},
                                               {"destination", inv.String("destination")},
                                               {"host", inv.String("host")},
                                               {"parallelism", inv.Int("parallel")},
                                           });
  const ActionContext child(ctx);
  return NotAvailable("download", child.get(), logger);
}

}  // namespace trel::cmd
