// The key-value store under the user store: an LMDB environment in a directory of
// its own, held by one process at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

 private:
  Store(MDB_env* env, unsigned dbi, Fd lock) : env_(env), dbi_(dbi), lock_(std::move(lock)) {}

  MDB_env* env_;
  unsigned dbi_;
  Fd lock_;  // holds the exclusive lock for as long as the store is open
};

}  // namespace tarvo::database
