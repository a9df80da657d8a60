// The worker pool: every band run once, exceptions carried back, nested and
// concurrent calls, tasks, the count of a call, and the count the process's
// CPUs allow.
#include "core/ThreadPool.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <mutex>
#include <set>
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

TEST(ThreadPool, ATaskDroppedUnwaitedIsWaitedForOrNotRun) {
  ThreadPool pool(2);
  std::atomic<bool> started{false}, release{false}, finished{false};
  {
    ThreadPool::Task running = pool.post([&] {
      started = true;
      while (!release)
        std::this_thread::yield();
      finished = true;
    });
    while (!started)
      std::this_thread::yield();
    // The only worker is busy: this one is never taken.
    std::atomic<int> late{0};
    {
      ThreadPool::Task queued = pool.post([&] { late++; });
    }
    EXPECT_EQ(0, late.load());
    release = true;
  }
  EXPECT_TRUE(finished.load());
  // Assigning over a task is the same.
  ThreadPool::Task t = pool.post([] {});
  t = pool.post([] {});
  t.wait();
}

// Distinct threads that ran bands of a call; its first band waits (a few
// seconds at most) until a second thread has run one, where there may be one.
int threads_used(ThreadPool &pool) {
  std::mutex lock;
  std::set<std::thread::id> ids;
  auto seen = [&] {
    std::lock_guard<std::mutex> g(lock);
    return ids.size();
  };
  pool.parallel_for(64, 1, [&](int b, int) {
    {
      std::lock_guard<std::mutex> g(lock);
      ids.insert(std::this_thread::get_id());
    }
    for (int i = 0; b == 0 && pool.size() > 1 && i < 4000 && seen() < 2; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  return (int)seen();
}

TEST(ThreadPool, ThreadsOfACallAreItsOwnAndReachInnerCallsAndTasks) {
  ThreadPool pool(8);
  {
    // 1: everything on the caller, no worker started, tasks run in wait().
    ThreadPool::Threads one(1);
    EXPECT_EQ(1, pool.size());
    EXPECT_EQ(1, threads_used(pool));
    std::thread::id ran;
    ThreadPool::Task t = pool.post([&] { ran = std::this_thread::get_id(); });
    t.wait();
    EXPECT_EQ(std::this_thread::get_id(), ran);
    EXPECT_EQ(0, pool.workers_started());
  }
  EXPECT_EQ(8, pool.size());
  {
    ThreadPool::Threads three(3);
    EXPECT_LE(threads_used(pool), 3);
    EXPECT_EQ(2, pool.workers_started());
    std::atomic<int> inner{0};
    pool.parallel_for(16, 1, [&](int b, int e) {
      if (pool.size() == 3)
        inner += e - b;
    });
    EXPECT_EQ(16, inner.load());
    ThreadPool::Task t = pool.post([&] { inner = pool.size(); });
    t.wait();
    EXPECT_EQ(3, inner.load());
  }
  // Joined, the workers start again as needed.
  pool.join_workers();
  EXPECT_EQ(0, pool.workers_started());
  EXPECT_LE(threads_used(pool), 8);
  EXPECT_LE(1, pool.workers_started());
}

TEST(ThreadPool, CountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
  if (!CPU_ISSET(0, &saved) || !CPU_ISSET(1, &saved))
    GTEST_SKIP() << "CPUs 0 and 1 are not both ours";
  if (ThreadPool::available_threads() < 2)
    GTEST_SKIP() << "a CPU quota of less than two";
  // As under taskset -c 0,1.
  cpu_set_t two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof two, &two));
  const int available = ThreadPool::available_threads();
  ThreadPool pool(ThreadPool::available_threads());
  const int used = threads_used(pool);
  const int workers = pool.workers_started();
  int in_scope;
  {
    ThreadPool::Threads all(0);
    in_scope = ThreadPool(15).size();
  }
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(2, available);
  EXPECT_EQ(2, used);
  EXPECT_EQ(1, workers);
  EXPECT_EQ(2, in_scope);
}

TEST(ThreadPool, QuotaInThreads) {
  struct Case {
    const char *text;
    int threads;
  } cases[] = {{"max 100000", 0},     {"max", 0},          {"-1 100000", 0},
               {"200000 100000", 2}, {"150000 100000", 2}, {"50000 100000", 1},
               {"100000 100000\n", 1}, {"", 0},           {" 100000", 0},
               {"100000 0", 0},      {"100000000 1", 256}, {"x 100000", 0}};
  for (const Case &c : cases)
    EXPECT_EQ(c.threads, ThreadPool::quota_threads(c.text)) << '"' << c.text << '"';
  const int n = ThreadPool::available_threads();
  EXPECT_LE(1, n);
  EXPECT_LE(n, 256);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LUMO_TSAN 1
#endif

TEST(ThreadPool, AChildOfForkStartsItsOwnWorkersAndExits) {
#ifdef LUMO_TSAN
  GTEST_SKIP() << "ThreadSanitizer stops a child of a threaded process that starts threads";
#endif
  ThreadPool::Threads four(4);
  ThreadPool &pool = ThreadPool::shared();
  ASSERT_LE(2, threads_used(pool)); // the parent's workers are running
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // Bands on workers of its own, and an exit that joins them.
    std::atomic<int> sum{0};
    pool.parallel_for(1000, 1, [&](int b, int e) { sum += e - b; });
    exit(sum == 1000 && threads_used(pool) >= 2 ? 0 : 3);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && done == 0; i++) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child did not exit in 10 seconds";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}
