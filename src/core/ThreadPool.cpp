// Worker threads for the banded pixel stages and the tasks beside them: one
// queue of jobs, each job an atomic counter of bands that the workers and
// the calling thread drain.
#include "core/ThreadPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "core/Progress.h"

namespace {

const int most_threads = 256;

// The count a Threads of this thread set; 0 when none did.
thread_local int call_threads = 0;

std::string read_text(const std::string &path)
{
  std::string text;
  if (FILE *f = fopen(path.c_str(), "re")) {
    char buf[4096];
    size_t n;
    // A mount table of a megabyte is already an odd one.
    while (text.size() < (1 << 20) && (n = fread(buf, 1, sizeof buf, f)) > 0)
      text.append(buf, n);
    fclose(f);
  }
  return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool has_token(const std::string &list, const char *token)
{
  size_t at = 0;
  for (;;) {
    size_t end = list.find(',', at);
    if (list.compare(at, end == std::string::npos ? std::string::npos : end - at, token) == 0)
      return true;
    if (end == std::string::npos)
      return false;
    at = end + 1;
  }
}

int mask_threads()
{
#ifdef __linux__ // elsewhere (WebAssembly) there is no affinity mask to read
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t *set = CPU_ALLOC(cpus);
    if (!set)
      break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int r = sched_getaffinity(0, size, set);
    const int n = r == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (r == 0)
      return n;
    if (errno != EINVAL)
      break;
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? (int)std::min(hw, 1u << 16) : 1;
}

// A cgroup hierarchy as this process sees it: where it is mounted, the
// cgroup shown at the mount point, and the process's own cgroup.
struct Hierarchy {
  std::string mount, root, path;
};

// The smallest quota set on the process's cgroup or one above it, in
// threads; 0 when none is.
int hierarchy_quota(const Hierarchy &h, bool v2)
{
  if (h.mount.empty() || h.path.empty())
    return 0;
  std::string rel = h.path;
  if (h.root != "/" && rel.compare(0, h.root.size(), h.root) == 0)
    rel = rel.substr(h.root.size());
  std::string dir = h.mount + (rel == "/" ? std::string() : rel);
  int best = 0;
  for (;;) {
    const std::string text =
        v2 ? read_text(dir + "/cpu.max")
           : read_text(dir + "/cpu.cfs_quota_us") + " " + read_text(dir + "/cpu.cfs_period_us");
    const int q = ThreadPool::quota_threads(text);
    if (q > 0 && (best == 0 || q < best))
      best = q;
    if (dir.size() <= h.mount.size())
      return best;
    dir.resize(dir.rfind('/'));
  }
}

int quota_threads_now()
{
#ifndef __linux__ // no cgroups (and, in WebAssembly, no files)
  return 0;
#endif
  Hierarchy v1, v2;
  bool have_v2 = false, have_v1 = false;
  // "0::PATH" for the unified hierarchy, "ID:CONTROLLERS:PATH" for the others.
  for (const std::string &line : lines_of(read_text("/proc/self/cgroup"))) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos)
      continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      v2.path = line.substr(b + 1);
      have_v2 = true;
    } else if (has_token(controllers, "cpu")) {
      v1.path = line.substr(b + 1);
      have_v1 = true;
    }
  }
  if (!have_v1 && !have_v2)
    return 0;
  // "ID PARENT DEV ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPEROPTIONS"
  for (const std::string &line : lines_of(read_text("/proc/self/mountinfo"))) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos)
      continue;
    char root[512], mount[512], type[64], source[512], options[512];
    if (sscanf(line.c_str(), "%*s %*s %*s %511s %511s", root, mount) != 2 ||
        sscanf(line.c_str() + dash + 3, "%63s %511s %511s", type, source, options) != 3)
      continue;
    if (have_v2 && !strcmp(type, "cgroup2") && v2.mount.empty())
      v2.mount = mount, v2.root = root;
    else if (have_v1 && !strcmp(type, "cgroup") && has_token(options, "cpu") && v1.mount.empty())
      v1.mount = mount, v1.root = root;
  }
  const int q1 = hierarchy_quota(v1, false), q2 = hierarchy_quota(v2, true);
  return q1 && q2 ? std::min(q1, q2) : q1 + q2;
}

} // namespace

struct ThreadPool::Job {
  const std::function<void(int, int)> *fn;
  std::function<void(int, int)> own; // a posted task's
  int n, band, bands;
  int threads; // the count of the call that made it
  Progress *progress = Progress::current(); // and its progress
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::mutex lock;
  std::condition_variable finished;
  std::exception_ptr error;

  // Runs bands until none is left, under the count of the call that made
  // them, so that calls from inside keep to it.
  void drain()
  {
    const int saved = call_threads;
    call_threads = threads;
    Progress::Scope scope(progress);
    for (;;) {
      int b = next.fetch_add(1);
      if (b >= bands)
        break;
      int begin = b * band;
      int end = std::min(n, begin + band);
      try {
        // A stopped call starts no further band; its caller's callback
        // hears from the bands the caller's thread runs.
        Progress::check();
        (*fn)(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> g(lock);
        if (!error)
          error = std::current_exception();
      }
      count_done();
    }
    call_threads = saved;
  }

  // Takes the bands no thread has started, without running them.
  void drop()
  {
    while (next.fetch_add(1) < bands)
      count_done();
  }

  void count_done()
  {
    if (done.fetch_add(1) + 1 == bands) {
      std::lock_guard<std::mutex> g(lock);
      finished.notify_all();
    }
  }

  void await()
  {
    std::unique_lock<std::mutex> g(lock);
    finished.wait(g, [&] { return done.load() == bands; });
  }
};

// Workers start when a job first needs them: a process whose work is too
// small to cut into bands never pays for threads.
ThreadPool::ThreadPool(int threads) : count(std::max(1, std::min(most_threads, threads))) {}

ThreadPool::~ThreadPool() { join_workers(); }

int ThreadPool::size() const { return call_threads ? call_threads : count; }

void ThreadPool::join_workers()
{
  std::vector<std::thread> ending;
  {
    std::lock_guard<std::mutex> g(lock);
    stopping = true;
    ending.swap(workers);
  }
  wake.notify_all();
  for (std::thread &t : ending)
    t.join();
  std::lock_guard<std::mutex> g(lock);
  stopping = false;
}

int ThreadPool::workers_started()
{
  std::lock_guard<std::mutex> g(lock);
  return (int)workers.size();
}

// With the lock held: at least n workers, or as many as can be had.
void ThreadPool::start_workers(int n)
{
  try {
    while ((int)workers.size() < n)
      workers.emplace_back([this] { work(); });
  } catch (const std::system_error &) {
    // Fewer threads than asked for: the work is shared among those there are.
  }
}

void ThreadPool::work()
{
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

void ThreadPool::parallel_for(int n, int grain, const std::function<void(int, int)> &fn)
{
  if (n <= 0)
    return;
  grain = std::max(1, grain);
  const int threads = size();
  int bands = std::min(threads, (n + grain - 1) / grain);
  // A call from inside a band queues its bands like any other: idle workers
  // help, and the caller runs the bands no one has taken, so it never
  // waits on a band that is not running.
  if (bands <= 1) {
    if (!Progress::current()) {
      fn(0, n);
      return;
    }
    // On one thread too, a call that may be stopped runs in bands.
    const int step = std::max(grain, (n + 7) / 8);
    for (int begin = 0; begin < n; begin += step) {
      Progress::check();
      fn(begin, std::min(n, begin + step));
    }
    return;
  }
  // A few bands per thread evens out bands of unequal cost.
  bands = std::min((n + grain - 1) / grain, bands * 4);
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  job->band = (n + bands - 1) / bands;
  job->bands = (n + job->band - 1) / job->band;
  job->threads = threads;
  int helpers;
  {
    std::lock_guard<std::mutex> g(lock);
    start_workers(std::min(threads - 1, job->bands - 1));
    helpers = std::min((int)workers.size(), std::min(threads - 1, job->bands - 1));
    for (int i = 0; i < helpers; i++)
      queue.push_back(job);
  }
  // As many workers woken as the job has entries: a small job on a large
  // pool does not wake every idle worker only to put most back to sleep.
  for (int i = 0; i < helpers; i++)
    wake.notify_one();
  job->drain();
  job->await();
  if (job->error)
    std::rethrow_exception(job->error);
}

ThreadPool::Task ThreadPool::post(std::function<void()> fn)
{
  auto job = std::make_shared<Job>();
  job->own = [f = std::move(fn)](int, int) { f(); };
  job->fn = &job->own;
  job->n = job->band = job->bands = 1;
  job->threads = size();
  if (job->threads > 1) {
    std::lock_guard<std::mutex> g(lock);
    try {
      queue.push_back(job);
      // Tasks posted together run side by side: a worker for each one that
      // no idle worker will take.
      if ((size_t)idle < queue.size())
        start_workers(std::min((int)workers.size() + 1, job->threads - 1));
    } catch (const std::bad_alloc &) {
      // Not queued: wait() runs it.
    }
  }
  wake.notify_one();
  Task t;
  t.job = job;
  return t;
}

ThreadPool::Task &ThreadPool::Task::operator=(Task &&other) noexcept
{
  if (this != &other) {
    finish();
    job = std::move(other.job);
  }
  return *this;
}

void ThreadPool::Task::wait()
{
  if (!job)
    return;
  // Not taken yet: run here (a worker that takes it later finds no band).
  job->drain();
  job->await();
  std::shared_ptr<Job> j = std::move(job);
  if (j->error)
    std::rethrow_exception(j->error);
}

void ThreadPool::Task::finish() noexcept
{
  if (!job)
    return;
  job->drop();
  job->await();
  job.reset();
}

void ThreadPool::run_all(const std::vector<std::function<void()>> &tasks)
{
  parallel_for((int)tasks.size(), 1, [&](int begin, int end) {
    for (int i = begin; i < end; i++)
      tasks[i]();
  });
}

int ThreadPool::quota_threads(const std::string &quota_period)
{
  const char *s = quota_period.c_str();
  char *end = 0;
  errno = 0;
  const long long quota = std::strtoll(s, &end, 10);
  if (end == s || quota <= 0 || errno == ERANGE)
    return 0;
  s = end;
  const long long period = std::strtoll(s, &end, 10);
  if (end == s || period <= 0 || errno == ERANGE)
    return 0;
  const long long n = quota / period + (quota % period != 0);
  return (int)std::min<long long>(most_threads, n);
}

int ThreadPool::available_threads()
{
  int n = mask_threads();
  // Read once: finding the cgroup's files costs some thirty microseconds,
  // and quotas are set when a container starts, while masks change.
  static const int quota = quota_threads_now();
  if (quota > 0)
    n = std::min(n, quota);
  return std::max(1, std::min(most_threads, n));
}

ThreadPool::Threads::Threads(int n) : saved(call_threads)
{
  call_threads = n > 0 ? std::min(n, most_threads) : available_threads();
}

ThreadPool::Threads::~Threads() { call_threads = saved; }

void ThreadPool::forget_workers()
{
  // Their threads are the parent's: never joined (which would wait for
  // ever) nor destroyed (which would terminate), but kept where a leak
  // checker sees them; the condition is made anew, its waiters being gone.
  static std::vector<std::thread> *orphans = new std::vector<std::thread>;
  for (std::thread &t : workers)
    orphans->push_back(std::move(t));
  workers.clear();
  queue.clear();
  idle = 0;
  new (&wake) std::condition_variable;
}

ThreadPool &ThreadPool::shared()
{
  // Destroyed, its workers joined, when the program ends or the library is
  // unloaded.
  static ThreadPool pool(available_threads());
  // A child of fork has none of the workers: it starts its own as it needs
  // them, and its exit does not wait for the parent's. The lock is held
  // across the fork, so that the child's is not held by a thread it lacks.
  static const int forks = pthread_atfork([] { shared().lock.lock(); },
                                          [] { shared().lock.unlock(); },
                                          [] {
                                            shared().forget_workers();
                                            shared().lock.unlock();
                                          });
  (void)forks;
  return pool;
}
