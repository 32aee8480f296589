// A small read-only FTP server for a site's share as trel-sim runs it: one named user with a
// password (the site's users.txt names them; vsftpd takes only anonymous logins without system
// accounts), passive transfers, the files of one folder and nothing outside it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::testkit {

struct FtpServerOptions {
  std::string root;  // the shared folder
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";  // the IPv4 address of the control and data connections
  int port = 0;                    // 0: a free one
};

class FtpServer {
 public:
  // Listens at once; fails when the address cannot be bound.
  static base::Result<std::unique_ptr<FtpServer>> Start(FtpServerOptions options);
  ~FtpServer();  // closes every connection and joins every thread
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int Port() const { return port_; }

 private:
  explicit FtpServer(FtpServerOptions options) : options_(std::move(options)) {}
  void acceptLoop();
  void serve(int fd);

  FtpServerOptions options_;
  base::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> clients_;  // open control connections, shut down at the end
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace trel::testkit
