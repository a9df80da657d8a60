// A small pool of worker threads and the parallel-for that the pixel stages
// run on: bands of rows or planes handed out to the workers and the caller.
#ifndef LUMO_THREADPOOL_H
#define LUMO_THREADPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ThreadPool {
  struct Job;

public:
  // threads counts the caller: 1 starts no worker and runs everything inline.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  int size() const { return count; }

  // Calls fn(begin, end) on disjoint bands covering [0, n), each at least
  // grain long (but the last), on up to size() threads, and returns when all
  // are done. The first exception thrown by fn is rethrown here after every
  // band has finished. Calls made from inside fn share the idle workers
  // the same way (the caller runs what no one has taken, so nesting is
  // safe); several threads may call at once. The result must not depend on
  // how the range is cut.
  void parallel_for(int n, int grain, const std::function<void(int, int)> &fn);

  // Runs each task once, in parallel where there are threads.
  void run_all(const std::vector<std::function<void()>> &tasks);

  // fn run by a worker while the caller goes on; wait() returns once it has
  // run (running it there if no worker has taken it yet) and rethrows what
  // it threw. Without workers it runs in wait(). A task is waited for
  // before what it uses goes away.
  class Task {
  public:
    void wait();

  private:
    friend class ThreadPool;
    std::shared_ptr<Job> job;
  };
  Task post(std::function<void()> fn);

  // The pool the library uses when none is given: LUMO_THREADS threads when
  // that is set to a number from 1 to 256, else one per hardware thread.
  static ThreadPool &shared();
  // The count shared() takes from the environment.
  static int default_threads();

private:
  void work();

  int count;
  std::vector<std::thread> workers;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;
  bool stopping = false;
  // Workers waiting for a job.
  int idle = 0;
};

#endif
