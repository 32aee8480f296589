#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/trel/entry.hpp"
#include "log/plain.hpp"

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (chunk staging, hash blocks, receive buffers) are mapped from the
  // kernel and handed back when freed. glibc would otherwise raise this limit to the largest block
  // freed so far and keep such blocks in the arena of each of the many transfer threads: the
  // manifest agent peaked at 111-113 MiB over 1,000 small assets that way, at 37-52 MiB with it.
  // What the transfer threads free below that size stays in their arenas, at most 8 of them
  // (glibc makes up to 8 a core): over 10,000 assets the agent then peaked at 57-63 MiB instead
  // of 69-80 MiB, with the same CPU time.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_ARENA_MAX, 8);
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
