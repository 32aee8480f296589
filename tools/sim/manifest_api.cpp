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

// The file's content as JSON, or status `missing` with `text` while the file does not exist, so
// that a test changes an answer by rewriting its file.
testkit::Reply fileReply(const std::string& path, int missing, const char* text) {
  auto body = readAll(path);
  if (!body) return testkit::Reply::Status(missing, text);
  return testkit::Reply::JSON(*body);
}

}  // namespace

// Stands in for the certificate authority and the manifest API: the CA over HTTP, and
// POST /manifest-status over HTTPS for clients holding a certificate of that CA. Every post is
// appended to the status file as one line; the answer is the manifest file as it is at that
// moment (503 while it does not exist), so a test changes the manifest by rewriting the file.
// With --devices and --reports it also serves the scanner: GET /discover/device/list answers the
// devices file, and every POST /discover/devices is appended to the reports file as one line.
// With --ingest-manifest and --ingest-statuses it also serves the ingest agent's endpoints:
// GET /ingest-manifest answers that file as the manifest is answered; every POST /ingest-status
// is appended to the ingest status file, and GET /ingest-status answers the client status
// holding the last report received.
int ManifestAPI(const Args& args) {
  auto opts = ParseOptions(args, {"dir", "manifest", "statuses", "url-file", "devices", "reports",
                                  "ingest-manifest", "ingest-statuses", "listen"});
  if (!opts || !opts->count("dir") || !opts->count("manifest") || !opts->count("statuses") ||
      !opts->count("url-file") ||
      opts->count("ingest-manifest") != opts->count("ingest-statuses")) {
    std::fprintf(stderr,
                 "usage: trel-sim manifest-api --dir D --manifest F --statuses F --url-file F "
                 "[--devices F --reports F] [--ingest-manifest F --ingest-statuses F] "
                 "[--listen IP]\n");
    return 2;
  }
  const std::string dir = opts->at("dir"), manifest = opts->at("manifest"),
                    statuses = opts->at("statuses");
  const std::string host = ListenHost(*opts);
  testkit::TestCA serverCA(dir);
  testkit::IssuedFiles server = serverCA.IssueServer("server", host);
  testkit::FakeCA ca(dir, testkit::FakeCA::kNamespace, host);
  auto api = ca.NewService(server.certFile, server.keyFile);
  std::mutex mu;
  api->Handle("POST", "/manifest-status", [&](const testkit::RecordedRequest& req) {
    std::lock_guard lock(mu);
    std::ofstream(statuses, std::ios::app) << req.body << "\n";
    return fileReply(manifest, 503, "no manifest yet");
  });
  if (opts->count("devices") && opts->count("reports")) {
    const std::string devices = opts->at("devices"), reports = opts->at("reports");
    api->Handle("GET", "/discover/device/list", [devices](const testkit::RecordedRequest&) {
      return fileReply(devices, 404, "no device list");
    });
    api->Handle("POST", "/discover/devices", [&mu, reports](const testkit::RecordedRequest& req) {
      std::lock_guard lock(mu);
      std::ofstream(reports, std::ios::app) << req.body << "\n";
      return testkit::Reply::Status(201);
    });
  }
  nlohmann::json lastReport = {{"deviceStatuses", nullptr}};
  if (opts->count("ingest-manifest")) {
    const std::string ingestManifest = opts->at("ingest-manifest"),
                      ingestStatuses = opts->at("ingest-statuses");
    api->Handle("GET", "/ingest-manifest", [ingestManifest](const testkit::RecordedRequest&) {
      return fileReply(ingestManifest, 503, "no ingest manifest yet");
    });
    api->Handle("POST", "/ingest-status", [&, ingestStatuses](const testkit::RecordedRequest& req) {
      std::lock_guard lock(mu);
      auto report = nlohmann::json::parse(req.body, nullptr, false);
      if (report.is_discarded()) return testkit::Reply::Status(400, "not JSON");
      std::ofstream(ingestStatuses, std::ios::app) << req.body << "\n";
      lastReport = std::move(report);
      return testkit::Reply::JSON("{}");
    });
    api->Handle("GET", "/ingest-status", [&](const testkit::RecordedRequest& req) {
      std::lock_guard lock(mu);
      return testkit::Reply::JSON(nlohmann::json{
          {"theatreId", "sim-theatre"},
          {"clientId", req.clientSubject},
          {"clientStatus",
           lastReport}}.dump());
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
