/*
 * Downloads FTP URLs with one libcurl handle per client, passing the data to a callback as it
 * arrives. Get() points Impl at the caller's callbacks, and libcurl then calls onWrite and
 * onProgress, which can end the transfer when the callback fails or the caller wants to stop.
 * Fetch() builds on Get() to collect a small file in memory.
 */
#include "testkit/ftp_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "helpers/url.hpp"

namespace trel::testkit {

struct FtpClient::Impl {
  struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  int64_t maxBytesPerSecond = 0;
  const std::function<base::Status(std::string_view)>* write = nullptr;
  const std::function<bool()>* keepGoing = nullptr;
  std::optional<base::Error> writeErr;
  std::chrono::steady_clock::time_point started;
  int64_t received = 0;

  // An empty function means that nobody can abort.
  bool aborted() const { return keepGoing != nullptr && *keepGoing && !(*keepGoing)(); }

  // Holds the transfer back to the rate, in short naps so that an abort is seen quickly; time
  // spent paused counts, so a resumed transfer catches up at once.
  bool throttle() {
    if (maxBytesPerSecond <= 0) return true;
    // The time by which this many bytes are due: 32768 bytes at 16384 bytes/s are due 2 s after
    // the start.
    auto due = started + std::chrono::microseconds(received * 1000000 / maxBytesPerSecond);
    for (auto now = std::chrono::steady_clock::now(); now < due;
         now = std::chrono::steady_clock::now()) {
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20)));
      if (aborted()) return false;
    }
    return true;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (auto st = (*impl->write)(std::string_view(data, size * n)); !st) {
      impl->writeErr = st.error();
      // Returning fewer bytes than were offered makes libcurl stop with a write error; the real
      // reason is kept in writeErr.
      return 0;
    }
    impl->received += static_cast<int64_t>(size * n);
    return impl->throttle() ? size * n : 0;
  }
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* impl = static_cast<Impl*>(self);
    return impl->aborted() ? 1 : 0;
  }
};

FtpClient::FtpClient(int64_t maxBytesPerSecond) {
  // A static local runs the global set-up once per process, even when several threads create
  // clients at the same time.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  impl_ = std::make_unique<Impl>();
  impl_->maxBytesPerSecond = maxBytesPerSecond;
}

FtpClient::~FtpClient() = default;

base::Status FtpClient::Get(const std::string& url,
                            const std::function<base::Status(std::string_view)>& write,
                            const std::function<bool()>& keepGoing) {
  CURL* easy = impl_->easy.get();
  // Borrowed pointers, valid for this call; they are set again at the next one.
  impl_->write = &write;
  impl_->keepGoing = &keepGoing;
  impl_->writeErr.reset();
  impl_->started = std::chrono::steady_clock::now();
  impl_->received = 0;
  char errbuf[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 10L);
  // A share that stops sending for 30 s ends the transfer instead of holding the job for ever.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Impl::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl_.get());
  // Without this libcurl does not call the progress function, and an abort would go unseen while
  // no data arrives.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Impl::onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, impl_.get());
  // Small reads, so that a throttled transfer advances smoothly.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, impl_->maxBytesPerSecond > 0 ? 16384L : 0L);
  CURLcode rc = curl_easy_perform(easy);
  // The handle outlives errbuf, so it must not keep a pointer to it.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_OK) return base::Ok();
  // The URL may carry credentials, which must not end up in error messages.
  std::string shown = helpers::RedactURL(url);
  if (impl_->writeErr) return base::Fail(base::Errorf("ftp {}: {}", shown, *impl_->writeErr));
  return base::Fail(base::Error::New(
      fmt::format("ftp {}: {}", shown, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc))));
}

base::Result<std::string> FtpClient::Fetch(const std::string& url, int64_t limit) {
  std::string out;
  TREL_TRY(Get(url, [&](std::string_view data) -> base::Status {
    // Checked before appending, so out does not grow past the limit. With a limit of 10 and 8
    // bytes held, 2 more fit and 3 fail.
    if (static_cast<int64_t>(out.size() + data.size()) > limit)
      return base::Fail(base::Error::New(fmt::format("more than {} bytes", limit)));
    out.append(data);
    return base::Ok();
  }));
  return out;
}

}  // namespace trel::testkit
