/*
 * Resolves the deployment settings through one table, kSettings, whose rows tie an environment
 * variable to a Deployment member, a compiled default and a description. Loading, URL checks, the
 * operator's documentation and the placeholder lookup all walk that table, so a new row reaches
 * each of them. Loading accepts whatever text it finds. CheckURLSetting and DeviceBudget judge a
 * value later, so a malformed one shows up only when it is asked for.
 */
#include "config/deployment.hpp"

#include <re2/re2.h>

#include <array>
#include <vector>

#include "base/quote.hpp"
#include "config/deployment_defaults.hpp"

namespace trel::config {
namespace {

// The pointer to member lets one loop write a field while loading and read it while checking. The
// views own nothing, so they must refer to text with static storage.
struct Setting {
  std::string_view variable;
  std::string Deployment::*member;
  std::string_view fallback;
  std::string_view about;
};

// Row order is the order of DeploymentSettings and decides which variable PlaceholderSetting names
// when two defaults share a host. A Deployment member without a row would stay empty after
// loading.
constexpr std::array kSettings = {
    Setting{"TREL_CA_URL", &Deployment::CaUrl, defaults::kCaUrl,
            "certificate authority (the default of CA_URL)"},
    Setting{"TREL_MANIFEST_API_URL", &Deployment::ManifestApiUrl, defaults::kManifestApiUrl,
            "manifest API: /manifest-status, /ingest-manifest, /ingest-status, the scanner's "
            "discover/..."},
    Setting{"TREL_ASSET_LIBRARY_URL", &Deployment::AssetLibraryUrl, defaults::kAssetLibraryUrl,
            "asset library: download links (/asset/), verify -f repairs"},
    Setting{"TREL_LINK_API_URL", &Deployment::LinkApiUrl, defaults::kLinkApiUrl,
            "TrelLink service (download -u default)"},
    Setting{"TREL_STORE_API_URL", &Deployment::StoreApiUrl, defaults::kStoreApiUrl,
            "upload: the store"},
    Setting{"TREL_PELLUM_API_URL", &Deployment::PellumApiUrl, defaults::kPellumApiUrl,
            "upload: Pellum"},
    Setting{"TREL_TESSARY_API_URL", &Deployment::TessaryApiUrl, defaults::kTessaryApiUrl,
            "upload: Tessary"},
    Setting{"TREL_FLEET_CONFIG_URL", &Deployment::FleetConfigUrl, defaults::kFleetConfigUrl,
            "fleet configuration service (/config-files)"},
    Setting{"TREL_INVENTORY_URL", &Deployment::InventoryUrl, defaults::kInventoryUrl,
            "inventory service"},
    Setting{"TREL_PATH_FINDER_DOMAIN", &Deployment::PathFinderDomain, defaults::kPathFinderDomain,
            "the host name path-finder digs by default"},
    Setting{"TREL_PORTAL_CLIENT_ID", &Deployment::PortalClientId, defaults::kPortalClientId,
            "the distributor portal's client id"},
    Setting{"TREL_SCANNER_CREDENTIALS", &Deployment::ScannerCredentials,
            defaults::kScannerCredentials,
            "the scanner's playback-server logins, a JSON list of {username, password}"},
    Setting{"TREL_DOLBY_NAMESPACE", &Deployment::DolbyNamespace, defaults::kDolbyNamespace,
            "target namespace of the Dolby servers' SOAP services"},
    Setting{"TREL_LEGACY_LUMO_WS_NAMESPACE", &Deployment::LegacyLumoWsNamespace,
            defaults::kLegacyLumoWsNamespace,
            "namespace base of the legacy Lumo servers' catalogue SOAPAction"},
    Setting{"TREL_LEGACY_LUMO_ASSET_NAMESPACE", &Deployment::LegacyLumoAssetNamespace,
            defaults::kLegacyLumoAssetNamespace,
            "namespace base of the legacy Lumo servers' requests and asset records"},
    Setting{"TREL_DEVICE_BUDGET", &Deployment::DeviceBudget, defaults::kDeviceBudget,
            "the time discover and ingest give each playback server in one pass"},
};

// The host of an absolute URL ("https://u@ca.example:443/x" -> "ca.example").
std::string_view hostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  // Path, query and fragment go first, so an @ or a colon inside them cannot be mistaken for the
  // end of the user info or the start of the port.
  url = url.substr(0, url.find_first_of("/?#"));
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url.substr(0, url.find(':'));
}

}  // namespace

Deployment LoadDeployment(const LookupEnv& env) {
  Deployment d;
  for (const Setting& s : kSettings) {
    std::optional<std::string> value = env(std::string(s.variable));
    // Only an absent variable takes the default; one that is present but empty overrides it with
    // an empty string.
    d.*s.member = value ? std::move(*value) : std::string(s.fallback);
  }
  return d;
}

const Deployment& GetDeployment() {
  // Initialised once even when threads race for the first call; later changes to the environment
  // are not seen.
  static const Deployment d = LoadDeployment(ProcessEnv);
  return d;
}

base::Status CheckURLSetting(const Deployment& d, std::string_view variable) {
  for (const Setting& s : kSettings) {
    if (s.variable != variable) continue;
    // Compiled at the first check and reused. The host needs at least one character, so a value
    // with nothing between the two slashes and the path fails, as does one with a trailing space.
    static const re2::RE2 kAbsoluteURL(
        R"(^https?://[^/?#\s@]*@?[^/?#\s@:]+(:[0-9]+)?([/?#]\S*)?$)");
    const std::string& value = d.*s.member;
    if (re2::RE2::FullMatch(value, kAbsoluteURL)) return base::Ok();
    return base::Fail(
        base::Errorf("setting {} is not a valid absolute URL: {}", variable, base::Quote(value)));
  }
  return base::Fail(base::Errorf("unknown deployment setting {}", variable));
}

std::vector<SettingDoc> DeploymentSettings() {
  std::vector<SettingDoc> out;
  for (const Setting& s : kSettings) {
    // This lists the compiled default, not the value in effect. The empty prefix says that the
    // variable is read under this name alone.
    out.push_back(
        {"deployment", "", std::string(s.variable), std::string(s.fallback), std::string(s.about)});
  }
  return out;
}

std::string PlaceholderSetting(const Deployment& d, std::string_view host) {
  if (!host.ends_with(".invalid")) return "";
  for (const Setting& s : kSettings) {
    // A variable set to the very text of its default still counts as using it. A default without
    // :// has an empty host and cannot match, since host ends in .invalid here.
    if (d.*s.member == s.fallback && hostOf(s.fallback) == host) return std::string(s.variable);
  }
  return "";
}

base::Result<base::Duration> DeviceBudget(const Deployment& d) {
  auto budget = base::ParseDuration(d.DeviceBudget);
  // A duration of zero or less is refused with the same message as text that does not parse.
  if (budget && budget->count() > 0) return *budget;
  return base::Fail(base::Errorf("setting TREL_DEVICE_BUDGET is not a positive duration: {}",
                                 base::Quote(d.DeviceBudget)));
}

}  // namespace trel::config
