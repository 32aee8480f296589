#include <filesystem>
#include <optional>
#include <utility>

#include "cmd/trel/commands/commands.hpp"
#include "helpers/http/rate_limit.hpp"
#include "log/progress.hpp"

namespace trel::cmd {

log::Logger CommandLogger(const log::Logger& root, std::string_view type, log::Group members) {
  members.insert(members.begin(), log::Attr("type", type));
  return root.With({log::MakeGroup("command", std::move(members))});
}

// ctx_ starts as the parent and is then overwritten, together with cancel_, by the pair WithCancel
// returns.
ActionContext::ActionContext(const base::Context& parent) : ctx_(parent) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
}

ActionContext::~ActionContext() { cancel_(); }

cli::Flag NoProgressFlag() {
  return {.name = "no-progress",
          .kind = cli::FlagKind::kBool,
          .usage = "Do not draw the progress line on a terminal."};
}

bool ShowProgress(const cli::Invocation& inv) {
  return !inv.Bool("no-progress") && log::ProgressLine::Wanted();
}

cli::Flag LimitRateFlag() {
  return {.name = "limit-rate",
          .usage =
              "Bytes a second that all transfers together may move, e.g. 50M (k, M, G count "
              "1024; 0 is no limit); in place of TREL_RATE_LIMIT"};
}

base::Status ApplyRateLimit(const cli::Invocation& inv) {
  return helpers::http::ApplyRateLimit(inv.IsSet("limit-rate")
                                           ? std::optional<std::string>(inv.String("limit-rate"))
                                           : std::nullopt);
}

std::string WorkingDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

base::Status NotAvailable(std::string_view command, const base::Context& /*ctx*/,
                          const log::Logger& /*logger*/) {
  return base::Fail(base::Errorf("command {} is not available in this build", command));
}

}  // namespace trel::cmd
