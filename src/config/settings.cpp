/*
 * Loads the agents' four setting records from the environment and describes them for operators.
 * Each record is a table whose field list is built from a Deployment, so the TREL_ variables shift
 * the defaults of the URL fields. load walks a table to fill a record and describe walks the same
 * table for the documentation, which keeps names and defaults in step. The Get functions put a
 * Lazy around each loader, so the process reads a record once and shares the result, be it a value
 * or an error.
 */
#include "config/settings.hpp"

#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "base/quote.hpp"
#include "config/deployment.hpp"

namespace trel::config {
namespace {

// The alternative held by member decides whether the text is stored as it stands or parsed as a
// duration. The default is text in both cases and takes the same path as a value from the
// environment, so a duration default must parse too.
template <typename T>
struct Field {
  const char* field;
  const char* variable;
  std::variant<std::string T::*, base::Duration T::*> member;
  std::string fallback;
  const char* about;
};

// A record: its prefix, what it is for, and its fields with the defaults of deployment `d`.
template <typename T>
struct Record {
  const char* prefix;
  const char* about;
  // A function rather than a stored list, because the defaults depend on a Deployment that is
  // known only when the record is loaded or described.
  std::vector<Field<T>> (*fields)(const Deployment& d);
};

// For CaUrl the order is CLIENT_CA_URL, CA_URL, then the deployment's CaUrl, which is itself
// TREL_CA_URL or the compiled default. The first duration that does not parse ends the load, and
// no partly filled record is returned.
template <typename T>
base::Result<T> load(const Record<T>& r, const LookupEnv& env) {
  T record{};
  // The fields hold their own copies of the defaults, so the list does not depend on the temporary
  // Deployment it was built from.
  for (const Field<T>& f : r.fields(LoadDeployment(env))) {
    std::string variable = std::string(r.prefix) + "_" + f.variable;
    std::optional<std::string> value = env(variable);
    // The test is for presence, not content: an empty prefixed variable hides the plain one and
    // the default.
    if (!value) {
      // The name is replaced along with the lookup so that the error below reports the variable
      // read last. When neither is present it names the plain variable, with the default as the
      // value.
      variable = f.variable;
      value = env(variable);
    }
    std::string text = value ? *value : f.fallback;
    if (auto* text_member = std::get_if<std::string T::*>(&f.member)) {
      record.*(*text_member) = std::move(text);
      continue;
    }
    auto d = base::ParseDuration(text);
    if (!d) {
      return base::Fail(base::Errorf("could not read setting {} into field {} (value {}): {}",
                                     variable, f.field, base::Quote(text), d.error()));
    }
    // Text members have already left the loop body, so the variant can only hold the duration
    // alternative here.
    record.*std::get<base::Duration T::*>(f.member) = *d;
  }
  return record;
}

template <typename T>
void describe(const Record<T>& r, std::vector<SettingDoc>& out) {
  // A lookup that finds nothing yields the compiled defaults, so the documentation does not change
  // with the environment of the process that prints it.
  const Deployment compiled = LoadDeployment([](const std::string&) { return std::nullopt; });
  for (const Field<T>& f : r.fields(compiled))
    out.push_back({r.about, r.prefix, f.variable, f.fallback, f.about});
}

// KEY_URI falls back to a relative path, while CA_URL follows the deployment.
const Record<PreReq> kPreReq{"CLIENT", "identity", [](const Deployment& d) {
                               return std::vector<Field<PreReq>>{
                                   {"CaUrl", "CA_URL", &PreReq::CaUrl, d.CaUrl,
                                    "the certificate authority's base URL (TREL_CA_URL's value)"},
                                   {"KeyUri", "KEY_URI", &PreReq::KeyUri, "secretKey.pem",
                                    "the agent's key file (created 0660 when absent or empty)"},
                               };
                             }};

// The two durations are written as text and parsed by load, which applies no range rule to them.
const Record<DownloaderCfg> kDownloaderCfg{
    "DOWNLOAD", "manifest agent", [](const Deployment& d) {
      using D = DownloaderCfg;
      return std::vector<Field<D>>{
          {"DownloadLinkApiUrl", "DOWNLOAD_LINK_URL", &D::DownloadLinkApiUrl, d.DownloadLinkUrl(),
           "the asset library's download-link API, ending in /asset/ (below "
           "TREL_ASSET_LIBRARY_URL)"},
          {"DownloadLinkApiToken", "DOWNLOAD_LINK_TOKEN", &D::DownloadLinkApiToken, "",
           "bearer token for that API"},
          {"ManifestStatusApiUrl", "MANIFEST_STATUS_API_URL", &D::ManifestStatusApiUrl,
           d.ManifestStatusUrl(),
           "the manifest API's /manifest-status (below TREL_MANIFEST_API_URL)"},
          {"DownloadRetryAt", "DOWNLOAD_RETRY_AT", &D::DownloadRetryAt, "5m",
           "polling period; must be above 0"},
          {"DownloadRetryDelay", "DOWNLOAD_RETRY_INTERVAL", &D::DownloadRetryDelay, "1m30s",
           "first back-off step"},
      };
    }};

// The prefix is added even where the name seems to contain it: CONFIG_CONFIG_LINK_URL is tried
// first, then CONFIG_LINK_URL.
const Record<ConfigCfg> kConfigCfg{
    "CONFIG", "fleet config", [](const Deployment& d) {
      return std::vector<Field<ConfigCfg>>{
          {"ConfigFileApiUrl", "CONFIG_LINK_URL", &ConfigCfg::ConfigFileApiUrl,
           d.FleetConfigFilesUrl(),
           "the fleet configuration service's /config-files (below TREL_FLEET_CONFIG_URL)"},
      };
    }};

// INGEST_INGEST_MANIFEST_API_URL is likewise tried before INGEST_MANIFEST_API_URL. The credentials
// default to empty text, so the load succeeds without them and leaves the fields empty.
const Record<IngestCfg> kIngestCfg{
    "INGEST", "ingest", [](const Deployment& d) {
      using I = IngestCfg;
      return std::vector<Field<I>>{
          {"IngestManifestApiUrl", "INGEST_MANIFEST_API_URL", &I::IngestManifestApiUrl,
           d.IngestManifestUrl(),
           "the manifest API's /ingest-manifest (below TREL_MANIFEST_API_URL)"},
          {"IngestStatusApiUrl", "INGEST_STATUS_API_URL", &I::IngestStatusApiUrl,
           d.IngestStatusUrl(), "the manifest API's /ingest-status (below TREL_MANIFEST_API_URL)"},
          {"Lumo4UserName", "LUMO4_USER_NAME", &I::Lumo4UserName, "", "Lumo4 servers' user name"},
          {"Lumo4Password", "LUMO4_PASSWORD", &I::Lumo4Password, "", "Lumo4 servers' password"},
          {"DolbyUserName", "DOLBY_USER_NAME", &I::DolbyUserName, "", "Dolby servers' user name"},
          {"DolbyPassword", "DOLBY_PASSWORD", &I::DolbyPassword, "", "Dolby servers' password"},
          {"FTPUserName", "FTP_USER_NAME", &I::FTPUserName, "",
           "the FTP share's user when agent-redux/ftp/users.txt cannot be read"},
          {"FTPPassword", "FTP_PASSWORD", &I::FTPPassword, "",
           "the FTP share's password when agent-redux/ftp/users.txt cannot be read"},
      };
    }};

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A null pointer means absent; a variable set to nothing gives an empty string instead. The
  // value is copied because a later change to the environment may invalidate the pointer.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

base::Result<PreReq> LoadPreReq(const LookupEnv& env) { return load(kPreReq, env); }
base::Result<DownloaderCfg> LoadDownloaderCfg(const LookupEnv& env) {
  return load(kDownloaderCfg, env);
}
base::Result<ConfigCfg> LoadConfigCfg(const LookupEnv& env) { return load(kConfigCfg, env); }
base::Result<IngestCfg> LoadIngestCfg(const LookupEnv& env) { return load(kIngestCfg, env); }

std::vector<SettingDoc> RecordSettings() {
  std::vector<SettingDoc> out;
  describe(kPreReq, out);
  describe(kDownloaderCfg, out);
  describe(kConfigCfg, out);
  describe(kIngestCfg, out);
  return out;
}

// Documentation only: the defaults 1 and info are plain text here, and editing them changes what
// is printed, not how a variable is read.
std::vector<SettingDoc> DirectSettings() {
  return {
      {"ingest, FleetConfig", "", "container", "",
       "any value puts the ingest agent's site under ./state and FleetConfig's files under "
       "state/config; k3s also moves FleetConfig's key under state/config/vt-agent-key/"},
      {"inventory-agent", "", "NODE_NAME", "", "the inventory record's nodeName"},
      {"agents", "", "TREL_TIME_SCALE", "1",
       "multiplies the agents' fixed timers (tests and the demo); timers that are settings are "
       "not scaled"},
      {"every command", "", "TREL_LOG_LEVEL", "info",
       "debug, info, warn or error: the structured log keeps records of that level and above"},
      {"every command", "", "TREL_RATE_LIMIT", "",
       "bytes a second that all transfers of the process together may move, e.g. 50M (k, M, G "
       "count 1024, 1024^2, 1024^3; 0 is no limit)"},
      {"HTTP clients", "", "SSL_CERT_FILE", "", "trusted roots instead of the system's (a file)"},
      {"HTTP clients", "", "SSL_CERT_DIR", "", "trusted roots instead of the system's (a folder)"},
      {"HTTP clients", "", "HTTP_PROXY", "", "proxy for http URLs (never for loopback)"},
      {"HTTP clients", "", "HTTPS_PROXY", "", "proxy for https URLs (never for loopback)"},
      {"HTTP clients", "", "NO_PROXY", "", "hosts reached without a proxy"},
  };
}

namespace {
// T selects the instance, and load counts only in the first call for that T; a different loader
// passed later would be ignored. A failed load is kept as well, so correcting the environment
// takes a new process.
template <typename T>
const base::Result<T>& processRecord(typename Lazy<T>::Loader load) {
  // One instance per record type; the function-local static is built once under the language's
  // lock.
  static Lazy<T> lazy(load, ProcessEnv);
  return lazy.Get();
}
}  // namespace

// The type is spelled out because it cannot be deduced from the Loader parameter. The reference
// stays valid until the statics are destroyed at exit.
const base::Result<PreReq>& GetPreReq() { return processRecord<PreReq>(LoadPreReq); }
const base::Result<DownloaderCfg>& GetDownloaderCfg() {
  return processRecord<DownloaderCfg>(LoadDownloaderCfg);
}
const base::Result<ConfigCfg>& GetConfigCfg() { return processRecord<ConfigCfg>(LoadConfigCfg); }
const base::Result<IngestCfg>& GetIngestCfg() { return processRecord<IngestCfg>(LoadIngestCfg); }

}  // namespace trel::config
