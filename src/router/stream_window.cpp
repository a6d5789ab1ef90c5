/*
 * Implements both sides of the window under one mutex. The producer's write, finish and abort
 * append framed bytes to pending_ and block on space_, while the network thread drains pending_
 * with take and confirms delivery with sent. The head is appended on the producer's first call, so
 * the status and headers must be final before any write. Once ok_ turns false, through breakOff or
 * abort, every wait ends and every later producer call fails.
 */
#include "router/stream_window.hpp"

#include <cstdio>
#include <utility>

#include "router/response_head.hpp"

namespace tarvo::router {

StreamWindow::StreamWindow(Wake wake, unsigned version, bool keep, bool headOnly)
    : wake_(std::move(wake)), version_(version), keep_(keep), headOnly_(headOnly) {}

Status StreamWindow::write(http::Response& res, std::string_view chunk) {
  std::unique_lock lock(mutex_);
  if (!ok_) return broken();
  if (finished_) return fail("write after the end of the body", ErrorKind::kConnectionBroken);
  if (!started_) begin(res);
  // An empty chunked piece would read as the terminating zero-size chunk, so nothing is framed;
  // HEAD and bodyless statuses keep the head and drop the body.
  if (chunk.empty() || !carriesBody_) return {};
  while (!chunk.empty()) {
    space_.wait(lock, [&] { return !ok_ || pending_.size() < kWindow; });
    if (!ok_) return broken();
    // A piece fills only the room left: with 60 KiB pending, a 10 KiB chunk goes as 4 KiB now and
    // 6 KiB after the next take. The chunk framing may push pending_ slightly past kWindow.
    std::string_view piece = chunk.substr(0, kWindow - pending_.size());
    chunk.remove_prefix(piece.size());
    if (chunked_) {
      char size[20];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      pending_.append(size, static_cast<std::size_t>(n));
    }
    pending_.append(piece);
    if (chunked_) pending_ += "\r\n";
    kick();
  }
  return {};
}

Status StreamWindow::finish(http::Response& res) {
  std::unique_lock lock(mutex_);
  if (!ok_) return broken();
  if (!started_) begin(res);
  if (!finished_) {
    finished_ = true;
    if (chunked_ && carriesBody_) pending_ += "0\r\n\r\n";
    kick();
  }
  // Waits until every byte has been both taken and sent, so success means the whole answer left.
  space_.wait(lock, [&] { return !ok_ || (pending_.empty() && !inFlight_); });
  if (!ok_) return broken();
  return {};
}

void StreamWindow::abort(http::Response& res, std::string_view why) {
  std::unique_lock lock(mutex_);
  if (!ok_) return;
  if (!started_) begin(res);
  finished_ = true;  // no more writes, and no end of the body
  space_.wait(lock, [&] { return !ok_ || (pending_.empty() && !inFlight_); });
  if (!ok_) return;  // the client went first; its reason stands
  // What was written is out: the connection now closes without the body's end.
  ok_ = false;
  why_ = std::string(why);
}

bool StreamWindow::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void StreamWindow::take(std::string& out) {
  std::lock_guard lock(mutex_);
  out.clear();
  out.swap(pending_);
  // Clearing kicked_ lets the next append wake the network thread again; inFlight_ holds finish
  // and abort until sent().
  kicked_ = false;
  inFlight_ = !out.empty();
  space_.notify_all();
}

void StreamWindow::sent() {
  std::lock_guard lock(mutex_);
  inFlight_ = false;
  space_.notify_all();
}

void StreamWindow::breakOff(std::string why) {
  std::lock_guard lock(mutex_);
  if (!ok_) return;
  ok_ = false;
  why_ = std::move(why);
  // Queued bytes are dropped unsent; waiters wake and see ok_ false.
  pending_.clear();
  space_.notify_all();
}

bool StreamWindow::ok() const {
  std::lock_guard lock(mutex_);
  return ok_;
}

std::string StreamWindow::why() const {
  std::lock_guard lock(mutex_);
  return why_;
}

int StreamWindow::sentStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool StreamWindow::keep() const {
  std::lock_guard lock(mutex_);
  // Without chunks the body ends only when the connection closes.
  return keep_ && chunked_;
}

void StreamWindow::detach() {
  // gone is declared before the lock, so the old callback is destroyed after the lock is released.
  Wake gone;
  std::lock_guard lock(mutex_);
  gone.swap(wake_);
}

// The head, with the status and headers as they are now.
void StreamWindow::begin(http::Response& res) {
  started_ = true;
  status_ = wireStatus(res.status);
  carriesBody_ = !headOnly_ && !bodylessStatus(status_);
  chunked_ = version_ >= 11;
  if (!chunked_) keep_ = false;
  appendHead(pending_, res, version_, keep_, chunked_ ? Framing::kChunked : Framing::kUntilClose,
             0);
  kick();
}

// Asks the network thread to send what waits, once until it takes it.
void StreamWindow::kick() {
  // wake_ is empty after detach.
  if (kicked_ || !wake_) return;
  kicked_ = true;
  wake_();
}

Status StreamWindow::broken() const {
  return fail(why_.empty() ? std::string("connection closed") : why_, ErrorKind::kConnectionBroken);
}

}  // namespace tarvo::router
