// Hashes (field/value pairs) and sets (members) addressed by key, in the vocabulary of an in-memory
// data-structure server, kept in the embedded database: a key is a top-level bucket named with its
// bytes, a field (or member) is a key of that bucket, a set member has an empty value. Hashes and
// sets share the namespace: a set reads as a hash whose values are all empty.
//
// Errors are the database's, unchanged. Reads of missing keys or fields are never errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "kv/database.hpp"

namespace trel::hashsetstore {

using FieldMap = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

// The read operations, inside a read-only transaction (or the read-write one, through Tx). Use it
// only inside the function that received it.
class ReadTx {
 public:
  explicit ReadTx(kv::ReadTxn& txn) : txn_(txn) {}

  // True when the key exists and holds the field, even with an empty value.
  base::Result<bool> HEXISTS(std::string_view key, std::string_view field);
  // The field's value; empty when the key or the field is missing.
  base::Result<std::string> HGET(std::string_view key, std::string_view field);
  // Every pair; empty when the key is missing.
  base::Result<FieldMap> HGETALL(std::string_view key);
  // Every field in ascending byte order; empty when the key is missing.
  base::Result<Texts> HKEYS(std::string_view key);
  // Number of fields; 0 when the key is missing.
  base::Result<int64_t> HLEN(std::string_view key);
  // The values in the order asked, empty text for missing fields; an empty list when the key is
  // missing.
  base::Result<Texts> HMGET(std::string_view key, const Texts& fields);
  base::Result<int64_t> SCARD(std::string_view key) { return HLEN(key); }
  base::Result<bool> SISMEMBER(std::string_view key, std::string_view member) {
    return HEXISTS(key, member);
  }
  base::Result<Texts> SMEMBERS(std::string_view key) { return HKEYS(key); }
  // The members of `key` that are members of none of `others`; order unspecified.
  base::Result<Texts> SDIFF(std::string_view key, const Texts& others);

 private:
  kv::ReadTxn& txn_;
};

// Every operation, inside the caller's read-write transaction.
class Tx : public ReadTx {
 public:
  explicit Tx(kv::WriteTxn& txn) : ReadTx(txn), txn_(txn) {}

  // Removes each key with everything in it; missing keys are skipped.
  base::Status DEL(const Texts& keys);
  // Removes the field; a missing key or field is not an error.
  base::Status HDEL(std::string_view key, std::string_view field);
  // Creates the key when missing, then writes every pair; the first failing write ends it.
  base::Status HMSET(std::string_view key, const FieldMap& pairs);
  // Creates the key when missing, then writes the pair, replacing an old value.
  base::Status HSET(std::string_view key, std::string_view field, std::string_view value);
  // HSET of each member with an empty value, in order; stops at the first error.
  base::Status SADD(std::string_view key, const Texts& members);
  // When the member is in `source`: SADD to `destination`, then SREM from `source`; otherwise
  // nothing and no error.
  base::Status SMOVE(std::string_view source, std::string_view destination,
                     std::string_view member);
  // HDEL of each member, in order; stops at the first error.
  base::Status SREM(std::string_view key, const Texts& members);

 private:
  kv::WriteTxn& txn_;
};

// Every operation on an opened database (the caller opens and closes it). Each write runs in a
// read-write transaction of its own, applied completely or not at all; each read in a read-only
// one. Safe to call from many tasks at once.
class DB {
 public:
  explicit DB(kv::Database& db) : db_(db) {}

  base::Result<bool> HEXISTS(std::string_view key, std::string_view field);
  base::Result<std::string> HGET(std::string_view key, std::string_view field);
  base::Result<FieldMap> HGETALL(std::string_view key);
  base::Result<Texts> HKEYS(std::string_view key);
  base::Result<int64_t> HLEN(std::string_view key);
  base::Result<Texts> HMGET(std::string_view key, const Texts& fields);
  base::Result<int64_t> SCARD(std::string_view key);
  base::Result<bool> SISMEMBER(std::string_view key, std::string_view member);
  base::Result<Texts> SMEMBERS(std::string_view key);
  base::Result<Texts> SDIFF(std::string_view key, const Texts& others);

  base::Status DEL(const Texts& keys);
  base::Status HDEL(std::string_view key, std::string_view field);
  base::Status HMSET(std::string_view key, const FieldMap& pairs);
  base::Status HSET(std::string_view key, std::string_view field, std::string_view value);
  base::Status SADD(std::string_view key, const Texts& members);
  base::Status SMOVE(std::string_view source, std::string_view destination,
                     std::string_view member);
  base::Status SREM(std::string_view key, const Texts& members);

  // Runs `fn` in one read-write transaction: commits when it returns no error, rolls back
  // otherwise. Returns its error or the commit's.
  base::Status MULTIUPDATE(const std::function<base::Status(Tx&)>& fn);
  // Runs `fn` in one read-only transaction; returns its error.
  base::Status MULTIREAD(const std::function<base::Status(ReadTx&)>& fn);

 private:
  template <typename T>
  base::Result<T> read(const std::function<base::Result<T>(ReadTx&)>& op);
  kv::Database& db_;
};

}  // namespace trel::hashsetstore
