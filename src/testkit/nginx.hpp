// A real nginx for end-to-end tests: its own prefix folder and configuration (from the
// template tests/e2e/nginx.conf.in), free ports picked at start, HTTP and HTTPS serving one
// folder with Range support, stopped by its pid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace trel::testkit {

struct NginxOptions {
  std::string root;      // the served folder; its tree must be readable by the workers
  std::string prefix;    // nginx's own folder (configuration, logs, pid, temp files)
  std::string certFile;  // server certificate and key for HTTPS
  std::string keyFile;
  std::string clientCAFile;  // when set, HTTPS requires a client certificate issued by it
  bool accessLog = false;    // write prefix/access.log: "<status> <bytes sent> <request line>"
  bool http2 = false;        // offer HTTP/2 on the HTTPS port
  int workers = 1;
};

class Nginx {
 public:
  // Starts nginx and waits until both ports accept connections. The configuration template is
  // found through TREL_SOURCE_DIR; the program on PATH or in the system sbin folders.
  static base::Result<std::unique_ptr<Nginx>> Start(const NginxOptions& options);
  ~Nginx();  // SIGTERM to the master, then waits for it

  // "http://127.0.0.1:<port>" and "https://127.0.0.1:<port>". Under /norange/ the same tree
  // is served with Range requests ignored (200 with the whole file), under /limited/ at 1 MiB/s
  // per request.
  std::string HttpURL() const;
  std::string HttpsURL() const;
  // The access log's text so far ("" without accessLog).
  std::string AccessLog() const;

 private:
  Nginx() = default;
  NginxOptions options_;
  pid_t pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

}  // namespace trel::testkit
