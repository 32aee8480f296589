#include "helpers/json_request.hpp"

#include <stdexcept>

#include "helpers/http/buffered.hpp"

namespace trel::helpers {

const base::Error Err400Series = base::Error::New("received a 400-series error from the server");

namespace {

std::string goTypeName(const nlohmann::json& j) {
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  return "number";
}

bool successful(int status) { return status == 200 || status == 201; }

base::Error statusError(const http::Response& head, const std::string& body) {
  const std::string& text = body.empty() ? head.statusLine : body;
  if (head.status >= 400 && head.status <= 499) return base::Errorf("{}: {}", Err400Series, text);
  return base::Errorf("response was not successful {}: {}", head.status, text);
}

}  // namespace

void from_json(const nlohmann::json& j, NoOpDecoder&) {
  if (!j.is_object() && !j.is_null()) {
    throw std::runtime_error("json: cannot unmarshal " + goTypeName(j) +
                             " into Go value of type helpers.NoOpDecoder");
  }
}

namespace detail {

base::Result<std::optional<std::string>> sendForJSON(const base::Context& ctx,
                                                     const std::string& method,
                                                     const std::string& url,
                                                     const http::Header& header,
                                                     const http::Client* client, http::Body body) {
  auto req = http::NewRequest(ctx, method, url, std::move(body));
  if (!req) return base::Fail(req.error());
  req->header = header;
  const http::Client& sender = client != nullptr ? *client : *http::DefaultClient();
  auto resp = http::DoBuffered(sender, *req);
  if (!resp) return base::Fail(resp.error());
  const http::Response& head = resp->response;
  // The status line speaks for an unsuccessful answer whose body could not be read.
  if (resp->bodyError) {
    if (!successful(head.status)) return base::Fail(statusError(head, ""));
    return base::Fail(*resp->bodyError);
  }
  if (!successful(head.status)) {
    return base::Fail(statusError(head, head.contentLength == 0 ? std::string() : head.body));
  }
  if (head.contentLength == 0) return std::optional<std::string>();
  return std::optional<std::string>(std::move(resp->response.body));
}

base::Status decodeJSON(const std::string& text,
                        const std::function<void(const nlohmann::json&)>& decode) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return base::Fail(base::Error::New("EOF"));
  nlohmann::json j;
  try {
    std::istringstream in(text);
    in >> j;  // the first value only; what follows it is not read, as with a streaming decoder
  } catch (const nlohmann::json::parse_error& e) {
    if (e.byte >= text.size()) return base::Fail(base::Error::New("unexpected EOF"));
    return base::Fail(
        base::Errorf("invalid character '{}' looking for beginning of value", text[e.byte - 1]));
  }
  try {
    decode(j);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  return base::Ok();
}

}  // namespace detail
}  // namespace trel::helpers
