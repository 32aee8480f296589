/*
 * Checks the store against a real database file in a temporary directory, opened anew for each
 * test. Small cases run in a table over one shared database whose keys are cleared between cases;
 * the separate tests cover binary data, rollback, reads within one transaction, concurrent writers
 * and a closed database. Most checks go through the DB class, while the transaction tests use Tx
 * and ReadTx inside a callback.
 */
#include "hashsetstore/hash_set_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testkit/temp_dir.hpp"

namespace trel::hashsetstore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Unwraps a result inside an expectation. An error is recorded as a non-fatal failure and a
// default T returned, so the test goes on; the message is built only on failure, when r.error()
// exists.
template <typename T>
T must(base::Result<T> r) {
  EXPECT_TRUE(r) << r.error().What();
  return r ? std::move(*r) : T{};
}

class HashSetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = kv::Database::Open(dir_.Path("s.db"), kv::OpenOptions{1s});
    ASSERT_TRUE(db) << db.error().What();
    kv_ = std::move(*db);
    store_ = std::make_unique<DB>(*kv_);
  }
  // Members are destroyed in reverse order: store_, which refers to *kv_, goes first, then the
  // database, then the directory holding its file.
  testkit::TempDir dir_;
  std::unique_ptr<kv::Database> kv_;
  std::unique_ptr<DB> store_;
};

TEST_F(HashSetStoreTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(DB&)> run;
  };
  const std::vector<Case> cases = {
      {"HGET and HEXISTS of a missing key",
       [](DB& db) {
         EXPECT_EQ(must(db.HGET("nokey", "f")), "");
         EXPECT_FALSE(must(db.HEXISTS("nokey", "f")));
       }},
      {"HEXISTS of a field with an empty value",
       [](DB& db) {
         ASSERT_TRUE(db.HSET("h", "f", ""));
         EXPECT_TRUE(must(db.HEXISTS("h", "f")));
         EXPECT_FALSE(must(db.HEXISTS("h", "g")));
       }},
      {"SADD twice counts once",
       [](DB& db) {
         ASSERT_TRUE(db.SADD("k", {"a"}));
         ASSERT_TRUE(db.SADD("k", {"a"}));
         EXPECT_EQ(must(db.SCARD("k")), 1);
         EXPECT_TRUE(must(db.SISMEMBER("k", "a")));
       }},
      {"HMGET on a missing key is an empty list",
       [](DB& db) {
         EXPECT_THAT(must(db.HMGET("nokey", {"x", "y"})), IsEmpty());
       }},
      {"HMGET gives empty text for a missing field, in the order asked",
       [](DB& db) {
         ASSERT_TRUE(db.HMSET("h", {{"y", "2"}, {"z", "3"}}));
         EXPECT_THAT(must(db.HMGET("h", {"z", "x", "y"})), ElementsAre("3", "", "2"));
       }},
      {"SMOVE of a non-member changes nothing",
       [](DB& db) {
         ASSERT_TRUE(db.SADD("s", {"a"}));
         ASSERT_TRUE(db.SADD("d", {"b"}));
         ASSERT_TRUE(db.SMOVE("s", "d", "m"));
         EXPECT_THAT(must(db.SMEMBERS("s")), ElementsAre("a"));
         EXPECT_THAT(must(db.SMEMBERS("d")), ElementsAre("b"));
       }},
      {"SMOVE of a member moves it, creating the destination",
       [](DB& db) {
         ASSERT_TRUE(db.SADD("s", {"a", "m"}));
         ASSERT_TRUE(db.SMOVE("s", "new", "m"));
         EXPECT_THAT(must(db.SMEMBERS("s")), ElementsAre("a"));
         EXPECT_THAT(must(db.SMEMBERS("new")), ElementsAre("m"));
       }},
      {"DEL of a missing key succeeds; DEL removes a whole key",
       [](DB& db) {
         ASSERT_TRUE(db.HSET("h", "f", "v"));
         ASSERT_TRUE(db.DEL({"nokey", "h"}));
         EXPECT_EQ(must(db.HLEN("h")), 0);
         EXPECT_THAT(must(db.HGETALL("h")), IsEmpty());
       }},
      {"HDEL and SREM of missing keys or fields succeed",
       [](DB& db) {
         ASSERT_TRUE(db.HDEL("nokey", "f"));
         ASSERT_TRUE(db.SREM("nokey", {"a", "b"}));
         ASSERT_TRUE(db.SADD("s", {"a", "b"}));
         // The non-member x comes first, so the call must pass over it and still remove a.
         ASSERT_TRUE(db.SREM("s", {"x", "a"}));
         EXPECT_THAT(must(db.SMEMBERS("s")), ElementsAre("b"));
       }},
      {"HSET replaces; HGETALL and HKEYS in byte order",
       [](DB& db) {
         // B is byte 0x42 and b is 0x62, so the upper-case field sorts first although it is
         // written second. The third write replaces 1 with 3 and adds no field.
         ASSERT_TRUE(db.HSET("h", "b", "1"));
         ASSERT_TRUE(db.HSET("h", "B", "2"));
         ASSERT_TRUE(db.HSET("h", "b", "3"));
         EXPECT_THAT(must(db.HKEYS("h")), ElementsAre("B", "b"));
         EXPECT_THAT(must(db.HGETALL("h")), ElementsAre(Pair("B", "2"), Pair("b", "3")));
       }},
      {"a set reads as a hash of empty values",
       [](DB& db) {
         ASSERT_TRUE(db.SADD("s", {"bytes=0-9"}));
         EXPECT_THAT(must(db.HGETALL("s")), ElementsAre(Pair("bytes=0-9", "")));
         EXPECT_EQ(must(db.HLEN("s")), 1);
       }},
      {"SDIFF keeps members that no other key has",
       [](DB& db) {
         ASSERT_TRUE(db.SADD("a", {"1", "2", "3", "4"}));
         ASSERT_TRUE(db.SADD("b", {"2"}));
         // c is a hash, yet its field 4 counts as a member whatever its value. From {1, 2, 3, 4},
         // b removes 2, c removes 4 and the missing key removes nothing, leaving {1, 3}.
         ASSERT_TRUE(db.HSET("c", "4", "x"));
         EXPECT_THAT(must(db.SDIFF("a", {"b", "c", "nokey"})), UnorderedElementsAre("1", "3"));
         EXPECT_THAT(must(db.SDIFF("nokey", {"a"})), IsEmpty());
       }},
      {"empty key and empty field are refused",
       [](DB& db) {
         auto noKey = db.HSET("", "f", "v");
         ASSERT_FALSE(noKey);
         EXPECT_TRUE(base::Is(noKey.error(), kv::ErrBucketNameRequired));
         // The empty field gets past the creation of the bucket and is refused by the write after
         // it, whereas the empty key already fails at the creation.
         auto noField = db.HSET("h", "", "v");
         ASSERT_FALSE(noField);
         EXPECT_TRUE(base::Is(noField.error(), kv::ErrKeyRequired));
         // The refused write left no key behind.
         EXPECT_EQ(must(db.HLEN("h")), 0);
       }},
      {"a SADD failing part-way is rolled back whole",
       [](DB& db) {
         // The member a is written before the empty one is refused, and b is not tried; without
         // the rollback the count would be 1.
         ASSERT_FALSE(db.SADD("s", {"a", "", "b"}));
         EXPECT_EQ(must(db.SCARD("s")), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so this list must name each key they use; a new case with
    // another key has to add it here, or its data leaks into later cases. The DEL also relies on
    // missing keys being skipped.
    ASSERT_TRUE(store_->DEL({"nokey", "h", "k", "s", "d", "new", "a", "b", "c"}));
    // A failed ASSERT inside the lambda returns from that lambda only, so the remaining cases
    // still run.
    c.run(*store_);
  }
}

TEST_F(HashSetStoreTest, ValuesAreTheExactBytesWritten) {
  // The lengths are given because a plain literal would end at its first zero byte, leaving value
  // empty and field as just f. The last check shows that f and f, zero, g are different fields.
  const std::string value("\0\xff\n x", 5);
  const std::string field("f\0g", 3);
  ASSERT_TRUE(store_->HSET("k", field, value));
  EXPECT_EQ(must(store_->HGET("k", field)), value);
  EXPECT_EQ(must(store_->HGET("k", "f")), "");
}

TEST_F(HashSetStoreTest, MultiUpdateRollsBackWhenItsFunctionFails) {
  const base::Error boom = base::Error::New("boom");
  auto st = store_->MULTIUPDATE([&](Tx& tx) -> base::Status {
    TREL_TRY(tx.HSET("h", "a", "1"));
    TREL_TRY(tx.HSET("h", "b", "2"));
    // Inside the transaction the writes are visible.
    auto seen = tx.HLEN("h");
    // An EXPECT, because a failing ASSERT returns nothing and this lambda must return a status. A
    // failed read becomes 0 and so fails the comparison too.
    EXPECT_EQ(seen.value_or(0), 2);
    return base::Fail(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), boom));
  EXPECT_FALSE(must(store_->HEXISTS("h", "a")));
  EXPECT_FALSE(must(store_->HEXISTS("h", "b")));

  ASSERT_TRUE(store_->MULTIUPDATE([](Tx& tx) -> base::Status {
    TREL_TRY(tx.SADD("s", {"x"}));
    // The move finds x only because it sees the uncommitted SADD of the same transaction.
    return tx.SMOVE("s", "d", "x");
  }));
  EXPECT_THAT(must(store_->SMEMBERS("d")), ElementsAre("x"));
}

TEST_F(HashSetStoreTest, MultiReadSeesOneState) {
  ASSERT_TRUE(store_->HMSET("h", {{"a", "1"}, {"b", "2"}}));
  // Filled by copying inside the callback, since the transaction object must not be used after it.
  FieldMap all;
  Texts values;
  ASSERT_TRUE(store_->MULTIREAD([&](ReadTx& tx) -> base::Status {
    auto a = tx.HGETALL("h");
    auto v = tx.HMGET("h", {"b", "a"});
    if (!a || !v) return base::Fail(base::Error::New("read failed"));
    all = *a;
    values = *v;
    return base::Ok();
  }));
  EXPECT_THAT(all, ElementsAre(Pair("a", "1"), Pair("b", "2")));
  EXPECT_THAT(values, ElementsAre("2", "1"));
}

TEST_F(HashSetStoreTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 32, kEach = 20;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is captured by reference, so the
    // threads must be joined before the locals are read or destroyed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!store_->SADD("chunks", {fmt::format("bytes={}-{}", t, i)})) ++failures;
        if (!store_->HSET("verifications", fmt::format("m:{}", t), fmt::format("{}", i)))
          ++failures;
        if (!store_->SCARD("chunks")) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Each thread and round adds a different member, so 32 threads with 20 rounds must leave 640; a
  // lost update would show as a smaller count.
  EXPECT_EQ(must(store_->SCARD("chunks")), kThreads * kEach);
  auto verified = must(store_->HGETALL("verifications"));
  ASSERT_EQ(verified.size(), size_t{kThreads});
  // Each field is written by one thread alone, in rising order, so its final value is the last
  // round, 19.
  for (const auto& [field, value] : verified)
    EXPECT_EQ(value, fmt::format("{}", kEach - 1)) << field;
}

TEST_F(HashSetStoreTest, ClosedDatabaseErrorsAreReturnedUnchanged) {
  ASSERT_TRUE(kv_->Close());
  // store_ still refers to the closed database object, which kv_ keeps alive. The read matters as
  // much as the write: it must return the error and not the empty text of a missing key.
  auto w = store_->HSET("h", "f", "v");
  auto r = store_->HGET("h", "f");
  ASSERT_FALSE(w);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(w.error(), kv::ErrDatabaseNotOpen));
  EXPECT_TRUE(base::Is(r.error(), kv::ErrDatabaseNotOpen));
}

}  // namespace
}  // namespace trel::hashsetstore
