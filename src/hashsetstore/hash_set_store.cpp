/*
 * Turns hash and set calls into bucket operations, in two layers. ReadTx and Tx do the work on a
 * transaction they are handed, with the set operations built on the hash ones; DB's methods open a
 * transaction through MULTIREAD or MULTIUPDATE and forward to them. Errors are passed up at once,
 * so a write that fails part-way leaves its earlier steps in the transaction, and it is the
 * rollback in MULTIUPDATE that undoes them.
 */
#include "hashsetstore/hash_set_store.hpp"

#include <set>

namespace trel::hashsetstore {
namespace {

kv::BucketPath bucket(std::string_view key) { return {std::string(key)}; }

// The visit cannot stop the walk, as Ok is returned for each pair. A missing bucket has to count
// as having no pairs, which HGETALL and HKEYS rely on. The views are handed on uncopied, so the
// callers copy what they keep.
base::Status eachField(kv::ReadTxn& txn, std::string_view key,
                       const std::function<void(std::string_view, std::string_view)>& visit) {
  return txn.ForEach(bucket(key), [&](std::string_view field, std::string_view value) {
    visit(field, value);
    return base::Ok();
  });
}

}  // namespace

base::Result<bool> ReadTx::HEXISTS(std::string_view key, std::string_view field) {
  TREL_TRY_ASSIGN(auto v, txn_.Get(bucket(key), field));
  // The optional separates a missing field from one stored with an empty value; without that, set
  // members could not be detected.
  return v.has_value();
}

base::Result<std::string> ReadTx::HGET(std::string_view key, std::string_view field) {
  TREL_TRY_ASSIGN(auto v, txn_.Get(bucket(key), field));
  return v.value_or("");
}

base::Result<FieldMap> ReadTx::HGETALL(std::string_view key) {
  FieldMap out;
  auto st =
      eachField(txn_, key, [&](std::string_view f, std::string_view v) { out.emplace(f, v); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<Texts> ReadTx::HKEYS(std::string_view key) {
  Texts out;
  auto st =
      eachField(txn_, key, [&](std::string_view f, std::string_view) { out.emplace_back(f); });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<int64_t> ReadTx::HLEN(std::string_view key) { return txn_.Count(bucket(key)); }

base::Result<Texts> ReadTx::HMGET(std::string_view key, const Texts& fields) {
  // HGET does not fail on a missing key, so without this check the result would be one empty text
  // per field: two for {x, y} instead of an empty list.
  TREL_TRY_ASSIGN(auto exists, txn_.BucketExists(bucket(key)));
  Texts out;
  if (!exists) return out;
  for (const std::string& field : fields) {
    TREL_TRY_ASSIGN(auto v, HGET(key, field));
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<Texts> ReadTx::SDIFF(std::string_view key, const Texts& others) {
  TREL_TRY_ASSIGN(auto first, HKEYS(key));
  // Starts with the members of key and erases what each other bucket holds: {1, 2, 3} against {2}
  // and {3, 9} leaves {1}. Naming key itself among the others empties the result.
  std::set<std::string> left(first.begin(), first.end());
  for (const std::string& other : others) {
    auto st = eachField(txn_, other,
                        [&](std::string_view f, std::string_view) { left.erase(std::string(f)); });
    if (!st) return base::Fail(st.error());
  }
  return Texts(left.begin(), left.end());
}

base::Status Tx::DEL(const Texts& keys) {
  for (const std::string& key : keys) {
    TREL_TRY_ASSIGN(auto exists, txn_.BucketExists(bucket(key)));
    // This also makes a key listed twice harmless, as it is already gone the second time.
    if (!exists) continue;
    TREL_TRY(txn_.DeleteBucket(bucket(key)));
  }
  return base::Ok();
}

base::Status Tx::HDEL(std::string_view key, std::string_view field) {
  // Nothing here drops the bucket when its last field goes; DEL is what removes a key.
  return txn_.Delete(bucket(key), field);
}

base::Status Tx::HMSET(std::string_view key, const FieldMap& pairs) {
  // Done before the loop, so empty pairs still create the key. SADD with no members does not,
  // since it creates the bucket only through HSET.
  TREL_TRY(txn_.CreateBucketIfNotExists(bucket(key)));
  for (const auto& [field, value] : pairs) {
    TREL_TRY(txn_.Put(bucket(key), field, value));
  }
  return base::Ok();
}

base::Status Tx::HSET(std::string_view key, std::string_view field, std::string_view value) {
  TREL_TRY(txn_.CreateBucketIfNotExists(bucket(key)));
  // If the field is refused, the bucket created above is already part of the transaction and
  // disappears only when the error reaches MULTIUPDATE and rolls it back.
  return txn_.Put(bucket(key), field, value);
}

base::Status Tx::SADD(std::string_view key, const Texts& members) {
  for (const std::string& member : members) {
    TREL_TRY(HSET(key, member, ""));
  }
  return base::Ok();
}

base::Status Tx::SMOVE(std::string_view source, std::string_view destination,
                       std::string_view member) {
  TREL_TRY_ASSIGN(auto in, SISMEMBER(source, member));
  if (!in) return base::Ok();
  // The member is written with an empty value, so a value it had in source is not carried over.
  TREL_TRY(SADD(destination, {std::string(member)}));
  return SREM(source, {std::string(member)});
}

base::Status Tx::SREM(std::string_view key, const Texts& members) {
  for (const std::string& member : members) {
    TREL_TRY(HDEL(key, member));
  }
  return base::Ok();
}

// Carries a value out of MULTIREAD, whose function can return only a status: op's result is kept
// in out, and its error doubles as the transaction's status.
template <typename T>
base::Result<T> DB::read(const std::function<base::Result<T>(ReadTx&)>& op) {
  base::Result<T> out;
  auto st = MULTIREAD([&](ReadTx& tx) -> base::Status {
    out = op(tx);
    if (!out) return base::Fail(out.error());
    return base::Ok();
  });
  // This also catches a transaction that failed before op ran, when out holds only its default and
  // no answer.
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<bool> DB::HEXISTS(std::string_view key, std::string_view field) {
  return read<bool>([&](ReadTx& tx) { return tx.HEXISTS(key, field); });
}
base::Result<std::string> DB::HGET(std::string_view key, std::string_view field) {
  return read<std::string>([&](ReadTx& tx) { return tx.HGET(key, field); });
}
base::Result<FieldMap> DB::HGETALL(std::string_view key) {
  return read<FieldMap>([&](ReadTx& tx) { return tx.HGETALL(key); });
}
base::Result<Texts> DB::HKEYS(std::string_view key) {
  return read<Texts>([&](ReadTx& tx) { return tx.HKEYS(key); });
}
base::Result<int64_t> DB::HLEN(std::string_view key) {
  return read<int64_t>([&](ReadTx& tx) { return tx.HLEN(key); });
}
base::Result<Texts> DB::HMGET(std::string_view key, const Texts& fields) {
  return read<Texts>([&](ReadTx& tx) { return tx.HMGET(key, fields); });
}
base::Result<int64_t> DB::SCARD(std::string_view key) { return HLEN(key); }
base::Result<bool> DB::SISMEMBER(std::string_view key, std::string_view member) {
  return HEXISTS(key, member);
}
base::Result<Texts> DB::SMEMBERS(std::string_view key) { return HKEYS(key); }
base::Result<Texts> DB::SDIFF(std::string_view key, const Texts& others) {
  return read<Texts>([&](ReadTx& tx) { return tx.SDIFF(key, others); });
}

base::Status DB::DEL(const Texts& keys) {
  return MULTIUPDATE([&](Tx& tx) { return tx.DEL(keys); });
}
base::Status DB::HDEL(std::string_view key, std::string_view field) {
  return MULTIUPDATE([&](Tx& tx) { return tx.HDEL(key, field); });
}
base::Status DB::HMSET(std::string_view key, const FieldMap& pairs) {
  return MULTIUPDATE([&](Tx& tx) { return tx.HMSET(key, pairs); });
}
base::Status DB::HSET(std::string_view key, std::string_view field, std::string_view value) {
  return MULTIUPDATE([&](Tx& tx) { return tx.HSET(key, field, value); });
}
base::Status DB::SADD(std::string_view key, const Texts& members) {
  return MULTIUPDATE([&](Tx& tx) { return tx.SADD(key, members); });
}
base::Status DB::SMOVE(std::string_view source, std::string_view destination,
                       std::string_view member) {
  return MULTIUPDATE([&](Tx& tx) { return tx.SMOVE(source, destination, member); });
}
base::Status DB::SREM(std::string_view key, const Texts& members) {
  return MULTIUPDATE([&](Tx& tx) { return tx.SREM(key, members); });
}

base::Status DB::MULTIUPDATE(const std::function<base::Status(Tx&)>& fn) {
  return db_.Update([&](kv::WriteTxn& txn) {
    Tx tx(txn);
    return fn(tx);
  });
}

// Two separate DB reads use two transactions, and a write may land between them. Reads that must
// agree with each other belong in one call of this.
base::Status DB::MULTIREAD(const std::function<base::Status(ReadTx&)>& fn) {
  return db_.View([&](kv::ReadTxn& txn) {
    ReadTx tx(txn);
    return fn(tx);
  });
}

}  // namespace trel::hashsetstore
