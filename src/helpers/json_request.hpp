// The one JSON request helper of the cloud calls: send, expect 200 or 201, decode the body.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/client.hpp"

namespace trel::helpers {

// "received a 400-series error from the server": wrapped by every 4xx failure of MakeRequest and
// DownloadChunkToFile; test with base::Is, never by text.
extern const base::Error Err400Series;

// The result type of calls that expect no data: any JSON object or null decodes into it.
struct NoOpDecoder {};
void from_json(const nlohmann::json& j, NoOpDecoder& out);

namespace detail {
// Sends the request and applies the status rules: the body to decode, nullopt for a 200/201 that
// declared a length of zero, or the error (Err400Series's text, ": " and the body or status line
// for a 4xx; "response was not successful <status>: <body or status line>" otherwise, or the
// transport error).
base::Result<std::optional<std::string>> sendForJSON(const base::Context& ctx,
                                                     const std::string& method,
                                                     const std::string& url,
                                                     const http::Header& header,
                                                     const http::Client* client, http::Body body);
// Decodes the first JSON value of `text` into `decode`'s target; Go's texts for the usual faults
// ("EOF", "unexpected end of JSON input", "invalid character ...").
base::Status decodeJSON(const std::string& text,
                        const std::function<void(const nlohmann::json&)>& decode);
}  // namespace detail

// Sends `method` `url` with exactly `header` (nothing added, not even a content type) and `body`
// through `client` (null: the default client), and decodes a 200/201 answer into R (unknown
// members ignored, missing ones left zero). Fails with the zero R and the error on a transport
// failure, a status other than 200/201, a body longer than http::kMaxBufferedBody (wrapping
// http::ErrBodyTooLarge), or a decoding error.
template <typename R>
base::Result<R> MakeRequest(const base::Context& ctx, const std::string& method,
                            const std::string& url, const http::Header& header,
                            const http::Client* client = nullptr, http::Body body = {}) {
  auto text = detail::sendForJSON(ctx, method, url, header, client, std::move(body));
  if (!text) return base::Fail(text.error());
  R out{};
  if (!text->has_value()) return out;
  auto decoded =
      detail::decodeJSON(**text, [&](const nlohmann::json& j) { out = j.template get<R>(); });
  if (!decoded) return base::Fail(decoded.error());
  return out;
}

// MakeRequest with the default client and a plain name-to-value header map whose names are put in
// canonical form, one value each.
template <typename R>
base::Result<R> makeRequest(const base::Context& ctx, const std::string& method,
                            const std::string& url,
                            const std::map<std::string, std::string>& headers,
                            http::Body body = {}) {
  http::Header header;
  for (const auto& [name, value] : headers) http::HeaderSet(header, name, value);
  return MakeRequest<R>(ctx, method, url, header, nullptr, std::move(body));
}

}  // namespace trel::helpers
