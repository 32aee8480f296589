#include "config/deployment.hpp"

#include <re2/re2.h>

#include <array>

#include "base/quote.hpp"
#include "config/deployment_defaults.hpp"

namespace trel::config {
namespace {

struct Setting {
  std::string_view variable;
  std::string Deployment::*member;
  std::string_view fallback;
};

constexpr std::array kSettings = {
    Setting{"TREL_CA_URL", &Deployment::CaUrl, defaults::kCaUrl},
    Setting{"TREL_MANIFEST_API_URL", &Deployment::ManifestApiUrl, defaults::kManifestApiUrl},
    Setting{"TREL_ASSET_LIBRARY_URL", &Deployment::AssetLibraryUrl, defaults::kAssetLibraryUrl},
    Setting{"TREL_LINK_API_URL", &Deployment::LinkApiUrl, defaults::kLinkApiUrl},
    Setting{"TREL_STORE_API_URL", &Deployment::StoreApiUrl, defaults::kStoreApiUrl},
    Setting{"TREL_PELLUM_API_URL", &Deployment::PellumApiUrl, defaults::kPellumApiUrl},
    Setting{"TREL_TESSARY_API_URL", &Deployment::TessaryApiUrl, defaults::kTessaryApiUrl},
    Setting{"TREL_FLEET_CONFIG_URL", &Deployment::FleetConfigUrl, defaults::kFleetConfigUrl},
    Setting{"TREL_INVENTORY_URL", &Deployment::InventoryUrl, defaults::kInventoryUrl},
    Setting{"TREL_PATH_FINDER_DOMAIN", &Deployment::PathFinderDomain, defaults::kPathFinderDomain},
    Setting{"TREL_PORTAL_CLIENT_ID", &Deployment::PortalClientId, defaults::kPortalClientId},
    Setting{"TREL_SCANNER_CREDENTIALS", &Deployment::ScannerCredentials,
            defaults::kScannerCredentials},
    Setting{"TREL_DOLBY_NAMESPACE", &Deployment::DolbyNamespace, defaults::kDolbyNamespace},
    Setting{"TREL_LEGACY_LUMO_WS_NAMESPACE", &Deployment::LegacyLumoWsNamespace,
            defaults::kLegacyLumoWsNamespace},
    Setting{"TREL_LEGACY_LUMO_ASSET_NAMESPACE", &Deployment::LegacyLumoAssetNamespace,
            defaults::kLegacyLumoAssetNamespace},
    Setting{"TREL_DEVICE_BUDGET", &Deployment::DeviceBudget, defaults::kDeviceBudget},
};

}  // namespace

Deployment LoadDeployment(const LookupEnv& env) {
  Deployment d;
  for (const Setting& s : kSettings) {
    std::optional<std::string> value = env(std::string(s.variable));
    d.*s.member = value ? std::move(*value) : std::string(s.fallback);
  }
  return d;
}

const Deployment& GetDeployment() {
  static const Deployment d = LoadDeployment(ProcessEnv);
  return d;
}

base::Status CheckURLSetting(const Deployment& d, std::string_view variable) {
  for (const Setting& s : kSettings) {
    if (s.variable != variable) continue;
    static const re2::RE2 kAbsoluteURL(
        R"(^https?://[^/?#\s@]*@?[^/?#\s@:]+(:[0-9]+)?([/?#]\S*)?$)");
    const std::string& value = d.*s.member;
    if (re2::RE2::FullMatch(value, kAbsoluteURL)) return base::Ok();
    return base::Fail(
        base::Errorf("setting {} is not a valid absolute URL: {}", variable, base::Quote(value)));
  }
  return base::Fail(base::Errorf("unknown deployment setting {}", variable));
}

base::Result<base::Duration> DeviceBudget(const Deployment& d) {
  auto budget = base::ParseDuration(d.DeviceBudget);
  if (budget && budget->count() > 0) return *budget;
  return base::Fail(base::Errorf("setting TREL_DEVICE_BUDGET is not a positive duration: {}",
                                 base::Quote(d.DeviceBudget)));
}

}  // namespace trel::config
