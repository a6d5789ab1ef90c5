// The window of a streamed answer between a producing worker and the network
// thread, with threads and bytes alone: the head and framing by version and
// method, a producer held to the window however much it writes, the client
// going away under a waiting producer, a body cut short, and the wakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "matchers.hpp"
#include "router/stream_window.hpp"

namespace tarvo::router {
namespace {

// The network thread's side, played by the test: counts the wakes and, while a
// producer runs, takes what the window holds whenever woken.
class Loop {
 public:
  StreamWindow::Wake wake() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++wakes_;
      changed_.notify_all();
    };
  }
  int wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  void waitForWakes(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return wakes_ >= n; });
  }

  // Runs `produce` on a thread of its own, as a worker would, and sends what
  // the window gives until it has returned.
  template <class Produce>
  void serve(StreamWindow& window, Produce produce) {
    std::thread worker([&] {
      produce();
      std::lock_guard lock(mutex_);
      returned_ = true;
      changed_.notify_all();
    });
    int seen = 0;
    for (;;) {
      bool returned;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return wakes_ > seen || returned_; });
        seen = wakes_;
        returned = returned_;
      }
      std::string out;
      window.take(out);
      if (out.empty()) {
        if (returned) break;
        continue;
      }
      sent += out;
      most = std::max(most, out.size());
      {
        // finish() and abort() return only once what they wait for has gone.
        std::lock_guard lock(mutex_);
        returnedBeforeSent = returnedBeforeSent || returned_;
      }
      window.sent();
    }
    worker.join();
  }

  std::string sent;
  std::size_t most = 0;
  bool returnedBeforeSent = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int wakes_ = 0;
  bool returned_ = false;
};

// The head with its Date value as "D".
std::string withoutDate(std::string bytes) {
  const auto at = bytes.find("\r\nDate: ");
  if (at == std::string::npos) return bytes;
  const auto value = at + 8;
  return bytes.replace(value, bytes.find("\r\n", value) - value, "D");
}

// The body of a chunked answer, decoded; "!" when the framing is broken.
std::string unchunk(std::string_view wire) {
  std::string body;
  for (;;) {
    const auto line = wire.find("\r\n");
    if (line == std::string_view::npos) return "!";
    const std::size_t size = std::stoul(std::string(wire.substr(0, line)), nullptr, 16);
    wire.remove_prefix(line + 2);
    if (size == 0) return wire == "\r\n" ? body : "!";
    if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") return "!";
    body += wire.substr(0, size);
    wire.remove_prefix(size + 2);
  }
}

TEST(StreamWindow, TheHeadAndFramingByVersionMethodAndStatus) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    unsigned version;
    bool keep;
    bool headOnly;
    int status;
    std::string wire;
    bool keeps;
  } cases[] = {
      {"1.1", 11, true, false, 200,
       "HTTP/1.1 200 OK\r\nX-A: b\r\nDate: D\r\n" + chunked +
           "\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true},
      {"1.1 closing", 11, false, false, 200,
       "HTTP/1.1 200 OK\r\nX-A: b\r\nDate: D\r\n" + chunked +
           "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       false},
      {"1.0: until the connection closes", 10, true, false, 200,
       "HTTP/1.0 200 OK\r\nX-A: b\r\nDate: D\r\n\r\nabcde", false},
      {"HEAD: the head alone", 11, true, true, 200,
       "HTTP/1.1 200 OK\r\nX-A: b\r\nDate: D\r\n" + chunked + "\r\n", true},
      {"204: no body", 11, true, false, 204, "HTTP/1.1 204 No Content\r\nX-A: b\r\nDate: D\r\n\r\n",
       true},
      {"a status out of range", 11, true, false, 7,
       "HTTP/1.1 500 Internal Server Error\r\nX-A: b\r\nDate: D\r\n" + chunked +
           "\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    StreamWindow window(loop.wake(), c.version, c.keep, c.headOnly);
    http::Response res;
    res.status = c.status;
    res.setHeader("X-A", "b");
    loop.serve(window, [&] {
      EXPECT_FALSE(window.started());
      EXPECT_THAT(window.write(res, "abc"), test::IsOk());
      res.status = 299;  // too late: the head has gone
      EXPECT_THAT(window.write(res, ""), test::IsOk());
      EXPECT_THAT(window.write(res, "de"), test::IsOk());
      EXPECT_THAT(window.finish(res), test::IsOk());
      EXPECT_THAT(window.write(res, "f"), test::FailsWithKind(ErrorKind::kConnectionBroken));
    });
    EXPECT_EQ(withoutDate(loop.sent), c.wire);
    EXPECT_FALSE(loop.returnedBeforeSent);
    EXPECT_TRUE(window.started());
    EXPECT_TRUE(window.ok());
    EXPECT_EQ(window.sentStatus(), c.status == 7 ? 500 : c.status);
    EXPECT_EQ(window.keep(), c.keeps);
  }
}

TEST(StreamWindow, AProducerIsHeldToTheWindowHoweverMuchItWrites) {
  std::string body(1 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 1000)
    body[i] = static_cast<char>('a' + i / 1000 % 26);
  Loop loop;
  StreamWindow window(loop.wake(), 11, true, false);
  http::Response res;
  loop.serve(window, [&] {
    // One large write, then many small ones.
    EXPECT_THAT(window.write(res, std::string_view(body).substr(0, 700'000)), test::IsOk());
    for (std::size_t at = 700'000; at < body.size(); at += 300)
      EXPECT_THAT(window.write(res, std::string_view(body).substr(at, 300)), test::IsOk());
    EXPECT_THAT(window.finish(res), test::IsOk());
  });
  const auto bodyAt = loop.sent.find("\r\n\r\n") + 4;
  EXPECT_EQ(unchunk(std::string_view(loop.sent).substr(bodyAt)), body);
  // The window, plus the framing of its last piece and the body's end.
  EXPECT_LE(loop.most, StreamWindow::kWindow + 32);
  EXPECT_FALSE(loop.returnedBeforeSent);
}

TEST(StreamWindow, AClientThatGoesFailsTheWaitingProducerAndEveryWriteAfter) {
  Loop loop;
  StreamWindow window(loop.wake(), 11, true, false);
  http::Response res;
  Status first, second, finished;
  std::thread worker([&] {
    // More than the window: it waits for room that never comes.
    first = window.write(res, std::string(3 * StreamWindow::kWindow, 'x'));
    second = window.write(res, "y");
    finished = window.finish(res);
  });
  loop.waitForWakes(1);
  window.breakOff("write: broken pipe");
  worker.join();
  for (const Status* st : {&first, &second, &finished}) {
    EXPECT_THAT(*st, test::FailsWith("write: broken pipe"));
    EXPECT_THAT(*st, test::FailsWithKind(ErrorKind::kConnectionBroken));
  }
  EXPECT_FALSE(window.ok());
  EXPECT_EQ(window.why(), "write: broken pipe");
  std::string out;
  window.take(out);
  EXPECT_EQ(out, "");  // nothing waits for a client that has gone
  window.breakOff("connection closed");
  EXPECT_EQ(window.why(), "write: broken pipe");  // the first reason stands
}

TEST(StreamWindow, AnAbortedBodyEndsWithoutItsEndOnceWhatWasWrittenHasGone) {
  Loop loop;
  StreamWindow window(loop.wake(), 11, true, false);
  http::Response res;
  loop.serve(window, [&] {
    EXPECT_THAT(window.write(res, "abc"), test::IsOk());
    window.abort(res, "read log: input/output error");
    EXPECT_THAT(window.write(res, "d"), test::FailsWith("read log: input/output error"));
  });
  EXPECT_TRUE(loop.sent.ends_with("\r\n\r\n3\r\nabc\r\n")) << loop.sent;
  EXPECT_FALSE(loop.returnedBeforeSent);
  EXPECT_FALSE(window.ok());
  EXPECT_EQ(window.why(), "read log: input/output error");

  // Aborted before anything was written: the head goes out alone.
  Loop early;
  StreamWindow bare(early.wake(), 11, true, false);
  early.serve(bare, [&] { bare.abort(res, "no source"); });
  EXPECT_TRUE(early.sent.starts_with("HTTP/1.1 200 OK\r\n")) << early.sent;
  EXPECT_TRUE(early.sent.ends_with("Transfer-Encoding: chunked\r\n\r\n")) << early.sent;

  // The client went first: its reason stands.
  Loop gone;
  StreamWindow left(gone.wake(), 11, true, false);
  left.breakOff("write: connection reset by peer");
  left.abort(res, "no source");
  EXPECT_EQ(left.why(), "write: connection reset by peer");
}

TEST(StreamWindow, WakesOnceUntilTakenAndNoMoreOnceDetached) {
  Loop loop;
  auto held = std::make_shared<int>(0);
  StreamWindow window([wake = loop.wake(), held] { wake(); }, 11, true, false);
  http::Response res;
  EXPECT_THAT(window.write(res, "a"), test::IsOk());
  EXPECT_THAT(window.write(res, "b"), test::IsOk());
  EXPECT_EQ(loop.wakes(), 1);  // the head and both pieces: one wake
  std::string out;
  window.take(out);
  EXPECT_TRUE(out.ends_with("1\r\na\r\n1\r\nb\r\n")) << out;
  EXPECT_THAT(window.write(res, "c"), test::IsOk());
  EXPECT_EQ(loop.wakes(), 2);
  window.take(out);
  EXPECT_EQ(out, "1\r\nc\r\n");
  window.sent();

  // The network thread is done with the answer: what the wake held is let go.
  EXPECT_EQ(held.use_count(), 2);
  window.detach();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_THAT(window.write(res, "d"), test::IsOk());
  EXPECT_EQ(loop.wakes(), 2);
}

}  // namespace
}  // namespace tarvo::router
