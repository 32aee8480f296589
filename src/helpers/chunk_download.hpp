// Downloads one byte range of a URL into place in a local file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/client.hpp"
#include "helpers/prefix_hasher.hpp"
#include "ranger/byte_range.hpp"

namespace trel::helpers {

// A GET of `url` with the Range header set to `range`'s Header(); fails only when the URL does not
// parse.
base::Result<http::Request> RangeRequest(const base::Context& ctx, std::string url,
                                         const ranger::ByteRange& range);

// Told of a chunk's bytes as they arrive: each count of bytes of the range that a piece brought,
// and, when a retried transfer starts the range over, the negative of what it was told before.
using ChunkBytes = std::function<void(int64_t)>;

// How much of an error page a chunk download keeps for its error text: a server that answers a
// range with a huge page must not make the program hold it.
inline constexpr size_t kMaxErrorText = 64 << 10;

// The chunk download of the link downloads and the fixer (the manifest agent has its own, stricter
// one: FetchAssetChunk). Fetches bytes from..to (inclusive) of `url` with a range request through
// `client` and writes them at offset `from` of the file at `path` (its folders made 0755 and the
// file 0644 when missing; never truncated). Only the range's bytes are ever written, whatever the
// server sends. Any answer but a 4xx is written: the count received decides. On success the data
// has been flushed to stable storage. Errors: a transport error (its text also printed as one line
// on standard output); a 4xx as Err400Series wrapped as "<its text>: <the body>" (its first
// kMaxErrorText bytes); "chunk download expected <n> bytes, got <m>" when the count received
// differs. Through a retrying client, a body cut part-way is fetched again from the range's start.
//
// The file and its folders are written only below `root` (the directory the name comes from): a
// path that leads out of it, also through a symbolic link, is refused before anything is written
// or sent. A 206 whose Content-Range is not the range asked for is refused without writing a byte
// ("unexpected content range <the header quoted> for the requested bytes=<from>-<to>").
// `arrived`, when given, is told of the range's bytes as they arrive (a progress count). `hasher`,
// when given, is the file's and is shown the chunk's bytes as they are written (Begin at every
// transfer, then Wrote); its Ready is left to the caller.
base::Status DownloadChunkToFile(const http::Client& client, const std::string& url, int64_t from,
                                 int64_t to, int64_t index, const std::string& path,
                                 const std::string& root, const ChunkBytes& arrived = nullptr,
                                 PrefixHasher* hasher = nullptr);

// Success unless `head` is a 206 whose Content-Range does not name exactly the range `asked`.
base::Status CheckContentRange(const http::Response& head, const ranger::ByteRange& asked);

}  // namespace trel::helpers
