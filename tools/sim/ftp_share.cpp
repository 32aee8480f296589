// A site's FTP share for local runs of the ingest agent: a real vsftpd serving one folder, with
// the anonymous password a site's users file names, until SIGTERM or SIGINT stops it.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/vsftpd.hpp"

namespace trel::sim {

int FtpShare(const Args& args) {
  auto opts = ParseOptions(args, {"share", "state-dir", "password", "url-file", "listen"});
  if (!opts || !opts->count("share") || !opts->count("state-dir") || !opts->count("url-file")) {
    std::fprintf(stderr,
                 "usage: trel-sim ftp-share --share D --state-dir D --url-file F [--password P] "
                 "[--listen IP]\n");
    return 2;
  }
  const StopSignals stop;
  auto ftp =
      testkit::Vsftpd::Start({.root = opts->at("share"),
                              .prefix = opts->at("state-dir"),
                              .host = ListenHost(*opts),
                              .password = opts->count("password") ? opts->at("password") : ""});
  if (!ftp) {
    std::fprintf(stderr, "trel-sim ftp-share: %s\n", ftp.error().What().c_str());
    return 1;
  }
  const std::string address = (*ftp)->Address();
  nlohmann::json where = {{"address", address},
                          {"port", std::stoi(address.substr(address.rfind(':') + 1))}};
  if (!WriteAtomically(opts->at("url-file"), where.dump())) {
    std::fprintf(stderr, "trel-sim ftp-share: cannot write %s\n", opts->at("url-file").c_str());
    return 1;
  }
  stop.Wait();
  return 0;
}

}  // namespace trel::sim
