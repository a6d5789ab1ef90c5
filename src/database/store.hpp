// The key-value store under the user store: an LMDB environment in a directory of
// its own, held by one process at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

struct MDB_env;

namespace tarvo::database {

class Store {
 public:
  // Opens (creating if absent: the directory with mode 0700, the files 0600) the
  // store in dir. Fails when another process, or another Store of this one,
  // already holds it: a second writer of the same files would corrupt them.
  static Result<std::unique_ptr<Store>> open(const std::string& dir);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads key in a read-only transaction; nullopt when the key is absent.
  Result<std::optional<std::string>> get(std::string_view key) const;

  // What to do with a key, given its current value (nullopt when absent): the
  // value to write, nullopt to leave the key as it is, or an error that ends the
  // transaction without writing.
  using Change =
      std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>;

  // Reads key, applies change and writes its outcome in one read-write
  // transaction.
  Status update(std::string_view key, const Change& change);

  // Every key starting with prefix and its value, in key order, read in one
  // read-only transaction.
  using Entries = std::vector<std::pair<std::string, std::string>>;
  Result<Entries> scan(std::string_view prefix) const;

  // Writes and removals applied together in one read-write transaction, in the
  // order given: all of them or, on a failure, none.
  class Batch {
   public:
    void put(std::string key, std::string value) {
      ops_.push_back({Op::kPut, std::move(key), std::move(value)});
    }
    void erase(std::string key) { ops_.push_back({Op::kErase, std::move(key), {}}); }
    // Every key starting with prefix.
    void erasePrefix(std::string prefix) {
      ops_.push_back({Op::kErasePrefix, std::move(prefix), {}});
    }
    bool empty() const { return ops_.empty(); }

   private:
    friend class Store;
    enum class Op : unsigned char { kPut, kErase, kErasePrefix };
    struct Item {
      Op op;
      std::string key;
      std::string value;
    };
    std::vector<Item> ops_;
  };
  Status apply(const Batch& batch);

 private:
  Store(MDB_env* env, unsigned dbi, Fd lock) : env_(env), dbi_(dbi), lock_(std::move(lock)) {}

  MDB_env* env_;
  unsigned dbi_;
  Fd lock_;  // holds the exclusive lock for as long as the store is open
};

}  // namespace tarvo::database
