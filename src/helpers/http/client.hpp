// The HTTP client: one interface for every way the program sends requests, the libcurl
// implementation with explicit options, and the process-wide clients.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/openssl.hpp"
#include "helpers/http/message.hpp"
#include "helpers/http/proxy.hpp"

namespace trel::helpers::http {

// Transport errors that are worth nothing to retry; each client error wraps the one that applies.
extern const base::Error ErrTooManyRedirects;   // "stopped after 10 redirects"
extern const base::Error ErrUnsupportedScheme;  // "unsupported protocol scheme <quoted scheme>"
extern const base::Error
    ErrInvalidHeader;  // "net/http: invalid header field name <quoted name>" / value
extern const base::Error ErrUnverifiedCertificate;  // the server's certificate failed verification
// Wrapped, with base::ErrDeadlineExceeded, by the error of a request that ran past the client's
// overall time-out.
extern const base::Error ErrClientTimeout;
// Wrapped by the error of a transfer that received less than its low-speed limit for the whole
// window ("transfer stalled: less than 1 byte/s for 1m0s"); retrying clients retry it.
extern const base::Error ErrStalled;

class Client {
 public:
  virtual ~Client() = default;
  // Sends `req` and returns the final response (redirects followed). Without a sink the body is
  // read whole into Response::body (at most kMaxBufferedBody bytes); with one, it is streamed into
  // the sink and Response::body stays empty. Any status is a response, not an error. Transport
  // failures (no connection, TLS, cancelled context, time-out, a sink's error, a body cut short)
  // come back as errors in Go's client form: `Get "http://h/x": <cause>`, with any password in the
  // URL masked.
  virtual base::Result<Response> Do(const Request& req, BodySink* sink = nullptr) const = 0;
};

struct ClientCertificate {
  base::X509Ptr certificate;
  base::PkeyPtr key;
};

// Supplies the client certificate at a TLS handshake where the server asks for one. Called on
// the transferring thread, once per new connection (reused connections keep theirs); must be
// safe to call from many threads at once.
class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;
  // The certificate and key to present for the handshake on `ssl` of the request whose context
  // is `ctx` (work done here, such as asking for a new certificate, is bounded by it). An error
  // fails the handshake, and the request fails with that error as its cause.
  virtual base::Result<ClientCertificate> GetClientCertificate(const base::Context& ctx,
                                                               SSL* ssl) = 0;
};

enum class KeepAlive { kOn, kOff };  // off: every request opens a new connection
enum class HttpVersion { kHttp1_1, kHttp2WhenOffered };
enum class TlsSessionReuse { kOn, kOff };  // off: every new connection makes a full handshake

struct ClientOptions {
  base::Duration timeout{0};  // whole request, body included; 0: none
  // A transfer that receives less than 1 byte/s for this long ends with ErrStalled, so that a
  // connection that stops delivering cannot hold a chunk (or an agent's switch to new work) for
  // ever; clients without an overall time-out need it most. 0: no limit. Tests shorten it.
  base::Duration stallWindow = std::chrono::seconds(60);
  base::Duration connectTimeout = std::chrono::seconds(30);
  KeepAlive keepAlive = KeepAlive::kOn;
  int maxConnsPerHost = 0;  // requests in flight per host:port; 0: no limit
  HttpVersion version = HttpVersion::kHttp2WhenOffered;
  std::optional<ProxyConfig> proxy;  // nullopt: ProxyConfig::Process()
  // Trusted roots; when both are empty, SSL_CERT_FILE / SSL_CERT_DIR, else the system's. Each
  // file and folder is loaded once per process, at the first handshake that needs it.
  std::string caFile;
  std::string caPath;
  std::shared_ptr<CertificateProvider> certificates;  // null: no client certificate
  TlsSessionReuse sessionReuse = TlsSessionReuse::kOn;
  long bufferSize = 0;  // receive buffer of the transfer in bytes; 0: libcurl's default
};

// The receive buffer of clients that stream large bodies to disk. Larger reads cost fewer calls
// per byte, but while a writer waits for the disk its transfer fills more of the buffer. For
// eight parallel 16 MiB ranges written past the page cache, 2 MiB measured as fast as 4 MiB (six
// alternating rounds: medians 4.33 and 4.43 s for 4 GiB) and 4 MiB as fast as libcurl's largest
// (10 MiB), each with a smaller peak resident size of the download.
constexpr long kBulkBufferSize = 2 << 20;

// A libcurl client: one easy handle per request; with keep-alive, the client's connections are
// shared by all its requests (many threads at once).
std::shared_ptr<const Client> NewClient(ClientOptions options = {});

// The process-wide default client: keep-alive, no overall time-out, proxies from the
// environment, HTTP/2 when offered.
std::shared_ptr<const Client> DefaultClient();

// The client for content-delivery downloads: keep-alive (the connections and TLS sessions of one
// asset serve the next: a link of thousands of small files would otherwise make a handshake for
// each), no per-host limit, a 60 s overall time-out, HTTP/2 when offered, large receive buffers.
std::shared_ptr<const Client> NewCDNClient();

}  // namespace trel::helpers::http
