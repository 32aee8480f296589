// A site's FTP share for local runs of the ingest agent: the folder --share served read-only to
// the one user the site's users file names (its first line the user, its second the password,
// as the ingest agent reads it), until SIGTERM or SIGINT stops it.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "sim_options.hpp"
#include "subcommands.hpp"
#include "testkit/ftp_server.hpp"

namespace trel::sim {

int FtpShare(const Args& args) {
  auto opts = ParseOptions(args, {"share", "users", "url-file", "listen"});
  if (!opts || !opts->count("share") || !opts->count("users") || !opts->count("url-file")) {
    std::fprintf(stderr,
                 "usage: trel-sim ftp-share --share D --users F --url-file F [--listen IP]\n");
    return 2;
  }
  auto users = base::ReadFileHead(opts->at("users"), 64 << 10);
  const size_t first = users ? users->find('\n') : std::string::npos;
  if (first == std::string::npos) {
    std::fprintf(stderr, "trel-sim ftp-share: %s needs a user line and a password line\n",
                 opts->at("users").c_str());
    return 1;
  }
  const size_t second = users->find('\n', first + 1);
  const StopSignals stop;
  const std::string host = ListenHost(*opts);
  auto ftp = testkit::FtpServer::Start(
      {.root = opts->at("share"),
       .user = users->substr(0, first),
       .password = users->substr(
           first + 1, second == std::string::npos ? std::string::npos : second - first - 1),
       .host = host});
  if (!ftp) {
    std::fprintf(stderr, "trel-sim ftp-share: %s\n", ftp.error().What().c_str());
    return 1;
  }
  const nlohmann::json where = {{"address", host + ":" + std::to_string((*ftp)->Port())},
                                {"port", (*ftp)->Port()}};
  if (!WriteAtomically(opts->at("url-file"), where.dump())) {
    std::fprintf(stderr, "trel-sim ftp-share: cannot write %s\n", opts->at("url-file").c_str());
    return 1;
  }
  stop.Wait();
  return 0;
}

}  // namespace trel::sim
