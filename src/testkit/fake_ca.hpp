// A certificate authority service for tests: GET /namespace and POST /issue over plain HTTP on
// 127.0.0.1, signing PKCS #10 requests with its own P-256 root. Its answers can be switched to
// failures and faulty certificates, and it can be stopped to play a CA that is down.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "testkit/fake_http_server.hpp"
#include "testkit/test_certificates.hpp"

namespace trel::testkit {

class FakeCA {
 public:
  enum class Answer {
    kIssue,           // a good certificate for the request's subject and key
    kStatus400,       // 400 with body "bad request"
    kStatus403,       // 403 with body "denied"
    kStatus503,       // 503 with body "busy"
    kWrongAlgorithm,  // signed with ECDSA SHA-384
    kWrongIdentity,   // common name replaced by another UUID
  };

  // Writes its root to `dir`/fake-ca.pem (`dir` must exist) and starts listening.
  static constexpr const char* kNamespace = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

  // It and the services it makes listen on `host`.
  explicit FakeCA(const std::string& dir, std::string space = kNamespace,
                  std::string host = "127.0.0.1");
  ~FakeCA();

  std::string URL() const;                                   // base URL, no trailing slash
  const std::string& RootFile() const { return rootFile_; }  // PEM root, to trust its clients
  const std::string& Namespace() const { return space_; }

  void SetAnswer(Answer answer) { answer_ = answer; }
  // Validity of the next certificates, counted from now (default 24 h).
  void SetValidity(std::chrono::seconds validity) { validity_ = validity; }
  // Stall before answering each issue request (default none).
  void SetIssueDelay(std::chrono::milliseconds delay) { issueDelay_ = delay; }
  // Certificates issued so far.
  int Issued() const { return issued_; }
  // Closes the listening socket: later requests are refused.
  void Stop();

  // An HTTPS server (certificate and key from `server`) that requires a client certificate issued
  // by this CA; GET / answers 200 "ok".
  std::unique_ptr<FakeHttpServer> NewService(const std::string& certFile,
                                             const std::string& keyFile) const;

 private:
  Reply issue(const RecordedRequest& req);

  std::string space_;
  std::string host_;
  std::string rootFile_;
  base::PkeyPtr rootKey_;
  base::X509Ptr root_;
  std::atomic<Answer> answer_{Answer::kIssue};
  std::atomic<std::chrono::seconds> validity_{std::chrono::hours(24)};
  std::atomic<std::chrono::milliseconds> issueDelay_{std::chrono::milliseconds(0)};
  std::atomic<int> issued_{0};
  std::atomic<long> serial_{100};
  mutable std::mutex mu_;  // guards server_
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace trel::testkit
