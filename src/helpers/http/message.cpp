/*
 * Builds the pieces of an HTTP exchange: a request body from bytes, a file range or a callback, a
 * checked request, a size-bounded response body, and the error and reason texts. A Body only
 * describes its source; Open turns it into a Reader that keeps its own position, so one Body can
 * yield several readers, though those over a stream share the one callback. NewRequest checks the
 * method and then the escaped URL without opening the body. AppendBounded is called piece by piece
 * while a response body gathers in memory.
 */
#include "helpers/http/message.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/eintr.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/unique_fd.hpp"
#include "helpers/url.hpp"

namespace trel::helpers::http {

// The look-up uses the canonical key, so an entry stored directly in the map under another
// spelling is not found. A missing name, an empty value list and an empty first value all give "",
// so a caller that must tell them apart has to search the map itself.
std::string HeaderGet(const Header& header, std::string_view name) {
  auto it = header.find(CanonicalHeaderKey(name));
  return it == header.end() || it->second.empty() ? "" : it->second.front();
}

void HeaderSet(Header& header, std::string_view name, std::string value) {
  header[CanonicalHeaderKey(name)] = {std::move(value)};
}

// The text sits behind a shared pointer to const, so copies of the Body and the readers opened on
// it share one buffer that nobody can change while it is being sent.
Body Body::Bytes(std::string data) {
  Body b;
  b.source_ = std::make_shared<const std::string>(std::move(data));
  return b;
}

// The null handle is what tells Open to open `path`. Nothing is checked here, so a missing file
// shows up as an error from Open.
Body Body::FileRange(std::string path, int64_t offset, int64_t length) {
  Body b;
  b.source_ = FileSource{nullptr, std::move(path), offset, length};
  return b;
}

Body Body::FileRange(std::shared_ptr<const base::UniqueFd> fd, std::string path, int64_t offset,
                     int64_t length) {
  Body b;
  b.source_ = FileSource{std::move(fd), std::move(path), offset, length};
  return b;
}

// The callback is held by shared pointer because reading it uses it up: copies of this Body share
// the same callback and whatever position it keeps.
Body Body::Stream(ReadFn read, int64_t length) {
  Body b;
  b.source_ = StreamSource{std::make_shared<ReadFn>(std::move(read)), length};
  return b;
}

// The length is the declared one for files and streams, with no look at the file or the data. No
// body and an empty Bytes body both give 0; Present tells those two apart.
int64_t Body::Length() const {
  if (auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&source_))
    return static_cast<int64_t>((*bytes)->size());
  if (auto* file = std::get_if<FileSource>(&source_)) return file->length;
  if (auto* stream = std::get_if<StreamSource>(&source_)) return stream->length;
  return 0;
}

namespace {

class BytesReader : public Body::Reader {
 public:
  explicit BytesReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    // pos_ never passes the size, so the subtraction cannot wrap. Ten bytes read with a size of 4
    // come out as 4, 4, 2 and then 0, which is the end mark.
    size_t n = std::min(size, data_->size() - pos_);
    std::copy_n(data_->data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Reads its range with pread at an offset of its own, leaving the descriptor's file position
// alone, so readers sharing one handle do not disturb each other.
class FileReader : public Body::Reader {
 public:
  FileReader(std::shared_ptr<const base::UniqueFd> fd, std::string path, int64_t offset,
             int64_t length)
      : fd_(std::move(fd)), path_(std::move(path)), offset_(offset), left_(length) {}
  base::Result<size_t> Read(char* buf, size_t size) override {
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(size)));
    // The finished range has to return before pread: after this line a 0 from pread can only mean
    // that the file ended before the declared length, which is an error and not the end of the
    // body.
    if (want == 0) return size_t{0};
    const ssize_t n =
        base::RetryInterrupted([&] { return ::pread(fd_->get(), buf, want, offset_); });
    if (n < 0) return base::Fail(base::SysError("read", path_, errno));
    if (n == 0) return base::Fail(base::Error::New("unexpected EOF"));
    // pread may return less than asked, so both counters move by what really arrived. A range of
    // 10 bytes from offset 100, read 4 at a time, asks for 4 at 100, 4 at 104 and 2 at 108.
    offset_ += n;
    left_ -= n;
    return static_cast<size_t>(n);
  }

 private:
  std::shared_ptr<const base::UniqueFd> fd_;
  std::string path_;
  int64_t offset_;
  int64_t left_;
};

// Keeps no position: a second reader over the same stream goes on where the first one stopped. The
// declared length is not enforced here either.
class StreamReader : public Body::Reader {
 public:
  explicit StreamReader(std::shared_ptr<Body::ReadFn> read) : read_(std::move(read)) {}
  base::Result<size_t> Read(char* buf, size_t size) override { return (*read_)(buf, size); }

 private:
  std::shared_ptr<Body::ReadFn> read_;
};

// Stands in for an absent body, so that callers of Open can read without first asking Present.
class EmptyReader : public Body::Reader {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

}  // namespace

base::Result<std::unique_ptr<Body::Reader>> Body::Open() const {
  if (auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&source_)) {
    return std::make_unique<BytesReader>(*bytes);
  }
  if (auto* file = std::get_if<FileSource>(&source_)) {
    // A handle opened here belongs to the reader and is not stored in the Body, so each Open by
    // path opens the file afresh and sees whatever is at that path by then.
    std::shared_ptr<const base::UniqueFd> fd = file->fd;
    if (!fd) {
      TREL_TRY_ASSIGN(base::UniqueFd opened, base::Open(file->path, O_RDONLY));
      fd = std::make_shared<const base::UniqueFd>(std::move(opened));
    }
    return std::make_unique<FileReader>(std::move(fd), file->path, file->offset, file->length);
  }
  if (auto* stream = std::get_if<StreamSource>(&source_))
    return std::make_unique<StreamReader>(stream->read);
  return std::make_unique<EmptyReader>();
}

// For a stream this uses up the original, so the caller must go on with the returned Body. Its
// Length is then the number of bytes really read, even if the stream had declared -1. A read error
// drops what was gathered so far. The size is not bounded here.
base::Result<Body> Body::Buffered() const {
  if (Replayable()) return *this;
  TREL_TRY_ASSIGN(auto reader, Open());
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    TREL_TRY_ASSIGN(auto n, reader->Read(buf, sizeof buf));
    if (n == 0) break;
    data.append(buf, n);
  }
  return Bytes(std::move(data));
}

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Returns the reason the URL is refused, or nullopt when it parses. The parsed handle serves only
// as a check and is thrown away.
std::optional<std::string> urlParseProblem(const std::string& url) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there, below
  // 0x20, and be taken for a control character.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return "net/url: invalid control character in URL";
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  // The flag makes curl accept schemes it cannot transfer itself, so an unfamiliar scheme alone is
  // not reported as a parse error.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) return std::nullopt;
  std::string text = curl_url_strerror(rc);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

base::Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string url,
                                 Body body) {
  if (!IsHTTPToken(method))
    return base::Fail(base::Errorf("net/http: invalid method {}", base::Quote(method)));
  // Links as services hand them out may hold blanks and the like, which a browser escapes.
  std::string escaped = EscapeLenient(url);
  // The escaped form is what gets checked and sent, while the message quotes the URL as the caller
  // gave it; hence `url` is overwritten only after this check.
  if (auto problem = urlParseProblem(escaped))
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(url), *problem));
  url = std::move(escaped);
  Request req;
  req.ctx = ctx;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

const base::Error ErrBodyTooLarge = base::Error::New("response body too large");

namespace {
// Up to this size a body grows as std::string normally does, so small responses do not each
// reserve the whole limit.
constexpr size_t kGrowInOneStep = 1 << 20;
}  // namespace

// The test comes before the append, so `body` is unchanged on failure, and a body of exactly
// `limit` bytes is accepted. With a 64 MiB limit, 600 KiB held plus 500 KiB arriving makes 1100
// KiB; if the capacity is smaller than that, 64 MiB is reserved and later appends need no
// reallocation.
base::Status AppendBounded(std::string& body, std::string_view data, int64_t limit) {
  const size_t need = body.size() + data.size();
  if (static_cast<int64_t>(need) > limit) {
    return base::Fail(base::Errorf("{} (more than {} bytes)", ErrBodyTooLarge, limit));
  }
  // Doubling would hold, near the bound, the old buffer and one twice its size at once (a body
  // cut at 64 MiB peaked at 2x); past the first MiB the buffer takes the whole bound in one step
  // instead, and its pages are touched only as bytes arrive.
  if (need > body.capacity() && need > kGrowInOneStep) body.reserve(static_cast<size_t>(limit));
  body.append(data);
  return base::Ok();
}

// Lowering starts at the second character, so "GET" becomes "Get"; the first is left as it is. The
// cast to unsigned char is needed because tolower is undefined for negative values other than EOF.
base::Error URLError(const Request& req, const base::Error& cause) {
  std::string op = req.method;
  for (size_t i = 1; i < op.size(); i++)
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return base::Errorf("{} {}: {}", op, base::Quote(RedactURL(req.url)), cause);
}

// The views point at string literals, so they stay valid for the whole run. Some phrases, such as
// those for 413, 414, 416 and 422, differ from the current HTTP standard's wording; changing them
// changes the text callers see.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace trel::helpers::http
