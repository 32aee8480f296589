#include "app/upload/watcher.hpp"

#include <algorithm>
#include <climits>

#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/commands/environment.hpp"

namespace trel::cmd {
namespace {
constexpr const char* kNoWatchDir = "no directory to watch: give it with --watchDir (-p)";
}  // namespace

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
      .environment =
          EnvironmentRows({"TREL_ASSET_LIBRARY_URL", "TREL_STORE_API_URL", "TREL_PELLUM_API_URL",
                           "TREL_TESSARY_API_URL", "TREL_PORTAL_CLIENT_ID", "TREL_TIME_SCALE",
                           "TREL_LOG_LEVEL", "TREL_RATE_LIMIT", "HTTP clients"}),
      .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
        return watcherAction(root, ctx, inv);
      }};
}

base::Status watcherAction(const log::Logger& root, const base::Context& ctx,
                           const cli::Invocation& inv) {
  // Without a folder the watcher would only fail to list "" once a minute.
  const std::string watchDir = inv.String("watchDir");
  if (watchDir.empty()) return base::Fail(base::Error::New(kNoWatchDir));
  if (const auto& scale = base::ProcessTimeScale(); !scale) return base::Fail(scale.error());
  const std::string assignee = inv.String("assignee");
  TREL_TRY(CheckUploadSettings(inv, !assignee.empty()));
  TREL_TRY(ApplyRateLimit(inv));
  app::upload::UploaderOptions options = app::upload::NewUploadOptions();
  options.Token = inv.String("token");
  options.Workers = WorkerCount(inv.Int("workers"));
  options.AssigneeID = assignee;
  options.QuickVerify = inv.Bool("quick");
  const int maxDepth = static_cast<int>(std::clamp<int64_t>(inv.Int("maxDepth"), INT_MIN, INT_MAX));
  const ActionContext child(ctx);
  options.Logger = CommandLogger(root, "watcher", {{"workers", inv.String("workers")}});
  app::upload::watcher(child.get(), watchDir, maxDepth, std::move(options));
}

}  // namespace trel::cmd
