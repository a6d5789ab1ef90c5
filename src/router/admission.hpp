// Who may hold a connection: at most `total` connections at once and
// `per_client` from one address. At the total a new client is not turned away
// while some connection merely waits for its next request: the one that has
// waited longest makes room for it. Connections with a request under way are
// never chosen.
//
// Connections register a Slot each and say when they wait for a request
// (idle) and when one begins (busy); those moves and the admissions are ordered
// by one lock, so a connection chosen to make room learns it when it next
// tries to begin a request.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvo::router {

class Admission {
 public:
  // One connection's place; owned by the connection, which must release() it
  // before it goes.
  struct Slot {
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class Admission;
    Slot* older = nullptr;  // the idle list, oldest first
    Slot* newer = nullptr;
    bool admitted = false;
    bool idle = false;     // in the idle list
    bool evicted = false;  // chosen to make room: it closes
    std::string client;
  };

  // Called, under the lock, for the connection chosen to make room: it must
  // close (from its own thread). False when it is going anyway and cannot be
  // asked; the next oldest is tried then.
  using Evict = std::function<bool(Slot&)>;

  Admission(std::size_t total, std::size_t per_client);

  // Admits a new connection of the client, idle; at the total it has the idle
  // connection that waited longest evicted first. False: refused.
  bool admit(Slot& slot, const std::string& client, const Evict& evict);
  // The connection waits for its next request.
  void idle(Slot& slot);
  // A request begins; false when the connection was chosen to make room.
  bool busy(Slot& slot);
  // The connection has closed (or was never admitted: then nothing happens).
  void release(Slot& slot);

  std::size_t active() const;

 private:
  void list(Slot& slot);  // as the newest idle one
  void unlist(Slot& slot);

  const std::size_t total_;
  const std::size_t per_client_;
  mutable std::mutex mutex_;
  std::size_t active_ = 0;
  std::unordered_map<std::string, std::size_t> clients_;
  Slot* oldest_ = nullptr;
  Slot* newest_ = nullptr;
};

}  // namespace tarvo::router
