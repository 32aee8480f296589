// The link operator: downloads the packages of one existing usage of a TrelLink for a program that
// drives it through standard output. Every file is allocated at full size under a temporary name,
// small and large chunks go through two pools of different width with retries, each file is
// verified and only then renamed into place. Progress lives in the operator's own database file
// (nested buckets) and is printed as a JSON line every ReportEvery; the run ends with a JSON
// completion event. Errors are classified into codes for the driving program.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "helpers/http/client.hpp"
#include "helpers/prefix_hasher.hpp"
#include "kv/database.hpp"
#include "log/logger.hpp"
#include "models/trel_link.hpp"
#include "ranger/byte_range.hpp"

namespace trel::link {

inline constexpr int kChunkRetries = 3;

struct AssetProgress {
  std::string AssetId;
  int64_t DownloadedBytes = 0;  // recorded chunk lengths and the bytes of chunks under way
  int64_t Size = 0;
  bool IsVerified = false;  // the recorded hash equals the asset's hash
};

struct AssetMapProgress {
  std::string AssetMapId;
  std::optional<std::vector<AssetProgress>> AssetDetails;  // nullopt (null) without assets
};

struct TrelLinkProgress {
  std::string TrellinkId;
  std::string UsageId;
  std::optional<std::vector<AssetMapProgress>> Progress;  // nullopt (null) without asset maps
};

// One JSON line each, members in order, with <, > and & escaped as the driving program expects.
std::string EncodeProgressLine(const TrelLinkProgress& progress);
std::string CompletionEventLine();

// Where the operator's lines go and how often it reports; tests replace both.
struct OperatorIO {
  std::function<void(std::string_view line)> Out;  // null: standard output, flushed per line
  base::Duration ReportEvery = std::chrono::seconds(10);
};

class TLODB;

struct TrelLinkOp {
  std::string DestinationDir;
  std::string TrelLinkID;
  std::string UsageID;
  std::string Host;  // the api URL, already parsed

  // DestinationDir joined with "trellink-<TrelLinkID>.db".
  std::string DBPath() const;
  // Loads the usage (refusing empty ids and a usage that lists an asset twice), creates the
  // destination, allocates the files of every package not yet fully created, opens the database
  // (waiting as long as another process holds it) and prints the first progress line. The
  // operation is returned whenever the database was opened, with the first report's error.
  std::pair<std::unique_ptr<TLODB>, base::Status> Setup(const base::Context& ctx,
                                                        OperatorIO io = {}) const;
};

class TLODB {
 public:
  TLODB(std::unique_ptr<kv::Database> db, TrelLinkOp tlo, models::TrelLinkUsage usage,
        std::shared_ptr<const helpers::http::Client> client, OperatorIO io);

  // Fetches every unrecorded chunk through the two chunk pools (ranger::ChunkPools); every task
  // error is returned, joined one per line.
  base::Status Download();
  // Hashes each temporary file whose matching hash is not recorded (a fresh file of one chunk was
  // hashed by the task that fetched it); a difference is "hash mismatch for asset <id>: expected
  // <hash>, got <hash>", records no hash for it and forgets its chunks, so that the next run
  // fetches the file again instead of re-hashing the same bytes. The hashes that matched are
  // recorded in one commit at the end.
  base::Status Verify();
  // Renames each temporary file to its final place, creating folders (0755).
  base::Status Assemble();
  base::Result<TrelLinkProgress> CurrentProgress();
  base::Status ReportProgress();
  // Closes the database and deletes its file.
  base::Status Destroy();
  // Download, Verify and Assemble with a report every ReportEvery, then a final report, Destroy
  // and the completion event. A failing periodic report ends the process.
  base::Status Finish();
  kv::Database& DB() { return *db_; }

 private:
  // An asset that no earlier run touched, hashed while its chunks arrive: Verify takes its hash
  // from here instead of reading the file again.
  struct Hashing {
    Hashing(std::string path, const ranger::ChunkPlan& chunks)
        : hasher(std::move(path), chunks), oneChunk(chunks.size() == 1) {}
    helpers::PrefixHasher hasher;
    const bool oneChunk;
    std::optional<base::Result<std::string>> hash;  // of a file of one chunk, once it is fetched
  };
  base::Status fetchChunk(const models::TrelLinkAssetMap& map, const models::TrelLinkAsset& asset,
                          const std::string& target, const ranger::ByteRange& chunk,
                          Hashing* hashing);
  // Whether an earlier run already moved the asset into place: no temporary file, and a regular
  // file of the asset's size at its location. Such an asset is not fetched again, only checked.
  base::Result<bool> inPlace(const models::TrelLinkAssetMap& map,
                             const models::TrelLinkAsset& asset) const;
  base::Status recordAllChunks(kv::WriteTxn& tx, const models::TrelLinkAssetMap& map,
                               const models::TrelLinkAsset& asset);
  void write(const std::string& line);

  using AssetKey = std::pair<std::string, std::string>;  // asset map id, asset id
  // What the database holds of an asset: the hash that matched, and the chunks on disk.
  struct Recorded {
    std::optional<std::string> hash;
    std::set<std::string> chunks;
  };
  base::Result<std::map<AssetKey, Recorded>> recorded();
  // An asset's hash as Verify finds it, and whether its file was found in place.
  struct Matched {
    const models::TrelLinkAssetMap* map = nullptr;
    const models::TrelLinkAsset* asset = nullptr;
    std::string hash;
    bool placed = false;
  };
  // The hash of the asset's file: the one made while it arrived, or its file hashed now.
  base::Result<Matched> hashOf(const models::TrelLinkAssetMap& map,
                               const models::TrelLinkAsset& asset);
  // The assets that Download found fresh. Emptied when a download fails.
  std::map<AssetKey, std::unique_ptr<Hashing>> hashers_;
  // Bytes of each asset received by chunks not yet recorded, so that a progress report counts
  // them as they arrive. A chunk's bytes leave this count inside the transaction that records
  // the chunk, and a report reads it inside its own: the writer runs one transaction's work at a
  // time, so no report counts them twice or not at all. Every asset's count is made with the
  // operation, so the map itself never changes.
  std::map<AssetKey, std::atomic<int64_t>> arriving_;

  std::unique_ptr<kv::Database> db_;
  TrelLinkOp tlo_;
  models::TrelLinkUsage usage_;
  std::shared_ptr<const helpers::http::Client> client_;
  OperatorIO io_;
};

// The code for the driving program: "FILE_PERMISSION", "HASH_MISMATCH", "LINK_EXPIRED",
// "ACCESS_DENIED" or "UNKNOWN_ERROR", tested in this order.
std::string classifyTrelLinkError(const base::Error& err);
// Logs the code's message at Error with error_code and error.
void ErrorLogger(const log::Logger& logger, const base::Error& err);

}  // namespace trel::link
