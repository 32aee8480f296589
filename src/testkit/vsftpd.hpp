// A real vsftpd for tests: anonymous, read-only FTP of one folder on a loopback address of the
// test's choosing and a free port, with its own configuration, stopped by its pid. The playback
// device fakes fetch packages from it as the real servers fetch them from a site's share.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace trel::testkit {

struct VsftpdOptions {
  std::string root;    // the served folder (made world-readable: the server reads as user ftp)
  std::string prefix;  // vsftpd's own folder (configuration, log)
  std::string host = "127.0.0.1";
  // When set, an anonymous login must give exactly this password (vsftpd's list of accepted
  // anonymous passwords): a share whose credentials are checked, without system accounts.
  std::string password;
};

class Vsftpd {
 public:
  // Starts vsftpd (on PATH or in the system sbin folders) and waits until it accepts
  // connections. Only anonymous logins are accepted: user "anonymous" or "ftp", with any password
  // or only the one of the options.
  static base::Result<std::unique_ptr<Vsftpd>> Start(const VsftpdOptions& options);
  ~Vsftpd();  // SIGTERM, then waits for it
  Vsftpd(const Vsftpd&) = delete;
  Vsftpd& operator=(const Vsftpd&) = delete;

  // "<host>:<port>"
  std::string Address() const;
  // "ftp://<user>:<password>@<host>:<port>/<path>" (user and password as given, unescaped).
  std::string URL(const std::string& path, const std::string& user = "anonymous",
                  const std::string& password = "guest") const;

 private:
  Vsftpd() = default;
  VsftpdOptions options_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace trel::testkit
