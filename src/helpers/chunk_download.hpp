// Downloads one byte range of a URL into place in a local file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "helpers/http/client.hpp"

namespace trel::helpers {

// Fetches bytes from..to (inclusive) of `url` with a range request through `client` and writes
// them at offset `from` of the file at `path` (its folders made 0755 and the file 0644 when
// missing; never truncated). Only the range's bytes are ever written, whatever the server sends.
// On success the data has been flushed to stable storage. Errors: a transport error (its text
// also printed as one line on standard output); a 4xx as Err400Series wrapped "%w: %s" with the
// body; "chunk download expected %d bytes, got %d" when the count received differs.
base::Status DownloadChunk(const http::Client& client, const std::string& url, int64_t from,
                           int64_t to, int index, const std::string& path);

}  // namespace trel::helpers
