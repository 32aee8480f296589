/*
 * Brings up the two servers behind a link benchmark in the order their needs dictate. The CA
 * issues the certificate nginx starts with, and nginx's URL is then passed to the link service.
 * The root bundle comes last and is exported, so that processes started later inherit it.
 */
#include "link_services.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "measure_util.hpp"

namespace trel::bench {
namespace {

// Debian's bundle of trusted roots (package ca-certificates).
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

std::unique_ptr<LinkServices> LinkServices::Start(const testkit::TempDir& dir,
                                                  const std::string& sim) {
  std::unique_ptr<LinkServices> s(new LinkServices(dir.Root()));
  auto cert = s->ca_.IssueServer();
  auto nginx = testkit::Nginx::Start({.root = dir.Path("www"),
                                      .prefix = dir.Path("nginx"),
                                      .certFile = cert.certFile,
                                      .keyFile = cert.keyFile,
                                      .workers = 8});
  if (!nginx) {
    std::fprintf(stderr, "%s\n", nginx.error().What().c_str());
    return nullptr;
  }
  s->nginx_ = std::move(*nginx);
  // The pid is stored even when the URL is empty, so that the early return below still stops the
  // process through the destructor.
  std::tie(s->sim_, s->url_) =
      StartLinkService(sim, dir.Path("www"), s->nginx_->HttpsURL(), dir.Path("sim.out"));
  if (s->url_.empty()) {
    std::fprintf(stderr, "the link service did not start\n");
    return nullptr;
  }
  s->roots_ = dir.WriteFile(
      "roots.pem", testkit::ReadFile(kSystemRoots) + "\n" + testkit::ReadFile(s->ca_.CertFile()));
  setenv("SSL_CERT_FILE", s->roots_.c_str(), 1);
  return s;
}

LinkServices::~LinkServices() {
  // Without this test a pid of -1 would make kill signal every process it may reach.
  if (sim_ <= 0) return;
  ::kill(sim_, SIGTERM);
  ::waitpid(sim_, nullptr, 0);
}

}  // namespace trel::bench
