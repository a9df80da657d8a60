// The one way the library runs threads: a pool of workers, the parallel-for
// that the pixel stages run on, and tasks that run beside their caller.
#ifndef LUMO_THREADPOOL_H
#define LUMO_THREADPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ThreadPool {
  struct Job;

public:
  // threads counts the caller: 1 starts no worker and runs everything inline.
  explicit ThreadPool(int threads);
  // Joins the workers; no call may be running.
  ~ThreadPool();
  ThreadPool(const ThreadPool &) = delete;
  ThreadPool &operator=(const ThreadPool &) = delete;

  // The threads a call made now may use, the caller included: the count of
  // the innermost Threads of this thread (or of the call whose band or task
  // this thread runs), else the pool's own.
  int size() const;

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
  // it threw. With size() 1 no worker takes it: it runs in wait(). A task
  // destroyed unwaited is waited for if it is running and dropped if it
  // has not started, so what it uses may go away after it.
  class Task {
  public:
    Task() = default;
    Task(Task &&) = default;
    Task &operator=(Task &&other) noexcept;
    ~Task() { finish(); }
    void wait();

  private:
    friend class ThreadPool;
    void finish() noexcept;
    std::shared_ptr<Job> job;
  };
  Task post(std::function<void()> fn);

  // Ends the workers once the jobs queued are done; later calls start
  // workers again as they need them. No call may be running meanwhile.
  void join_workers();
  // Worker threads running now.
  int workers_started();

  // The pool the library uses, sized by available_threads() when first
  // used; it is joined when the library is unloaded.
  static ThreadPool &shared();

  // The threads the process may run at once: the CPUs of its affinity mask,
  // fewer when its cgroup's CPU quota (read once) allows less; 1 to 256.
  static int available_threads();
  // The CPUs a quota of "QUOTA PERIOD" allows, rounded up (cgroup v2's
  // cpu.max, or v1's cfs quota and period joined by a space); 0 when QUOTA
  // is "max", negative or unreadable.
  static int quota_threads(const std::string &quota_period);

  // Sets the thread count of the calls this thread makes while it lives
  // (and of the bands and tasks they hand out), on any pool: 0 takes
  // available_threads(), 1 starts no thread; at most 256.
  class Threads {
  public:
    explicit Threads(int n);
    ~Threads();
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;

  private:
    int saved;
  };

private:
  void work();
  void start_workers(int n);
  // In the child of a fork, with the lock held.
  void forget_workers();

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
