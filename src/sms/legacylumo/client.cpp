#include "sms/legacylumo/client.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "base/path.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "config/deployment.hpp"
#include "helpers/http/buffered.hpp"
#include "helpers/http/client.hpp"
#include "log/logger.hpp"
#include "sms/legacylumo/templates.hpp"
#include "sms/util/util.hpp"
#include "soap/client.hpp"

namespace trel::sms::legacylumo {

namespace {

namespace http = helpers::http;
using soap::Element;
using soap::Pair;
using soap::Value;

// Error text that makes ingestDCP try again through IngestTitles; it is matched as a substring
// because other text is put in front of it on the way.
constexpr std::string_view kDivideByZero = "Attempted to divide by zero.";
constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The result has at least one element: an empty text gives one empty string, and "a,,b" gives "a",
// "" and "b". serverIPOf relies on this when it takes the first element without a check.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    size_t at = text.find(sep, from);
    // npos as a length means up to the end, so the last piece needs no branch of its own.
    out.emplace_back(text.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Numbers and booleans as the server writes them: blanks around them ignored, nothing meaning 0.
base::Result<double> xmlFloat(const Element& e) {
  std::string text(base::TrimSpace(e.Text()));
  if (text.empty()) return 0.0;
  return util::ParseFloat(text);
}

base::Result<bool> xmlBool(const Element& e) {
  std::string text(base::TrimSpace(e.Text()));
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "false" ||
      text == "FALSE" || text == "False") {
    return false;
  }
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  return base::Fail(
      base::Error::New(fmt::format("strconv.ParseBool: parsing \"{}\": invalid syntax", text)));
}

// Drops an optional port: "host:8080" gives "host". The SOAP services are then reached on the
// default HTTP port, and callAPI takes its port from the API table. More than one colon is
// refused, which rules out IPv6 literals.
base::Result<std::string> serverIPOf(const std::string& serverAddr) {
  std::vector<std::string> parts = split(serverAddr, ':');
  if (parts.size() > 2) {
    return base::Fail(
        base::Error::New(fmt::format("error finding ip in the server address {}", serverAddr)));
  }
  return parts[0];
}

base::Result<std::unique_ptr<soap::Client>> createService(
    const std::string& ip, std::string_view path, std::shared_ptr<const http::Client> httpClient) {
  std::string endpoint = "http://" + ip + std::string(path) + "?WSDL";
  log::Library().Debug("service endpoint: " + endpoint);
  auto service = soap::SoapClientWithConfig(endpoint, std::move(httpClient), soap::Config{});
  if (!service) {
    return base::Fail(
        base::Errorf("error creating service from endpoint {}: {}", endpoint, service.error()));
  }
  return std::move(*service);
}

// A call of the setup or Marlo service; its parameter elements are named as the server's
// descriptions name them.
base::Result<soap::Response> makeRequest(const base::Context& ctx, const std::string& operation,
                                         Value params, soap::Client& service) {
  auto resp = service.CallContext(ctx, operation, std::move(params));
  // handleRequestErr later looks for an expired deadline in this error, so the cause must stay
  // reachable behind the added prefix.
  if (!resp) return base::Fail(base::Errorf("error making request: {}", resp.error()));
  return resp;
}

// Sorts a failed answer into three messages: a SOAP fault about missing certificates, another SOAP
// fault, or an answer that could not be decoded. The original text is kept in each, which
// ingestDCP needs because it searches the message for kDivideByZero.
base::Error handleResponseUnmarshalErr(const base::Error& err) {
  if (base::As<soap::Fault>(err) != nullptr) {
    if (contains(err.What(), "no certificates installed")) {
      return base::Errorf("certificate not available: {}", err);
    }
    return base::Errorf("error as fault occurred: {}", err);
  }
  return base::Errorf("error unmarshalling response: {}", err);
}

base::Status unmarshal(const soap::Response& resp, const soap::Decoder& decode) {
  if (base::Status st = resp.Unmarshal(decode); !st) {
    return base::Fail(handleResponseUnmarshalErr(st.error()));
  }
  return base::Ok();
}

// For calls whose answer holds nothing to read. The answer still has to pass through unmarshal,
// since that is where a SOAP fault in it turns into an error.
base::Status ignoreAnswer(const Element&) { return base::Ok(); }

// A call and the decoding of its answer, either failure giving the error.
base::Status callAndRead(const base::Context& ctx, const std::string& operation, Value params,
                         soap::Client& service, const soap::Decoder& decode) {
  TREL_TRY_ASSIGN(soap::Response resp, makeRequest(ctx, operation, std::move(params), service));
  return unmarshal(resp, decode);
}

// Keeps two outcomes apart: false means that the ping was answered with something other than
// exactly "4,", comma included, while a ping that failed is an error. NewClientContext and
// handleRequestErr word the two differently.
base::Result<bool> isOnline(const base::Context& ctx, const std::string& ip,
                            soap::Client& setupService) {
  std::string result;
  base::Status st = callAndRead(ctx, "PingIPAddress", soap::Params{{"ipaddress", ip}}, setupService,
                                [&](const Element& r) {
                                  result = r.Child("PingIPAddressResult").Text();
                                  return base::Ok();
                                });
  if (!st) return base::Fail(base::Errorf("error pinging server address {}: {}", ip, st.error()));
  log::Library().Debug("ping response: " + result);
  return result == "4,";
}

// Follows the pattern of isOnline: a failed call is an error, and a state other than exactly
// "Running" gives false. The raw state goes to the debug log, as the caller sees just the boolean.
base::Result<bool> isMarloRunning(const base::Context& ctx, soap::Client& marloService) {
  std::string state;
  base::Status st =
      callAndRead(ctx, "GetMarloState", soap::Params{}, marloService, [&](const Element& r) {
        state = r.Child("GetMarloStateResult").Text();
        return base::Ok();
      });
  if (!st) return base::Fail(base::Errorf("error fetching marlo state: {}", st.error()));
  log::Library().Debug("marlo state response: " + state);
  return state == "Running";
}

// Go's net.Error time-outs: the deadline of the caller's context or of the client, and a
// transfer that timed out on its own.
bool isTimeout(const base::Error& err) {
  return base::Is(err, base::ErrDeadlineExceeded) || contains(err.What(), "i/o timeout");
}

// One title of a GetIngestableTitles answer. The fields stay as the text received because
// ingestTitles sends them back unchanged; EnumerateIngestableEntities is the place that requires
// both ids to be UUIDs.
struct IngestableTitle {
  std::string Name, Id, PackageId, Path, Description, IsIngested;
};

// Takes the URL by value and clears the copy, so the caller's URL keeps its credentials. They go
// to the server as separate userName and password parameters and stay out of the path.
helpers::URL withoutCredentials(helpers::URL url) {
  url.User.clear();
  url.Password.clear();
  url.HasPassword = false;
  return url;
}

// The URL of a title: its Path when that is a URL of its own, else the Path below the source's
// path; either way with the source's credentials.
helpers::URL titleURL(const helpers::URL& source, const std::string& path) {
  auto parsed = helpers::URL::Parse(path);
  helpers::URL url = source;
  if (parsed) {
    url = *parsed;
  } else {
    // The slash in front keeps the joined path absolute even when the source has no path.
    url.Path = base::JoinPath("/" + source.Path, path);
    // Puts the final slash back if joining dropped it, so a title path that ends in a slash still
    // does so in the URL.
    if (path.ends_with('/') && !url.Path.ends_with('/')) url.Path += '/';
  }
  // These replace whatever credentials a parsed title URL brought along.
  url.User = source.User;
  url.Password = source.Password;
  url.HasPassword = source.HasPassword;
  return url;
}

base::Duration lengthOf(int64_t frames, double fps) {
  // The negated comparison is true for NaN as well, so a rate that is zero, negative, NaN or
  // infinite gives a zero length. Otherwise the length is cut to whole seconds: 1000 frames at 24
  // last 41.67 seconds and give 41.
  if (!(fps > 0) || !std::isfinite(fps)) return base::Duration{0};
  double seconds = std::trunc(static_cast<double>(frames) / fps);
  // A signed 64-bit count of nanoseconds ends near 9.22e9 seconds, so the bound sits just below
  // that; an infinite quotient from a tiny rate fails the test too.
  if (!(std::fabs(seconds) < 9.2e9)) return base::Duration{0};  // no nanosecond count holds it
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

// A composition as the catalogue and the asset service describe it; nullopt (logged) when its
// id is not a UUID.
base::Result<std::optional<CPLInfo>> cplInfo(const std::string& id, const Element& e) {
  CPLInfo info;
  Element picture = e.Child("MediaFormat").Child("PictureFormat");
  // A flag or number that cannot be read is an error and ends the caller's whole listing, whereas
  // a bad id merely skips this entry. Since the values are read before the id is parsed, an entry
  // with both problems fails.
  TREL_TRY_ASSIGN(info.IsEncrypted, xmlBool(e.Child("HasKey")));
  TREL_TRY_ASSIGN(info.Video.FrameRate, xmlFloat(picture.Child("FPS")));
  TREL_TRY_ASSIGN(int64_t frames, picture.Child("Frames").Int());
  auto uuid = base::Uuid::Parse(id);
  if (!uuid) {
    log::Library().Warn("skipping cpl whose id is not a uuid",
                        {{"id", id}, {"error", uuid.error()}});
    // This is success with nothing in it: the callers test the optional and go on to the next
    // entry.
    return std::optional<CPLInfo>();
  }
  info.ID = *uuid;
  info.ContentTitleText = e.Child("Name").Text();
  info.Video.EssenceType = picture.Child("EssenceType").Text();
  info.Duration = lengthOf(frames, info.Video.FrameRate);
  return std::optional<CPLInfo>(std::move(info));
}

// Cuts to a whole percentage from 0 to 100, so 62.5 gives 62. The range is tested before the cast
// because converting a negative, NaN or too large double to an unsigned integer is undefined.
uint32_t percent(double average) {
  if (!(average > 0)) return 0;  // NaN included
  return average >= 100 ? 100 : static_cast<uint32_t>(average);
}

// Matching is exact and case-sensitive. For a state not listed here, GetPlaybackStatus keeps the
// server's own word in StateDetail, so nothing is lost by the mapping to Unknown.
PlaybackState playbackState(std::string_view state) {
  if (state == "PLAYING") return PlaybackState::PlaybackStatePlaying;
  if (state == "PAUSED") return PlaybackState::PlaybackStatePaused;
  if (state == "STOPPED") return PlaybackState::PlaybackStateStopped;
  return PlaybackState::PlaybackStateUnknown;
}

class LegacyLumoClient final : public sms::Client {
 public:
  LegacyLumoClient(std::string serverIP, std::shared_ptr<const http::Client> httpClient,
                   std::unique_ptr<soap::Client> marloService,
                   std::unique_ptr<soap::Client> setupService, Settings settings)
      : sms::Client(ServerModel::ServerModelVornLegacyLumo),
        serverIP_(std::move(serverIP)),
        httpClient_(std::move(httpClient)),
        marloService_(std::move(marloService)),
        setupService_(std::move(setupService)),
        api_(config::GetDeployment().LegacyLumoAssetNamespace,
             config::GetDeployment().LegacyLumoWsNamespace),
        settings_(settings) {}

  void SetServerInfo(ServerInfo info) { serverInfo_ = std::move(info); }

  base::Result<std::vector<IngestableEntity>> EnumerateIngestableEntities(
      const base::Context& ctx, const helpers::URL& url, const EnumerationOptions& opts) override;
  base::Result<FetchLogResult> FetchLog(const base::Context& ctx,
                                        const FetchLogParams& params) override;
  base::Result<std::vector<std::string>> GetCertificates(const base::Context& ctx,
                                                         CertificateType type) override;
  base::Result<ServerInfo> GetInfo(const base::Context& ctx) override;
  base::Result<IngestStatus> GetIngestStatus(const base::Context& ctx, const IngestID& id) override;
  base::Result<PlaybackStatus> GetPlaybackStatus(const base::Context& ctx) override;
  base::Result<IngestID> IngestEntity(const base::Context& ctx,
                                      const IngestableEntity& entity) override;
  base::Status IngestXML(const base::Context& ctx, const EntityType& type,
                         const std::string& text) override;
  base::Result<std::vector<CPLInfo>> ListCPLs(const base::Context& ctx) override;

 protected:
  // One call per job of the identifier, in order; the first failure ends it.
  base::Status ControlIngest(const base::Context& ctx, IngestControl control,
                             const IngestID& id) override;

 private:
  base::Status callAPI(const base::Context& ctx, std::string_view name, const APIParams& params,
                       const BodyDecoder& decode);
  base::Error handleRequestErr(const base::Error& err);
  // A Marlo call that changes or reports ingests, its failure sorted by handleRequestErr.
  base::Result<soap::Response> marloCall(const base::Context& ctx, const std::string& operation,
                                         Value params);
  base::Result<std::vector<IngestableTitle>> getIngestableTitles(const base::Context& ctx,
                                                                 const std::string& path,
                                                                 const std::string& userName,
                                                                 const std::string& password);
  base::Result<IngestID> ingestDCP(const base::Context& ctx, const helpers::URL& url);
  base::Result<IngestID> ingestTitles(const base::Context& ctx, const std::string& path,
                                      const std::string& userName, const std::string& password);
  base::Result<std::vector<CPLInfo>> catalogueCPLs(const base::Context& ctx);
  base::Result<std::vector<CPLInfo>> assetServiceCPLs(const base::Context& ctx);

  std::string serverIP_;
  std::shared_ptr<const http::Client> httpClient_;
  std::unique_ptr<soap::Client> marloService_;
  std::unique_ptr<soap::Client> setupService_;
  // Filled by NewClientContext after construction and before the client is handed out. ListCPLs
  // reads the software version from it; while it is empty, that choice falls on the asset service.
  ServerInfo serverInfo_;
  APITable api_;
  Settings settings_;
};

// Finds port, path and SOAP action by the call's name, builds the body from `params`, posts it and
// lets `decode` read the answer. Each failing stage has its own message prefix. The HTTP status is
// not looked at, which lets a SOAP fault, sent with status 500 under SOAP 1.1, reach DecodeAnswer
// like other answers.
base::Status LegacyLumoClient::callAPI(const base::Context& ctx, std::string_view name,
                                       const APIParams& params, const BodyDecoder& decode) {
  const APIEntry* entry = api_.Find(name);
  if (entry == nullptr) return base::Fail(base::Error::New(fmt::format("api {} not found", name)));
  auto body = BuildRequest(*entry, params);
  if (!body) return base::Fail(base::Errorf("error constructing request: {}", body.error()));
  auto req = http::NewRequest(ctx, "POST",
                              fmt::format("http://{}:{}{}", serverIP_, entry->port, entry->path),
                              http::Body::Bytes(std::move(*body)));
  if (!req) return base::Fail(base::Errorf("error creating new request: {}", req.error()));
  req->header["Content-Type"] = {"text/xml"};
  req->header["SOAPAction"] = {entry->action};
  auto resp = http::DoBuffered(*httpClient_, *req);
  if (!resp) return base::Fail(base::Errorf("error making request: {}", resp.error()));
  // A request that got its response can still fail while the body is read, and DoBuffered reports
  // that apart from its own failure. Calls on kMAMPort word this case differently from the rest.
  if (resp->bodyError) {
    if (entry->port == kMAMPort) {
      return base::Fail(base::Errorf("error in response {}", *resp->bodyError));
    }
    return base::Fail(base::Errorf("error decoding response xml: {}", *resp->bodyError));
  }
  return DecodeAnswer(resp->response.body, decode);
}

// Picks the most telling error for a failed Marlo call by pinging the server once. A time-out is
// returned as it is, without a ping. Otherwise the outcome is the original error when the server
// is online, a plain offline message when it is not, or the ping's own error when the ping fails.
base::Error LegacyLumoClient::handleRequestErr(const base::Error& err) {
  if (isTimeout(err)) return err;
  // The ping runs on a fresh background context, because the caller's may have ended already and
  // would make it fail at once. The onlineCheckTimeout setting bounds the extra wait, and the
  // context is cancelled before the result is examined, so each return path has released it.
  auto [checkCtx, cancel] =
      base::WithTimeout(base::Context::Background(), settings_.onlineCheckTimeout);
  auto online = isOnline(checkCtx, serverIP_, *setupService_);
  cancel();
  if (!online) return base::Errorf("error fetching server online status: {}", online.error());
  if (*online) return err;  // already "error making request: <the call's error>"
  return base::Error::New("request failed as server is offline");
}

base::Result<soap::Response> LegacyLumoClient::marloCall(const base::Context& ctx,
                                                         const std::string& operation,
                                                         Value params) {
  auto resp = makeRequest(ctx, operation, std::move(params), *marloService_);
  // Just a call that did not go through is checked with a ping. A fault inside an answer shows
  // later, in unmarshal, and does not pass through handleRequestErr.
  if (!resp) return base::Fail(handleRequestErr(resp.error()));
  return resp;
}

// Builds its result afresh from the server on each call and leaves serverInfo_ alone, so asking
// again does not change the route that ListCPLs takes.
base::Result<ServerInfo> LegacyLumoClient::GetInfo(const base::Context& ctx) {
  ServerInfo info;
  base::Status st = callAPI(ctx, "GetPlayerInfo", {}, [&](const Element& body) {
    Element r = body.Child("GetPlayerInfoResponse").Child("GetPlayerInfoResult");
    Element oem = r.Child("OEM");
    info.Manufacturer = oem.Child("Branding").Child("Make").Text();
    info.Model = oem.Child("Branding").Child("Model").Text();
    info.SoftwareVersion = r.Child("SoftwareVersion").Text();
    // One media block is reported, known by the player's serial number alone; its other two fields
    // stay blank.
    info.MediaBlocks = {MediaBlockInfo{"", r.Child("SerialNumber").Text(), ""}};
    info.Misc = {{"hardwareVersion", oem.Child("Hardware").Child("Version").Text()}};
    return base::Ok();
  });
  if (!st) return base::Fail(base::Errorf("error getting player info: {}", st.error()));
  return info;
}

base::Result<std::vector<IngestableTitle>> LegacyLumoClient::getIngestableTitles(
    const base::Context& ctx, const std::string& path, const std::string& userName,
    const std::string& password) {
  std::vector<IngestableTitle> titles;
  // Goes through callAndRead and not marloCall, so a failure here comes back without the online
  // check.
  TREL_TRY(callAndRead(
      ctx, "GetIngestableTitles",
      Value::List{Pair("path", path), Pair("userName", userName), Pair("password", password)},
      *marloService_, [&](const Element& r) {
        for (const Element& t : r.Child("GetIngestableTitlesResult").Children("IngestableTitle")) {
          // The values are matched to the members by position. All six are strings, so a swapped
          // pair would compile and put values in the wrong fields.
          titles.push_back({t.Child("Name").Text(), t.Child("Id").Text(),
                            t.Child("PackageId").Text(), t.Child("Path").Text(),
                            t.Child("Description").Text(), t.Child("IsIngested").Text()});
        }
        return base::Ok();
      }));
  return titles;
}

base::Result<std::vector<IngestableEntity>> LegacyLumoClient::EnumerateIngestableEntities(
    const base::Context& ctx, const helpers::URL& url, const EnumerationOptions&) {
  TREL_TRY_ASSIGN(auto titles, getIngestableTitles(ctx, withoutCredentials(url).String(), url.User,
                                                   url.Password));
  std::vector<IngestableEntity> entities;
  for (const IngestableTitle& t : titles) {
    auto id = base::Uuid::Parse(t.Id);
    auto packageID = base::Uuid::Parse(t.PackageId);
    // An entity needs both ids as UUIDs. A title lacking one is left out with a warning that
    // carries the first parse error, and the rest of the list is still returned.
    if (!id || !packageID) {
      log::Library().Warn("skipping ingestable title whose id is not a uuid",
                          {{"name", t.Name},
                           {"id", t.Id},
                           {"packageId", t.PackageId},
                           {"error", id ? packageID.error() : id.error()}});
      continue;
    }
    // The URL gets the source's credentials back through titleURL, because IngestEntity later
    // receives nothing but the entity and takes user name and password from that URL.
    entities.push_back(IngestableEntity{*id,
                                        EntityType(EntityTypeDCP),
                                        t.Name,
                                        titleURL(url, t.Path),
                                        {{kPackageIDKey, *packageID},
                                         {kIsIngestedKey, t.IsIngested},
                                         {kDescriptionKey, t.Description}}});
  }
  return entities;
}

// Reads the guid children of the result element `result` of an ingest answer.
soap::Decoder guidsOf(std::string_view result, std::vector<std::string>& guids) {
  // The decoder keeps a view of `result` and a reference to `guids`, so both must outlive it. The
  // callers pass a string literal and a local vector and decode at once.
  return [result, &guids](const Element& r) {
    for (const Element& g : r.Child(result).Children("guid")) guids.push_back(g.Text());
    return base::Ok();
  };
}

// Two guids "a" and "b" become the id "a,b", which GetIngestStatus and eachJob split again at the
// comma. An empty list is an error, since an ingest without a job could not be followed or
// cancelled.
base::Result<IngestID> ingestIDOf(const std::vector<std::string>& guids) {
  if (guids.empty()) {
    return base::Fail(base::Error::New("error in Ingest API call: response GUID list is empty"));
  }
  return join(guids, ",");
}

base::Result<IngestID> LegacyLumoClient::IngestEntity(const base::Context& ctx,
                                                      const IngestableEntity& entity) {
  if (entity.Type != EntityTypeDCP) {
    return base::Fail(
        base::Error::New(fmt::format("unsupported ingest entity type {}", entity.Type)));
  }
  return ingestDCP(ctx, entity.URL);
}

base::Result<IngestID> LegacyLumoClient::ingestDCP(const base::Context& ctx,
                                                   const helpers::URL& url) {
  const std::string path = withoutCredentials(url).String();
  TREL_TRY_ASSIGN(soap::Response resp,
                  marloCall(ctx, "Ingest",
                            Value::List{Pair("path", path), Pair("userName", url.User),
                                        Pair("password", url.Password)}));
  std::vector<std::string> guids;
  if (base::Status st = unmarshal(resp, guidsOf("IngestResult", guids)); !st) {
    const std::string& text = st.error().What();
    log::Library().Debug("response.Unmarshal " + text);
    // Just this one error text leads to the fallback; a different failure of the answer is
    // returned as it is. A call that never got an answer has already returned from marloCall
    // above. The fallback reuses the same path and credentials.
    if (!contains(text, kDivideByZero)) return base::Fail(st.error());
    log::Library().Warn(
        fmt::format("error in Ingest API call: \"{}\": falling back to IngestTitles API", text));
    return ingestTitles(ctx, path, url.User, url.Password);
  }
  return ingestIDOf(guids);
}

// Does in two calls what Ingest does in one: it lists the titles at `path`, then sends that list
// back to be ingested. Each title returns with the six values the server gave for it, IsIngested
// among them, and none is filtered out here. When no titles are found, the request still goes out
// with an empty list.
base::Result<IngestID> LegacyLumoClient::ingestTitles(const base::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& userName,
                                                      const std::string& password) {
  TREL_TRY_ASSIGN(auto titles, getIngestableTitles(ctx, path, userName, password));
  Value::List list;
  for (const IngestableTitle& t : titles) {
    list.push_back(
        Pair("IngestableTitle",
             Value::List{Pair("Name", t.Name), Pair("Id", t.Id), Pair("PackageId", t.PackageId),
                         Pair("Path", t.Path), Pair("IsIngested", t.IsIngested),
                         Pair("Description", t.Description)}));
  }
  TREL_TRY_ASSIGN(soap::Response resp,
                  marloCall(ctx, "IngestTitles",
                            Value::List{Pair("ingestableTitles", std::move(list)),
                                        Pair("userName", userName), Pair("password", password)}));
  std::vector<std::string> guids;
  TREL_TRY(unmarshal(resp, guidsOf("IngestTitlesResult", guids)));
  return ingestIDOf(guids);
}

base::Status LegacyLumoClient::IngestXML(const base::Context& ctx, const EntityType& type,
                                         const std::string& text) {
  if (type == EntityTypeKDM) {
    std::string_view key = text;
    // A UTF-8 byte order mark is three bytes ahead of the XML; it is dropped so that the key text
    // starts with the document itself. Working on a view leaves `text` untouched until the
    // parameter is built.
    if (key.starts_with(kByteOrderMark)) key.remove_prefix(kByteOrderMark.size());
    TREL_TRY_ASSIGN(soap::Response resp,
                    marloCall(ctx, "IngestKey", soap::Params{{"keyEssence", std::string(key)}}));
    return unmarshal(resp, ignoreAnswer);
  }
  if (type == EntityTypeSPL) {
    // The request writes every value as character data, line ends included, so the playlist
    // reaches the server as text.
    base::Status st =
        callAPI(ctx, "SaveAssetXml", {{"assetType", "SPL"}, {"assetXml", text}}, ignoreAnswer);
    if (!st) return base::Fail(base::Errorf("error saving asset xml: {}", st.error()));
    return base::Ok();
  }
  return base::Fail(base::Error::New(fmt::format("unsupported entitye type {}", type)));
}

// Condenses the jobs of one ingest into a single status. With one job Completed and another at
// Progress 50 and VerificationProgress 0, the sum is 200 + 50 = 250; divided by 2 * 2 it gives
// 62.5, reported as 62.
base::Result<IngestStatus> LegacyLumoClient::GetIngestStatus(const base::Context& ctx,
                                                             const IngestID& id) {
  Value::List jobIds;
  for (const std::string& guid : split(id, ',')) jobIds.push_back(Pair("guid", guid));
  TREL_TRY_ASSIGN(soap::Response resp,
                  marloCall(ctx, "GetJobsByIds", soap::Params{{"jobIds", std::move(jobIds)}}));
  IngestStatus status{0, IngestState(IngestStateIngesting)};
  double sum = 0;
  size_t jobs = 0;
  TREL_TRY(unmarshal(resp, [&](const Element& r) -> base::Status {
    for (const Element& job : r.Child("GetJobsByIdsResult").Children("JobInfo")) {
      std::string state = job.Child("Status").Text();
      TREL_TRY_ASSIGN(double progress, xmlFloat(job.Child("Progress")));
      TREL_TRY_ASSIGN(double verification, xmlFloat(job.Child("VerificationProgress")));
      // Each job may overwrite the state, so when one is cancelled and another suspended, the
      // later one in the answer decides. Other job states leave Ingesting in place.
      if (state == "Cancelled") status.State = IngestStateCancelled;
      if (state == "Suspended") status.State = IngestStateSuspended;
      // Copying and verifying count half each; a completed job counts both in full.
      sum += state == "Completed" ? 200 : progress + verification;
      jobs++;
    }
    return base::Ok();
  }));
  // When the server lists no job, the status stays at progress 0 and Ingesting; returning here
  // also avoids a division by zero.
  if (jobs == 0) return status;
  double average = sum / (2.0 * static_cast<double>(jobs));
  status.Progress = percent(average);
  // The bound just under 100 tolerates rounding in the summed values, so an average of 99.995
  // counts as ingested although Progress then reads 99. The test comes last and overrides a state
  // set by a single job.
  if (average >= 99.99) status.State = IngestStateIngested;
  return status;
}

base::Status LegacyLumoClient::ControlIngest(const base::Context& ctx, IngestControl control,
                                             const IngestID& id) {
  const char* operation = control == IngestControl::Cancel    ? "CancelJob"
                          : control == IngestControl::Suspend ? "SuspendJob"
                                                              : "ResumeJob";
  for (const std::string& guid : split(id, ',')) {
    TREL_TRY_ASSIGN(soap::Response resp, marloCall(ctx, operation, soap::Params{{"jobId", guid}}));
    TREL_TRY(unmarshal(resp, ignoreAnswer));
  }
  return base::Ok();
}

base::Result<FetchLogResult> LegacyLumoClient::FetchLog(const base::Context& ctx,
                                                        const FetchLogParams& params) {
  if (params.Source != LogSource::LogSourceSM) {
    return base::Fail(base::Error::New("fetch log implemented only for SM source"));
  }
  FetchLogResult result;
  base::Status st = callAPI(
      ctx, "GetSecurityLog",
      {{"from", base::FormatRFC3339UTC(params.StartTime)},
       {"to", base::FormatRFC3339UTC(params.EndTime)}},
      [&](const Element& body) {
        result.Log = body.Child("GetSecurityLogResponse").Child("GetSecurityLogResult").Text();
        return base::Ok();
      });
  // These cases are told apart by the error text alone. A range with too many records becomes
  // ErrTooLong and an empty range ErrNoContent, both without a prefix so that callers can
  // recognise them; anything else keeps its text behind a prefix.
  if (!st) {
    const std::string& text = st.error().What();
    if (contains(text, "MMRC_SM_LogRecordLimitExceeded") || contains(text, "too many log records"))
      return base::Fail(ErrTooLong);
    if (contains(text, "MMRC_SM_LogRangeEmpty")) return base::Fail(ErrNoContent);
    return base::Fail(base::Errorf("error getting security log: {}", st.error()));
  }
  return result;
}

base::Result<std::vector<CPLInfo>> LegacyLumoClient::ListCPLs(const base::Context& ctx) {
  // Versions that begin with "2.5" use the catalogue, which describes its titles in a single
  // answer. Others use the asset service, which takes one request for the ids and one more for
  // each CPL.
  if (serverInfo_.SoftwareVersion.starts_with("2.5")) return catalogueCPLs(ctx);
  return assetServiceCPLs(ctx);
}

base::Result<std::vector<CPLInfo>> LegacyLumoClient::catalogueCPLs(const base::Context& ctx) {
  std::vector<CPLInfo> cpls;
  base::Status st =
      callAPI(ctx, "GetTitles", {{"type", ""}}, [&](const Element& body) -> base::Status {
        for (const Element& t :
             body.Child("GetTitlesResponse").Child("GetTitlesResult").Children("TitleInfo")) {
          TREL_TRY_ASSIGN(auto info, cplInfo(t.Child("ID").Text(), t));
          if (info) cpls.push_back(std::move(*info));
        }
        return base::Ok();
      });
  if (!st) return base::Fail(base::Errorf("error getting titles info: {}", st.error()));
  return cpls;
}

// Collects the ids first and then asks for each CPL in turn, so 200 CPLs take 201 requests. If one
// of the detail calls fails, the whole list fails, and the error names the CPL concerned.
base::Result<std::vector<CPLInfo>> LegacyLumoClient::assetServiceCPLs(const base::Context& ctx) {
  std::vector<std::string> ids;
  base::Status st = callAPI(ctx, "GetAssets", {{"assetType", "CPL"}}, [&](const Element& body) {
    for (const Element& a :
         body.Child("GetAssetsResponse").Child("GetAssetsResult").Children("Asset")) {
      ids.push_back(a.Child("AssetUUID").Text());
    }
    return base::Ok();
  });
  if (!st) return base::Fail(base::Errorf("error getting assets: {}", st.error()));
  std::vector<CPLInfo> cpls;
  for (const std::string& id : ids) {
    // Declared inside the loop so that each CPL starts with an empty optional and nothing carries
    // over from the one before.
    std::optional<CPLInfo> info;
    st = callAPI(ctx, "GetCplInfo", {{"cplId", id}}, [&](const Element& body) -> base::Status {
      // The id is the one from the list, as the detail answer is read just for the other fields.
      TREL_TRY_ASSIGN(info,
                      cplInfo(id, body.Child("GetCplInfoResponse").Child("GetCplInfoResult")));
      return base::Ok();
    });
    if (!st) {
      return base::Fail(
          base::Errorf("error getting cpl info failed for cpl {}: {}", id, st.error()));
    }
    if (info) cpls.push_back(std::move(*info));
  }
  return cpls;
}

base::Result<PlaybackStatus> LegacyLumoClient::GetPlaybackStatus(const base::Context& ctx) {
  PlaybackStatus status;
  base::Status st = callAPI(ctx, "GetPlaystateDetail", {}, [&](const Element& body) {
    Element r = body.Child("GetPlaystateDetailResponse").Child("GetPlaystateDetailResult");
    std::string state = r.Child("CurrentPlayState").Text();
    status.State = playbackState(state);
    if (status.State == PlaybackState::PlaybackStateUnknown) status.StateDetail = state;
    status.ShowID = r.Child("CurrentSPLUUID").Text();
    status.CPLID = r.Child("CurrentCPLUUID").Text();
    // A position or duration that cannot be parsed becomes zero and does not fail the call, so the
    // play state and the ids are still reported.
    status.ShowPosition = util::ParseISO8601Duration(r.Child("CurrentSPLPosition").Text())
                              .value_or(base::Duration{0});
    status.ShowDuration = util::ParseISO8601Duration(r.Child("CurrentSPLDuration").Text())
                              .value_or(base::Duration{0});
    return base::Ok();
  });
  if (!st) return base::Fail(base::Errorf("error getting playstate detail: {}", st.error()));
  return status;
}

base::Result<std::vector<std::string>> LegacyLumoClient::GetCertificates(const base::Context& ctx,
                                                                         CertificateType type) {
  if (type == CertificateType::CertificateTypeSHA1) {
    return base::Fail(base::Error::New("sha1 certificate not available"));
  }
  auto resultText = [](std::string_view operation, std::string& out) {
    return [operation, &out](const Element& body) {
      std::string op(operation);
      out = body.Child(op + "Response").Child(op + "Result").Text();
      return base::Ok();
    };
  };
  std::string device, chain;
  if (base::Status st =
          callAPI(ctx, "GetDeviceCertificate", {}, resultText("GetDeviceCertificate", device));
      !st) {
    return base::Fail(base::Errorf("error getting device certificate: {}", st.error()));
  }
  if (base::Status st = callAPI(ctx, "GetDeviceCertificateChain", {},
                                resultText("GetDeviceCertificateChain", chain));
      !st) {
    return base::Fail(base::Errorf("error getting device certificate chain: {}", st.error()));
  }
  std::vector<std::string> certs = {device};
  for (size_t from = 0; from <= chain.size();) {
    size_t end = chain.find(kCertificateEnd, from);
    std::string piece(base::TrimSpace(std::string_view(chain).substr(
        from, end == std::string::npos ? std::string::npos : end - from)));
    if (!piece.empty()) certs.push_back(piece + "\n" + std::string(kCertificateEnd) + "\n");
    if (end == std::string::npos) break;
    from = end + kCertificateEnd.size();
  }
  return certs;
}

}  // namespace

base::Result<ClientPtr> NewClientContext(const base::Context& ctx, const std::string& serverAddr,
                                         const Options&, Settings settings) {
  auto ip = serverIPOf(serverAddr);
  if (!ip) return base::Fail(base::Errorf("error finding server ip: {}", ip.error()));
  auto httpClient = DeviceHTTPClient();
  auto setup = createService(*ip, "/mama/setup.asmx", httpClient);
  if (!setup) return base::Fail(base::Errorf("error creating setup service: {}", setup.error()));
  auto online = isOnline(ctx, *ip, **setup);
  if (!online) {
    return base::Fail(base::Errorf("error finding the online status of server of ip {}: {}",
                                   serverAddr, online.error()));
  }
  if (!*online) {
    return base::Fail(base::Error::New(fmt::format("server with ip {} is offline", *ip)));
  }
  auto marlo = createService(*ip, "/mama/marlo.asmx", httpClient);
  if (!marlo) return base::Fail(base::Errorf("error creating marlo service: {}", marlo.error()));
  auto running = isMarloRunning(ctx, **marlo);
  if (!running) {
    return base::Fail(base::Errorf("error finding the marlo state of server of ip {}: {}",
                                   serverAddr, running.error()));
  }
  if (!*running) {
    return base::Fail(base::Error::New(fmt::format("marlo not running in server of ip {} ", *ip)));
  }
  auto client = std::make_unique<LegacyLumoClient>(*ip, httpClient, std::move(*marlo),
                                                   std::move(*setup), settings);
  auto info = client->GetInfo(ctx);
  if (!info) return base::Fail(base::Errorf("error getting server info: {}", info.error()));
  client->SetServerInfo(std::move(*info));
  return ClientPtr(std::move(client));
}

const DriverRow& Row() {
  static const DriverRow row{
      ServerModel::ServerModelVornLegacyLumo, "Vorn Legacy Lumo", PageHolds("UI/Status.aspx"),
      [](const base::Context& ctx, const std::string& serverAddr, const Options& options) {
        return NewClientContext(ctx, serverAddr, options);
      }};
  return row;
}

}  // namespace trel::sms::legacylumo
