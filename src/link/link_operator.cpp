#include "link/link_operator.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "base/fs.hpp"
#include "base/inside.hpp"
#include "base/path.hpp"
#include "base/quote.hpp"
#include "base/tasks.hpp"
#include "helpers/chunk_download.hpp"
#include "helpers/hash.hpp"
#include "helpers/http/retry.hpp"
#include "helpers/json_request.hpp"
#include "helpers/url.hpp"
#include "log/plain.hpp"
#include "models/go_json.hpp"
#include "ranger/byte_range.hpp"
#include "ranger/chunk_pools.hpp"

namespace trel::link {
namespace {

using nlohmann::ordered_json;

// Both names are part of the stored layout: map id / downloads / asset id holds one length per
// chunk, and map id / verifications holds one hash per asset id. A changed name would leave the
// records of an interrupted run unfound, and its chunks would be fetched again.
constexpr const char* kDownloads = "downloads";
constexpr const char* kVerifications = "verifications";

kv::BucketPath downloadsOf(const std::string& mapId, const std::string& assetId) {
  return {mapId, kDownloads, assetId};
}
kv::BucketPath verificationsOf(const std::string& mapId) { return {mapId, kVerifications}; }

// Writes eight bytes, lowest first, whatever the machine's byte order. For 614400, which is
// 0x96000, the bytes are 00 60 09 and then five zeros.
std::string encodeLength(uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

base::Result<int64_t> decodeLength(std::string_view bytes, std::string_view key) {
  // A length of another size is an error and not a zero, so a damaged record stops the report
  // instead of understating it.
  if (bytes.size() != 8)
    return base::Fail(base::Errorf("malformed chunk record {}: {} bytes", key, bytes.size()));
  uint64_t n = 0;
  // Starts at the highest byte, the last one stored. The cast to unsigned char matters: a byte
  // such as 0x96 in a signed char would be extended with one bits and spoil the upper part of n.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<int64_t>(n);
}

// The lock keeps a line whole when several threads write, and the flush sends it at once, since
// standard output into a pipe is otherwise held back until its buffer fills.
void writeStdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

// Keeps the difference between no list and an empty one: nullopt becomes null, an empty vector
// becomes [].
template <typename T, typename F>
ordered_json listOrNull(const std::optional<std::vector<T>>& list, F each) {
  if (!list) return nullptr;
  ordered_json out = ordered_json::array();
  for (const T& item : *list) out.push_back(each(item));
  return out;
}

// Follows symbolic links, so a link whose target is gone counts as missing, as does a path that
// stat fails on for another reason.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Prints a report every `every` until stopped; stopping waits for a report under way to end.
class Reporter {
 public:
  // The thread starts in the body, once ctx_ and stop_ have their final values, because it reads
  // ctx_ straight away. It sleeps before it reports, so the first line comes after one full
  // interval. op must outlive the thread.
  Reporter(TLODB& op, base::Duration every) {
    std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
    thread_ = std::thread([this, &op, every] {
      while (base::SleepFor(ctx_, every)) {
        if (auto reported = op.ReportProgress(); !reported)
          log::Plain::Fatal(reported.error().What());
      }
    });
  }
  ~Reporter() { Stop(); }
  // The thread holds this, so a copy would leave it pointing at the wrong object.
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  // Cancelling ends the sleep, and the join then waits for the thread. A second call finds nothing
  // to join, which lets Finish stop the reporter itself and the destructor do so again.
  void Stop() {
    stop_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc stop_;
  std::thread thread_;
};

}  // namespace

// ordered_json keeps the members in the order they are added here, so moving an assignment changes
// the printed line.
std::string EncodeProgressLine(const TrelLinkProgress& p) {
  ordered_json j;
  j["trellinkId"] = p.TrellinkId;
  j["usageId"] = p.UsageId;
  j["progress"] = listOrNull(p.Progress, [](const AssetMapProgress& m) {
    ordered_json mj;
    mj["assetMapId"] = m.AssetMapId;
    mj["assetDetails"] = listOrNull(m.AssetDetails, [](const AssetProgress& a) {
      return ordered_json{{"assetId", a.AssetId},
                          {"downloadedBytes", a.DownloadedBytes},
                          {"size", a.Size},
                          {"isVerified", a.IsVerified}};
    });
    return mj;
  });
  return models::gojson::Marshal(j) + "\n";
}

std::string CompletionEventLine() {
  return models::gojson::Marshal(ordered_json{{"event", "trellink-completed"}}) + "\n";
}

std::string TrelLinkOp::DBPath() const {
  return base::JoinPath(DestinationDir, "trellink-" + TrelLinkID + ".db");
}

std::pair<std::unique_ptr<TLODB>, base::Status> TrelLinkOp::Setup(const base::Context& ctx,
                                                                  OperatorIO io) const {
  // An empty id would drop out of the path and make this the service's creation call.
  if (TrelLinkID.empty()) return {nullptr, base::Fail(base::Error::New("link is required"))};
  if (UsageID.empty()) return {nullptr, base::Fail(base::Error::New("usage id is required"))};
  // The reply is checked for its content and against the destination before the first folder is
  // made, so a refused usage leaves nothing on disk.
  auto usage = helpers::MakeRequest<models::TrelLinkUsage>(
      ctx, "POST",
      helpers::JoinURLPath(Host, {"links", helpers::PathSegment(TrelLinkID), "usage",
                                  helpers::PathSegment(UsageID)}),
      {});
  if (!usage) return {nullptr, base::Fail(usage.error())};
  if (auto checked = models::CheckUsage(*usage); !checked) return {nullptr, checked};
  if (auto fits = models::CheckUsageFits(*usage, DestinationDir); !fits) return {nullptr, fits};
  // First, so that the database has its folder even when no package would make it.
  if (auto made = base::MkdirAll(DestinationDir, 0755); !made) return {nullptr, made};
  for (const models::TrelLinkAssetMap& map : usage->AssetDetails) {
    auto created = map.IsFullyCreatedIn(DestinationDir);
    if (!created) return {nullptr, base::Fail(created.error())};
    // A package whose files an earlier run created in full is not allocated again; its temporary
    // files may already hold recorded chunks.
    if (*created) continue;
    if (auto allocated = map.AllocateFilesIn(DestinationDir); !allocated)
      return {nullptr, allocated};
  }
  // Without a lock timeout this waits for another holder of the database and does not fail. Mode
  // 0600 lets only the owner read or write the file.
  auto db =
      kv::Database::Open(DBPath(), kv::OpenOptions{.LockTimeout = std::nullopt, .Mode = 0600});
  if (!db) return {nullptr, base::Fail(db.error())};
  auto client = helpers::http::NewRetryClient(helpers::http::DefaultClient(), kChunkRetries);
  auto op = std::make_unique<TLODB>(std::move(*db), *this, std::move(*usage), std::move(client),
                                    std::move(io));
  // The operation goes back even when this report fails, so that the caller still holds the open
  // database and can close it.
  base::Status reported = op->ReportProgress();
  return {std::move(op), reported};
}

TLODB::TLODB(std::unique_ptr<kv::Database> db, TrelLinkOp tlo, models::TrelLinkUsage usage,
             std::shared_ptr<const helpers::http::Client> client, OperatorIO io)
    : db_(std::move(db)),
      tlo_(std::move(tlo)),
      usage_(std::move(usage)),
      client_(std::move(client)),
      io_(std::move(io)) {
  if (!io_.Out) io_.Out = writeStdout;
  for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
    for (const models::TrelLinkAsset& asset : map.Assets) arriving_[{map.Id, asset.Id}];
  }
}

void TLODB::write(const std::string& line) { io_.Out(line); }

base::Status TLODB::fetchChunk(const models::TrelLinkAssetMap& map,
                               const models::TrelLinkAsset& asset, const std::string& target,
                               const ranger::ByteRange& chunk, Hashing* hashing) {
  const kv::BucketPath bucket = downloadsOf(map.Id, asset.Id);
  std::atomic<int64_t>& arriving = arriving_.at({map.Id, asset.Id});
  int64_t counted = 0;
  auto downloaded = helpers::DownloadChunkToFile(
      *client_, asset.DownloadLink, chunk.From, chunk.To, chunk.Index, target, tlo_.DestinationDir,
      [&](int64_t n) {
        counted += n;
        arriving += n;
      },
      hashing ? &hashing->hasher : nullptr);
  if (downloaded) {
    // The bytes leave the count of arriving ones in the transaction that records them: a report,
    // written by the same writer, sees them in one place or the other, never in both or neither.
    downloaded = db_->Update([&](kv::WriteTxn& tx) -> base::Status {
      TREL_TRY(tx.CreateBucketIfNotExists(bucket));
      TREL_TRY(tx.Put(bucket, chunk.Header(), encodeLength(static_cast<uint64_t>(chunk.Length()))));
      arriving -= std::exchange(counted, 0);
      return base::Ok();
    });
  }
  arriving -= counted;  // to be fetched again
  TREL_TRY(downloaded);
  if (hashing == nullptr) return base::Ok();
  hashing->hasher.Ready(chunk.Index);
  // A file of one chunk is hashed here, beside the other transfers, rather than by Verify on its
  // own thread one file after another.
  if (hashing->oneChunk) hashing->hash = hashing->hasher.Finish();
  return base::Ok();
}

// Reads everything in one read transaction, so chunks and hashes belong to the same moment.
base::Result<std::map<TLODB::AssetKey, TLODB::Recorded>> TLODB::recorded() {
  std::map<AssetKey, Recorded> out;
  TREL_TRY(db_->View([&](kv::ReadTxn& tx) -> base::Status {
    for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
      for (const models::TrelLinkAsset& asset : map.Assets) {
        // Creates the entry even when nothing is recorded for the asset. Download and Verify look
        // assets up with at(), which would throw on a missing one.
        Recorded& r = out[{map.Id, asset.Id}];
        TREL_TRY_ASSIGN(const auto hashed, tx.Get(verificationsOf(map.Id), asset.Id));
        r.hash = hashed;
        TREL_TRY(tx.ForEach(downloadsOf(map.Id, asset.Id),
                            [&](std::string_view key, std::string_view) -> base::Status {
                              r.chunks.emplace(key);
                              return base::Ok();
                            }));
      }
    }
    return base::Ok();
  }));
  return out;
}

// True when the temporary file is gone and a regular file of the expected size stands at the final
// location. lstat does not follow links, so a symbolic link there does not count. The size says
// nothing about the content; Verify still compares the hash unless a matching one is recorded.
base::Result<bool> TLODB::inPlace(const models::TrelLinkAssetMap& map,
                                  const models::TrelLinkAsset& asset) const {
  TREL_TRY_ASSIGN(const std::string temp, map.TempPath(tlo_.DestinationDir, asset));
  TREL_TRY_ASSIGN(const std::string location, map.Location(tlo_.DestinationDir, asset));
  struct stat st {};
  return !exists(temp) && ::lstat(location.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == asset.Size;
}

// Writes the same records that fetching each chunk would have left, so the lengths add up to the
// asset's size: 16777216 + 102400 for a file of 16879616 bytes.
base::Status TLODB::recordAllChunks(kv::WriteTxn& tx, const models::TrelLinkAssetMap& map,
                                    const models::TrelLinkAsset& asset) {
  const kv::BucketPath bucket = downloadsOf(map.Id, asset.Id);
  TREL_TRY(tx.CreateBucketIfNotExists(bucket));
  for (const ranger::ByteRange& chunk : ranger::ChunkPlan(asset.Size))
    TREL_TRY(tx.Put(bucket, chunk.Header(), encodeLength(static_cast<uint64_t>(chunk.Length()))));
  return base::Ok();
}

base::Status TLODB::Download() {
  // The pools' tasks refer to these records: declared first, they outlive both pools on every path.
  std::vector<std::pair<const models::TrelLinkAssetMap*, std::vector<models::TrelLinkAsset>>> work;
  for (const models::TrelLinkAssetMap& map : usage_.AssetDetails)
    work.emplace_back(&map, map.SortedAssets());
  // The hashers of a failed download would wait for chunks that never come: dropped on every
  // early return, after the pools (declared below) have ended their tasks.
  struct DropOnFailure {
    decltype(hashers_)& hashers;
    bool keep = false;
    ~DropOnFailure() {
      if (!keep) hashers.clear();
    }
  } drop{hashers_};
  hashers_.clear();
  // What earlier runs recorded, read at once; nothing else writes it while this process holds the
  // database.
  TREL_TRY_ASSIGN(const auto records, recorded());
  ranger::ChunkPools pools(base::ErrorPolicy::kCollectAll);
  for (const auto& [map, assets] : work) {
    for (const models::TrelLinkAsset& asset : assets) {
      auto target = map->TempPath(tlo_.DestinationDir, asset);
      if (!target) return base::Fail(target.error());
      TREL_TRY_ASSIGN(const bool placed, inPlace(*map, asset));
      if (placed) continue;
      const auto chunks = ranger::ChunkPlan(asset.Size);
      // An asset that no earlier run touched is hashed while its chunks arrive, so that Verify
      // does not read the whole file again; assets with recorded chunks are hashed by Verify.
      const Recorded& rec = records.at({map->Id, asset.Id});
      Hashing* hashing = nullptr;
      if (!rec.hash && rec.chunks.empty()) {
        auto& slot = hashers_[{map->Id, asset.Id}];
        slot = std::make_unique<Hashing>(*target, chunks);
        hashing = slot.get();
      }
      for (const ranger::ByteRange& chunk : chunks) {
        if (rec.chunks.count(chunk.Header())) continue;  // on disk from an earlier run
        // A structured binding is captured through a copy, which every compiler accepts.
        pools.Submit(chunk, [this, assetMap = map, &asset, path = *target, chunk, hashing] {
          return fetchChunk(*assetMap, asset, path, chunk, hashing);
        });
      }
    }
  }
  TREL_TRY(pools.Wait());
  drop.keep = true;
  return base::Ok();
}

base::Result<TLODB::Matched> TLODB::hashOf(const models::TrelLinkAssetMap& map,
                                           const models::TrelLinkAsset& asset) {
  std::unique_ptr<Hashing> hashing;
  if (auto found = hashers_.find({map.Id, asset.Id}); found != hashers_.end()) {
    hashing = std::move(found->second);
    hashers_.erase(found);
  }
  Matched m{.map = &map, .asset = &asset};
  if (hashing && hashing->hash) {
    TREL_TRY_ASSIGN(m.hash, std::move(*hashing->hash));
    return m;
  }
  // A file that an earlier run already moved into place is checked where it is.
  TREL_TRY_ASSIGN(m.placed, inPlace(map, asset));
  TREL_TRY_ASSIGN(const std::string target, m.placed ? map.Location(tlo_.DestinationDir, asset)
                                                     : map.TempPath(tlo_.DestinationDir, asset));
  TREL_TRY_ASSIGN(m.hash, hashing ? hashing->hasher.Finish() : helpers::HashFile(target));
  return m;
}

base::Status TLODB::Verify() {
  TREL_TRY_ASSIGN(const auto records, recorded());
  std::vector<Matched> matched;
  std::optional<Matched> mismatch;
  base::Status checked = [&]() -> base::Status {
    for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
      for (const models::TrelLinkAsset& asset : map.Assets) {
        if (records.at({map.Id, asset.Id}).hash == asset.Hash) continue;
        TREL_TRY_ASSIGN(Matched found, hashOf(map, asset));
        if (found.hash != asset.Hash) {
          mismatch = std::move(found);
          return base::Fail(base::Errorf("hash mismatch for asset {}: expected {}, got {}",
                                         asset.Id, asset.Hash, mismatch->hash));
        }
        matched.push_back(std::move(found));
      }
    }
    return base::Ok();
  }();
  // One commit records every hash that matched, whether or not a later asset failed.
  auto stored = db_->Update([&](kv::WriteTxn& tx) -> base::Status {
    for (const Matched& m : matched) {
      TREL_TRY(tx.CreateBucketIfNotExists(verificationsOf(m.map->Id)));
      // A file found in place is all there: its progress says so.
      if (m.placed) TREL_TRY(recordAllChunks(tx, *m.map, *m.asset));
      TREL_TRY(tx.Put(verificationsOf(m.map->Id), m.asset->Id, m.hash));
    }
    if (!mismatch) return base::Ok();
    // The recorded chunks produced a file with the wrong bytes: forget them so that the next run
    // fetches it afresh instead of hashing the same bad file on every run.
    const kv::BucketPath downloads = downloadsOf(mismatch->map->Id, mismatch->asset->Id);
    TREL_TRY_ASSIGN(const bool exists, tx.BucketExists(downloads));
    if (!exists) return base::Ok();
    TREL_TRY(tx.DeleteBucket(downloads));
    return tx.CreateBucketIfNotExists(downloads);
  });
  if (!stored) return checked ? stored : base::Fail(base::Join({checked.error(), stored.error()}));
  return checked;
}

// Expects Verify to have succeeded, for it checks no hashes itself. A failure leaves the files
// already renamed where they are, and the next run passes over them.
base::Status TLODB::Assemble() {
  std::set<std::string> folders;  // made and found really inside the destination
  for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
    for (const models::TrelLinkAsset& asset : map.Assets) {
      auto from = map.TempPath(tlo_.DestinationDir, asset);
      if (!from) return base::Fail(from.error());
      auto to = map.Location(tlo_.DestinationDir, asset);
      if (!to) return base::Fail(to.error());
      // Moved into place by a run that stopped part-way through the renames.
      if (!exists(*from) && exists(*to)) continue;
      // Assets often share a folder; the set saves making and checking it again for each of them.
      if (const std::string folder = base::DirName(*to); !folders.count(folder)) {
        TREL_TRY(base::MkdirAllInside(tlo_.DestinationDir, folder, 0755));
        folders.insert(folder);
      }
      // Renamed over, a link would be replaced, but a name that is a link is refused all the same.
      struct stat st {};
      if (::lstat(to->c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return base::Fail(base::Errorf("refusing {}: it is a symbolic link", base::Quote(*to)));
      if (std::rename(from->c_str(), to->c_str()) != 0) {
        return base::Fail(base::SysError("rename", *from + " " + *to, errno));
      }
    }
  }
  return base::Ok();
}

base::Result<TrelLinkProgress> TLODB::CurrentProgress() {
  TrelLinkProgress progress{.TrellinkId = tlo_.TrelLinkID, .UsageId = tlo_.UsageID};
  auto built = db_->Update([&](kv::WriteTxn& tx) -> base::Status {
    if (!usage_.AssetDetails.empty()) progress.Progress.emplace();
    for (const models::TrelLinkAssetMap& map : usage_.AssetDetails) {
      AssetMapProgress& mp =
          progress.Progress->emplace_back(AssetMapProgress{.AssetMapId = map.Id});
      if (!map.Assets.empty()) mp.AssetDetails.emplace();
      if (auto st = tx.CreateBucketIfNotExists(verificationsOf(map.Id)); !st) return st;
      for (const models::TrelLinkAsset& asset : map.Assets) {
        AssetProgress ap{.AssetId = asset.Id, .Size = asset.Size};
        const kv::BucketPath downloads = downloadsOf(map.Id, asset.Id);
        if (auto st = tx.CreateBucketIfNotExists(downloads); !st) return st;
        auto summed = tx.ForEach(downloads,
                                 [&](std::string_view key, std::string_view value) -> base::Status {
                                   auto n = decodeLength(value, key);
                                   if (!n) return base::Fail(n.error());
                                   ap.DownloadedBytes += *n;
                                   return base::Ok();
                                 });
        if (!summed) return summed;
        ap.DownloadedBytes += arriving_.at({map.Id, asset.Id});
        auto verified = tx.Get(verificationsOf(map.Id), asset.Id);
        if (!verified) return base::Fail(verified.error());
        ap.IsVerified = *verified == asset.Hash;
        mp.AssetDetails->push_back(ap);
      }
    }
    return base::Ok();
  });
  if (!built) return base::Fail(built.error());
  return progress;
}

base::Status TLODB::ReportProgress() {
  auto progress = CurrentProgress();
  if (!progress) return base::Fail(progress.error());
  write(EncodeProgressLine(*progress));
  return base::Ok();
}

base::Status TLODB::Destroy() { return db_->CloseAndRemove(); }

// When a step fails, the early return stops the reporter through its destructor and leaves the
// database in place, so the next run can resume from it.
base::Status TLODB::Finish() {
  {
    Reporter reporter(*this, io_.ReportEvery);
    for (auto step : {&TLODB::Download, &TLODB::Verify, &TLODB::Assemble}) {
      if (auto done = (this->*step)(); !done) return done;
    }
    // Reports read the database, so the thread has to end before Destroy closes it. This also
    // keeps a periodic line from following the final one.
    reporter.Stop();
  }
  if (auto reported = ReportProgress(); !reported) return reported;
  if (auto destroyed = Destroy(); !destroyed) return destroyed;
  // Written last, so a program that reads this event finds the files in place and the database
  // gone.
  write(CompletionEventLine());
  return base::Ok();
}

// The first match wins, which matters for joined errors that hold several causes: a permission
// error together with a hash mismatch gives FILE_PERMISSION.
std::string classifyTrelLinkError(const base::Error& err) {
  const std::string& text = err.What();
  if (base::Is(err, base::ErrPermission)) return "FILE_PERMISSION";
  if (text.find("hash mismatch") != std::string::npos) return "HASH_MISMATCH";
  // Both conditions are needed. The text alone, without the 400-series error, falls through to
  // UNKNOWN_ERROR.
  if (base::Is(err, helpers::Err400Series) && text.find("Link Expired") != std::string::npos)
    return "LINK_EXPIRED";
  if (text.find("Access Denied") != std::string::npos) return "ACCESS_DENIED";
  return "UNKNOWN_ERROR";
}

void ErrorLogger(const log::Logger& logger, const base::Error& err) {
  static const std::map<std::string, std::string> kMessages = {
      {"FILE_PERMISSION", "File Permission Error"}, {"HASH_MISMATCH", "Hash Mismatch Error"},
      {"LINK_EXPIRED", "Link Expired Error"},       {"ACCESS_DENIED", "Access Denied Error"},
      {"UNKNOWN_ERROR", "An error occurred"},
  };
  const std::string code = classifyTrelLinkError(err);
  // at() throws for an unknown code, so a code added to classifyTrelLinkError needs a message in
  // this table too.
  logger.Error(kMessages.at(code), {{"error_code", code}, {"error", err}});
}

}  // namespace trel::link
