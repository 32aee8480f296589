// Downloads one byte range of a URL into place in a local file.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/client.hpp"
#include "ranger/byte_range.hpp"

namespace trel::helpers {

// A GET of `url` with the Range header set to `range`'s Header(); fails only when the URL does not
// parse.
base::Result<http::Request> RangeRequest(const base::Context& ctx, std::string url,
                                         const ranger::ByteRange& range);

// The chunk download of the link downloads and the fixer (the manifest agent has its own, stricter
// one: FetchAssetChunk). Fetches bytes from..to (inclusive) of `url` with a range request through `client` and writes
// them at offset `from` of the file at `path` (its folders made 0755 and the file 0644 when
// missing; never truncated). Only the range's bytes are ever written, whatever the server sends.
// Any answer but a 4xx is written: the count received decides. On success the data has been
// flushed to stable storage. Errors: a transport error (its text also printed as one line on
// standard output); a 4xx as Err400Series wrapped as "<its text>: <the body>"; "chunk download
// expected <n> bytes, got <m>" when the count received differs.
base::Status DownloadChunkToFile(const http::Client& client, const std::string& url,
                                 int64_t from, int64_t to, int64_t index, const std::string& path);

}  // namespace trel::helpers
