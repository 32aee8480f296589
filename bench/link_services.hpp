// What the link benches download from: nginx serving <dir>/www over HTTPS with a test CA, and
// trel-sim's link service handing out links into it. The trusted roots (SSL_CERT_FILE for trel,
// CAFile() for the peers) are the system's bundle with the test CA added, so that every tool
// loads as many roots as at a site.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "testkit/nginx.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/test_ca.hpp"

namespace trel::bench {

class LinkServices {
 public:
  // Starts both over `dir`/www (with `dir`/nginx for nginx's files); null, with the reason on
  // standard error, when either does not start.
  static std::unique_ptr<LinkServices> Start(const testkit::TempDir& dir, const std::string& sim);
  ~LinkServices();  // stops the link service (nginx stops with its owner)
  LinkServices(const LinkServices&) = delete;
  LinkServices& operator=(const LinkServices&) = delete;

  const std::string& URL() const { return url_; }  // the link service's
  std::string FilesURL() const { return nginx_->HttpsURL(); }
  const std::string& CAFile() const { return roots_; }

 private:
  explicit LinkServices(const std::string& caDir) : ca_(caDir) {}
  testkit::TestCA ca_;
  std::unique_ptr<testkit::Nginx> nginx_;
  pid_t sim_ = -1;
  std::string url_;
  std::string roots_;
};

}  // namespace trel::bench
