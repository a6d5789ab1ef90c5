#include "database/store.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/file.hpp"

namespace tarvo::database {
namespace {

// Requests run on threads of their own, any number at a time, each holding a
// reader slot for the length of one short read.
constexpr unsigned kMaxReaders = 1024;

// Our own lock file beside LMDB's: LMDB's lock.mdb carries its own record locks,
// which closing any other descriptor of that file in this process would drop.
constexpr const char* kLockFile = "/service.lock";

Error mdbError(std::string_view op, int rc) {
  // Positive codes are errno values; LMDB's own codes are negative.
  if (rc > 0) return Error::fromErrno(op, "", rc);
  return Error(std::string(op) + ": " + mdb_strerror(rc));
}

std::string_view asView(const MDB_val& v) {
  return {static_cast<const char*>(v.mv_data), v.mv_size};
}

MDB_val asVal(std::string_view s) {
  return {s.size(), const_cast<char*>(s.data())};
}

// Aborts a transaction on every path that does not commit it.
struct Txn {
  MDB_txn* txn = nullptr;
  ~Txn() {
    if (txn != nullptr) mdb_txn_abort(txn);
  }
  int commit() {
    int rc = mdb_txn_commit(txn);
    txn = nullptr;  // a failed commit frees the transaction as well
    return rc;
  }
};

Result<Fd> lockDirectory(const std::string& dir) {
  std::string path = dir + kLockFile;
  auto fd = openFile(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return fail(fd.error());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(dir + " is in use by another process");
    return fail(Error::fromErrno("lock", path, errno));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
  std::filesystem::path p(dir);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return fail(Error::fromErrno("mkdir", p.parent_path().string(), ec.value()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::fromErrno("mkdir", dir, errno));

  auto lock = lockDirectory(dir);
  if (!lock) return fail(lock.error());

  MDB_env* env = nullptr;
  auto giveUp = [&](std::string_view op, int rc) {
    if (env != nullptr) mdb_env_close(env);
    return fail(mdbError(op, rc));
  };
  int rc = mdb_env_create(&env);
  if (rc != 0) return giveUp("mdb_env_create", rc);
  rc = mdb_env_set_maxreaders(env, kMaxReaders);
  if (rc != 0) return giveUp("mdb_env_set_maxreaders", rc);
  // MDB_NOTLS: a read transaction belongs to the call that made it, not to its
  // thread, so reader slots follow transactions on any thread.
  rc = mdb_env_open(env, dir.c_str(), MDB_NOTLS, 0600);
  if (rc != 0) return giveUp("mdb_env_open " + dir, rc);
  // Slots left behind by a process that died while reading.
  int dead = 0;
  mdb_reader_check(env, &dead);

  Txn t;
  rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &t.txn);
  if (rc != 0) return giveUp("mdb_txn_begin", rc);
  MDB_dbi dbi = 0;
  rc = mdb_dbi_open(t.txn, nullptr, 0, &dbi);
  if (rc != 0) {
    mdb_txn_abort(t.txn);
    t.txn = nullptr;
    return giveUp("mdb_dbi_open", rc);
  }
  rc = t.commit();
  if (rc != 0) return giveUp("mdb_txn_commit", rc);
  return std::unique_ptr<Store>(new Store(env, dbi, std::move(*lock)));
}

// The environment closes first; the lock goes with the last member.
Store::~Store() {
  mdb_env_close(env_);
}

Result<std::optional<std::string>> Store::get(std::string_view key) const {
  // No record can sit under a key longer than the store takes.
  if (key.empty() || key.size() > static_cast<std::size_t>(mdb_env_get_maxkeysize(env_)))
    return std::optional<std::string>();
  Txn t;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t.txn);
  if (rc != 0) return fail(mdbError("mdb_txn_begin", rc));
  MDB_val k = asVal(key);
  MDB_val v{};
  rc = mdb_get(t.txn, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string>();
  if (rc != 0) return fail(mdbError("mdb_get", rc));
  return std::optional<std::string>(asView(v));
}

Status Store::update(std::string_view key, const Change& change) {
  Txn t;
  int rc = mdb_txn_begin(env_, nullptr, 0, &t.txn);
  if (rc != 0) return fail(mdbError("mdb_txn_begin", rc));

  std::optional<std::string> current;
  bool storable =
      !key.empty() && key.size() <= static_cast<std::size_t>(mdb_env_get_maxkeysize(env_));
  MDB_val k = asVal(key);
  if (storable) {
    MDB_val v{};
    rc = mdb_get(t.txn, dbi_, &k, &v);
    if (rc == 0) {
      current.emplace(asView(v));
    } else if (rc != MDB_NOTFOUND) {
      return fail(mdbError("mdb_get", rc));
    }
  }

  auto next = change(current);
  if (!next) return fail(next.error());
  if (!next->has_value()) return {};  // nothing to write; the transaction is dropped

  MDB_val v = asVal(**next);
  rc = mdb_put(t.txn, dbi_, &k, &v, 0);
  if (rc != 0) return fail(mdbError("mdb_put", rc));
  rc = t.commit();
  if (rc != 0) return fail(mdbError("mdb_txn_commit", rc));
  return {};
}

Result<Store::Entries> Store::scan(std::string_view prefix) const {
  Txn t;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t.txn);
  if (rc != 0) return fail(mdbError("mdb_txn_begin", rc));
  MDB_cursor* cursor = nullptr;
  rc = mdb_cursor_open(t.txn, dbi_, &cursor);
  if (rc != 0) return fail(mdbError("mdb_cursor_open", rc));
  Entries out;
  MDB_val k = asVal(prefix);
  MDB_val v{};
  // An empty prefix starts at the first key.
  rc = prefix.empty() ? mdb_cursor_get(cursor, &k, &v, MDB_FIRST)
                      : mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
  while (rc == 0 && asView(k).starts_with(prefix)) {
    out.emplace_back(asView(k), asView(v));
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  mdb_cursor_close(cursor);
  if (rc != 0 && rc != MDB_NOTFOUND) return fail(mdbError("mdb_cursor_get", rc));
  return out;
}

Status Store::apply(const Batch& batch) {
  if (batch.empty()) return {};
  Txn t;
  int rc = mdb_txn_begin(env_, nullptr, 0, &t.txn);
  if (rc != 0) return fail(mdbError("mdb_txn_begin", rc));
  const auto maxKey = static_cast<std::size_t>(mdb_env_get_maxkeysize(env_));
  for (const Batch::Item& item : batch.ops_) {
    if (item.op == Batch::Op::kErasePrefix) {
      MDB_cursor* cursor = nullptr;
      rc = mdb_cursor_open(t.txn, dbi_, &cursor);
      if (rc != 0) return fail(mdbError("mdb_cursor_open", rc));
      MDB_val k = asVal(item.key);
      MDB_val v{};
      rc = item.key.empty() ? mdb_cursor_get(cursor, &k, &v, MDB_FIRST)
                            : mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
      while (rc == 0 && asView(k).starts_with(item.key)) {
        rc = mdb_cursor_del(cursor, 0);
        if (rc != 0) break;
        // Found again from the prefix: what a cursor points at after a deletion
        // at the end of the keys is not something to rely on.
        k = asVal(item.key);
        rc = item.key.empty() ? mdb_cursor_get(cursor, &k, &v, MDB_FIRST)
                              : mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
      }
      mdb_cursor_close(cursor);
      if (rc != 0 && rc != MDB_NOTFOUND) return fail(mdbError("mdb_cursor_del", rc));
      continue;
    }
    if (item.key.empty() || item.key.size() > maxKey)
      return fail("store key of " + std::to_string(item.key.size()) + " bytes",
                  ErrorKind::kInvalidInput);
    MDB_val k = asVal(item.key);
    if (item.op == Batch::Op::kErase) {
      rc = mdb_del(t.txn, dbi_, &k, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return fail(mdbError("mdb_del", rc));
      continue;
    }
    MDB_val v = asVal(item.value);
    rc = mdb_put(t.txn, dbi_, &k, &v, 0);
    if (rc != 0) return fail(mdbError("mdb_put", rc));
  }
  rc = t.commit();
  if (rc != 0) return fail(mdbError("mdb_txn_commit", rc));
  return {};
}

}  // namespace tarvo::database
