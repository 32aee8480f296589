// Owners of libarchive's handles, so that each kind is freed in one way on every path; and an
// archive's last error as an Error.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/error.hpp"
#include "base/free_with.hpp"

namespace trel::base {

using ArchiveReadPtr = std::unique_ptr<archive, FreeWith<archive_read_free>>;
using ArchiveWritePtr = std::unique_ptr<archive, FreeWith<archive_write_free>>;
using ArchiveEntryPtr = std::unique_ptr<archive_entry, FreeWith<archive_entry_free>>;

// The text of the last error of `a`, or "unknown archive error" when it has none.
inline Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(text != nullptr ? text : "unknown archive error");
}

}  // namespace trel::base
