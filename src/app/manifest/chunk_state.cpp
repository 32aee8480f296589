/*
 * Records in an asset file's extended attributes which chunks are on disk, so that a download can
 * resume. Updates hold the file's lock from before the bitmap is read until after it is written
 * back, and therefore read it with TakeLock::kNo; plain queries pass kYes. An attribute that
 * cannot be read counts as an empty bitmap, whereas text that does not parse is an error: queries
 * report it or answer "not done", and updates start again from an empty bitmap.
 */
#include "app/manifest/chunk_state.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/file_lock.hpp"
#include "helpers/xattr.hpp"

namespace trel::app::manifest {

using base::LockFile;
using helpers::bitmap::BitMap;

const base::Error errNoChunkInformation = base::Error::New("no chunk information exists");

base::Result<BitMap> getDownloadedChunksMap(const log::Logger& logger, const std::string& path,
                                            TakeLock lock) {
  // Declared outside the `if` so that a lock taken there is held until the function returns,
  // covering the read below.
  std::optional<base::FileLock> held;
  if (lock == TakeLock::kYes) {
    auto l = LockFile(path, false);
    if (!l) return base::Fail(l.error());
    held.emplace(std::move(*l));
  }
  auto text = helpers::GetXattr(path, kChunksAttr);
  if (!text) {
    logger.Error("unable to get xattr", {{"xattr", kChunksAttr}, {"error", text.error()}});
    return BitMap();
  }
  return helpers::bitmap::NewBitMapFrom(*text);
}

bool getChunkStatusFromAttrib(const log::Logger& logger, const std::string& path, int64_t index) {
  auto bits = getDownloadedChunksMap(logger, path, TakeLock::kYes);
  if (!bits) {
    logger.Info("error obtaining bitmap ", {{"file", path}, {"error", bits.error()}});
    return false;
  }
  return bits->Test(static_cast<size_t>(index));
}

// Reads the bitmap once, so the whole plan is judged against one state. An empty plan succeeds.
base::Status getChunksStatusForAsset(const log::Logger& logger, const std::string& path,
                                     const ranger::ChunkPlan& chunks) {
  auto bits = getDownloadedChunksMap(logger, path, TakeLock::kYes);
  if (!bits) return base::Fail(bits.error());
  for (const auto& c : chunks) {
    if (!bits->Test(static_cast<size_t>(c.Index))) return base::Fail(errNoChunkInformation);
  }
  return base::Ok();
}

int64_t chunkSizeOf(const std::string& path) {
  auto text = helpers::GetXattr(path, kChunkSizeAttr);
  if (!text) return ranger::kChunkSize;
  int64_t value = 0;
  const std::string& digits = *text;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number: "12ab" parses as 12 but stops at the "a", and a value too
  // large for 64 bits sets `ec`. Refusing zero also protects the division in buildCompletedChunks.
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0)
    return ranger::kChunkSize;
  return value;
}

void buildCompletedChunks(const log::Logger& logger, const std::string& path, int64_t fileSize,
                          int64_t size) {
  const int64_t chunkSize = chunkSizeOf(path);
  auto chunks = ranger::ChunkPlan(size, chunkSize);
  auto lock = LockFile(path, false);
  if (!lock) {
    logger.Error("unable to build completed chunks", {{"error", lock.error()}});
    return;
  }
  auto bits = getDownloadedChunksMap(logger, path, TakeLock::kNo);
  if (!bits) {
    logger.Error("couldn't get chunks xattr", {{"err", bits.error()}});
    bits = BitMap();
  }
  // The division rounds down, so a partly written chunk is not counted: 40000000 bytes in chunks
  // of 16777216 give 2. The minimum keeps a file longer than planned from setting bits beyond the
  // plan.
  const int64_t whole = std::min(fileSize / chunkSize, chunks.size());
  for (int64_t i = 0; i < whole; i++) bits->Set(static_cast<size_t>(i), true);
  (void)helpers::SetXattr(path, kChunksAttr, bits->String());
}

// Without one lock around read, change and write, two chunks finishing together could each write
// back a bitmap lacking the other's bit.
void recordChunk(const log::Logger& logger, const std::string& path, int64_t index) {
  auto lock = LockFile(path, false);
  if (!lock) {
    logger.Error("unable to acquire lock on file for xattr set",
                 {{"file", path}, {"err", lock.error()}});
    return;
  }
  auto bits = getDownloadedChunksMap(logger, path, TakeLock::kNo);
  if (!bits) {
    logger.Error("xattr get failed ", {{"xattr", kChunksAttr}, {"err", bits.error()}});
    bits = BitMap();
  }
  bits->Set(static_cast<size_t>(index), true);
  if (auto st = helpers::SetXattr(path, kChunksAttr, bits->String()); !st) {
    logger.Error("xattr set failed ", {{path, index}, {"err", st.error()}});
  }
}

// Nothing is read first because the whole value is replaced, so this also works on a bitmap that
// does not parse.
void clearChunks(const log::Logger& logger, const std::string& path) {
  auto lock = LockFile(path, false);
  if (!lock) {
    logger.Error("unable to acquire lock on file for xattr set",
                 {{"file", path}, {"err", lock.error()}});
    return;
  }
  if (auto st = helpers::SetXattr(path, kChunksAttr, BitMap().String()); !st) {
    logger.Error("xattr set failed ", {{path, -1}, {"err", st.error()}});
  }
}

// Only chunks the bitmap can hold are looked at: a plan may have more chunks than any bitmap.
uint64_t completedBytes(const BitMap& bits, const ranger::ChunkPlan& chunks) {
  uint64_t sum = 0;
  const int64_t known = std::min(static_cast<int64_t>(bits.BitLength()), chunks.size());
  for (int64_t k = 0; k < known; k++) {
    // Adds each chunk's own length, since the last one may be shorter than the chunk size.
    if (bits.Test(static_cast<size_t>(k))) sum += static_cast<uint64_t>(chunks[k].Length());
  }
  return sum;
}

}  // namespace trel::app::manifest
