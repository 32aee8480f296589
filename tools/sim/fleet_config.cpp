#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/path.hpp"
#include "models/theatre_config.hpp"
#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/fake_ca.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace trel::sim {
namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The value of `key` in a raw query "a=1&b=2" (no escapes are used here).
std::string queryValue(const std::string& query, const std::string& key) {
  std::istringstream parts(query);
  for (std::string part; std::getline(parts, part, '&');) {
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
  }
  return "";
}

class FleetService {
 public:
  FleetService(std::string apps, std::string files, std::string requests, std::string filesUrl)
      : apps_(std::move(apps)),
        files_(std::move(files)),
        requests_(std::move(requests)),
        filesUrl_(std::move(filesUrl)) {
    std::array<unsigned char, 16> key{};
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    secret_ =
        base::HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }

  // The record built from the applications file as it is now: each file's URL is signed and its
  // hash is that of its current content, unless the entry names its own "url" or "hash".
  testkit::Reply List() {
    record("GET /config-files");
    std::ifstream in(apps_);
    if (!in) return testkit::Reply::Status(503, "no configuration yet");
    nlohmann::json apps = nlohmann::json::parse(in, nullptr, false);
    if (!apps.is_array()) return testkit::Reply::Status(500, "applications file is not a list");
    models::TheatreConfigFile out;
    out.FacilityID = base::Uuid::Parse("0b4e3a6c-1a2b-4c3d-8e9f-001122334455").value();
    for (const auto& a : apps) {
      const std::string file = a.value("file", "");
      models::ConfigApp app{
          base::Uuid::Parse(a.value("appId", "")).value_or(base::Uuid()),
          a.value("appName", ""),
          a.value("format", ""),
          a.value("rootPath", ""),
          a.value("url", filesUrl_ + "/files?object=" + file + "&signature=" + signature(file)),
          a.value("hash", sha256Hex(testkit::ReadFile(base::JoinPath(files_, file))))};
      out.Application.push_back(std::move(app));
    }
    return testkit::Reply::JSON(models::EncodeTheatreConfigFile(out));
  }

  // A pre-signed download: the signature must be the one the record gave for that object.
  testkit::Reply Fetch(const testkit::RecordedRequest& req) {
    const std::string object = queryValue(req.query, "object");
    record("GET /files " + object);
    if (!base::IsLocalName(object) || object.find('/') != std::string::npos ||
        queryValue(req.query, "signature") != signature(object)) {
      return testkit::Reply::Status(403, "signature does not match");
    }
    std::ifstream in(base::JoinPath(files_, object), std::ios::binary);
    if (!in) return testkit::Reply::Status(404, "no such object");
    std::ostringstream body;
    body << in.rdbuf();
    return testkit::Reply::Status(200, body.str());
  }

 private:
  std::string signature(const std::string& object) const { return sha256Hex(secret_ + object); }
  void record(const std::string& line) {
    std::lock_guard lock(mu_);
    std::ofstream(requests_, std::ios::app) << line << "\n";
  }

  std::string apps_, files_, requests_, filesUrl_, secret_;
  std::mutex mu_;
};

}  // namespace

// Stands in for the certificate authority and the fleet configuration service: the CA over HTTP,
// GET /config-files over HTTPS for clients holding a certificate of that CA, and the files it
// lists at pre-signed URLs on a second HTTPS server that asks for no client certificate. Every
// request is appended to the requests file as one line.
int FleetConfig(const Args& args) {
  auto opts = ParseOptions(args, {"dir", "apps", "files", "requests", "url-file", "listen"});
  if (!opts || opts->size() != 5 + opts->count("listen")) {
    std::fprintf(stderr,
                 "usage: trel-sim fleet-config --dir D --apps F --files DIR --requests F "
                 "--url-file F [--listen IP]\n");
    return 2;
  }
  const std::string dir = opts->at("dir");
  const std::string host = ListenHost(*opts);
  testkit::TestCA serverCA(dir);
  testkit::IssuedFiles server = serverCA.IssueServer("server", host);
  testkit::FakeCA ca(dir, testkit::FakeCA::kNamespace, host);
  auto api = ca.NewService(server.certFile, server.keyFile);
  testkit::FakeHttpServer files(testkit::ListenAddress{.host = host},
                                testkit::TlsSettings{server.certFile, server.keyFile});
  FleetService service(opts->at("apps"), opts->at("files"), opts->at("requests"), files.URL());
  api->Handle("GET", "/config-files",
              [&](const testkit::RecordedRequest&) { return service.List(); });
  files.Handle("GET", "/files",
               [&](const testkit::RecordedRequest& req) { return service.Fetch(req); });
  nlohmann::json urls = {{"caUrl", ca.URL()},
                         {"configUrl", api->URL("/config-files")},
                         {"filesUrl", files.URL()},
                         {"trustFile", serverCA.CertFile()}};
  if (!WriteAtomically(opts->at("url-file"), urls.dump())) {
    std::fprintf(stderr, "trel-sim fleet-config: cannot write %s\n", opts->at("url-file").c_str());
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until the test stops it
}

}  // namespace trel::sim
