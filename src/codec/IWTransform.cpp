// The integer lifting transform of the wavelet codec: line and column
// steps, levels on packed lattices, and the forward and backward drivers.
#include "codec/IWTransform.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "codec/IWShared.h"
#include "core/GException.h"
#include "core/ThreadPool.h"
#include "dsp/Dsp.h"

using namespace iw44;

namespace {


// Both vertical steps of a level over the lattice columns of [x0, x1), x0 a
// multiple of s: the columns are independent of each other.
template <int sign>
void columns_level(short *p, int x0, int x1, int h, int rowsize, int s)
{
  short *q = p + x0;
  const int w = x1 - x0;
  dsp::column_step(sign, sign < 0, q, w, h, rowsize, s, 0, INT_MAX);
  dsp::column_step(sign, sign > 0, q, w, h, rowsize, s, 0, INT_MAX);
}

template <int sign>
void parallel_columns(short *p, int w, int h, int rowsize, int s)
{
  const int ncols = (w + s - 1) / s, nrows = (h + s - 1) / s;
  if ((long long)ncols * nrows < min_parallel_level) {
    columns_level<sign>(p, 0, w, h, rowsize, s);
    return;
  }
  // Each step changes the rows of one parity from those of the other, so
  // its rows are independent: bands of whole rows, read and written in full.
  const int s2 = s + s;
  const int nupdate = (h + s2 - 1) / s2, npredict = h > s ? (h - s + s2 - 1) / s2 : 0;
  const int grain = std::max(1, band_samples / std::max(1, ncols));
  const auto update = [&](int i0, int i1) { dsp::column_step(sign, true, p, w, h, rowsize, s, i0, i1); };
  const auto predict = [&](int i0, int i1) { dsp::column_step(sign, false, p, w, h, rowsize, s, i0, i1); };
  ThreadPool &pool = ThreadPool::shared();
  if (sign > 0) {
    pool.parallel_for(npredict, grain, predict);
    pool.parallel_for(nupdate, grain, update);
  } else {
    pool.parallel_for(nupdate, grain, update);
    pool.parallel_for(npredict, grain, predict);
  }
}

template <int sign> void lift_line(short *p, int w, int s)
{
  if (w <= 0)
    return;
  LineBuffers buf((w + s - 1) / s);
  dsp::lift_rows(sign, p, w, s, 0, 0, 1, buf.ev.data(), buf.od.data());
}

} // namespace

// ---------------------------------------------------------------------------
// Lifting transform

void forward_filter(short *p, int b, int e, int z, int s)
{
  if (b > e)
    G_THROW("(_IWCoeff::forward_filter) Out of bounds [b<=z<=e]");
  lift_line<1>(p + z, e - z, s);
}

void backward_filter(short *p, int b, int e, int z, int s)
{
  if (b > e)
    G_THROW("(_IWCoeff::backward_filter) Out of bounds [b<=z<=e]");
  lift_line<-1>(p + z, e - z, s);
}

namespace {
// The horizontal step of a level on every lattice row, in bands of rows.
template <int sign>
void parallel_rows(short *p, int w, int h, int rowsize, int s)
{
  const int ncols = (w + s - 1) / s, nrows = (h + s - 1) / s;
  // A level too small to be worth waking the threads for stays on this one.
  const int grain = (long long)ncols * nrows < min_parallel_level
                        ? nrows
                        : std::max(1, band_samples / std::max(1, ncols));
  ThreadPool::shared().parallel_for(nrows, grain, [&](int r0, int r1) {
    LineBuffers buf(ncols);
    dsp::lift_rows(sign, p, w, s, rowsize, r0, r1, buf.ev.data(), buf.od.data());
  });
}
} // namespace

namespace {

bool power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Samples of the lattice of step s (rows and columns 0, s, 2s, ...) of a
// w x h area.
size_t lattice_cells(int w, int h, int s)
{
  return (size_t)((w + s - 1) / s) * (size_t)((h + s - 1) / s);
}


// The lattice of step s of p, packed into q, (w + s - 1) / s samples to a
// row (back = false), or q put back in its place (back = true). Level k s of
// p is level k of q, on the same samples with the same neighbours and
// edges, but with unit steps: its loops vectorise.
void move_lattice(short *p, int w, int h, int rowsize, int s, short *q, bool back)
{
  const int pw = (w + s - 1) / s, ph = (h + s - 1) / s;
  ThreadPool::shared().parallel_for(ph, std::max(1, band_samples / std::max(1, pw)), [&](int i0, int i1) {
    for (int i = i0; i < i1; i++)
      dsp::move_lattice_row(p + (size_t)i * s * rowsize, q + (size_t)i * pw, w, pw, s, back);
  });
}

// Room for the packed lattices of a unit-step transform of w x h with
// `coarse` levels above the finest: each packed once from the one before.
size_t packed_room(int w, int h, int coarse)
{
  size_t n = 0;
  for (int k = 1; k <= coarse; k++)
    n += lattice_cells(w, h, 1 << k);
  return n;
}

// Levels 2^coarse, ..., 2, 1 of a transform with unit steps at the finest:
// the coarser ones on the lattice of step 2, packed into room.
void backward_unit(short *p, int w, int h, int rowsize, int coarse, short *room)
{
  if (coarse > 0) {
    const int pw = (w + 1) / 2, ph = (h + 1) / 2;
    move_lattice(p, w, h, rowsize, 2, room, false);
    backward_unit(room, pw, ph, pw, coarse - 1, room + (size_t)pw * ph);
    move_lattice(p, w, h, rowsize, 2, room, true);
  }
  parallel_columns<-1>(p, w, h, rowsize, 1);
  parallel_rows<-1>(p, w, h, rowsize, 1);
}

void forward_unit(short *p, int w, int h, int rowsize, int coarse, short *room)
{
  parallel_rows<1>(p, w, h, rowsize, 1);
  parallel_columns<1>(p, w, h, rowsize, 1);
  if (coarse > 0) {
    const int pw = (w + 1) / 2, ph = (h + 1) / 2;
    move_lattice(p, w, h, rowsize, 2, room, false);
    forward_unit(room, pw, ph, pw, coarse - 1, room + (size_t)pw * ph);
    move_lattice(p, w, h, rowsize, 2, room, true);
  }
}

int log2_of(int v)
{
  int k = 0;
  while ((1 << (k + 1)) <= v)
    k++;
  return k;
}

// The work of a transform over levels [lo, hi] (powers of two): the
// finest of them on the lattice of step lo, packed unless lo is 1.
size_t transform_room(int w, int h, int lo, int hi)
{
  if (hi < lo || w <= 0 || h <= 0)
    return 0;
  const int coarse = log2_of(hi / lo);
  if (lo == 1)
    return packed_room(w, h, coarse);
  const int pw = (w + lo - 1) / lo, ph = (h + lo - 1) / lo;
  return (size_t)pw * ph + packed_room(pw, ph, coarse);
}

// Work space of transform_room cells: room when the caller gives it.
struct TransformRoom {
  TransformRoom(size_t n, short *room) : at(room)
  {
    if (!at && n) {
      own.reset(alloc_work(n, false));
      at = own.get();
    }
  }
  WorkArray own;
  short *at;
};

void transform(short *p, int w, int h, int rowsize, int lo, int hi, int sign, short *room)
{
  TransformRoom work(transform_room(w, h, lo, hi), room);
  const int coarse = log2_of(hi / lo);
  short *q = p;
  int qw = w, qh = h, qrow = rowsize;
  if (lo > 1) {
    qw = (w + lo - 1) / lo;
    qh = (h + lo - 1) / lo;
    qrow = qw;
    q = work.at;
    move_lattice(p, w, h, rowsize, lo, q, false);
  }
  short *const rest = lo > 1 ? work.at + (size_t)qw * qh : work.at;
  if (sign > 0)
    forward_unit(q, qw, qh, qrow, coarse, rest);
  else
    backward_unit(q, qw, qh, qrow, coarse, rest);
  if (lo > 1)
    move_lattice(p, w, h, rowsize, lo, q, true);
}

} // namespace

void forward_transform(short *p, int w, int h, int rowsize, int begin, int end)
{
  if (begin < 1)
    return;
  if (power_of_two(begin) && w > 0 && h > 0) {
    // Levels begin, 2 begin, ... below end.
    int hi = begin;
    while ((long long)hi * 2 < end)
      hi *= 2;
    if (begin < end)
      transform(p, w, h, rowsize, begin, hi, 1, 0);
    return;
  }
  for (int s = begin; s < end; s += s) {
    parallel_rows<1>(p, w, h, rowsize, s);
    parallel_columns<1>(p, w, h, rowsize, s);
  }
}

namespace iw44 {

// A row of a work array after its w samples are in: zeros to the end of the
// row (rowsize samples); with lift, the first horizontal lifting step, done
// while the row is in the cache.
void finish_row(short *row, int w, int rowsize, bool lift, LineBuffers &buf)
{
  std::fill(row + w, row + rowsize, short(0));
  if (lift)
    dsp::lift_rows(1, row, w, 1, 0, 0, 1, buf.ev.data(), buf.od.data());
}

// The forward transform (scales 1 to 16) of n planes of one size, each step
// of a level on all of them in one parallel pass; with rows_done, the
// horizontal step of scale 1 is already done (finish_row).
size_t forward_planes_room(int w, int h) { return transform_room(w, h, 2, 16); }

void forward_planes(short *const *planes, int n, int w, int h, int rowsize, bool rows_done,
                    short *room, size_t room_cells)
{
  ThreadPool &pool = ThreadPool::shared();
  // Runs fn(plane, i0, i1) on bands of [0, count) of every plane.
  const auto each = [&](int count, int grain, const std::function<void(short *, int, int)> &fn) {
    const int bands = (count + grain - 1) / grain;
    pool.parallel_for(n * bands, 1, [&](int t0, int t1) {
      for (int t = t0; t < t1; t++) {
        const int i0 = (t % bands) * grain;
        fn(planes[t / bands], i0, std::min(count, i0 + grain));
      }
    });
  };
  for (int s = 1; s < 32; s += s) {
    if (s == 2 && room && w > 0 && h > 0) {
      // On the lattice of step 2 packed, a level's loops take every column.
      const size_t per = forward_planes_room(w, h);
      if ((size_t)n * per <= room_cells) {
        std::vector<std::function<void()>> tasks;
        for (int i = 0; i < n; i++)
          tasks.push_back([=] { transform(planes[i], w, h, rowsize, 2, 16, 1, room + i * per); });
        pool.run_all(tasks);
      } else {
        for (int i = 0; i < n; i++)
          transform(planes[i], w, h, rowsize, 2, 16, 1, room);
      }
      return;
    }
    const int ncols = (w + s - 1) / s, nrows = (h + s - 1) / s;
    const int grain = std::max(1, band_samples / std::max(1, ncols));
    if (s > 1 || !rows_done)
      each(nrows, grain, [&](short *p, int r0, int r1) {
        LineBuffers buf(ncols);
        dsp::lift_rows(1, p, w, s, rowsize, r0, r1, buf.ev.data(), buf.od.data());
      });
    // Each vertical step changes the rows of one parity from the other's.
    const int s2 = s + s;
    const int nupdate = (h + s2 - 1) / s2, npredict = h > s ? (h - s + s2 - 1) / s2 : 0;
    each(npredict, grain, [&](short *p, int i0, int i1) {
      dsp::column_step(1, false, p, w, h, rowsize, s, i0, i1);
    });
    each(nupdate, grain, [&](short *p, int i0, int i1) {
      dsp::column_step(1, true, p, w, h, rowsize, s, i0, i1);
    });
  }
}

} // namespace iw44

void backward_transform(short *p, int w, int h, int rowsize, int begin, int end)
{
  backward_transform(p, w, h, rowsize, begin, end, 0);
}

size_t backward_transform_room(int w, int h, int begin, int end)
{
  if (end < 1)
    end = 1;
  if (!power_of_two(begin) || !power_of_two(end) || (begin >> 1) < end)
    return 0;
  return transform_room(w, h, end, begin >> 1);
}

namespace iw44 {
// Each level in place.
void backward_levels(short *p, int w, int h, int rowsize, int begin, int end)
{
  for (int s = begin >> 1; s >= std::max(end, 1); s >>= 1) {
    parallel_columns<-1>(p, w, h, rowsize, s);
    parallel_rows<-1>(p, w, h, rowsize, s);
  }
}
} // namespace iw44

void backward_transform(short *p, int w, int h, int rowsize, int begin, int end, short *room)
{
  if (end < 1)
    end = 1;
  if (power_of_two(begin) && power_of_two(end) && w > 0 && h > 0) {
    if ((begin >> 1) >= end)
      transform(p, w, h, rowsize, end, begin >> 1, -1, room);
    return;
  }
  backward_levels(p, w, h, rowsize, begin, end);
}
