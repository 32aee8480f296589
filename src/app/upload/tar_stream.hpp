// Interop folders travel as one asset each: a tar stream (POSIX pax) built on the fly from the
// folder's files, byte for byte the same every time for unchanged contents, because the store
// receives it in chunks that are each cut from a fresh build of the stream.
#pragma once

#include <memory>
#include <string>

#include "app/upload/folder_members.hpp"
#include "base/error.hpp"
#include "log/logger.hpp"

struct archive;

namespace trel::app::upload {

// What writeToTar returns for a folder entry the packing lists do not name (a sentinel).
extern const base::Error ErrSubtitleRelativePath;  // "error loading subtitle relative path"

// Every member's modification time: 1300-01-01 00:00:00 UTC, so that no file's own time enters
// the stream (a time before 1970, which the writer records in a pax extended header).
inline constexpr int64_t kTarMemberTime = -21143116800;

// The reading end of a folder's tar stream. A producer task writes the stream while it is read;
// destroying the reader stops the producer and waits for it.
class TarStream {
 public:
  virtual ~TarStream() = default;
  // Up to `size` bytes of the stream; 0 at its end. The producer's failure comes back here.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
};

// Starts the producer of `folder`'s stream and returns at once; it never fails itself. Members
// are the folder's top-level entries whose "<folder name>/<entry name>" `members` holds, named by
// the asset id it maps to, in the order the directory lists them.
std::unique_ptr<TarStream> createTar(const std::string& folder, const FolderMembers& members,
                                     const log::Logger& logger);

// Writes every member of `folder` into `tw`; an entry that is not a member is logged as
// "skipping.subtitle" and left out.
base::Status writeDirToTar(const std::string& folder, archive* tw, const FolderMembers& members,
                           const log::Logger& logger);

// Writes entry `name` of `folder` (header and content; a symbolic link is followed) into `tw`, or
// returns ErrSubtitleRelativePath when it is not a member.
base::Status writeToTar(const std::string& folder, const std::string& name, archive* tw,
                        const FolderMembers& members, const log::Logger& logger);

}  // namespace trel::app::upload
