#include "helpers/http/retry.hpp"

#include <cstdlib>
#include <ctime>

#include "base/quote.hpp"
#include "helpers/url.hpp"

namespace trel::helpers::http {

namespace {

bool retryableStatus(int status) {
  return status == 429 || status == 0 || (status >= 500 && status != 501);
}

bool retryableError(const base::Error& err) {
  for (const auto& fatal :
       {ErrTooManyRedirects, ErrUnsupportedScheme, ErrInvalidHeader, ErrUnverifiedCertificate}) {
    if (base::Is(err, fatal)) return false;
  }
  return true;
}

std::optional<base::Duration> parseRetryAfter(const std::string& value,
                                              base::WallClock::time_point now) {
  if (value.empty()) return std::nullopt;
  char* end = nullptr;
  long long seconds = std::strtoll(value.c_str(), &end, 10);
  if (*end == '\0') {
    if (seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  std::tm tm{};
  const char* rest = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  auto at = base::WallClock::from_time_t(timegm(&tm));
  return at > now ? std::chrono::duration_cast<base::Duration>(at - now) : base::Duration{0};
}

// Forwards the body of a response the caller will get, and drains that of one to be retried.
class AttemptSink : public BodySink {
 public:
  explicit AttemptSink(BodySink* target) : target_(target) {}
  base::Status Start(const Response& head) override {
    retried_ = retryableStatus(head.status);
    delivering_ = !retried_;
    return retried_ || target_ == nullptr ? base::Ok() : target_->Start(head);
  }
  base::Status Write(std::string_view data) override {
    if (retried_) return base::Ok();
    return target_ == nullptr ? AppendBuffered(body_, data) : target_->Write(data);
  }
  std::string TakeBody() { return std::move(body_); }
  // The caller's response had begun and the caller's sink cannot take it again: a failure now is
  // the caller's, not one to retry.
  bool committed() const { return delivering_ && (target_ == nullptr || !target_->Restartable()); }

 private:
  BodySink* target_;
  bool retried_ = false;
  bool delivering_ = false;
  std::string body_;
};

class RetryClient : public Client {
 public:
  RetryClient(std::shared_ptr<const Client> base, int retries, RetryOptions options)
      : base_(std::move(base)), retries_(retries), options_(std::move(options)) {}

  base::Result<Response> Do(const Request& original, BodySink* sink) const override {
    Request req = original;
    auto body = original.body.Buffered();
    if (!body) return base::Fail(URLError(req, body.error()));
    req.body = std::move(*body);
    int attempts = 0;
    std::optional<base::Error> lastErr;
    for (int attempt = 0;; attempt++) {
      AttemptSink attemptSink(sink);
      auto resp = base_->Do(req, &attemptSink);
      attempts++;
      const Response* last = nullptr;
      if (resp) {
        if (!retryableStatus(resp->status)) {
          if (sink == nullptr) resp->body = attemptSink.TakeBody();
          return resp;
        }
        lastErr.reset();
        last = &*resp;
      } else {
        if (attemptSink.committed()) return resp;
        lastErr = resp.error();
        if (req.ctx.Done() || !retryableError(resp.error())) break;
      }
      if (attempt >= retries_) break;
      if (!options_.wait(req.ctx, RetryWait(options_, attempt, last)))
        return base::Fail(URLError(req, *req.ctx.Err()));
    }
    return base::Fail(URLError(req, givingUp(req, attempts, lastErr)));
  }

 private:
  static base::Error givingUp(const Request& req, int attempts,
                              const std::optional<base::Error>& cause) {
    std::string head = fmt::format("{} {} giving up after {} attempt(s)", req.method,
                                   RedactURL(req.url, "xxxxx"), attempts);
    if (!cause) return base::Error::New(head);
    return base::Errorf("{}: {}", head, *cause);
  }

  std::shared_ptr<const Client> base_;
  int retries_;
  RetryOptions options_;
};

}  // namespace

base::Duration RetryWait(const RetryOptions& options, int attempt, const Response* resp,
                         base::WallClock::time_point now) {
  if (resp != nullptr && (resp->status == 429 || resp->status == 503)) {
    if (auto after = parseRetryAfter(HeaderGet(resp->header, "Retry-After"), now)) return *after;
  }
  base::Duration wait = options.minWait;
  for (int k = 0; k < attempt && wait < options.maxWait; k++) wait *= 2;
  return std::min(wait, options.maxWait);
}

std::shared_ptr<const Client> NewRetryClient(std::shared_ptr<const Client> base, int retries,
                                             RetryOptions options) {
  return std::make_shared<RetryClient>(std::move(base), retries, std::move(options));
}

}  // namespace trel::helpers::http
