/*
 * Assembles the command table and runs one command from it, mapping the result to a process exit
 * status. The root logger must be made before the table, because the commands receive it while
 * they are built.
 */
#include "cmd/trel/entry.hpp"

#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/root_logger.hpp"
#include "config/deployment.hpp"
#include "log/plain.hpp"

namespace trel::cmd {

// Building the table runs no command, which lets the documentation generator call this with a
// discarding logger.
cli::App BuildApp(const log::Logger& root) {
  return {.name = "trel",
          .usage = "The VornTrel CLI",
          .version = std::string(config::kVersion),
          .commands = {
              FleetConfigCommand(root),
              DownloadCommand(root),
              VerifyCommand(root),
              UploadCommand(root),
              WatcherCommand(root),
              ManifestCommand(root),
              ScanNetworkCommand(root),
              IngestCommand(root),
              TLOperatorCommand(root),
              InventoryAgentCommand(root),
              PathFinderCommand(root),
          }};
}

int RunMain(const std::vector<std::string>& args, cli::Streams io, const log::Logger& base) {
  const log::Logger root = RootLogger(base);
  const cli::App app = BuildApp(root);
  base::Status status = cli::Run(app, base::Context::Background(), args, io);
  if (status) return 0;
  // An ExitCode error is returned without printing here; other errors fall through to the message
  // and status 1.
  if (const auto* exit = base::As<cli::ExitCode>(status.error())) return exit->code;
  // Flushing first puts the command's buffered output ahead of the error message.
  io.out.flush();
  log::Plain::Print(status.error().What());
  return 1;
}

}  // namespace trel::cmd
