// The user store handle, opened at start and closed at stop.
//
// Given names, kept as the gateway's interface spells them: Db.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "common/error.hpp"
#include "database/store.hpp"

namespace tarvo::database {

// The store's directory: <state dir>/userdb.
std::string userDbDir();

// Opens the store in userDbDir() as the one shared by every request.
Status openStore();

// Closes the store; safe to call when it was never opened. Waits for
// operations under way; later ones fail with "user store is not open".
void closeDb();

// The store shared by every request, held for the length of one operation so
// that closeDb, which runs while requests may still be in progress, waits for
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

// The open store; empty before openStore and after closeDb.
DbRef Db();

// The error of operations attempted while the store is not open (kStoreClosed).
Error storeClosed();

}  // namespace tarvo::database
