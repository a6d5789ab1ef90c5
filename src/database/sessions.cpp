#include "database/sessions.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/number.hpp"
#include "database/db.hpp"

namespace tarvo::database {
namespace {

constexpr std::string_view kRecordPrefix = "token:";
constexpr std::string_view kFloorKey = "tokens:ended-until";

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h = 0;
    std::copy_n(d.begin(), sizeof h, reinterpret_cast<unsigned char*>(&h));
    return h;  // the digest is uniformly distributed already
  }
};

struct Record {
  std::int64_t exp = 0;
  bool ended = false;
};

// Readers (every token check) take `mu` shared for a lookup only. Writers take
// `writeMu` for the length of the store's transaction and `mu` only to change
// the memory afterwards, so a check never waits for the disk.
struct Book {
  std::mutex writeMu;
  std::shared_mutex mu;
  std::unordered_map<Digest, Record, DigestHash> records;
  std::int64_t floor = 0;  // a token without a record and exp <= floor is ended
};

Book& book() {
  static Book b;
  return b;
}

std::atomic<std::size_t> recordCap{kMaxSessionRecords};

Digest digestOf(std::string_view token) {
  Digest d;
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return d;
}

std::string keyOf(const Digest& d) {
  std::string hex(d.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), d.data(), d.size());
  hex.pop_back();
  return std::string(kRecordPrefix) + hex;
}

std::optional<Digest> digestOfKey(std::string_view key) {
  if (!key.starts_with(kRecordPrefix)) return std::nullopt;
  key.remove_prefix(kRecordPrefix.size());
  Digest d;
  std::size_t len = 0;
  if (key.size() != d.size() * 2 ||
      sodium_hex2bin(d.data(), d.size(), key.data(), key.size(), nullptr, &len, nullptr) != 0 ||
      len != d.size())
    return std::nullopt;
  return d;
}

std::string valueOf(const Record& r) {
  return std::to_string(r.exp) + (r.ended ? " ended" : " running");
}

std::optional<Record> recordOf(std::string_view value) {
  const std::size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto exp = number::parseInt(value.substr(0, blank));
  std::string_view state = value.substr(blank + 1);
  if (!exp || (state != "ended" && state != "running")) return std::nullopt;
  return Record{*exp, state == "ended"};
}

// Makes room for one more record in `b`, adding the removals to `batch`, and
// returns the floor that follows. Called under writeMu; reads b.records, which
// only writers change.
std::int64_t makeRoom(Book& b, std::int64_t now, Store::Batch& batch,
                      std::vector<Digest>& dropped) {
  std::int64_t floor = b.floor;
  const std::size_t cap = recordCap.load();
  if (b.records.size() < cap) return floor;
  for (const auto& [d, r] : b.records) {
    if (r.exp <= now) {
      batch.erase(keyOf(d));
      dropped.push_back(d);
    }
  }
  if (b.records.size() - dropped.size() < cap) return floor;
  auto first =
      std::min_element(b.records.begin(), b.records.end(),
                       [](const auto& x, const auto& y) { return x.second.exp < y.second.exp; });
  batch.erase(keyOf(first->first));
  dropped.push_back(first->first);
  floor = std::max(floor, first->second.exp);
  batch.put(std::string(kFloorKey), std::to_string(floor));
  return floor;
}

// Writes one record (after making room) and then shows it to the checks.
Status keep(std::string_view token, Record record, std::int64_t now) {
  Book& b = book();
  const Digest d = digestOf(token);
  std::lock_guard writing(b.writeMu);
  Store::Batch batch;
  std::vector<Digest> dropped;
  std::int64_t floor = b.floor;
  if (!b.records.contains(d)) floor = makeRoom(b, now, batch, dropped);
  batch.put(keyOf(d), valueOf(record));
  {
    auto db = Db();
    if (!db) return fail(storeClosed());
    if (auto st = db->apply(batch); !st) return st;
  }
  std::unique_lock hold(b.mu);
  for (const Digest& gone : dropped)
    b.records.erase(gone);
  b.records[d] = record;
  b.floor = floor;
  return {};
}

}  // namespace

Status loadSessions(std::int64_t now) {
  Book& b = book();
  std::lock_guard writing(b.writeMu);
  auto db = Db();
  if (!db) return fail(storeClosed());
  auto entries = db->scan(kRecordPrefix);
  if (!entries) return fail(entries.error());
  auto floorValue = db->get(kFloorKey);
  if (!floorValue) return fail(floorValue.error());

  std::unordered_map<Digest, Record, DigestHash> records;
  Store::Batch batch;
  std::int64_t raised = 0;
  for (const auto& [key, value] : *entries) {
    auto d = digestOfKey(key);
    auto r = recordOf(value);
    // What cannot be read, or has expired, is of no use to any check.
    if (!d || !r || r->exp <= now) {
      batch.erase(key);
      continue;
    }
    if (records.size() >= recordCap.load()) {  // kept by a build that kept more
      batch.erase(key);
      raised = std::max(raised, r->exp);
      continue;
    }
    records.emplace(*d, *r);
  }
  std::int64_t floor = 0;
  if (*floorValue) floor = number::parseInt(**floorValue).value_or(0);
  if (raised > floor) {
    floor = raised;
    batch.put(std::string(kFloorKey), std::to_string(floor));
  } else if (*floorValue && floor <= now) {
    batch.erase(std::string(kFloorKey));  // every token it ends has expired
  }
  // Dropping what has expired is tidying: a failure leaves it for the next start.
  (void)db->apply(batch);

  std::unique_lock hold(b.mu);
  b.records = std::move(records);
  b.floor = floor > now ? floor : 0;
  return {};
}

Status recordSession(std::string_view token, std::int64_t exp, std::int64_t now) {
  return keep(token, Record{exp, false}, now);
}

Status endSession(std::string_view token, std::int64_t exp, std::int64_t now) {
  return keep(token, Record{exp, true}, now);
}

Status endAllSessions(std::int64_t now, std::int64_t longestLifetime) {
  Book& b = book();
  std::lock_guard writing(b.writeMu);
  // Every token issued up to now expires by now + longestLifetime: with their
  // records gone, the floor ends them all, and tokens issued from now on get
  // records of their own.
  const std::int64_t floor = std::max(b.floor, now + longestLifetime);
  Store::Batch batch;
  batch.erasePrefix(std::string(kRecordPrefix));
  batch.put(std::string(kFloorKey), std::to_string(floor));
  {
    auto db = Db();
    if (!db) return fail(storeClosed());
    if (auto st = db->apply(batch); !st) return st;
  }
  std::unique_lock hold(b.mu);
  b.records.clear();
  b.floor = floor;
  return {};
}

bool sessionEnded(std::string_view token, std::int64_t exp) {
  Book& b = book();
  const Digest d = digestOf(token);
  std::shared_lock hold(b.mu);
  if (auto it = b.records.find(d); it != b.records.end()) return it->second.ended;
  return exp <= b.floor;
}

bool endedByRecord(std::string_view token) {
  Book& b = book();
  const Digest d = digestOf(token);
  std::shared_lock hold(b.mu);
  auto it = b.records.find(d);
  return it != b.records.end() && it->second.ended;
}

namespace testing {
void forgetSessions() {
  Book& b = book();
  std::lock_guard writing(b.writeMu);
  std::unique_lock hold(b.mu);
  b.records.clear();
  b.floor = 0;
}

void setSessionCap(std::size_t cap) {
  recordCap = cap == 0 ? kMaxSessionRecords : cap;
}

std::size_t sessionRecords() {
  Book& b = book();
  std::shared_lock hold(b.mu);
  return b.records.size();
}
}  // namespace testing

}  // namespace tarvo::database
