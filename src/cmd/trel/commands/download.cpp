#include <algorithm>
#include <climits>
#include <optional>

#include "base/path.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "config/deployment.hpp"
#include "link/link_downloader.hpp"
#include "log/progress.hpp"
#include "models/trel_link.hpp"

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
                   .defaultValue = config::GetDeployment().LinkApiUrl,
                   .hidden = true},
                  // Accepted for old scripts; the link downloader always verifies.
                  {.name = "verify",
                   .aliases = {"v"},
                   .kind = FlagKind::kBool,
                   .usage = "Verify all assets",
                   .defaultValue = "true",
                   .hidden = true},
                  NoProgressFlag(),
                  LimitRateFlag(),
              },
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return downloadAction(root, ctx, inv);
          }};
}

base::Status downloadAction(const log::Logger& root, const base::Context& ctx,
                            const cli::Invocation& inv) {
  if (!inv.IsSet("host"))
    TREL_TRY(config::CheckURLSetting(config::GetDeployment(), "TREL_LINK_API_URL"));
  TREL_TRY(ApplyRateLimit(inv));
  // A full link URL may be given: its last path element is the link.
  const std::string link = base::BaseName(inv.String("trellink"));
  auto destination = base::AbsPath(inv.String("destination"));
  if (!destination) return base::Fail(destination.error());
  const log::Logger logger = CommandLogger(root, "download",
                                           {
                                               {"trellink", inv.String("trellink")},
                                               {"destination", inv.String("destination")},
                                               {"host", inv.String("host")},
                                               {"parallelism", inv.Int("parallel")},
                                           });
  const ActionContext child(ctx);
  logger.Info("starting.download");
  // Drawn once the usage's assets are known, removed before the action returns.
  std::optional<log::ProgressLine> line;
  if (ShowProgress(inv)) line.emplace();
  auto downloader = link::NewTrelLinkDownloader(
      {.Link = link,
       .DestinationDir = *destination,
       .Host = inv.String("host"),
       .Logger = logger,
       // Below 1 counts as 1 in the downloader.
       .Parallelism = static_cast<int>(std::clamp<int64_t>(inv.Int("parallel"), 0, INT_MAX)),
       .Progress = line ? line->Counter() : log::Progress()});
  if (!downloader) return base::Fail(downloader.error());
  auto usage = (*downloader)->Init(child.get());
  if (!usage) return base::Fail(usage.error());
  logger.Info("starting.usage", {{"usage", models::FormatForLog(*usage)}});
  return (*downloader)->Finish(child.get());
}

}  // namespace trel::cmd
