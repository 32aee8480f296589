// The link downloader: turns a TrelLink into package folders under a destination directory. It
// registers one usage of the link, loads the usage's packages, fetches every asset in 16 MiB
// range chunks (several at a time), verifies each asset's hash, and keeps its progress in a
// database file in the destination so that an interrupted run resumes where it stopped and reuses
// the same usage.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "hashsetstore/hash_set_store.hpp"
#include "helpers/http/client.hpp"
#include "helpers/prefix_hasher.hpp"
#include "kv/database.hpp"
#include "log/logger.hpp"
#include "log/progress.hpp"
#include "models/trel_link.hpp"
#include "ranger/byte_range.hpp"

namespace trel::link {

// How long a second process on the same destination waits for the database before giving up.
inline constexpr auto kDownloadLockTimeout = std::chrono::seconds(1);

struct DownloadOptions {
  std::string Link;                   // the link identifier
  std::string DestinationDir;         // absolute
  std::string Host;                   // base URL of the link service's API
  std::optional<log::Logger> Logger;  // nullopt: the process's default logger
  // Chunks of 512 KiB or more fetched at once (below 1 counts as 1); smaller ones, the last of an
  // asset and whole small assets, go to the small chunk pool.
  int Parallelism = 1;
  log::Progress Progress;  // counts the bytes and assets of the usage as they arrive
  // Called right after a chunk of the asset at `location` was recorded (tests see there what a
  // crash at that moment would leave).
  std::function<void(const std::string& location, const ranger::ByteRange& chunk)> ChunkRecorded;

  // DestinationDir joined with Link + ".db".
  std::string dbPath() const;
};

class LinkDownloader {
 public:
  // Finds the usage recorded in the database or registers a new one (and records it), then loads
  // it. Returns the usage, or the request's or the store's error.
  base::Result<models::TrelLinkUsage> Init(const base::Context& ctx);
  // Downloads and verifies every asset of the loaded usage; on success closes and deletes the
  // database file. A failure leaves the database and all recorded progress in place.
  base::Status Finish(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<LinkDownloader>> NewTrelLinkDownloader(
      DownloadOptions options);
  LinkDownloader(DownloadOptions options, std::unique_ptr<kv::Database> db);

  struct AssetRun;
  struct Run;
  // What the database holds of an asset: the hash recorded for it, and its recorded chunks.
  struct Recorded {
    std::optional<std::string> hash;
    std::set<std::string> chunks;
  };
  base::Result<std::string> findUsage(const base::Context& ctx);
  base::Status download();
  // Every asset's records, by its set key.
  base::Result<std::map<std::string, Recorded>> recorded();
  // Logs the asset and hands the chunks that `records` does not hold to the pool; the asset ends
  // (verified, logged, its result kept) when its last chunk does.
  void startAsset(Run& run, const models::TrelLinkAssetMap& map, const models::TrelLinkAsset& asset,
                  const std::vector<log::Attr>& mapAttrs, size_t order,
                  const std::map<std::string, Recorded>& records);
  void fetchChunk(Run& run, AssetRun& a, const ranger::ByteRange& chunk,
                  const log::Logger& chunkLogger);
  void chunkFailed(Run& run, AssetRun& a, const base::Error& err);
  void finishAsset(Run& run, AssetRun& a);
  void endAsset(Run& run, AssetRun& a, const base::Status& result);
  // Without a recorded hash, the hash is the asset's hasher's when it has one, else the file is
  // hashed.
  base::Status verifyAsset(AssetRun& a);

  DownloadOptions options_;
  log::Logger logger_;
  std::unique_ptr<kv::Database> handle_;
  hashsetstore::DB db_;
  models::TrelLinkUsage usage_;
  std::shared_ptr<const helpers::http::Client> client_;
};

// Checks the options ("link is required", "TrelLink API host is required", "destination directory
// is required"), creates the destination ("failed to create destination directory: <cause>") and
// opens the database, waiting at most kDownloadLockTimeout for another process ("failed to set up
// database: <cause>").
base::Result<std::unique_ptr<LinkDownloader>> NewTrelLinkDownloader(DownloadOptions options);

}  // namespace trel::link
