// The driver of the Lumo4 playback servers: every operation of sms::Client as one request to the
// server's JSON API under /api/v1/ over plain HTTP, and the server's show template.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "helpers/http/buffered.hpp"
#include "helpers/http/client.hpp"
#include "sms/client.hpp"

namespace trel::sms::lumo4 {

// Metadata of an IngestableEntity that IngestEntity requires (enumeration fills them in; callers
// that build entities themselves set them): the server's id and name of the package that holds
// the composition. Values must be std::string; any other type counts as missing.
inline constexpr const char* kEntityIDKey = "lumo4.entity.id";
inline constexpr const char* kEntityNameKey = "lumo4.entity.name";

struct Template {
  std::string id;
  std::string name;
  std::string showId;
};

struct ShowTemplate {
  std::vector<Template> templates;
};

class Client : public sms::Client {
 public:
  // A client of the server at `serverAddr` (host or IP, optionally ":port"). Requests carry basic
  // authentication only when both `username` and `password` are non-empty.
  Client(std::string serverAddr, std::string username, std::string password,
         std::shared_ptr<const helpers::http::Client> http = DeviceHTTPClient());

  // Asks the server what the package at `url` holds (the URL's credentials are sent along; the
  // options are not). Gives one entity per composition; entities whose URL does not parse and
  // compositions whose id is not a UUID are logged and left out.
  base::Result<std::vector<IngestableEntity>> EnumerateIngestableEntities(
      const base::Context& ctx, const helpers::URL& url, const EnumerationOptions& opts) override;
  // The security log (LogSourceSM; Partial when the server answered 206) or the server's own log
  // (LogSourceSMS) between the two times, written in UTC.
  base::Result<FetchLogResult> FetchLog(const base::Context& ctx,
                                        const FetchLogParams& params) override;
  // From the server's certificate zip: the device certificate (the empty text when the zip has
  // none), then each certificate of the chain. Members past the in-memory bound are refused.
  base::Result<std::vector<std::string>> GetCertificates(const base::Context& ctx,
                                                         CertificateType type) override;
  base::Result<ServerInfo> GetInfo(const base::Context& ctx) override;
  // Progress is 0 when the server reports no total, and never more than 100.
  base::Result<IngestStatus> GetIngestStatus(const base::Context& ctx, const IngestID& id) override;
  base::Result<PlaybackStatus> GetPlaybackStatus(const base::Context& ctx) override;
  base::Result<IngestID> IngestEntity(const base::Context& ctx,
                                      const IngestableEntity& entity) override;
  base::Status IngestXML(const base::Context& ctx, const EntityType& type,
                         const std::string& text) override;
  // ErrNoContent itself when the server holds none. Compositions the driver cannot describe (no
  // reels, an edit rate that is not two integers, an id that is not a UUID) are logged and left
  // out.
  base::Result<std::vector<CPLInfo>> ListCPLs(const base::Context& ctx) override;

  // The server's show template, decoded whatever the status of the answer.
  base::Result<ShowTemplate> GetShowTemplate(const base::Context& ctx);
  base::Status SetShowTemplate(const base::Context& ctx, const ShowTemplate& showTemplate);
  // Points template `templateID` at show `showID`.
  base::Status UpdateShowTemplate(const base::Context& ctx, const std::string& templateID,
                                  const std::string& showID);
  base::Status DeleteShowTemplate(const base::Context& ctx, const std::string& templateID);

 protected:
  base::Status ControlIngest(const base::Context& ctx, IngestControl control,
                             const IngestID& id) override;

 private:
  struct Payload {
    std::string bytes;
    std::string contentType;
  };
  // Sends one request and returns the response with its status unchecked.
  base::Result<helpers::http::BufferedResponse> invokeAPI(
      const base::Context& ctx, const std::string& method, const std::string& path,
      const std::optional<Payload>& payload = std::nullopt) const;
  // invokeAPI, then the status check: the response when its status is one of `ok`, otherwise the
  // error `failed` + the status error; a request that was not sent gives `notSent` + its cause
  // (the cause itself when `notSent` is empty).
  base::Result<helpers::http::BufferedResponse> call(
      const base::Context& ctx, std::string_view notSent, std::string_view failed,
      const std::string& method, const std::string& path, std::initializer_list<int> ok,
      const std::optional<Payload>& payload = std::nullopt) const;
  base::Status post(const base::Context& ctx, std::string_view notSent, std::string_view failed,
                    const std::string& path, int ok) const;

  std::string serverAddr_;
  std::string username_;
  std::string password_;
  std::shared_ptr<const helpers::http::Client> http_;
};

// The factory's constructor: options "username" and "password" (absent keys leave them empty).
// Needs no handshake and never fails.
base::Result<ClientPtr> NewClient(const base::Context& ctx, const std::string& serverAddr,
                                  const Options& options);

// The family's row: a page titled "Vorn Lumo", NewClient.
const DriverRow& Row();

}  // namespace trel::sms::lumo4
