// A Lumo4 playback server for tests and trel-sim: the JSON management API under /api/v1/ over
// plain HTTP on an address of its own (port 80 by default), an index page titled "Vorn Lumo" so
// that model detection runs for real, state that a test sets, a record of every request, replies
// that a test substitutes to make it misbehave, and ingests that really fetch the package over
// FTP from the URL they are given, with the credentials in it, and then list its compositions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testkit/fake_http_server.hpp"

namespace trel::testkit {

struct FakeLumo4Options {
  std::string host;  // its own loopback address, e.g. 127.0.1.10
  int port = 80;
  std::string storageDir;  // ingested packages land in <storageDir>/<ingest id>/
  // When both are set, every API request must carry them as basic authentication (else 401).
  std::string username;
  std::string password;
  int64_t ingestBytesPerSecond = 0;  // throttles ingest downloads; 0: as fast as the share sends
  // The port of the FTP share for package URLs that name none (a site's share listens on 21;
  // a test's vsftpd on a free port). 0: as the URL says.
  int ftpPort = 0;
  // Answers to requests for this path (query ignored) are sent one byte every 400 ms: 2.5 bytes/s,
  // just fast enough to escape a 1 byte/s stall rule. "": none.
  std::string tricklePath;
};

// One answer of a scripted ingest job to a status query.
struct FakeIngestStep {
  std::string status;  // the server's word: queued, copying, verifying, succeeded, failed, ...
  uint64_t bytesTotal = 0;
  uint64_t bytesCompleted = 0;
};

class FakeLumo4 {
 public:
  // Listens at once; throws std::runtime_error when the address cannot be bound.
  explicit FakeLumo4(FakeLumo4Options options);
  ~FakeLumo4();  // stops listening, aborts running ingests and waits for them
  FakeLumo4(const FakeLumo4&) = delete;
  FakeLumo4& operator=(const FakeLumo4&) = delete;

  // The server address a driver is given: the host, with ":<port>" unless the port is 80.
  std::string Address() const;

  // State, in the shapes the API answers with. Each call replaces what it names.
  void SetAbout(nlohmann::json about);  // the /api/v1/system/about body
  // The enumeration answer; nullopt (the default): enumerate the package at the URL over FTP.
  void SetEntities(std::optional<nlohmann::json> answer);
  void SetCPLs(nlohmann::json cpls);  // the "cpls" list; ingests add theirs to it
  // A job whose status queries walk through `steps` (the last one repeats).
  void AddIngest(const std::string& id, std::vector<FakeIngestStep> steps);
  void SetSecurityLog(std::string log, bool partial);  // partial: answered with 206
  void SetServerLog(std::string log);
  void SetCertificateZip(std::optional<std::string> zip);  // nullopt: 404
  void SetPlayback(nlohmann::json status);                 // the /api/v1/playback/status body
  void SetShowTemplate(nlohmann::json showTemplate);
  // Everything above from one document with the keys about, entities, cpls, ingests (list of
  // {id, steps: [{status, bytesTotal, bytesCompleted}]}), securityLog, securityLogPartial,
  // serverLog, certificateZip (base64), playback, template. Absent keys leave their state.
  // False (nothing changed) when a value has the wrong type.
  bool Load(const nlohmann::json& state);

  // Requests for `method` and `path` (exact, query ignored) get these replies in turn, the last
  // one repeating, instead of the device's own answer.
  void Override(const std::string& method, const std::string& path, std::vector<Reply> replies);
  void ClearOverrides();

  // What it saw and holds.
  std::vector<RecordedRequest> Requests() const;
  // Called with each request as it arrives (on the server's thread; must not call back into it).
  void OnRequest(std::function<void(const RecordedRequest&)> observer);
  nlohmann::json Ingests() const;  // every job as the status endpoint reports it, with "error"
  nlohmann::json CPLs() const;
  nlohmann::json ShowTemplate() const;
  std::vector<std::string> XMLDocuments() const;  // bodies of IngestXML, in order
  // Waits up to `timeout` until ingest `id` is no longer queued, copying, suspended or
  // verifying; its status then ("" for an unknown id).
  std::string WaitForIngest(const std::string& id, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  Reply handle(const RecordedRequest& req);
  void runIngest(const std::string& id, const std::string& url);
  // `url` with the share's port when it names none and ftpPort is set.
  std::string shareURL(const std::string& url) const;

  FakeLumo4Options options_;
  std::unique_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace trel::testkit
