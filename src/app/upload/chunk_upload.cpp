// The transfer of the assets the store still lacks: pages of pre-signed chunk URLs, each chunk's
// bytes read at its offset (a file by pread, a folder from a fresh tar stream) and PUT with a
// bounded number of parallel transfers and a few attempts per chunk.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>

#include "app/upload/service_call.hpp"
#include "app/upload/tar_stream.hpp"
#include "app/upload/uploader.hpp"
#include "base/path.hpp"
#include "base/tasks.hpp"
#include "base/time_scale.hpp"
#include "base/unique_fd.hpp"

namespace trel::app::upload {
namespace {

namespace http = helpers::http;

constexpr int kChunkAttempts = 4;
constexpr auto kChunkRetryWait = std::chrono::seconds(2);
// Pages that list only chunks this run already sent; past this the store is not keeping up.
constexpr int kStalePages = 3;
// What is kept of a refused chunk's answer for the log.
constexpr size_t kAnswerTextLimit = 64 << 10;
constexpr size_t kDiscardBlock = 256 << 10;

// Chunk PUTs: HTTP/1.1 connections kept for reuse (up to 200 per host), no proxy, ten minutes
// for a whole chunk.
std::shared_ptr<const http::Client> newChunkClient() {
  http::ClientOptions o;
  o.timeout = std::chrono::minutes(10);
  o.connectTimeout = base::Duration(0);
  o.keepAlive = http::KeepAlive::kOn;
  o.maxConnsPerHost = 200;
  o.version = http::HttpVersion::kHttp1_1;
  o.proxy = http::ProxyConfig{};
  return http::NewClient(std::move(o));
}

class CompletedOffsets {
 public:
  bool Contains(int64_t offset) {
    std::lock_guard lock(mu_);
    return offsets_.count(offset) > 0;
  }
  void Add(int64_t offset) {
    std::lock_guard lock(mu_);
    offsets_.insert(offset);
  }

 private:
  std::mutex mu_;
  std::set<int64_t> offsets_;
};

// The first bytes of an answer, for the log; the rest is read and dropped.
class AnswerText : public http::BodySink {
 public:
  base::Status Start(const http::Response&) override { return base::Ok(); }
  base::Status Write(std::string_view data) override {
    text_.append(data.substr(0, kAnswerTextLimit - std::min(kAnswerTextLimit, text_.size())));
    return base::Ok();
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The next `size` bytes that `read` gives; a source that ends before them is an error.
http::Body exactly(int64_t size, std::function<base::Result<size_t>(char*, size_t)> read) {
  return http::Body::Stream(
      [read = std::move(read), left = size](char* buf, size_t n) mutable -> base::Result<size_t> {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
        if (want == 0) return size_t{0};
        TREL_TRY_ASSIGN(const size_t got, read(buf, want));
        if (got == 0) return base::Fail(base::Error::New("unexpected EOF"));
        left -= static_cast<int64_t>(got);
        return got;
      },
      size);
}

// A chunk the store asks for holds at least one byte and lies inside the asset; checked before
// any length is converted or anything is read.
base::Status checkChunk(const models::ChunkUrl& c, const std::string& assetId, int64_t assetSize) {
  auto refused = [&](const std::string& why) {
    return base::Fail(base::Errorf("asset {}: the chunk at offset {} of {} bytes {}", assetId,
                                   c.Offset, c.Size, why));
  };
  if (c.Offset < 0) return refused("starts before the asset");
  if (c.Size <= 0) return refused("holds no bytes");
  if (c.Size > assetSize - c.Offset)
    return refused(fmt::format("ends past the asset's {} bytes", assetSize));
  return base::Ok();
}

base::Status discard(TarStream& tar, int64_t count, const std::string& folder) {
  std::vector<char> buf(kDiscardBlock);
  for (int64_t left = count; left > 0;) {
    TREL_TRY_ASSIGN(
        const size_t n,
        tar.Read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, kDiscardBlock))));
    if (n == 0)
      return base::Fail(base::Errorf("tar stream of {} ends before offset {}", folder, count));
    left -= static_cast<int64_t>(n);
  }
  return base::Ok();
}

std::string withoutSuffix(std::string path, std::string_view suffix) {
  if (path.ends_with(suffix)) path.resize(path.size() - suffix.size());
  return path;
}

}  // namespace

base::Status Uploader::initiateUploads(const base::Context& ctx,
                                       const std::vector<models::AssetsList>& assets,
                                       const PackageFiles& files, const FolderMembers& members) {
  for (const models::AssetsList& a : assets) {
    if (a.Status != models::kStatusUploading) continue;
    log_.Info("initiate.upload.asset", {{"asset", a.ID}, {"path", base::BaseName(a.Path)}});
    // The store names what is read and sent: only a file of the package leaves the machine.
    auto file = openAsset(a, files);
    base::Status st =
        file ? uploadChunks(ctx, a.UploadID, a.ID, *file, members) : base::Fail(file.error());
    if (!st) {
      log_.Error("upload.error", {{"asset", a.ID}, {"error", st.error()}});
      return st;
    }
    log_.Info("asset.upload.success", {{"asset", a.ID}});
  }
  return base::Ok();
}

base::Status Uploader::uploadChunks(const base::Context& ctx, const std::string& uploadId,
                                    const std::string& assetId, const AssetFile& file,
                                    const FolderMembers& members) {
  CompletedOffsets completed;
  const auto client = newChunkClient();
  int limit = o_.Workers;
  int64_t asked = 0;  // bytes of the chunks sent so far: never more than the asset holds
  for (int stale = 0;;) {
    TREL_TRY_ASSIGN(const std::vector<models::ChunkUrl> page, getChunkUrl(ctx, uploadId, assetId));
    if (page.empty()) {
      log_.Info("upload.success", {{"asset", assetId}});
      return base::Ok();
    }
    std::vector<models::ChunkUrl> todo;
    for (const models::ChunkUrl& c : page) {
      TREL_TRY(checkChunk(c, assetId, file.size));
      if (completed.Contains(c.Offset)) {
        log_.Info("upload.chunk.skip", {{"offset", c.Offset}});
        continue;
      }
      if (c.Size > file.size - asked) {
        return base::Fail(base::Errorf("asset {}: the store asks for more than its {} bytes",
                                       assetId, file.size));
      }
      asked += c.Size;
      todo.push_back(c);
    }
    limit = std::min(limit, static_cast<int>(std::min<size_t>(page.size(), INT32_MAX)));
    base::BoundedPool pool(std::max(1, limit), base::ErrorPolicy::kCollectAll);
    for (const models::ChunkUrl& c : todo) {
      pool.Submit([&, c]() -> base::Status {
        TREL_TRY(sendChunk(*client, c.UploadUrl, c.Offset, c.Size, file, members));
        completed.Add(c.Offset);
        return base::Ok();
      });
    }
    if (auto st = pool.Wait(); !st) {
      log_.Error("upload.failed", {{"asset", assetId}, {"error", st.error()}});
      return st;
    }
    // A store that keeps listing what it was sent would hold the upload in this loop for ever.
    if (!todo.empty()) {
      stale = 0;
    } else if (++stale < kStalePages) {
      (void)o_.Clock->Sleep(ctx, base::Scaled(kChunkRetryWait));
    } else {
      return base::Fail(base::Errorf("the store still lists {} chunks of asset {} that were sent",
                                     page.size(), assetId));
    }
  }
}

base::Status Uploader::sendChunk(const http::Client& client, const std::string& uploadUrl,
                                 int64_t offset, int64_t size, const AssetFile& file,
                                 const FolderMembers& members) {
  // The query of a pre-signed URL grants access to the upload: it stays out of logs and errors.
  const size_t q = uploadUrl.find('?');
  const std::string signature = q == std::string::npos ? "" : uploadUrl.substr(q + 1);
  std::optional<base::Error> last;
  for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
    http::Body body;
    if (!file.folder) {
      // The chunk's range, read from the handle the asset was opened with inside the package.
      body = http::Body::FileRange(file.fd, file.path, offset, size);
    } else {
      log_.Info("path", {{"path", file.path}, {"offset", offset}, {"size", size}});
      const std::string folder = withoutSuffix(file.path, ".tar");
      log_.Info("create.tar", {{"path", base::BaseName(folder)}});
      std::shared_ptr<TarStream> tar = createTar(folder, members, log_);
      TREL_TRY(discard(*tar, offset, folder));
      body = exactly(size, [tar](char* buf, size_t n) { return tar->Read(buf, n); });
    }
    // The chunk is finished even when the command is being stopped: it is bounded by the client.
    auto req = http::NewRequest(base::Context::Background(), "PUT", uploadUrl, std::move(body));
    if (!req) return base::Fail(base::Masked(req.error(), signature, "REDACTED"));
    http::HeaderSet(req->header, "Content-Type", "application/octet-stream");
    AnswerText answer;
    auto resp = client.Do(*req, &answer);
    if (!resp) {
      last = base::Masked(resp.error(), signature, "REDACTED");
      log_.Error("upload.chunk.error", {{"attempt", attempt}, {"err", *last}});
      continue;
    }
    if (resp->status == 200) {
      log_.Info("upload.chunk.success", {{"path", file.path}, {"offset", offset}, {"size", size}});
      return base::Ok();
    }
    log_.Error("upload.chunk.error", {{"attempt", attempt}, {"response", answer.text()}});
    last = base::Errorf("chunk at offset {} of {} was not accepted: {}", offset, file.path,
                        resp->statusLine);
    if (attempt + 1 < kChunkAttempts) {
      (void)o_.Clock->Sleep(base::Context::Background(), base::Scaled(kChunkRetryWait));
    }
  }
  return base::Fail(*last);
}

}  // namespace trel::app::upload
