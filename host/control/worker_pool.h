// A small pool of threads for one control connection's opens and closes,
// whose handshakes run inside the I/O manager and may take seconds (a
// request the driver completes later holds no thread: its completion notice
// hands it to the connection's replier). Each open or close holds one
// thread while it runs, so the pool grows on demand up to the connection's
// bound of outstanding requests and keeps its threads for the next ones.
//
// Threads: submit() and join() from the connection's thread; the jobs run on
// the pool's threads. mutex_ guards every field but threads_, which only the
// connection's thread touches.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::control {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads_max) : threads_max_(threads_max) {}
  ~WorkerPool() { join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on an idle thread, or a new one while fewer than threads_max
  // run; otherwise it waits for the first thread that comes free. Jobs
  // queued beyond the idle threads count, since an idle thread that was
  // woken may not have taken its job yet.
  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < threads_max_) {
      threads_.emplace_back([this] { run(); });
      return;
    }
    lock.unlock();
    wake_.notify_one();
  }

  // Runs every job taken so far to its end and joins the threads.
  void join() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        if (stopping_) return;
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const size_t threads_max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // under mutex_
  size_t idle_ = 0;                         // under mutex_: threads waiting for a job
  bool stopping_ = false;                   // under mutex_
  std::vector<std::thread> threads_;        // the connection's thread's
};

}  // namespace velto::control
