#include "app/manifest/chunk_fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/unique_fd.hpp"
#include "helpers/chunk_download.hpp"
#include "helpers/http/message.hpp"
#include "helpers/range_writer.hpp"

namespace trel::app::manifest {
namespace http = helpers::http;
using base::UniqueFd;

void from_json(const nlohmann::json& j, DownloadLinkResponse& r) {
  auto text = [&](const char* key, std::string& out) {
    if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
  };
  text("id", r.ID);
  text("hash", r.Hash);
  text("downloadLink", r.DownloadLink);
  if (j.contains("size") && !j["size"].is_null()) r.Size = j["size"].get<int64_t>();
}

base::Result<std::string> FetchDownloadLink(const base::Context& ctx, const std::string& id,
                                            const std::string& baseUrl, const std::string& token,
                                            const http::Client& client) {
  auto req = http::NewRequest(ctx, "GET", fmt::format("{}{}/download-url", baseUrl, id));
  if (!req) return base::Fail(req.error());
  http::HeaderSet(req->header, "Authorization", "Bearer " + token);
  auto resp = client.Do(*req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200)
    return base::Fail(base::Errorf("failed to fetch download link: {}", resp->statusLine));
  try {
    return nlohmann::json::parse(resp->body).get<DownloadLinkResponse>().DownloadLink;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

namespace {

// An error page is kept (and logged) only this far: a server that ignores the range must neither
// make the agent hold a whole asset in memory nor fill the log with it at every retry.
constexpr size_t kMaxErrorBody = 512;

// Streams a 206 body into its byte range of the file, and through the hasher, if any, as the bytes
// are written: a file of one chunk is then never read back to be verified. Anything but a 206 is
// kept as error text.
class ChunkSink final : public http::BodySink {
 public:
  ChunkSink(std::string path, std::string root, const ranger::ByteRange& range,
            helpers::PrefixHasher* hasher)
      : path_(std::move(path)),
        root_(std::move(root)),
        range_asked_(range),
        first_(range.From),
        length_(range.Length()),
        hasher_(hasher) {}

  base::Status Start(const http::Response& head) override {
    status_ = head.status;
    if (status_ != 206) return base::Ok();
    if (auto st = helpers::CheckContentRange(head, range_asked_); !st) return fail(st.error());
    auto fd = base::OpenInside(root_, path_, O_WRONLY);
    if (!fd) return fail(base::Errorf("failed to open file: {}", fd.error()));
    fd_ = std::move(*fd);
    range_.emplace(fd_.get(), path_, first_, length_, shownToHasher());
    return base::Ok();
  }

  base::Status Write(std::string_view data) override {
    if (status_ != 206) {
      errorText_.append(data.substr(0, kMaxErrorBody - errorText_.size()));
      if (errorText_.size() < kMaxErrorBody) return base::Ok();
      return fail(std::nullopt);
    }
    if (auto st = range_->Write(data); !st) return writeFailed(st.error());
    return base::Ok();
  }

  // The outcome once the transfer ended with `transport` (the client's result).
  base::Status Finish(const base::Status& transport) {
    if (failure_) return base::Fail(*failure_);
    if (status_ != 206 && status_ != 0 && (transport || stopped_)) {
      return base::Fail(
          base::Error::Wrap(fmt::format("unexpected status code {}: {}", status_, errorText_), {},
                            UnexpectedStatus{status_}));
    }
    if (!transport) return base::Fail(base::Errorf("request failed: {}", transport.error()));
    // Without a 206 nothing was opened, staged or received.
    if (range_) {
      if (auto st = range_->Flush(); !st) {
        (void)writeFailed(st.error());  // records the failure; the transfer has already ended
        return base::Fail(*failure_);
      }
    }
    const int64_t received = range_ ? range_->Received() : 0;
    if (received != length_) {
      return base::Fail(base::Errorf("incomplete write: wrote {} of {} bytes", received, length_));
    }
    // An empty range with no file open: as if the sync of no descriptor failed.
    if (!range_) {
      return base::Fail(
          base::Errorf("failed to write chunk: {}", base::SysError("fsync", path_, EBADF)));
    }
    if (auto st = range_->Sync(helpers::Durability::kData, "fsync"); !st)
      return base::Fail(base::Errorf("failed to write chunk: {}", st.error()));
    return base::Ok();
  }

 private:
  // What an earlier attempt at the chunk had the hasher digest is taken back before this one
  // writes.
  helpers::WrittenBytes shownToHasher() {
    if (hasher_ == nullptr) return nullptr;
    hasher_->Begin(range_asked_.Index);
    return hasher_->WritesOf(range_asked_.Index);
  }

  // Stops the transfer with `err` of the range writer as the chunk's failure.
  base::Status writeFailed(const base::Error& err) {
    return fail(base::Errorf("failed to write chunk: {}", err));
  }

  // Stops the transfer; `err` (if any) is the chunk's failure.
  base::Status fail(std::optional<base::Error> err) {
    failure_ = std::move(err);
    stopped_ = true;
    return base::Fail(base::Error::New("chunk transfer stopped"));
  }

  std::string path_;
  std::string root_;
  ranger::ByteRange range_asked_;
  int64_t first_;
  int64_t length_;
  helpers::PrefixHasher* hasher_;
  int status_ = 0;
  UniqueFd fd_;
  std::optional<helpers::RangeWriter> range_;  // set once the file is open for a 206
  std::string errorText_;
  std::optional<base::Error> failure_;
  bool stopped_ = false;
};

}  // namespace

bool LinkRefused(const base::Error& err) {
  const UnexpectedStatus* status = base::As<UnexpectedStatus>(err);
  return status != nullptr && (status->code == 401 || status->code == 403);
}

base::Result<std::string> FetchAssetChunk(const http::Client& client, const std::string& url,
                                          int64_t first, int64_t last, int64_t index,
                                          const std::string& path, const std::string& root,
                                          helpers::PrefixHasher* hasher) {
  ranger::ByteRange range{first, last, index};
  auto req = helpers::RangeRequest(base::Context::Background(), url, range);
  if (!req) return base::Fail(base::Errorf("failed to create request: {}", req.error()));
  ChunkSink sink(path, root, range, hasher);
  auto resp = client.Do(*req, &sink);
  base::Status transport = resp ? base::Ok() : base::Status(base::Fail(resp.error()));
  if (auto st = sink.Finish(transport); !st) return base::Fail(st.error());
  return http::HeaderGet(resp->header, "Last-Modified");
}

}  // namespace trel::app::manifest
