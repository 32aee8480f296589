#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/fake_ca.hpp"
#include "testkit/fake_http_server.hpp"

namespace trel::sim {

// Stands in for the cluster's inventory service and the certificate authority whose namespace
// the agent needs: POST /nodeinfo over plain HTTP appends the posted document to the posts file
// as one line and answers --status (200 unless given); the CA over HTTP.
int Inventory(const Args& args) {
  auto opts = ParseOptions(args, {"dir", "posts", "url-file", "status", "listen"});
  if (!opts || !opts->count("dir") || !opts->count("posts") || !opts->count("url-file")) {
    std::fprintf(stderr,
                 "usage: trel-sim inventory --dir D --posts F --url-file F [--status N] "
                 "[--listen IP]\n");
    return 2;
  }
  const int status = opts->count("status") ? std::stoi(opts->at("status")) : 200;
  const std::string posts = opts->at("posts");
  const std::string host = ListenHost(*opts);
  testkit::FakeCA ca(opts->at("dir"), testkit::FakeCA::kNamespace, host);
  testkit::FakeHttpServer service(testkit::ListenAddress{.host = host});
  std::mutex mu;
  service.Handle("POST", "/nodeinfo", [&](const testkit::RecordedRequest& req) {
    std::lock_guard lock(mu);
    nlohmann::json line = {{"contentType", req.Header("Content-Type")}, {"body", req.body}};
    std::ofstream(posts, std::ios::app) << line.dump() << "\n";
    return testkit::Reply::Status(status, status == 200 ? "" : "inventory service failure");
  });
  nlohmann::json urls = {
      {"caUrl", ca.URL()}, {"inventoryUrl", service.URL()}, {"namespace", ca.Namespace()}};
  if (!WriteAtomically(opts->at("url-file"), urls.dump())) {
    std::fprintf(stderr, "trel-sim inventory: cannot write %s\n", opts->at("url-file").c_str());
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until the test stops it
}

}  // namespace trel::sim
