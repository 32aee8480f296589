#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>

#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/fake_dolby.hpp"

namespace trel::sim {

// A fake Dolby server on its own address: the SOAP services, the index page and the log
// download, answered from the state file (JSON, keys as the fields of testkit::FakeDolbyState).
int Dolby(const Args& args) {
  auto opts = ParseOptions(args, {"address", "port", "username", "password", "state", "url-file"});
  if (!opts || !opts->count("address")) {
    std::fprintf(stderr,
                 "usage: trel-sim dolby --address IP [--port 80] [--username U --password P] "
                 "[--state FILE] [--url-file F]\n");
    return 2;
  }
  testkit::FakeDolbyState state;
  if (opts->count("state")) {
    std::ifstream in(opts->at("state"));
    try {
      state = nlohmann::json::parse(in).get<testkit::FakeDolbyState>();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "trel-sim dolby: %s: %s\n", opts->at("state").c_str(), e.what());
      return 2;
    }
  }
  if (opts->count("username")) state.username = opts->at("username");
  if (opts->count("password")) state.password = opts->at("password");
  int port = 80;
  if (opts->count("port")) port = std::atoi(opts->at("port").c_str());

  // Blocked before the server's threads start, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::unique_ptr<testkit::FakeDolby> server;
  try {
    server = std::make_unique<testkit::FakeDolby>(testkit::ListenAddress{opts->at("address"), port},
                                                  std::move(state));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trel-sim dolby: %s\n", e.what());
    return 1;
  }
  if (opts->count("url-file") && !WriteAtomically(opts->at("url-file"), server->Address() + "\n")) {
    std::fprintf(stderr, "trel-sim dolby: cannot write %s\n", opts->at("url-file").c_str());
    return 1;
  }
  std::fprintf(stderr, "dolby server listening on %s\n", server->Address().c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

}  // namespace trel::sim
