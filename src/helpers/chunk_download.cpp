/*
 * Fetches one byte range over HTTP and puts it at its offset in a local file. DownloadChunkToFile
 * opens the file, sends the request and hands the client a ChunkSink, which gets the response head
 * in Start and the body piece by piece in Write. The sink passes the bytes to a RangeWriter and
 * remembers what went wrong; the function reads that state once the transfer is over to choose the
 * result. Staged bytes are flushed, then synced, then the file is closed, and success is reported
 * only after all three.
 */
#include "helpers/chunk_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/unique_fd.hpp"
#include "helpers/json_request.hpp"
#include "helpers/range_writer.hpp"

namespace trel::helpers {

namespace {

// Keeps the path beside the descriptor for error texts. Close hands back the error of closing,
// which a destructor could not do.
class File {
 public:
  File(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  base::Status Close() {
    if (fd_.Close() != 0) return base::Fail(base::SysError("close", path_, errno));
    return base::Ok();
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

// Writes the body at the chunk's offset, never past its end, and counts every byte received.
// The start of a 4xx body is kept for the error text instead. A retried transfer starts the
// range over, and so does the hasher's digest of it.
class ChunkSink : public http::BodySink {
 public:
  // range_ is declared first and so is built first: it must take its values from the parameters,
  // not from the other members. The sink uses the file's descriptor and holds `arrived` by
  // reference, so both must outlive it.
  ChunkSink(const File& file, const ranger::ByteRange& range, const ChunkBytes& arrived,
            PrefixHasher* hasher)
      : range_(file.fd(), file.path(), range.From, range.Length(),
               hasher ? hasher->WritesOf(range.Index) : nullptr),
        asked_(range),
        arrived_(arrived),
        hasher_(hasher) {}

  base::Status Start(const http::Response& head) override {
    if (hasher_) hasher_->Begin(asked_.Index);
    if (headSeen_) {
      range_.Restart();
      errorBody_.clear();
      // Takes back what was reported: after 300 bytes told, arrived_ gets -300 and counted_ is 0
      // again.
      count(-counted_);
    }
    headSeen_ = true;
    clientError_ = head.status >= 400 && head.status <= 499;
    if (auto st = CheckContentRange(head, asked_); !st) {
      // Kept so that DownloadChunkToFile can return this very error, whatever the client makes of
      // it.
      refused_ = st.error();
      return st;
    }
    return base::Ok();
  }

  base::Status Write(std::string_view data) override {
    if (clientError_) {
      // With 65000 bytes kept, 536 more fit below the limit of 65536; std::min keeps the unsigned
      // subtraction from wrapping.
      errorBody_.append(data.substr(0, kMaxErrorText - std::min(kMaxErrorText, errorBody_.size())));
      return base::Ok();
    }
    TREL_TRY(range_.Write(data));
    // Bytes past the range are not progress: with a length of 100, 90 told and 130 received, 10
    // are reported.
    count(std::min(range_.Received(), asked_.Length()) - counted_);
    return base::Ok();
  }

  // A failed write is the disk's fault: fetching the range again would not mend it.
  bool Restartable() const override { return !range_.WriteErr(); }

  // Writes what is staged; called once more after the transfer.
  base::Status Flush() { return range_.Flush(); }
  base::Status Sync() const { return range_.Sync(Durability::kDataAndMetadata, "sync"); }

  bool clientError() const { return clientError_; }
  const std::string& errorBody() const { return errorBody_; }
  int64_t received() const { return range_.Received(); }
  const std::optional<base::Error>& writeErr() const { return range_.WriteErr(); }
  bool headSeen() const { return headSeen_; }
  const std::optional<base::Error>& refused() const { return refused_; }

 private:
  RangeWriter range_;
  void count(int64_t bytes) {
    if (bytes == 0 || !arrived_) return;
    counted_ += bytes;
    arrived_(bytes);
  }

  ranger::ByteRange asked_;
  const ChunkBytes& arrived_;
  PrefixHasher* hasher_;
  int64_t counted_ = 0;  // told to arrived_
  std::optional<base::Error> refused_;
  bool headSeen_ = false;
  bool clientError_ = false;
  std::string errorBody_;
};

}  // namespace

base::Result<http::Request> RangeRequest(const base::Context& ctx, std::string url,
                                         const ranger::ByteRange& range) {
  TREL_TRY_ASSIGN(http::Request req, http::NewRequest(ctx, "GET", std::move(url)));
  http::HeaderSet(req.header, "Range", range.Header());
  return req;
}

// The slash in `want` keeps "bytes 100-1990/5000" from passing for 100-199, and something must
// follow it; the total itself is not compared. A status other than 206 passes here, since the
// count of bytes decides later.
base::Status CheckContentRange(const http::Response& head, const ranger::ByteRange& asked) {
  if (head.status != 206) return base::Ok();
  const std::string got = http::HeaderGet(head.header, "Content-Range");
  const std::string want = fmt::format("bytes {}-{}/", asked.From, asked.To);
  if (got.rfind(want, 0) == 0 && got.size() > want.size()) return base::Ok();
  return base::Fail(base::Errorf("unexpected content range {} for the requested {}",
                                 base::Quote(got), asked.Header()));
}

base::Status DownloadChunkToFile(const http::Client& client, const std::string& url, int64_t from,
                                 int64_t to, int64_t index, const std::string& path,
                                 const std::string& root, const ChunkBytes& arrived,
                                 PrefixHasher* hasher) {
  auto opened = base::OpenInside(root, path, O_RDWR | O_CREAT, 0644);
  if (!opened && base::Is(opened.error(), base::ErrNotExist)) {  // its folders are made first
    TREL_TRY(base::MkdirAllInside(root, base::DirName(path), 0755));
    opened = base::OpenInside(root, path, O_RDWR | O_CREAT, 0644);
  }
  TREL_TRY_ASSIGN(base::UniqueFd fd, std::move(opened));
  File file(std::move(fd), path);
  ranger::ByteRange range{from, to, index};
  auto req = RangeRequest(base::Context::Background(), url, range);
  if (!req) return base::Fail(req.error());
  ChunkSink sink(file, range, arrived, hasher);
  auto resp = client.Do(*req, &sink);
  // A refusal and a write error are looked at before `resp`, whose own error may be no more than
  // their consequence.
  if (sink.refused()) return base::Fail(*sink.refused());
  if (sink.writeErr()) return base::Fail(*sink.writeErr());
  // Comes before the count check, so that the bytes of a short body reach the file too.
  if (auto st = sink.Flush(); !st) return st;
  if (!resp && !sink.headSeen()) {
    std::fputs((resp.error().What() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return base::Fail(resp.error());
  }
  // A body cut short after the headers shows as a short count below.
  if (sink.clientError()) return base::Fail(base::Errorf("{}: {}", Err400Series, sink.errorBody()));
  if (sink.received() != range.Length()) {
    return base::Fail(
        base::Errorf("chunk download expected {} bytes, got {}", range.Length(), sink.received()));
  }
  if (auto st = sink.Sync(); !st) return st;
  return file.Close();
}

}  // namespace trel::helpers
