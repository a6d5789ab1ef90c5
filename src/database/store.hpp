// The key-value store under the user store: an LMDB environment in a directory of
// its own, held by one process at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"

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

 private:
  Store(MDB_env* env, unsigned dbi, int lock_fd) : env_(env), dbi_(dbi), lock_fd_(lock_fd) {}

  MDB_env* env_;
  unsigned dbi_;
  int lock_fd_;  // holds the exclusive lock for as long as the store is open
};

// The store shared by every request, held for the length of one operation so
// that CloseDb, which runs while requests may still be in progress, waits for
// transactions under way instead of closing the store under them.
class DbRef {
 public:
  Store* operator->() const { return store_; }
  explicit operator bool() const { return store_ != nullptr; }

 private:
  friend DbRef Db();
  DbRef(std::shared_lock<std::shared_mutex> hold, Store* store)
      : hold_(std::move(hold)), store_(store) {}

  std::shared_lock<std::shared_mutex> hold_;
  Store* store_;
};

// The open store; empty before InitDb and after CloseDb.
DbRef Db();

// The text of operations attempted while the store is not open.
inline constexpr std::string_view kStoreClosed = "user store is not open";

}  // namespace tarvo::database
