#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/trel/entry.hpp"
#include "log/plain.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const char* levelText = std::getenv(trel::log::kLogLevelVariable);
  const auto level = trel::log::ParseLevel(
      levelText != nullptr ? std::optional<std::string_view>(levelText) : std::nullopt);
  if (!level) {
    trel::log::Plain::Print(level.error().What());
    return 1;
  }
  // The screen-server drivers' logger follows the same level.
  trel::log::SetLibrary(trel::log::Logger::Stderr(*level));
  return trel::cmd::RunMain(args, {std::cout, std::cerr}, trel::log::Logger::Stderr(*level));
}
