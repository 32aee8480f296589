#include <tuple>

#include "app/manifest/downloader.hpp"
#include "auth/authenticate.hpp"
#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/commands/environment.hpp"
#include "config/deployment.hpp"
#include "config/settings.hpp"
#include "log/plain.hpp"

namespace trel::cmd {

cli::Command ManifestCommand(const log::Logger& root) {
  return {
      .name = "manifest",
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
      .environment = EnvironmentRows({"CLIENT", "DOWNLOAD", "TREL_CA_URL", "TREL_MANIFEST_API_URL",
                                      "TREL_ASSET_LIBRARY_URL", "TREL_TIME_SCALE", "TREL_LOG_LEVEL",
                                      "TREL_RATE_LIMIT", "HTTP clients"}),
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
  TREL_TRY(base::ProcessTimeScale());
  TREL_TRY(ApplyRateLimit(inv));
  const auto& prereq = config::GetPreReq();
  if (!prereq) return base::Fail(prereq.error());
  const auto& settings = config::GetDownloaderCfg();
  if (!settings) return base::Fail(settings.error());
  // A deployment URL is checked where it is the one in use (the agent's own variables win).
  const config::Deployment& d = config::GetDeployment();
  for (const auto& [used, deployed, variable] :
       {std::tuple{prereq->CaUrl, d.CaUrl, "TREL_CA_URL"},
        std::tuple{settings->ManifestStatusApiUrl, d.ManifestStatusUrl(), "TREL_MANIFEST_API_URL"},
        std::tuple{settings->DownloadLinkApiUrl, d.DownloadLinkUrl(), "TREL_ASSET_LIBRARY_URL"}}) {
    if (used == deployed) TREL_TRY(config::CheckURLSetting(d, variable));
  }
  auto client = auth::AuthenticateClient(child.get(), logger, *prereq, prereq->KeyUri);
  // The agent is useless without its identity: stop at once rather than poll without one.
  if (!client) log::Plain::Fatal("Authentication failed" + client.error().What());
  auto agent =
      app::manifest::NewDownloader(inv.String("dcpDir"), inv.String("assetDir"), logger, *client);
  if (!agent) return base::Fail(agent.error());
  return (*agent)->Start(child.get());
}

}  // namespace trel::cmd
