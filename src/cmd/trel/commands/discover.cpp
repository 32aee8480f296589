#include "auth/authenticate.hpp"
#include "base/path.hpp"
#include "base/time_scale.hpp"
#include "cmd/trel/commands/commands.hpp"
#include "cmd/trel/commands/environment.hpp"
#include "config/deployment.hpp"
#include "config/settings.hpp"
#include "discover/network_scanner.hpp"
#include "runtime/clock.hpp"
#include "sms/clientutil/factory.hpp"

namespace trel::cmd {

cli::Command ScanNetworkCommand(const log::Logger& root) {
  return {.name = "discover",
          .aliases = {"sn"},
          .usage = "Scan a network for Theatre devices",
          .flags =
              {
                  {.name = "net-ip",
                   .aliases = {"u"},
                   .usage = "Network IP address in CIDR notation (e.g., 192.168.29.1/24)"},
              },
          .environment = EnvironmentRows({"CLIENT", "TREL_CA_URL", "TREL_MANIFEST_API_URL",
                                          "TREL_SCANNER_CREDENTIALS", "TREL_DOLBY_NAMESPACE",
                                          "TREL_LEGACY_LUMO_WS_NAMESPACE",
                                          "TREL_LEGACY_LUMO_ASSET_NAMESPACE", "TREL_DEVICE_BUDGET",
                                          "TREL_TIME_SCALE", "TREL_LOG_LEVEL", "HTTP clients"}),
          .action = [root](const base::Context& ctx, const cli::Invocation& inv) {
            return scanNetworkAction(root, ctx, inv);
          }};
}

base::Status scanNetworkAction(const log::Logger& root, const base::Context& ctx,
                               const cli::Invocation& inv) {
  const config::Deployment& deployment = config::GetDeployment();
  TREL_TRY(base::ProcessTimeScale());
  TREL_TRY(config::CheckURLSetting(deployment, "TREL_MANIFEST_API_URL"));
  TREL_TRY_ASSIGN(auto secrets, discover::ParseScannerCredentials("TREL_SCANNER_CREDENTIALS",
                                                                  deployment.ScannerCredentials));
  TREL_TRY_ASSIGN(base::Duration budget, config::DeviceBudget(deployment));
  const log::Logger logger = CommandLogger(root, "scan-network");
  logger.Info("starting.scan-network");
  const ActionContext child(ctx);
  discover::NetworkScannerOptions opts{.NetworkID = inv.String("net-ip"),
                                       .Secrets = std::move(secrets),
                                       .TDLHost = deployment.ManifestApiUrl,
                                       .DeviceBudget = budget};
  auto authenticate =
      [&logger](
          const base::Context& c) -> base::Result<std::shared_ptr<const helpers::http::Client>> {
    TREL_TRY_ASSIGN(config::PreReq prereq, config::GetPreReq());
    return auth::AuthenticateClient(c, logger, prereq,
                                    base::JoinPath("state/common-data", prereq.KeyUri));
  };
  auto factory = [](const base::Context& c, const std::string& address,
                    const sms::Options& options) {
    return sms::clientutil::NewClientContext(c, address, options);
  };
  discover::periodicScan(child.get(), logger, std::move(opts), factory, authenticate,
                         *runtime::SystemClock());
  return base::Ok();
}

}  // namespace trel::cmd
