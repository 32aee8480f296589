/*
 * Loads the typed configuration records from a lookup function and keeps one copy of each for the
 * process. Each Load function describes its record as a list of fields, and the shared template
 * resolves names, falls back to defaults and parses durations. Defaults for service addresses come
 * from the deployment read through the same lookup, so a test's map controls both levels. The Get
 * functions bind these loaders to the real environment through Lazy.
 */
#include "config/settings.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <variant>

#include "base/quote.hpp"
#include "config/deployment.hpp"

namespace trel::config {
namespace {

// The type held by `member` decides how the text is treated: a string is stored as it is, a
// duration is parsed. `field` is used just in error messages.
template <typename T>
struct Field {
  const char* field;
  const char* variable;
  std::variant<std::string T::*, base::Duration T::*> member;
  std::string fallback;
};

// Fields are resolved in list order, and the first malformed duration ends the load, so a caller
// gets a complete record or an error.
template <typename T>
base::Result<T> load(std::string_view prefix, std::initializer_list<Field<T>> fields,
                     const LookupEnv& env) {
  T record{};
  for (const Field<T>& f : fields) {
    // The prefix is added even when the name already starts with the same word: DOWNLOAD and
    // DOWNLOAD_RETRY_AT give DOWNLOAD_DOWNLOAD_RETRY_AT.
    std::string variable = std::string(prefix) + "_" + f.variable;
    std::optional<std::string> value = env(variable);
    if (!value) {
      // `variable` is overwritten so that a later error names the variable that was used. If
      // neither is present, it keeps the plain name.
      variable = f.variable;
      value = env(variable);
    }
    // Testing for presence, not for emptiness, lets an empty variable override a default.
    std::string text = value ? *value : std::string(f.fallback);
    if (auto* text_member = std::get_if<std::string T::*>(&f.member)) {
      record.*(*text_member) = std::move(text);
      continue;
    }
    // Fallback texts go through the same parser, so the defaults for duration fields must be valid
    // durations too.
    auto d = base::ParseDuration(text);
    if (!d) {
      return base::Fail(base::Errorf("could not read setting {} into field {} (value {}): {}",
                                     variable, f.field, base::Quote(text), d.error()));
    }
    record.*std::get<base::Duration T::*>(f.member) = *d;
  }
  return record;
}

}  // namespace

// The value is copied at once, because a later change to the environment may invalidate the
// pointer from getenv.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// CA_URL has three levels: CLIENT_CA_URL, then CA_URL, then the deployment value, which is itself
// TREL_CA_URL or the compiled default.
base::Result<PreReq> LoadPreReq(const LookupEnv& env) {
  return load<PreReq>("CLIENT",
                      {
                          {"CaUrl", "CA_URL", &PreReq::CaUrl, LoadDeployment(env).CaUrl},
                          {"KeyUri", "KEY_URI", &PreReq::KeyUri, "secretKey.pem"},
                      },
                      env);
}

base::Result<DownloaderCfg> LoadDownloaderCfg(const LookupEnv& env) {
  using D = DownloaderCfg;
  // Loading the deployment once serves both derived addresses and avoids a second pass over its
  // variables.
  const Deployment deployment = LoadDeployment(env);
  return load<D>(
      "DOWNLOAD",
      {
          {"DownloadLinkApiUrl", "DOWNLOAD_LINK_URL", &D::DownloadLinkApiUrl,
           deployment.DownloadLinkUrl()},
          {"DownloadLinkApiToken", "DOWNLOAD_LINK_TOKEN", &D::DownloadLinkApiToken, ""},
          {"ManifestStatusApiUrl", "MANIFEST_STATUS_API_URL", &D::ManifestStatusApiUrl,
           deployment.ManifestStatusUrl()},
          {"DownloadRetryAt", "DOWNLOAD_RETRY_AT", &D::DownloadRetryAt, "5m"},
          {"DownloadRetryDelay", "DOWNLOAD_RETRY_INTERVAL", &D::DownloadRetryDelay, "1m30s"},
      },
      env);
}

base::Result<ConfigCfg> LoadConfigCfg(const LookupEnv& env) {
  return load<ConfigCfg>("CONFIG",
                         {{"ConfigFileApiUrl", "CONFIG_LINK_URL", &ConfigCfg::ConfigFileApiUrl,
                           LoadDeployment(env).FleetConfigFilesUrl()}},
                         env);
}

// The credentials fall back to empty strings, so a missing user name or password is not an error
// at this point.
base::Result<IngestCfg> LoadIngestCfg(const LookupEnv& env) {
  using I = IngestCfg;
  const Deployment deployment = LoadDeployment(env);
  return load<I>("INGEST",
                 {
                     {"IngestManifestApiUrl", "INGEST_MANIFEST_API_URL", &I::IngestManifestApiUrl,
                      deployment.IngestManifestUrl()},
                     {"IngestStatusApiUrl", "INGEST_STATUS_API_URL", &I::IngestStatusApiUrl,
                      deployment.IngestStatusUrl()},
                     {"Lumo4UserName", "LUMO4_USER_NAME", &I::Lumo4UserName, ""},
                     {"Lumo4Password", "LUMO4_PASSWORD", &I::Lumo4Password, ""},
                     {"DolbyUserName", "DOLBY_USER_NAME", &I::DolbyUserName, ""},
                     {"DolbyPassword", "DOLBY_PASSWORD", &I::DolbyPassword, ""},
                     {"FTPUserName", "FTP_USER_NAME", &I::FTPUserName, ""},
                     {"FTPPassword", "FTP_PASSWORD", &I::FTPPassword, ""},
                 },
                 env);
}

namespace {
// The instance depends on T alone, so the loader from the first call stays in use; a different
// loader for the same type would be ignored.
template <typename T>
const base::Result<T>& processRecord(typename Lazy<T>::Loader load) {
  // One instance per record type; the function-local static is built once under the language's
  // lock.
  static Lazy<T> lazy(load, ProcessEnv);
  return lazy.Get();
}
}  // namespace

// The reference points into static storage, so callers may keep it while the program runs. They
// must test the result before using the record.
const base::Result<PreReq>& GetPreReq() { return processRecord<PreReq>(LoadPreReq); }
const base::Result<DownloaderCfg>& GetDownloaderCfg() {
  return processRecord<DownloaderCfg>(LoadDownloaderCfg);
}
const base::Result<ConfigCfg>& GetConfigCfg() { return processRecord<ConfigCfg>(LoadConfigCfg); }
const base::Result<IngestCfg>& GetIngestCfg() { return processRecord<IngestCfg>(LoadIngestCfg); }

}  // namespace trel::config
