#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace tolvex::common::parallel {

size_t worker_count() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8); }

namespace {

// Whether this thread is one of a pool's; work it spreads again runs on it alone.
thread_local bool in_pool = false;

}  // namespace

void in_parallel(size_t count, const std::function<void(size_t)>& work) {
  size_t threads = std::min(worker_count(), count);
  if (threads <= 1 || in_pool) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      in_pool = true;
      for (size_t i = next++; i < count; i = next++) {
        try {
          work(i);
        } catch (...) {
          std::lock_guard<std::mutex> hold(failure_lock);
          if (!failure) failure = std::current_exception();
        }
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  if (failure) std::rethrow_exception(failure);
}

JobQueue::JobQueue(size_t threads, bool drop_after_error)
    : threads_max_(std::max<size_t>(threads, 1)), drop_after_error_(drop_after_error) {}

JobQueue::~JobQueue() {
  {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return jobs_.empty() && busy_ == 0; });
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void JobQueue::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (drop_after_error_ && error_) return;  // what follows a failed job is not run
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < threads_max_) {
      threads_.emplace_back([this] { run(); });
    }
  }
  changed_.notify_all();  // the same condition wakes waiters in `wait`
}

void JobQueue::wait() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return jobs_.empty() && busy_ == 0; });
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void JobQueue::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return jobs_.empty() && busy_ == 0; });
}

bool JobQueue::failed() {
  std::lock_guard<std::mutex> hold(lock_);
  return error_ != nullptr;
}

void JobQueue::run() {
  std::unique_lock<std::mutex> hold(lock_);
  while (true) {
    ++idle_;
    changed_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    hold.unlock();
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    job = nullptr;
    hold.lock();
    --busy_;
    if (failure && !error_) {
      error_ = failure;
      if (drop_after_error_) jobs_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace tolvex::common::parallel
