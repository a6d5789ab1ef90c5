// Who may hold a connection: at most `total` connections at once and
// `perClient` from one address. At the total a new client is not turned away
// while some connection merely waits for its next request: the one that has
// waited longest makes room for it. Connections with a request under way are
// never chosen.
//
// Connections register a Slot each and say when they wait for a request
// (idle) and when one begins (busy). Those moves happen on every request, so
// each network thread keeps its waiting connections in a list of its own, under
// a lock of its own that no other thread takes but to choose a connection to
// make room; a connection chosen learns it when it next tries to begin a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::router {

class Admission {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // One connection's place; owned by the connection, which must release() it
  // before it goes.
  struct Slot {
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class Admission;
    // Under the lock of its thread's list:
    Slot* older = nullptr;  // the list, oldest first
    Slot* newer = nullptr;
    Time since{};          // waiting since
    bool idle = false;     // in the list
    bool evicted = false;  // chosen to make room: it closes
    // Under the admission's lock:
    bool admitted = false;
    std::uint32_t list = 0;
  };

  // Called for the connection chosen to make room: it must close (from its own
  // thread). False when it is going anyway and cannot be asked; the next oldest
  // is tried then.
  using Evict = std::function<bool(Slot&)>;

  // `lists`: one per network thread.
  Admission(std::size_t total, std::size_t perClient, std::size_t lists = 1);

  // Admits a new connection of the client into list `list`, waiting since `now`;
  // at the total it has the connection that has waited longest evicted first.
  // False: refused.
  bool admit(Slot& slot, const std::string& client, std::size_t list, Time now, const Evict& evict);
  // The connection waits for its next request, since `now`.
  void idle(Slot& slot, Time now);
  // A request begins; false when the connection was chosen to make room.
  bool busy(Slot& slot);
  // The connection of the client has closed (or was never admitted: then
  // nothing happens).
  void release(Slot& slot, const std::string& client);

  std::size_t active() const;

 private:
  struct List {
    std::mutex mutex;
    Slot* oldest = nullptr;
    Slot* newest = nullptr;
    void append(Slot& slot, Time since);
    void remove(Slot& slot);
  };
  // The connection that has waited longest, taken out of its list and marked;
  // nullptr when none waits. Holds every list's lock while it looks.
  Slot* takeOldest();

  const std::size_t total_;
  const std::size_t perClient_;
  mutable std::mutex mutex_;  // before any list's
  std::size_t active_ = 0;
  std::unordered_map<std::string, std::size_t> clients_;
  std::vector<std::unique_ptr<List>> lists_;
};

}  // namespace tarvo::router
