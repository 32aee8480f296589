// A certificate authority for tests: a P-256 root that issues server certificates (for
// 127.0.0.1, ::1 and localhost) and client certificates, each written as PEM files in a folder.
#pragma once

#include <memory>
#include <string>

namespace trel::testkit {

struct IssuedFiles {
  std::string certFile;  // PEM certificate
  std::string keyFile;   // PEM PKCS #8 key
};

class TestCA {
 public:
  // Creates the root and writes it to `dir`/ca.pem (`dir` must exist).
  explicit TestCA(std::string dir);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CertFile() const { return caFile_; }
  // A server certificate for 127.0.0.1, ::1 and localhost, and `host` (an IP address or a name)
  // when given; files named `name`.pem / `name`.key.
  IssuedFiles IssueServer(const std::string& name = "server", const std::string& host = "");
  // A client certificate whose subject is CN=`commonName`, files named after it.
  IssuedFiles IssueClient(const std::string& commonName);

 private:
  struct Keys;
  IssuedFiles issue(const std::string& name, const std::string& commonName, bool server,
                    const std::string& host = "");
  std::string dir_;
  std::string caFile_;
  std::unique_ptr<Keys> keys_;
  long serial_ = 1;
};

}  // namespace trel::testkit
