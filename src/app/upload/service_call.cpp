#include "app/upload/service_call.hpp"

#include <chrono>

#include "app/upload/uploader.hpp"
#include "helpers/http/client.hpp"
#include "helpers/json_request.hpp"
#include "helpers/url.hpp"

namespace trel::app::upload {

const base::Error ErrMalformedDCP = base::Error::New("malformed DCP");

// These statuses concern credentials, address, timing or rate rather than the content that was
// sent.
bool IsServiceRefusal(int status) {
  return status == 401 || status == 403 || status == 404 || status == 408 || status == 429;
}

namespace detail {
namespace {

// No single call of the uploader waits longer than this for its answer: a stalled service must
// not hold a watcher for ever.
constexpr auto kCallTimeout = std::chrono::minutes(5);

namespace http = helpers::http;

// Passes the body on (MakeRequest bounds what it holds) and remembers the status it came with.
class StatusTap : public http::BodySink {
 public:
  StatusTap(http::BodySink* next, int* status) : next_(next), status_(status) {}
  base::Status Start(const http::Response& head) override {
    *status_ = head.status;
    // The sink may be null; the status is then still recorded and the body dropped.
    return next_ != nullptr ? next_->Start(head) : base::Ok();
  }
  base::Status Write(std::string_view data) override {
    return next_ != nullptr ? next_->Write(data) : base::Ok();
  }

 private:
  http::BodySink* next_;
  int* status_;
};

class StatusRecorder : public http::Client {
 public:
  explicit StatusRecorder(const http::Client& inner) : inner_(inner) {}
  base::Result<http::Response> Do(const http::Request& req, http::BodySink* sink) const override {
    StatusTap tap(sink, &status_);
    auto resp = inner_.Do(req, &tap);
    // Covers a response returned without the sink being started. When Do fails after the head
    // arrived, the tap has already stored the status.
    if (resp) status_ = resp->status;
    return resp;
  }
  int status() const { return status_; }

 private:
  const http::Client& inner_;
  // Mutable because Do is const; it stays 0 until a response head arrives.
  mutable int status_ = 0;
};

}  // namespace

Answer CallJSON(const base::Context& ctx, const std::string& method, const std::string& url,
                const http::Header& header, http::Body body, std::string_view token) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kCallTimeout);
  StatusRecorder recorder(*http::DefaultClient());
  auto json = helpers::MakeRequest<nlohmann::json>(bounded, method, url, header, &recorder,
                                                   std::move(body));
  cancel();
  if (!json) return {base::Fail(base::Masked(json.error(), token, "***")), recorder.status()};
  return {std::move(json), recorder.status()};
}

base::Result<std::string> ServiceURL(std::string_view base,
                                     const std::vector<std::string_view>& segments,
                                     const std::map<std::string, std::string>& query) {
  auto url = helpers::URL::Parse(helpers::JoinURLPath(base, segments));
  if (!url) return base::Fail(url.error());
  std::string encoded;
  for (const auto& [key, value] : query) {
    // Pairs after the first get a separator: {a: 1, b: 2} gives a=1&b=2.
    if (!encoded.empty()) encoded += '&';
    encoded += helpers::QueryEscape(key) + "=" + helpers::QueryEscape(value);
  }
  url->RawQuery = encoded;
  return url->String();
}

// For a 400-series error, 404 gives the "refused the request" text and 422 gives ErrMalformedDCP.
// An error outside that series, such as a timeout, passes through unchanged.
base::Error ClassifyDocumentRefusal(const base::Error& err, int status, std::string_view service) {
  if (!base::Is(err, helpers::Err400Series)) return err;
  if (IsServiceRefusal(status)) {
    return base::Errorf("{} refused the request with {} {}: {}", service, status,
                        http::StatusText(status), err);
  }
  return base::Errorf("{}: {}", ErrMalformedDCP, err);
}

}  // namespace detail
}  // namespace trel::app::upload
