#include "app/path_finder/path_finder.hpp"

#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/commands/environment.hpp"
#include "config/deployment.hpp"
#include "runtime/clock.hpp"

namespace trel::cmd {

cli::Command PathFinderCommand(const log::Logger& root) {
  return {
      .name = "path-finder",
      .aliases = {"pf"},
      .usage =
          "The path-finder command is a DNS lookup utility that queries DNS servers to retrieve "
          "information about domain names",
      .flags =
          {
              {.name = "domain",
               .aliases = {"d"},
               .usage = "Hostname to do a dig on",
               .defaultValue = config::GetDeployment().PathFinderDomain,
               .hidden = true},
          },
      .environment =
          EnvironmentRows({"TREL_PATH_FINDER_DOMAIN", "TREL_TIME_SCALE", "TREL_LOG_LEVEL"}),
      .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
        return pathFinderAction(root, ctx, inv);
      }};
}

base::Status pathFinderAction(const log::Logger& root, const base::Context& ctx,
                              const cli::Invocation& inv) {
  const std::string host = inv.String("domain");
  const log::Logger logger = CommandLogger(root, "path-finder");
  const ActionContext child(ctx);
  TREL_TRY(base::ProcessTimeScale());
  return app::path_finder::PathFinder(child.get(), *runtime::SystemClock(), host, logger);
}

}  // namespace trel::cmd
