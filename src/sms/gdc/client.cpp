#include "sms/gdc/client.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "runtime/budget.hpp"
#include "sms/gdc/certificates.hpp"
#include "sms/gdc/cpl.hpp"
#include "sms/gdc/document.hpp"

namespace trel::sms::gdc {

namespace {

base::Error notConnected() { return base::Error::New("gdc client is not connected"); }
base::Error notSupported(const std::string& type) {
  return base::Error::New(fmt::format("asset type {} not supported", type));
}

template <typename T>
T parseNumber(std::string_view s) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return T{};
  return v;
}

// Percent from the two sizes of an ingest; 0 when the total is missing or zero. A server that
// claims more than the total is held at 100.
uint32_t progress(const pugi::xml_node& size) {
  const auto transferred = parseNumber<float>(attr(size, "transferred"));
  const auto total = parseNumber<float>(attr(size, "total"));
  if (total == 0) return 0;
  const float percent = transferred * 100 / total;
  if (!std::isfinite(percent) || percent <= 0) return 0;
  return static_cast<uint32_t>(std::min(percent, 100.0f));
}

IngestState ingestState(const std::string& status) {
  static const std::map<std::string, std::string_view> kStates = {
      {"Queued", IngestStateWaiting},    {"Scheduled", IngestStateWaiting},
      {"Verifying", IngestStateWaiting}, {"Running", IngestStateIngesting},
      {"Complete", IngestStateIngested}, {"Cancelled", IngestStateCancelled},
      {"Exception", IngestStateFailed}};
  auto it = kStates.find(status);
  return std::string(it == kStates.end() ? IngestStateUnknown : it->second);
}

PlaybackState playbackState(std::string state) {
  state = base::ToLower(state);
  if (state == "playing") return PlaybackState::PlaybackStatePlaying;
  if (state == "paused") return PlaybackState::PlaybackStatePaused;
  if (state == "stopped") return PlaybackState::PlaybackStateStopped;
  return PlaybackState::PlaybackStateUnknown;
}

// A time as the log command wants it, in the local zone: "2026-01-31" and "20:07:45".
std::string formatLocal(base::WallClock::time_point t, const char* format) {
  const std::time_t secs = base::WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

struct LogSourceName {
  GDCLogSource source;
  const char* text;     // the source's text form
  const char* command;  // the command that fetches its log
};
constexpr LogSourceName kLogSources[] = {
    {GDCLogSource::kEvent, "Event", "GET_EVENT_LOGS"},
    {GDCLogSource::kPerformance, "Performance", "GET_PERFORMANCE_LOGS_SMPTE"},
    {GDCLogSource::kSMPTE, "SMPTE", "GET_EVENT_LOGS_SMPTE"},
    {GDCLogSource::kContent, "Content", "GET_CONTENT_LOGS"},
};

const LogSourceName* logSource(GDCLogSource source) {
  for (const LogSourceName& s : kLogSources) {
    if (s.source == source) return &s;
  }
  return nullptr;
}

// What is left of the URL once its path is taken out: scheme, credentials, host and port (and
// a query, if any). A relative path leaves the slash that separated it from the host.
std::string sourceOf(const helpers::URL& url) {
  helpers::URL source = url;
  source.Path = !url.Path.empty() && url.Path.front() != '/' ? "/" : "";
  return source.String();
}

pugi::xml_node root(const gdcResponse& resp) { return resp.Document->document_element(); }

}  // namespace

std::string String(GDCLogSource s) {
  const LogSourceName* name = logSource(s);
  return name != nullptr ? name->text : "Unknown";
}

base::Result<std::unique_ptr<Client>> NewClientWithContext(const base::Context& ctx,
                                                           const std::string& address,
                                                           const Options& /*options*/) {
  const std::string serverAddr =
      address.find(':') == std::string::npos ? address + ":" + kDefaultPort : address;
  auto conn = Connection::Dial(ctx, serverAddr);
  if (!conn) return base::Fail(base::Errorf("failed to connect to server :{} ", conn.error()));
  return std::unique_ptr<Client>(new Client(serverAddr, std::move(*conn)));
}

Client::~Client() = default;

base::Status Client::checkConnected() {
  std::lock_guard lock(mu_);
  if (!conn_) return base::Fail(notConnected());
  return base::Ok();
}

void Client::dropConnectionUnlocked() {
  if (conn_) (void)conn_->Close();
  conn_.reset();
}

base::Status Client::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return base::Ok();
  std::unique_ptr<Connection> conn = std::move(conn_);
  return conn->Close();
}

base::Result<gdcResponse> Client::call(const base::Context& ctx, const std::string& name,
                                       const std::map<std::string, std::string>& params,
                                       const std::vector<element>& elements) {
  TREL_TRY_ASSIGN(gdcRequest req, makeRequest(name, params, elements));
  return sendReceive(ctx, req);
}

base::Result<gdcResponse> Client::sendReceive(const base::Context& callers, const gdcRequest& req) {
  std::lock_guard lock(mu_);
  if (!conn_) return base::Fail(notConnected());
  // The exchange's own deadline starts once the lock is held: waiting for another task's exchange
  // is not this one's time.
  const runtime::Budget exchange(callers, kRequestTimeout);
  const base::Context& ctx = exchange.Ctx();
  // Destroyed before the lock is released: no watcher outlives its exchange.
  TREL_TRY_ASSIGN(Watcher watcher, Watcher::Start(ctx));
  // A context that has already ended sends nothing, so the stream stays in step.
  if (auto ended = ctx.Err()) {
    return base::Fail(base::Errorf("request sending failed for {}, :{} ", req.String(), *ended));
  }
  if (auto sent = conn_->Write(frame(req), watcher); !sent) {
    dropConnectionUnlocked();
    return base::Fail(base::Errorf("request sending failed for {}, :{} ", req.String(),
                                   base::Errorf("unable to write to server :{} ", sent.error())));
  }
  auto resp = receiveResponseUnlocked(watcher);
  if (!resp) {
    return base::Fail(
        base::Errorf("receiving response failed {}, :{} ", req.String(), resp.error()));
  }
  if (resp->Status == "ERROR" && !req.BubbleError)
    return base::Fail(base::Error::New(resp->Message));
  return resp;
}

base::Result<gdcResponse> Client::receiveResponseUnlocked(const Watcher& watcher) {
  // Whatever breaks a frame leaves the rest of it (or a late answer) in the stream, where the
  // next exchange would take it for its own answer: such a connection is dropped.
  auto broken = [this](base::Error err) {
    dropConnectionUnlocked();
    return base::Fail(std::move(err));
  };
  std::string header;
  auto got = conn_->ReadFull(header, kFrameHeaderSize, watcher);
  if (!got) return broken(base::Errorf("response read failed :{} ", got.error()));
  if (*got < kFrameHeaderSize) {
    return broken(base::Errorf(
        "response read failed :{} ",
        base::Error::New(fmt::format(
            "couldn't read header bytes in response, want {} bytes but short read of {} bytes",
            kFrameHeaderSize, kFrameHeaderSize - *got))));
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(header.data());
  if (!std::equal(kResponseKey.begin(), kResponseKey.end(), bytes)) {
    const std::vector<int> key(bytes, bytes + kResponseKey.size());
    return broken(
        base::Error::New(fmt::format("response header don't match [{}]", fmt::join(key, " "))));
  }
  const size_t length = (size_t{bytes[17]} << 16) | (size_t{bytes[18]} << 8) | bytes[19];
  std::string body;
  got = conn_->ReadFull(body, length, watcher);
  if (!got) return broken(base::Errorf("unable to xml response :{} ", got.error()));
  if (*got < length) {
    return broken(base::Error::New(fmt::format(
        "unable to read full xml, want {} but short read of {} bytes", length, length - *got)));
  }

  auto doc = parseDocument(body);
  if (!doc) return base::Fail(base::Errorf("unmarshal failed for xml response :{} ", doc.error()));
  const pugi::xml_node top = (*doc)->document_element();
  if (base::LocalName(top.name()) != "response") {
    return base::Fail(
        base::Errorf("unmarshal failed for xml response :{} ",
                     base::Error::New(fmt::format("expected element type <response> but have <{}>",
                                                  base::LocalName(top.name())))));
  }
  gdcResponse resp;
  resp.Version = attr(top, "version");
  resp.Status = attr(top, "status");
  resp.Message = childText(top, "error");
  resp.XMLResponse = std::move(body);
  resp.Document = std::move(*doc);
  return resp;
}

base::Result<ServerInfo> Client::GetInfo(const base::Context& ctx) {
  TREL_TRY(checkConnected());
  TREL_TRY_ASSIGN(gdcResponse resp, call(ctx, "GET_SERVER_INFO", {}, {}));
  const pugi::xml_node top = root(resp), model = child(top, "model"),
                       version = child(top, "version");
  ServerInfo info;
  info.Manufacturer = "GDC";
  info.Model = attr(model, "system") + ": " + text(model);
  info.SoftwareVersion = attr(version, "software");
  info.Misc = {{"firmware", attr(version, "firmware")},
               {"os", attr(version, "os")},
               {"server_time", childText(top, "server_time")},
               {"serial", childText(top, "serial")}};
  return info;
}

base::Result<IngestID> Client::IngestEntity(const base::Context& ctx,
                                            const IngestableEntity& entity) {
  TREL_TRY(checkConnected());
  if (entity.Type != EntityTypeCPL) return base::Fail(notSupported(entity.Type));
  std::string path = entity.URL.Path;
  if (path.starts_with('/')) path.erase(0, 1);
  std::vector<element> elements = {{"source", sourceOf(entity.URL), {}},
                                   {"path", path, {}},
                                   {"asset_uuid", entity.ID.String(), {}},
                                   {"asset_type", "CPL", {}}};
  for (const auto& [key, value] : entity.Metadata) {
    const auto* s = std::any_cast<std::string>(&value);
    if (s != nullptr && (key == "schedule_name" || key == "schedule_datetime")) {
      elements.push_back({key, *s, {}});
    }
  }
  TREL_TRY_ASSIGN(gdcResponse resp, call(ctx, "INGEST_CONTENT", {}, elements));
  const std::string text = childText(root(resp), "ingest_uuid");
  auto id = base::Uuid::Parse(text);
  if (!id)
    return base::Fail(base::Errorf("unable to parse ingest uuid {}, :{} ", text, id.error()));
  return id->String();
}

base::Status Client::IngestXML(const base::Context& ctx, const EntityType& type,
                               const std::string& text) {
  TREL_TRY(checkConnected());
  if (type == EntityTypeSPL) {
    // The renderer escapes the text as character data, line ends included.
    auto sent = call(ctx, "PUT_SHOW", {}, {{"command_text", text, {}}});
    if (!sent) return base::Fail(base::Errorf("failed to ingest spl content :{}", sent.error()));
    return base::Ok();
  }
  if (type == EntityTypeKDM) {
    TREL_TRY_ASSIGN(gdcResponse resp, call(ctx, "INGEST_FILE", {},
                                           {{"asset_type", "KDM", {}},
                                            {"file_content", base::Base64Encode(text), {}}}));
    const std::string id = childText(root(resp), "ingest_uuid");
    if (auto parsed = base::Uuid::Parse(id); !parsed) {
      return base::Fail(base::Errorf("unable to parse ingest uuid {}: {} ", id, parsed.error()));
    }
    return base::Ok();
  }
  return base::Fail(notSupported(type));
}

base::Result<IngestStatus> Client::GetIngestStatus(const base::Context& ctx, const IngestID& id) {
  TREL_TRY(checkConnected());
  TREL_TRY_ASSIGN(gdcResponse resp, call(ctx, "GET_INGEST_STATUS", {}, {{"ingest_uuid", id, {}}}));
  const pugi::xml_node status = child(root(resp), "ingest_status");
  IngestStatus out;
  out.Progress = progress(child(status, "size"));
  out.State = ingestState(childText(status, "status"));
  return out;
}

base::Status Client::ControlIngest(const base::Context& ctx, IngestControl control,
                                   const IngestID& id) {
  if (control != IngestControl::Cancel) return sms::Client::ControlIngest(ctx, control, id);
  TREL_TRY(checkConnected());
  TREL_TRY_ASSIGN(base::Uuid uuid, base::Uuid::Parse(id));
  TREL_TRY(call(ctx, "CANCEL_INGEST", {}, {{"ingest_uuid", uuid.String(), {}}}));
  return base::Ok();
}

base::Result<FetchLogResult> Client::FetchLog(const base::Context& ctx,
                                              const FetchLogParams& params) {
  return FetchGDCServerLogs(ctx, {GDCLogSource::kSMPTE, params.StartTime, params.EndTime});
}

base::Result<FetchLogResult> Client::FetchGDCServerLogs(const base::Context& ctx,
                                                        const FetchGDCLogParams& params) {
  TREL_TRY(checkConnected());
  const LogSourceName* source = logSource(params.Source);
  if (source == nullptr) {
    return base::Fail(
        base::Error::New(fmt::format("log source {} not supported", String(params.Source))));
  }
  const element log{"log",
                    "",
                    {{"date", formatLocal(params.StartTime, "%Y-%m-%d")},
                     {"time", formatLocal(params.StartTime, "%H:%M:%S")},
                     {"end_date", formatLocal(params.EndTime, "%Y-%m-%d")},
                     {"end_time", formatLocal(params.EndTime, "%H:%M:%S")}}};
  TREL_TRY_ASSIGN(gdcResponse resp, call(ctx, source->command, {}, {log}));
  FetchLogResult out;
  out.Log = htmlUnescape(childText(root(resp), "response_text"));
  out.Partial = !childText(root(resp), "last_record_date_time").empty();
  return out;
}

base::Result<PlaybackStatus> Client::GetPlaybackStatus(const base::Context& ctx) {
  TREL_TRY(checkConnected());
  TREL_TRY_ASSIGN(gdcResponse resp, call(ctx, "GET_PLAYBACK_STATUS", {}, {}));
  const pugi::xml_node status = child(root(resp), "status");
  const pugi::xml_node cplPos = child(status, "cpl_position");
  const pugi::xml_node showPos = child(status, "show_position");
  PlaybackStatus out;
  out.State = playbackState(attr(status, "state"));
  out.StateDetail = fmt::format(
      "cpl_name= {}, cpl_position = {{cpl_index = {}, total_duration = {}, played_duration = {}, "
      "storage = {}}}",
      childText(status, "cpl_name"), attr(cplPos, "cpl_index"), attr(cplPos, "total_duration"),
      attr(cplPos, "played_duration"), attr(cplPos, "storage"));
  out.ShowID = childText(status, "show_uuid");
  out.CPLID = childText(status, "cpl_uuid");
  out.ShowPosition = std::chrono::seconds(parseNumber<uint32_t>(attr(showPos, "played_duration")));
  out.ShowDuration = std::chrono::seconds(parseNumber<uint32_t>(attr(showPos, "total_duration")));
  return out;
}

base::Result<std::vector<std::string>> Client::GetCertificates(const base::Context& ctx,
                                                               CertificateType type) {
  TREL_TRY(checkConnected());
  TREL_TRY_ASSIGN(gdcResponse resp, call(ctx, "GET_CERTIFICATE_CHAIN", {}, {}));
  std::vector<std::string> chains;
  for (const pugi::xml_node& chain : children(root(resp), "chain")) chains.push_back(text(chain));
  return filterCertificates(chains, type);
}

base::Result<std::vector<sms::CPLInfo>> Client::ListCPLs(const base::Context& ctx) {
  TREL_TRY(checkConnected());
  TREL_TRY_ASSIGN(gdcResponse list,
                  call(ctx, "GET_CPL_LIST", {{"list_all", "true"}, {"storage", "all"}}, {}));
  std::vector<sms::CPLInfo> out;
  for (const pugi::xml_node& entry : children(root(list), "cpl_uuid")) {
    auto resp = call(ctx, "GET_CPL", {}, {{"cpl_uuid", text(entry), {}}});
    if (!resp) {
      // A composition the server cannot give is left out; a lost connection or an ended
      // context would leave out all the rest, and a short list must not pass for the whole.
      if (ctx.Done() || !checkConnected()) return base::Fail(resp.error());
      continue;
    }
    auto cpl = decodeCompositionPlaylist(childText(root(*resp), "response_text"));
    if (!cpl) continue;
    if (auto info = cplInfo(*cpl)) out.push_back(std::move(*info));
  }
  return out;
}

const DriverRow& Row() {
  static const DriverRow row{ServerModel::ServerModelGDC, "GDC",
                             PageHolds("<title>GDC Server WebUI</title>"), NewClientWithContext};
  return row;
}

}  // namespace trel::sms::gdc
