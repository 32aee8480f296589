// The fleet configuration agent: polls the fleet configuration service for the site's record and
// keeps one configuration file per application current below the configuration directory, each
// checked against the record's SHA-256 before it replaces the file an application reads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "app/config_manager/config_file.hpp"
#include "app/config_manager/config_paths.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/tasks.hpp"
#include "helpers/http/client.hpp"
#include "log/logger.hpp"
#include "models/theatre_config.hpp"
#include "runtime/clock.hpp"

namespace trel::app::config_manager {

// The group every configuration folder and file is given; the applications read as members.
inline constexpr gid_t kConfigGroup = 2006;
inline constexpr mode_t kFolderMode = 0755;
inline constexpr mode_t kFileMode = 0744;

// The poller's fixed timers, each multiplied by the process's time scale: a request every period
// (the first one a period after the start), after a failure an extra pause doubling from the first
// back-off up to the longest.
inline constexpr base::Duration kPollPeriod = std::chrono::minutes(5);
inline constexpr base::Duration kFirstBackoff = std::chrono::minutes(1);
inline constexpr base::Duration kMaxBackoff = std::chrono::minutes(15);
// A bound on each request, so that a stalled peer cannot hold the agent (not a cadence: not
// scaled).
inline constexpr base::Duration kRequestTimeout = std::chrono::minutes(2);

class ConfigManager {
 public:
  // `client` is the authenticated client of the service; file URLs are fetched with `files`
  // (no client certificate).
  ConfigManager(
      log::Logger logger, std::shared_ptr<const helpers::http::Client> client,
      std::string configDir, std::shared_ptr<runtime::Clock> clock = runtime::SystemClock(),
      std::shared_ptr<const helpers::http::Client> files = helpers::http::DefaultClient());

  // Runs the poller against the endpoint of the process's settings and the handler until `ctx`
  // ends; `destDirName` is only logged. Fails only when the settings cannot be read.
  base::Status StartAgent(const base::Context& ctx, const std::string& destDirName);

  // Requests the record of `url` every period (backing off after failures) and puts each into
  // the queue, replacing one that still waits there; returns when `ctx` ends.
  void fetchConfigData(const base::Context& ctx, const std::string& url);
  // Takes records from the queue and runs a download pass for each, one pass at a time; records
  // that arrive during a pass wait in the queue, where the newest replaces older ones.
  void handleConfigDownloads(const base::Context& ctx);
  // Brings every application's file of `record` up to date; failures are logged per
  // application.
  void downloadAndVerifyConfigs(const base::Context& ctx, const models::TheatreConfigFile& record);
  // Fetches `url` into a replacement of `name` in `folder` and puts it in place only when its
  // SHA-256 is `hash`. Errors: the transport's, "failed to download file: <status>", "failed to
  // change file ownership: <cause>", the hash mismatch.
  base::Status downloadFile(const base::Context& ctx, const Folder& folder, const std::string& name,
                            const std::string& filePath, const std::string& url,
                            const std::string& hash);

  const std::string& ConfigDir() const { return configDir_; }

 private:
  // One application of a pass.
  void syncApp(const base::Context& ctx, const models::ConfigApp& app);

  log::Logger logger_;
  std::shared_ptr<const helpers::http::Client> client_;
  models::TheatreConfigFile config_;  // the record of the latest pass; the handler's alone
  base::Mailbox<models::TheatreConfigFile> configChan_;
  std::string configDir_;
  std::shared_ptr<runtime::Clock> clock_;
  std::shared_ptr<const helpers::http::Client> files_;
};

// Determines the configuration directory from the "container" variable and the working
// directory (creating nothing) and logs it. Error: "failed to create storage directories: <cause>"
// when the working directory cannot be read.
base::Result<std::unique_ptr<ConfigManager>> NewConfigManager(
    const log::Logger& logger, std::shared_ptr<const helpers::http::Client> client);

}  // namespace trel::app::config_manager
