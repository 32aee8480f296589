// Settings of one deployment: the service hosts, the portal client id, the scanner's credential
// list and the playback-server namespace bases. Each has a compiled default (a CMake cache
// variable TREL_*) that the environment variable of the same name overrides at run time, so one
// binary serves any deployment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "config/settings.hpp"

namespace trel::config {

// The build stamp: version, 40-hex commit, UTC build time as YYYY-MM-DDTHH:MM:SSZ.
extern const std::string_view kVersion;
extern const std::string_view kCommit;
extern const std::string_view kBuildDate;

struct Deployment {
  std::string CaUrl;                     // TREL_CA_URL
  std::string ManifestApiUrl;            // TREL_MANIFEST_API_URL
  std::string AssetLibraryUrl;           // TREL_ASSET_LIBRARY_URL
  std::string LinkApiUrl;                // TREL_LINK_API_URL
  std::string StoreApiUrl;               // TREL_STORE_API_URL
  std::string PellumApiUrl;              // TREL_PELLUM_API_URL
  std::string TessaryApiUrl;             // TREL_TESSARY_API_URL
  std::string FleetConfigUrl;            // TREL_FLEET_CONFIG_URL
  std::string InventoryUrl;              // TREL_INVENTORY_URL
  std::string PathFinderDomain;          // TREL_PATH_FINDER_DOMAIN
  std::string PortalClientId;            // TREL_PORTAL_CLIENT_ID
  std::string ScannerCredentials;        // TREL_SCANNER_CREDENTIALS (JSON list, no built-in pairs)
  std::string DolbyNamespace;            // TREL_DOLBY_NAMESPACE
  std::string LegacyLumoWsNamespace;     // TREL_LEGACY_LUMO_WS_NAMESPACE
  std::string LegacyLumoAssetNamespace;  // TREL_LEGACY_LUMO_ASSET_NAMESPACE
  std::string DeviceBudget;              // TREL_DEVICE_BUDGET (a duration, see DeviceBudget())

  // Endpoints below the manifest API, the asset library and the fleet configuration service.
  std::string ManifestStatusUrl() const { return ManifestApiUrl + "/manifest-status"; }
  std::string IngestManifestUrl() const { return ManifestApiUrl + "/ingest-manifest"; }
  std::string IngestStatusUrl() const { return ManifestApiUrl + "/ingest-status"; }
  std::string DownloadLinkUrl() const { return AssetLibraryUrl + "/asset/"; }
  std::string FleetConfigFilesUrl() const { return FleetConfigUrl + "/config-files"; }
};

// Every setting from `env`, the compiled default where its variable is not present.
Deployment LoadDeployment(const LookupEnv& env);

// The process's settings, read from the environment at the first call.
const Deployment& GetDeployment();

// Fails unless the setting named `variable` (for example "TREL_CA_URL") holds an absolute http or
// https URL with a host; the message names the variable and the value. Commands call it at their
// start for each URL they use.
base::Status CheckURLSetting(const Deployment& d, std::string_view variable);

// Every deployment setting with its compiled default, in the order above.
std::vector<SettingDoc> DeploymentSettings();

// The deployment setting to set when a request to `host` failed: the variable whose compiled
// default, a placeholder under ".invalid", is still in use in `d` and names that host; empty when
// none does.
std::string PlaceholderSetting(const Deployment& d, std::string_view host);

// The time discover and ingest give each playback server in one pass (identification,
// information and certificates; listing and ingest requests). Like the request time-outs it
// bounds waits on the network, so the time scale does not multiply it. Fails unless the setting
// is a positive duration ("90s", "3m"), naming the variable and the value.
base::Result<base::Duration> DeviceBudget(const Deployment& d);

}  // namespace trel::config
