// The manifest agent's two network fetches below the status post: the download link of an asset,
// and one chunk of its bytes written in place.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/client.hpp"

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

// Fetches bytes first..last of `url` with a range request (never cancelled: a chunk in flight
// completes) and writes them at offset `first` of the existing file at `path`, flushed before it
// returns. Only a 206 is written ("unexpected status code %d: %s" with the code and the start of
// the body otherwise); a body longer or shorter than the range fails with "incomplete write: wrote
// %d of %d bytes" and nothing beyond the range is written. Gives the Last-Modified header.
base::Result<std::string> DownloadChunk(const helpers::http::Client& client, const std::string& url,
                                        int64_t first, int64_t last, int index,
                                        const std::string& path);

}  // namespace trel::app::manifest
