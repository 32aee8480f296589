// Settings of the agents from the environment. For a field read from variable N of a record with
// prefix P, PREFIX_N is read first, N alone when PREFIX_N is not present at all, else the default.
// A variable present with an empty value counts as present.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::config {

// Prefix CLIENT: the agent's identity prerequisites.
struct PreReq {
  std::string CaUrl;   // CA_URL
  std::string KeyUri;  // KEY_URI
};

// Prefix DOWNLOAD: the manifest download agent.
struct DownloaderCfg {
  std::string DownloadLinkApiUrl;       // DOWNLOAD_LINK_URL
  std::string DownloadLinkApiToken;     // DOWNLOAD_LINK_TOKEN
  std::string ManifestStatusApiUrl;     // MANIFEST_STATUS_API_URL
  base::Duration DownloadRetryAt{};     // DOWNLOAD_RETRY_AT
  base::Duration DownloadRetryDelay{};  // DOWNLOAD_RETRY_INTERVAL
};

// Prefix CONFIG: the fleet configuration agent.
struct ConfigCfg {
  std::string ConfigFileApiUrl;  // CONFIG_LINK_URL
};

// Prefix INGEST: the ingest agent and its playback-server credentials (no built-in values).
struct IngestCfg {
  std::string IngestManifestApiUrl;  // INGEST_MANIFEST_API_URL
  std::string IngestStatusApiUrl;    // INGEST_STATUS_API_URL
  std::string Lumo4UserName;         // LUMO4_USER_NAME
  std::string Lumo4Password;         // LUMO4_PASSWORD
  std::string DolbyUserName;         // DOLBY_USER_NAME
  std::string DolbyPassword;         // DOLBY_PASSWORD
  // The FTP share's credentials that playback servers fetch packages with, used when the FTP
  // server's users file cannot be read.
  std::string FTPUserName;  // FTP_USER_NAME
  std::string FTPPassword;  // FTP_PASSWORD
};

// One setting as an operator sees it, for the manual page, help and the packaged settings file.
struct SettingDoc {
  std::string record;    // what reads it: "identity", "manifest agent", "deployment", ...
  std::string prefix;    // PREFIX_VARIABLE is read first; empty when only the variable is read
  std::string variable;  // "DOWNLOAD_RETRY_AT"
  std::string fallback;  // the compiled default; empty for none
  std::string about;
};

// The fields of the four records below, in their order, with the compiled defaults.
std::vector<SettingDoc> RecordSettings();

// The variables read as they stand (container, NODE_NAME, TREL_TIME_SCALE, the TLS roots and
// proxies), for the same documents.
std::vector<SettingDoc> DirectSettings();

// Reads one environment variable; nullopt when it is not present at all.
using LookupEnv = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnv(const std::string& name);

// Build a record from `env`. A duration that does not parse fails with an error naming the
// variable, the field, the value and the parse error; no default is substituted.
base::Result<PreReq> LoadPreReq(const LookupEnv& env);
base::Result<DownloaderCfg> LoadDownloaderCfg(const LookupEnv& env);
base::Result<ConfigCfg> LoadConfigCfg(const LookupEnv& env);
base::Result<IngestCfg> LoadIngestCfg(const LookupEnv& env);

// A record loaded at the first Get() and kept: concurrent first calls wait for the one load,
// later calls return the same result without reading the environment again.
template <typename T>
class Lazy {
 public:
  using Loader = base::Result<T> (*)(const LookupEnv&);
  Lazy(Loader load, LookupEnv env) : load_(load), env_(std::move(env)) {}

  const base::Result<T>& Get() {
    std::call_once(once_, [this] { value_.emplace(load_(env_)); });
    return *value_;
  }

 private:
  Loader load_;
  LookupEnv env_;
  std::once_flag once_;
  std::optional<base::Result<T>> value_;
};

// The process-wide records, read from the process environment at first use. Callers end the
// process on an error.
const base::Result<PreReq>& GetPreReq();
const base::Result<DownloaderCfg>& GetDownloaderCfg();
const base::Result<ConfigCfg>& GetConfigCfg();
const base::Result<IngestCfg>& GetIngestCfg();

}  // namespace trel::config
