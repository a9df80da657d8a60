// Worker threads for the banded pixel stages: one queue of jobs, each job an
// atomic counter of bands that the workers and the calling thread drain.
#include "core/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <system_error>


struct ThreadPool::Job {
  const std::function<void(int, int)> *fn;
  std::function<void(int, int)> own; // a posted task's
  int n, band, bands;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::mutex lock;
  std::condition_variable finished;
  std::exception_ptr error;

  // Runs bands until none is left; true when this call ran the last one.
  void drain() {
    for (;;) {
      int b = next.fetch_add(1);
      if (b >= bands)
        return;
      int begin = b * band;
      int end = std::min(n, begin + band);
      try {
        (*fn)(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> g(lock);
        if (!error)
          error = std::current_exception();
      }
      if (done.fetch_add(1) + 1 == bands) {
        std::lock_guard<std::mutex> g(lock);
        finished.notify_all();
      }
    }
  }
};

// Workers start when a job first needs them: a process whose work is too
// small to cut into bands never pays for threads.
ThreadPool::ThreadPool(int threads) : count(std::max(1, threads)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> g(lock);
    stopping = true;
  }
  wake.notify_all();
  for (std::thread &t : workers)
    t.join();
}

void ThreadPool::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> g(lock);
      idle++;
      wake.wait(g, [this] { return stopping || !queue.empty(); });
      idle--;
      if (queue.empty())
        return;
      job = queue.front();
      queue.pop_front();
    }
    job->drain();
  }
}

void ThreadPool::parallel_for(int n, int grain, const std::function<void(int, int)> &fn) {
  if (n <= 0)
    return;
  grain = std::max(1, grain);
  int bands = std::min(count, (n + grain - 1) / grain);
  // A call from inside a band queues its bands like any other: idle workers
  // help, and the caller runs the bands no one has taken, so it never
  // waits on a band that is not running.
  if (bands <= 1) {
    fn(0, n);
    return;
  }
  // A few bands per thread evens out bands of unequal cost.
  bands = std::min((n + grain - 1) / grain, bands * 4);
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  job->band = (n + bands - 1) / bands;
  job->bands = (n + job->band - 1) / job->band;
  {
    std::lock_guard<std::mutex> g(lock);
    int helpers = std::min(count - 1, job->bands - 1);
    try {
      while ((int)workers.size() < helpers)
        workers.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
      // Fewer threads than asked for: the bands are shared among those there are.
      helpers = (int)workers.size();
    }
    for (int i = 0; i < helpers; i++)
      queue.push_back(job);
  }
  wake.notify_all();
  job->drain();
  {
    std::unique_lock<std::mutex> g(job->lock);
    job->finished.wait(g, [&] { return job->done.load() == job->bands; });
  }
  if (job->error)
    std::rethrow_exception(job->error);
}

ThreadPool::Task ThreadPool::post(std::function<void()> fn) {
  auto job = std::make_shared<Job>();
  job->own = [f = std::move(fn)](int, int) { f(); };
  job->fn = &job->own;
  job->n = job->band = job->bands = 1;
  if (count > 1) {
    std::lock_guard<std::mutex> g(lock);
    try {
      queue.push_back(job);
      // Tasks posted together run side by side: a worker for each one that
      // no idle worker will take.
      if ((size_t)idle < queue.size() && (int)workers.size() < count - 1)
        workers.emplace_back([this] { work(); });
    } catch (const std::system_error &) {
      // No worker: wait() runs it.
    }
  }
  wake.notify_one();
  Task t;
  t.job = job;
  return t;
}

void ThreadPool::Task::wait() {
  if (!job)
    return;
  // Not taken yet: run here (a worker that takes it later finds no band).
  job->drain();
  {
    std::unique_lock<std::mutex> g(job->lock);
    job->finished.wait(g, [&] { return job->done.load() == job->bands; });
  }
  std::shared_ptr<Job> j = std::move(job);
  if (j->error)
    std::rethrow_exception(j->error);
}

void ThreadPool::run_all(const std::vector<std::function<void()>> &tasks) {
  parallel_for((int)tasks.size(), 1, [&](int begin, int end) {
    for (int i = begin; i < end; i++)
      tasks[i]();
  });
}

int ThreadPool::default_threads() {
  const char *env = std::getenv("LUMO_THREADS");
  if (env && *env) {
    char *end = 0;
    long v = std::strtol(env, &end, 10);
    if (*end == 0 && v >= 1 && v <= 256)
      return (int)v;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? (int)std::min(hw, 256u) : 1;
}

ThreadPool &ThreadPool::shared() {
  // Never destroyed: workers may still be parked when static destructors run.
  static ThreadPool *pool = new ThreadPool(default_threads());
  return *pool;
}
