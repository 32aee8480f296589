#include "cmd/trel/commands/commands.hpp"
#include "config/deployment.hpp"

namespace trel::cmd {

cli::Command UploadCommand(const log::Logger& root) {
  using cli::FlagKind;
  const std::string workDir = WorkingDir();
  const char* assigneeUsage = "Assigns DCP rights to assignee; assigner also retains rights.";
  return {.name = "upload",
          .aliases = {"u"},
          .usage = "Upload a package",
          .flags =
              {
                  // Uploading the directory one stands in is the common case; only without one
                  // must the package be named.
                  {.name = "package",
                   .aliases = {"p"},
                   .usage = "Package directory to upload",
                   .defaultValue = workDir,
                   .defaultDoc = "the current working directory",
                   .required = workDir.empty()},
                  {.name = "token",
                   .aliases = {"t"},
                   .usage = "Access token for authentication",
                   .required = true},
                  {.name = "workers",
                   .aliases = {"w"},
                   .kind = FlagKind::kInt,
                   .usage = "Number of Workers",
                   .defaultValue = "10"},
                  {.name = "quick",
                   .aliases = {"q"},
                   .kind = FlagKind::kBool,
                   .usage = "Verify just the presence and sizes of the assets.",
                   .hidden = true},
                  {.name = "client-id",
                   .aliases = {"c"},
                   .usage = "Distributor Portal Client ID",
                   .defaultValue = config::GetDeployment().PortalClientId,
                   .hidden = true},
                  {.name = "pellum-host",
                   .aliases = {"u"},
                   .usage = "VornTrel API Host",
                   .defaultValue = config::GetDeployment().PellumApiUrl,
                   .hidden = true},
                  {.name = "store-host",
                   .aliases = {"su"},
                   .usage = "VornTrel Store API Host",
                   .defaultValue = config::GetDeployment().StoreApiUrl,
                   .hidden = true},
                  {.name = "tessary-host",
                   .aliases = {"dh"},
                   .usage = "VornTrel Tessary API Host",
                   .defaultValue = config::GetDeployment().TessaryApiUrl,
                   .hidden = true},
                  {.name = "assignee", .aliases = {"a"}, .usage = assigneeUsage},
              },
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return uploadAction(root, ctx, inv);
          }};
}

base::Status uploadAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& /*inv*/) {
  const ActionContext child(ctx);
  return NotAvailable("upload", child.get(), root);
}

}  // namespace trel::cmd
