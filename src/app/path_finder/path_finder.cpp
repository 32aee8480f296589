#include "app/path_finder/path_finder.hpp"

#include <ctime>

#include "app/path_finder/program.hpp"
#include "runtime/pause_loop.hpp"

namespace trel::app::path_finder {
namespace {

std::string localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

// The program is not stopped when `ctx` ends: a lookup is short, and its report is worth having
// whole.
base::Status ExecuteDig(const base::Context& /*ctx*/, const std::string& host,
                        const log::Logger& logger) {
  logger.Info("Executing path-finder command", {{"time", localTimeText()}, {"host", host}});
  if (auto st = Run("dig", host); !st)
    return base::Fail(base::Errorf("error executing dig command: {}", st.error()));
  return base::Ok();
}

base::Status PathFinder(const base::Context& ctx, runtime::Clock& clock, const std::string& host,
                        const log::Logger& logger) {
  return runtime::RunWithRandomPauses(ctx, clock, logger,
                                      {.unit = std::chrono::seconds(1),
                                       .count = 10,
                                       .errorMessage = "error running path-finder agent"},
                                      [&] { return ExecuteDig(ctx, host, logger); });
}

}  // namespace trel::app::path_finder
