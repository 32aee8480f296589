#include "app/path_finder/path_finder.hpp"

#include <ctime>

#include "app/path_finder/program.hpp"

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

}  // namespace trel::app::path_finder
