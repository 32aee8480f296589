// The driver for GDC servers: XML commands and answers in KLV frames over one long-lived TCP
// connection, one exchange at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sms/client.hpp"
#include "sms/gdc/command.hpp"
#include "sms/gdc/connection.hpp"

namespace pugi {
class xml_document;
}

namespace trel::sms::gdc {

inline constexpr const char* kDefaultPort = "49153";

enum class GDCLogSource : int { kEvent = 0, kPerformance = 1, kSMPTE = 2, kContent = 3 };
// "Event", "Performance", "SMPTE", "Content"; "Unknown" for any other value.
std::string String(GDCLogSource s);

struct FetchGDCLogParams {
  GDCLogSource Source = GDCLogSource::kSMPTE;
  base::WallClock::time_point StartTime;
  base::WallClock::time_point EndTime;
};

// The root of every answer: <response version=".." status="..">.
struct GDCResponseTag {
  std::string Version;
  std::string Status;
};

struct GDCError : GDCResponseTag {
  std::string Message;  // the text of the <error> child
};

struct gdcResponse : GDCError {
  std::string XMLResponse;                       // the answer document as received
  std::shared_ptr<pugi::xml_document> Document;  // parsed once, read by each operation
};

// Several tasks may share one client: each exchange holds the client's lock from the write of its
// command to the receipt of its answer, so frames never interleave.
class Client : public sms::Client {
 public:
  ~Client() override;

  // Closes the connection (waiting for an exchange in progress) and forgets it; a second Close
  // succeeds and does nothing.
  base::Status Close() override;
  // Always the SMPTE event log, whatever source is asked for.
  base::Result<FetchLogResult> FetchLog(const base::Context& ctx,
                                        const FetchLogParams& params) override;
  // The certificates of the server's chains whose signature uses the hash `type` names, in order.
  base::Result<std::vector<std::string>> GetCertificates(const base::Context& ctx,
                                                         CertificateType type) override;
  base::Result<ServerInfo> GetInfo(const base::Context& ctx) override;
  base::Result<IngestStatus> GetIngestStatus(const base::Context& ctx, const IngestID& id) override;
  base::Result<PlaybackStatus> GetPlaybackStatus(const base::Context& ctx) override;
  // Only "cpl" entities; the URL's scheme, credentials and host become `source`, its path `path`.
  // Metadata "schedule_name" and "schedule_datetime" (text) are passed on.
  base::Result<IngestID> IngestEntity(const base::Context& ctx,
                                      const IngestableEntity& entity) override;
  // "spl" (PUT_SHOW) and "kdm" (INGEST_FILE) only.
  base::Status IngestXML(const base::Context& ctx, const EntityType& type,
                         const std::string& text) override;
  base::Result<std::vector<sms::CPLInfo>> ListCPLs(const base::Context& ctx) override;

  // The log of any source between the two times.
  base::Result<FetchLogResult> FetchGDCServerLogs(const base::Context& ctx,
                                                  const FetchGDCLogParams& params);

  // The client's own lock, the one every exchange takes. An operation called while the same
  // task holds it waits for ever.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 protected:
  // Only Cancel: a GDC server neither suspends nor resumes a job, and is not asked what it could
  // ingest (both "method not implemented").
  base::Status ControlIngest(const base::Context& ctx, IngestControl control,
                             const IngestID& id) override;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClientWithContext(const base::Context& ctx,
                                                                    const std::string& address,
                                                                    const Options& options);
  Client(std::string serverAddr, std::unique_ptr<Connection> conn)
      : sms::Client(ServerModel::ServerModelGDC),
        serverAddr_(std::move(serverAddr)),
        conn_(std::move(conn)) {}

  base::Status checkConnected();
  // Renders and exchanges one command; the answer, or the error of any step.
  base::Result<gdcResponse> call(const base::Context& ctx, const std::string& name,
                                 const std::map<std::string, std::string>& params,
                                 const std::vector<element>& elements);
  base::Result<gdcResponse> sendReceive(const base::Context& ctx, const gdcRequest& req);
  base::Result<gdcResponse> receiveResponseUnlocked(const Watcher& watcher);
  // Forgets a connection whose stream can no longer be trusted to be in step with the frames.
  void dropConnectionUnlocked();

  std::mutex mu_;
  std::string serverAddr_;
  std::unique_ptr<Connection> conn_;  // guarded by mu_; null once closed
};

// Connects to `address` ("host" or "host:port", port 49153 when none is given) with the caller's
// context; sends nothing. `options` are not read. Fails with "failed to connect to server :<cause>
// ".
base::Result<std::unique_ptr<Client>> NewClientWithContext(const base::Context& ctx,
                                                           const std::string& address,
                                                           const Options& options);

// The family's row: a page titled "GDC Server WebUI", NewClientWithContext.
const DriverRow& Row();

}  // namespace trel::sms::gdc
