#include "router/worker_pool.hpp"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>

namespace tarvo::router {

struct WorkerPool::State {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable work;  // a job was queued, or the pool is stopping
  std::condition_variable done;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for work
  bool stopping = false;
};

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  state_->options = options;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->done.wait(lock, [&] { return state_->threads == 0; });
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // Every waiting thread takes one job; start another when they are too few.
  if (state_->queue.size() > state_->idle && state_->threads < state_->options.maxThreads) {
    try {
      std::thread(loop, state_).detach();
      ++state_->threads;
    } catch (const std::system_error&) {
      // No thread to be had now: a busy thread takes the job when it is free.
      // With none at all, the job runs here rather than never.
      if (state_->threads == 0) {
        std::function<void()> now = std::move(state_->queue.back());
        state_->queue.pop_back();
        lock.unlock();
        now();
        return;
      }
    }
  }
  state_->work.notify_one();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void WorkerPool::loop(std::shared_ptr<State> state) {
  // Writes to a peer that went away fail with EPIPE instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::unique_lock lock(state->mutex);
  while (true) {
    if (state->queue.empty()) {
      if (state->stopping) break;
      ++state->idle;
      bool woken = state->work.wait_for(lock, state->options.idle,
                                        [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;
      continue;
    }
    std::function<void()> job = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs guard themselves; one that still throws must not end the process.
    }
    job = nullptr;  // whatever the job held goes before the thread waits again
    lock.lock();
  }
  --state->threads;
  state->done.notify_all();
}

}  // namespace tarvo::router
