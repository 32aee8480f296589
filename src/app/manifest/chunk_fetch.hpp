// The manifest agent's two network fetches below the status post: the download link of an asset,
// and one chunk of its bytes written in place.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/client.hpp"
#include "helpers/prefix_hasher.hpp"

namespace trel::app::manifest {

// The download-link service's answer; only DownloadLink is used.
struct DownloadLinkResponse {
  std::string ID;
  std::string Hash;
  int64_t Size = 0;
  std::string DownloadLink;
};
void from_json(const nlohmann::json& j, DownloadLinkResponse& r);

// GET `baseUrl` + `id` + "/download-url" with the bearer `token` through `client`. Any status but
// 200 fails with "failed to fetch download link: <status line>"; transport and JSON errors come
// back as they are.
base::Result<std::string> FetchDownloadLink(const base::Context& ctx, const std::string& id,
                                            const std::string& baseUrl, const std::string& token,
                                            const helpers::http::Client& client);

// The manifest agent's chunk download, stricter than helpers::DownloadChunkToFile: the asset file
// must exist already (made at full size by the caller) and only a 206 answer is written. Fetches
// bytes first..last of `url` with a range request (never cancelled: a chunk in flight completes)
// and writes them at offset `first` of the file at `path`, flushed before it returns. Any other
// status fails with "unexpected status code <code>: <the first 512 bytes of the body>" (carrying
// UnexpectedStatus); a 206 for another range than the one asked is refused unwritten ("unexpected
// content range ..."); a body longer or shorter than the range fails with "incomplete write: wrote
// <received> of <length> bytes" and nothing beyond the range is written. The file is written only
// if it really lies inside `root` (the asset directory) and is not a link. `hasher`, when given,
// digests the bytes as chunk `index` while they are written. Gives the Last-Modified header.
base::Result<std::string> FetchAssetChunk(const helpers::http::Client& client,
                                          const std::string& url, int64_t first, int64_t last,
                                          int64_t index, const std::string& path,
                                          const std::string& root,
                                          helpers::PrefixHasher* hasher = nullptr);

// The status of an answer that FetchAssetChunk refused for not being a 206.
struct UnexpectedStatus {
  int code = 0;
};
// Whether `err` is FetchAssetChunk's refusal of a 401 or 403: the download link was turned down
// (it expired, for one), so a fresh link is worth fetching before the next attempt.
bool LinkRefused(const base::Error& err);

}  // namespace trel::app::manifest
