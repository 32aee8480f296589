// The download progress of an asset file, kept in its extended attributes: which chunks are on
// disk (a base-62 bitmap, read and rewritten only under the file's lock) and the chunk size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "helpers/bitmap/bitmap.hpp"
#include "log/logger.hpp"
#include "ranger/byte_range.hpp"

namespace trel::app::manifest {

inline constexpr const char* kChunksAttr = "user.trel.downloadedchunks";
inline constexpr const char* kChunkSizeAttr = "user.trel.chunksize";
inline constexpr const char* kExpectedHashAttr = "user.trel.sha1hash.expected";
inline constexpr const char* kVerifiedAttr = "user.asset.verified";
// The asset size the chunk bitmap was built for: bits of another size do not describe this file.
inline constexpr const char* kBitmapSizeAttr = "user.trel.downloadedchunks.size";

// "no chunk information exists": some chunk of a file of the right size is not recorded.
extern const base::Error errNoChunkInformation;

enum class TakeLock { kYes, kNo };

// The chunk bitmap of `path`; a missing attribute (or file) is logged and counts as no chunk.
// Fails when the lock cannot be taken (kYes) or the text is not a bitmap.
base::Result<helpers::bitmap::BitMap> getDownloadedChunksMap(const log::Logger& logger,
                                                             const std::string& path,
                                                             TakeLock lock);
// Whether chunk `index` is recorded; "not done" when the bitmap cannot be read.
bool getChunkStatusFromAttrib(const log::Logger& logger, const std::string& path, int64_t index);
// Success when every chunk of `chunks` is recorded, else errNoChunkInformation (or the error of
// reading the bitmap).
base::Status getChunksStatusForAsset(const log::Logger& logger, const std::string& path,
                                     const ranger::ChunkPlan& chunks);
// The chunk size the file's bitmap was written for: "user.trel.chunksize" when it holds a positive
// decimal integer, else 16 MiB.
int64_t chunkSizeOf(const std::string& path);
// For a file of `fileSize` bytes that should hold `size`: records the chunks its first bytes cover
// as done.
void buildCompletedChunks(const log::Logger& logger, const std::string& path, int64_t fileSize,
                          int64_t size);
// Sets chunk `index`'s bit under the file lock. A bitmap that cannot be parsed is replaced by one
// holding only this bit.
void recordChunk(const log::Logger& logger, const std::string& path, int64_t index);
// Forgets every recorded chunk, so that the next pass fetches the file again.
void clearChunks(const log::Logger& logger, const std::string& path);
// The bytes of `chunks` whose bit is set.
uint64_t completedBytes(const helpers::bitmap::BitMap& bits,
                        const ranger::ChunkPlan& chunks);

}  // namespace trel::app::manifest
