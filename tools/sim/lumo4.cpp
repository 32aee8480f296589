#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/fake_lumo4.hpp"

namespace trel::sim {
namespace {

std::optional<nlohmann::json> readState(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  auto j = nlohmann::json::parse(s.str(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The state file's modification time in nanoseconds, or -1 when it cannot be read.
int64_t modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// A Lumo4 playback server on --host (port 80 unless --port) whose ingests fetch over FTP into
// --dir. --state F: its state (see testkit::FakeLumo4::Load), read at start and again whenever
// the file changes. --requests F: every request appended as one JSON line. --url-file F gets
// {"address", "url"} once it listens. --ftp-port P: the share's port for package URLs that name
// none. --trickle PATH: answers for PATH sent at 2.5 bytes/s.
int Lumo4(const Args& args) {
  auto opts = ParseOptions(args, {"host", "port", "dir", "state", "requests", "url-file",
                                  "username", "password", "rate", "ftp-port", "trickle"});
  if (!opts || !opts->count("host") || !opts->count("dir") || !opts->count("url-file")) {
    std::fprintf(stderr,
                 "usage: trel-sim lumo4 --host 127.0.1.x --dir D --url-file F [--port 80] "
                 "[--state F] [--requests F] [--username U --password P] [--rate BYTES/S] "
                 "[--ftp-port P] [--trickle PATH]\n");
    return 2;
  }
  auto get = [&](const char* key, const char* fallback = "") {
    return opts->count(key) ? opts->at(key) : std::string(fallback);
  };
  std::optional<testkit::FakeLumo4> device;
  try {
    device.emplace(testkit::FakeLumo4Options{.host = get("host"),
                                             .port = std::stoi(get("port", "80")),
                                             .storageDir = get("dir"),
                                             .username = get("username"),
                                             .password = get("password"),
                                             .ingestBytesPerSecond = std::stoll(get("rate", "0")),
                                             .ftpPort = std::stoi(get("ftp-port", "0")),
                                             .tricklePath = get("trickle")});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trel-sim lumo4: %s\n", e.what());
    return 1;
  }
  const std::string statePath = get("state");
  int64_t loaded = -1;
  auto reload = [&] {
    int64_t at = modified(statePath);
    if (statePath.empty() || at == loaded) return true;
    auto state = readState(statePath);
    if (!state || !device->Load(*state)) {
      std::fprintf(stderr, "trel-sim lumo4: %s is not a valid state\n", statePath.c_str());
      return false;
    }
    loaded = at;
    return true;
  };
  if (!reload()) return 1;
  std::mutex mu;
  if (const std::string log = get("requests"); !log.empty()) {
    device->OnRequest([&mu, log](const testkit::RecordedRequest& r) {
      nlohmann::json line = {{"method", r.method},
                             {"target", r.target},
                             {"authorization", r.HasHeader("Authorization")},
                             {"contentType", r.Header("Content-Type")},
                             {"body", r.body}};
      std::lock_guard lock(mu);
      std::ofstream(log, std::ios::app)
          << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    });
  }
  nlohmann::json where = {{"address", device->Address()},
                          {"url", "http://" + device->Address() + "/"}};
  if (!WriteAtomically(get("url-file"), where.dump())) {
    std::fprintf(stderr, "trel-sim lumo4: cannot write %s\n", get("url-file").c_str());
    return 1;
  }
  for (;;) {  // until the test stops it
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)reload();  // a half-written state is taken at the next change
  }
}

}  // namespace trel::sim
