#include "common/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::common::parallel {
namespace {

TEST(SerialWorker, RunsJobsInTheOrderPostedAndWaitSeesThemAll) {
  std::vector<int> seen;  // touched by the worker only until wait() returns
  SerialWorker worker;
  for (int i = 0; i < 200; ++i) {
    worker.post([&seen, i] {
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      seen.push_back(i);
    });
  }
  worker.wait();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  // The worker goes on taking jobs after a wait.
  worker.post([&seen] { seen.push_back(-1); });
  worker.wait();
  EXPECT_EQ(seen.back(), -1);
}

TEST(SerialWorker, FirstErrorIsRethrownOnceAndWhatFollowedItIsDropped) {
  std::vector<std::string> seen;
  SerialWorker worker;
  worker.post([&] { seen.push_back("a"); });
  worker.post([] { throw std::runtime_error("first"); });
  worker.post([&] { seen.push_back("dropped"); });
  worker.post([] { throw std::runtime_error("second"); });
  try {
    worker.wait();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  worker.wait();  // the error was handed over once
  worker.post([&] { seen.push_back("after"); });
  worker.wait();
  EXPECT_EQ(seen.back(), "after");
}

// `drain` waits as `wait` does but leaves the error, which `failed` tells of, to `wait`.
TEST(SerialWorker, DrainLeavesTheErrorToWait) {
  SerialWorker worker;
  std::atomic<bool> ran{false};
  worker.post([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ran = true;
  });
  worker.drain();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(worker.failed());
  worker.post([] { throw std::runtime_error("kept"); });
  worker.drain();
  EXPECT_TRUE(worker.failed());
  EXPECT_THROW(worker.wait(), std::runtime_error);
  EXPECT_FALSE(worker.failed());
}

// A job handed over with nothing queued runs on the caller's thread, and the jobs posted while
// it runs still follow it; with a job running, it is posted behind that one; its error is
// kept for `wait` as a posted job's, and what comes after it is dropped.
TEST(SerialWorker, RunOrPostRunsHereWhenIdleInTheOrderOfAPost) {
  SerialWorker worker;
  std::mutex lock;
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(what);
  };
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  worker.run_or_post([&] {
    ran_on = std::this_thread::get_id();
    worker.post([&] { note("posted meanwhile"); });
    // The worker's thread holds the job posted above back until this one has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    note("here");
  });
  EXPECT_EQ(ran_on, caller);
  worker.wait();
  EXPECT_EQ(seen, (std::vector<std::string>{"here", "posted meanwhile"}));

  seen.clear();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  worker.post([&, released] {
    released.wait();
    note("first");
  });
  worker.run_or_post([&] {
    ran_on = std::this_thread::get_id();
    note("second");
  });
  release.set_value();
  worker.wait();
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));

  seen.clear();
  worker.run_or_post([] { throw std::runtime_error("here"); });
  EXPECT_TRUE(worker.failed());
  worker.post([&] { note("dropped"); });
  worker.run_or_post([&] { note("dropped too"); });
  try {
    worker.wait();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "here");
  }
  EXPECT_TRUE(seen.empty());
}

// How many of 20 posted jobs have run once a queue of this kind is destroyed.
template <class Queue>
int done_when_destroyed() {
  std::atomic<int> done{0};
  {
    Queue queue;
    for (int i = 0; i < 20; ++i) {
      queue.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++done;
      });
    }
  }
  return done.load();
}

TEST(SerialWorker, DestructionWaitsForPostedJobs) {
  EXPECT_EQ(done_when_destroyed<SerialWorker>(), 20);
}

// Queues and background functions run on threads that earlier ones left: each queue still
// sees only its own jobs and ends once they ran, one dropped while its thread waits for work
// is gone before the thread serves the next, and threads are not started anew for each.
TEST(SerialWorker, QueuesOneAfterAnotherShareThreadsAndEachEndsWithItsOwnJobs) {
  // Thread ids are reused once a thread ends; a thread-local flag is new in every new thread.
  static std::atomic<int> threads{0};
  threads = 0;
  auto note_thread = [] {
    thread_local bool noted = false;
    if (!std::exchange(noted, true)) ++threads;
  };
  for (int round = 0; round < 100; ++round) {
    std::vector<int> seen;
    std::atomic<int> pooled{0};
    {
      SerialWorker worker;
      JobPool pool(3);
      for (int i = 0; i < 5; ++i) {
        worker.post([&, i] {
          note_thread();
          seen.push_back(i);
        });
        pool.post([&] {
          note_thread();
          ++pooled;
        });
      }
      if (round % 2 == 0) worker.wait();  // the other half are dropped with jobs still queued
    }
    ASSERT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4})) << "round " << round;
    ASSERT_EQ(pooled.load(), 5) << "round " << round;
    std::atomic<bool> ran{false};
    {
      Background later([&] {
        note_thread();
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 10 == 0 ? 2 : 0));
        ran = true;
      });
    }
    ASSERT_TRUE(ran.load()) << "dropping a background function waits for it";
  }
  // 100 rounds of five threads each would start 500.
  EXPECT_LT(threads.load(), 50);
}

// Also when there are so many items that the threads take several at a time, their number
// not a multiple of that.
TEST(InParallel, EveryItemOnceAndAnErrorAfterAllStopped) {
  for (size_t count : {size_t{1000}, size_t{5000}, size_t{12345}}) {
    std::vector<std::atomic<int>> hits(count);
    in_parallel(hits.size(), [&](size_t i) { ++hits[i]; });
    for (const auto& h : hits) EXPECT_EQ(h.load(), 1) << count;

    std::atomic<size_t> ran{0};
    EXPECT_THROW(in_parallel(count,
                             [&](size_t i) {
                               ++ran;
                               if (i == 7 || i == count - 1) throw std::runtime_error("item");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), count);
  }
}

// Calls from several threads at once share the kept threads: each call still sees each of its
// items once and only its own, also when an item spreads work again or one throws.
TEST(InParallel, CallsFromSeveralThreadsAtOnceEachSeeTheirOwnItems) {
  constexpr size_t kCallers = 4;
  constexpr size_t kItems = 300;
  constexpr int kRounds = 20;
  std::vector<std::vector<std::atomic<int>>> hits(kCallers);
  for (auto& h : hits) h = std::vector<std::atomic<int>>(kItems);
  std::vector<std::atomic<int>> nested(kCallers);
  std::vector<int> errors(kCallers, 0);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          in_parallel(kItems, [&](size_t i) {
            ++hits[c][i];
            if (i % 50 == 0) in_parallel(2, [&](size_t) { ++nested[c]; });
            if (round % 5 == 0 && i == kItems - 1) throw std::runtime_error("last");
          });
        } catch (const std::runtime_error&) {
          ++errors[c];
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (size_t c = 0; c < kCallers; ++c) {
    for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(hits[c][i].load(), kRounds) << c << " " << i;
    EXPECT_EQ(nested[c].load(), kRounds * 6 * 2);
    EXPECT_EQ(errors[c], kRounds / 5);
  }
}

TEST(JobPool, RunsJobsAtOnceAndEveryOneDespiteAnError) {
  // The first job can only end once another has started beside it.
  std::mutex lock;
  std::condition_variable changed;
  bool second_started = false;
  bool first_saw_second = false;
  std::atomic<int> ran{0};
  JobPool pool;
  pool.post([&] {
    std::unique_lock<std::mutex> hold(lock);
    first_saw_second =
        changed.wait_for(hold, std::chrono::seconds(30), [&] { return second_started; });
    ++ran;
  });
  pool.post([&] {
    {
      std::lock_guard<std::mutex> hold(lock);
      second_started = true;
    }
    changed.notify_all();
    ++ran;
    throw std::runtime_error("second");
  });
  for (int i = 0; i < 50; ++i) {
    pool.post([&ran, i] {
      ++ran;
      if (i == 10) throw std::runtime_error("later");
    });
  }
  try {
    pool.wait();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()) == "second" || std::string(e.what()) == "later");
  }
  EXPECT_TRUE(first_saw_second);
  EXPECT_EQ(ran.load(), 52);
  pool.wait();  // the error was handed over once
  EXPECT_EQ(done_when_destroyed<JobPool>(), 20);
}

// A result comes back from `get`, a job's error too (never from the queue), a job may wait for
// jobs it posts on the same queue, and a result dropped untaken waits for its job, so that the
// job may use what the caller holds.
TEST(Ahead, ResultsErrorsNestedJobsAndDroppedResults) {
  JobPool pool(3);
  Ahead<int> answer(pool, [] { return 42; });
  Ahead<int> failing(pool, []() -> int { throw std::runtime_error("broke"); });
  Ahead<std::string> outer(pool, [&pool] {
    std::vector<Ahead<std::string>> inner;
    for (int i = 0; i < 8; ++i) {
      inner.emplace_back(pool, [i] { return std::to_string(i); });
    }
    std::string joined;
    for (auto& part : inner) joined += part.get();
    return joined;
  });
  std::shared_future<int> shared = answer.share();
  EXPECT_EQ(shared.get(), 42);
  EXPECT_EQ(shared.get(), 42);
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(outer.get(), "01234567");
  std::atomic<int> done = 0;
  {
    int held = 5;
    Ahead<void> dropped(pool, [&done, &held] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = held;
    });
  }
  EXPECT_EQ(done.load(), 5);
  EXPECT_NO_THROW(pool.wait());
}

}  // namespace
}  // namespace tolvex::common::parallel
