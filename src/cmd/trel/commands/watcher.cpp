#include "cmd/trel/commands/commands.hpp"

namespace trel::cmd {

cli::Command WatcherCommand(const log::Logger& root) {
  using cli::FlagKind;
  return {
      .name = "watcher",
      .aliases = {"w"},
      .usage = "Watch a package",
      .flags =
          {
              {.name = "token",
               .aliases = {"t"},
               .usage = "Access token for authentication",
               .required = true},
              // A text flag: the count is read from it as an integer, the text itself is logged.
              {.name = "workers",
               .aliases = {"w"},
               .usage = "Number of Workers",
               .defaultValue = "10"},
              {.name = "watchDir", .aliases = {"p"}, .usage = "directory to watch"},
              {.name = "assignee",
               .aliases = {"a"},
               .usage = "Assigns DCP rights to assignee; assigner also retains rights."},
              {.name = "maxDepth",
               .aliases = {"d"},
               .kind = FlagKind::kInt,
               .usage = "Maximum depth to watch for DCP directories",
               .defaultValue = "0"},
              {.name = "quick",
               .aliases = {"v"},
               .kind = FlagKind::kBool,
               .usage = "Verify just the presence and sizes of the assets.",
               .hidden = true},
          },
      .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
        return watcherAction(root, ctx, inv);
      }};
}

base::Status watcherAction(const log::Logger& root, const base::Context& ctx,
                           const cli::Invocation& inv) {
  const log::Logger logger = CommandLogger(root, "watcher", {{"workers", inv.String("workers")}});
  const ActionContext child(ctx);
  return NotAvailable("watcher", child.get(), logger);
}

}  // namespace trel::cmd
