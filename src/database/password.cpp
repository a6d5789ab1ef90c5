#include "database/password.hpp"

#include <sodium.h>

#include <atomic>
#include <semaphore>

namespace tarvo::database {
namespace {

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Each hash takes kHashMemory for its length; log-ins are open to anyone on the
// network, so only a few hashes run at once and the rest wait their turn. Only a
// few may wait: beyond them a hash is refused at once (kBusy), so that a flood
// of log-ins neither piles up threads nor keeps the administrator waiting
// behind it for long.
constexpr int kHashSlots = 2;
constexpr int kHashWaiting = 8;
std::counting_semaphore<> hashSlots(kHashSlots);
std::atomic<int> hashesQueued{0};  // running and waiting

struct HashSlot {
  explicit HashSlot(bool bounded) {
    if (hashesQueued.fetch_add(1) >= kHashSlots + kHashWaiting && bounded) {
      --hashesQueued;
      return;
    }
    taken = true;
    hashSlots.acquire();
  }
  ~HashSlot() {
    if (!taken) return;
    hashSlots.release();
    --hashesQueued;
  }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
  bool taken = false;
};

Error busy() {
  return Error("too many password checks at once", ErrorKind::kBusy);
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  if (!sodiumReady()) return fail("hash password: libsodium cannot be initialised");
  char out[crypto_pwhash_STRBYTES];
  HashSlot slot(true);
  if (!slot.taken) return fail(busy());
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kHashPasses, kHashMemory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return fail("hash password: out of memory");
  }
  return std::string(out);
}

bool isPasswordHash(std::string_view stored) {
  if (!sodiumReady()) return false;
  // Hash strings never hold a NUL; the library reads up to the first one.
  if (stored.find('\0') != std::string_view::npos) return false;
  std::string s(stored);
  // -1 means the text is not a well-formed argon2 string; 0 and 1 that it is.
  return crypto_pwhash_str_needs_rehash(s.c_str(), kHashPasses, kHashMemory) != -1;
}

namespace {

Result<bool> verify(std::string_view stored, std::string_view password, bool bounded) {
  if (stored.empty() || !sodiumReady()) return false;
  if (isPasswordHash(stored)) {
    std::string s(stored);
    HashSlot slot(bounded);
    if (!slot.taken) return fail(busy());
    return crypto_pwhash_str_verify(s.c_str(), password.data(), password.size()) == 0;
  }
  // The password itself: compare digests so that neither the content nor the
  // length shows in the time taken.
  unsigned char a[crypto_hash_sha256_BYTES];
  unsigned char b[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(a, reinterpret_cast<const unsigned char*>(stored.data()), stored.size());
  crypto_hash_sha256(b, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  return sodium_memcmp(a, b, sizeof a) == 0;
}

}  // namespace

bool verifyPassword(std::string_view stored, std::string_view password) {
  return verify(stored, password, false).value_or(false);
}

Result<bool> checkPassword(std::string_view stored, std::string_view password) {
  return verify(stored, password, true);
}

}  // namespace tarvo::database
