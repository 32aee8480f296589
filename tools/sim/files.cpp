// files: a folder served over HTTPS with byte ranges, as the content-delivery network serves
// packages, so that `trel download` can be tried by hand against link-service. Its certificate
// comes from a test CA made in --cert-dir; the url file gets {"url", "trustFile"}: hand the trust
// file to trel as SSL_CERT_FILE. Names never lead out of the folder (symbolic links included).
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/inside.hpp"
#include "base/path.hpp"
#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/test_ca.hpp"

namespace trel::sim {
namespace {

constexpr size_t kPiece = 1 << 20;

// Streams the file from the descriptor it keeps open; httplib asks for the range's pieces.
void serveFile(const std::string& root, const httplib::Request& req, httplib::Response& res) {
  auto opened = base::OpenInside(root, base::JoinPath(root, req.path), O_RDONLY);
  if (!opened) {
    res.status = 404;
    return;
  }
  auto fd = std::make_shared<base::UniqueFd>(std::move(*opened));
  const off_t size = ::lseek(fd->get(), 0, SEEK_END);
  if (size < 0) {
    res.status = 500;
    return;
  }
  res.set_content_provider(static_cast<size_t>(size), "application/octet-stream",
                           [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::string piece(std::min(length, kPiece), '\0');
                             const ssize_t n = ::pread(fd->get(), piece.data(), piece.size(),
                                                       static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(piece.data(), static_cast<size_t>(n));
                           });
}

}  // namespace

int Files(const Args& args) {
  std::string root;
  Args rest;
  for (const std::string& a : args) {
    if (root.empty() && rest.empty() && !a.starts_with("--"))
      root = a;
    else
      rest.push_back(a);
  }
  auto opts = ParseOptions(rest, {"cert-dir", "url-file", "listen"});
  if (root.empty() || !opts || !opts->count("cert-dir") || !opts->count("url-file")) {
    std::fprintf(stderr, "usage: trel-sim files <dir> --cert-dir D --url-file F [--listen IP]\n");
    return 2;
  }
  const std::string host = ListenHost(*opts);
  testkit::TestCA ca(opts->at("cert-dir"));
  const testkit::IssuedFiles cert = ca.IssueServer("files", host);
  httplib::SSLServer server(cert.certFile.c_str(), cert.keyFile.c_str());
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    serveFile(root, req, res);
  });
  const int port = server.bind_to_any_port(host);
  const nlohmann::ordered_json where = {
      {"url", "https://" + host + ":" + std::to_string(port)},
      {"trustFile", base::AbsPath(ca.CertFile()).value_or(ca.CertFile())}};
  if (port <= 0 || !WriteAtomically(opts->at("url-file"), where.dump() + "\n")) {
    std::fprintf(stderr, "trel-sim files: cannot listen on %s or write %s\n", host.c_str(),
                 opts->at("url-file").c_str());
    return 1;
  }
  std::fprintf(stderr, "files of %s on %s\n", root.c_str(),
               where["url"].get<std::string>().c_str());
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace trel::sim
