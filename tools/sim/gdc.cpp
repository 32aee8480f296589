
/*
 * Starts a fake GDC server from command-line options and keeps it up until a stop signal. Ports
 * and the fault are checked before anything starts, so a mistake in them costs only the usage text
 * and exit code 2; failures after that return 1. The server is then built, its library filled and
 * the fault set. The ready file is written last, so whoever waits for it finds the server fully
 * prepared.
 */
#include <cstdio>
#include <exception>
#include <map>
#include <memory>

#include "base/fs.hpp"
#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/fake_gdc_server.hpp"
#include "testkit/temp_dir.hpp"

namespace trel::sim {

namespace {

constexpr const char* kUsage =
    "usage: trel-sim gdc --address A [--command-port P] [--web-port P] [--cpl-dir D] "
    "[--record F] [--fault CMD:KIND] [--ftp-port P] [--ready-file F]\n"
    "  KIND: wrong-key, short-header, truncated-xml, length-past-body, silence\n";

// An absent option gives the fallback, while an unusable value gives nullopt, so the caller can
// tell the two apart. Text without a leading number makes stoi throw, and 70000 fails the range
// check; both end at the last return.
std::optional<int> port(const std::map<std::string, std::string>& opts, const std::string& name,
                        int fallback) {
  auto it = opts.find(name);
  if (it == opts.end()) return fallback;
  try {
    const int p = std::stoi(it->second);
    if (p >= 0 && p < 65536) return p;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The keys repeat the KIND list in kUsage, so a new fault has to be added in both places.
std::optional<testkit::GDCFault> faultNamed(const std::string& name) {
  static const std::map<std::string, testkit::GDCFault> kFaults = {
      {"wrong-key", testkit::GDCFault::kWrongKey},
      {"short-header", testkit::GDCFault::kShortHeader},
      {"truncated-xml", testkit::GDCFault::kTruncatedXML},
      {"length-past-body", testkit::GDCFault::kLengthPastBody},
      {"silence", testkit::GDCFault::kSilence}};
  auto it = kFaults.find(name);
  if (it == kFaults.end()) return std::nullopt;
  return it->second;
}

// Adds every *.xml file directly in `dir` to the library; false when one is not a CPL.
bool loadLibrary(testkit::FakeGDCServer& server, const std::string& dir) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    std::fprintf(stderr, "trel-sim gdc: %s\n", entries.error().What().c_str());
    return false;
  }
  for (const base::DirEntry& e : *entries) {
    const std::string& name = e.Name;
    // The length test must come first: for a name such as "a.b", size() - 4 would wrap around and
    // substr would throw.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".xml") continue;
    if (!server.AddCPL(testkit::ReadFile(dir + "/" + name))) {
      std::fprintf(stderr, "trel-sim gdc: %s/%s has no CPL Id\n", dir.c_str(), name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// A fake GDC server on its own loopback address until SIGTERM or SIGINT: the index page, the
// command port, a CPL library, ingests that fetch their CPL over FTP from loopback.
int GDC(const Args& args) {
  auto opts = ParseOptions(args, {"address", "command-port", "web-port", "cpl-dir", "record",
                                  "fault", "ftp-port", "ready-file"});
  // When the options failed to parse, the ports become nullopt without being looked up, so the
  // single check below covers both cases.
  const auto commandPort = opts ? port(*opts, "command-port", 49153) : std::nullopt;
  const auto webPort = opts ? port(*opts, "web-port", 80) : std::nullopt;
  const auto ftpPort = opts ? port(*opts, "ftp-port", 0) : std::nullopt;
  if (!opts || !opts->count("address") || !commandPort || !webPort || !ftpPort) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::optional<std::pair<std::string, testkit::GDCFault>> fault;
  if (opts->count("fault")) {
    const std::string& asked = opts->at("fault");
    // The split is at the first colon, so "X:silence" gives command "X" and kind "silence".
    // Without a colon the kind stays empty and the usage text follows.
    const size_t colon = asked.find(':');
    const auto kind =
        colon == std::string::npos ? std::nullopt : faultNamed(asked.substr(colon + 1));
    if (!kind) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    fault.emplace(asked.substr(0, colon), *kind);
  }

  // Declared before the server, so it is also destroyed after it, on the error returns too.
  const StopSignals stop;

  // Held by pointer because construction can throw and is caught here, while the server must
  // outlive the try block.
  std::unique_ptr<testkit::FakeGDCServer> server;
  try {
    server = std::make_unique<testkit::FakeGDCServer>(
        testkit::FakeGDCOptions{.address = opts->at("address"),
                                .commandPort = *commandPort,
                                .webPort = *webPort,
                                .recordFile = opts->count("record") ? opts->at("record") : "",
                                .ftpPort = *ftpPort});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trel-sim gdc: %s\n", e.what());
    return 1;
  }
  if (opts->count("cpl-dir") && !loadLibrary(*server, opts->at("cpl-dir"))) return 1;
  if (fault) server->Misbehave(fault->first, fault->second);
  if (opts->count("ready-file") && !WriteAtomically(opts->at("ready-file"), server->Address())) {
    std::fprintf(stderr, "trel-sim gdc: cannot write %s\n", opts->at("ready-file").c_str());
    return 1;
  }
  stop.Wait();
  return 0;
}

}  // namespace trel::sim
