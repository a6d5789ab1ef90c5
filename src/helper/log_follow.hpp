// Logs that follow live: the last lines of a log, then each line as its
// service writes it, as server-sent events, produced on the connection's event
// loop (http::LiveBody) and woken by inotify: no worker thread is held while a
// follower waits, and memory stays at one piece per follower however far the
// client falls behind (the file is the buffer).
//
// Rotation (the file renamed, a new one created under its name) is followed:
// the old file is read to its end, then the new one is opened again through
// the opener (the executor, for root's logs) on a worker. Truncation starts
// the reading again at the file's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/http.hpp"

namespace tarvo::helper {

// Lines sent first: at most this many (the request's `lines`).
inline constexpr std::int64_t kMaxFollowLines = 1000;
// A longer line is sent cut to this many bytes.
inline constexpr std::size_t kMaxFollowLine = 16 * 1024;
// A client this far behind the file's end is dropped.
inline constexpr std::uint64_t kMaxFollowLag = 8 * 1024 * 1024;
// Followers at once, in all and from one address.
inline constexpr std::size_t kMaxFollowers = 1000;
inline constexpr std::size_t kMaxFollowersPerAddress = 200;

// One follower's place among kMaxFollowers; let go with the follower.
class FollowerSeat {
 public:
  FollowerSeat() = default;
  explicit FollowerSeat(std::string address) : address_(std::move(address)), held_(true) {}
  FollowerSeat(FollowerSeat&& o) noexcept : address_(std::move(o.address_)), held_(o.held_) {
    o.held_ = false;
  }
  FollowerSeat& operator=(FollowerSeat&&) = delete;
  ~FollowerSeat();

 private:
  std::string address_;
  bool held_ = false;
};

// A seat for a follower from `address`; beyond the bounds "too many log
// followers" (kBusy).
Result<FollowerSeat> takeFollowerSeat(std::string_view address);
// Followers now, in all (for tests and the bench).
std::size_t followerCount();

// Opens the log for reading, again after each rotation.
using LogOpener = std::function<Result<Fd>()>;

// The offset at which the last `n` lines of the open file start (its size
// for n <= 0); the file's current end is `end`.
Result<std::uint64_t> lastLinesStart(int fd, std::int64_t n, std::uint64_t& end);

// The live body of the log at `path` (its directory is watched for its name):
// opened now, the last `lines` lines first, then what is written. Each line
// is one event "data: <line>\n\n" (a carriage return at its end dropped, one
// within it sent as a blank); a comment ": truncated" or ": rotated" says when
// the reading started again.
Result<std::shared_ptr<http::LiveBody>> followLog(std::string path, LogOpener open,
                                                  std::int64_t lines, FollowerSeat seat);

}  // namespace tarvo::helper
