#include "sms/dolby/client.hpp"

#include <re2/re2.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <thread>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "base/unique_fd.hpp"
#include "config/deployment.hpp"
#include "helpers/http/buffered.hpp"
#include "helpers/http/client.hpp"
#include "log/logger.hpp"
#include "sms/dolby/descriptions.hpp"
#include "soap/client.hpp"

namespace trel::sms::dolby {

namespace {

namespace http = helpers::http;
using namespace std::chrono_literals;
using soap::Element;

// The pause between two status polls of a scan or a log snapshot, and also the fixed wait after an
// ingest task is created.
constexpr base::Duration kPollInterval = 1s;
// Counted from the moment the snapshot has been created, and compared after each listing in
// FetchLog.
constexpr base::Duration kLogSnapshotLimit = 10min;
// Long enough for a server to take a cancellation, short enough not to hold the caller whose
// context has just ended.
constexpr base::Duration kCancelScanTimeout = 10s;

// A description written out for one client; the file goes with the object.
class TempFile {
 public:
  static base::Result<TempFile> Create(const std::string& content) {
    const char* dir = std::getenv("TMPDIR");
    std::string prefix = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/wsdl";
    std::string path = prefix + "XXXXXX";
    base::UniqueFd fd(::mkstemp(path.data()));
    if (!fd) return base::Fail(base::SysError("createtemp", prefix + "*", errno));
    TempFile file(std::move(fd), path);
    TREL_TRY(base::WriteAll(file.fd_, content, path));
    return file;
  }
  TempFile(TempFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, "")) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() { Remove(); }

  // Can be called repeatedly: the path is cleared after the unlink, so the destructor does nothing
  // more after an earlier removal by Close.
  void Remove() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  const std::string& Path() const { return path_; }

 private:
  TempFile(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

// Entity types and the server's asset types, each way.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAssetTypes = {{
    {EntityTypeDCP, "Assetmap"},
    {EntityTypeKDM, "KeyMessage"},
    {EntityTypeSPL, "ShowPlaylist"},
    {EntityTypeCPL, "CompositionPlaylist"},
}};

// An empty result means the server has no matching type. The callers treat that differently: a
// scan falls back to "Assetmap", while IngestEntity refuses the entity.
std::optional<std::string> assetTypeOf(std::string_view entityType) {
  for (const auto& [entity, asset] : kAssetTypes) {
    if (entity == entityType) return std::string(asset);
  }
  return std::nullopt;
}

// The reverse lookup over the same table, used on scan results, where an asset type outside the
// table makes the asset be skipped.
std::optional<EntityType> entityTypeOf(std::string_view assetType) {
  for (const auto& [entity, asset] : kAssetTypes) {
    if (asset == assetType) return EntityType(entity);
  }
  return std::nullopt;
}

// Reduces the server's task states to the driver's. The mapping cannot be reversed, as both
// "Pending" and "Scheduled" become waiting, and a state that is not listed gives
// IngestStateUnknown instead of an error.
IngestState ingestState(std::string_view taskState) {
  static const std::map<std::string_view, std::string_view> kStates = {
      {"Pending", IngestStateWaiting},    {"Scheduled", IngestStateWaiting},
      {"Running", IngestStateIngesting},  {"Paused", IngestStateSuspended},
      {"Completed", IngestStateIngested}, {"Cancelled", IngestStateCancelled},
      {"Failed", IngestStateFailed}};
  auto it = kStates.find(taskState);
  return IngestState(it == kStates.end() ? IngestStateUnknown : it->second);
}

class DolbyClient final : public sms::Client {
 public:
  DolbyClient(std::string serverAddr, std::string username, std::string password,
              std::shared_ptr<runtime::Clock> clock)
      : sms::Client(ServerModel::ServerModelDolby),
        serverAddr_(std::move(serverAddr)),
        username_(std::move(username)),
        password_(std::move(password)),
        clock_(std::move(clock)) {}

  base::Status initSoapServices();
  base::Status login(const base::Context& ctx);

  base::Status Close() override {
    for (auto& [name, service] : soapServices_) service.file.Remove();
    return base::Ok();
  }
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
  base::Status ControlIngest(const base::Context& ctx, IngestControl control,
                             const IngestID& id) override {
    const char* method = control == IngestControl::Cancel    ? "CancelIngestTask"
                         : control == IngestControl::Suspend ? "PauseIngestTask"
                                                             : "ResumeIngestTask";
    return callSoapMethod(ctx, "IngestManagement", method, soap::Params{{"taskId", id}});
  }

 private:
  // Ties the description file to the client built from it, so the file stays on disk until Close
  // or until the service entry is destroyed.
  struct SoapService {
    std::unique_ptr<soap::Client> client;
    TempFile file;
  };
  // Says whether a rejected session may trigger a login. The login call passes kNever, which stops
  // callSoapMethod and login from calling each other without end.
  enum class Relogin { kOnce, kNever };

  base::Status callSoapMethod(const base::Context& ctx, const std::string& service,
                              const std::string& method, soap::Params& params,
                              const soap::Decoder& decode, Relogin relogin = Relogin::kOnce);
  // A call whose answer carries nothing the driver reads.
  base::Status callSoapMethod(const base::Context& ctx, const std::string& service,
                              const std::string& method, soap::Params params) {
    return callSoapMethod(ctx, service, method, params, [](const Element&) { return base::Ok(); });
  }
  base::Status waitForScan(const base::Context& ctx);
  base::Result<std::string> downloadLog(const base::Context& ctx, const std::string& filename);

  std::string serverAddr_;
  std::string username_;
  std::string password_;
  std::string sessionID_;
  std::map<std::string, SoapService> soapServices_;
  std::shared_ptr<runtime::Clock> clock_;
};

base::Status DolbyClient::initSoapServices() {
  auto shared = DeviceHTTPClient();
  const std::string ns = soap::EscapeText(config::GetDeployment().DolbyNamespace);
  const std::string addr = soap::EscapeText(serverAddr_);
  for (const ServiceDescription& d : kServiceDescriptions) {
    std::string text(d.text);
    text = base::ReplaceAll(std::move(text), "{server-addr}", addr);
    text = base::ReplaceAll(std::move(text), "{namespace}", ns);
    auto file = TempFile::Create(text);
    if (!file) return base::Fail(base::Errorf("error creating temporary file: {}", file.error()));
    auto client = soap::SoapClientWithConfig("file://" + file->Path(), shared, soap::Config{});
    if (!client) {
      return base::Fail(
          base::Errorf("error creating soap client for service {}: {}", d.name, client.error()));
    }
    soapServices_.emplace(std::string(d.name), SoapService{std::move(*client), std::move(*file)});
  }
  return base::Ok();
}

// Sends one request and decodes the answer. The params are taken by reference because the session
// id is written into them, so the caller's object is changed. A decoder may run once more for the
// repeated request, which is why those that collect lists clear them first.
base::Status DolbyClient::callSoapMethod(const base::Context& ctx, const std::string& service,
                                         const std::string& method, soap::Params& params,
                                         const soap::Decoder& decode, Relogin relogin) {
  // Looking up with find keeps an unknown service name an error, where operator[] would add an
  // entry without a client.
  auto it = soapServices_.find(service);
  if (it == soapServices_.end()) {
    return base::Fail(base::Errorf("soap service {} not initialized", service));
  }
  // The first login goes out without a session id, since none is known yet. An id that the caller
  // has set itself is left as it is for the first attempt.
  if (!sessionID_.empty() && !params.contains("sessionId")) params["sessionId"] = sessionID_;
  for (bool first = true;; first = false) {
    auto resp = it->second.client->CallContext(ctx, method, params);
    // A failed call is reported at once. The repeat below is reserved for answers that arrived but
    // were refused while being decoded.
    if (!resp) return base::Fail(base::Errorf("error calling {} method: {}", method, resp.error()));
    base::Status decoded = resp->Unmarshal(decode);
    if (decoded) return base::Ok();
    // A session the server no longer knows is opened again, once; a login is never repeated,
    // so a server that refuses every session cannot start a chain of logins.
    if (first && relogin == Relogin::kOnce &&
        decoded.error().What().find("not authenticated") != std::string::npos) {
      // Cleared before the login so that the Login request does not carry the rejected id. If the
      // login fails, the id stays empty and the next call goes out without one.
      sessionID_.clear();
      if (base::Status st = login(ctx); !st) {
        return base::Fail(base::Errorf("relogin failed: {}", st.error()));
      }
      // The params still hold the old id from the first attempt, so it has to be overwritten here
      // or the second request would be refused in the same way.
      params["sessionId"] = sessionID_;
      continue;
    }
    return base::Fail(base::Errorf("error unmarshalling {}Response: {}", method, decoded.error()));
  }
}

base::Status DolbyClient::login(const base::Context& ctx) {
  soap::Params params{{"username", username_}, {"password", password_}};
  std::string session;
  TREL_TRY(callSoapMethod(
      ctx, "SessionManagement", "Login", params,
      [&](const Element& r) {
        session = r.Child("sessionId").Text();
        return base::Ok();
      },
      Relogin::kNever));
  // Stored after the call has succeeded, so a failed login never puts a half-read value into
  // sessionID_.
  sessionID_ = std::move(session);
  return base::Ok();
}

base::Result<ServerInfo> DolbyClient::GetInfo(const base::Context& ctx) {
  ServerInfo info;
  soap::Params params;
  TREL_TRY(callSoapMethod(
      ctx, "SystemInformation", "GetProductInformation", params, [&](const Element& r) {
        Element p = r.Child("productInformation");
        info.Manufacturer = "Dolby";
        info.Model = p.Child("productName").Text();
        info.SoftwareVersion = p.Child("mainSoftwareVersion").Text();
        info.MediaBlocks = {
            {p.Child("mainFirmwareVersion").Text(), p.Child("serialNumber").Text(), ""}};
        info.Misc = {{"systemId", p.Child("systemId").Text()},
                     {"bundleVersion", p.Child("bundleVersion").Text()}};
        return base::Ok();
      }));
  return info;
}

// Returns success when the scan has completed, and an error for every other way out. It sets no
// time limit of its own, so the length of the wait is governed by the caller's context.
base::Status DolbyClient::waitForScan(const base::Context& ctx) {
  for (;;) {
    std::string status;
    soap::Params params;
    TREL_TRY(callSoapMethod(ctx, "IngestScan", "GetScanStatus", params, [&](const Element& r) {
      status = r.Child("status").Child("status").Text();
      return base::Ok();
    }));
    if (status == "Completed") return base::Ok();
    if (status == "Failed") return base::Fail(base::Error::New("scan failed"));
    if (status == "Cancelled") return base::Fail(base::Error::New("scan cancelled"));
    if (status != "Running") {
      // Doubled braces print as single ones, so a status of Idle reads "unexpected scan status
      // {Idle}" and an empty status remains visible as a pair of braces.
      return base::Fail(base::Errorf("unexpected scan status {{{}}}", status));
    }
    if (!clock_->Sleep(ctx, kPollInterval)) {
      // The caller's context has ended, so the cancellation gets a short one of its own.
      auto [cancelCtx, cancel] = base::WithTimeout(base::Context::Background(), kCancelScanTimeout);
      if (base::Status st = callSoapMethod(cancelCtx, "IngestScan", "CancelScan", {}); !st) {
        log::Library().Error("cancelling ingest scan failed", {{"error", st.error()}});
      }
      cancel();
      return base::Fail(base::Error::New("scan timed out or cancelled"));
    }
  }
}

base::Result<std::vector<IngestableEntity>> DolbyClient::EnumerateIngestableEntities(
    const base::Context& ctx, const helpers::URL& url, const EnumerationOptions& opts) {
  TREL_TRY(callSoapMethod(
      ctx, "IngestScan", "StartScan",
      soap::Params{{"uri", url.String()},
                   {"typeList",
                    soap::Params{{"type", assetTypeOf(opts.EntityType).value_or("Assetmap")}}}}));
  TREL_TRY(waitForScan(ctx));
  std::vector<IngestableEntity> entities;
  soap::Params params;
  TREL_TRY(callSoapMethod(ctx, "IngestScan", "GetScanResult", params, [&](const Element& r) {
    entities.clear();
    for (const Element& asset : r.Child("assetList").Children("asset")) {
      std::string type = asset.Child("type").Text();
      auto mapped = entityTypeOf(type);
      if (!mapped) {
        log::Library().Error("skipping unsupported asset type", {{"assetType", type}});
        continue;
      }
      std::string text = asset.Child("uri").Text();
      auto uri = helpers::URL::Parse(text);
      if (!uri) {
        // The parse error quotes the URI, which may carry the source's password.
        const std::string reason =
            base::ReplaceAll(uri.error().What(), text, helpers::RedactURL(text, "xxxxx"));
        log::Library().Error("parsing asset uri failed. skipping asset.", {{"error", reason}});
        continue;
      }
      // Every entity the agents handle carries a UUID; an asset without one cannot be ingested.
      auto id = base::Uuid::Parse(asset.Child("id").Text());
      if (!id) {
        log::Library().Error("parsing asset id failed. skipping asset.", {{"error", id.error()}});
        continue;
      }
      entities.push_back({*id, *mapped, asset.Child("description").Text(), *uri, {}});
    }
    return base::Ok();
  }));
  if (base::Status st = callSoapMethod(ctx, "IngestScan", "ClearScan", {}); !st) {
    log::Library().Error("clearing scan result failed", {{"error", st.error()}});
  }
  return entities;
}

// Creates an ingest task and returns its id, which the status, pause, resume and cancel calls
// take. The type is checked before anything is sent.
base::Result<IngestID> DolbyClient::IngestEntity(const base::Context& ctx,
                                                 const IngestableEntity& entity) {
  auto contentType = assetTypeOf(entity.Type);
  if (!contentType) return base::Fail(base::Errorf("unsupported entity type {}", entity.Type));
  // Works on a copy, because the user and password are still read from entity.URL below, where
  // they are sent as parameters of their own instead of inside the uri.
  helpers::URL bare = entity.URL;
  bare.User.clear();
  bare.Password.clear();
  bare.HasPassword = false;
  soap::Params params{{"taskParameters", soap::Params{{"uri", bare.String()},
                                                      {"contentType", *contentType},
                                                      {"username", entity.URL.User},
                                                      {"password", entity.URL.Password}}},
                      {"taskProperties", soap::Params{}}};
  IngestID id;
  TREL_TRY(
      callSoapMethod(ctx, "IngestManagement", "CreateIngestTask", params, [&](const Element& r) {
        id = r.Child("taskId").Text();
        return base::Ok();
      }));
  (void)clock_->Sleep(base::Context::Background(), kPollInterval);  // not cut short by ctx
  return id;
}

// Sends a document's text directly in the request, unlike IngestEntity, which gives the server a
// location to fetch from. Each supported type has its own service and method, and a DCP has no
// entry here, so it is refused.
base::Status DolbyClient::IngestXML(const base::Context& ctx, const EntityType& type,
                                    const std::string& text) {
  static const std::map<std::string_view, std::pair<std::string, std::string>> kTargets = {
      {EntityTypeCPL, {"CPLManagement", "SetCPLContent"}},
      {EntityTypeKDM, {"KDMManagement", "SetKDMContent"}},
      {EntityTypeSPL, {"SPLManagement", "SetSPLContent"}}};
  auto it = kTargets.find(type);
  if (it == kTargets.end()) return base::Fail(base::Errorf("unsupported entity type {}", type));
  // Base64 keeps the document's own markup out of the surrounding SOAP message: "abc" travels as
  // "YWJj".
  return callSoapMethod(ctx, it->second.first, it->second.second,
                        soap::Params{{"content", base::Base64Encode(text)}});
}

base::Result<IngestStatus> DolbyClient::GetIngestStatus(const base::Context& ctx,
                                                        const IngestID& id) {
  IngestStatus status;
  soap::Params params{{"taskId", id}};
  TREL_TRY(callSoapMethod(ctx, "IngestManagement", "GetIngestTaskStatus", params,
                          [&](const Element& r) -> base::Status {
                            Element s = r.Child("taskStatus");
                            // The number is parsed with a limit of 32 bits, so the cast below
                            // loses nothing. Text that is not such a number fails the whole call.
                            TREL_TRY_ASSIGN(uint64_t total, s.Child("totalProgress").Uint(32));
                            status.Progress = static_cast<uint32_t>(total);
                            status.State = ingestState(s.Child("state").Text());
                            return base::Ok();
                          }));
  return status;
}

// Works in three steps: have the server create a snapshot for the time range, poll the snapshot
// list until that snapshot is completed, then download the file the list names for it. The time
// range is sent in UTC.
base::Result<FetchLogResult> DolbyClient::FetchLog(const base::Context& ctx,
                                                   const FetchLogParams& params) {
  std::string database;
  if (params.Source == LogSource::LogSourceSM) {
    database = "SecurityManager";
  } else if (params.Source == LogSource::LogSourceSMS) {
    database = "System";
  } else {
    return base::Fail(
        base::Errorf("fetch log implemented only for SM & SMS source, unsupported source {}",
                     static_cast<int>(params.Source)));
  }
  soap::Params create{
      {"databaseId", database},
      {"filters", soap::Params{{"lowTimestamp", base::FormatRFC3339UTC(params.StartTime)},
                               {"highTimestamp", base::FormatRFC3339UTC(params.EndTime)}}}};
  std::string snapshotID;
  TREL_TRY(callSoapMethod(ctx, "LogManagement", "CreateLogSnapshot", create, [&](const Element& r) {
    snapshotID = r.Child("snapshotId").Text();
    return base::Ok();
  }));
  const auto start = clock_->Now();
  std::string filename;
  // A snapshot that is not listed yet, or is in a state other than "Completed", is simply polled
  // again. State and database id start empty in each round, while filename is declared outside
  // because the download needs it afterwards.
  for (;;) {
    std::string state, databaseID;
    bool found = false;
    soap::Params list;
    TREL_TRY(
        callSoapMethod(ctx, "LogManagement", "GetLogSnapshotList", list, [&](const Element& r) {
          for (const Element& s : r.Child("snapshotList").Children("snapshot")) {
            if (s.Child("snapshotId").Text() != snapshotID) continue;
            found = true;
            state = s.Child("state").Text();
            databaseID = s.Child("databaseId").Text();
            filename = s.Child("filename").Text();
            break;
          }
          return base::Ok();
        }));
    // Tested before the state, so a snapshot with the right id but another database is refused
    // even when it is completed.
    if (found && databaseID != database) return base::Fail(ErrDatabaseIDMismatch);
    if (found && state == "Completed") break;
    // Comes after the completion test, so a snapshot found ready is accepted even if the limit has
    // just passed. Exactly ten minutes still allows another round.
    if (clock_->Now() - start > kLogSnapshotLimit) return base::Fail(ErrTimedOut);
    if (!clock_->Sleep(ctx, kPollInterval)) return base::Fail(base::Error::New("user cancelled"));
  }
  TREL_TRY_ASSIGN(std::string log, downloadLog(ctx, filename));
  return FetchLogResult{std::move(log), false};
}

base::Result<std::string> DolbyClient::downloadLog(const base::Context& ctx,
                                                   const std::string& filename) {
  auto req = http::NewRequest(
      ctx, "GET",
      "http://" + serverAddr_ + "/web/monitoring/log_viewer/download_log.php?f=" + filename);
  if (!req) return base::Fail(base::Errorf("error creating request: {}", req.error()));
  auto resp = http::DoBuffered(*DeviceHTTPClient(), *req);
  if (!resp) return base::Fail(base::Errorf("fetching log report failed: {}", resp.error()));
  if (resp->response.status != 200) {
    return base::Fail(
        base::Errorf("error downloading log report. status {}", resp->response.statusLine));
  }
  if (resp->bodyError) {
    return base::Fail(base::Errorf("reading log report failed: {}", *resp->bodyError));
  }
  return std::move(resp->response.body);
}

// A number that cannot be parsed fails the whole list, whereas a bad uuid drops just that
// composition and the rest are still returned.
base::Result<std::vector<CPLInfo>> DolbyClient::ListCPLs(const base::Context& ctx) {
  std::vector<CPLInfo> cpls;
  soap::Params params;
  TREL_TRY(callSoapMethod(
      ctx, "CPLManagement", "GetCPLListInfo", params, [&](const Element& r) -> base::Status {
        cpls.clear();
        for (const Element& c : r.Child("cplList").Children("cplInfo")) {
          TREL_TRY_ASSIGN(int64_t edits, c.Child("durationEdits").Int());
          TREL_TRY_ASSIGN(int64_t numerator, c.Child("editRate").Child("numerator").Int());
          TREL_TRY_ASSIGN(int64_t denominator, c.Child("editRate").Child("denominator").Int());
          auto id = base::Uuid::Parse(c.Child("uuid").Text());
          if (!id) {
            log::Library().Error("parsing cpl uuid failed. skipping cpl.", {{"error", id.error()}});
            continue;
          }
          CPLInfo info;
          info.ID = *id;
          info.ContentTitleText = c.Child("contentTitleText").Text();
          info.ContentKind = c.Child("contentKind").Text();
          // Counts as unencrypted when both picture and sound say exactly "None". A different
          // value on either side, even an empty one, marks the composition as encrypted.
          info.IsEncrypted = !(c.Child("pictureEncryptionAlgorithm").Text() == "None" &&
                               c.Child("soundEncryptionAlgorithm").Text() == "None");
          // A zero denominator or a rate below one frame per second gives no usable length.
          info.Video.FrameRate =
              denominator == 0 ? 0 : static_cast<double>(numerator) / denominator;
          info.Video.EssenceType = c.Child("pictureEncodingAlgorithm").Text();
          // The rate is cut to a whole number and the division drops the remainder: 2450 edits at
          // 24/1 give 2450 / 24 = 102 seconds.
          auto wholeRate = static_cast<int64_t>(info.Video.FrameRate);
          info.Duration =
              wholeRate == 0 ? base::Duration{0} : std::chrono::seconds(edits / wholeRate);
          cpls.push_back(std::move(info));
        }
        return base::Ok();
      }));
  return cpls;
}

base::Result<PlaybackStatus> DolbyClient::GetPlaybackStatus(const base::Context& ctx) {
  PlaybackStatus status;
  soap::Params params;
  TREL_TRY(callSoapMethod(ctx, "ShowControl", "GetShowStatus", params,
                          [&](const Element& r) -> base::Status {
                            // Both numbers are parsed before status is touched, and either one
                            // failing ends the call with an error. A state text that is not
                            // matched exactly is reported as unknown, not as a failure.
                            Element s = r.Child("showStatus");
                            TREL_TRY_ASSIGN(int64_t position, s.Child("splPosition").Int());
                            TREL_TRY_ASSIGN(int64_t duration, s.Child("splDuration").Int());
                            std::string state = s.Child("stateInfo").Text();
                            status.State = state == "Play"     ? PlaybackState::PlaybackStatePlaying
                                           : state == "Paused" ? PlaybackState::PlaybackStatePaused
                                           : state == "Stop"   ? PlaybackState::PlaybackStateStopped
                                                             : PlaybackState::PlaybackStateUnknown;
                            status.ShowID = s.Child("splId").Text();
                            status.CPLID = s.Child("cplId").Text();
                            status.ShowPosition = std::chrono::seconds(position);
                            status.ShowDuration = std::chrono::seconds(duration);
                            return base::Ok();
                          }));
  return status;
}

base::Result<std::vector<std::string>> DolbyClient::GetCertificates(const base::Context& ctx,
                                                                    CertificateType type) {
  if (type == CertificateType::CertificateTypeSHA1) {
    return base::Fail(base::Error::New("sha1 certificate not available"));
  }
  std::vector<std::string> certs;
  soap::Params params;
  TREL_TRY(
      callSoapMethod(ctx, "SystemInformation", "GetCertificateList", params, [&](const Element& r) {
        certs.clear();
        for (const Element& list : r.Children("certificateList")) {
          for (const Element& c : list.Children("certificate")) {
            std::string pem(base::TrimSpace(c.Child("cert").Text()));
            if (c.Child("title").Text() == "jp2k smpte" && !pem.empty()) {
              certs.push_back(std::move(pem));
              return base::Ok();
            }
          }
        }
        return base::Ok();
      }));
  return certs;
}

}  // namespace

base::Result<ClientPtr> NewClientContext(const base::Context& ctx, const std::string& serverAddr,
                                         const Options& options,
                                         std::shared_ptr<runtime::Clock> clock) {
  auto user = options.find("username");
  if (user == options.end()) return base::Fail(base::Error::New("username is required"));
  auto password = options.find("password");
  if (password == options.end()) return base::Fail(base::Error::New("password is required"));
  if (!clock) clock = runtime::SystemClock();
  auto client =
      std::make_unique<DolbyClient>(serverAddr, user->second, password->second, std::move(clock));
  // A client that fails here is destroyed on return, and its temporary files with it.
  if (base::Status st = client->initSoapServices(); !st) {
    return base::Fail(base::Errorf("error initializing soap services: {}", st.error()));
  }
  if (base::Status st = client->login(ctx); !st) {
    (void)client->Close();
    return base::Fail(base::Errorf("error logging-in: {}", st.error()));
  }
  return ClientPtr(std::move(client));
}

const DriverRow& Row() {
  static const DriverRow row{
      ServerModel::ServerModelDolby, "Dolby",
      [](std::string_view page) {
        // '.' does not cross line ends: a title split over lines is no
        // match.
        static const RE2 title("<title>.*Dolby.*</title>");
        return RE2::PartialMatch(page, title);
      },
      [](const base::Context& ctx, const std::string& serverAddr, const Options& options) {
        return NewClientContext(ctx, serverAddr, options);
      }};
  return row;
}

}  // namespace trel::sms::dolby
