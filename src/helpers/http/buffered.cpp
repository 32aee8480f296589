/*
 * Collects a response body in memory through a sink that refuses to grow past a limit. Whether the
 * sink was started tells a request that got no head from one whose body failed later.
 */
#include "helpers/http/buffered.hpp"

namespace trel::helpers::http {

namespace {

class BoundedSink : public BodySink {
 public:
  explicit BoundedSink(int64_t limit) : limit_(limit) {}

  base::Status Start(const Response& head) override {
    head_ = head;
    started_ = true;
    // An unknown length is -1 and passes; Write then enforces the limit. The head is already
    // stored, so take() still returns it.
    if (head.contentLength > limit_) {
      return base::Fail(base::Errorf("{} (more than {} bytes)", ErrBodyTooLarge, limit_));
    }
    return base::Ok();
  }
  base::Status Write(std::string_view data) override {
    return AppendBounded(head_.body, data, limit_);
  }

  bool started() const { return started_; }
  Response take() { return std::move(head_); }

 private:
  int64_t limit_;
  bool started_ = false;
  Response head_;
};

}  // namespace

base::Result<BufferedResponse> DoBuffered(const Client& client, const Request& req, int64_t limit) {
  BoundedSink sink(limit);
  auto resp = client.Do(req, &sink);
  if (!resp && !sink.started()) return base::Fail(resp.error());
  BufferedResponse out{sink.take(), std::nullopt};
  if (!resp) out.bodyError = resp.error();
  return out;
}

}  // namespace trel::helpers::http
