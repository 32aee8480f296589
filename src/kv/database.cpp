#include "kv/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/file_lock.hpp"
#include "base/fs.hpp"

namespace trel::kv {

const base::Error ErrTimeout = base::Error::New("timeout");
const base::Error ErrDatabaseNotOpen = base::Error::New("database not open");
const base::Error ErrBucketNameRequired = base::Error::New("bucket name required");
const base::Error ErrBucketNotFound = base::Error::New("bucket not found");
const base::Error ErrKeyRequired = base::Error::New("key required");

namespace {

// Bucket 0 is the root: top-level buckets are its children. Deleting a bucket cascades to its
// keys and, level by level, to its nested buckets. BLOB columns compare with memcmp, which gives
// the ascending byte order of keys.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS buckets(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL REFERENCES buckets(id) ON DELETE CASCADE,
  name BLOB NOT NULL,
  UNIQUE(parent, name));
INSERT OR IGNORE INTO buckets(id, parent, name) VALUES(0, 0, x'');
CREATE TABLE IF NOT EXISTS entries(
  bucket INTEGER NOT NULL REFERENCES buckets(id) ON DELETE CASCADE,
  key BLOB NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY(bucket, key)) WITHOUT ROWID;
)";

constexpr int64_t kRootBucket = 0;
// Transactions of this process wait for each other inside the engine only around checkpoints.
constexpr int kBusyTimeoutMs = 30000;
// Readers are many and short; a small page cache each keeps memory flat.
constexpr const char* kReaderPragmas = "PRAGMA query_only=1; PRAGMA cache_size=-512;";
// Every commit reaches the disk before it returns: a recorded chunk stays recorded.
constexpr const char* kWriterPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;";
// The statements that begin and end transactions; a batch of updates (Database::Update) gives
// each update a savepoint.
constexpr const char* kBeginRead = "BEGIN";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kSavepoint = "SAVEPOINT u";
constexpr const char* kRelease = "RELEASE u";
constexpr const char* kRollbackTo = "ROLLBACK TO u";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

bool validPath(const BucketPath& path) {
  if (path.empty()) return false;
  for (const std::string& name : path) {
    if (name.empty()) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// One engine connection with its prepared statements; used by one transaction at a time.
struct Conn {
  std::unique_ptr<sqlite3, DbCloser> db;
  std::multimap<const char*, StmtPtr> idle;  // by the address of the SQL literal

  base::Error error() const { return base::Error::New(sqlite3_errmsg(db.get())); }

  base::Status exec(const char* sql) {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      return base::Fail(error());
    return base::Ok();
  }

  // Runs `sql`, a statement without parameters or rows, prepared once.
  base::Status run(const char* sql) {
    TREL_TRY_ASSIGN(StmtPtr s, take(sql));
    const bool done = sqlite3_step(s.get()) == SQLITE_DONE;
    std::optional<base::Error> failure;
    if (!done) failure = error();
    give(sql, std::move(s));
    if (failure) return base::Fail(*failure);
    return base::Ok();
  }

  // A prepared statement for `sql`, reused when one is idle (a walk may nest another query).
  base::Result<StmtPtr> take(const char* sql) {
    if (auto it = idle.find(sql); it != idle.end()) {
      StmtPtr s = std::move(it->second);
      idle.erase(it);
      return s;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
        SQLITE_OK) {
      return base::Fail(error());
    }
    return StmtPtr(raw);
  }

  void give(const char* sql, StmtPtr s) {
    sqlite3_reset(s.get());
    sqlite3_clear_bindings(s.get());
    idle.emplace(sql, std::move(s));
  }
};

namespace {

base::Result<std::unique_ptr<Conn>> connect(const std::string& path, const char* pragmas) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto conn = std::make_unique<Conn>();
  conn->db.reset(raw);
  if (rc != SQLITE_OK) {
    return base::Fail(raw ? conn->error() : base::Error::New(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  TREL_TRY(conn->exec(pragmas));
  return conn;
}

// One statement run with its parameters bound; hands the statement back to its connection.
class Query {
 public:
  static base::Result<Query> Make(Conn& conn, const char* sql) {
    TREL_TRY_ASSIGN(auto s, conn.take(sql));
    return Query(conn, sql, std::move(s));
  }
  Query(Query&&) = default;
  ~Query() {
    if (stmt_) conn_->give(sql_, std::move(stmt_));
  }

  Query& Bind(int64_t v) {
    sqlite3_bind_int64(stmt_.get(), ++bound_, v);
    return *this;
  }
  // Bytes as a BLOB; an empty one stays a zero-length BLOB, never NULL.
  Query& Bind(std::string_view bytes) {
    if (bytes.empty())
      sqlite3_bind_zeroblob(stmt_.get(), ++bound_, 0);
    else
      sqlite3_bind_blob64(stmt_.get(), ++bound_, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
  }
  // True while there is a row to read.
  base::Result<bool> Step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::Fail(conn_->error());
  }
  base::Status Run() {
    TREL_TRY(Step());
    return base::Ok();
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_.get(), col); }
  std::string_view Bytes(int col) {
    const void* p = sqlite3_column_blob(stmt_.get(), col);
    int n = sqlite3_column_bytes(stmt_.get(), col);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n))
             : std::string_view();
  }

 private:
  Query(Conn& conn, const char* sql, StmtPtr stmt)
      : conn_(&conn), sql_(sql), stmt_(std::move(stmt)) {}
  Conn* conn_;
  const char* sql_;
  StmtPtr stmt_;
  int bound_ = 0;
};

constexpr const char* kFindBucket = "SELECT id FROM buckets WHERE parent=?1 AND name=?2";
constexpr const char* kAddBucket = "INSERT INTO buckets(parent, name) VALUES(?1, ?2)";
constexpr const char* kDropBucket = "DELETE FROM buckets WHERE id=?1";
constexpr const char* kGet = "SELECT value FROM entries WHERE bucket=?1 AND key=?2";
constexpr const char* kPut =
    "INSERT OR REPLACE INTO entries(bucket, key, value) VALUES(?1, ?2, ?3)";
constexpr const char* kDelete = "DELETE FROM entries WHERE bucket=?1 AND key=?2";
constexpr const char* kScan = "SELECT key, value FROM entries WHERE bucket=?1 ORDER BY key";
constexpr const char* kCount = "SELECT count(*) FROM entries WHERE bucket=?1";

base::Result<std::optional<int64_t>> childOf(Conn& conn, int64_t parent, std::string_view name) {
  TREL_TRY_ASSIGN(auto q, Query::Make(conn, kFindBucket));
  TREL_TRY_ASSIGN(auto row, q.Bind(parent).Bind(name).Step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(q.Int(0));
}

}  // namespace
}  // namespace detail

using detail::Query;

base::Result<std::optional<int64_t>> ReadTxn::find(const BucketPath& path) {
  if (!validPath(path)) return std::optional<int64_t>();
  std::optional<int64_t> id = kRootBucket;
  for (const std::string& name : path) {
    auto child = detail::childOf(conn_, *id, name);
    if (!child || !*child) return child;
    id = *child;
  }
  return id;
}

base::Result<bool> ReadTxn::BucketExists(const BucketPath& path) {
  TREL_TRY_ASSIGN(auto id, find(path));
  return id.has_value();
}

base::Result<std::optional<std::string>> ReadTxn::Get(const BucketPath& path,
                                                      std::string_view key) {
  TREL_TRY_ASSIGN(auto id, find(path));
  if (!id || key.empty()) return std::optional<std::string>();
  TREL_TRY_ASSIGN(auto q, Query::Make(conn_, detail::kGet));
  TREL_TRY_ASSIGN(auto row, q.Bind(*id).Bind(key).Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(q.Bytes(0)));
}

base::Status ReadTxn::ForEach(
    const BucketPath& path,
    const std::function<base::Status(std::string_view, std::string_view)>& visit) {
  TREL_TRY_ASSIGN(auto id, find(path));
  if (!id) return base::Ok();
  TREL_TRY_ASSIGN(auto q, Query::Make(conn_, detail::kScan));
  q.Bind(*id);
  while (true) {
    TREL_TRY_ASSIGN(auto row, q.Step());
    if (!row) return base::Ok();
    TREL_TRY(visit(q.Bytes(0), q.Bytes(1)));
  }
}

base::Result<int64_t> ReadTxn::Count(const BucketPath& path) {
  TREL_TRY_ASSIGN(auto id, find(path));
  if (!id) return int64_t{0};
  TREL_TRY_ASSIGN(auto q, Query::Make(conn_, detail::kCount));
  TREL_TRY(q.Bind(*id).Step());
  return q.Int(0);
}

base::Status WriteTxn::CreateBucketIfNotExists(const BucketPath& path) {
  if (!validPath(path)) return base::Fail(ErrBucketNameRequired);
  int64_t id = kRootBucket;
  for (const std::string& name : path) {
    TREL_TRY_ASSIGN(auto child, detail::childOf(conn_, id, name));
    if (child) {
      id = *child;
      continue;
    }
    TREL_TRY_ASSIGN(auto q, Query::Make(conn_, detail::kAddBucket));
    TREL_TRY(q.Bind(id).Bind(name).Run());
    id = sqlite3_last_insert_rowid(conn_.db.get());
  }
  return base::Ok();
}

base::Status WriteTxn::DeleteBucket(const BucketPath& path) {
  if (!validPath(path)) return base::Fail(ErrBucketNameRequired);
  TREL_TRY_ASSIGN(auto id, find(path));
  if (!id) return base::Fail(ErrBucketNotFound);
  TREL_TRY_ASSIGN(auto q, Query::Make(conn_, detail::kDropBucket));
  return q.Bind(*id).Run();
}

base::Status WriteTxn::Put(const BucketPath& path, std::string_view key, std::string_view value) {
  if (!validPath(path)) return base::Fail(ErrBucketNameRequired);
  if (key.empty()) return base::Fail(ErrKeyRequired);
  TREL_TRY_ASSIGN(auto id, find(path));
  if (!id) return base::Fail(ErrBucketNotFound);
  TREL_TRY_ASSIGN(auto q, Query::Make(conn_, detail::kPut));
  return q.Bind(*id).Bind(key).Bind(value).Run();
}

base::Status WriteTxn::Delete(const BucketPath& path, std::string_view key) {
  TREL_TRY_ASSIGN(auto id, find(path));
  if (!id || key.empty()) return base::Ok();
  TREL_TRY_ASSIGN(auto q, Query::Make(conn_, detail::kDelete));
  return q.Bind(*id).Bind(key).Run();
}

// One caller of Update: its function, and how it ended. The writer of its batch sets the result
// alone and then, under the batch lock, `done`: the caller reads the result only after that. Each
// caller is woken on its own, once: when its result is there, or when it is to write the next
// batch (`leads`).
struct PendingUpdate {
  const std::function<base::Status(WriteTxn&)>* fn;
  std::optional<base::Status> result;
  bool done = false;
  bool leads = false;
  std::condition_variable wake;
};

struct Database::Impl {
  std::optional<base::FileLock> lock;
  std::mutex writeMu;  // the one read-write transaction
  std::unique_ptr<detail::Conn> writer;
  // Updates that arrive while a batch is being written wait here for the next one, which the
  // first of them writes; a caller that finds no batch under way writes its own at once.
  std::mutex batchMu;
  std::vector<PendingUpdate*> waiting;
  bool writing = false;
  std::mutex readMu;  // the idle readers
  std::vector<std::unique_ptr<detail::Conn>> readers;
  std::atomic<bool> open{true};

  base::Result<std::unique_ptr<detail::Conn>> takeReader(const std::string& path) {
    {
      std::lock_guard lock(readMu);
      if (!readers.empty()) {
        auto conn = std::move(readers.back());
        readers.pop_back();
        return conn;
      }
    }
    return detail::connect(path, kReaderPragmas);
  }

  void giveReader(std::unique_ptr<detail::Conn> conn) {
    std::lock_guard lock(readMu);
    if (open) readers.push_back(std::move(conn));
  }
};

namespace {

// Whether the open file `fd` is still the file at `path`: the holder before us may have removed
// it (a finished run deletes its database), and a lock on a removed file keeps nobody out.
bool stillAtPath(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The lock that keeps a second process away from the database at `path` (created with `mode`
// when missing), waited for at most `timeout` (nullopt: as long as it takes). ErrTimeout when it
// stayed taken; the file's error otherwise.
base::Result<base::FileLock> lockDatabase(const std::string& path, unsigned mode,
                                          std::optional<base::Duration> timeout) {
  const auto deadline = timeout ? std::optional(base::Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    TREL_TRY_ASSIGN(base::UniqueFd fd, base::Open(path, O_RDWR | O_CREAT, mode));
    const auto left =
        deadline ? std::optional(std::max(*deadline - base::Clock::now(), base::Duration::zero()))
                 : std::nullopt;
    auto lock = base::FileLock::Take(std::move(fd), path, left);
    if (!lock && base::ErrnoOf(lock.error()) == EWOULDBLOCK) return base::Fail(ErrTimeout);
    if (!lock) return lock;
    if (stillAtPath(lock->Fd(), path)) return lock;
    // Removed while we waited: the file at the path (a new one, or none yet) is what to lock.
  }
}

// Ends the transaction on every path: a commit that did not happen becomes a rollback.
class TxnEnd {
 public:
  explicit TxnEnd(detail::Conn& conn) : conn_(conn) {}
  ~TxnEnd() {
    if (!sqlite3_get_autocommit(conn_.db.get())) (void)conn_.run(kRollback);
  }
  TxnEnd(const TxnEnd&) = delete;
  TxnEnd& operator=(const TxnEnd&) = delete;

 private:
  detail::Conn& conn_;
};

}  // namespace

Database::Database(std::string path, std::unique_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}

Database::~Database() { (void)Close(); }

base::Result<std::unique_ptr<Database>> Database::Open(const std::string& path,
                                                       const OpenOptions& options) {
  TREL_TRY_ASSIGN(auto lock, lockDatabase(path, options.Mode, options.LockTimeout));
  TREL_TRY_ASSIGN(auto writer, detail::connect(path, kWriterPragmas));
  TREL_TRY(writer->exec(kSchema));
  auto impl = std::make_unique<Impl>();
  impl->lock = std::move(lock);
  impl->writer = std::move(writer);
  return std::unique_ptr<Database>(new Database(path, std::move(impl)));
}

base::Status Database::View(const std::function<base::Status(ReadTxn&)>& fn) {
  if (!impl_->open) return base::Fail(ErrDatabaseNotOpen);
  TREL_TRY_ASSIGN(auto conn, impl_->takeReader(path_));
  base::Status st;
  {
    TxnEnd end(*conn);
    if (st = conn->run(kBeginRead); st) {
      ReadTxn tx(*conn);
      st = fn(tx);
    }
  }
  impl_->giveReader(std::move(conn));
  return st;
}

// Each commit waits for the disk, so the updates of many threads share one: whoever finds no batch
// under way writes every update waiting at that moment in one transaction, each in a savepoint of
// its own (a failing one is undone alone), and every caller returns once the commit that holds its
// writes is on disk, or with the reason there is none.
base::Status Database::Update(const std::function<base::Status(WriteTxn&)>& fn) {
  PendingUpdate me{&fn};
  std::unique_lock lock(impl_->batchMu);
  impl_->waiting.push_back(&me);
  if (impl_->writing) me.wake.wait(lock, [&] { return me.done || me.leads; });
  if (me.done) return *me.result;
  impl_->writing = true;
  const std::vector<PendingUpdate*> batch = std::exchange(impl_->waiting, {});
  lock.unlock();
  writeBatch(batch);
  lock.lock();
  for (PendingUpdate* p : batch) {
    p->done = true;
    p->wake.notify_one();
  }
  if (impl_->waiting.empty()) {
    impl_->writing = false;
  } else {
    impl_->waiting.front()->leads = true;
    impl_->waiting.front()->wake.notify_one();
  }
  return *me.result;
}

namespace {

// Undoes the writes of the update in the savepoint, and ends the savepoint.
base::Status undoSavepoint(detail::Conn& conn) {
  TREL_TRY(conn.run(kRollbackTo));
  return conn.run(kRelease);
}

}  // namespace

void Database::writeBatch(const std::vector<PendingUpdate*>& batch) {
  std::lock_guard lock(impl_->writeMu);
  auto fail = [](auto first, auto last, const base::Status& st) {
    for (; first != last; ++first) (*first)->result = st;
  };
  if (!impl_->writer) return fail(batch.begin(), batch.end(), base::Fail(ErrDatabaseNotOpen));
  detail::Conn& conn = *impl_->writer;
  for (auto next = batch.begin(); next != batch.end();) {
    TxnEnd end(conn);
    if (auto begun = conn.run(kBegin); !begun) return fail(next, batch.end(), begun);
    const auto first = next;
    WriteTxn tx(conn);
    bool lost = false;  // the transaction cannot be committed: it goes, and with it what it holds
    for (; next != batch.end() && !lost; ++next) {
      base::Status st = conn.run(kSavepoint);
      if (st) st = (*(*next)->fn)(tx);
      if (st) st = conn.run(kRelease);
      if (st) continue;
      (*next)->result = st;
      // Some failures (a full disk, an I/O error) end the whole transaction in the engine.
      lost = sqlite3_get_autocommit(conn.db.get()) != 0;
      if (lost) {
        fail(first, next, st);
      } else if (auto undone = undoSavepoint(conn); !undone) {
        fail(first, next, undone);
        lost = true;
      }
    }
    if (lost) continue;
    const base::Status committed = conn.run(kCommit);
    for (auto it = first; it != next; ++it) {
      if (!(*it)->result) (*it)->result = committed;
    }
  }
}

base::Status Database::Close() { return close(Removal::kKeep); }

base::Status Database::CloseAndRemove() { return close(Removal::kRemove); }

base::Status Database::close(Removal removal) {
  std::lock_guard wlock(impl_->writeMu);
  std::lock_guard rlock(impl_->readMu);
  if (!impl_->open.exchange(false)) return removal == Removal::kRemove ? Remove(path_) : base::Ok();
  impl_->readers.clear();
  // The last connection to close folds the write-ahead log back into the file and removes it.
  base::Status st;
  impl_->writer->idle.clear();
  if (sqlite3_close(impl_->writer->db.get()) == SQLITE_OK) {
    (void)impl_->writer->db.release();
  } else {
    st = base::Fail(impl_->writer->error());
  }
  impl_->writer.reset();
  // Removed before the lock goes: a waiter then finds the file gone, never half removed.
  if (st && removal == Removal::kRemove) st = Remove(path_);
  impl_->lock.reset();
  return st;
}

base::Status Database::Remove(const std::string& path) {
  for (const char* sidecar : {"-wal", "-shm"}) {
    std::string p = path + sidecar;
    if (unlink(p.c_str()) != 0 && errno != ENOENT)
      return base::Fail(base::SysError("remove", p, errno));
  }
  if (unlink(path.c_str()) != 0) return base::Fail(base::SysError("remove", path, errno));
  return base::Ok();
}

}  // namespace trel::kv
