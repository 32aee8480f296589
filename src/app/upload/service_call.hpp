// The one way the uploader calls the cloud's JSON services: the request helper with the default
// client, bounded in time, with the answer's status kept (the request helper keeps only whether
// it was a 400-series one) and the bearer token kept out of every error text.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/message.hpp"

namespace trel::app::upload::detail {

struct Answer {
  base::Result<nlohmann::json> json;  // null for an answer that declared an empty body
  int status = 0;                     // 0 when no response came
};

// Sends the request through MakeRequest; `token`, when it appears in an error text (a service
// that echoes the Authorization header), is masked.
Answer CallJSON(const base::Context& ctx, const std::string& method, const std::string& url,
                const helpers::http::Header& header, helpers::http::Body body,
                std::string_view token);

// The record R held by `json`, or the decoding error.
template <typename R>
base::Result<R> Decode(const base::Result<nlohmann::json>& json) {
  if (!json) return base::Fail(json.error());
  if (json->is_null()) return R{};  // null leaves the zero value, as a missing member does
  try {
    return json->get<R>();
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

// Decode for an answer that must carry `what` (a list, an id): an empty body or null fails.
template <typename R>
base::Result<R> DecodePresent(const base::Result<nlohmann::json>& json, std::string_view what) {
  if (json && json->is_null()) return base::Fail(base::Errorf("the answer holds no {}", what));
  return Decode<R>(json);
}

// `base` joined with `segments`, with exactly the form-encoded `query` (sorted by key) as its
// query; fails when the result is not a URL.
base::Result<std::string> ServiceURL(std::string_view base,
                                     const std::vector<std::string_view>& segments,
                                     const std::map<std::string, std::string>& query = {});

// `err` of a call whose answer was `status`, as the document checks report it: a 400-series
// refusal of the document wrapped in ErrMalformedDCP, a refusal that says nothing about the
// document (IsServiceRefusal) naming `service` and the status instead, anything else as it is.
base::Error ClassifyDocumentRefusal(const base::Error& err, int status, std::string_view service);

}  // namespace trel::app::upload::detail
