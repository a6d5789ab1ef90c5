#include "database/db.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/paths.hpp"

namespace tarvo::database {
namespace {

std::shared_mutex db_mu;
std::unique_ptr<Store> db;

}  // namespace

DbRef Db() {
  std::shared_lock hold(db_mu);
  Store* store = db.get();
  return DbRef(std::move(hold), store);
}

Error StoreClosed() {
  return Error("user store is not open", ErrorKind::kStoreClosed);
}

std::string UserDbDir() {
  return config::stateDir() + "/userdb";
}

Status OpenStore() {
  auto store = Store::open(UserDbDir());
  if (!store) return fail(store.error());
  std::unique_lock hold(db_mu);
  db = std::move(*store);
  return {};
}

void CloseDb() {
  std::unique_lock hold(db_mu);
  db.reset();
}

}  // namespace tarvo::database
