#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/fake_ca.hpp"
#include "testkit/test_ca.hpp"

namespace trel::sim {
namespace {

std::optional<std::string> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// Stands in for the certificate authority and the manifest API: the CA over HTTP, and
// POST /manifest-status over HTTPS for clients holding a certificate of that CA. Every post is
// appended to the status file as one line; the answer is the manifest file as it is at that
// moment (503 while it does not exist), so a test changes the manifest by rewriting the file.
// With --devices and --reports it also serves the scanner: GET /discover/device/list answers the
// devices file, and every POST /discover/devices is appended to the reports file as one line.
int ManifestAPI(const Args& args) {
  auto opts =
      ParseOptions(args, {"dir", "manifest", "statuses", "url-file", "devices", "reports"});
  if (!opts || !opts->count("dir") || !opts->count("manifest") || !opts->count("statuses") ||
      !opts->count("url-file")) {
    std::fprintf(stderr,
                 "usage: trel-sim manifest-api --dir D --manifest F --statuses F --url-file F\n");
    return 2;
  }
  const std::string dir = opts->at("dir"), manifest = opts->at("manifest"),
                    statuses = opts->at("statuses");
  testkit::TestCA serverCA(dir);
  testkit::IssuedFiles server = serverCA.IssueServer();
  testkit::FakeCA ca(dir);
  auto api = ca.NewService(server.certFile, server.keyFile);
  std::mutex mu;
  api->Handle("POST", "/manifest-status", [&](const testkit::RecordedRequest& req) {
    std::lock_guard lock(mu);
    std::ofstream(statuses, std::ios::app) << req.body << "\n";
    auto body = readAll(manifest);
    if (!body) return testkit::Reply::Status(503, "no manifest yet");
    return testkit::Reply::JSON(*body);
  });
  if (opts->count("devices") && opts->count("reports")) {
    const std::string devices = opts->at("devices"), reports = opts->at("reports");
    api->Handle("GET", "/discover/device/list", [devices](const testkit::RecordedRequest&) {
      auto body = readAll(devices);
      if (!body) return testkit::Reply::Status(404, "no device list");
      return testkit::Reply::JSON(*body);
    });
    api->Handle("POST", "/discover/devices", [&mu, reports](const testkit::RecordedRequest& req) {
      std::lock_guard lock(mu);
      std::ofstream(reports, std::ios::app) << req.body << "\n";
      return testkit::Reply::Status(201);
    });
  }
  nlohmann::json urls = {{"caUrl", ca.URL()},
                         {"apiUrl", api->URL()},
                         {"statusUrl", api->URL("/manifest-status")},
                         {"trustFile", serverCA.CertFile()},
                         {"serverCert", server.certFile},
                         {"serverKey", server.keyFile}};
  if (!WriteAtomically(opts->at("url-file"), urls.dump())) {
    std::fprintf(stderr, "trel-sim manifest-api: cannot write %s\n", opts->at("url-file").c_str());
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until the test stops it
}

}  // namespace trel::sim
