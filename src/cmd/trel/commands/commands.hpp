// The command table: one builder per command (the table's flags and texts) and one action per
// command, kept apart so that the action can be replaced without touching the table.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli/app.hpp"
#include "log/logger.hpp"

namespace trel::cmd {

// Builders, in table order; each receives the root logger.
cli::Command FleetConfigCommand(const log::Logger& root);
cli::Command DownloadCommand(const log::Logger& root);
cli::Command VerifyCommand(const log::Logger& root);
cli::Command UploadCommand(const log::Logger& root);
cli::Command WatcherCommand(const log::Logger& root);
cli::Command ManifestCommand(const log::Logger& root);
cli::Command ScanNetworkCommand(const log::Logger& root);
cli::Command IngestCommand(const log::Logger& root);
cli::Command TLOperatorCommand(const log::Logger& root);
cli::Command InventoryAgentCommand(const log::Logger& root);
cli::Command PathFinderCommand(const log::Logger& root);

// Actions. `workDir` is the working directory captured when the table was built (empty when it
// could not be determined).
base::Status fleetConfigAction(const log::Logger& root, const std::string& workDir,
                               const base::Context& ctx, const cli::Invocation& inv);
base::Status downloadAction(const log::Logger& root, const base::Context& ctx,
                            const cli::Invocation& inv);
base::Status verifyAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& inv);
base::Status uploadAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& inv);
base::Status watcherAction(const log::Logger& root, const base::Context& ctx,
                           const cli::Invocation& inv);
base::Status manifestAction(const log::Logger& root, const base::Context& ctx,
                            const cli::Invocation& inv);
base::Status scanNetworkAction(const log::Logger& root, const base::Context& ctx,
                               const cli::Invocation& inv);
base::Status ingestAction(const log::Logger& root, const base::Context& ctx,
                          const cli::Invocation& inv);
base::Status tlOperatorAction(const log::Logger& root, const base::Context& ctx,
                              const cli::Invocation& inv);
base::Status inventoryAgentAction(const log::Logger& root, const base::Context& ctx,
                                  const cli::Invocation& inv);
base::Status pathFinderAction(const log::Logger& root, const base::Context& ctx,
                              const cli::Invocation& inv);

// Shared by the actions.

// `root` with the group command (first member type, then `members`).
log::Logger CommandLogger(const log::Logger& root, std::string_view type, log::Group members = {});

// A child of the action's context, cancelled when the action returns.
class ActionContext {
 public:
  explicit ActionContext(const base::Context& parent);
  ~ActionContext();
  ActionContext(const ActionContext&) = delete;
  ActionContext& operator=(const ActionContext&) = delete;
  const base::Context& get() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// The settings `upload` and `watcher` use: the validator's address always, and each service host
// whose flag was not given (Tessary only when rights are assigned).
base::Status CheckUploadSettings(const cli::Invocation& inv, bool assigns);
// A workers flag as the uploader's count (below 1 it counts as 1 there).
int WorkerCount(int64_t flag);
// The switch of the one-shot commands that draw a progress line, and whether this run draws one:
// standard error is a terminal, TERM is not "dumb" and the switch is off.
cli::Flag NoProgressFlag();
bool ShowProgress(const cli::Invocation& inv);

// The switch of the commands that move packages (--limit-rate), and the process's rate limit set
// from it or, when it was not given, from TREL_RATE_LIMIT; every command that transfers calls
// ApplyRateLimit at its start, before anything is sent.
cli::Flag LimitRateFlag();
base::Status ApplyRateLimit(const cli::Invocation& inv);

// The working directory, or empty when it cannot be determined.
std::string WorkingDir();

// The result of a command whose work is not part of this build. It takes the logger and
// context the real action will use, so that replacing it touches only this call.
base::Status NotAvailable(std::string_view command, const base::Context& ctx,
                          const log::Logger& logger);

}  // namespace trel::cmd
