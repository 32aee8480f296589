#include <algorithm>
#include <climits>

#include "app/upload/uploader.hpp"
#include "base/path.hpp"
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
                  LimitRateFlag(),
              },
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return uploadAction(root, ctx, inv);
          }};
}

base::Status uploadAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& inv) {
  const std::string assignee = inv.String("assignee");
  // A host given as a flag replaces its setting; the validator's address is always the setting's.
  TREL_TRY(CheckUploadSettings(inv, !assignee.empty()));
  TREL_TRY(ApplyRateLimit(inv));
  app::upload::UploaderOptions options = app::upload::NewUploadOptions();
  TREL_TRY_ASSIGN(options.Package, base::AbsPath(inv.String("package")));
  options.Token = inv.String("token");
  options.Workers = WorkerCount(inv.Int("workers"));
  options.AssigneeID = assignee;
  options.QuickVerify = inv.Bool("quick");
  options.ClientID = inv.String("client-id");
  options.PellumHost = inv.String("pellum-host");
  options.StoreHost = inv.String("store-host");
  options.TessaryHost = inv.String("tessary-host");
  options.CliVersion = std::string(config::kVersion);
  options.Logger = root;
  const ActionContext child(ctx);
  return app::upload::NewUploader(std::move(options)).Upload(child.get());
}

// Checks only what this run will use. Without host flags and without an assignee, that is the
// asset library, the store and pellum. An assignee adds tessary, and giving store-host takes the
// store's check away. The first bad setting ends the checks.
base::Status CheckUploadSettings(const cli::Invocation& inv, bool assigns) {
  const config::Deployment& d = config::GetDeployment();
  TREL_TRY(config::CheckURLSetting(d, "TREL_ASSET_LIBRARY_URL"));
  // Each row pairs a flag with the setting that supplies its default. A further host needs a row
  // here, or its setting goes unchecked.
  const std::pair<const char*, const char*> hosts[] = {
      {"store-host", "TREL_STORE_API_URL"},
      {"pellum-host", "TREL_PELLUM_API_URL"},
      {"tessary-host", "TREL_TESSARY_API_URL"},
  };
  for (const auto& [flag, variable] : hosts) {
    // flag is a plain character pointer, so it is wrapped in a string_view to compare the text and
    // not the addresses.
    if (inv.IsSet(flag) || (std::string_view(flag) == "tessary-host" && !assigns)) continue;
    TREL_TRY(config::CheckURLSetting(d, variable));
  }
  return base::Ok();
}

// Limits the number while it is still 64 bits wide, so the cast cannot change it: -5 becomes 0, 10
// stays 10 and 3000000000 becomes INT_MAX. The template argument is spelled out because clamp
// needs all three values to have one type.
int WorkerCount(int64_t flag) { return static_cast<int>(std::clamp<int64_t>(flag, 0, INT_MAX)); }

}  // namespace trel::cmd
