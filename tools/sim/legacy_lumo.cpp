#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/fake_legacy_lumo.hpp"

namespace trel::sim {

// A fake legacy Lumo server on ports 80 and 8080 of its own address, answering from the state
// file (JSON, keys as the fields of testkit::FakeLegacyLumoState).
int LegacyLumo(const Args& args) {
  auto opts = ParseOptions(args, {"address", "state", "url-file"});
  if (!opts || !opts->count("address")) {
    std::fprintf(stderr,
                 "usage: trel-sim legacy-lumo --address IP [--state FILE] [--url-file F]\n");
    return 2;
  }
  testkit::FakeLegacyLumoState state;
  if (opts->count("state")) {
    std::ifstream in(opts->at("state"));
    try {
      state = nlohmann::json::parse(in).get<testkit::FakeLegacyLumoState>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trel-sim legacy-lumo: %s: %s\n", opts->at("state").c_str(), e.what());
      return 2;
    }
  }
  // Blocked before the server's threads start, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<testkit::FakeLegacyLumo> server;
  try {
    server = std::make_unique<testkit::FakeLegacyLumo>(opts->at("address"), std::move(state));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trel-sim legacy-lumo: %s\n", e.what());
    return 1;
  }
  if (opts->count("url-file") && !WriteAtomically(opts->at("url-file"), server->Host() + "\n")) {
    std::fprintf(stderr, "trel-sim legacy-lumo: cannot write %s\n", opts->at("url-file").c_str());
    return 1;
  }
  std::fprintf(stderr, "legacy lumo server listening on %s ports 80 and 8080\n",
               server->Host().c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace trel::sim
