// The one interface to the playback servers of every family, with the records and enumerations
// that all drivers fill in the same way. Agents reach servers only through Client.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "helpers/http/client.hpp"
#include "helpers/url.hpp"

namespace trel::sms {

enum class ServerModel : int {
  ServerModelVornLegacyLumo = 0,
  ServerModelVornLumo4 = 1,
  ServerModelDolby = 2,
  ServerModelGDC = 3,
  ServerModelUnknown = 4,
};
// The constant's own name; other values print as "ServerModel(<n>)".
std::string String(ServerModel m);

// Which of a server's certificate chains is wanted: signed with SHA-1 or with SHA-256.
enum class CertificateType : int { CertificateTypeSHA1 = 0, CertificateTypeSHA256 = 1 };
std::string String(CertificateType t);

// 0: the media block's security log; 1: the server's own management log. Only 0 has a text form.
enum class LogSource : int { LogSourceSM = 0, LogSourceSMS = 1 };
std::string String(LogSource s);

enum class PlaybackState : int {
  PlaybackStateUnknown = 0,
  PlaybackStatePlaying = 1,
  PlaybackStatePaused = 2,
  PlaybackStateStopped = 3,
};

// The states every driver maps its own job states onto.
using IngestState = std::string;
inline constexpr std::string_view IngestStateWaiting = "waiting";
inline constexpr std::string_view IngestStateIngesting = "ingesting";
inline constexpr std::string_view IngestStateIngested = "ingested";
inline constexpr std::string_view IngestStateSuspended = "suspended";
inline constexpr std::string_view IngestStateCancelled = "cancelled";
inline constexpr std::string_view IngestStateFailed = "failed";
inline constexpr std::string_view IngestStateUnknown = "unknown";

// The kind of an ingestable item or XML document.
using EntityType = std::string;
inline constexpr std::string_view EntityTypeDCP = "dcp";
inline constexpr std::string_view EntityTypeCPL = "cpl";
inline constexpr std::string_view EntityTypeKDM = "kdm";
inline constexpr std::string_view EntityTypeSPL = "spl";

// The server's identifier of an ingest job; its form depends on the driver.
using IngestID = std::string;

// Driver-specific values (text, numbers, booleans, nested maps) keyed by name.
using AnyMap = std::map<std::string, std::any>;

struct EnumerationOptions {
  sms::EntityType EntityType;
};

struct IngestStatus {
  uint32_t Progress = 0;  // percent, 0 to 100
  IngestState State;
};

struct FetchLogResult {
  std::string Log;  // bytes as the server delivered them
  bool Partial = false;
};

struct MediaBlockInfo {
  std::string FirmwareVersion;
  std::string SerialNumber;
  std::string IPAddress;
};

struct FetchLogParams {
  LogSource Source = LogSource::LogSourceSM;
  base::WallClock::time_point StartTime;
  base::WallClock::time_point EndTime;
};

struct ServerInfo {
  std::string Manufacturer;
  std::string Model;
  std::string SoftwareVersion;
  std::vector<MediaBlockInfo> MediaBlocks;
  AnyMap Misc;
};

struct IngestableEntity {
  base::Uuid ID;
  sms::EntityType Type;
  std::string Name;
  helpers::URL URL;
  AnyMap Metadata;  // what the driver needs to ingest it later; handed back unchanged
};

struct VideoInfo {
  double FrameRate = 0;
  std::string EssenceType;
};

struct CPLInfo {
  base::Uuid ID;
  std::string ContentTitleText;
  std::string ContentKind;
  base::Duration Duration{};
  bool IsEncrypted = false;
  VideoInfo Video;
};

struct PlaybackStatus {
  PlaybackState State = PlaybackState::PlaybackStateUnknown;
  std::string StateDetail;
  std::string ShowID;
  base::Duration ShowPosition{};
  base::Duration ShowDuration{};
  std::string CPLID;
};

// The three ways to steer an ingest job, one driver operation behind them.
enum class IngestControl { Cancel, Suspend, Resume };

// A playback server. Every operation takes the caller's context and stops when it ends; one task
// uses a client at a time unless its driver says otherwise. A driver overrides what its family
// can do; every other operation fails with ErrNotImplemented, and Close releases nothing.
class Client {
 public:
  explicit Client(ServerModel model) : model_(model) {}
  virtual ~Client() = default;

  base::Status CancelIngest(const base::Context& ctx, const IngestID& id) {
    return ControlIngest(ctx, IngestControl::Cancel, id);
  }
  // Releases the connection and temporary files; a closed client is not used again.
  virtual base::Status Close() { return base::Ok(); }
  virtual base::Result<std::vector<IngestableEntity>> EnumerateIngestableEntities(
      const base::Context& ctx, const helpers::URL& url, const EnumerationOptions& opts);
  virtual base::Result<FetchLogResult> FetchLog(const base::Context& ctx,
                                                const FetchLogParams& params);
  // PEM texts, the device (leaf) certificate first.
  virtual base::Result<std::vector<std::string>> GetCertificates(const base::Context& ctx,
                                                                 CertificateType type);
  virtual base::Result<ServerInfo> GetInfo(const base::Context& ctx);
  virtual base::Result<IngestStatus> GetIngestStatus(const base::Context& ctx, const IngestID& id);
  virtual base::Result<PlaybackStatus> GetPlaybackStatus(const base::Context& ctx);
  // The driver's family, known without asking the server.
  ServerModel GetServerModel() const { return model_; }
  virtual base::Result<IngestID> IngestEntity(const base::Context& ctx,
                                              const IngestableEntity& entity);
  virtual base::Status IngestXML(const base::Context& ctx, const EntityType& type,
                                 const std::string& text);
  virtual base::Result<std::vector<CPLInfo>> ListCPLs(const base::Context& ctx);
  base::Status ResumeIngest(const base::Context& ctx, const IngestID& id) {
    return ControlIngest(ctx, IngestControl::Resume, id);
  }
  base::Status SuspendIngest(const base::Context& ctx, const IngestID& id) {
    return ControlIngest(ctx, IngestControl::Suspend, id);
  }

 protected:
  // Cancels, suspends or resumes the job `id`.
  virtual base::Status ControlIngest(const base::Context& ctx, IngestControl control,
                                     const IngestID& id);

 private:
  ServerModel model_;
};

using ClientPtr = std::unique_ptr<Client>;

// Every request to a playback server (an HTTP exchange, a GDC command and its answer) ends
// within this time, whatever its caller allows: a server that never answers, or trickles its
// answer just fast enough to escape the stall rule, costs at most this per request.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(60);

// The HTTP client the drivers and the model detection talk to servers with: the process's
// default settings, with kRequestTimeout as the overall time-out of every request.
std::shared_ptr<const helpers::http::Client> DeviceHTTPClient();

// Options of the factory and the drivers: "username", "password" and whatever callers add.
using Options = std::map<std::string, std::string>;

// One family as the factory knows it; each driver exports its row.
struct DriverRow {
  ServerModel model;
  std::string_view name;  // display name, used only in the factory's error messages
  // Whether the server's web index page names this family.
  std::function<bool(std::string_view indexPage)> recognises;
  // A client for `serverAddr` (host or IP, optionally ":port") with the factory's options; `ctx`
  // bounds what the constructor does on the network.
  std::function<base::Result<ClientPtr>(const base::Context& ctx, const std::string& serverAddr,
                                        const Options& options)>
      create;
};

// A `recognises` for families whose index page holds `marker` as it stands.
inline std::function<bool(std::string_view)> PageHolds(std::string_view marker) {
  return [marker](std::string_view page) { return page.find(marker) != std::string_view::npos; };
}

// Sentinels, compared by identity with base::Is. ErrNotImplemented ("method not implemented")
// answers an operation a driver does not offer.
extern const base::Error ErrNotImplemented;
extern const base::Error ErrTimedOut;
extern const base::Error ErrPlaybackServerBusy;
extern const base::Error ErrCertificateNotAvailable;
extern const base::Error ErrBadRequest;
extern const base::Error ErrInternalServerError;
extern const base::Error ErrNoContent;
extern const base::Error ErrPreconditionFailed;
extern const base::Error ErrNotFound;
extern const base::Error ErrConflict;
extern const base::Error ErrTooLong;
extern const base::Error ErrDatabaseIDMismatch;

}  // namespace trel::sms
