/*
 * Runs the database end to end on a real file in a temporary directory: key order, nesting,
 * errors, rollback, concurrent use and the file lock. The fixture opens the file before a test
 * body starts, and its helpers wrap one View or Update around a small operation, so what they read
 * is committed state. The concurrent tests order their threads with promises and bounded waits.
 * The locking tests open the same path again within this process and count on the held lock to
 * keep that opener out.
 */
#include "kv/database.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "testkit/temp_dir.hpp"

namespace trel::kv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::Open(path_, OpenOptions{1s});
    // A fatal failure here makes the framework skip the test body, so no test starts with a null
    // db_.
    ASSERT_TRUE(db) << db.error().What();
    db_ = std::move(*db);
  }

  std::vector<std::pair<std::string, std::string>> entries(const BucketPath& path) {
    std::vector<std::pair<std::string, std::string>> out;
    auto st = db_->View([&](ReadTxn& tx) {
      return tx.ForEach(path, [&](std::string_view k, std::string_view v) {
        // Copied into strings at once: the views point into the statement's current row and are
        // invalid after its next step.
        out.emplace_back(k, v);
        return base::Ok();
      });
    });
    EXPECT_TRUE(st) << st.error().What();
    return out;
  }

  // A missing bucket and a missing key both give nullopt; a failed View is reported as a test
  // failure of its own.
  std::optional<std::string> get(const BucketPath& path, std::string_view key) {
    std::optional<std::string> out;
    auto st = db_->View([&](ReadTxn& tx) {
      auto v = tx.Get(path, key);
      if (!v) return base::Status(base::Fail(v.error()));
      out = *v;
      return base::Ok();
    });
    EXPECT_TRUE(st) << st.error().What();
    return out;
  }

  // Creates the bucket in the same transaction, since Put refuses a missing one. The status is
  // returned rather than asserted, so that threads can count failures.
  base::Status put(const BucketPath& path, std::string_view key, std::string_view value) {
    return db_->Update([&](WriteTxn& tx) -> base::Status {
      TREL_TRY(tx.CreateBucketIfNotExists(path));
      return tx.Put(path, key, value);
    });
  }

  // The order matters: path_ is initialized from dir_, and db_ comes last so that it is destroyed,
  // and thereby closed, first.
  testkit::TempDir dir_;
  std::string path_ = dir_.Path("store.db");
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseTest, KeysComeBackAsExactBytesInAscendingByteOrder) {
  // The explicit length keeps the NUL and the b after it; built from the bare literal, the string
  // would end at "a".
  const std::string nul("a\0b", 3);
  // Byte 0xff must sort after the ASCII keys; a comparison of signed chars would put it first.
  const std::string high("\xff\x01", 2);
  for (const std::string& key :
       {std::string("b"), high, nul, std::string("a"), std::string("ab")}) {
    ASSERT_TRUE(put({"bucket"}, key, key + "-v"));
  }
  // The value column is NOT NULL, so an empty value has to be bound as a zero-length BLOB; it must
  // then read back as "" and not as nullopt.
  ASSERT_TRUE(put({"bucket"}, "empty", ""));
  EXPECT_THAT(entries({"bucket"}),
              ElementsAre(Pair("a", "a-v"), Pair(nul, nul + "-v"), Pair("ab", "ab-v"),
                          Pair("b", "b-v"), Pair("empty", ""), Pair(high, high + "-v")));
  EXPECT_EQ(get({"bucket"}, "empty"), std::optional<std::string>(""));
  EXPECT_EQ(get({"bucket"}, "missing"), std::nullopt);
  EXPECT_EQ(get({"missing"}, "a"), std::nullopt);
}

TEST_F(DatabaseTest, NestedBucketsAreSeparateAndDeletedWithTheirParent) {
  ASSERT_TRUE(put({"m", "downloads", "a1"}, "k", "1"));
  ASSERT_TRUE(put({"m", "downloads", "a2"}, "k", "2"));
  ASSERT_TRUE(put({"m"}, "k", "top"));
  ASSERT_TRUE(put({"other", "downloads", "a1"}, "k", "3"));
  EXPECT_EQ(get({"m", "downloads", "a1"}, "k"), std::optional<std::string>("1"));
  EXPECT_EQ(get({"m"}, "k"), std::optional<std::string>("top"));
  // The lookup starts at the root, where no bucket "downloads" exists, so a tail of a valid path
  // finds nothing.
  EXPECT_EQ(get({"downloads", "a1"}, "k"), std::nullopt);

  // Deletes a single row, and the foreign keys do the rest: m, downloads, a1 and a2 were created
  // first and have ids 1 to 4, so removing id 1 takes 2, then 3 and 4, with their entries.
  ASSERT_TRUE(db_->Update([](WriteTxn& tx) { return tx.DeleteBucket({"m"}); }));
  EXPECT_EQ(get({"m", "downloads", "a1"}, "k"), std::nullopt);
  EXPECT_EQ(get({"other", "downloads", "a1"}, "k"), std::optional<std::string>("3"));
  // Recreating the path afterwards finds nothing of the old contents.
  ASSERT_TRUE(put({"m", "downloads", "a1"}, "x", "new"));
  EXPECT_THAT(entries({"m", "downloads", "a1"}), ElementsAre(Pair("x", "new")));
}

TEST_F(DatabaseTest, WritesRefuseEmptyNamesAndMissingBuckets) {
  struct Case {
    const char* name;
    std::function<base::Status(WriteTxn&)> op;
    const base::Error& want;
  };
  const std::vector<Case> cases = {
      {"empty path", [](WriteTxn& tx) { return tx.CreateBucketIfNotExists({}); },
       ErrBucketNameRequired},
      {"empty level",
       [](WriteTxn& tx) {
         // The whole path is checked before the first insert, so "a" is not created either.
         return tx.CreateBucketIfNotExists({"a", ""});
       },
       ErrBucketNameRequired},
      {"empty key", [](WriteTxn& tx) { return tx.Put({"b"}, "", "v"); }, ErrKeyRequired},
      {"put, no bucket", [](WriteTxn& tx) { return tx.Put({"none"}, "k", "v"); },
       ErrBucketNotFound},
      {"drop, no bucket", [](WriteTxn& tx) { return tx.DeleteBucket({"none"}); },
       ErrBucketNotFound},
  };
  // With "b" present, the empty key is the only thing wrong in its case.
  ASSERT_TRUE(db_->Update([](WriteTxn& tx) { return tx.CreateBucketIfNotExists({"b"}); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = db_->Update(c.op);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), c.want)) << st.error().What();
  }
  EXPECT_TRUE(db_->Update([](WriteTxn& tx) { return tx.Delete({"none"}, "k"); }));
}

TEST_F(DatabaseTest, FailedUpdateLeavesNothingBehind) {
  const base::Error boom = base::Error::New("boom");
  auto st = db_->Update([&](WriteTxn& tx) -> base::Status {
    TREL_TRY(tx.CreateBucketIfNotExists({"h"}));
    TREL_TRY(tx.Put({"h"}, "a", "1"));
    // Fails after both writes succeeded, so the savepoint has something to undo.
    return base::Fail(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), boom));
  // Starts as true so that a View that never sets it cannot pass the last check.
  bool exists = true;
  ASSERT_TRUE(db_->View([&](ReadTxn& tx) -> base::Status {
    TREL_TRY_ASSIGN(auto e, tx.BucketExists({"h"}));
    exists = e;
    return base::Ok();
  }));
  EXPECT_FALSE(exists);
}

TEST_F(DatabaseTest, ReadersSeeCommittedStateWhileAWriterIsOpen) {
  ASSERT_TRUE(put({"h"}, "a", "old"));
  std::promise<void> writing, readDone;
  std::thread writer([&] {
    (void)db_->Update([&](WriteTxn& tx) {
      auto st = tx.Put({"h"}, "a", "new");
      writing.set_value();
      // The limit keeps a reader that blocks on the writer from hanging the test: it would go on
      // after the commit, read "new" and fail the check.
      readDone.get_future().wait_for(5s);
      return st;
    });
  });
  writing.get_future().wait();
  // Does not wait for the writer, and does not see its uncommitted value.
  EXPECT_EQ(get({"h"}, "a"), std::optional<std::string>("old"));
  readDone.set_value();
  writer.join();
  EXPECT_EQ(get({"h"}, "a"), std::optional<std::string>("new"));
}

TEST_F(DatabaseTest, ManyThreadsWritingLoseNothing) {
  constexpr int kThreads = 16, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!put({"set"}, fmt::format("{:02}-{:02}", t, i), "")) ++failures;
        // Update returns only after its commit, so a read started now must find the key. The test
        // is for presence: an empty value still counts as found.
        if (!get({"set"}, fmt::format("{:02}-{:02}", t, i))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 16 threads times 25 distinct keys is 400 entries; one lost write makes it fewer.
  EXPECT_EQ(entries({"set"}).size(), size_t{kThreads} * kEach);
}

// Updates that wait while another is being written go together into the next transaction; one of
// them failing undoes only its own writes, and each caller hears its own result.
TEST_F(DatabaseTest, UpdatesWaitingTogetherFailAlone) {
  const base::Error boom = base::Error::New("boom");
  constexpr int kWaiting = 8, kFailing = 3;
  std::promise<void> holding, released;
  std::thread first([&] {
    EXPECT_TRUE(db_->Update([&](WriteTxn& tx) -> base::Status {
      // The waiting updates only call Put, so they rely on this bucket being committed before
      // their batch begins.
      TREL_TRY(tx.CreateBucketIfNotExists({"set"}));
      holding.set_value();
      released.get_future().wait_for(5s);
      return tx.Put({"set"}, "first", "1");
    }));
  });
  holding.get_future().wait();
  std::atomic<int> started = 0;
  // Sized up front: each thread writes just its own slot, which needs no lock, and the slots are
  // read after the joins.
  std::vector<base::Status> results(kWaiting);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      // Counted before the call, so reaching eight shows only that the threads are about to queue;
      // the sleep below gives them time to do so.
      ++started;
      results[i] = db_->Update([&](WriteTxn& tx) -> base::Status {
        // Written before the failure, so that w3 is missing at the end only if its savepoint was
        // rolled back.
        TREL_TRY(tx.Put({"set"}, fmt::format("w{}", i), "1"));
        if (i == kFailing) return base::Fail(boom);
        return base::Ok();
      });
    });
  }
  while (started < kWaiting) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // all of them waiting behind the first
  // The first update now commits and hands the lead to the front of the queue, whose thread runs
  // the functions of all callers queued by then.
  released.set_value();
  first.join();
  for (auto& t : waiting) t.join();
  std::vector<std::pair<std::string, std::string>> want = {{"first", "1"}};
  for (int i = 0; i < kWaiting; ++i) {
    if (i == kFailing) {
      ASSERT_FALSE(results[i]);
      EXPECT_TRUE(base::Is(results[i].error(), boom)) << results[i].error().What();
      continue;
    }
    EXPECT_TRUE(results[i]) << i << ": " << results[i].error().What();
    want.emplace_back(fmt::format("w{}", i), "1");
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries({"set"}), want);
}

TEST_F(DatabaseTest, ValuesSurviveReopening) {
  ASSERT_TRUE(put({"usage"}, "id", "u-1"));
  ASSERT_TRUE(db_->Close());
  // View stops at the open flag, while Update goes through the batch and fails on the missing
  // writer; both must give the same error.
  EXPECT_TRUE(base::Is(db_->View([](ReadTxn&) { return base::Ok(); }).error(), ErrDatabaseNotOpen));
  EXPECT_TRUE(
      base::Is(db_->Update([](WriteTxn&) { return base::Ok(); }).error(), ErrDatabaseNotOpen));
  // Closing leaves only the database file.
  EXPECT_NE(access((path_ + "-wal").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Database::Open(path_, OpenOptions{1s});
  ASSERT_TRUE(again) << again.error().What();
  // Destroys the old, already closed object, whose destructor calls Close a second time without
  // effect.
  db_ = std::move(*again);
  EXPECT_EQ(get({"usage"}, "id"), std::optional<std::string>("u-1"));
  ASSERT_TRUE(db_->Close());
  ASSERT_TRUE(Database::Remove(path_));
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  // Missing log files are tolerated, but a missing database file is an error.
  EXPECT_FALSE(Database::Remove(path_));
}

TEST_F(DatabaseTest, SecondOpenerTimesOutWhileTheFileIsLocked) {
  const auto start = base::Clock::now();
  auto second = Database::Open(path_, OpenOptions{300ms});
  const auto waited = base::Clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrTimeout));
  EXPECT_EQ(second.error().What(), "timeout");
  // The lower bound shows that the opener used up its time-out instead of failing at once; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
}

TEST_F(DatabaseTest, UnboundedOpenerWaitsForTheHolder) {
  std::atomic<bool> released = false;
  auto waiter = std::async(std::launch::async, [&] {
    auto db = Database::Open(path_, OpenOptions{});
    // False if the lock was had before the holder was about to let go, even when the open itself
    // succeeded.
    return db && released.load();
  });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  // Set before Close, because the waiter may read it as soon as the lock is free.
  released = true;
  ASSERT_TRUE(db_->Close());
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// The holder removes the file when it is done (a finished run deletes its database): a waiter
// that got the lock of the removed file opens the file at the path anew, and holds its lock, so
// that the next opener still waits. It used to end up with the lock of a file nobody else opens.
TEST_F(DatabaseTest, WaiterWhoseFileWasRemovedLocksTheFileAtThePath) {
  // Covers both ways of waiting, without a deadline and with one that carries over to the repeated
  // attempt.
  for (const auto timeout : {std::optional<base::Duration>{}, std::optional<base::Duration>{5s}}) {
    SCOPED_TRACE(timeout ? "with a time-out" : "without");
    // The first round uses the database from SetUp; the second needs a new one, since db_ was
    // reset.
    if (!db_) db_ = std::move(Database::Open(path_, OpenOptions{1s}).value());
    auto waiter = std::async(std::launch::async, [&] { return Database::Open(path_, {timeout}); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    // The file is unlinked before its lock is released, so the waiter wakes up holding a lock on a
    // file that no longer has a name.
    ASSERT_TRUE(db_->CloseAndRemove());
    db_.reset();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    auto second = waiter.get();
    ASSERT_TRUE(second) << second.error().What();
    EXPECT_TRUE((*second)->Update([](WriteTxn& tx) { return tx.CreateBucketIfNotExists({"b"}); }));
    EXPECT_EQ(access(path_.c_str(), F_OK), 0);
    // Would succeed if the second opener had kept the lock of the removed file, as this one locks
    // whatever is at the path now.
    auto third = Database::Open(path_, OpenOptions{200ms});
    ASSERT_FALSE(third) << "two holders of one database";
    EXPECT_TRUE(base::Is(third.error(), ErrTimeout));
    ASSERT_TRUE((*second)->CloseAndRemove());
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace trel::kv
