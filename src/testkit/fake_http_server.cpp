/*
 * Speaks HTTP/1.1 on raw sockets with one thread per connection, so that a test can script normal
 * and broken replies. The acceptor thread hands each connection to a worker, which does the TLS
 * handshake when one is configured and then loops: parse a request, record it, find its handler,
 * apply a range, write the reply. Two locks split the shared state: the one in Impl covers
 * shutdown, open descriptors and the worker list, while mu_ covers routes, recorded requests and
 * the connection count. The destructor sets the stop flag, wakes blocked reads and sleeps, and
 * then joins the threads.
 */
#include "testkit/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/openssl.hpp"
#include "base/text.hpp"
#include "helpers/http/message.hpp"

namespace trel::testkit {

namespace {

// One accepted connection, plain or TLS, with a read buffer.
class Conn {
 public:
  Conn(int fd, base::SslPtr ssl) : fd_(fd), owned_(std::move(ssl)), ssl_(owned_.get()) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Loops because one write may take just part of the data; false means that the peer is gone or
  // the connection was shut down.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `delim` is buffered; the text before it (consumed with it), or nullopt at EOF.
  std::optional<std::string> ReadUntil(std::string_view delim) {
    // Bytes that arrived after the delimiter stay in buf_, where the next read finds them: the
    // start of a body, or of the next request.
    for (;;) {
      if (size_t at = buf_.find(delim); at != std::string::npos) {
        std::string out = buf_.substr(0, at);
        buf_.erase(0, at + delim.size());
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Takes exactly `n` bytes, buffered ones first; nullopt when the stream ends before that many
  // arrived. With 0 it returns an empty string without touching the socket.
  std::optional<std::string> ReadN(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  // Blocks until some bytes arrive. An orderly close, an error and the destructor's shutdown of
  // the socket look the same here: false.
  bool fill() {
    char tmp[64 * 1024];
    ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // Not closed by this class: serve() closes it after the Conn, and with it the TLS session, is
  // gone.
  int fd_;
  // Must stay declared before ssl_, which is initialised from it.
  base::SslPtr owned_;
  SSL* ssl_;  // null: plain
  std::string buf_;
};

// Parses one request from the connection and leaves the buffer at the start of the next one.
// Returns nullopt when the stream ends early or the request line lacks two spaces; serve() then
// ends the connection.
std::optional<RecordedRequest> readRequest(Conn& conn) {
  auto head = conn.ReadUntil("\r\n\r\n");
  if (!head) return std::nullopt;
  RecordedRequest req;
  size_t lineEnd = head->find("\r\n");
  std::string requestLine = head->substr(0, lineEnd);
  // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them at 3 and
  // 10, so the 6 characters from 4 on give "/a?b=1", which splits into path "/a" and query "b=1".
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  // A head without header lines has no line break in it; starting at its end skips the loop below.
  size_t pos = lineEnd == std::string::npos ? head->size() : lineEnd + 2;
  while (pos < head->size()) {
    size_t end = head->find("\r\n", pos);
    if (end == std::string::npos) end = head->size();
    std::string line = head->substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // A value of blanks alone finds no other character, so the whole of it is erased and the
    // header is kept with an empty value.
    value.erase(0, value.find_first_not_of(" \t"));
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  // A client that sends this header may hold its body back until the interim answer arrives, so it
  // has to go out before the body is read.
  if (base::EqualFold(req.Header("Expect"), "100-continue"))
    conn.Send("HTTP/1.1 100 Continue\r\n\r\n");
  if (base::EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto sizeLine = conn.ReadUntil("\r\n");
      if (!sizeLine) return std::nullopt;
      // Chunk sizes are hexadecimal: "1a" is 26. Parsing stops at the first character that is not
      // a hex digit, so an extension after ";" is ignored.
      size_t n = std::stoul(*sizeLine, nullptr, 16);
      if (n == 0) {
        // Consumes the empty line that closes the body; left in the buffer, it would be taken for
        // the start of the next request.
        conn.ReadUntil("\r\n");
        break;
      }
      // Reads the line break after the chunk data too, but appends just the `n` data bytes.
      auto piece = conn.ReadN(n + 2);
      if (!piece) return std::nullopt;
      req.body.append(*piece, 0, n);
    }
  } else if (std::string length = req.Header("Content-Length"); !length.empty()) {
    auto body = conn.ReadN(std::stoul(length));
    if (!body) return std::nullopt;
    req.body = std::move(*body);
  }
  return req;
}

// Applies a "bytes=a-b" / "bytes=a-" Range to a reply that honours ranges.
void applyRange(const RecordedRequest& req, Reply& reply) {
  std::string range = req.Header("Range");
  if (!reply.honourRange || range.rfind("bytes=", 0) != 0) return;
  int64_t total = static_cast<int64_t>(reply.body.size());
  std::string bounds = range.substr(6);
  size_t dash = bounds.find('-');
  int64_t from = std::stoll(bounds.substr(0, dash));
  int64_t to = dash + 1 < bounds.size() ? std::stoll(bounds.substr(dash + 1)) : total - 1;
  to = std::min(to, total - 1);
  if (from >= total || from > to) {
    reply.status = 416;
    reply.With("Content-Range", "bytes */" + std::to_string(total));
    reply.body.clear();
    return;
  }
  reply.status = 206;
  reply.With("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                  std::to_string(total));
  // The body itself is replaced, so the Content-Length, cutAfter and pieceSize that writeReply()
  // works with refer to the slice, not to the whole document.
  reply.body = reply.body.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
}

std::string hexLength(size_t n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Sends `reply`, faults included; false when the connection must end after it.
bool writeReply(Conn& conn, const RecordedRequest& req, const Reply& reply,
                const std::function<bool(std::chrono::milliseconds)>& sleep) {
  if (reply.delay.count() > 0 && !sleep(reply.delay)) return false;
  // A declared length that differs from the body would leave the peer waiting: close instead.
  bool closeAfter =
      reply.noLength || reply.cutAfter >= 0 || base::EqualFold(req.Header("Connection"), "close") ||
      (reply.declaredLength && *reply.declaredLength != static_cast<int64_t>(reply.body.size()));
  std::string head =
      "HTTP/1.1 " + std::to_string(reply.status) + " " +
      (reply.reason.empty() ? std::string(helpers::http::StatusText(reply.status)) : reply.reason) +
      "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!reply.noLength) {
    // Computed from the full body, before a HEAD request or cutAfter shortens what is sent. With
    // cutAfter 3 and a 10-byte body the peer is promised 10 bytes and gets 3.
    head += "Content-Length: " +
            std::to_string(reply.declaredLength.value_or(static_cast<int64_t>(reply.body.size()))) +
            "\r\n";
  }
  if (closeAfter) head += "Connection: close\r\n";
  head += "\r\n";
  if (!conn.Send(head)) return false;
  std::string_view body = reply.body;
  if (req.method == "HEAD") body = {};
  // A cutAfter at or beyond the end cuts nothing: the body goes out whole, and the connection
  // still closes afterwards.
  bool cut = reply.cutAfter >= 0 && static_cast<size_t>(reply.cutAfter) < body.size();
  if (cut) body = body.substr(0, static_cast<size_t>(reply.cutAfter));
  // Without a piece size the whole body is one piece; the minimum of 1 keeps the loop step above
  // zero. A 10-byte body in pieces of 4 goes out as 4, 4 and 2 bytes, with a pause after the first
  // two.
  size_t piece = reply.pieceSize > 0 ? reply.pieceSize : std::max<size_t>(body.size(), 1);
  for (size_t at = 0; at < body.size(); at += piece) {
    std::string_view part = body.substr(at, piece);
    std::string framed = reply.chunked
                             ? hexLength(part.size()) + "\r\n" + std::string(part) + "\r\n"
                             : std::string(part);
    if (!conn.Send(framed)) return false;
    if (reply.pieceDelay.count() > 0 && at + piece < body.size() && !sleep(reply.pieceDelay))
      return false;
  }
  // Leaves before the final zero chunk, so a chunked reply that was cut also looks incomplete to
  // the peer.
  if (cut) return false;
  if (reply.chunked && !conn.Send("0\r\n\r\n")) return false;
  return !closeAfter;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::EqualFold(h.first, name); });
}

struct FakeHttpServer::Impl {
  int listenFd = -1;
  base::SslCtxPtr ssl;
  bool https = false;
  std::thread acceptor;
  // Guards stop, fds and workers. It is separate from the server's mu_, which covers routes and
  // records.
  std::mutex mu;
  std::condition_variable stopped;
  bool stop = false;
  // Descriptors of the connections still being served, kept so that the destructor can wake
  // workers blocked on them.
  std::set<int> fds;
  // Threads of finished connections stay here too, until the destructor joins them.
  std::vector<std::thread> workers;

  // Sleeps `d` unless the server stops first; false when it stopped.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // The predicate is checked before waiting as well, so a sleep that begins after the stop
    // returns at once.
    return !stopped.wait_for(lock, d, [&] { return stop; });
  }
};

FakeHttpServer::FakeHttpServer(std::optional<TlsSettings> tls)
    : FakeHttpServer(ListenAddress{}, std::move(tls)) {}

// Loads the TLS files before opening the socket, so a bad certificate throws with no descriptor
// open. The acceptor thread starts last, when the port is known and everything it uses is in
// place.
FakeHttpServer::FakeHttpServer(const ListenAddress& listen, std::optional<TlsSettings> tls)
    : impl_(std::make_unique<Impl>()), host_(listen.host) {
  // Plain sends pass MSG_NOSIGNAL, but SSL_write has no such flag: without this, writing to a peer
  // that has gone could kill the process. It applies to the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (tls) {
    impl_->https = true;
    impl_->ssl.reset(SSL_CTX_new(TLS_server_method()));
    if (SSL_CTX_use_certificate_chain_file(impl_->ssl.get(), tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->ssl.get(), tls->keyFile.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      throw std::runtime_error("fake server: cannot load " + tls->certFile);
    }
    if (!tls->clientCAFile.empty()) {
      SSL_CTX_load_verify_locations(impl_->ssl.get(), tls->clientCAFile.c_str(), nullptr);
      SSL_CTX_set_client_CA_list(impl_->ssl.get(),
                                 SSL_load_client_CA_file(tls->clientCAFile.c_str()));
      // SSL_VERIFY_PEER alone asks for a certificate and accepts a client that sends none, though
      // one that is sent must verify. The second flag turns a missing certificate into a failed
      // handshake.
      int mode =
          SSL_VERIFY_PEER | (tls->requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
      SSL_CTX_set_verify(impl_->ssl.get(), mode, nullptr);
      // OpenSSL needs a session context when client certificates are verified; without it, a
      // client that tries to resume a session is refused.
      static const unsigned char kSessionContext[] = "trel-fake";
      SSL_CTX_set_session_id_context(impl_->ssl.get(), kSessionContext, sizeof kSessionContext - 1);
    }
  }
  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(listen.port));
  socklen_t len = sizeof addr;
  int one = 1;
  if (listen.port != 0) ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::inet_pton(AF_INET, listen.host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 128) != 0 ||
      ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before the close, which may change errno.
    std::string reason = std::strerror(errno);
    ::close(impl_->listenFd);
    throw std::runtime_error("fake server: cannot listen on " + listen.host + ":" +
                             std::to_string(listen.port) + ": " + reason);
  }
  // getsockname() has filled in the bound address, so this is the real port even when 0 was asked
  // for.
  port_ = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
    // Shutting down, not closing, makes a blocked read or write return while the descriptor number
    // stays reserved; its worker closes it.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped.notify_all();
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  // Once the acceptor has ended, no worker can be added, so the list taken below is complete.
  impl_->acceptor.join();
  ::close(impl_->listenFd);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // The threads are joined outside the lock, because each worker takes it at its end to remove
    // its descriptor; joining while holding it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // The stop check, the insertion into fds and the start of the worker share one lock. A
    // connection is thus either in fds when the destructor walks it, or is closed here because
    // stop is already set.
    std::lock_guard lock(impl_->mu);
    if (fd < 0 || impl_->stop) {
      if (fd >= 0) ::close(fd);
      // An interrupted call, or a peer that left before being accepted, is no reason to stop
      // listening; other errors end the loop.
      if (impl_->stop || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    // A reply goes out in several writes (head, body pieces): without this, Nagle's algorithm
    // and the peer's delayed acknowledgement hold each reply back by up to 40 ms.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    impl_->fds.insert(fd);
    impl_->workers.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  {
    // Counted before the handshake, so a connection whose handshake fails counts too.
    std::lock_guard lock(mu_);
    connections_++;
  }
  base::SslPtr ssl;
  std::string subject;
  if (impl_->ssl != nullptr) {
    ssl.reset(SSL_new(impl_->ssl.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      if (base::X509Ptr peer{SSL_get1_peer_certificate(ssl.get())}) {
        base::OpensslText line(X509_NAME_oneline(X509_get_subject_name(peer.get()), nullptr, 0));
        subject = line.get();
      }
    } else {
      // A null session next to a configured context marks the failed handshake: the request loop
      // is skipped and the socket closed. The error queue belongs to the thread and is emptied
      // with it.
      ssl.reset();
      ERR_clear_error();
    }
  }
  if (impl_->ssl == nullptr || ssl != nullptr) {
    Conn conn(fd, std::move(ssl));
    while (auto req = readRequest(conn)) {
      req->clientSubject = subject;
      {
        // Recorded before the handler runs, so a test that has its reply in hand finds the request
        // in Requests().
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      // route() returns a copy and releases mu_, so a handler can call Requests() or Handle() on
      // this server without deadlocking.
      auto handler = route(*req);
      Reply reply = handler ? (*handler)(*req) : Reply::Status(404);
      applyRange(*req, reply);
      if (!writeReply(conn, *req, reply, [this](auto d) { return impl_->Sleep(d); })) break;
    }
  }
  // Removal and close happen under one lock. Otherwise the system could reuse the number for
  // another socket while fds still held it, and the destructor would shut down the wrong one.
  std::lock_guard lock(impl_->mu);
  impl_->fds.erase(fd);
  ::close(fd);
}

std::optional<Handler> FakeHttpServer::route(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  // The exact method is tried before the any-method key, whose method part is empty: GET /a looks
  // for "GET /a", then " /a". The order of registration does not matter.
  for (const std::string& key : {req.method + " " + req.path, " " + req.path}) {
    for (const auto& [k, h] : routes_) {
      if (k == key) return h;
    }
  }
  if (others_) return others_;
  return std::nullopt;
}

void FakeHttpServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  std::string key = method + " " + path;
  // Replacing in place keeps one entry per key; route() takes the first match, so an appended
  // duplicate would never be reached.
  for (auto& [k, h] : routes_) {
    if (k == key) {
      h = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(key), std::move(handler));
}

void FakeHttpServer::HandleOthers(Handler handler) {
  std::lock_guard lock(mu_);
  others_ = std::move(handler);
}

void FakeHttpServer::Script(const std::string& method, const std::string& path,
                            std::vector<Reply> replies) {
  // Shared pointers, because route() copies the handler for each request: a counter held by value
  // would start again at the first reply in every copy. The mutex is needed since connections on
  // several threads may ask at once.
  auto state = std::make_shared<std::pair<std::mutex, std::vector<Reply>>>();
  state->second = std::move(replies);
  auto next = std::make_shared<size_t>(0);
  Handle(method, path, [state, next](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    // With two replies the index runs 0, 1, 1 and so on. `replies` must hold at least one entry,
    // since the last index is size() - 1.
    size_t i = std::min(*next, state->second.size() - 1);
    (*next)++;
    return state->second[i];
  });
}

std::string FakeHttpServer::URL(std::string_view path) const {
  // `path` is appended as it stands, so it needs its own leading slash.
  return std::string(impl_->https ? "https" : "http") + "://" + Address() + std::string(path);
}

std::string FakeHttpServer::Address() const { return host_ + ":" + std::to_string(port_); }

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so the caller can walk it while workers go on recording.
  return requests_;
}

int FakeHttpServer::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  // Counts requests with any method, including those that no route took.
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const auto& r) { return r.path == path; }));
}

int FakeHttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace trel::testkit
