// Progress and cancelling: a thread-local progress that the pool's bands
// and tasks take from the call that made them; the callback is called only
// on the caller's thread, every thread checks for a stop.
#include "core/Progress.h"

#include <algorithm>
#include <cstring>

#include "core/GException.h"

namespace {
thread_local Progress *this_thread = 0;
} // namespace

const char Progress::cancelled[] = "Cancelled by the caller";

bool Progress::is_cancel(const GException &e) { return !strcmp(e.get_message(), cancelled); }

Progress::Progress(Callback callback, void *user)
    : callback(callback), user(user), owner(std::this_thread::get_id())
{
}

Progress::Scope::Scope(Progress *p) : saved(this_thread) { this_thread = p; }

Progress::Scope::~Scope() { this_thread = saved; }

Progress *Progress::current() { return this_thread; }

Progress::Span::Span(double lo, double hi) : p(this_thread), saved_lo(0), saved_hi(1)
{
  if (!p || p->owner != std::this_thread::get_id()) {
    p = 0;
    return;
  }
  saved_lo = p->lo;
  saved_hi = p->hi;
  p->lo = saved_lo + (saved_hi - saved_lo) * lo;
  p->hi = saved_lo + (saved_hi - saved_lo) * hi;
}

Progress::Span::~Span()
{
  if (!p)
    return;
  // The span is done whether or not its work said so.
  if (!p->stopped())
    p->last = std::max(p->last, p->hi);
  p->lo = saved_lo;
  p->hi = saved_hi;
}

void Progress::throw_cancelled() { G_THROW(cancelled); }

void Progress::report(double done, bool news)
{
  if (stopped())
    throw_cancelled();
  if (owner != std::this_thread::get_id())
    return;
  if (news) {
    done = lo + (hi - lo) * std::min(1.0, std::max(0.0, done));
    if (done <= last && called)
      news = false;
    else
      last = std::max(last, done);
  }
  const auto now = std::chrono::steady_clock::now();
  if (called && !(news && last >= 1.0) && now - last_call < std::chrono::milliseconds(1))
    return;
  called = true;
  last_call = now;
  if (callback && callback(user, std::min(1.0, last))) {
    stop.store(true, std::memory_order_relaxed);
    throw_cancelled();
  }
}

void Progress::finish()
{
  if (callback && !stopped() && owner == std::this_thread::get_id())
    callback(user, 1.0);
}

void Progress::point(double fraction)
{
  if (Progress *p = this_thread)
    p->report(fraction, true);
}

void Progress::check()
{
  if (Progress *p = this_thread)
    p->report(0, false);
}
