// The ingest agent: fetches the site's ingest manifest every period, has each screen's playback
// servers ingest the packages meant for them from the site's FTP share, and reports the state of
// every device and composition to the cloud.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "config/settings.hpp"
#include "helpers/http/client.hpp"
#include "helpers/route.hpp"
#include "helpers/url.hpp"
#include "log/logger.hpp"
#include "models/dcp.hpp"
#include "models/ingest_manifest.hpp"
#include "runtime/clock.hpp"
#include "sms/client.hpp"
#include "sms/clientutil/factory.hpp"

namespace trel::app::ingest {

// The poller's fixed timers, each multiplied by the process's time scale.
inline constexpr base::Duration kPollPeriod = std::chrono::minutes(5);
inline constexpr base::Duration kFirstBackoff = std::chrono::minutes(1);
inline constexpr base::Duration kMaxBackoff = std::chrono::minutes(5);

// The catalogue ids that decide which servers are tried and with which credentials.
inline constexpr std::string_view kVornManufacturerID = "6b024caf-d9a9-4399-a4fb-4a2390f9fd83";
inline constexpr std::string_view kDolbyManufacturerID = "c122895a-3319-4000-9396-109377c59030";
inline constexpr std::string_view kGDCManufacturerID = "f12f5be5-7e62-45cd-9b8a-99400b3f95fa";
inline constexpr std::string_view kDolbyCredentialModelID = "5a07dfd7-8b12-4358-83a9-699677411614";
inline constexpr std::string_view kGDCModelID = "6750c5af-1981-4b8a-8ca3-b72c025f3eb9";
inline constexpr std::string_view kLumo4ModelIDs[] = {
    "ba36caea-e314-4dd9-8292-ee5c1c64be68", "3e796cd8-3f9d-4427-b8f1-7ffc246a1c00",
    "898a038c-a8b7-4d8b-845d-8611390aa892", "3cb06094-5b0e-4773-aa98-4ebedf2f1bb7",
    "dae6f49f-af29-4551-82a7-ac2d1c2ff014", "2d9e6595-2e2f-47cb-b4cf-c79eae7bea0d",
    "36df080c-2efa-42d5-bf9d-2dbe32254387",
};

// The user name and password with which playback servers log in to the FTP share.
struct FTPUserInfo {
  std::string UserName;
  std::string Password;  // always written into package URLs, even when empty
};

// The site's directories as the other agents and the FTP server lay them out.
struct IngestDir {
  std::string dcpsDir;    // one folder per package
  std::string ftpDir;     // the FTP server's configuration; only users.txt is read
  std::string assetsDir;  // asset files named by id, composition playlists among them
  FTPUserInfo ftpUserInfo;
};

// The first line of the users file is the user name and the second the password, untrimmed. A
// file without a line feed logs "ftp users file invalid using.default" and gives `fallback`, as
// does one that cannot be read (silently).
FTPUserInfo readFTPUserInfo(const log::Logger& logger, const std::string& path,
                            const FTPUserInfo& fallback);

// The base is "state" under the working directory when the variable "container" is set and not
// empty, else "Documents" in the home directory (failing, unchanged, when that cannot be found).
// Logs "working.dir", "asset.dir" and "dcps.dir", and reads the users file.
base::Result<IngestDir> prepareDirs(const log::Logger& logger, const config::LookupEnv& env,
                                    const std::function<base::Result<std::string>()>& homeDir,
                                    const FTPUserInfo& fallback);

// The home directory of the process's user, from the user database.
base::Result<std::string> CurrentUserHome();

using NewClientFunc = std::function<base::Result<sms::ClientPtr>(
    const base::Context& ctx, const std::string& address, const sms::Options& options)>;

// What the agent takes from outside and tests replace.
struct Environment {
  config::LookupEnv lookupEnv = config::ProcessEnv;  // for "container"
  std::function<base::Result<std::string>()> homeDir = CurrentUserHome;
  // The ingest settings, for the fallback FTP credentials.
  std::function<base::Result<config::IngestCfg>()> settings = [] { return config::GetIngestCfg(); };
  NewClientFunc newClient = [](const base::Context& ctx, const std::string& address,
                               const sms::Options& options) {
    return sms::clientutil::NewClientContext(ctx, address, options);
  };
  std::function<base::Result<std::string>(const std::string& server)> routeIP = helpers::GetRouteIP;
  // The poller's ticker and back-off, and the time of each report.
  std::shared_ptr<runtime::Clock> clock = runtime::SystemClock();
  // Each device's time in one pass: its client, its listing and its ingest requests.
  base::Duration deviceBudget = std::chrono::minutes(3);
};

class IngestManifest {
 public:
  // `dir` is empty when the directories could not be prepared; manifests are then skipped.
  IngestManifest(std::shared_ptr<const helpers::http::Client> client, log::Logger logger,
                 std::optional<IngestDir> dir, Environment env);

  // Checks the manifest URL, runs the poller and the handler until `ctx` ends, waits for both and
  // returns no error. Fails at once with "failed to parse base URL: %w". The caller has checked
  // the process's time scale.
  base::Status StartAgent(const base::Context& ctx, const log::Logger& logger,
                          const config::IngestCfg& cfg);

  // The poller: the first fetch one period after start, then on every tick; after a failure a
  // back-off of 1, 2, 4, 5, 5 ... minutes before waiting for the next tick.
  void fetchIngestManifestAndUpdateStatus(const base::Context& ctx, const std::string& manifestUrl);
  // The handler: one pass per manifest until `ctx` ends (no error); "failed to parse base URL: %w"
  // when the status endpoint is not a URL.
  base::Status handleIngest(const base::Context& ctx, const config::IngestCfg& cfg);
  // One pass over the current manifest, ending with the status report; every failure is logged.
  void handleIngestedDCPs(const base::Context& ctx, const config::IngestCfg& cfg,
                          const std::vector<models::DeviceStatus>& cloudStatuses);

  // A client for the device when the manufacturer and model table allows one: "unsupported GDC
  // model", "server_not_supported", or the factory's error.
  base::Result<sms::ClientPtr> createSMSClient(const base::Context& ctx,
                                               const config::IngestCfg& cfg,
                                               const models::Devices& device);
  // The server's compositions; a server that has none may answer "no content", which is an empty
  // list. Other failures log "error.getting.cpls".
  base::Result<std::vector<sms::CPLInfo>> fetchIngestedCPLs(const base::Context& ctx,
                                                            sms::Client& client,
                                                            const log::Logger& logger);
  // ftp://user:password@<route address>/DCPs/<dirName>; logs "dcp.ftp.path" with the password
  // masked. "error getting route ip for server address %s: %w".
  base::Result<helpers::URL> constructDCPFTPPath(const std::string& address,
                                                 const std::string& dirName);
  base::Result<sms::IngestableEntity> getIngestableEntity(const helpers::URL& url,
                                                          const models::Devices& device,
                                                          const models::DCP& dcp);
  base::Result<sms::IngestableEntity> getIngestableEntityForGDC(const helpers::URL& url,
                                                                const std::string& cplID,
                                                                const models::Devices& device,
                                                                const models::DCP& dcp);
  base::Result<sms::IngestID> triggerIngest(const base::Context& ctx, sms::Client& client,
                                            const helpers::URL& url, const models::Devices& device,
                                            const models::DCP& dcp);
  base::Result<sms::IngestID> triggerIngestForGDC(const base::Context& ctx, sms::Client& client,
                                                  const helpers::URL& url, const std::string& cplID,
                                                  const models::Devices& device,
                                                  const models::DCP& dcp);

  const std::optional<IngestDir>& Dir() const { return dir_; }
  // Makes `m` the manifest that handleIngestedDCPs works on (the handler does it for each one).
  void SetManifest(models::Manifest m) { ingestManifest_ = std::move(m); }

 private:
  struct Pass;
  void ingestDevice(Pass& pass, const models::Screen& screen, const models::Devices& device);
  // `ctx` is the device's: it ends when the device's budget is spent.
  void ingestPackage(const base::Context& ctx, Pass& pass, const models::Screen& screen,
                     const models::Devices& device, sms::Client& client,
                     const std::vector<base::Uuid>& inventory, const models::DCP& dcp);
  base::Result<models::CompositionPlaylist> readCPL(const std::string& cplID);
  // The error's text with every credential of the pass replaced by "xxxxx": servers may echo
  // what they were sent.
  std::string masked(const base::Error& err) const;
  void setSecrets(const config::IngestCfg& cfg);

  log::Logger logger_;
  std::shared_ptr<const helpers::http::Client> client_;
  models::Manifest ingestManifest_;  // the handler's only
  base::Mailbox<models::Manifest> ingestManifestChan_;
  std::optional<IngestDir> dir_;
  Environment env_;
  std::vector<std::string> secrets_;  // of the current pass, longest first

  // An ingest job this process asked a server for: a whole package, or one composition of it on
  // a GDC server.
  struct JobKey {
    std::string device, address, package;
    base::Uuid composition;  // nil for the whole package
    auto operator<=>(const JobKey&) const = default;
  };
  // True when the server still runs the job this process started for `key` (waiting or
  // ingesting): it is not asked again meanwhile. Any other answer forgets the job.
  bool stillIngesting(const base::Context& ctx, sms::Client& client, const JobKey& key);
  std::map<JobKey, sms::IngestID> jobs_;  // for the life of the process
};

// Prepares the directories (logging "error.preparing.dirs" when that fails; the agent is then
// built without them) and builds the agent around `client`.
std::unique_ptr<IngestManifest> NewIngestManifest(
    std::shared_ptr<const helpers::http::Client> client, const log::Logger& logger,
    Environment env = {});

}  // namespace trel::app::ingest
