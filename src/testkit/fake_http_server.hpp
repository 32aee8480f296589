// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests of every cloud client, or
// on an address and port of the caller's choice for fake playback devices:
// routes with handlers or sequences of canned replies, faults on demand, a record of every
// request, and HTTPS with an optional required client certificate. Written on raw sockets so
// that a reply can break the protocol (cut a body, drop a connection, stall).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace trel::testkit {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;                                         // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;                                          // de-chunked
  std::string clientSubject;  // the client certificate's subject ("CN=x,O=y"), over TLS

  // The first value of header `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason;  // "": the standard reason of `status`
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Content-Range/206 from `body` for a Range request ("bytes=a-b", "bytes=a-"); false: the
  // Range header is ignored and the whole body is sent with the status above.
  bool honourRange = false;
  bool chunked = false;                   // Transfer-Encoding: chunked instead of Content-Length
  bool noLength = false;                  // neither: the body ends when the connection closes
  std::optional<int64_t> declaredLength;  // Content-Length to claim instead of the real one
  int64_t cutAfter = -1;                  // send this many body bytes, then drop the connection
  std::chrono::milliseconds delay{0};     // stall before the status line
  // Slow body: pieces of `pieceSize` bytes with `pieceDelay` between them.
  size_t pieceSize = 0;
  std::chrono::milliseconds pieceDelay{0};

  static Reply Status(int status, std::string body = "") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static Reply JSON(std::string body, int status = 200) {
    Reply r = Status(status, std::move(body));
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  Reply& With(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct TlsSettings {
  std::string certFile;      // PEM server certificate
  std::string keyFile;       // PEM key
  std::string clientCAFile;  // when set, client certificates are verified against it
  bool requireClientCertificate = false;
};

// Where a server listens: an IPv4 address and a port (0: a free one).
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1 at a free port; with `tls`, speaks HTTPS only.
  explicit FakeHttpServer(std::optional<TlsSettings> tls = std::nullopt);
  // Listens on `listen` (a fixed port is bound with SO_REUSEADDR, so a test can bind it again
  // at once); throws std::runtime_error when it cannot.
  explicit FakeHttpServer(const ListenAddress& listen,
                          std::optional<TlsSettings> tls = std::nullopt);
  ~FakeHttpServer();  // drops every connection and joins every thread
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Requests for `path` (exact, query ignored) with `method` ("" = any) go to `handler`; a later
  // call for the same method and path replaces the earlier one.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  // Each request takes the next reply; the last one repeats.
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // Requests that no route takes go to `handler`; without one they get 404 with an empty body.
  void HandleOthers(Handler handler);

  int Port() const { return port_; }
  // "http://<host>:<port>" or "https://..."
  std::string URL(std::string_view path = "") const;
  // "<host>:<port>"
  std::string Address() const;
  std::vector<RecordedRequest> Requests() const;
  int Count(std::string_view path) const;
  // Connections accepted so far (TLS handshakes included).
  int Connections() const;

 private:
  struct Impl;
  void acceptLoop();
  void serve(int fd);
  std::optional<Handler> route(const RecordedRequest& req);

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Handler>> routes_;  // key: method + " " + path
  Handler others_;
  std::string host_;
  std::vector<RecordedRequest> requests_;
  int connections_ = 0;
};

}  // namespace trel::testkit
