// Tests of progress and cancelling: fractions through spans, never
// decreasing; a stop asked by the callback ends the work on every thread
// of the pool, and on one thread too.
#include "core/Progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/GException.h"
#include "core/ThreadPool.h"
#include "TestSupport.h"

namespace {

struct Heard {
  std::vector<double> done;
  std::vector<std::thread::id> threads;
  int stop_at = 0; // the call (from 1) that asks to stop; 0: none
};

int listen(void *user, double done)
{
  Heard &h = *static_cast<Heard *>(user);
  h.done.push_back(done);
  h.threads.push_back(std::this_thread::get_id());
  return h.stop_at && (int)h.done.size() >= h.stop_at;
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST(Progress, SpansMapFractionsThatNeverDecrease)
{
  Heard h;
  Progress p(listen, &h);
  Progress::Scope scope(&p);
  ASSERT_EQ(Progress::current(), &p);
  {
    Progress::Span first(0, 0.5);
    Progress::point(0.5);
    pause();
    {
      Progress::Span inner(0.5, 1);
      pause();
      Progress::point(0.5);
    }
  }
  pause();
  Progress::point(0.1); // below what the spans reached: heard as no news
  pause();
  Progress::Span second(0.5, 1);
  Progress::point(2.0);
  p.finish();
  ASSERT_EQ(h.done, (std::vector<double>{0.25, 0.375, 0.5, 1.0, 1.0}));
  for (std::thread::id t : h.threads)
    EXPECT_EQ(t, std::this_thread::get_id());
  // Without a progress nothing is heard and nothing stops.
  Progress::Scope none(0);
  Progress::point(0.5);
  Progress::check();
}

TEST(Progress, StopEndsTheWorkOnEveryThread)
{
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads);
    ThreadPool::Threads count(threads);
    Heard h;
    h.stop_at = 2;
    Progress p(listen, &h);
    Progress::Scope scope(&p);
    std::atomic<int> ran{0}, after_stop{0};
    const std::string msg = message_of([&] {
      pool.parallel_for(64, 1, [&](int, int) {
        ran++;
        if (p.stopped())
          after_stop++;
        pause();
      });
    });
    EXPECT_EQ(msg, Progress::cancelled);
    EXPECT_TRUE(p.stopped());
    EXPECT_EQ(h.done.size(), 2u);
    // The bands running when the stop came end; no other starts. A band
    // may have passed its check just before the stop, one a thread at most
    // (how many ran before depends on the scheduler, not on the pool).
    EXPECT_LT(ran.load(), 64);
    EXPECT_LE(after_stop.load(), threads - 1);
    for (std::thread::id t : h.threads)
      EXPECT_EQ(t, std::this_thread::get_id());
    EXPECT_EQ(message_of([] { Progress::check(); }), Progress::cancelled);
    std::thread other([&] {
      Progress::Scope s(&p);
      EXPECT_EQ(message_of([] { Progress::point(0.9); }), Progress::cancelled);
    });
    other.join();
    // A finished call is not heard again once stopped.
    p.finish();
    EXPECT_EQ(h.done.size(), 2u);
  }
}

} // namespace
