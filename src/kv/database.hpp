// An embedded, file-backed, transactional key-value database: named buckets that nest (a bucket is
// addressed by the path of names from the top), each holding byte keys in ascending byte order with
// byte-string values. Read-only transactions run beside the one read-write transaction of the
// process; a second process is kept out by an exclusive lock on the file, taken at open.
//
// Stored in SQLite (write-ahead log, so readers never wait for the writer); names, keys and values
// are BLOBs holding exactly the bytes given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace trel::kv {

extern const base::Error ErrTimeout;             // "timeout": the file lock was not had in time
extern const base::Error ErrDatabaseNotOpen;     // "database not open"
extern const base::Error ErrBucketNameRequired;  // "bucket name required"
extern const base::Error ErrBucketNotFound;      // "bucket not found"
extern const base::Error ErrKeyRequired;         // "key required"

// The names from the top-level bucket down to the one meant; each name is a non-empty byte string.
using BucketPath = std::vector<std::string>;

namespace detail {
struct Conn;
}
struct PendingUpdate;

// Reads inside a transaction; a missing bucket or key is never an error.
class ReadTxn {
 public:
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

  base::Result<bool> BucketExists(const BucketPath& path);
  // The value of `key`, or nullopt when the bucket or the key is missing.
  base::Result<std::optional<std::string>> Get(const BucketPath& path, std::string_view key);
  // Calls `visit` for each key of the bucket in ascending byte order (nothing when it is missing);
  // the first error of `visit` ends the walk and is returned.
  base::Status ForEach(
      const BucketPath& path,
      const std::function<base::Status(std::string_view key, std::string_view value)>& visit);
  // Number of keys of the bucket; 0 when it is missing.
  base::Result<int64_t> Count(const BucketPath& path);

 protected:
  explicit ReadTxn(detail::Conn& conn) : conn_(conn) {}
  ~ReadTxn() = default;
  // The bucket's row id, or nullopt when some level of the path is missing.
  base::Result<std::optional<int64_t>> find(const BucketPath& path);
  detail::Conn& conn_;

  friend class Database;
};

class WriteTxn : public ReadTxn {
 public:
  // Creates every missing level of `path`.
  base::Status CreateBucketIfNotExists(const BucketPath& path);
  // Removes the bucket with all its keys and nested buckets; ErrBucketNotFound when missing.
  base::Status DeleteBucket(const BucketPath& path);
  // Writes `key` = `value` into an existing bucket, replacing an old value; ErrBucketNotFound when
  // the bucket is missing, ErrKeyRequired when `key` is empty.
  base::Status Put(const BucketPath& path, std::string_view key, std::string_view value);
  // Removes `key`; a missing bucket or key is not an error.
  base::Status Delete(const BucketPath& path, std::string_view key);

 private:
  explicit WriteTxn(detail::Conn& conn) : ReadTxn(conn) {}
  friend class Database;
};

struct OpenOptions {
  // How long to wait for another process's lock on the file; nullopt waits as long as it takes.
  std::optional<base::Duration> LockTimeout;
  // Permissions of a newly created file (before the process's mask).
  unsigned Mode = 0600;
};

class Database {
 public:
  // Opens or creates the database at `path` and takes the exclusive lock on it. Fails with
  // ErrTimeout when another process holds the lock past the time-out, or with the file's or the
  // database's error.
  static base::Result<std::unique_ptr<Database>> Open(const std::string& path,
                                                      const OpenOptions& options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `fn` in a read-only transaction of its own, seeing one consistent state; returns its
  // error.
  base::Status View(const std::function<base::Status(ReadTxn&)>& fn);
  // Runs `fn` in the read-write transaction (one at a time; other callers wait); commits when it
  // returns no error and rolls everything back otherwise. Returns its error or the commit's, once
  // the commit is on disk. Updates of several threads that wait at once share one transaction and
  // its commit, one after another in a savepoint each: a failing one is undone alone, and what
  // any of them sees is what it would see had each been committed on its own. `fn` may run on
  // another caller's thread.
  base::Status Update(const std::function<base::Status(WriteTxn&)>& fn);

  // Closes the database and releases the lock; no transaction may be running. Later transactions
  // fail with ErrDatabaseNotOpen. Closing twice is harmless.
  base::Status Close();
  // Close, then remove the file with its log files, while still holding the lock: a process that
  // waits for the lock finds no file it could take for the database. Done when the work the
  // database recorded is complete.
  base::Status CloseAndRemove();
  const std::string& Path() const { return path_; }

  // Removes a closed database's file with the log files the engine may have left beside it.
  static base::Status Remove(const std::string& path);

 private:
  struct Impl;
  Database(std::string path, std::unique_ptr<Impl> impl);
  // Writes the functions of `batch` in as few transactions as it takes, and sets each one's result.
  void writeBatch(const std::vector<PendingUpdate*>& batch);
  enum class Removal { kKeep, kRemove };
  base::Status close(Removal removal);
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::kv
