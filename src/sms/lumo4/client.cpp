#include "sms/lumo4/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "helpers/url.hpp"
#include "log/logger.hpp"
#include "models/go_json.hpp"
#include "sms/lumo4/certificates.hpp"
#include "sms/lumo4/json_fields.hpp"
#include "sms/util/util.hpp"

namespace trel::sms::lumo4 {

namespace {

using detail::Json;
using helpers::http::BufferedResponse;
using Ordered = nlohmann::ordered_json;

constexpr const char* kJSON = "application/json";

// Compact JSON with the characters HTML treats specially escaped, and a line end.
std::string jsonText(const Ordered& j) { return models::gojson::Marshal(j) + "\n"; }

// Puts the prefix before the cause's text and also hands over the cause itself, so it is not
// reduced to a string.
base::Error wrap(std::string_view prefix, const base::Error& cause) {
  return base::Error::Wrap(std::string(prefix) + cause.What(), {cause});
}

// The answer's body decoded by `decode`; a body that could not be read or decoded fails with
// "error decoding response payload <what>: <cause>".
base::Status decodeBody(const BufferedResponse& resp, std::string_view what,
                        const std::function<void(const Json&)>& decode) {
  const std::string prefix = fmt::format("error decoding response payload {}: ", what);
  // Comes before decoding because a body that broke off would otherwise be reported as bad JSON,
  // hiding the real cause.
  if (resp.bodyError) return base::Fail(wrap(prefix, *resp.bodyError));
  if (auto st = detail::Decode(resp.response.body, decode); !st)
    return base::Fail(wrap(prefix, st.error()));
  return base::Ok();
}

// Go's strconv.Atoi: the value and no error, or the error and the value the conversion gave
// (0 for text that is not a number, the nearest bound for one out of range).
std::pair<int64_t, std::optional<base::Error>> atoi(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool negative = !text.empty() && text[0] == '-';
  // The empty check is needed on its own: all_of is true for no characters, so "" and a lone "-"
  // would otherwise pass as numbers.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {0, base::Error::New(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", text))};
  }
  int64_t value = 0;
  // from_chars accepts a minus but no plus, so the sign is taken off and only a minus is put back:
  // "+24" is parsed as "24", "-5" as "-5".
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // from_chars leaves `value` untouched when the number does not fit, so the bound is set by hand.
  // "9223372036854775808" gives 9223372036854775807 together with the error.
  if (ec == std::errc::result_out_of_range) {
    value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return {value, base::Error::New(
                       fmt::format("strconv.Atoi: parsing \"{}\": value out of range", text))};
  }
  return {value, std::nullopt};
}

// Seconds as a time span, truncated toward zero to whole seconds.
base::Duration wholeSeconds(double seconds, std::string_view key) {
  // Written as a negated "less than" so that NaN, for which each comparison is false, is refused
  // too. The check must precede the cast, which is undefined for a double outside the range of
  // int64_t. It throws because it runs inside decode callbacks, which return nothing.
  if (!(std::fabs(seconds) < 9.2e9)) {
    throw detail::DecodeError(fmt::format("json: {} {} out of range", key, seconds));
  }
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// Accepts the type as a number or as text. A number is an index into the names, so 1 gives "J2K"
// and 9 gives "Other"; text is passed on unchanged. A null pointer, empty text or another JSON
// type gives "Other".
std::string essenceType(const Json* v) {
  static const char* const kNames[] = {"MPEG2", "J2K", "H264", "Other"};
  if (v != nullptr && v->is_number()) {
    const double n = std::trunc(v->get<double>());
    // The range is tested on the double, before the cast, because casting a huge value to int is
    // undefined.
    return n >= 0 && n <= 3 ? kNames[static_cast<int>(n)] : "Other";
  }
  if (v != nullptr && v->is_string() && !v->get<std::string>().empty())
    return v->get<std::string>();
  return "Other";
}

// One composition of the server's list, or nullopt (with the warning) for one the driver cannot
// describe.
std::optional<CPLInfo> cplFromJSON(const Json& j, const log::Logger& logger) {
  // This is the one skip that logs nothing; the later ones each write a warning.
  if (!detail::IsObject(j, "cpls")) return std::nullopt;
  const std::string id = detail::Text(j, "id");
  CPLInfo cpl;
  cpl.ContentTitleText = detail::Text(j, "name");
  cpl.ContentKind = detail::Text(j, "contentKind");
  cpl.IsEncrypted = detail::Bool(j, "isEncrypted");
  const int64_t millis = detail::Int64(j, "durationInMilliSecs");
  if (std::abs(millis) > std::numeric_limits<int64_t>::max() / 1000000) {
    throw detail::DecodeError(fmt::format("json: durationInMilliSecs {} out of range", millis));
  }
  cpl.Duration = std::chrono::milliseconds(millis);
  // Holds pointers, not copies, so it depends on `Elements` handing out references into `j`, which
  // outlives this function.
  std::vector<const Json*> reels;
  detail::Elements(j, "reels", [&](const Json& r) { reels.push_back(&r); });
  // The id is judged after the fields above have been read, so a duration that is out of range
  // throws even for an entry that would have been skipped for its id.
  auto uuid = base::Uuid::Parse(id);
  if (!uuid) {
    logger.Warn(fmt::format("Skipping cpl({}) with invalid id", id), {{"error", uuid.error()}});
    return std::nullopt;
  }
  cpl.ID = *uuid;
  // Must come before reels[0] is touched. The first reel alone supplies the essence type and the
  // frame rate; later reels are not looked at.
  if (reels.empty()) {
    logger.Warn(fmt::format("Skipping cpl({}) with no reels", id));
    return std::nullopt;
  }
  const Json* picture = detail::Member(*reels[0], "mainPicture");
  // Stands in for an absent picture or track, so the lookups below need no branch of their own. It
  // has to live as long as the reference bound to it.
  const Json empty = Json::object();
  const Json& mainPicture = picture != nullptr ? *picture : empty;
  if (picture != nullptr) detail::IsObject(*picture, "mainPicture");
  cpl.Video.EssenceType = essenceType(detail::Member(mainPicture, "essenceType"));
  const Json* track = detail::Member(mainPicture, "trackAsset");
  if (track != nullptr) detail::IsObject(*track, "trackAsset");
  const std::string rate = detail::Text(track != nullptr ? *track : empty, "editRate");
  // The rate is expected as a fraction such as "24000/1001". A plain "24" has no slash, so the
  // composition is skipped.
  const size_t slash = rate.find('/');
  if (slash == std::string::npos) {
    logger.Warn(fmt::format("Skipping cpl({}) with invalid edit rate({})", id, rate));
    return std::nullopt;
  }
  auto [numerator, numErr] = atoi(std::string_view(rate).substr(0, slash));
  // The warning shows the value `atoi` fell back to, not the text: "abc/1" logs a numerator of 0.
  // The text itself is in the attached error.
  if (numErr) {
    logger.Warn(fmt::format("Skipping cpl({}) with invalid edit rate numerator({})", id, numerator),
                {{"error", *numErr}});
    return std::nullopt;
  }
  // Takes everything after the first slash, so "24/1/2" leaves "1/2", which is not a number, and
  // the composition is skipped.
  auto [denominator, denErr] = atoi(std::string_view(rate).substr(slash + 1));
  if (denErr) {
    logger.Warn(
        fmt::format("Skipping cpl({}) with invalid edit rate denominator({})", id, denominator),
        {{"error", *denErr}});
    return std::nullopt;
  }
  // Both sides are cast before dividing; 24000/1001 gives about 23.976, where integer division
  // would give 23.
  cpl.Video.FrameRate = static_cast<double>(numerator) / static_cast<double>(denominator);
  return cpl;
}

// "name=value" pairs, escaped, sorted by name and joined with "&".
std::string formEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += "&";
    out += helpers::QueryEscape(k) + "=" + helpers::QueryEscape(v);
  }
  return out;
}

}  // namespace

Client::Client(std::string serverAddr, std::string username, std::string password,
               std::shared_ptr<const helpers::http::Client> http)
    : sms::Client(ServerModel::ServerModelVornLumo4),
      serverAddr_(std::move(serverAddr)),
      username_(std::move(username)),
      password_(std::move(password)),
      http_(std::move(http)) {}

// Sends one request and returns the answer whatever its status; an error from here means that the
// request could not be built or exchanged. `path` is appended directly to the address, so it has
// to begin with a slash.
base::Result<BufferedResponse> Client::invokeAPI(const base::Context& ctx,
                                                 const std::string& method, const std::string& path,
                                                 const std::optional<Payload>& payload) const {
  helpers::http::Body body;
  if (payload) body = helpers::http::Body::Bytes(payload->bytes);
  auto req =
      helpers::http::NewRequest(ctx, method, "http://" + serverAddr_ + path, std::move(body));
  if (!req) {
    return base::Fail(base::Error::New(
        fmt::format("error during creation of http request: {}", req.error().What())));
  }
  // A request without a payload carries no Content-Type.
  if (payload) helpers::http::HeaderSet(req->header, "Content-Type", payload->contentType);
  // Both parts are required: a username with an empty password sends no Authorization header at
  // all.
  if (!username_.empty() && !password_.empty()) {
    helpers::http::HeaderSet(req->header, "Authorization",
                             "Basic " + base::Base64Encode(username_ + ":" + password_));
  }
  auto resp = helpers::http::DoBuffered(*http_, *req);
  if (!resp) {
    return base::Fail(
        base::Error::New(fmt::format("error during http communication: {}", resp.error().What())));
  }
  return resp;
}

// Adds the status check to `invokeAPI`. `notSent` prefixes an error from before an answer arrived,
// `failed` prefixes an answer whose status is not in `ok`. A body that could not be read is not an
// error here: callers that need the body check `bodyError` themselves, and the others succeed on
// the status alone.
base::Result<BufferedResponse> Client::call(const base::Context& ctx, std::string_view notSent,
                                            std::string_view failed, const std::string& method,
                                            const std::string& path, std::initializer_list<int> ok,
                                            const std::optional<Payload>& payload) const {
  auto resp = invokeAPI(ctx, method, path, payload);
  // An empty `notSent` passes the error on unwrapped, as `UpdateShowTemplate` uses it.
  if (!resp) return base::Fail(notSent.empty() ? resp.error() : wrap(notSent, resp.error()));
  if (std::find(ok.begin(), ok.end(), resp->response.status) == ok.end())
    return base::Fail(wrap(failed, util::GetHTTPStatusError(resp->response.status)));
  return resp;
}

// For actions that send no payload and whose answer matters only by its single accepted status;
// the body is dropped.
base::Status Client::post(const base::Context& ctx, std::string_view notSent,
                          std::string_view failed, const std::string& path, int ok) const {
  TREL_TRY(call(ctx, notSent, failed, "POST", path, {ok}));
  return base::Ok();
}

base::Result<ServerInfo> Client::GetInfo(const base::Context& ctx) {
  TREL_TRY_ASSIGN(auto resp, call(ctx, "error invoking about api: ", "about api failed: ", "GET",
                                  "/api/v1/system/about", {200}));
  // Manufacturer and model are fixed here; the answer supplies just the software version and the
  // media blocks.
  ServerInfo info{.Manufacturer = "Vorn", .Model = "Lumo4"};
  auto decode = [&](const Json& j) {
    if (!detail::IsObject(j, "about")) return;
    if (const Json* sms = detail::Member(j, "sms"); sms != nullptr && detail::IsObject(*sms, "sms"))
      info.SoftwareVersion = detail::Text(*sms, "softwareVersion");
    detail::Elements(j, "mediaBlocks", [&](const Json& b) {
      MediaBlockInfo block;
      if (detail::IsObject(b, "mediaBlocks")) {
        block.FirmwareVersion = detail::Text(b, "firmwareVersion");
        block.SerialNumber = detail::Text(b, "serialNumber");
        block.IPAddress = detail::Text(b, "ipAddress");
      }
      // Stands outside the check above, so an entry that gave no fields still adds an empty block
      // and the list keeps its length and order.
      info.MediaBlocks.push_back(std::move(block));
    });
  };
  // Does the work of `decodeBody` by hand because the message is worded differently. The cause
  // goes in as text only.
  base::Status st = resp.bodyError ? base::Status(base::Fail(*resp.bodyError))
                                   : detail::Decode(resp.response.body, decode);
  if (!st) {
    return base::Fail(
        base::Error::New(fmt::format("error decoding about response: {}", st.error().What())));
  }
  return info;
}

base::Result<std::vector<IngestableEntity>> Client::EnumerateIngestableEntities(
    const base::Context& ctx, const helpers::URL& url, const EnumerationOptions&) {
  // The credentials are those held by the `url` argument, for the place to be listed; the client's
  // own go into the request header.
  Ordered request = {{"url", url.String()},
                     {"assetType", "dcp"},
                     {"username", url.User},
                     {"password", url.Password}};
  TREL_TRY_ASSIGN(auto resp,
                  call(ctx, "error invoking enumerate api: ", "enumerate api failed: ", "POST",
                       "/api/v1/ingests/enumerate", {200}, Payload{jsonText(request), kJSON}));
  std::vector<IngestableEntity> out;
  const log::Logger logger = log::Library();
  TREL_TRY(decodeBody(resp, "enumerateResponse", [&](const Json& j) {
    if (!detail::IsObject(j, "enumerateResponse")) return;
    // Errors the server lists are read and dropped, so an answer holding both errors and entities
    // still returns the entities.
    detail::Elements(j, "errors", [](const Json& e) {
      if (!detail::IsObject(e, "errors")) return;
      for (const char* key : {"code", "assetId", "assetPath", "description"})
        (void)detail::Text(e, key);
    });
    detail::Elements(j, "Entities", [&](const Json& e) {
      if (!detail::IsObject(e, "Entities")) return;
      const std::string urlText = detail::Text(e, "url");
      const std::string name = detail::Text(e, "name");
      (void)detail::Text(e, "type");
      const std::string id = detail::Text(e, "id");
      // Collected before the entity's URL is judged, since the results are built only once that
      // URL is known to parse.
      std::vector<std::pair<std::string, std::string>> cpls;
      detail::Elements(e, "cpls", [&](const Json& c) {
        if (detail::IsObject(c, "cpls"))
          cpls.emplace_back(detail::Text(c, "id"), detail::Text(c, "name"));
      });
      auto entityURL = helpers::URL::Parse(urlText);
      if (!entityURL) {
        logger.Error(fmt::format("error parsing entity url({})", urlText),
                     {{"error", entityURL.error()}});
        // Leaves this callback only: the entity is lost with all its compositions, while the
        // entities after it are still handled.
        return;
      }
      // `IngestEntity` reads these two values back as std::string. Storing another type, such as a
      // char pointer, would make them look absent there.
      const AnyMap metadata = {{kEntityIDKey, id}, {kEntityNameKey, name}};
      // Produces one result for each composition, not for each entity: an entity with two valid
      // compositions gives two results with the same URL and metadata.
      for (const auto& [cplID, cplName] : cpls) {
        auto uuid = base::Uuid::Parse(cplID);
        if (!uuid) {
          logger.Warn(fmt::format("Skipping cpl({}) with invalid id", cplID),
                      {{"error", uuid.error()}});
          continue;
        }
        out.push_back({*uuid, std::string(EntityTypeCPL), cplName, *entityURL, metadata});
      }
    });
  }));
  return out;
}

base::Result<IngestID> Client::IngestEntity(const base::Context& ctx,
                                            const IngestableEntity& entity) {
  // Returns a pointer into the entity's metadata, or null both for an absent key and for a value
  // that is not a std::string. Either way the caller gets the "not found" error, before any
  // request is sent.
  auto text = [&](const char* key) -> const std::string* {
    auto it = entity.Metadata.find(key);
    return it != entity.Metadata.end() ? std::any_cast<std::string>(&it->second) : nullptr;
  };
  const std::string* id = text(kEntityIDKey);
  if (id == nullptr)
    return base::Fail(base::Error::New("entity.id metadata not found in ingestable entity"));
  const std::string* name = text(kEntityNameKey);
  if (name == nullptr)
    return base::Fail(base::Error::New("entity.name metadata not found in ingestable entity"));
  // Builds the server's entity again from one result of `EnumerateIngestableEntities`: the
  // metadata gives the entity's id and name, while the CPL part names the single composition
  // wanted.
  Ordered request = {{"ingestableEntity",
                      {{"url", entity.URL.String()},
                       {"name", *name},
                       {"type", "dcp"},
                       {"id", *id},
                       {"CPL", {{"ID", entity.ID.String()}, {"Name", entity.Name}}}}},
                     {"ingestInPlace", false}};
  TREL_TRY_ASSIGN(auto resp,
                  call(ctx, "error invoking ingest api: ", "ingest api failed: ", "POST",
                       "/api/v1/ingests", {200, 201}, Payload{jsonText(request), kJSON}));
  IngestID out;
  TREL_TRY(decodeBody(resp, "ingestResponse", [&](const Json& j) {
    if (detail::IsObject(j, "ingestResponse")) out = detail::Text(j, "ID");
  }));
  return out;
}

// Posts to the same path as `IngestEntity`, told apart by the content type, and sends the text
// unaltered. The entity type is ignored, 200 is the sole accepted status, and no ingest id is read
// from the answer.
base::Status Client::IngestXML(const base::Context& ctx, const EntityType&,
                               const std::string& text) {
  TREL_TRY(call(ctx, "error invoking ingest api: ", "ingest api failed: ", "POST",
                "/api/v1/ingests", {200}, Payload{text, "application/xml"}));
  return base::Ok();
}

base::Result<IngestStatus> Client::GetIngestStatus(const base::Context& ctx, const IngestID& id) {
  TREL_TRY_ASSIGN(auto resp, call(ctx, "error invoking ingests api: ", "initiating ingest failed: ",
                                  "GET", "/api/v1/ingests?id=" + id, {200}));
  // The query asks the server for one id, so the first entry of the answer is returned. An empty
  // list becomes a "not found" error and not an unknown state.
  std::vector<IngestStatus> found;
  TREL_TRY(decodeBody(resp, "ingestStatusResponse", [&](const Json& j) {
    if (!detail::IsObject(j, "ingestStatusResponse")) return;
    detail::Elements(j, "ingests", [&](const Json& e) {
      // Starts as unknown with no progress, and a status text missing from the table leaves it so.
      // Several server states share one result: copying, verifying and verification_pending all
      // count as ingesting.
      IngestStatus status{.Progress = 0, .State = std::string(IngestStateUnknown)};
      if (detail::IsObject(e, "ingests")) {
        (void)detail::Text(e, "id");
        static const std::map<std::string, std::string_view, std::less<>> kStates = {
            {"queued", IngestStateWaiting},      {"copying", IngestStateIngesting},
            {"verifying", IngestStateIngesting}, {"verification_pending", IngestStateIngesting},
            {"succeeded", IngestStateIngested},  {"suspended", IngestStateSuspended},
            {"cancelled", IngestStateCancelled}, {"failed", IngestStateFailed},
        };
        // The match is exact in case, unlike the playback state in `GetPlaybackStatus`.
        auto state = kStates.find(detail::Text(e, "status"));
        if (state != kStates.end()) status.State = std::string(state->second);
        const uint64_t total = detail::Uint64(e, "bytesTotal");
        const uint64_t done = detail::Uint64(e, "bytesCompleted");
        // 128 bits: the product must not wrap for counts past 1.8e17 bytes.
        if (total > 0) {
          const unsigned __int128 percent = static_cast<unsigned __int128>(done) * 100 / total;
          // Limited before narrowing to 32 bits: 300 of 200 bytes is 150 percent and is reported
          // as 100, while 1 of 3 gives 33. A total of 0 never gets here, which avoids dividing by
          // zero and leaves the progress at 0.
          status.Progress = static_cast<uint32_t>(std::min<unsigned __int128>(percent, 100));
        }
      }
      found.push_back(std::move(status));
    });
  }));
  if (found.empty())
    return base::Fail(base::Error::New(fmt::format("ingest with id {} not found", id)));
  return found.front();
}

base::Status Client::ControlIngest(const base::Context& ctx, IngestControl control,
                                   const IngestID& id) {
  struct Verb {
    std::string_view notSent, failed, path;
    int ok;
  };
  static const std::map<IngestControl, Verb> kVerbs = {
      {IngestControl::Cancel,
       {"error invoking ingest cancel api: ", "cancelling ingest failed: ", "/cancel", 200}},
      {IngestControl::Suspend,
       {"error invoking ingest pause api: ", "suspending ingest failed: ", "/suspend", 200}},
      {IngestControl::Resume,
       {"error invoking ingest pause api: ", "resuming ingest failed: ", "/resume", 202}},
  };
  const Verb& verb = kVerbs.at(control);
  return post(ctx, verb.notSent, verb.failed, "/api/v1/ingests/" + id + std::string(verb.path),
              verb.ok);
}

// Serves two log sources whose paths and parameter names differ. Another source fails before any
// request is made.
base::Result<FetchLogResult> Client::FetchLog(const base::Context& ctx,
                                              const FetchLogParams& params) {
  const std::string start = base::FormatRFC3339UTC(params.StartTime);
  const std::string end = base::FormatRFC3339UTC(params.EndTime);
  std::string path;
  const bool security = params.Source == LogSource::LogSourceSM;
  if (security) {
    // The pairs leave in name order, so "end-timestamp" comes before "start-timestamp" in the
    // query whatever the order here.
    path =
        "/api/v1/logs/security?" + formEncode({{"start-timestamp", start}, {"end-timestamp", end}});
  } else if (params.Source == LogSource::LogSourceSMS) {
    path = "/api/v1/logs/server?" +
           formEncode({{"since", start}, {"until", end}, {"services", "sms"}});
  } else {
    return base::Fail(base::Error::New(
        fmt::format("fetch log implemented only for SM & SMS source, unsupported source {}",
                    static_cast<int>(params.Source))));
  }
  TREL_TRY_ASSIGN(auto resp, call(ctx, "error invoking log api: ", "log api failed: ", "GET", path,
                                  {200, 206}));
  // An unreadable body is an error, so a log cut off in transfer is not returned as if it were a
  // partial one.
  if (resp.bodyError) return base::Fail(wrap("error reading log: ", *resp.bodyError));
  // The status 206 marks the log as partial for the security source only; a server log answered
  // with 206 is returned with `Partial` false.
  return FetchLogResult{.Log = std::move(resp.response.body),
                        .Partial = security && resp.response.status == 206};
}

base::Result<std::vector<CPLInfo>> Client::ListCPLs(const base::Context& ctx) {
  TREL_TRY_ASSIGN(auto resp, call(ctx, "error invoking get cpls api: ", "get cpls api failed: ",
                                  "GET", "/api/v1/media/cpls", {200, 204}));
  // Has to come before decoding, as a 204 answer has no body to parse. The caller can thus tell
  // "no content", an error, from a 200 with an empty list, which gives an empty vector.
  if (resp.response.status == 204) return base::Fail(ErrNoContent);
  std::vector<CPLInfo> out;
  const log::Logger logger = log::Library();
  TREL_TRY(decodeBody(resp, "cplsResponse", [&](const Json& j) {
    if (!detail::IsObject(j, "cplsResponse")) return;
    detail::Elements(j, "cpls", [&](const Json& c) {
      // Compositions that cannot be described are left out, so the result may be shorter than the
      // server's list.
      if (auto cpl = cplFromJSON(c, logger)) out.push_back(std::move(*cpl));
    });
  }));
  return out;
}

base::Result<PlaybackStatus> Client::GetPlaybackStatus(const base::Context& ctx) {
  TREL_TRY_ASSIGN(
      auto resp, call(ctx, "error invoking get playback status api: ",
                      "get playback status api failed: ", "GET", "/api/v1/playback/status", {200}));
  PlaybackStatus out;
  TREL_TRY(decodeBody(resp, "playbackStatusResponse", [&](const Json& j) {
    if (!detail::IsObject(j, "playbackStatusResponse")) return;
    out.ShowID = detail::Text(j, "showId");
    const std::string state = detail::Text(j, "playbackState");
    out.ShowDuration = wholeSeconds(detail::Float(j, "totalDuration"), "totalDuration");
    if (const Json* pos = detail::Member(j, "playbackPosition");
        pos != nullptr && detail::IsObject(*pos, "playbackPosition")) {
      out.ShowPosition = wholeSeconds(detail::Float(*pos, "showPosition"), "showPosition");
      out.CPLID = detail::Text(*pos, "cplId");
    }
    static const std::map<std::string, PlaybackState, std::less<>> kStates = {
        {"playing", PlaybackState::PlaybackStatePlaying},
        {"paused", PlaybackState::PlaybackStatePaused},
        {"stopped", PlaybackState::PlaybackStateStopped},
    };
    if (auto it = kStates.find(base::ToLower(state)); it != kStates.end()) {
      out.State = it->second;
    } else {
      out.State = PlaybackState::PlaybackStateUnknown;
      out.StateDetail = state;
    }
  }));
  return out;
}

// The request does not mention `type`: the same archive is downloaded for each type, and the type
// then selects the members inside it.
base::Result<std::vector<std::string>> Client::GetCertificates(const base::Context& ctx,
                                                               CertificateType type) {
  TREL_TRY_ASSIGN(
      auto resp, call(ctx, "error invoking get certificates api: ", "get certificates api failed: ",
                      "GET", "/api/v1/system/mediablock/certificates", {200}));
  // Checked first so that a download that broke off is reported as such and not as a damaged zip.
  if (resp.bodyError) return base::Fail(wrap("error downloading certificates: ", *resp.bodyError));
  return detail::CertificatesFromZip(resp.response.body, type);
}

base::Result<ShowTemplate> Client::GetShowTemplate(const base::Context& ctx) {
  auto resp = invokeAPI(ctx, "GET", "/api/v1/media/template");
  if (!resp) return base::Fail(wrap("error invoking get template api: ", resp.error()));
  ShowTemplate out;
  TREL_TRY(decodeBody(*resp, "ShowTemplate", [&](const Json& j) {
    if (!detail::IsObject(j, "ShowTemplate")) return;
    detail::Elements(j, "templates", [&](const Json& t) {
      Template tmpl;
      if (detail::IsObject(t, "templates")) {
        tmpl.id = detail::Text(t, "id");
        tmpl.name = detail::Text(t, "name");
        tmpl.showId = detail::Text(t, "showId");
      }
      // An entry that gave no fields is still added as an empty template, so positions match the
      // server's list.
      out.templates.push_back(std::move(tmpl));
    });
  }));
  return out;
}

base::Status Client::SetShowTemplate(const base::Context& ctx, const ShowTemplate& showTemplate) {
  // Made an array explicitly: with no templates the body must hold [] and a default JSON value
  // would be null.
  Ordered templates = Ordered::array();
  for (const Template& t : showTemplate.templates)
    templates.push_back({{"id", t.id}, {"name", t.name}, {"showId", t.showId}});
  // Uses the same keys that `GetShowTemplate` reads, so a fetched value can be changed and sent
  // back.
  Ordered body = {{"templates", templates}};
  TREL_TRY(call(ctx, "error invoking set template show api: ", "setting show template api failed: ",
                "POST", "/api/v1/media/template", {200}, Payload{jsonText(body), kJSON}));
  return base::Ok();
}

base::Status Client::UpdateShowTemplate(const base::Context& ctx, const std::string& templateID,
                                        const std::string& showID) {
  // The name sent is the same for any `templateID`; only the show id varies.
  Ordered body = {{"name", "main template"}, {"showId", showID}};
  TREL_TRY(call(ctx, "", "api to update the show template failed: ", "PUT",
                "/api/v1/media/template/" + templateID, {200}, Payload{jsonText(body), kJSON}));
  return base::Ok();
}

base::Status Client::DeleteShowTemplate(const base::Context& ctx, const std::string& templateID) {
  TREL_TRY(call(ctx, "error invoking delete template api: ",
                "api failed while deleting the show template : ", "DELETE",
                "/api/v1/media/template/" + templateID, {200}));
  return base::Ok();
}

// Makes no request, so a wrong address or wrong credentials first show up in a later call.
base::Result<ClientPtr> NewClient(const base::Context&, const std::string& serverAddr,
                                  const Options& options) {
  // An absent option becomes empty text, and with either credential empty `invokeAPI` sends no
  // Authorization header.
  auto value = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() ? it->second : std::string();
  };
  return ClientPtr(new Client(serverAddr, value("username"), value("password")));
}

const DriverRow& Row() {
  static const DriverRow row{ServerModel::ServerModelVornLumo4, "Vorn Lumo4",
                             PageHolds("<title>Vorn Lumo</title>"), NewClient};
  return row;
}

}  // namespace trel::sms::lumo4
