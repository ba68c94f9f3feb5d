#pragma once

// Work spread over a few threads: a bounded pool for independent items, one background thread
// that runs jobs in the order they were posted, and a few background threads that run
// independent jobs as they come.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvex::common::parallel {

/// The number of threads that work on independent items at once: the machine's cores, at most
/// 8.
size_t worker_count();

/// How long the allocator keeps a span of freed pages for reuse before it gives them back to
/// the system. A short delay lets a stage that frees and takes again megabytes at a time (an
/// import's parts) reuse them; none lets a stage hand to the next what it freed.
void keep_freed_pages_for(std::chrono::milliseconds delay);

/// Calls `work(i)` for every i below `count`, spread over `worker_count` threads: the calling
/// thread and threads kept for all calls (the calling thread alone when one suffices, or when
/// it is already working on a call's items). The first exception is rethrown once all have
/// stopped.
void in_parallel(size_t count, const std::function<void(size_t)>& work);

/// Starts, in the background, the threads that `in_parallel` uses and, with `spares`, as many
/// spare ones for job queues and `Background`, for a caller that will spread work after a wait
/// (the tool while its adapters run): their first work then pays for no thread start. Each
/// thread left waiting adds to the process's exit, so a caller that will not start queues
/// asks for no spares.
void warm_up(bool spares);

/// Background threads that run posted jobs while the caller goes on; the first job that
/// throws is rethrown by `wait`. `SerialWorker` and `JobPool` are its two kinds.
class JobQueue {
 public:
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  /// Waits for the jobs posted so far; an error left is dropped.
  ~JobQueue();

  /// Queues `job`; a thread is started for it while fewer than the queue's threads run.
  void post(std::function<void()> job);
  /// Runs `job` on the calling thread when no job is queued or running, as a posted job would
  /// run (its error kept for `wait`; dropped after an earlier error where posted ones are; in
  /// a queue of one thread, the jobs posted meanwhile run after it); otherwise posts it.
  /// Handing a job to a sleeping thread costs its wake-up, which a caller that would only wait
  /// for it need not pay.
  void run_or_post(std::function<void()> job);
  /// Returns once every job posted so far has run; rethrows the first error (once).
  void wait();
  /// Returns once every job posted so far has run, leaving an error to `wait`.
  void drain();
  /// Whether a job failed since the last `wait` took the error.
  bool failed();

 protected:
  /// Up to `threads` threads; with `drop_after_error`, the jobs after a failed one are dropped
  /// until the error is handed over by `wait`.
  JobQueue(size_t threads, bool drop_after_error);

 private:
  void run();
  /// Runs `job` as one busy job, with `hold` let go meanwhile and taken again after; keeps its
  /// error, and after it drops the queued jobs where the queue drops them.
  void run_job(std::function<void()>& job, std::unique_lock<std::mutex>& hold);

  const size_t threads_max_;
  const bool drop_after_error_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  size_t busy_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  /// A job of a one-thread queue runs on the thread that handed it over.
  bool running_here_ = false;
  std::exception_ptr error_;
  /// Threads started for the queue, and those of them still in its loop.
  size_t threads_ = 0;
  size_t looping_ = 0;
};

/// One background thread that runs posted jobs one after another, in the order posted, so their
/// effects are those of running them in order on the caller's thread. The first job that
/// throws is rethrown by `wait`; the jobs after it, until then, are dropped.
class SerialWorker : public JobQueue {
 public:
  SerialWorker() : JobQueue(1, true) {}
};

/// Up to `worker_count` background threads that run posted jobs, independent of each other,
/// in any order and several at once. A job that throws costs only itself; the first error is
/// rethrown by `wait`.
class JobPool : public JobQueue {
 public:
  JobPool() : JobQueue(worker_count(), false) {}
  /// At most `threads` threads.
  explicit JobPool(size_t threads) : JobQueue(threads, false) {}
};

/// A function run on a thread of its own, as by `std::thread`, but on a thread that earlier
/// work left waiting when there is one. Unlike `std::thread`, dropping it waits for the
/// function. The function must not throw.
class Background {
 public:
  Background() = default;
  explicit Background(std::function<void()> body);
  Background(Background&&) = default;
  Background& operator=(Background&& other) noexcept;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  /// Whether a function was started and is not joined yet.
  bool joinable() const { return done_ != nullptr; }
  /// Waits for the function.
  void join();

 private:
  struct Done;
  std::shared_ptr<Done> done_;
};

/// Runs `job` on `queue` and returns its result for any number of readers. Dropping the result
/// does not wait for the job, which therefore owns all it uses; the queue waits for it.
template <class T>
std::shared_future<T> shared_result(JobQueue& queue, std::function<T()> job) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
  std::shared_future<T> result = task->get_future().share();
  queue.post([task] { (*task)(); });
  return result;
}

/// The result of one job run on a queue, taken later by the caller. Like the future of
/// `std::async`, it waits for the job when it is dropped untaken, so that a job never outlives
/// what it refers to; the job's error comes back from `get`, never from the queue's `wait`.
/// A job may wait for one posted before it, or for ones it posts itself while the queue has a
/// thread left for them.
template <class T>
class Ahead {
 public:
  Ahead(JobQueue& queue, std::function<T()> job) {
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    once_ = task->get_future();
    queue.post([task] { (*task)(); });
  }
  Ahead(Ahead&&) = default;
  Ahead& operator=(Ahead&&) = delete;
  Ahead(const Ahead&) = delete;
  Ahead& operator=(const Ahead&) = delete;
  ~Ahead() {
    if (once_.valid()) once_.wait();
    if (shared_.valid()) shared_.wait();
  }

  /// Waits for the job and hands over its result, or rethrows its error; once.
  T get() { return once_.get(); }
  /// The result for several readers, in place of `get`.
  std::shared_future<T> share() {
    if (once_.valid()) shared_ = once_.share();
    return shared_;
  }

 private:
  std::future<T> once_;
  std::shared_future<T> shared_;
};

}  // namespace tolvex::common::parallel
