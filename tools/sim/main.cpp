/*
 * Selects a simulator by the first argument and hands it the rest. One table supplies the name to
 * match, the function to run and the usage text, so a single entry there makes a subcommand both
 * callable and listed. The function's return value becomes the exit code.
 */
#include <cstdio>
#include <cstring>

#include "subcommands.hpp"

namespace {

// One line per subcommand; a new simulator adds its file and its line here.
constexpr trel::sim::Subcommand kSubcommands[] = {
    {"make-dcp", "<dir> [--files N] [--size BYTES | --sizes a,b,c] [--interop]",
     trel::sim::MakeDCP},
    {"asset-library", "<dir> --token TOKEN [--links URL] [--url-file FILE]",
     trel::sim::AssetLibrary},
    {"manifest-api", "--dir D --manifest F --statuses F --url-file F", trel::sim::ManifestAPI},
    {"download-links", "--files URL --token T [--fail id,id] --url-file F",
     trel::sim::DownloadLinks},
    {"link-service",
     "<root> --files-url URL [--link ID] [--expired] [--corrupt-once P] [--forbid-once P]",
     trel::sim::LinkServiceMain},
    {"fleet-config", "--dir D --apps F --files DIR --requests F --url-file F",
     trel::sim::FleetConfig},
    {"inventory", "--dir D --posts F --url-file F [--status N]", trel::sim::Inventory},
};

// Returns 2, the code the simulators use for bad arguments, so main can return this call directly.
int usage() {
  std::fprintf(stderr, "usage: trel-sim <subcommand> [arguments]\n");
  for (const auto& s : kSubcommands) std::fprintf(stderr, "  %s %s\n", s.name, s.usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  for (const auto& s : kSubcommands) {
    // With only a subcommand given, argv + 2 equals argv + argc and the argument list is empty.
    if (std::strcmp(argv[1], s.name) == 0) return s.run(trel::sim::Args(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "trel-sim: unknown subcommand %s\n", argv[1]);
  return usage();
}
