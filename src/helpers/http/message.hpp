// HTTP requests and responses as the client layer sees them: canonical header sets, body sources
// that can be sent again, and sinks that receive a response body as it arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace trel::helpers::http {

// Header set: canonical name (see CanonicalHeaderKey) to values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// The first value of `name` (canonicalised before the look-up), or "".
std::string HeaderGet(const Header& header, std::string_view name);
// Replaces every value of `name` (canonicalised) with `value`.
void HeaderSet(Header& header, std::string_view name, std::string value);

// Where a request body comes from. Bytes and file ranges can be sent any number of times (a
// redirect or a retry replays them); a stream is read once.
class Body {
 public:
  // Reads up to `size` bytes into `buf`; 0 means the end. An error aborts the request.
  using ReadFn = std::function<base::Result<size_t>(char* buf, size_t size)>;

  Body() = default;  // no body
  static Body Bytes(std::string data);
  // `length` bytes of the file at `path` from `offset`; the file is opened when the body is sent.
  static Body FileRange(std::string path, int64_t offset, int64_t length);
  // The same range of a file already open (`path` names it in errors): every send, a retry or a
  // redirect's included, reads it again from `offset`, by pread, so the handle may be shared.
  static Body FileRange(std::shared_ptr<const base::UniqueFd> fd, std::string path, int64_t offset,
                        int64_t length);
  // A body of `length` bytes, or of unknown length (-1: sent with chunked transfer coding).
  static Body Stream(ReadFn read, int64_t length = -1);

  bool Present() const { return !std::holds_alternative<std::monostate>(source_); }
  // Declared length; -1 when unknown.
  int64_t Length() const;
  bool Replayable() const { return !std::holds_alternative<StreamSource>(source_); }
  // This body with any stream read to the end into bytes, so that it can be replayed.
  base::Result<Body> Buffered() const;

  // A reader over the body from its first byte; for a stream, the stream itself.
  class Reader {
   public:
    virtual ~Reader() = default;
    virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  };
  base::Result<std::unique_ptr<Reader>> Open() const;

 private:
  struct FileSource {
    std::shared_ptr<const base::UniqueFd> fd;  // none: opened by path when the body is sent
    std::string path;
    int64_t offset;
    int64_t length;
  };
  struct StreamSource {
    std::shared_ptr<ReadFn> read;
    int64_t length;
  };
  std::variant<std::monostate, std::shared_ptr<const std::string>, FileSource, StreamSource>
      source_;
};

struct Request {
  base::Context ctx = base::Context::Background();
  std::string method = "GET";
  std::string url;
  Header header;  // sent as it stands; the client adds only Host and the body's framing
  Body body;
};

// A request for `url` with `method`; fails with Go's texts when the method is not a token
// ("net/http: invalid method <quoted method>") or the URL does not parse ("parse <quoted URL>:
// <reason>").
base::Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string url,
                                 Body body = {});

struct Response {
  int status = 0;
  std::string statusLine;      // "404 Not Found"; the standard reason when the peer sent none
  Header header;               // canonical names
  int64_t contentLength = -1;  // declared length; -1 when unknown (chunked, or until close)
  std::string body;            // the whole body, when no sink was given to the client
};

// The bound of every response body the program holds in memory (64 MiB): a client reading a body
// whole, without a sink, fails past it, so that a broken or hostile server cannot make the program
// hold a whole asset. Bodies streamed into a sink are the sink's business (DoBuffered bounds one).
inline constexpr int64_t kMaxBufferedBody = int64_t{64} << 20;
// "response body too large": wrapped by the error of a body past its bound.
extern const base::Error ErrBodyTooLarge;
// Appends `data` to `body`; fails, with nothing appended, when that would take `body` past
// `limit`: "response body too large (more than <limit> bytes)", wrapping ErrBodyTooLarge. A body
// past 1 MiB reserves `limit` at once, so that it never holds more than about `limit` in memory.
base::Status AppendBounded(std::string& body, std::string_view data,
                           int64_t limit = kMaxBufferedBody);

// Receives a response body as it arrives. Start is called once with the final response's status
// and headers before the first body byte (also when the body is empty); Write with the bytes in
// order. An error from either aborts the transfer and becomes the client's error.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual base::Status Start(const Response& head) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // True when the sink can take the whole response again after a body that failed part-way: its
  // next Start begins again from nothing. A retrying client retries such a failure like any
  // transport failure; for other sinks the failure is the caller's.
  virtual bool Restartable() const { return false; }
};

// A transport error in the client's form: `Get "http://h/x": <cause>` (the operation is the
// method with only its first letter upper case; any password in the URL masked).
base::Error URLError(const Request& req, const base::Error& cause);

// The reason text of a status code as the peers print it ("Not Found"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace trel::helpers::http
