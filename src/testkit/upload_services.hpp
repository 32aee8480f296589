// Local stand-ins for the services a package upload talks to, on one HTTP server at 127.0.0.1
// (ephemeral port), each under its own base path:
//
//   <URL>/library  the asset library's schema validator   POST dcp/schema-validator
//   <URL>/pellum   Pellum                                  POST v1/compositions, v1/dcp/uploads,
//                                                          v1/dkdmgenjobs
//   <URL>/store    the store                               POST api/v2/uploads,
//                                                          GET
//                                                          api/v1/uploads/{id}/assets[/{a}/chunks]
//   <URL>/chunks   pre-signed chunk URLs                   PUT {upload}/{asset}/{offset}?key=...
//   <URL>/tessary  Tessary                                 GET v1/companies, v2/content-rights
//   <URL>/stats    what the services saw, as JSON
//   <URL>/control  POST {"fail": {route, status, body, times, after}} (as FailNext);
//                  {"extraAsset": {path, size}}: uploads opened from then on list one more asset
//                  still "uploading", `path` (of the package or anything else), `size` bytes, id
//                  "extra-asset", stored like any asset (an empty path lists none again);
//                  {"creepingChunks": true}: every chunk page lists one new two-byte chunk, one
//                  byte past the start of the last (URL <URL>/sink/<n>, which takes any PUT:
//                  route "sink"), for ever: a store that never lets an upload end
//
// The store keeps each upload's state for the life of the object: an asset is "uploading" until
// every one of its chunks arrived whole, so a client that was interrupted resumes with the chunks
// still missing, and a package opened again (same asset-map id and assets) gets its upload back.
// Received bytes are written to <dir>/<upload id>/<asset path>. Used in-process by tests and by
// `trel-sim upload-services`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/content_rights.hpp"

namespace trel::testkit {

struct UploadServicesOptions {
  std::string token;     // the bearer token the store, Pellum and Tessary accept
  std::string clientId;  // the client_id Pellum and Tessary accept
  std::string dir;       // where received assets are written
  int64_t chunkSize = 16 << 20;
  std::vector<models::Companies> companies;  // what Tessary's company search knows
  std::chrono::milliseconds chunkDelay{0};   // each chunk is acknowledged this much later
  std::string host = "127.0.0.1";            // the IPv4 address it listens on
};

class UploadServices {
 public:
  explicit UploadServices(UploadServicesOptions options);
  ~UploadServices();
  UploadServices(const UploadServices&) = delete;
  UploadServices& operator=(const UploadServices&) = delete;

  std::string URL() const;  // "http://<host>:<port>"
  std::string LibraryURL() const { return URL() + "/library"; }
  std::string PellumURL() const { return URL() + "/pellum"; }
  std::string StoreURL() const { return URL() + "/store"; }
  std::string TessaryURL() const { return URL() + "/tessary"; }

  // {"requests": {route: count}, "targets": ["GET /tessary/...", ...] (every request but chunk
  // PUTs), "uploads": {id: {"assetMap", "registered", "userAgent", "assets": [{"id", "path",
  // "status", "size", "hash", "received"}]}}, "chunkPuts": n (accepted), "compositions": [ids],
  // "jobs": [{"bookingNo", "compositions", "companies"}], "credentialLeaks": n (requests to the
  // validator or to chunk URLs that carried an Authorization header)}. Routes: validator,
  // compositions, registrations, uploads, assets, chunks, put, sink, companies, content-rights,
  // jobs.
  nlohmann::json Stats() const;

  // Rights that `company` holds to `composition` before anything is assigned.
  void Grant(const std::string& composition, const std::string& company);
  // After `after` more requests of `route`, the next `times` are answered with `status` and
  // `body` instead.
  void FailNext(const std::string& route, int status, std::string body, int times = 1,
                int after = 0);
  // The company search answers its count but leaves its data empty (a broken page).
  void CountCompaniesWithoutData(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::testkit
