#include "database/db.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/log.hpp"
#include "config/paths.hpp"
#include "database/store.hpp"
#include "database/users.hpp"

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

std::string UserDbDir() {
  return config::stateDir() + "/userdb";
}

Status OpenDb() {
  auto store = Store::open(UserDbDir());
  if (!store) return fail(store.error());
  {
    std::unique_lock hold(db_mu);
    db = std::move(*store);
  }
  EnsureAdmin();
  return {};
}

void InitDb() {
  if (auto opened = OpenDb(); !opened) {
    log::line("user store cannot be opened: " + opened.error().message());
    std::exit(1);
  }
}

void CloseDb() {
  std::unique_lock hold(db_mu);
  db.reset();
}

}  // namespace tarvo::database
