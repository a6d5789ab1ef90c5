// The bridge between a handler that streams its answer on a worker thread and
// the network thread that writes it: a bounded window of bytes, filled by the
// worker (BodySink: the head once, then the body, chunked for HTTP/1.1) and
// emptied by the network thread (take, then sent once the bytes have gone).
// A write waits while the window is full, so a slow client slows the producer
// down instead of filling memory; once the client has gone (breakOff) every
// write fails.
//
// The window knows nothing of sockets or event loops: it calls `wake` when
// bytes wait and nobody has been told yet, and the network thread answers with
// take(). `wake` runs on the producing thread under the window's lock: it may
// only ask the network thread to come (post a task), never call back into the
// window.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/http.hpp"

namespace tarvo::router {

class StreamWindow final : public http::BodySink {
 public:
  using Wake = std::function<void()>;

  // The bytes of an answer that may wait for the client at once.
  static constexpr std::size_t kWindow = 64 * 1024;

  // For a request of HTTP `version` (10 or 11) that may keep its connection
  // (`keep`); `headOnly` for HEAD, whose answer is the head alone.
  StreamWindow(Wake wake, unsigned version, bool keep, bool headOnly);

  // The producer's side (BodySink).
  Status write(http::Response& res, std::string_view chunk) override;
  Status finish(http::Response& res) override;
  void abort(http::Response& res, std::string_view why) override;
  bool started() const override;

  // The network thread's side. The bytes to send next into `out` (empty:
  // nothing waits now); the two buffers trade places, so a long answer
  // allocates nothing per piece.
  void take(std::string& out);
  // What take() gave has gone out.
  void sent();
  // The client has gone: every write from now on fails with `why`.
  void breakOff(std::string why);
  // False once the client has gone or the body was aborted.
  bool ok() const;
  // Why, then.
  std::string why() const;
  // The status that went out with the head.
  int sentStatus() const;
  // The connection may carry another request after this answer: only a chunked
  // answer to a request that could keep it.
  bool keep() const;
  // No more wakes: the network thread is done with this answer. What `wake`
  // holds is let go outside the lock.
  void detach();

 private:
  void begin(http::Response& res);
  void kick();
  Status broken() const;

  mutable std::mutex mutex_;
  std::condition_variable space_;
  Wake wake_;
  const unsigned version_;
  bool keep_;
  const bool headOnly_;
  bool started_ = false;
  bool finished_ = false;
  bool carriesBody_ = true;
  bool chunked_ = true;
  bool kicked_ = false;
  bool inFlight_ = false;
  bool ok_ = true;
  int status_ = 200;
  std::string why_;
  std::string pending_;
};

}  // namespace tarvo::router
