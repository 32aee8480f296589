// The calls that check a package's documents and open its upload: the schema validator, the
// composition and upload registrations with Pellum, and the store's upload and asset list.
#include "app/upload/multipart.hpp"
#include "app/upload/service_call.hpp"
#include "app/upload/uploader.hpp"
#include "base/path.hpp"
#include "helpers/json_request.hpp"
#include "helpers/url.hpp"
#include "models/go_json.hpp"

namespace trel::app::upload {
namespace {

namespace http = helpers::http;
using detail::CallJSON;
using detail::Decode;

// The header for a call that must carry no credentials: only the content type is set.
http::Header jsonOnly() {
  http::Header h;
  http::HeaderSet(h, "Content-Type", "application/json");
  return h;
}

}  // namespace

// Posts the document wrapped in a JSON object and returns the validator's record. A refusal goes
// through ClassifyDocumentRefusal, so the caller can tell a malformed document from a service that
// would not answer.
base::Result<models::ValidatorResponse> Uploader::validateDcpSchema(const base::Context& ctx,
                                                                    std::string_view document) {
  std::string body;
  try {
    // An exception from building or marshalling the JSON becomes an error result here, before any
    // request is sent.
    body =
        models::gojson::Marshal(nlohmann::ordered_json(models::JSONWrapper{std::string(document)}));
  } catch (const std::exception& e) {
    log_.Error("error.marshal.json", {{"error", e.what()}});
    return base::Fail(base::Error::New("error marshalling JSONWrapper"));
  }
  // The validator is a public service of the asset library: it gets no credentials.
  const std::string url = helpers::JoinURLPath(o_.ValidatorHost, {"dcp", "schema-validator"});
  // The token goes to CallJSON only to be masked in error texts; the header from jsonOnly does not
  // contain it.
  auto answer =
      CallJSON(ctx, "POST", url, jsonOnly(), http::Body::Bytes(std::move(body)), o_.Token);
  auto response = Decode<models::ValidatorResponse>(answer.json);
  if (!response) {
    log_.Error("error.posting.validator", {{"error", response.error()}});
    return base::Fail(
        detail::ClassifyDocumentRefusal(response.error(), answer.status, "the schema validator"));
  }
  return response;
}

// Posts the composition's XML unchanged, with the client id in the query. The id in the answer is
// only logged; the caller learns just whether the registration succeeded.
base::Status Uploader::uploadCPL(const base::Context& ctx, const std::string& cpl) {
  TREL_TRY_ASSIGN(const std::string url, detail::ServiceURL(o_.PellumHost, {"v1", "compositions"},
                                                            {{"client_id", o_.ClientID}}));
  log_.Info("cpl.upload.request.url", {{"url", url}});
  auto answer =
      CallJSON(ctx, "POST", url, authorized("application/xml"), http::Body::Bytes(cpl), o_.Token);
  auto id = Decode<models::UploadId>(answer.json);
  if (!id) {
    log_.Error("cpl.upload.error", {{"error", id.error()}});
    // A 422, for example, comes back wrapped in ErrMalformedDCP, while a 401 names Pellum and the
    // status, since it says nothing about the composition.
    return base::Fail(detail::ClassifyDocumentRefusal(id.error(), answer.status, "Pellum"));
  }
  log_.Info("cpl.uploaded", {{"id", id->Id}});
  return base::Ok();
}

base::Result<std::string> Uploader::getUploadID(const base::Context& ctx,
                                                const UploadFileTable& files,
                                                const InteropFolderTable& folders) {
  MultipartForm form;
  for (const auto& [id, name] : files) {
    TREL_TRY_ASSIGN(const std::string content, readDocument(base::JoinPath(o_.Package, name)));
    TREL_TRY(form.AddFile(id, name, content));
  }
  for (const auto& [name, record] : folders) {
    std::string json;
    try {
      json = models::gojson::Marshal(nlohmann::ordered_json(record));
    } catch (const std::exception& e) {
      log_.Error("error.marshalling.interopDcpSchema", {{"error", e.what()}});
      return base::Fail(base::Error::New(e.what()));
    }
    const std::string escaped = EscapeQuotes(name);
    auto st = form.AddPart(fmt::format("form-data; name=\"{}\"; filename=\"{}\"", escaped, escaped),
                           "application/json", json);
    if (!st) {
      log_.Error("error.writing.interopDcpSchema", {{"error", st.error()}});
      return base::Fail(st.error());
    }
  }
  http::Header header = authorized(form.ContentType());
  http::HeaderSet(header, "User-Agent", UserAgent(o_.CliVersion));
  const std::string url = helpers::JoinURLPath(o_.StoreHost, {"api", "v2", "uploads"});
  auto answer = CallJSON(ctx, "POST", url, header, http::Body::Bytes(form.Finish()), o_.Token);
  TREL_TRY_ASSIGN(const models::UploadId id,
                  detail::DecodePresent<models::UploadId>(answer.json, "upload id"));
  if (id.Id.empty())
    return base::Fail(base::Error::New("the store opened an upload without an id"));
  log_.Info("upload.id.generated", {{"id", id.Id}});
  return id.Id;
}

// Tells Pellum which store upload belongs to this client, so it needs the id that getUploadID
// returned.
base::Status Uploader::sendUploadIdtoPellum(const base::Context& ctx, const std::string& uploadId) {
  const std::string body =
      models::gojson::Marshal(nlohmann::ordered_json(models::UploadIdRegistration{uploadId}));
  TREL_TRY_ASSIGN(const std::string url, detail::ServiceURL(o_.PellumHost, {"v1", "dcp", "uploads"},
                                                            {{"client_id", o_.ClientID}}));
  log_.Info("pellum.upload.request");
  auto answer =
      CallJSON(ctx, "POST", url, authorized("application/json"), http::Body::Bytes(body), o_.Token);
  // The decoded value is not used; what counts is that the call succeeded and its answer could be
  // decoded.
  if (auto done = Decode<helpers::NoOpDecoder>(answer.json); !done) {
    log_.Error("pellum.upload.error", {{"error", done.error()}});
    return base::Fail(done.error());
  }
  return base::Ok();
}

base::Result<std::vector<models::AssetsList>> Uploader::getAssetList(const base::Context& ctx,
                                                                     const std::string& uploadId) {
  const std::string url = helpers::JoinURLPath(
      o_.StoreHost, {"api", "v1", "uploads", helpers::PathSegment(uploadId), "assets"});
  auto assets = detail::DecodePresent<std::vector<models::AssetsList>>(
      CallJSON(ctx, "GET", url, authorized(), {}, o_.Token).json, "asset list");
  if (!assets) log_.Error("asset.list.error", {{"error", assets.error()}});
  return assets;
}

base::Result<std::vector<models::ChunkUrl>> Uploader::getChunkUrl(const base::Context& ctx,
                                                                  const std::string& uploadId,
                                                                  const std::string& assetId) {
  const std::string url =
      o_.StoreHost + fmt::format("/api/v1/uploads/{}/assets/{}/chunks?status=uploading&limit=128",
                                 helpers::PathSegment(uploadId), helpers::PathSegment(assetId));
  auto chunks = detail::DecodePresent<std::vector<models::ChunkUrl>>(
      CallJSON(ctx, "GET", url, authorized(), {}, o_.Token).json, "chunk list");
  if (!chunks) log_.Error("chunk.url.error", {{"error", chunks.error()}});
  return chunks;
}

}  // namespace trel::app::upload
