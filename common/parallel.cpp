#include "common/parallel.hpp"

#ifdef TOLVEX_MIMALLOC
#include <mimalloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

namespace tolvex::common::parallel {

size_t worker_count() {
  // The C library reads the online CPUs from /sys on every call; readers of LCOV text ask for
  // every record.
  static const size_t count = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  return count;
}

void keep_freed_pages_for(std::chrono::milliseconds delay) {
#ifdef TOLVEX_MIMALLOC
  // mimalloc gives back a span that has been free this long only when the thread that owns
  // it next allocates or frees: a thread gone idle keeps what it freed in its last 25 ms (the
  // default) until its next work, and a run's stages hand their memory from thread to thread.
  mi_option_set(mi_option_decommit_delay, static_cast<long>(delay.count()));
#else
  (void)delay;
#endif
}

namespace {

// Makes this thread's allocator heap and the first pages it hands out, which a new thread
// would otherwise make in its first work.
void warm_allocator() {
  std::vector<char> pages(16 << 10);
  pages.back() = 1;
}

// How long a thread that has worked waits for more before it hands back what was freed.
constexpr auto kIdleBeforeCollect = std::chrono::milliseconds(10);

// Hands the allocator's free pages of this thread back. mimalloc takes in the blocks that other
// threads freed of what this thread allocated (records parsed here and dropped by the thread
// that merged them) only when this thread allocates again: an idle thread would hold them, and
// the run's peak memory with them, until its next work.
void collect_freed() {
#ifdef TOLVEX_MIMALLOC
  mi_collect(true);
#endif
}

// Gives this thread's allocator heap up as an ending thread does: its pages, with what is
// still alive in them, go to the threads that allocate next. A heap kept by a thread that
// waits would keep the free room of each page that still holds a block alive.
void give_up_heap() {
#ifdef TOLVEX_MIMALLOC
  mi_thread_done();
#endif
}

// Waits on `wake` under `hold` until `ready()`; a thread that `worked` since it last waited
// first hands back what was freed once it has been idle a while.
template <class Ready>
void wait_for_work(std::condition_variable& wake, std::unique_lock<std::mutex>& hold, bool worked,
                   Ready ready) {
  if (worked && !wake.wait_for(hold, kIdleBeforeCollect, ready)) {
    hold.unlock();
    collect_freed();
    hold.lock();
  }
  wake.wait(hold, ready);
}

// Whether this thread is working on a call's items; work it spreads again runs on it alone.
thread_local bool in_pool = false;

// The items of one call, worked by its caller and by the pool threads that join it.
struct Group {
  size_t count = 0;
  const std::function<void(size_t)>* work = nullptr;
  /// Items claimed at a time: with thousands of small items, one claim each would have the
  /// threads wait on the counter more than they work.
  size_t step = 1;
  std::atomic<size_t> next{0};
  /// Pool threads working on the group; under the pool's lock.
  size_t helpers = 0;
  std::mutex failure_lock;
  std::exception_ptr failure;
};

void run_items(Group& group) {
  for (size_t first = group.next.fetch_add(group.step); first < group.count;
       first = group.next.fetch_add(group.step)) {
    for (size_t i = first; i < std::min(group.count, first + group.step); ++i) {
      try {
        (*group.work)(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(group.failure_lock);
        if (!group.failure) group.failure = std::current_exception();
      }
    }
  }
}

// Threads kept for every call of `in_parallel`, started as calls first need them: a run spreads
// thousands of small calls (each adapter's coverage, each run of the phases page), and a thread
// started and joined for each cost more than its items. The pool lives as long as the process;
// its threads only ever wait for work or do it.
class Pool {
 public:
  // Works `group` on the calling thread and on up to `helpers` pool threads; returns once none
  // of them works on it any more.
  void run(Group& group, size_t helpers) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      start_threads(helpers);
      open_.push_back({&group, helpers});
    }
    wake_.notify_all();
    const bool outer = in_pool;
    in_pool = true;
    run_items(group);
    in_pool = outer;
    std::unique_lock<std::mutex> hold(lock_);
    // No pool thread joins a group once its caller is done with the items.
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->first == &group) {
        open_.erase(it);
        break;
      }
    }
    left_.wait(hold, [&] { return group.helpers == 0; });
  }

  // Starts every thread the pool may use.
  void warm_up() {
    std::lock_guard<std::mutex> hold(lock_);
    start_threads(worker_count() - 1);
  }

 private:
  // Starts threads until `count` (at most all the pool may use) are started; under the lock.
  void start_threads(size_t count) {
    while (started_ < std::min(count, worker_count() - 1)) {
      std::thread([this] {
        warm_allocator();
        serve();
      }).detach();
      ++started_;
    }
  }

  void serve() {
    in_pool = true;
    std::unique_lock<std::mutex> hold(lock_);
    bool worked = false;
    while (true) {
      wait_for_work(wake_, hold, worked, [&] { return !open_.empty(); });
      worked = true;
      Group* group = open_.front().first;
      ++group->helpers;
      if (--open_.front().second == 0) open_.pop_front();
      hold.unlock();
      run_items(*group);
      hold.lock();
      if (--group->helpers == 0) left_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable left_;
  /// Groups that pool threads may still join, with how many more of them may.
  std::deque<std::pair<Group*, size_t>> open_;
  size_t started_ = 0;
};

Pool& pool() {
  // Never destroyed: a thread may still be inside `serve` when the process ends.
  static Pool* const shared = new Pool;
  return *shared;
}

// Threads that ran a queue's loop and wait to run the next one's: a new thread's first work
// pays for its stack's and its allocator heap's first pages and, on a virtual machine, for
// waking a core, and a run starts and ends dozens of queues, most of them on its critical
// path. A thread is never ended; the spares live as long as the process.
class SpareThreads {
 public:
  // Runs `body`, which must not throw, on a spare thread or on a new one.
  void start(std::function<void()> body) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        Spare* spare = idle_.back();
        idle_.pop_back();
        spare->body = std::move(body);
        spare->wake.notify_one();
        return;
      }
      ++started_;
    }
    std::thread([this, body = std::move(body)]() mutable { serve(std::move(body)); }).detach();
  }

  // Starts threads that wait as spares until `count` are started in all, so that asking
  // again (a run's next root) starts none.
  void warm_up(size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    for (; started_ < count; ++started_) std::thread([this] { serve([] {}); }).detach();
  }

 private:
  struct Spare {
    std::function<void()> body;
    std::condition_variable wake;
  };

  void serve(std::function<void()> body) {
    Spare spare;
    while (true) {
      body();
      body = nullptr;
      // What the body made lives on in other threads' hands (a queue's results, a page's
      // parts): its heap goes with it, as it would with an ending thread, and the next body
      // starts a new one.
      give_up_heap();
      std::unique_lock<std::mutex> hold(lock_);
      idle_.push_back(&spare);
      spare.wake.wait(hold, [&] { return spare.body != nullptr; });
      body = std::exchange(spare.body, nullptr);
    }
  }

  std::mutex lock_;
  std::vector<Spare*> idle_;
  /// Threads started, all of them spares or at work; under `lock_`.
  size_t started_ = 0;
};

SpareThreads& spare_threads() {
  // Never destroyed: its threads wait in it until the process ends.
  static SpareThreads* const shared = new SpareThreads;
  return *shared;
}

}  // namespace

void in_parallel(size_t count, const std::function<void(size_t)>& work) {
  size_t threads = std::min(worker_count(), count);
  if (threads <= 1 || in_pool) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  Group group;
  group.count = count;
  group.work = &work;
  // Enough claims per thread that one slow item still leaves the others work to share.
  group.step = std::max<size_t>(1, count / (threads * 64));
  pool().run(group, threads - 1);
  if (group.failure) std::rethrow_exception(group.failure);
}

void warm_up(bool spares) {
  // Started from a thread of its own, so that the caller goes on at once.
  std::thread([spares] {
    pool().warm_up();
    if (spares) spare_threads().warm_up(worker_count());
  }).detach();
}

struct Background::Done {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
};

Background::Background(std::function<void()> body) : done_(std::make_shared<Done>()) {
  spare_threads().start([done = done_, body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> hold(done->lock);
    done->done = true;
    done->changed.notify_all();
  });
}

Background& Background::operator=(Background&& other) noexcept {
  if (this != &other) {
    join();
    done_ = std::move(other.done_);
  }
  return *this;
}

Background::~Background() { join(); }

void Background::join() {
  if (!done_) return;
  std::unique_lock<std::mutex> hold(done_->lock);
  done_->changed.wait(hold, [&] { return done_->done; });
  hold.unlock();
  done_.reset();
}

JobQueue::JobQueue(size_t threads, bool drop_after_error)
    : threads_max_(std::max<size_t>(threads, 1)), drop_after_error_(drop_after_error) {}

JobQueue::~JobQueue() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return jobs_.empty() && busy_ == 0; });
  stopping_ = true;
  changed_.notify_all();
  // Each thread leaves the loop under the lock and touches the queue no more once it is let go.
  changed_.wait(hold, [&] { return looping_ == 0; });
}

void JobQueue::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (drop_after_error_ && error_) return;  // what follows a failed job is not run
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_ < threads_max_) {
      // The loop waits for this lock: counted after the start, which may throw.
      spare_threads().start([this] { run(); });
      ++threads_;
      ++looping_;
    }
  }
  changed_.notify_all();  // the same condition wakes waiters in `wait`
}

void JobQueue::run_or_post(std::function<void()> job) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!jobs_.empty() || busy_ > 0) {
    hold.unlock();
    post(std::move(job));
    return;
  }
  if (drop_after_error_ && error_) return;  // what follows a failed job is not run
  // One thread's queue runs its jobs in order: those posted meanwhile wait for this one.
  running_here_ = threads_max_ == 1;
  run_job(job, hold);
  running_here_ = false;
  hold.unlock();
  changed_.notify_all();
}

void JobQueue::run_job(std::function<void()>& job, std::unique_lock<std::mutex>& hold) {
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
  bool worked = false;
  while (true) {
    ++idle_;
    wait_for_work(changed_, hold, worked,
                  [&] { return stopping_ || (!jobs_.empty() && !running_here_); });
    worked = true;
    --idle_;
    if (jobs_.empty()) {
      --looping_;
      changed_.notify_all();
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    run_job(job, hold);
    changed_.notify_all();
  }
}

}  // namespace tolvex::common::parallel
