// The progress of one long call (a rendering, an encoding), reported to its
// caller's callback, which may stop the call: the work then ends with a
// GException at its next check, within a band of the pool or a coded slice.
#ifndef LUMO_PROGRESS_H
#define LUMO_PROGRESS_H

#include <atomic>
#include <chrono>
#include <thread>

class GException;

class Progress {
public:
  // done: 0 to 1, never less than before. Nonzero: stop.
  typedef int (*Callback)(void *user, double done);

  Progress(Callback callback, void *user);

  // The message of the exception that stops the work.
  static const char cancelled[];
  static bool is_cancel(const GException &e);

  // Makes p the progress of this thread's calls while it lives, and of the
  // bands and tasks they hand to the pool; null for none.
  class Scope {
  public:
    explicit Scope(Progress *p);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

  private:
    Progress *saved;
  };

  // Fractions reported while it lives count as [lo, hi] of the fractions
  // of the span around it (the whole call: [0, 1]).
  class Span {
  public:
    Span(double lo, double hi);
    ~Span();
    Span(const Span &) = delete;
    Span &operator=(const Span &) = delete;

  private:
    Progress *p;
    double saved_lo, saved_hi;
  };

  // fraction of the innermost span done: on the thread that made the
  // progress, the callback hears of it (at most every millisecond unless
  // the whole is done). On any thread, throws once the callback has asked
  // to stop. Nothing without a progress.
  static void point(double fraction);
  // point without news: the callback hears the last fraction again when a
  // millisecond has passed.
  static void check();

  // The work is done: the callback hears 1 (and may no longer stop it).
  void finish();

  // The progress of this thread's calls, or null.
  static Progress *current();
  // Set once the callback has asked to stop.
  bool stopped() const { return stop.load(std::memory_order_relaxed); }
  // Throws the stopping exception.
  [[noreturn]] static void throw_cancelled();

private:
  void report(double done, bool news);

  Callback callback;
  void *user;
  decltype(std::this_thread::get_id()) owner;
  std::atomic<bool> stop{false};
  // Kept by the owner's thread only.
  double lo = 0, hi = 1, last = 0;
  bool called = false;
  std::chrono::steady_clock::time_point last_call;
};

#endif
