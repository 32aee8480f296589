/*
 * Keeps one file per application current with the records a service hands out. StartAgent runs two
 * tasks that meet in configChan_: fetchConfigData polls and puts records in, handleConfigDownloads
 * takes them out and runs a pass for each. For every application of a pass, syncApp settles the
 * place, the folder and its group before it compares hashes and calls downloadFile. There the body
 * flows through a ReplacementSink into a temporary file, which Commit puts in place after the
 * transfer has ended without an error.
 */
#include "app/config_manager/config_manager.hpp"

#include <cstdlib>
#include <optional>

#include "base/path.hpp"
#include "base/time_scale.hpp"
#include "config/settings.hpp"
#include "helpers/json_request.hpp"
#include "runtime/poll_loop.hpp"

namespace trel::app::config_manager {
namespace {

// Streams a 200 answer into a replacement of the target; any other status ends the transfer
// before a byte is written. Keeps its own error so that it is returned as it stands.
class ReplacementSink : public helpers::http::BodySink {
 public:
  // The three arguments are kept as references and must outlive the sink; downloadFile meets this
  // by holding the sink on its own stack.
  ReplacementSink(const Folder& folder, const std::string& name, const std::string& path)
      : folder_(folder), name_(name), path_(path) {}

  base::Status Start(const helpers::http::Response& head) override {
    if (head.status != 200)
      return fail(base::Errorf("failed to download file: {}", head.statusLine));
    // Begun only once the status is known to be 200, so a 404 creates no temporary file.
    auto begun = Replacement::Begin(folder_, name_, path_, kConfigGroup, kFileMode);
    if (!begun) return fail(begun.error());
    out_ = std::move(*begun);
    return base::Ok();
  }
  base::Status Write(std::string_view data) override {
    // Relies on a Start that succeeded, since out_ is null until then.
    if (auto st = out_->Write(data); !st) return fail(st.error());
    return base::Ok();
  }

  const std::optional<base::Error>& Own() const { return own_; }
  Replacement* Out() const { return out_.get(); }

 private:
  base::Status fail(base::Error err) {
    own_ = err;
    return base::Fail(std::move(err));
  }
  const Folder& folder_;
  const std::string& name_;
  const std::string& path_;
  // Owned by the sink, so leaving downloadFile without a successful Commit also removes the
  // temporary file.
  std::unique_ptr<Replacement> out_;
  std::optional<base::Error> own_;
};

}  // namespace

ConfigManager::ConfigManager(log::Logger logger,
                             std::shared_ptr<const helpers::http::Client> client,
                             std::string configDir, std::shared_ptr<runtime::Clock> clock,
                             std::shared_ptr<const helpers::http::Client> files)
    : logger_(std::move(logger)),
      client_(std::move(client)),
      configDir_(std::move(configDir)),
      clock_(std::move(clock)),
      files_(std::move(files)) {}

base::Result<std::unique_ptr<ConfigManager>> NewConfigManager(
    const log::Logger& logger, std::shared_ptr<const helpers::http::Client> client) {
  const char* container = std::getenv("container");
  std::string workDir;
  // With a non-empty variable the working directory is not read, so it cannot fail the start, and
  // LayoutFor gets an empty workDir.
  if (container == nullptr || *container == '\0') {
    auto cwd = base::AbsPath(".");
    if (!cwd)
      return base::Fail(base::Errorf("failed to create storage directories: {}", cwd.error()));
    workDir = *cwd;
  }
  // getenv gives null for an unset variable, which a std::string must not be built from.
  const Layout layout = LayoutFor(container ? container : "", workDir);
  logger.Info("working.dir", {{"dir", layout.workingDir}});
  logger.Info("config.dir", {{"dir", layout.configDir}});
  return std::make_unique<ConfigManager>(logger, std::move(client), layout.configDir);
}

base::Status ConfigManager::StartAgent(const base::Context& ctx, const std::string& destDirName) {
  // Read before a task starts, so a failure here leaves nothing to wind down. The tasks use cfg
  // and ctx by reference, which holds because their group ends before this function returns.
  const auto& cfg = config::GetConfigCfg();
  if (!cfg) return base::Fail(cfg.error());
  logger_.Info("Starting config agent", {{"destDirName", destDirName}});
  {
    // Both tasks end with the context; leaving this scope waits for them.
    base::TaskGroup tasks;
    tasks.Go([&] {
      fetchConfigData(ctx, cfg->ConfigFileApiUrl);
      return base::Ok();
    });
    tasks.Go([&] {
      handleConfigDownloads(ctx);
      return base::Ok();
    });
    // The hour sets no rhythm: a wait that runs out just starts the next one, and the loop ends
    // with ctx.
    while (!ctx.WaitFor(std::chrono::hours(1))) {
    }
    logger_.Info("Shutting down config manager");
  }
  return base::Ok();
}

void ConfigManager::fetchConfigData(const base::Context& ctx, const std::string& url) {
  (void)runtime::Poll<models::TheatreConfigFile>(
      ctx, *clock_, logger_,
      {.period = base::Scaled(kPollPeriod),
       .backoff = runtime::Backoff::Scaled(kFirstBackoff, kMaxBackoff)},
      [&](const base::Context& c) {
        // Derived from the poller's context, so a request ends at its own time limit or with the
        // agent, whichever comes first.
        auto [requestCtx, cancel] = base::WithTimeout(c, kRequestTimeout);
        auto record = helpers::MakeRequest<models::TheatreConfigFile>(requestCtx, "GET", url, {},
                                                                      client_.get());
        cancel();
        return record;
      },
      [&](models::TheatreConfigFile record) {
        configChan_.Replace(std::move(record));
        return true;
      });
}

void ConfigManager::handleConfigDownloads(const base::Context& ctx) {
  while (auto record = configChan_.Take(ctx)) {
    // The pass reads config_ by reference, so the record has to stay unchanged until the pass
    // returns; the next Take comes only after that.
    config_ = std::move(*record);
    downloadAndVerifyConfigs(ctx, config_);
  }
}

void ConfigManager::downloadAndVerifyConfigs(const base::Context& ctx,
                                             const models::TheatreConfigFile& record) {
  for (const models::ConfigApp& app : record.Application) {
    // Looked at between applications; a download already running is ended through its request
    // context, which derives from ctx.
    if (ctx.Done()) return;
    syncApp(ctx, app);
  }
}

void ConfigManager::syncApp(const base::Context& ctx, const models::ConfigApp& app) {
  const auto place = PlaceApp(configDir_, app.RootPath, app.Format);
  if (!place) {
    logger_.Warn(place.error().What(),
                 {{"appName", app.AppName}, {"rootPath", app.RootPath}, {"format", app.Format}});
    return;
  }
  auto folder = Folder::Open(configDir_, place->folderRel, Create::kYes, kFolderMode);
  if (!folder) {
    logger_.Error("failed to create folder",
                  {{"folderPath", place->folderPath}, {"error", folder.error()}});
    return;
  }
  // Done in every pass, even when the file turns out to be current, so a folder whose group was
  // changed gets it back.
  if (auto st = SetGroup(folder->Fd(), place->folderPath, kConfigGroup); !st) {
    logger_.Error("failed to change folder group",
                  {{"folderPath", place->folderPath}, {"error", st.error()}});
    return;
  }
  // Left behind by a pass that was killed while it downloaded.
  for (const std::string& stale : RemoveStaleTemporaries(*folder)) {
    logger_.Info("Removed stale temporary file",
                 {{"filePath", base::JoinPath(place->folderPath, stale)}});
  }
  const std::string& name = place->name;
  // With no file yet, or a symbolic link in its place, FileSHA256 fails and the download goes
  // ahead. A match returns without touching the file, its mode and group included.
  if (auto hash = FileSHA256(*folder, name, place->filePath); hash && *hash == app.Hash) {
    logger_.Info("File already exists and hash matches, skipping download",
                 {{"filePath", place->filePath}});
    return;
  }
  if (auto st = downloadFile(ctx, *folder, name, place->filePath, app.PresignedURL, app.Hash);
      !st) {
    logger_.Error("failed to download file", {{"error", st.error()}});
    return;
  }
  logger_.Info("File downloaded successfully", {{"filePath", place->filePath}});
}

base::Status ConfigManager::downloadFile(const base::Context& ctx, const Folder& folder,
                                         const std::string& name, const std::string& filePath,
                                         const std::string& url, const std::string& hash) {
  auto [requestCtx, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  auto req = helpers::http::NewRequest(requestCtx, "GET", url);
  if (!req) return base::Fail(req.error());
  ReplacementSink sink(folder, name, filePath);
  auto resp = files_->Do(*req, &sink);
  cancel();
  // The sink's error comes before that of Do: a 404 is reported as "failed to download file: 404
  // Not Found", whatever the client made of the aborted transfer.
  if (sink.Own()) return base::Fail(*sink.Own());
  if (!resp) return base::Fail(resp.error());
  if (sink.Out() == nullptr)
    return base::Fail(base::Errorf("failed to download file: {}", resp->statusLine));
  // Reached only when neither the sink nor the transport failed; the hash then decides whether the
  // old file gives way.
  return sink.Out()->Commit(hash);
}

}  // namespace trel::app::config_manager
