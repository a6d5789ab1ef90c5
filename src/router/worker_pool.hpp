// Worker threads for the handlers that may block: started when work arrives and
// every thread is busy, ended after a while without work, so that a burst of
// slow requests each proceeds on its own and the threads go away afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tarvo::router {

class WorkerPool {
 public:
  struct Options {
    // Beyond this many threads, work waits for a thread to become free.
    std::size_t maxThreads = 256;
    // A thread without work for this long ends.
    std::chrono::milliseconds idle = std::chrono::seconds(5);
  };

  explicit WorkerPool(Options options);
  // Waits until the work queued and in progress is done.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker thread: an idle one, else a new one.
  void submit(std::function<void()> job);
  // Threads alive right now.
  std::size_t threads() const;

 private:
  struct State;
  static void loop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::router
