/*
 * Keeps the single shared store behind a reader-writer lock. Db() returns a shared hold together
 * with the raw pointer, while openStore and closeDb replace or reset the store under the exclusive
 * lock, so each waits for every live DbRef.
 */
#include "database/db.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/paths.hpp"

namespace tarvo::database {
namespace {

std::shared_mutex dbMu;
std::unique_ptr<Store> db;

}  // namespace

DbRef Db() {
  std::shared_lock hold(dbMu);
  Store* store = db.get();
  return DbRef(std::move(hold), store);
}

Error storeClosed() {
  return Error("user store is not open", ErrorKind::kStoreClosed);
}

std::string userDbDir() {
  return config::stateDir() + "/userdb";
}

Status openStore() {
  // The store is opened before the lock is taken, so Db() callers are not blocked while it opens.
  auto store = Store::open(userDbDir());
  if (!store) return fail(store.error());
  std::unique_lock hold(dbMu);
  db = std::move(*store);
  return {};
}

void closeDb() {
  std::unique_lock hold(dbMu);
  db.reset();
}

}  // namespace tarvo::database
