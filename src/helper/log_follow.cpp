#include "helper/log_follow.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tarvo::helper {
namespace {

// ---- seats

std::mutex seatsMu;
std::size_t seatsTotal = 0;
std::unordered_map<std::string, std::size_t> seatsByAddress;

class LogFollower;

// The inotify instance of one event loop, shared by the followers on it: one
// watch per directory, the events of a name handed to its followers. Used on
// its loop's thread only.
class DirWatch {
 public:
  static Result<std::shared_ptr<DirWatch>> forThisLoop(http::LiveLoop& loop) {
    thread_local std::weak_ptr<DirWatch> current;
    if (auto hub = current.lock()) return hub;
    Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return fail(Error::fromErrno("inotify_init1", "of the log followers", errno));
    auto hub = std::shared_ptr<DirWatch>(new DirWatch(std::move(fd)));
    hub->handle_ = loop.watch(hub->fd_.get(), [raw = hub.get()] { raw->onReadable(); });
    current = hub;
    return hub;
  }

  Status add(LogFollower* follower, const std::string& dir, const std::string& name) {
    auto it = wds_.find(dir);
    int wd = 0;
    if (it != wds_.end()) {
      wd = it->second;
    } else {
      wd = ::inotify_add_watch(
          fd_.get(), dir.c_str(),
          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
      if (wd < 0) return fail(Error::fromErrno("watch", dir, errno));
      wds_.emplace(dir, wd);
    }
    subs_.push_back(Sub{wd, name, follower});
    return {};
  }

  void remove(LogFollower* follower) {
    std::erase_if(subs_, [&](const Sub& s) { return s.follower == follower; });
  }

 private:
  struct Sub {
    int wd;
    std::string name;
    LogFollower* follower;
  };
  explicit DirWatch(Fd fd) : fd_(std::move(fd)) {}
  void onReadable();

  Fd fd_;
  std::shared_ptr<void> handle_;  // let go before fd_ closes
  std::unordered_map<std::string, int> wds_;
  std::vector<Sub> subs_;
};

class LogFollower final : public http::LiveBody, public std::enable_shared_from_this<LogFollower> {
 public:
  LogFollower(std::string path, LogOpener open, Fd fd, std::uint64_t offset, FollowerSeat seat)
      : path_(std::move(path)),
        open_(std::move(open)),
        fd_(std::move(fd)),
        offset_(offset),
        seat_(std::move(seat)) {
    const auto slash = path_.rfind('/');
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    name_ = path_.substr(slash + 1);
  }

  void begin(http::LiveLoop& loop, std::function<void()> wake,
             std::function<void(std::string)> drop) override {
    loop_ = &loop;
    wake_ = std::move(wake);
    drop_ = std::move(drop);
    auto hub = DirWatch::forThisLoop(loop);
    Status st = hub ? (*hub)->add(this, dir_, name_) : Status(fail(hub.error()));
    if (!st) return drop_("cannot watch " + path_ + ": " + st.error().message());
    hub_ = std::move(*hub);
  }

  Result<Next> next(std::string& out, std::size_t room) override {
    out += note_;
    note_.clear();
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return fail(Error::fromErrno("stat", path_, errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < offset_) {
      // Truncated: what is there now is new.
      offset_ = 0;
      carry_.clear();
      skipping_ = false;
      out += ": truncated\n\n";
    }
    if (size - offset_ > kMaxFollowLag) return fail(Error("too far behind the log"));
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, size - offset_));
    if (want > 0) {
      scratch_.resize(want);
      const ssize_t n = ::pread(fd_.get(), scratch_.data(), want, static_cast<off_t>(offset_));
      if (n < 0) return fail(Error::fromErrno("read", path_, errno));
      offset_ += static_cast<std::uint64_t>(n);
      take(std::string_view(scratch_.data(), static_cast<std::size_t>(n)), out);
      if (static_cast<std::size_t>(n) == want && offset_ < size) return Next::kWait;
    }
    // At the end of what the file holds now.
    if (out.empty()) idle_ = true;
    if (rotated_ && !reopening_) reopen();
    return Next::kWait;
  }

  void end() override {
    ended_ = true;
    if (hub_) hub_->remove(this);
    hub_.reset();
    fd_ = Fd();
    wake_ = nullptr;
    drop_ = nullptr;
  }

  ~LogFollower() override {
    if (hub_) hub_->remove(this);
  }

  void onEvent(std::uint32_t mask) {
    if (ended_) return;
    if (mask & (IN_CREATE | IN_MOVED_TO)) rotated_ = true;
    if (!idle_) {
      // Still sending: a client that has fallen too far behind goes now,
      // even while its last piece waits for it.
      struct stat st {};
      if (::fstat(fd_.get(), &st) == 0 &&
          static_cast<std::uint64_t>(st.st_size) > offset_ + kMaxFollowLag)
        drop_("too far behind the log");
      return;
    }
    idle_ = false;
    wake_();
  }

 private:
  // Splits what was read into lines, each sent as one event.
  void take(std::string_view bytes, std::string& out) {
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (!skipping_) {
        carry_.append(part.substr(0, kMaxFollowLine - std::min(carry_.size(), kMaxFollowLine)));
        if (carry_.size() >= kMaxFollowLine && nl == std::string_view::npos) {
          emit(out);  // cut; the rest of the line is dropped
          skipping_ = true;
        } else if (nl != std::string_view::npos) {
          emit(out);
        }
      }
      if (nl == std::string_view::npos) break;
      skipping_ = false;
      bytes.remove_prefix(nl + 1);
    }
  }

  void emit(std::string& out) {
    if (!carry_.empty() && carry_.back() == '\r') carry_.pop_back();
    std::replace(carry_.begin(), carry_.end(), '\r', ' ');
    out += "data: ";
    out += carry_;
    out += "\n\n";
    carry_.clear();
  }

  // A new file has the log's name: opened on a worker (the executor may be
  // asked), then read from its start.
  void reopen() {
    reopening_ = true;
    auto opened = std::make_shared<std::optional<Result<Fd>>>();
    auto self = shared_from_this();
    loop_->offload([self, opened] { opened->emplace(self->open_()); },
                   [self, opened] {
                     self->reopening_ = false;
                     if (self->ended_) return;
                     self->rotated_ = false;
                     if (!opened->has_value() || !**opened) return;  // not there (yet)
                     self->fd_ = std::move(***opened);
                     self->offset_ = 0;
                     self->carry_.clear();
                     self->skipping_ = false;
                     self->note_ = ": rotated\n\n";
                     self->idle_ = false;
                     self->wake_();
                   });
  }

  std::string path_, dir_, name_;
  LogOpener open_;
  Fd fd_;
  std::uint64_t offset_ = 0;
  FollowerSeat seat_;
  std::string carry_;      // the start of a line not ended yet
  bool skipping_ = false;  // the rest of a line sent cut is dropped
  bool idle_ = false;      // next() found nothing: an event wakes the loop
  bool rotated_ = false;   // a new file has the name: open it after the old one's end
  bool reopening_ = false;
  bool ended_ = false;
  std::string note_;  // a comment sent before what is read next
  std::string scratch_;
  http::LiveLoop* loop_ = nullptr;
  std::function<void()> wake_;
  std::function<void(std::string)> drop_;
  std::shared_ptr<DirWatch> hub_;
};

void DirWatch::onReadable() {
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const std::string_view name = e->len > 0 ? std::string_view(e->name) : std::string_view();
      const bool all = (e->mask & IN_Q_OVERFLOW) != 0;
      // Followers may leave while they are told (never synchronously now, but
      // a copy costs little next to the wake-ups).
      for (const Sub& s : std::vector<Sub>(subs_))
        if (all || (s.wd == e->wd && s.name == name)) s.follower->onEvent(e->mask);
    }
  }
}

}  // namespace

FollowerSeat::~FollowerSeat() {
  if (!held_) return;
  std::lock_guard lock(seatsMu);
  --seatsTotal;
  if (auto it = seatsByAddress.find(address_); it != seatsByAddress.end() && --it->second == 0)
    seatsByAddress.erase(it);
}

Result<FollowerSeat> takeFollowerSeat(std::string_view address) {
  std::lock_guard lock(seatsMu);
  auto& mine = seatsByAddress[std::string(address)];
  if (seatsTotal >= kMaxFollowers || mine >= kMaxFollowersPerAddress) {
    if (mine == 0) seatsByAddress.erase(std::string(address));
    return fail("too many log followers", ErrorKind::kBusy);
  }
  ++seatsTotal;
  ++mine;
  return FollowerSeat(std::string(address));
}

std::size_t followerCount() {
  std::lock_guard lock(seatsMu);
  return seatsTotal;
}

Result<std::uint64_t> lastLinesStart(int fd, std::int64_t n, std::uint64_t& end) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", "log", errno));
  end = static_cast<std::uint64_t>(st.st_size);
  if (n <= 0 || end == 0) return end;
  char buf[64 * 1024];
  std::uint64_t pos = end;
  std::int64_t need = n;
  bool last = true;  // the file's last byte: a line feed there ends the last line
  while (pos > 0) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(pos, sizeof buf));
    pos -= len;
    const ssize_t got = ::pread(fd, buf, len, static_cast<off_t>(pos));
    if (got != static_cast<ssize_t>(len))
      return fail(Error::fromErrno("read", "log", got < 0 ? errno : EIO));
    for (std::size_t i = len; i-- > 0;) {
      if (buf[i] == '\n' && !last && --need == 0) return pos + i + 1;
      last = false;
    }
  }
  return std::uint64_t{0};
}

Result<std::shared_ptr<http::LiveBody>> followLog(std::string path, LogOpener open,
                                                  std::int64_t lines, FollowerSeat seat) {
  auto fd = open();
  if (!fd) return fail(fd.error());
  std::uint64_t end = 0;
  auto start = lastLinesStart(fd->get(), std::min(lines, kMaxFollowLines), end);
  if (!start) return fail(start.error());
  return std::shared_ptr<http::LiveBody>(std::make_shared<LogFollower>(
      std::move(path), std::move(open), std::move(*fd), *start, std::move(seat)));
}

}  // namespace tarvo::helper
