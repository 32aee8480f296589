#include "helpers/http/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/quote.hpp"
#include "config/deployment.hpp"
#include "helpers/http/rate_limit.hpp"
#include "helpers/url.hpp"

namespace trel::helpers::http {

// These values are put into longer messages below, and callers can match them with base::Is rather
// than by text.
const base::Error ErrTooManyRedirects = base::Error::New("stopped after 10 redirects");
const base::Error ErrUnsupportedScheme = base::Error::New("unsupported protocol scheme");
const base::Error ErrInvalidHeader = base::Error::New("net/http: invalid header");
const base::Error ErrUnverifiedCertificate = base::Error::New("tls: failed to verify certificate");
const base::Error ErrClientTimeout = base::Error::New("Client.Timeout exceeded");
const base::Error ErrStalled = base::Error::New("transfer stalled");

namespace {

constexpr int kMaxRedirects = 10;
constexpr long kStallBytesPerSecond = 1;

// The static initializer runs once even when several threads build their first client together.
void initCurlOnce() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; }();
  (void)done;
}

// CURL and CURLM are both void here, so each handle kind has its own deleter.
struct EasyDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiDeleter {
  void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct SlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};

// What a client's easy handles share across threads: the connection pool of a keep-alive client,
// and for every client the DNS cache and (unless refused) the TLS sessions, so that a client that
// opens a new connection per request resumes its TLS session instead of a full handshake.
class SharedPool {
 public:
  SharedPool(KeepAlive keepAlive, TlsSessionReuse reuse) : share_(curl_share_init()) {
    // The lock functions are installed before any data is shared, since libcurl calls them around
    // access to shared data. They receive `this`, so the object must stay at its address, which is
    // why copying is deleted.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    if (keepAlive == KeepAlive::kOn)
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (reuse == TlsSessionReuse::kOn)
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that a handle still uses; each transfer's easy handle is gone
  // before Do returns.
  ~SharedPool() { curl_share_cleanup(share_); }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // There is one mutex per kind of shared data, so a DNS lookup does not wait for the connection
    // pool. Shared and exclusive access are both taken as exclusive.
    static_cast<SharedPool*>(self)->mu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->mu_[static_cast<size_t>(data) % kLocks].unlock();
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::array<std::mutex, kLocks> mu_;
};

// Requests in flight per host:port, for clients with a per-host limit.
class HostLimiter {
 public:
  // A limit of zero or less means no limit, and then neither Acquire nor Release touches the map.
  explicit HostLimiter(int limit) : limit_(limit) {}
  // Waits for a free slot; false when `ctx` ended first.
  bool Acquire(const std::string& host, const base::Context& ctx) {
    if (limit_ <= 0) return true;
    // The callback takes the mutex before notifying; otherwise a cancellation between the waiter's
    // check and its sleep would be lost.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inFlight_[host] < limit_ || ctx.Done(); });
    // A free slot wins over a context that has ended. False therefore means that the host is full
    // and the context is done, which lets Do dereference ctx.Err().
    if (inFlight_[host] >= limit_) return false;
    inFlight_[host]++;
    return true;
  }
  void Release(const std::string& host) {
    if (limit_ <= 0) return;
    std::lock_guard lock(mu_);
    // Dropping the entry at zero keeps the map to hosts with requests in flight. Waiters of
    // different hosts share one condition variable, so all are woken and check their own host
    // again.
    if (--inFlight_[host] == 0) inFlight_.erase(host);
    cv_.notify_all();
  }

 private:
  int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> inFlight_;
};

std::string hostKey(std::string_view url) {
  size_t from = url.find("://");
  from = from == std::string_view::npos ? 0 : from + 3;
  return std::string(url.substr(0, url.find_first_of("/?#", from)));
}

// OpenSSL hands out a new index at each call, so the one slot is kept for the whole process; the
// installer and the callback must use the same one.
int certProviderIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The request whose transfer runs on this thread: handshakes happen inside its perform loop, so
// the certificate callback finds its context and hands back its error here.
struct Handshaking {
  const base::Context* ctx;
  std::optional<base::Error>* err;
  SSL* failed = nullptr;  // OpenSSL calls again after a refusal; the provider is asked once
};
thread_local Handshaking* handshaking = nullptr;

// Returns 1 with a certificate and key, 0 to go on without one, and -1 when the provider failed.
// The provider's error is left in the running transfer, where transportError finds it.
int clientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
  auto* provider = static_cast<CertificateProvider*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), certProviderIndex()));
  if (provider == nullptr) return 0;
  Handshaking* current = handshaking;
  // The refusal is remembered per SSL object, so a handshake on another connection in the same
  // transfer asks the provider again.
  if (current != nullptr && current->failed == ssl) return -1;
  auto cert = provider->GetClientCertificate(
      current != nullptr ? *current->ctx : base::Context::Background(), ssl);
  if (!cert) {
    if (current != nullptr) {
      *current->err = cert.error();
      current->failed = ssl;
    }
    return -1;  // aborts the handshake
  }
  if (!cert->certificate || !cert->key) return 0;
  *x509 = cert->certificate.release();  // OpenSSL takes these references and frees them
  *pkey = cert->key.release();
  return 1;
}

// The trusted roots of a CA file and folder, each pair loaded once per process and shared by the
// TLS contexts of every connection: parsing a system bundle of some hundred certificates for each
// new connection was about a fifth of the work of fetching many small files.
class RootStores {
 public:
  static RootStores& Process() {
    static RootStores stores;
    return stores;
  }

  // Starts loading the store of `file` and `folder` on a thread of its own unless it is loaded or
  // loading: a client made before its first handshake finds it ready then, instead of every
  // transfer that starts at once waiting for one of them to read the bundle.
  void Preload(const std::string& file, const std::string& folder) {
    std::lock_guard lock(mu_);
    auto& slot = stores_[{file, folder}];
    if (!slot.valid()) slot = std::async(std::launch::async, load, file, folder).share();
  }

  // The store of `file` and `folder` (either may be empty, not both), or null when it does not
  // load; one that did not load is read again by the next caller.
  X509_STORE* Get(const std::string& file, const std::string& folder) {
    std::shared_future<Store> loading;
    {
      std::lock_guard lock(mu_);
      auto& slot = stores_[{file, folder}];
      if (!slot.valid()) slot = std::async(std::launch::deferred, load, file, folder).share();
      loading = slot;
    }
    X509_STORE* store = loading.get().get();
    if (store == nullptr) {
      std::lock_guard lock(mu_);
      stores_[{file, folder}] = {};
    }
    return store;
  }

 private:
  using Store = std::shared_ptr<X509_STORE>;

  static Store load(const std::string& file, const std::string& folder) {
    base::X509StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
    if (!folder.empty() && X509_STORE_load_path(store.get(), folder.c_str()) != 1) return nullptr;
    // As libcurl sets up a store of its own: trusted issuers first (a server's outdated
    // intermediate is not followed past a root we hold), and a trusted intermediate ends a chain.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
    return store;
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_future<Store>> stores_;
};

// What every TLS context of a client's connections is given: its trusted roots and, when it has
// one, its client-certificate provider.
struct TlsSetup {
  std::string caFile;
  std::string caPath;
  CertificateProvider* provider = nullptr;
};

CURLcode setUpTls(CURL*, void* sslctx, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const auto* setup = static_cast<const TlsSetup*>(data);
  X509_STORE* roots = RootStores::Process().Get(setup->caFile, setup->caPath);
  if (roots == nullptr) {
    if (handshaking != nullptr) {
      *handshaking->err =
          base::Errorf("{}: error setting certificate file: {}", ErrUnverifiedCertificate,
                       setup->caFile.empty() ? setup->caPath : setup->caFile);
    }
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(ctx, roots);
  if (setup->provider != nullptr) {
    SSL_CTX_set_ex_data(ctx, certProviderIndex(), setup->provider);
    SSL_CTX_set_client_cert_cb(ctx, clientCertCallback);
  }
  return CURLE_OK;
}

// libcurl's own trusted roots (the system's bundle and folder it was built with), asked once.
std::pair<std::string, std::string> curlDefaultRoots() {
  static const auto roots = [] {
    std::pair<std::string, std::string> out;
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    char* file = nullptr;
    char* folder = nullptr;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file)
      out.first = file;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &folder) == CURLE_OK && folder)
      out.second = folder;
    return out;
  }();
  return roots;
}

// Cancelling a context wakes the transfer's poll; the handle is detached before it is freed,
// since a cancel callback may run on another thread at any moment.
struct Waker {
  // Held during the wakeup itself, so Detach cannot return while another thread is still using the
  // multi handle.
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Refuses control characters other than tab, and DEL. A value such as "a\r\nb" would otherwise end
// its line and start another header. Bytes from 0x80 up pass.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

std::optional<base::Error> checkRequest(const Request& req) {
  std::string scheme = req.url.substr(0, std::min(req.url.find("://"), req.url.size()));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") {
    return base::Errorf("{} {}", ErrUnsupportedScheme, base::Quote(scheme));
  }
  for (const auto& [name, values] : req.header) {
    if (!IsHTTPToken(name))
      return base::Errorf("{} field name {}", ErrInvalidHeader, base::Quote(name));
    for (const auto& v : values) {
      if (!validHeaderValue(v))
        return base::Errorf("{} field value for {}", ErrInvalidHeader, base::Quote(name));
    }
  }
  return std::nullopt;
}

// A client's large receive buffer serves large bodies; a range request for fewer bytes gets a
// buffer of its own size (at least libcurl's default), so that a link of thousands of small files
// does not map and unmap a buffer of megabytes for each of them.
long receiveBuffer(const Request& req, long configured) {
  long long from = 0, to = 0;
  const std::string range = HeaderGet(req.header, "Range");
  if (configured <= CURL_MAX_WRITE_SIZE ||
      std::sscanf(range.c_str(), "bytes=%lld-%lld", &from, &to) != 2 || to < from)
    return configured;
  return static_cast<long>(std::clamp<long long>(to - from + 1, CURL_MAX_WRITE_SIZE, configured));
}

class CurlClient;

// Connections a keep-alive client keeps open for reuse: more than the chunk pools ever run at once.
constexpr long kIdleConnections = 128;

// One request on one easy handle.
class Transfer {
 public:
  Transfer(const CurlClient& client, const Request& req, BodySink* sink)
      : client_(client), req_(req), sink_(sink) {}
  base::Result<Response> Run();

 private:
  base::Status configure(CURL* easy);
  void setBody(CURL* easy);
  base::Result<CURLcode> perform(CURL* easy);
  base::Error transportError(CURL* easy, CURLcode rc) const;
  // Whether a time-out came from the low-speed limit rather than the overall time-out.
  bool stalled(CURL* easy) const;
  static std::string placeholderHint(const std::string& url);
  base::Status startSink();
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* data, size_t size, size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);

  // The client and request are held by reference and the sink by plain pointer; all three must
  // outlive Run.
  const CurlClient& client_;
  const Request& req_;
  BodySink* sink_;
  Response resp_;
  // Set at the blank line after a head and cleared by the next status line; it picks the wording
  // of a time-out message.
  bool headersDone_ = false;
  // Set when the sink's Start is attempted, even if that fails, so it is not called a second time.
  bool started_ = false;
  // The first cause of a failure inside a callback, the context of which libcurl's result code
  // cannot carry.
  std::optional<base::Error> callbackErr_;
  std::unique_ptr<Body::Reader> reader_;
  // libcurl keeps a pointer to this list without copying it, so it must live until the transfer
  // ends.
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
};

class CurlClient : public Client {
 public:
  explicit CurlClient(ClientOptions options)
      : options_(std::move(options)), limiter_(options_.maxConnsPerHost) {
    initCurlOnce();
    if (options_.caFile.empty() && options_.caPath.empty()) {
      if (const char* f = std::getenv("SSL_CERT_FILE")) options_.caFile = f;
      if (const char* d = std::getenv("SSL_CERT_DIR")) options_.caPath = d;
    }
    if (options_.caFile.empty() && options_.caPath.empty())
      std::tie(options_.caFile, options_.caPath) = curlDefaultRoots();
    tls_ = {options_.caFile, options_.caPath, options_.certificates.get()};
    RootStores::Process().Preload(options_.caFile, options_.caPath);
    if (!options_.proxy) options_.proxy = ProxyConfig::Process();
    pool_ = std::make_unique<SharedPool>(options_.keepAlive, options_.sessionReuse);
  }

  base::Result<Response> Do(const Request& req, BodySink* sink) const override {
    if (auto bad = checkRequest(req)) return base::Fail(URLError(req, *bad));
    // A context that has already ended fails here, before a slot is taken or a connection opened.
    if (auto err = req.ctx.Err()) return base::Fail(URLError(req, *err));
    std::string host = hostKey(req.url);
    if (!limiter_.Acquire(host, req.ctx)) return base::Fail(URLError(req, *req.ctx.Err()));
    auto result = Transfer(*this, req, sink).Run();
    limiter_.Release(host);
    return result;
  }

  const ClientOptions& options() const { return options_; }
  const TlsSetup& tls() const { return tls_; }
  CURLSH* share() const { return pool_ ? pool_->get() : nullptr; }

 private:
  ClientOptions options_;
  TlsSetup tls_;
  std::unique_ptr<SharedPool> pool_;
  mutable HostLimiter limiter_;
};

base::Status Transfer::configure(CURL* easy) {
  const ClientOptions& o = client_.options();
  curl_easy_setopt(easy, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_.data());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(o.connectTimeout.count() / 1000000));
  if (o.timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count() / 1000000));
  if (o.stallWindow.count() > 0) {
    // libcurl counts the window in whole seconds.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(o.stallWindow).count();
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
  }
  curl_easy_setopt(
      easy, CURLOPT_HTTP_VERSION,
      o.version == HttpVersion::kHttp1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  if (o.bufferSize > 0)
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBuffer(req_, o.bufferSize));
  auto proxy = o.proxy->ProxyFor(req_.url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // The roots come from the client's store (setUpTls), not from libcurl loading them again.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, setUpTls);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &client_.tls());
  if (o.sessionReuse == TlsSessionReuse::kOff)
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // Go's order of preference: AES-128-GCM first where the processor has AES instructions.
  curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS,
                   "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  curl_easy_setopt(easy, CURLOPT_SHARE, client_.share());
  if (o.keepAlive == KeepAlive::kOff) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

  // The request carries exactly the caller's headers: switch off libcurl's own defaults.
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, values] : req_.header) {
    for (const auto& v : values) add(v.empty() ? name + ";" : name + ": " + v);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!req_.header.contains(name)) add(std::string(name) + ":");
  }
  headers_.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  setBody(easy);
  if (req_.body.Present()) {
    TREL_TRY_ASSIGN(auto reader, req_.body.Open());
    reader_ = std::move(reader);
  }
  return base::Ok();
}

// Methods with a body use libcurl's POST path, and a custom word replaces "POST" for the others.
// The word stays in force across redirects, while a plain POST may become a GET after a 301, 302
// or 303, as libcurl does by default.
void Transfer::setBody(CURL* easy) {
  const std::string& m = req_.method;
  bool sendsBody = req_.body.Present() || m == "POST" || m == "PUT" || m == "PATCH";
  if (sendsBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req_.body.Length()));
    if (m != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    // Tells libcurl to expect no body; with just the method word changed it would wait for the
    // declared bytes.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// Drives the transfer to its end. An error result means that the context ended; a libcurl failure
// comes back as a code for transportError to word.
base::Result<CURLcode> Transfer::perform(CURL* easy) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  // A connection that ends its transfer stays in the client's shared pool only while the pool
  // holds fewer than this multi handle's limit, which for a handle of one transfer is 4: many
  // threads at once would close nearly every connection and handshake again for each request.
  if (client_.options().keepAlive == KeepAlive::kOn)
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kIdleConnections);
  // Shared with the cancel callback, which may still hold it after this function has returned.
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  auto registration = req_.ctx.OnCancel([waker] { waker->Wake(); });
  Handshaking self{&req_.ctx, &callbackErr_};
  // The previous value is restored on every way out, so a request made from inside a callback on
  // this thread leaves the outer one's context in place.
  Handshaking* outer = std::exchange(handshaking, &self);
  struct Restore {
    Handshaking* outer;
    ~Restore() { handshaking = outer; }
  } restore{outer};
  curl_multi_add_handle(multi.get(), easy);
  int running = 1;
  bool cancelled = false;
  while (running > 0) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    if ((cancelled = req_.ctx.Done())) break;
    // Sleeps until there is network activity, a libcurl timer, a wakeup or one second, so a
    // cancellation is noticed at the next turn.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  waker->Detach();
  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  // The easy handle must leave the multi handle before either is freed; the caller still queries
  // it for errors and times.
  curl_multi_remove_handle(multi.get(), easy);
  // An ended context takes precedence, even over a transfer that has just completed.
  if (cancelled || req_.ctx.Done()) return base::Fail(*req_.ctx.Err());
  return rc;
}

base::Error Transfer::transportError(CURL* easy, CURLcode rc) const {
  if (callbackErr_) return *callbackErr_;
  std::string detail = errbuf_[0] != '\0' ? errbuf_.data() : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
      if (stalled(easy)) {
        const base::Duration window =
            std::chrono::ceil<std::chrono::seconds>(client_.options().stallWindow);
        return base::Errorf("{}: less than {} byte/s for {}", ErrStalled, kStallBytesPerSecond,
                            window);
      }
      const char* when = headersDone_ ? "Client.Timeout or context cancellation while reading body"
                                      : "Client.Timeout exceeded while awaiting headers";
      if (client_.options().timeout.count() == 0) return base::Errorf("i/o timeout ({})", detail);
      return base::Error::Wrap(fmt::format("context deadline exceeded ({})", when),
                               {base::ErrDeadlineExceeded, ErrClientTimeout});
    }
    case CURLE_COULDNT_CONNECT: {
      long osErr = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErr);
      if (osErr == 0) return base::Error::New(detail);
      std::string address = hostKey(req_.url).substr(req_.url.find("://") + 3);
      address.erase(0, address.rfind('@') + 1);  // user information never goes into a message
      return base::Errorf("dial tcp {}: connect: {}", address,
                          base::ErrnoText(static_cast<int>(osErr)));
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return base::Errorf("{}: {}", ErrUnverifiedCertificate, detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrTooManyRedirects;
    case CURLE_GOT_NOTHING:
      return base::Error::New("EOF");
    case CURLE_PARTIAL_FILE:
      return base::Errorf("unexpected EOF ({})", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::Error::New(detail + placeholderHint(req_.url));
    default:
      return base::Error::New(detail);
  }
}

// A host that no resolver knows because it is a compiled-in placeholder: the operator is told which
// setting names the real one.
std::string Transfer::placeholderHint(const std::string& url) {
  auto parsed = helpers::URL::Parse(url);
  if (!parsed) return "";
  const std::string variable =
      config::PlaceholderSetting(config::GetDeployment(), parsed->Hostname());
  if (variable.empty()) return "";
  return " (a compiled-in placeholder: set " + variable + ")";
}

// Tells by elapsed time which limit fired. With a 30 s window and a 60 s overall time-out, 30.2 s
// counts as stalled and 60 s does not.
bool Transfer::stalled(CURL* easy) const {
  const ClientOptions& o = client_.options();
  if (o.stallWindow.count() <= 0) return false;
  // Before the request went out, a time-out is the connect time-out's.
  curl_off_t pretransfer = 0, total = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
  // libcurl aborts a slow transfer only after the whole window; the overall time-out, when there
  // is one, may fire a little before its nominal time.
  const auto elapsed = std::chrono::microseconds(total);
  if (pretransfer <= 0 || elapsed < std::chrono::ceil<std::chrono::seconds>(o.stallWindow))
    return false;
  return o.timeout.count() <= 0 || elapsed < o.timeout;
}

// The easy handle is local, so it is freed before the members whose addresses it was given.
base::Result<Response> Transfer::Run() {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (auto st = configure(easy.get()); !st) return base::Fail(URLError(req_, st.error()));
  auto rc = perform(easy.get());
  if (!rc) return base::Fail(URLError(req_, rc.error()));
  if (*rc != CURLE_OK) return base::Fail(URLError(req_, transportError(easy.get(), *rc)));
  // A response without body bytes does not reach onWrite, so the sink gets its head here.
  if (!started_) {
    if (auto st = startSink(); !st) return base::Fail(URLError(req_, st.error()));
  }
  return std::move(resp_);
}

// Settles the content length and passes on the head. It runs at the first body byte or after the
// transfer, when the head is the final one.
base::Status Transfer::startSink() {
  started_ = true;
  std::string length = HeaderGet(resp_.header, "Content-Length");
  resp_.contentLength = -1;
  // The length stays -1, unknown, when a transfer encoding is present or the text is not a plain
  // number: "12x" stops at the 'x' and is ignored.
  if (!length.empty() && HeaderGet(resp_.header, "Transfer-Encoding").empty()) {
    char* end = nullptr;
    long long n = std::strtoll(length.c_str(), &end, 10);
    if (end != length.c_str() && *end == '\0' && n >= 0) resp_.contentLength = n;
  }
  // These responses have no body, so an unknown length becomes 0, while a length declared in
  // answer to HEAD is kept.
  if (req_.method == "HEAD" || resp_.status == 204 || resp_.status == 304)
    resp_.contentLength = std::max<int64_t>(resp_.contentLength, 0);
  return sink_ != nullptr ? sink_->Start(resp_) : base::Ok();
}

// libcurl passes one complete header line per call, without a terminating zero. Returning any
// other count than the one received would abort the transfer.
size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response: a 1xx or a redirect that is followed came before it.
    t->resp_ = Response{};
    t->headersDone_ = false;
    // "HTTP/1.1 404 Not Found" gives 404 and, from the fifth character of the rest, "Not Found".
    // HTTP/2 sends no reason, so StatusText supplies it.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    t->resp_.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    std::string_view reason = rest.size() > 4 ? rest.substr(4) : "";
    t->resp_.statusLine = fmt::format("{} {}", t->resp_.status,
                                      reason.empty() ? StatusText(t->resp_.status) : reason);
  } else if (line.empty()) {
    t->headersDone_ = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated headers collect under one canonical name in order of arrival.
    t->resp_.header[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  }
  return size * n;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (!t->started_) {
    if (auto st = t->startSink(); !st) {
      t->callbackErr_ = st.error();
      return 0;
    }
  }
  // Under a rate limit the body goes on in slices, each as its share of the rate allows.
  RateLimiter& limiter = RateLimiter::Process();
  for (std::string_view rest(data, len); !rest.empty();) {
    const std::string_view piece = rest.substr(0, limiter.Slice());
    rest.remove_prefix(piece.size());
    if (!limiter.Take(t->req_.ctx, piece.size())) return 0;  // cancelled: perform says so
    if (auto st =
            t->sink_ == nullptr ? AppendBounded(t->resp_.body, piece) : t->sink_->Write(piece);
        !st) {
      t->callbackErr_ = st.error();
      return 0;
    }
  }
  return len;
}

size_t Transfer::onRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  RateLimiter& limiter = RateLimiter::Process();
  auto got = t->reader_->Read(data, std::min(size * n, limiter.Slice()));
  if (!got) {
    t->callbackErr_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (!limiter.Take(t->req_.ctx, *got)) return CURL_READFUNC_ABORT;  // cancelled
  return *got;
}

// Redirects that keep the method send the body again from its start.
int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(self);
  // Only a rewind to the start can be served, by opening the body anew. The old reader is replaced
  // after the new one has opened.
  if (offset != 0 || origin != SEEK_SET || !t->req_.body.Replayable())
    return CURL_SEEKFUNC_CANTSEEK;
  auto reader = t->req_.body.Open();
  if (!reader) return CURL_SEEKFUNC_FAIL;
  t->reader_ = std::move(*reader);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

std::shared_ptr<const Client> NewClient(ClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

// Built at the first call and shared from then on, so all its users draw on one pool.
std::shared_ptr<const Client> DefaultClient() {
  static const auto client = NewClient();
  return client;
}

std::shared_ptr<const Client> NewCDNClient() {
  ClientOptions o;
  o.timeout = std::chrono::seconds(60);
  o.bufferSize = kBulkBufferSize;
  return NewClient(std::move(o));
}

}  // namespace trel::helpers::http
