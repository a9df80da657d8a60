// The worker pool: every band run once, exceptions carried back, nested and
// concurrent calls, and the thread count taken from the environment.
#include "core/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

TEST(ThreadPool, CoversTheRangeOnceForEveryCountAndGrain) {
  for (int threads : {1, 2, 7}) {
    ThreadPool pool(threads);
    for (int n : {0, 1, 5, 1000}) {
      for (int grain : {0, 1, 3, 64, 5000}) {
        std::vector<std::atomic<int>> hits(n);
        pool.parallel_for(n, grain, [&](int b, int e) {
          ASSERT_LE(0, b);
          ASSERT_LT(b, e);
          ASSERT_LE(e, n);
          for (int i = b; i < e; i++)
            hits[i]++;
        });
        for (int i = 0; i < n; i++)
          ASSERT_EQ(1, hits[i].load()) << threads << " threads, n " << n << ", grain " << grain;
      }
    }
  }
}

TEST(ThreadPool, RethrowsAfterAllBandsFinished) {
  ThreadPool pool(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallel_for(100, 1,
                                 [&](int b, int e) {
                                   ran += e - b;
                                   if (b == 0)
                                     throw std::runtime_error("band");
                                 }),
               std::runtime_error);
  EXPECT_EQ(100, ran.load());
  // The pool is still usable.
  std::atomic<int> again{0};
  pool.parallel_for(10, 1, [&](int b, int e) { again += e - b; });
  EXPECT_EQ(10, again.load());
}

TEST(ThreadPool, NestedAndConcurrentCallsComplete) {
  ThreadPool pool(3);
  std::atomic<long> sum{0};
  std::vector<std::function<void()>> tasks;
  for (int t = 0; t < 6; t++)
    tasks.push_back([&] {
      pool.parallel_for(50, 1, [&](int b, int e) {
        pool.parallel_for(e - b, 1, [&](int b2, int e2) { sum += e2 - b2; });
      });
    });
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; c++)
    callers.emplace_back([&] { pool.run_all(tasks); });
  for (std::thread &c : callers)
    c.join();
  EXPECT_EQ(3 * 6 * 50, sum.load());
}

TEST(ThreadPool, NestedCallsShareIdleWorkers) {
  // Two outer bands (the caller and a worker) each make an inner call of
  // many bands: these are not all left to the thread that made it, whose
  // first band waits until another thread has run one (a few seconds at
  // most).
  ThreadPool pool(4);
  pool.parallel_for(8, 1, [](int, int) {}); // the workers exist
  std::atomic<int> shared{0};
  pool.parallel_for(2, 1, [&](int, int) {
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    pool.parallel_for(64, 1, [&](int b, int) {
      if (std::this_thread::get_id() != caller)
        elsewhere = true;
      if (b == 0)
        for (int i = 0; i < 4000 && !elsewhere; i++)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    shared += elsewhere ? 1 : 0;
  });
  EXPECT_EQ(2, shared.load());
}

TEST(ThreadPool, PostedTasksRunOnceAndCarryTheirException) {
  for (int threads : {1, 2, 5}) {
    ThreadPool pool(threads);
    std::atomic<int> runs{0};
    std::vector<ThreadPool::Task> tasks;
    for (int i = 0; i < 20; i++)
      tasks.push_back(pool.post([&] { runs++; }));
    // A parallel_for meanwhile shares the workers.
    std::atomic<int> sum{0};
    pool.parallel_for(100, 1, [&](int b, int e) { sum += e - b; });
    for (ThreadPool::Task &t : tasks)
      t.wait();
    EXPECT_EQ(20, runs.load()) << threads;
    EXPECT_EQ(100, sum.load());
    for (ThreadPool::Task &t : tasks)
      t.wait(); // again: nothing left
    EXPECT_EQ(20, runs.load());
    ThreadPool::Task failing = pool.post([] { throw std::runtime_error("task"); });
    EXPECT_THROW(failing.wait(), std::runtime_error) << threads;
    ThreadPool::Task none;
    none.wait();
  }
}

TEST(ThreadPool, TasksPostedTogetherRunSideBySide) {
  // Each task waits (a few seconds at most) until all have started: on a
  // fresh pool they need a worker each, not one worker taking them in turn.
  ThreadPool pool(4);
  std::atomic<int> started{0}, together{0};
  std::vector<ThreadPool::Task> tasks;
  for (int i = 0; i < 3; i++)
    tasks.push_back(pool.post([&] {
      started++;
      for (int k = 0; k < 4000 && started < 3; k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      together += started == 3 ? 1 : 0;
    }));
  // Waiting runs a task not taken yet: only once all were taken.
  for (int k = 0; k < 4000 && started < 3; k++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (ThreadPool::Task &t : tasks)
    t.wait();
  EXPECT_EQ(3, together.load());
}

TEST(ThreadPool, CountFromTheEnvironment) {
  struct Case {
    const char *value;
    bool taken;
  } cases[] = {{"1", true}, {"12", true}, {"256", true}, {"0", false},
               {"257", false}, {"4x", false}, {"", false}, {"-2", false}};
  for (const Case &c : cases) {
    setenv("LUMO_THREADS", c.value, 1);
    if (c.taken)
      EXPECT_EQ(std::atoi(c.value), ThreadPool::default_threads()) << c.value;
    else
      EXPECT_LE(1, ThreadPool::default_threads()) << c.value;
  }
  unsetenv("LUMO_THREADS");
}
