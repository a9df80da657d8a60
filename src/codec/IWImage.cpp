// The IW44 wavelet codec: pooled coefficient maps, the integer lifting
// transform, slice coding in both directions, and the gray and color images.
#include "codec/IWImage.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <tmmintrin.h>
#endif
#include <sys/mman.h>

#include "io/ByteStream.h"
#include "dsp/Clones.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GString.h"
#include "io/IFFByteStream.h"
#include "core/ThreadPool.h"

namespace {

// Work arrays are indexed with int; this keeps every index sum in range.
const size_t max_work_cells = size_t(1) << 30;

short *alloc_work(size_t cells, bool zero)
{
  if (cells > max_work_cells)
    throw_memory_error();
  void *p = zero ? calloc(cells ? cells : 1, sizeof(short)) : malloc((cells ? cells : 1) * sizeof(short));
  if (!p)
    throw_memory_error();
  return static_cast<short *>(p);
}

// A large work array of the encoder, written in full before it is read:
// on large pages where the system offers them, so that the threads filling
// it take a fault per 2 MB instead of one per 4 KB.
short *alloc_plane(size_t cells, size_t huge_from = size_t(8) << 20)
{
  if (cells > max_work_cells)
    throw_memory_error();
  const size_t bytes = std::max<size_t>(1, cells) * sizeof(short), huge = size_t(1) << 21;
  if (bytes < huge_from)
    return alloc_work(cells, false);
  // A block under one large page takes a whole one.
  const size_t room = std::max(bytes, huge);
  void *p = 0;
  if (posix_memalign(&p, huge, room) != 0 || !p)
    throw_memory_error();
#ifdef MADV_HUGEPAGE
  madvise(p, room & ~(huge - 1), MADV_HUGEPAGE);
#endif
  return static_cast<short *>(p);
}

struct WorkFree {
  void operator()(short *p) const { free(p); }
};
typedef std::unique_ptr<short[], WorkFree> WorkArray;

inline short wrap16(int v) { return short(v); }

inline int clamp8(int a)
{
  int v = (a + 32) >> 6;
  return v < -128 ? -128 : (v > 127 ? 127 : v);
}

// Vertical lifting of every lattice column x = 0, s, ... < w at once, row by
// row; per column it is exactly forward_filter / backward_filter on
// b = x, e = x + h * rowsize, step s * rowsize. With unit the columns are
// contiguous (s = 1) and the loops over them vectorise.
template <int sign, bool unit>
LUMO_ALWAYS_INLINE void columns_predict(short *p, int w, int h, int rowsize, int s, int i0 = 0, int i1 = INT_MAX)
{
  const int s2 = s + s, dx = unit ? 1 : s;
  // Rows s + 2s i for i in [i0, i1): each from rows of the other parity.
  const long long rend = std::min<long long>(h, s + (long long)s2 * std::min(i1, (h + s2) / s2));
  for (int r = s + s2 * i0; r < rend; r += s2) {
    short *__restrict q = p + (size_t)r * rowsize;
    const short *__restrict m1 = q - (size_t)s * rowsize;
    if (r + s >= h) {
      for (int x = 0; x < w; x += dx)
        q[x] = wrap16(q[x] - sign * m1[x]);
    } else if (r == s || r + 3 * s >= h) {
      const short *__restrict p1 = q + (size_t)s * rowsize;
      for (int x = 0; x < w; x += dx)
        q[x] = wrap16(q[x] - sign * ((m1[x] + p1[x] + 1) >> 1));
    } else {
      const short *__restrict p1 = q + (size_t)s * rowsize;
      const short *__restrict m3 = q - (size_t)3 * s * rowsize;
      const short *__restrict p3 = q + (size_t)3 * s * rowsize;
      for (int x = 0; x < w; x += dx)
        q[x] = wrap16(q[x] - sign * ((9 * (m1[x] + p1[x]) - (m3[x] + p3[x]) + 8) >> 4));
    }
  }
}

template <int sign, bool unit>
LUMO_ALWAYS_INLINE void columns_update(short *p, int w, int h, int rowsize, int s, int i0 = 0, int i1 = INT_MAX)
{
  const int s2 = s + s, dx = unit ? 1 : s;
  // Rows 2s i for i in [i0, i1).
  const long long vend = std::min<long long>(h, (long long)s2 * std::min(i1, (h + s2) / s2));
  for (int v = s2 * i0; v < vend; v += s2) {
    short *__restrict q = p + (size_t)v * rowsize;
    const short *m1 = v - s >= 0 ? q - (size_t)s * rowsize : 0;
    const short *m3 = v - 3 * s >= 0 ? q - (size_t)3 * s * rowsize : 0;
    const short *p1 = v + s < h ? q + (size_t)s * rowsize : 0;
    const short *p3 = v + 3 * s < h ? q + (size_t)3 * s * rowsize : 0;
    if (m1 && m3 && p1 && p3) {
      const short *__restrict a1 = m1, *__restrict b1 = p1, *__restrict a3 = m3,
                               *__restrict b3 = p3;
      for (int x = 0; x < w; x += dx)
        q[x] = wrap16(q[x] + sign * ((9 * (a1[x] + b1[x]) - (a3[x] + b3[x]) + 16) >> 5));
    } else {
      for (int x = 0; x < w; x += dx) {
        int d1 = (m1 ? m1[x] : 0) + (p1 ? p1[x] : 0);
        int d3 = (m3 ? m3[x] : 0) + (p3 ? p3[x] : 0);
        q[x] = wrap16(q[x] + sign * ((9 * d1 - d3 + 16) >> 5));
      }
    }
  }
}

// One vertical step (the update, or the prediction) of a level on the
// lattice rows [i0, i1) of its parity, as columns_update / columns_predict.
LUMO_CLONES("default", "avx2")
void column_step(int sign, bool update, short *p, int w, int h, int rowsize, int s, int i0 = 0,
                 int i1 = INT_MAX)
{
  if (sign > 0) {
    if (update)
      s == 1 ? columns_update<1, true>(p, w, h, rowsize, 1, i0, i1)
             : columns_update<1, false>(p, w, h, rowsize, s, i0, i1);
    else
      s == 1 ? columns_predict<1, true>(p, w, h, rowsize, 1, i0, i1)
             : columns_predict<1, false>(p, w, h, rowsize, s, i0, i1);
  } else {
    if (update)
      s == 1 ? columns_update<-1, true>(p, w, h, rowsize, 1, i0, i1)
             : columns_update<-1, false>(p, w, h, rowsize, s, i0, i1);
    else
      s == 1 ? columns_predict<-1, true>(p, w, h, rowsize, 1, i0, i1)
             : columns_predict<-1, false>(p, w, h, rowsize, s, i0, i1);
  }
}

// Both vertical steps of a level over the lattice columns of [x0, x1), x0 a
// multiple of s: the columns are independent of each other.
template <int sign>
void columns_level(short *p, int x0, int x1, int h, int rowsize, int s)
{
  short *q = p + x0;
  const int w = x1 - x0;
  column_step(sign, sign < 0, q, w, h, rowsize, s);
  column_step(sign, sign > 0, q, w, h, rowsize, s);
}

// Bands of lattice columns, and of lattice rows, of about this many samples
// each: enough work to be worth a thread; a level of less than eight bands
// of work runs on the calling thread.
const int band_samples = 1 << 15;
const long long min_parallel_level = 8 * band_samples;
// Planes of at most this many cells are reconstructed side by side.
const size_t side_by_side_cells = size_t(1) << 21;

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
  const auto update = [&](int i0, int i1) { column_step(sign, true, p, w, h, rowsize, s, i0, i1); };
  const auto predict = [&](int i0, int i1) { column_step(sign, false, p, w, h, rowsize, s, i0, i1); };
  ThreadPool &pool = ThreadPool::shared();
  if (sign > 0) {
    pool.parallel_for(npredict, grain, predict);
    pool.parallel_for(nupdate, grain, update);
  } else {
    pool.parallel_for(nupdate, grain, update);
    pool.parallel_for(npredict, grain, predict);
  }
}

// One lifting step on the lattice samples p[0], p[s], ... below w, in two
// contiguous halves so that the loops vectorise: the even samples and the
// odd ones (two zeros on either side). ev holds (n + 1) / 2 cells, od
// n / 2 + 4, for the n samples of the line.
template <int sign>
LUMO_ALWAYS_INLINE void lift_line(short *p, int w, int s, short *__restrict ev, short *od)
{
  if (w <= 0)
    return;
  const int n = (w + s - 1) / s, ne = (n + 1) >> 1, no = n >> 1;
  short *__restrict o = od + 2;
  if (s == 1) {
    for (int i = 0; i < no; i++) {
      ev[i] = p[2 * i];
      o[i] = p[2 * i + 1];
    }
    if (ne > no)
      ev[no] = p[2 * no];
  } else {
    for (int i = 0; i < ne; i++)
      ev[i] = p[(size_t)2 * i * s];
    for (int i = 0; i < no; i++)
      o[i] = p[(size_t)(2 * i + 1) * s];
  }
  o[-2] = o[-1] = o[no] = o[no + 1] = 0;

  // The odd samples: the prediction from the even ones, subtracted (sign 1,
  // after the update) or added back (sign -1, before it).
  const auto predict = [&] {
    if (no < 1)
      return;
    o[0] = wrap16(o[0] - sign * (ne >= 2 ? (ev[0] + ev[1] + 1) >> 1 : ev[0]));
    int i = 1;
    for (; i + 2 < ne; i++)
      o[i] = wrap16(o[i] - sign * ((9 * (ev[i] + ev[i + 1]) - (ev[i - 1] + ev[i + 2]) + 8) >> 4));
    for (; i < no; i++)
      o[i] = wrap16(o[i] - sign * (i + 1 < ne ? (ev[i] + ev[i + 1] + 1) >> 1 : ev[i]));
  };
  // The even samples from the odd ones (0 outside the line), added (sign 1)
  // or subtracted (sign -1).
  const auto update = [&] {
    for (int i = 0; i < ne; i++)
      ev[i] = wrap16(ev[i] + sign * ((9 * (o[i - 1] + o[i]) - (o[i - 2] + o[i + 1]) + 16) >> 5));
  };
  if (sign > 0) {
    predict();
    update();
  } else {
    update();
    predict();
  }

  if (s == 1) {
    for (int i = 0; i < no; i++) {
      p[2 * i] = ev[i];
      p[2 * i + 1] = o[i];
    }
    if (ne > no)
      p[2 * no] = ev[no];
  } else {
    for (int i = 0; i < ne; i++)
      p[(size_t)2 * i * s] = ev[i];
    for (int i = 0; i < no; i++)
      p[(size_t)(2 * i + 1) * s] = o[i];
  }
}

// Work space of lift_line for lines of up to n samples.
struct LineBuffers {
  explicit LineBuffers(int n) : ev((n + 1) / 2 + 1), od(n / 2 + 4) {}
  std::vector<short> ev, od;
};

// lift_line on the lattice rows [r0, r1) of step s.
LUMO_CLONES("default", "avx2")
void row_steps(int sign, short *p, int w, int s, int rowsize, int r0, int r1, LineBuffers &buf)
{
  for (int r = r0; r < r1; r++) {
    short *line = p + (size_t)r * s * rowsize;
    if (sign > 0)
      lift_line<1>(line, w, s, buf.ev.data(), buf.od.data());
    else
      lift_line<-1>(line, w, s, buf.ev.data(), buf.od.data());
  }
}

template <int sign> void lift_line(short *p, int w, int s)
{
  if (w <= 0)
    return;
  LineBuffers buf((w + s - 1) / s);
  lift_line<sign>(p, w, s, buf.ev.data(), buf.od.data());
}

// Coarse lattice of the interpolation: one level per pass.
void interpolate_mask(short *data, int w, int h, int rowsize, const signed char *mask,
                      int mskrowsize)
{
  const size_t n = (size_t)w * h;
  std::vector<int> count(n);
  std::vector<short> sdata(n);
  for (int i = 0; i < h; i++)
    for (int j = 0; j < w; j++) {
      count[(size_t)i * w + j] = mask[(size_t)i * mskrowsize + j] ? 0 : 0x1000;
      sdata[(size_t)i * w + j] = data[(size_t)i * rowsize + j];
    }
  int split = 1, scale = 2;
  bool again = true;
  while (again && scale < w && scale < h) {
    again = false;
    for (int y0 = 0; y0 < h; y0 += scale)
      for (int x0 = 0; x0 < w; x0 += scale) {
        int ys = (y0 + split > h) ? y0 - scale : y0;
        int xs = (x0 + split > w) ? x0 - scale : x0;
        long long sum = 0, weight = 0;
        bool unfilled = false;
        for (int y = ys; y < y0 + scale && y < h; y += split)
          for (int x = xs; x < x0 + scale && x < w; x += split) {
            int k = count[(size_t)y * w + x];
            if (k > 0) {
              weight += k;
              sum += (long long)k * sdata[(size_t)y * w + x];
            } else if (y >= y0 && x >= x0) {
              unfilled = true;
            }
          }
        const size_t corner = (size_t)y0 * w + x0;
        if (weight == 0) {
          again = true;
          count[corner] = 0;
        } else {
          int a = int(sum / weight);
          if (unfilled)
            for (int y = y0; y < y0 + scale && y < h; y++)
              for (int x = x0; x < x0 + scale && x < w; x++)
                if (count[(size_t)y * w + x] == 0) {
                  data[(size_t)y * rowsize + x] = wrap16(a);
                  count[(size_t)y * w + x] = 1;
                }
          long long c = weight >> 2;
          count[corner] = c > 0x7FFFFFFF ? 0x7FFFFFFF : int(c);
          sdata[corner] = wrap16(a);
        }
      }
    split = scale;
    scale += scale;
  }
}

// The forward transform with the hidden detail coefficients chosen so that
// the visible samples are reproduced (alternating projections per level).
void forward_mask(short *data, int w, int h, int rowsize, int begin, int end,
                  const signed char *msk8, int mskrowsize, int half)
{
  const size_t n = (size_t)w * h;
  std::vector<signed char> smask(n);
  std::vector<short> sdata(n);
  for (int i = 0; i < h; i++)
    for (int j = 0; j < w; j++)
      smask[(size_t)i * w + j] = msk8[(size_t)i * mskrowsize + j];
  int maxiter = 14;
  for (unsigned long long k = n; k; k >>= 1)
    maxiter++;
  // Every step between the transforms works sample by sample on the
  // lattice of a scale: rows y = 0, step, ... in bands on the threads; fn
  // gets a band's rows and returns a figure, the largest is returned.
  ThreadPool &pool = ThreadPool::shared();
  const auto lattice_rows = [&](int step, const std::function<int(int, int)> &fn) {
    const int nrows = (h + step - 1) / step, ncols = (w + step - 1) / step;
    const int grain = std::max(1, band_samples / 4 / std::max(1, ncols));
    const int bands = (nrows + grain - 1) / grain;
    std::vector<int> result(bands, 0);
    pool.parallel_for(bands, 1, [&](int b0, int b1) {
      for (int b = b0; b < b1; b++)
        result[b] = fn(b * grain * step, std::min(h, (b + 1) * grain * step));
    });
    int m = 0;
    for (int r : result)
      m = std::max(m, r);
    return m;
  };
  int eps = 32;
  for (int scale = begin; scale < end; scale += scale) {
    lattice_rows(scale, [&](int y0, int y1) {
      for (int y = y0; y < y1; y += scale)
        for (int x = 0; x < w; x += scale)
          sdata[(size_t)y * w + x] = data[(size_t)y * rowsize + x];
      return 0;
    });
    int maxdelta = 0x3FC0;
    bool first = true;
    for (int iter = 0;; iter++) {
      if (iter >= maxiter) {
        forward_transform(data, w, h, rowsize, scale, end);
        return;
      }
      forward_transform(sdata.data(), w, h, w, scale, scale + scale);
      lattice_rows(scale, [&](int y0, int y1) {
        for (int y = y0; y < y1; y += scale)
          for (int x = 0; x < w; x += scale) {
            size_t k = (size_t)y * w + x;
            if (((y | x) & scale) && smask[k])
              sdata[k] = first ? wrap16((-sdata[k]) >> 1) : 0;
          }
        return 0;
      });
      if (maxdelta <= eps || (half && scale == 1))
        break;
      backward_transform(sdata.data(), w, h, w, scale + scale, scale);
      maxdelta = lattice_rows(scale, [&](int y0, int y1) {
        int most = 0;
        for (int y = y0; y < y1; y += scale)
          for (int x = 0; x < w; x += scale) {
            size_t k = (size_t)y * w + x;
            if (smask[k])
              continue;
            short sample = data[(size_t)y * rowsize + x];
            short delta = wrap16(sample - sdata[k]);
            int ad = delta < 0 ? -delta : delta;
            if (ad > most)
              most = ad;
            sdata[k] = first ? wrap16(sample + (delta >> 1)) : sample;
          }
        return most;
      });
      if (maxdelta <= eps && first) {
        maxdelta = 0x3FC0;
        first = false;
      }
    }
    const int s2 = scale + scale;
    lattice_rows(scale, [&](int y0, int y1) {
      for (int y = y0; y < y1; y += scale)
        for (int x = 0; x < w; x += scale)
          data[(size_t)y * rowsize + x] = sdata[(size_t)y * w + x];
      return 0;
    });
    // Each kept cell of the coarser lattice reads only cells that no other
    // one writes.
    lattice_rows(s2, [&](int y0, int y1) {
      for (int y = y0; y < y1; y += s2) {
        int ym = y == 0 ? 0 : y - scale;
        int yp = y + scale < h ? y + scale : ym;
        for (int x = 0; x < w; x += s2) {
          size_t k = (size_t)y * w + x;
          bool keep = smask[k] && smask[(size_t)ym * w + x] && smask[(size_t)yp * w + x] &&
                      (x - scale < 0 || smask[k - scale]) && (x + scale >= w || smask[k + scale]);
          if (!keep)
            smask[k] = 0;
        }
      }
      return 0;
    });
    eps >>= 1;
  }
}

const int initial_thresholds[16] = {1 << 16, 1 << 17, 1 << 17, 1 << 18, 1 << 18, 1 << 18,
                                    1 << 19, 1 << 19, 1 << 19, 1 << 20, 1 << 20, 1 << 20,
                                    1 << 21, 1 << 20, 1 << 20, 1 << 21};

const float band_norms[16] = {2627.98901f, 183.289307f, 183.295898f, 51.1469002f,
                              45.8334389f, 45.8346214f, 12.7922497f, 11.4967098f,
                              11.4971199f, 3.21888804f, 2.99928093f, 2.99947596f,
                              0.873316169f, 1.07445097f, 1.07451105f, 0.428931803f};

inline bool in_range(int t) { return t >= 1 && t <= 0x7FFF; }

// Bit i set where |p[i]| >= t[i], for 1 <= t[i] <= 0x7FFF.
inline unsigned at_least_mask(const short *p, const short *t)
{
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  __m128i half[2];
  for (int h = 0; h < 2; h++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8 * h));
    const __m128i sign = _mm_srai_epi16(v, 15);
    // |v| as an unsigned 16-bit value (0x8000 for -32768).
    const __m128i mag = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
    const __m128i lim = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + 8 * h));
    half[h] = _mm_cmpeq_epi16(_mm_subs_epu16(lim, mag), zero);
  }
  return (unsigned)_mm_movemask_epi8(_mm_packs_epi16(half[0], half[1])) & 0xFFFFu;
#else
  unsigned m = 0;
  for (int i = 0; i < 16; i++) {
    const int v = p[i] < 0 ? -p[i] : p[i];
    m |= (unsigned)(v >= t[i]) << i;
  }
  return m;
#endif
}

// The context of the decision on bucket b (of a band above 0): how many of
// the four coefficients of its parent bucket are not zero, at most 3.
inline int parent_context(short *const *parents, int b)
{
  const short *pp = parents ? parents[b >> 2] : 0;
  if (!pp)
    return 0;
  pp += (4 * b) & 15;
  const int c = (pp[0] != 0) + (pp[1] != 0) + (pp[2] != 0);
  return c <= 2 ? c + (pp[3] != 0) : c;
}

// Set bits of a 16-bit mask (no popcount instruction in the baseline).
inline int count_bits(unsigned m)
{
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0F0Fu;
  return int((m + (m >> 8)) & 0x1Fu);
}

// Bit i set where p[i] != 0, for the 16 coefficients of a bucket.
inline unsigned nonzero_mask(const short *p)
{
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), zero);
  const __m128i hi =
      _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8)), zero);
  return ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(lo, hi)) & 0xFFFFu;
#else
  unsigned m = 0;
  for (int i = 0; i < 16; i++)
    m |= (unsigned)(p[i] != 0) << i;
  return m;
#endif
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
    row_steps(sign, p, w, s, rowsize, r0, r1, buf);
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

// One row of move_lattice.
LUMO_CLONES("default", "avx2")
void move_lattice_row(short *__restrict row, short *__restrict packed, int w, int pw, int s, bool back)
{
  if (s == 2 && back) {
    // The odd samples stored as they are: whole pairs vectorise.
    for (int j = 0; j < w / 2; j++) {
      const short odd = row[2 * j + 1];
      row[2 * j] = packed[j];
      row[2 * j + 1] = odd;
    }
    if (w & 1)
      row[w - 1] = packed[pw - 1];
  } else if (s == 2) {
    for (int j = 0; j < pw; j++)
      packed[j] = row[2 * j];
  } else if (back) {
    for (int j = 0; j < pw; j++)
      row[(size_t)j * s] = packed[j];
  } else {
    for (int j = 0; j < pw; j++)
      packed[j] = row[(size_t)j * s];
  }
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
      move_lattice_row(p + (size_t)i * s * rowsize, q + (size_t)i * pw, w, pw, s, back);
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

namespace {

// A row of a work array after its w samples are in: zeros to the end of the
// row (rowsize samples); with lift, the first horizontal lifting step, done
// while the row is in the cache.
void finish_row(short *row, int w, int rowsize, bool lift, LineBuffers &buf)
{
  std::fill(row + w, row + rowsize, short(0));
  if (lift)
    row_steps(1, row, w, 1, 0, 0, 1, buf);
}

// The forward transform (scales 1 to 16) of n planes of one size, each step
// of a level on all of them in one parallel pass; with rows_done, the
// horizontal step of scale 1 is already done (finish_row).
void forward_planes(short *const *planes, int n, int w, int h, int rowsize, bool rows_done)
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
    const int ncols = (w + s - 1) / s, nrows = (h + s - 1) / s;
    const int grain = std::max(1, band_samples / std::max(1, ncols));
    if (s > 1 || !rows_done)
      each(nrows, grain, [&](short *p, int r0, int r1) {
        LineBuffers buf(ncols);
        row_steps(1, p, w, s, rowsize, r0, r1, buf);
      });
    // Each vertical step changes the rows of one parity from the other's.
    const int s2 = s + s;
    const int nupdate = (h + s2 - 1) / s2, npredict = h > s ? (h - s + s2 - 1) / s2 : 0;
    each(npredict, grain, [&](short *p, int i0, int i1) {
      column_step(1, false, p, w, h, rowsize, s, i0, i1);
    });
    each(nupdate, grain, [&](short *p, int i0, int i1) {
      column_step(1, true, p, w, h, rowsize, s, i0, i1);
    });
  }
}

} // namespace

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

namespace {
// Each level in place.
void backward_levels(short *p, int w, int h, int rowsize, int begin, int end)
{
  for (int s = begin >> 1; s >= std::max(end, 1); s >>= 1) {
    parallel_columns<-1>(p, w, h, rowsize, s);
    parallel_rows<-1>(p, w, h, rowsize, s);
  }
}
} // namespace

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

namespace {
// The coefficients are floats, their products with 8-bit samples and the
// sums of those exact in double: exact as well in integers scaled by 2^30,
// which the samples' levels then are truncated from (toward zero, as the
// cast of the double was).
constexpr double unit30 = 1073741824.0;
constexpr int64_t scaled30(float c) { return (int64_t)(c * unit30); }
constexpr int64_t half30 = int64_t(1) << 29;
inline int trunc30(int64_t x) { return int(x >= 0 ? x >> 30 : -((-x) >> 30)); }
} // namespace

void rgb_to_ycc(const unsigned char *bgr, int w, signed char *__restrict ys,
                signed char *__restrict cbs, signed char *__restrict crs)
{
  constexpr int64_t yr = scaled30(0.304347992f), yg = scaled30(0.608695984f),
                    yb = scaled30(0.0869560018f);
  constexpr int64_t bb = scaled30(0.521739006f), bg = scaled30(0.347826004f),
                    br = scaled30(0.173913002f);
  constexpr int64_t rr = scaled30(0.463768005f), rg = scaled30(0.405797005f),
                    rb = scaled30(0.0579710007f);
  const bool color = cbs && crs;
  for (int j = 0; j < w; j++) {
    const int64_t b = bgr[3 * j], g = bgr[3 * j + 1], r = bgr[3 * j + 2];
    const int y = trunc30(yr * r + yg * g + yb * b + half30);
    ys[j] = (signed char)(color ? y - 128 : 127 - y);
  }
  if (!color)
    return;
  for (int j = 0; j < w; j++) {
    const int64_t b = bgr[3 * j], g = bgr[3 * j + 1], r = bgr[3 * j + 2];
    const int cb = trunc30(bb * b - bg * g - br * r + half30);
    const int cr = trunc30(rr * r - rg * g - rb * b + half30);
    cbs[j] = (signed char)(cb < -128 ? -128 : (cb > 127 ? 127 : cb));
    crs[j] = (signed char)(cr < -128 ? -128 : (cr > 127 ? 127 : cr));
  }
}

// ---------------------------------------------------------------------------
// _IWMap

// The real storage of the pool: requests side by side in zeroed slabs of a
// quarter of a megabyte mapped for the map alone (the chunks are only the
// accounting's). A decoded map grows by thousands of requests while the
// decoding thread waits on each first touch of a page; so once a slab is
// half used, a worker maps the next one and touches its pages meanwhile.
struct _IWMap::PoolSlabs {
  static const size_t SLAB = 256 * 1024;
  std::vector<unsigned char *> list;
  unsigned char *cur = 0, *half = 0, *end = 0;
  unsigned char *spare = 0;
  ThreadPool::Task readying;

  static unsigned char *map_slab()
  {
    void *p = mmap(0, SLAB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 0 : static_cast<unsigned char *>(p);
  }
  ~PoolSlabs()
  {
    drop_spare();
    for (unsigned char *s : list)
      munmap(s, SLAB);
  }
  void drop_spare()
  {
    readying.wait();
    if (spare)
      munmap(spare, SLAB);
    spare = 0;
  }
  // The spare, and the pages of the open slab that nothing uses yet (a
  // worker touched them all).
  void release()
  {
    drop_spare();
#ifdef MADV_DONTNEED
    const uintptr_t page = 4096;
    const uintptr_t b = (reinterpret_cast<uintptr_t>(cur) + page - 1) & ~(page - 1);
    const uintptr_t e = reinterpret_cast<uintptr_t>(end);
    if (b < e)
      madvise(reinterpret_cast<void *>(b), e - b, MADV_DONTNEED);
#endif
  }
  // bytes (at most 16 KB) aligned on align, zeroed, never handed out again.
  void *take(size_t bytes, size_t align)
  {
    uintptr_t at = (reinterpret_cast<uintptr_t>(cur) + align - 1) & ~(uintptr_t)(align - 1);
    if (!cur || at + bytes > reinterpret_cast<uintptr_t>(end)) {
      readying.wait();
      list.reserve(list.size() + 1);
      unsigned char *s = spare ? spare : map_slab();
      spare = 0;
      if (!s)
        throw_memory_error();
      list.push_back(s);
      cur = s;
      half = s + SLAB / 2;
      end = s + SLAB;
      at = reinterpret_cast<uintptr_t>(cur);
    }
    unsigned char *r = reinterpret_cast<unsigned char *>(at);
    cur = r + bytes;
    if (cur >= half && half) {
      half = 0;
      if (ThreadPool::shared().size() > 1)
        readying = ThreadPool::shared().post([this] {
          unsigned char *s = map_slab();
          if (s)
            for (size_t at = 0; at < SLAB; at += 4096)
              reinterpret_cast<volatile unsigned char *>(s)[at] = 0;
          spare = s;
        });
    }
    return r;
  }
};

_IWMap::_IWMap(int w, int h)
    : blocks(0), width(w), height(h), bwidth(0), bheight(0), nblocks(0), dense(0),
      dense_buckets(0), slabs(0), pool_top(4080), nchunks(0), dense_tables(0)
{
  if (w < 0 || h < 0 || w > 0xFFFF || h > 0xFFFF)
    G_THROW("(_IWMap::_IWMap) Illegal plane size");
  bwidth = (w + 31) & ~31;
  bheight = (h + 31) & ~31;
  nblocks = int(((long long)bwidth * bheight) >> 10);
  blocks = static_cast<Block *>(calloc(nblocks ? nblocks : 1, sizeof(Block)));
  if (!blocks)
    throw_memory_error();
}

_IWMap::~_IWMap()
{
  delete slabs;
  free(dense);
  free(dense_tables);
  free(blocks);
}

void *_IWMap::pool_alloc(int cells, int bytes, int align)
{
  // A request larger than a chunk could never be served from one.
  if (cells < 0 || cells > 4080)
    G_THROW("(_IWMap::alloc) Illegal request size");
  if (pool_top + cells > 4080) {
    pool_top = 0;
    nchunks++;
  }
  pool_top += cells;
  if (!slabs)
    slabs = new PoolSlabs;
  // At most 4 bytes per cell (a table: 8n bytes plus up to 6 of padding for
  // 2n + 2 cells): within a slab.
  return slabs->take((size_t)bytes, (size_t)align);
}

short *_IWMap::alloc_coeffs(int n)
{
  return static_cast<short *>(pool_alloc(n, n * (int)sizeof(short), (int)alignof(short)));
}

short **_IWMap::alloc_table(int n)
{
  return static_cast<short **>(
      pool_alloc(2 * n + 2, n * (int)sizeof(short *), (int)alignof(short *)));
}

short *_IWMap::alloc_bucket(Block &blk, int b)
{
  short **&t = blk.tables[b >> 4];
  if (!t)
    t = alloc_table(16);
  short *&pb = t[b & 15];
  if (!pb)
    pb = alloc_coeffs(16);
  return pb;
}

void _IWMap::release_spare()
{
  if (slabs)
    slabs->release();
}

int _IWMap::get_memory_usage() const { return 32 + 16 * nblocks + 8164 * nchunks; }

int _IWMap::count_buckets() const
{
  int n = 0;
  for (int k = 0; k < nblocks; k++)
    for (int t = 0; t < 4; t++)
      if (blocks[k].tables[t])
        for (int i = 0; i < 16; i++)
          if (blocks[k].tables[t][i])
            n++;
  return n;
}

void _IWMap::create(const signed char *img8, int rowsize, const signed char *msk8, int mskrowsize,
                    int half, int nbuckets)
{
  WorkArray data(alloc_plane((size_t)bwidth * bheight));
  short *d = data.get();
  ThreadPool::shared().parallel_for(bheight, std::max(1, band_samples / std::max(1, bwidth)),
                                    [&](int r0, int r1) {
    LineBuffers buf(width);
    for (int r = r0; r < r1; r++) {
      short *__restrict out = d + (size_t)r * bwidth;
      if (r < height) {
        const signed char *__restrict in = img8 + (size_t)r * rowsize;
        for (int c = 0; c < width; c++)
          out[c] = short(in[c] * 64);
      }
      finish_row(out, r < height ? width : 0, bwidth, !msk8, buf);
    }
  });
  if (msk8) {
    interpolate_mask(d, width, height, bwidth, msk8, mskrowsize);
    forward_mask(d, width, height, bwidth, 1, 32, msk8, mskrowsize, half);
  } else {
    forward_planes(&d, 1, width, height, bwidth, true);
  }
  allocate_dense(nbuckets);
  ThreadPool::shared().parallel_for(nblocks, 64, [&](int k0, int k1) { store_blocks(d, k0, k1); });
}

void _IWMap::allocate_dense(int nbuckets, short *storage)
{
  free(dense);
  free(dense_tables);
  dense = 0;
  dense_tables = 0;
  dense_buckets = std::max(0, std::min(64, nbuckets));
  dense = storage ? storage : alloc_plane((size_t)nblocks * dense_buckets * 16);
  dense_tables = static_cast<short **>(malloc(std::max<size_t>(1, (size_t)nblocks * 64) * sizeof(short *)));
  if (!dense_tables)
    throw_memory_error();
  // The memory figure stays that of the pool chunks which the tables and
  // all 64 buckets of every block, taken in order, would fill.
  // A block's requests depend only on where the chunk stands: each start
  // is worked out once.
  std::vector<int> next_top(4081, -1), opened(4081, 0);
  int top = pool_top;
  for (int k = 0; k < nblocks; k++) {
    if (next_top[top] < 0) {
      int t = top, n = 0;
      const auto take = [&](int cells) {
        if (t + cells > 4080) {
          t = 0;
          n++;
        }
        t += cells;
      };
      for (int b = 0; b < 64; b++) {
        if (b % 16 == 0)
          take(2 * 16 + 2);
        take(16);
      }
      next_top[top] = t;
      opened[top] = n;
    }
    nchunks += opened[top];
    top = next_top[top];
  }
  // Whatever is allocated later opens a chunk of its own.
  pool_top = 4080;
}

void _IWMap::store_blocks(const short *work, int k0, int k1)
{
  const int bcols = bwidth >> 5;
  for (int k = k0; k < k1; k++) {
    const short *src = work + (size_t)(k / bcols) * 32 * bwidth + (k % bcols) * 32;
    short **t = dense_tables + (size_t)k * 64;
    for (int b = 0; b < 64; b++) {
      if (b >= dense_buckets) {
        t[b] = 0;
        continue;
      }
      short *pb = dense + dense_offset(b, k, nblocks);
      for (int i = 0; i < 16; i++) {
        const int pos = zigzag_position[16 * b + i];
        pb[i] = src[(size_t)(pos >> 5) * bwidth + (pos & 31)];
      }
      t[b] = pb;
    }
    for (int n = 0; n < 4; n++)
      blocks[k].tables[n] = 16 * n < dense_buckets ? t + 16 * n : 0;
  }
}

namespace {
LUMO_CLONES("default", "avx2")
void clamp_row(const short *__restrict row, signed char *__restrict out, int w, int pixsep)
{
  if (pixsep == 1)
    for (int j = 0; j < w; j++)
      out[j] = (signed char)clamp8(row[j]);
  else
    for (int j = 0; j < w; j++)
      out[(size_t)j * pixsep] = (signed char)clamp8(row[j]);
}

// Rows of samples scaled back to 8 bits: out[i * rowsize + j * pixsep] from
// rows[i * rowstride + j].
void clamp_rows(const short *rows, int rowstride, int w, int h, signed char *out, int rowsize,
                int pixsep)
{
  ThreadPool::shared().parallel_for(h, std::max(1, band_samples / std::max(1, w)),
                                    [&](int i0, int i1) {
    for (int i = i0; i < i1; i++)
      clamp_row(rows + (size_t)i * rowstride, out + (size_t)i * rowsize, w, pixsep);
  });
}
} // namespace

namespace {
// Where coefficient n of a block's first 16 buckets (even rows and columns)
// lands in a half-size 16 x 16 block.
constexpr std::array<short, 256> make_half_position()
{
  std::array<short, 256> t{};
  for (int n = 0; n < 256; n++) {
    const int pos = zigzag_position[n];
    t[n] = short((pos >> 6) * 16 + ((pos & 31) >> 1));
  }
  return t;
}
constexpr std::array<short, 256> half_position = make_half_position();
} // namespace

_IWMap::Scratch::~Scratch() { free(p); }

void _IWMap::Scratch::swap(Scratch &other)
{
  std::swap(p, other.p);
  std::swap(size, other.size);
}

short *_IWMap::Scratch::cells(size_t n)
{
  if (n > size) {
    free(p);
    p = 0;
    size = 0;
    // From a megabyte on: the threads that start on a plane of a small
    // image take one fault for it instead of hundreds.
    p = alloc_plane(n, size_t(1) << 20);
    size = n;
    // One thread per large page takes its fault: threads that start on the
    // same one would each clear a page of their own for it.
    const size_t huge_cells = (size_t(1) << 21) / sizeof(short);
    if (n >= huge_cells / 2)
      ThreadPool::shared().parallel_for(int((n + huge_cells - 1) / huge_cells), 1, [&](int k0, int k1) {
        for (int k = k0; k < k1; k++)
          p[(size_t)k * huge_cells] = 0;
      });
  }
  return p;
}

namespace {
// A large plane's coarser levels stay in place: packing them would take a
// third more memory at the peak of a large rendering.
bool packs_levels(const _IWMap &m) { return (size_t)m.bwidth * m.bheight <= side_by_side_cells; }
} // namespace

size_t _IWMap::image_cells(int fast) const
{
  const int sh = fast ? 1 : 0;
  const int lw = (width + sh) >> sh, lh = (height + sh) >> sh;
  const size_t room = packs_levels(*this) ? backward_transform_room(lw, lh, 32 >> sh, 1) : 0;
  return (size_t)(bwidth >> sh) * (bheight >> sh) + room;
}

void _IWMap::image(signed char *img8, int rowsize, int pixsep, int fast)
{
  Scratch work;
  image(img8, rowsize, pixsep, fast, work);
}

void _IWMap::image(signed char *img8, int rowsize, int pixsep, int fast, Scratch &work)
{
  // Without the finest level only the samples of even rows and columns are
  // made, each standing for its 2 x 2 square: they are reconstructed on a
  // half-size lattice, where the transform takes the same steps.
  const int sh = fast ? 1 : 0, side = 32 >> sh;
  const int ww = bwidth >> sh, wh = bheight >> sh;
  const int lw = (width + sh) >> sh, lh = (height + sh) >> sh;
  // Every cell is written below (the blocks tile the lattice), each row of
  // blocks first by the thread that works on it.
  short *d = work.cells(image_cells(fast));
  const int bcols = bwidth >> 5;
  ThreadPool::shared().parallel_for(bheight >> 5, 1, [&](int r0, int r1) {
    short block[1024];
    for (int k = r0 * bcols; k < r1 * bcols; k++) {
      short *dst = d + (size_t)(k / bcols) * side * ww + (k % bcols) * side;
      const Block &blk = blocks[k];
      memset(block, 0, sizeof(short) * side * side);
      for (int t = 0; t < (fast ? 1 : 4); t++) {
        short **tab = blk.tables[t];
        if (!tab)
          continue;
        for (int j = 0; j < 16; j++) {
          const short *pb = tab[j];
          if (!pb)
            continue;
          const short *zz = fast ? &half_position[16 * j] : &zigzag_position[(16 * t + j) * 16];
          for (int i = 0; i < 16; i++)
            block[zz[i]] = pb[i];
        }
      }
      for (int r = 0; r < side; r++)
        memcpy(dst + (size_t)r * ww, block + side * r, sizeof(short) * side);
    }
  });
  if (packs_levels(*this))
    backward_transform(d, lw, lh, ww, side, 1, d + (size_t)ww * wh);
  else
    backward_levels(d, lw, lh, ww, side, 1);
  if (!fast) {
    clamp_rows(d, ww, width, height, img8, rowsize, pixsep);
    return;
  }
  ThreadPool::shared().parallel_for(height, std::max(1, band_samples / std::max(1, width)),
                                    [&](int i0, int i1) {
    for (int i = i0; i < i1; i++) {
      const short *__restrict row = d + (size_t)(i >> 1) * ww;
      signed char *__restrict out = img8 + (size_t)i * rowsize;
      for (int j = 0; j < width; j++)
        out[(size_t)j * pixsep] = (signed char)clamp8(row[j >> 1]);
    }
  });
}

int _IWMap::check_image(int subsample, const GRect &rect) const
{
  int nlevel = 0;
  while (nlevel < 5 && (32 >> nlevel) > subsample)
    nlevel++;
  if (subsample != (32 >> nlevel))
    G_THROW("(IWMap::image) Unsupported subsampling factor");
  if (rect.is_empty())
    G_THROW("(IWMap::image) Rectangle is empty");
  const int dw = (width + subsample - 1) / subsample;
  const int dh = (height + subsample - 1) / subsample;
  if (rect.xmin < 0 || rect.ymin < 0 || rect.xmax > dw || rect.ymax > dh)
    G_THROW("(IWMap::image) Rectangle is out of bounds");
  return nlevel;
}

void _IWMap::image(int subsample, const GRect &rect, signed char *img8, int rowsize, int pixsep,
                   int fast)
{
  Scratch work;
  image(subsample, rect, img8, rowsize, pixsep, fast, work);
}

void _IWMap::image(int subsample, const GRect &rect, signed char *img8, int rowsize, int pixsep,
                   int fast, Scratch &scratch)
{
  const int nlevel = check_image(subsample, rect);
  // The whole plane at full resolution: the rectangle's steps are those of
  // the whole form.
  if (subsample == 1 && rect == GRect(0, 0, width, height)) {
    image(img8, rowsize, pixsep, fast, scratch);
    return;
  }
  const int boxsize = 1 << nlevel;
  const int dw = (width + subsample - 1) / subsample;
  const int dh = (height + subsample - 1) / subsample;
  const GRect plane(0, 0, dw, dh);

  GRect needed[8], recomp[8];
  needed[nlevel] = rect;
  recomp[nlevel] = rect;
  for (int i = nlevel - 1, r = 1; i >= 0; i--) {
    needed[i] = recomp[i + 1];
    needed[i].inflate(3 * r, 3 * r);
    needed[i].intersect(needed[i], plane);
    r += r;
    recomp[i] = needed[i];
    recomp[i].xmin = (recomp[i].xmin + r - 1) & ~(r - 1);
    recomp[i].ymin = (recomp[i].ymin + r - 1) & ~(r - 1);
    recomp[i].xmax &= ~(r - 1);
    recomp[i].ymax &= ~(r - 1);
  }

  GRect work;
  work.xmin = needed[0].xmin & ~(boxsize - 1);
  work.ymin = needed[0].ymin & ~(boxsize - 1);
  work.xmax = ((needed[0].xmax - 1) & ~(boxsize - 1)) + boxsize;
  work.ymax = ((needed[0].ymax - 1) & ~(boxsize - 1)) + boxsize;
  const int dataw = work.width();
  const int datah = work.height();
  WorkArray data(alloc_work((size_t)dataw * datah, true));
  short *d = data.get();

  const int bcols = bwidth >> 5;
  short block[1024];
  for (int by = work.ymin; by < work.ymax; by += boxsize)
    for (int bx = work.xmin; bx < work.xmax; bx += boxsize) {
      int mlevel = nlevel;
      if (nlevel > 2 && (bx + 31 < needed[2].xmin || bx > needed[2].xmax ||
                         by + 31 < needed[2].ymin || by > needed[2].ymax))
        mlevel = 2;
      const int nbuckets = ((1 << (2 * mlevel)) + 15) >> 4;
      const Block &blk = blocks[(by / boxsize) * bcols + bx / boxsize];
      memset(block, 0, sizeof(block));
      for (int b = 0; b < nbuckets; b++) {
        const short *pb = blk.bucket(b);
        if (!pb)
          continue;
        for (int i = 0; i < 16; i++)
          block[zigzag_position[16 * b + i]] = pb[i];
      }
      const int step = 1 << (nlevel - mlevel);
      const int sstep = 32 >> mlevel;
      for (int u = 0; u < boxsize; u += step) {
        short *row = d + (size_t)(by - work.ymin + u) * dataw + (bx - work.xmin);
        const short *src = block + (u / step) * sstep * 32;
        for (int v = 0; v < boxsize; v += step)
          row[v] = src[(v / step) * sstep];
      }
    }

  for (int i = 0, r = boxsize; i < nlevel; i++) {
    GRect comp = needed[i];
    comp.xmin &= ~(r - 1);
    comp.ymin &= ~(r - 1);
    comp.translate(-work.xmin, -work.ymin);
    if (fast && i >= 4) {
      for (int y = comp.ymin; y < comp.ymax; y += 2) {
        short *r0 = d + (size_t)y * dataw;
        short *r1 = r0 + dataw;
        for (int x = comp.xmin; x < comp.xmax; x += 2)
          r0[x + 1] = r1[x] = r1[x + 1] = r0[x];
      }
      break;
    }
    backward_transform(d + (size_t)comp.ymin * dataw + comp.xmin, comp.width(), comp.height(),
                       dataw, r, r >> 1);
    r >>= 1;
  }

  clamp_rows(d + (size_t)(rect.ymin - work.ymin) * dataw + (rect.xmin - work.xmin), dataw,
             rect.width(), rect.height(), img8, rowsize, pixsep);
}

// ---------------------------------------------------------------------------
// _IWCodec

const int _IWCodec::band_buckets[10][2] = {{0, 1},  {1, 1},  {2, 1},  {3, 1},  {4, 4},
                                           {8, 4},  {12, 4}, {16, 16}, {32, 16}, {48, 16}};

_IWCodec::_IWCodec(_IWMap &m, int enc)
    : map(m), coded_map(0), encoding(enc), band(0), plane(1), ctx_refine(0), ctx_band(0),
      source(0), source_buckets(0), coded(0), coded_tables(0)
{
  for (int i = 0; i < 4; i++)
    lo_thres[i] = initial_thresholds[i];
  for (int i = 4; i < 8; i++)
    lo_thres[i] = initial_thresholds[4];
  for (int i = 8; i < 12; i++)
    lo_thres[i] = initial_thresholds[5];
  for (int i = 12; i < 16; i++)
    lo_thres[i] = initial_thresholds[6];
  band_thres[0] = 0;
  for (int i = 1; i < 10; i++)
    band_thres[i] = initial_thresholds[i + 6];
  while (lo_thres[0] > 0x7FFF) {
    for (int i = 0; i < 16; i++)
      lo_thres[i] >>= 1;
    for (int i = 0; i < 10; i++)
      band_thres[i] >>= 1;
  }
  memset(coef_state, 0, sizeof(coef_state));
  memset(bucket_state, 0, sizeof(bucket_state));
  memset(ctx_start, 0, sizeof(ctx_start));
  memset(ctx_bucket, 0, sizeof(ctx_bucket));
  if (encoding) {
    coded_map = new _IWMap(map.width, map.height);
    const int nb = map.nblocks;
    if (map.dense) {
      source = map.dense;
      source_buckets = map.dense_buckets;
    } else {
      source_copy.assign((size_t)nb * 1024, 0);
      for (int k = 0; k < nb; k++)
        for (int b = 0; b < 64; b++)
          if (const short *pb = map.blocks[k].bucket(b))
            memcpy(&source_copy[_IWMap::dense_offset(b, k, nb)], pb, 16 * sizeof(short));
      source = source_copy.data();
      source_buckets = 64;
    }
    // Zero pages until a bucket is coded: most of the fine bands never are.
    coded = static_cast<short *>(calloc(std::max<size_t>(1, (size_t)nb * source_buckets * 16), sizeof(short)));
    coded_tables = static_cast<short **>(calloc(std::max<size_t>(1, (size_t)nb * 64), sizeof(short *)));
    if (!coded || !coded_tables) {
      free(coded);
      free(coded_tables);
      delete coded_map;
      throw_memory_error();
    }
    present.assign(nb, 0);
  }
}

_IWCodec::~_IWCodec()
{
  delete coded_map;
  free(coded);
  free(coded_tables);
}

int _IWCodec::halve_thresholds()
{
  int any = 0;
  for (int i = 0; i < 16; i++) {
    lo_thres[i] >>= 1;
    any |= lo_thres[i];
  }
  for (int i = 0; i < 10; i++) {
    band_thres[i] >>= 1;
    any |= band_thres[i];
  }
  return any != 0;
}

bool _IWCodec::next_slice_codes() const
{
  if (plane < 0)
    return false;
  if (band != 0)
    return in_range(band_thres[band]);
  for (int i = 0; i < 16; i++)
    if (in_range(lo_thres[i]))
      return true;
  return false;
}

uint64_t _IWCodec::next_slice_work() const
{
  return next_slice_codes() ? (uint64_t)map.nblocks * band_buckets[band][1] : 0;
}

bool _IWCodec::is_empty_slice()
{
  if (band == 0) {
    for (int i = 0; i < 16; i++)
      coef_state[i] = in_range(lo_thres[i]) ? 0 : SKIPPED;
    return !next_slice_codes();
  }
  if (!in_range(band_thres[band]))
    return true;
  memset(coef_state, 0, 16 * band_buckets[band][1]);
  return false;
}

int _IWCodec::code_slice(ZPCodec &zp)
{
  if (plane < 0)
    return 0;
  if (!is_empty_slice()) {
    if (encoding) {
      record_blocks(0, map.nblocks, log);
      emit(zp, log);
      log.clear();
    } else {
      decode_blocks(zp, band_buckets[band][0], band_buckets[band][1]);
    }
  }
  return next_band();
}

bool _IWCodec::begin_slice()
{
  assert(encoding);
  return plane >= 0 && !is_empty_slice();
}

int _IWCodec::end_slice() { return plane < 0 ? 0 : next_band(); }

void _IWCodec::emit(ZPCodec &zp, const std::vector<unsigned char> &decisions)
{
  // The contexts in one array indexed by the recorded numbers, so that a
  // decision needs no branch to find its context.
  static_assert(sizeof(ctx_start) == 32 && sizeof(ctx_bucket) == CTX_REFINE - 32,
                "the recorded context numbers");
  ZPContext ctx[128];
  memcpy(ctx, ctx_start, 32);
  memcpy(ctx + 32, ctx_bucket, 80);
  ctx[CTX_REFINE] = ctx_refine;
  ctx[CTX_BAND] = ctx_band;
  {
    ZPEncoder e(zp);
    for (const unsigned char c : decisions) {
      const int n = c & 0x7F, bit = c >> 7;
      if (n == CTX_RAW)
        e.encode_raw_iw(bit);
      else
        e.encode_bit(bit, ctx[n]);
    }
  }
  memcpy(ctx_start, ctx, 32);
  memcpy(ctx_bucket, ctx + 32, 80);
  ctx_refine = ctx[CTX_REFINE];
  ctx_band = ctx[CTX_BAND];
}

int _IWCodec::next_band()
{
  if (++band <= 9)
    return 1;
  band = 0;
  plane++;
  if (!halve_thresholds()) {
    plane = -1;
    return 0;
  }
  return 1;
}

void _IWCodec::decode_blocks(ZPCodec &zp, int fbucket, int nbucket)
{
  // The states of a bucket's coefficients are two 16-bit masks, significant
  // and undecided, and everything the loops read lives in locals: the slow
  // path of a decision is a call the compiler must take for a write to any
  // memory.
  const int band = this->band;
  const int table = fbucket >> 4, first = fbucket & 15;
  int thres[16], value[16];
  unsigned live = 0;
  for (int i = 0; i < 16; i++) {
    const int t = band == 0 ? lo_thres[i] : band_thres[band];
    thres[i] = t;
    value[i] = t + (t >> 1) - (t >> 3);
    if (band != 0 || in_range(t))
      live |= 1u << i;
  }
  ZPContext *const start = ctx_start;
  ZPContext *const bucket_ctx = ctx_bucket[band];
  _IWMap::Block *const blocks = map.blocks;
  const int nblocks = map.nblocks;
  unsigned sig[16], und[16];
  // The parents of the band's buckets: buckets pfirst, ... of the block.
  const int pfirst = fbucket >> 2, pcount = (nbucket + 3) >> 2;
  static const unsigned char capped_count[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 3};

  ZPDecoder d(zp);
  for (int k = 0; k < nblocks; k++) {
    _IWMap::Block &blk = blocks[k];
    // Each band's buckets lie in one table: none there, none coded yet.
    short **tab = blk.tables[table];
    unsigned anysig = 0, anyund = 0;
    bool newly;
    if (!tab) {
      // Band decision of a block where nothing is known yet.
      if (nbucket == 16 && !d.decode_bit(ctx_band))
        continue;
      for (int j = 0; j < nbucket; j++) {
        sig[j] = 0;
        und[j] = live;
      }
      newly = true;
    } else {
      for (int j = 0; j < nbucket; j++) {
        const short *pb = tab[first + j];
        const unsigned nz = pb ? nonzero_mask(pb) : 0;
        sig[j] = nz & live;
        und[j] = ~nz & live;
        anysig |= sig[j];
        anyund |= und[j];
      }
      // Band decision.
      newly = nbucket < 16 || anysig;
      if (!newly && anyund)
        newly = d.decode_bit(ctx_band);
    }

    if (newly) {
      // Bucket decisions, in the context of the parent bucket's coefficients
      // (parent_context), from the masks of the band's parent buckets.
      unsigned pmask[4] = {0, 0, 0, 0};
      if (short **const parents = band > 0 ? blk.tables[0] : 0)
        for (int q = 0; q < pcount; q++)
          if (const short *pp = parents[pfirst + q])
            pmask[q] = nonzero_mask(pp);
      const int base = anysig ? 4 : 0;
      unsigned fresh = 0;
      for (int j = 0; j < nbucket; j++) {
        if (!und[j])
          continue;
        const int b = fbucket + j;
        const int n = base + capped_count[(pmask[(b >> 2) - pfirst] >> ((4 * b) & 15)) & 15];
        if (d.decode_bit(bucket_ctx[n]))
          fresh |= 1u << j;
      }

      // Coefficient decisions.
      while (fresh) {
        const int j = __builtin_ctz(fresh);
        fresh &= fresh - 1;
        short *pb = tab ? tab[first + j] : 0;
        if (!pb) {
          pb = map.alloc_bucket(blk, fbucket + j);
          tab = blk.tables[table];
        }
        ZPContext *const ctx = start + (sig[j] ? 8 : 0);
        unsigned m = und[j];
        int r = count_bits(m);
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          if (d.decode_bit(ctx[r < 7 ? r : 7])) {
            pb[i] = wrap16(d.decode_raw_iw() ? -value[i] : value[i]);
            r = 0;
          } else if (r > 0) {
            r--;
          }
        }
      }
    }

    // Refinement of the coefficients significant before this slice.
    if (anysig) {
      for (int j = 0; j < nbucket; j++) {
        unsigned m = sig[j];
        if (!m)
          continue;
        short *pb = tab[first + j];
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          const int t = thres[i];
          const int orig = pb[i];
          int c = orig < 0 ? -orig : orig;
          int bit;
          if (c <= 3 * t) {
            c += t >> 2;
            bit = d.decode_bit(ctx_refine);
          } else {
            bit = d.decode_raw_iw();
          }
          if (bit)
            c += t >> 1;
          else
            c = c - t + (t >> 1);
          pb[i] = wrap16(orig > 0 ? c : -c);
        }
      }
    }
  }
}

void _IWCodec::record_blocks(int k0, int k1, std::vector<unsigned char> &out)
{
  const int fbucket = band_buckets[band][0], nbucket = band_buckets[band][1];
  // As decode_blocks: the states as masks, the coder's decisions taken from
  // the coefficients against the threshold and the coded map so far.
  const int band = this->band;
  int thres[16];
  short limit[16];
  unsigned live = 0;
  for (int i = 0; i < 16; i++) {
    const int t = band == 0 ? lo_thres[i] : band_thres[band];
    thres[i] = t;
    if (band != 0 || in_range(t))
      live |= 1u << i;
    limit[i] = short(in_range(t) ? t : 1);
  }
  // The decisions go to out as context numbers (see emit).
  const auto put = [&out](int ctx, int bit) { out.push_back((unsigned char)(ctx | (bit << 7))); };
  const int bucket_ctx = 32 + 8 * band;
  unsigned sig[16], und[16], big[16];
  const int nblocks = map.nblocks;
  // An absent bucket reads as zeros: nothing in it is ever coded.
  const bool absent = fbucket >= source_buckets;
  const size_t start = _IWMap::dense_offset(fbucket, 0, nblocks);
  const unsigned bands_mask = (1u << nbucket) - 1;

  for (int k = k0; k < k1; k++) {
    const size_t off = start + (size_t)k * nbucket * 16;
    const short *src = source + off;
    short *cod = coded + off;
    const unsigned had = unsigned(present[k] >> fbucket) & bands_mask;
    unsigned anysig = 0, anyund = 0, anybig = 0;
    for (int j = 0; j < nbucket; j++) {
      if (absent) {
        sig[j] = big[j] = 0;
        und[j] = live;
      } else {
        const unsigned nz = (had >> j) & 1 ? nonzero_mask(cod + 16 * j) : 0;
        sig[j] = nz & live;
        und[j] = ~nz & live;
        big[j] = at_least_mask(src + 16 * j, limit) & und[j];
      }
      anysig |= sig[j];
      anyund |= und[j];
      anybig |= big[j];
    }

    bool newly = nbucket < 16 || anysig;
    if (!newly && anyund) {
      newly = anybig != 0;
      put(CTX_BAND, newly ? 1 : 0);
    }

    if (newly) {
      // The coded buckets of the coarse bands, for the contexts.
      short *parents[16];
      if (band > 0)
        for (int b = 0; b < 16; b++)
          parents[b] = (present[k] >> b) & 1 ? coded + _IWMap::dense_offset(b, k, nblocks) : 0;
      const int base = anysig ? 4 : 0;
      for (int j = 0; j < nbucket; j++) {
        if (!und[j])
          continue;
        const int n = base + (band > 0 ? parent_context(parents, fbucket + j) : 0);
        put(bucket_ctx + n, big[j] ? 1 : 0);
      }

      for (int j = 0; j < nbucket; j++) {
        if (!big[j])
          continue;
        const short *pb = src + 16 * j;
        short *cb = cod + 16 * j;
        if (!((had >> j) & 1)) {
          // Coded from now on: the coded map shows the bucket.
          const int b = fbucket + j;
          present[k] |= uint64_t(1) << b;
          short **t = coded_tables + (size_t)k * 64;
          t[b] = cb;
          coded_map->blocks[k].tables[b >> 4] = t + (b & ~15);
        }
        const int ctx = sig[j] ? 8 : 0;
        unsigned m = und[j];
        int r = count_bits(m);
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          const int bit = (big[j] >> i) & 1;
          put(ctx + (r < 7 ? r : 7), bit);
          if (bit) {
            put(CTX_RAW, pb[i] < 0 ? 1 : 0);
            cb[i] = wrap16(thres[i] + (thres[i] >> 1));
            r = 0;
          } else if (r > 0) {
            r--;
          }
        }
      }
    }

    if (anysig) {
      for (int j = 0; j < nbucket; j++) {
        unsigned m = sig[j];
        if (!m)
          continue;
        const short *pb = src + 16 * j;
        short *cb = cod + 16 * j;
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          const int t = thres[i];
          const int v = pb[i] < 0 ? -pb[i] : pb[i];
          int c = cb[i];
          const int bit = (c <= v) ? 1 : 0;
          put(c <= 3 * t ? CTX_REFINE : CTX_RAW, bit);
          if (bit)
            c += t >> 1;
          else
            c = c - t + (t >> 1);
          cb[i] = wrap16(c);
        }
      }
    }
  }
}

float _IWCodec::estimate_decibel(float frac)
{
  if (!encoding || !coded_map)
    G_THROW("Cannot estimate error when decoding");
  float norm_lo[16], norm_hi[10];
  for (int i = 0; i < 4; i++)
    norm_lo[i] = band_norms[i];
  for (int i = 4; i < 8; i++)
    norm_lo[i] = band_norms[4];
  for (int i = 8; i < 12; i++)
    norm_lo[i] = band_norms[5];
  for (int i = 12; i < 16; i++)
    norm_lo[i] = band_norms[6];
  norm_hi[0] = 0;
  for (int b = 1; b < 10; b++)
    norm_hi[b] = band_norms[b + 6];
  int bucket_band[64];
  for (int b = 0; b < 10; b++)
    for (int j = 0; j < band_buckets[b][1]; j++)
      bucket_band[band_buckets[b][0] + j] = b;

  const int nb = map.nblocks;
  if (nb <= 0)
    return std::numeric_limits<float>::infinity();
  std::vector<float> xmse(nb);
  ThreadPool::shared().parallel_for(nb, 64, [&](int k0, int k1) {
    for (int k = k0; k < k1; k++) {
      float err = 0;
      for (int b = 0; b < source_buckets; b++) {
        const size_t off = _IWMap::dense_offset(b, k, nb);
        const short *pb = source + off;
        const short *cb = (present[k] >> b) & 1 ? coded + off : 0;
        for (int i = 0; i < 16; i++) {
          const float norm = b == 0 ? norm_lo[i] : norm_hi[bucket_band[b]];
          float delta = float(pb[i]);
          if (cb)
            delta = float(pb[i] < 0 ? -pb[i] : pb[i]) - float(cb[i]);
          err += norm * delta * delta;
        }
      }
      xmse[k] = err / 1024;
    }
  });
  int m = int(floor((1 - frac) * (nb - 1) + 0.5));
  m = m < 0 ? 0 : (m > nb - 1 ? nb - 1 : m);
  std::nth_element(xmse.begin(), xmse.begin() + m, xmse.end());
  long double sum = 0;
  for (int k = m; k < nb; k++)
    sum += xmse[k];
  const long double mean = sum / (nb - m);
  return float(10.0L * logl(266342400.0L / mean) / 2.302585125L);
}

// ---------------------------------------------------------------------------
// Images: shared helpers

struct _IWMessages {
  // The chunk headers, in the order of their checks.
  const char *primary;
  const char *serial;
  const char *secondary;
  const char *incompatible;
  const char *recent;
  const char *tertiary;
  const char *open_for_encoding;
  const char *color_image; // a gray-only class given a color image
  // Encoding.
  const char *no_criterion;
  const char *open_for_decoding;
  const char *empty;
  const char *too_many_chunks;
  const char *dbfrac_range;
};

namespace {

struct ChunkHeader {
  int serial;
  int slices;
  int major;
  int minor;
  int width;
  int height;
  int chroma;
};

void read_chunk_header(ByteStream &bs, int expected_serial, const _IWMessages &msg,
                       ChunkHeader &h)
{
  unsigned char buf[5];
  if (bs.read_fully(buf, 2) != 2)
    G_THROW(msg.primary);
  h.serial = buf[0];
  h.slices = buf[1];
  if (h.serial != expected_serial)
    G_THROW(msg.serial);
  h.major = h.minor = h.width = h.height = h.chroma = 0;
  if (h.serial != 0)
    return;
  if (bs.read_fully(buf, 2) != 2)
    G_THROW(msg.secondary);
  h.major = buf[0];
  h.minor = buf[1];
  if ((h.major & 0x7F) != 1)
    G_THROW(msg.incompatible);
  if (h.minor > 2)
    G_THROW(msg.recent);
  const size_t n = h.minor > 1 ? 5 : 4;
  if (bs.read_fully(buf, n) != n)
    G_THROW(msg.tertiary);
  h.width = (buf[0] << 8) | buf[1];
  h.height = (buf[2] << 8) | buf[3];
  h.chroma = n == 5 ? buf[4] : 0;
}

void write_chunk_header(ByteStream &bs, int serial, int slices, int major, int width, int height,
                        int chroma)
{
  unsigned char buf[9];
  buf[0] = (unsigned char)serial;
  buf[1] = (unsigned char)slices;
  size_t n = 2;
  if (serial == 0) {
    buf[2] = (unsigned char)major;
    buf[3] = 2;
    buf[4] = (unsigned char)(width >> 8);
    buf[5] = (unsigned char)width;
    buf[6] = (unsigned char)(height >> 8);
    buf[7] = (unsigned char)height;
    buf[8] = (unsigned char)chroma;
    n = 9;
  }
  bs.writall(buf, n);
}

int map_percent(const _IWMap *const *maps, int n)
{
  long long buckets = 0, blocks = 0;
  for (int i = 0; i < n; i++)
    if (maps[i]) {
      buckets += maps[i]->count_buckets();
      blocks += maps[i]->nblocks;
    }
  if (blocks == 0)
    return 0;
  return int(100 * buckets / (64 * blocks));
}

// The decisions of one slice of the planes, taken in parallel in ranges of
// blocks (they depend on the maps only), then coded in order.
class SliceParts {
public:
  // Sets up the slice of the given codecs (null: not in this slice).
  void prepare(_IWCodec *y, _IWCodec *cb, _IWCodec *cr)
  {
    codecs[0] = y;
    codecs[1] = cb;
    codecs[2] = cr;
    // The parts keep their logs' storage from slice to slice.
    used = 0;
    for (int c = 0; c < 3; c++)
      if (codecs[c] && codecs[c]->begin_slice()) {
        const int nblocks = codecs[c]->map.nblocks;
        const int range = std::max(64, nblocks / (4 * ThreadPool::shared().size()));
        for (int k = 0; k < nblocks; k += range, used++) {
          if (used == parts.size())
            parts.emplace_back();
          Part &p = parts[used];
          p.codec = c;
          p.k0 = k;
          p.k1 = std::min(nblocks, k + range);
          p.decisions.clear();
        }
      }
  }
  int count() const { return (int)used; }
  void record(int p)
  {
    Part &q = parts[p];
    codecs[q.codec]->record_blocks(q.k0, q.k1, q.decisions);
  }
  // After every part is recorded: on to the next slice; the codecs' results.
  void finish(int flags[3])
  {
    for (int c = 0; c < 3; c++)
      flags[c] = codecs[c] ? codecs[c]->end_slice() : 0;
  }
  // The decisions coded; needs only the codecs' contexts, so the next slice
  // may be recorded meanwhile.
  void emit(ZPCodec &zp) const
  {
    for (size_t p = 0; p < used; p++)
      codecs[parts[p].codec]->emit(zp, parts[p].decisions);
  }

private:
  struct Part {
    int codec = 0, k0 = 0, k1 = 0;
    std::vector<unsigned char> decisions;
  };
  _IWCodec *codecs[3] = {0, 0, 0};
  std::vector<Part> parts;
  size_t used = 0;
};

// The slices of one chunk coded by zp, with the three stopping criteria
// and the one-byte slice count. Returns the running result; n gets the count.
int encode_slices(ZPCodec &zp, const IWEncoderParms &parms,
                  _IWCodec *ycodec, _IWCodec *cbcodec, _IWCodec *crcodec, int chroma_delay,
                  int slices_done, int bytes_done, float dbfrac, int &n)
{
  float estdb = -1.0f;
  int flag = 1;
  n = 0;
  // Whether slice n is to be coded, given what is coded so far.
  const auto wanted = [&] {
    if (parms.target_db > 0 && estdb >= parms.target_db)
      return false;
    if (parms.max_bytes > 0 && (long long)zp.bytes_written() + bytes_done >= parms.max_bytes)
      return false;
    if (parms.max_slices > 0 && n + slices_done >= parms.max_slices)
      return false;
    // The slice count of a chunk is one byte: the rest goes to the next chunk.
    return n < 255;
  };
  SliceParts slices[2];
  const auto prepare = [&](SliceParts &s) {
    const bool chroma = cbcodec && crcodec && chroma_delay <= n + slices_done;
    s.prepare(ycodec, chroma ? cbcodec : 0, chroma ? crcodec : 0);
  };
  ThreadPool &pool = ThreadPool::shared();
  // Records s; with prev, codes prev on one thread meanwhile.
  const auto record = [&](SliceParts &s, const SliceParts *prev) {
    const int first = prev ? 1 : 0;
    pool.parallel_for(s.count() + first, 1, [&](int p0, int p1) {
      for (int p = p0; p < p1; p++)
        if (p < first)
          prev->emit(zp);
        else
          s.record(p - first);
    });
  };
  if (!wanted())
    return flag;
  // Only a byte limit needs the slice coded before the next one is decided.
  const bool overlap = parms.max_bytes <= 0;
  int cur = 0;
  prepare(slices[cur]);
  record(slices[cur], 0);
  for (;;) {
    int flags[3];
    slices[cur].finish(flags);
    flag = flags[0];
    // The estimate reads the coded map as this slice left it.
    if (flag && parms.target_db > 0)
      if (ycodec->band == 0 || estdb >= parms.target_db - 5.0f)
        estdb = ycodec->estimate_decibel(dbfrac);
    flag |= flags[1] | flags[2];
    n++;
    if (!overlap)
      slices[cur].emit(zp);
    if (!flag || !wanted()) {
      if (overlap)
        slices[cur].emit(zp);
      break;
    }
    prepare(slices[1 - cur]);
    record(slices[1 - cur], overlap ? &slices[cur] : 0);
    cur = 1 - cur;
  }
  return flag;
}

// Buckets every block may have visited before the data counts: the first
// slices of an image, whose chunk has barely been read.
const uint64_t free_visits_per_block = 256;
// And every image, however small: a few pixels coded to many slices may
// need next to no bytes, yet each slice visits their block; a million
// visits cost about a millisecond.
const uint64_t free_visits_per_image = 1 << 20;

uint64_t saturating_madd(uint64_t a, uint64_t b, uint64_t c)
{
  if (b && a > (UINT64_MAX - c) / b)
    return UINT64_MAX;
  return a * b + c;
}

// A new image of w x h: refused over the pixel limit, before anything is
// allocated; its work starts from the allowance of its blocks.
void start_work(const DecodeLimits &limits, int w, int h, _IWWork &work)
{
  limits.check_wavelet_pixels("Wavelet image", w, h);
  work = _IWWork();
  const uint64_t blocks = (uint64_t)((w + 31) >> 5) * (uint64_t)((h + 31) >> 5);
  work.allowance = blocks * free_visits_per_block + free_visits_per_image;
}

// Charges a slice before it is walked: a slice visits every block of a plane
// whatever the data holds, so a few bytes declaring a huge plane and many
// slices must not buy that walk again and again.
void charge(_IWWork &work, uint64_t visits, uint64_t bytes, const DecodeLimits &limits)
{
  if (limits.work_per_byte == UINT64_MAX) // no limit: not even the allowance
    return;
  work.done = work.done + visits < work.done ? UINT64_MAX : work.done + visits;
  if (work.done > saturating_madd(limits.work_per_byte, bytes, work.allowance))
    G_THROWF("Wavelet image: %llu bytes of data demand more than %llu units of work per byte "
             "plus %llu per block of 32 x 32 pixels (set LUMO_MAX_WORK to raise the limit)",
             (unsigned long long)bytes, (unsigned long long)limits.work_per_byte,
             (unsigned long long)free_visits_per_block);
}

// The slices of one decoded chunk, up to target or the end of the data; the
// chroma coders (null for a gray image) join once the delay has passed.
void decode_slices(ByteStream &bs, _IWCodec *ycodec, _IWCodec *cbcodec, _IWCodec *crcodec,
                   int chroma_delay, int &slices_done, int target, const DecodeLimits &limits,
                   _IWWork &work)
{
  ZPCodec zp(bs, 0);
  while (slices_done < target) {
    const bool chroma = cbcodec && crcodec && chroma_delay <= slices_done;
    uint64_t visits = ycodec->next_slice_work();
    if (chroma)
      visits += cbcodec->next_slice_work() + crcodec->next_slice_work();
    charge(work, visits, work.bytes + zp.bytes_read(), limits);
    int flag = ycodec->code_slice(zp);
    if (chroma) {
      flag |= cbcodec->code_slice(zp);
      flag |= crcodec->code_slice(zp);
    }
    slices_done++;
    if (!flag)
      break;
  }
  work.bytes += zp.bytes_read();
}

// The mask rows that init hands to the maps (none for an image without
// pixels); false when the mask is not of the image's size.
bool mask_rows(const GBitmap *mask, int w, int h, const signed char *&msk8, int &mskrowsize)
{
  msk8 = 0;
  mskrowsize = 0;
  if (!mask)
    return true;
  if ((int)mask->columns() != w || (int)mask->rows() != h)
    return false;
  if (w > 0 && h > 0) {
    msk8 = reinterpret_cast<const signed char *>((*mask)[0]);
    mskrowsize = mask->row_size();
  }
  return true;
}

// The chunks of an open FORM: of the first maxchunks, those named name (or
// other) go to img, an empty chunk counting as any other; then the end of
// the FORM.
template <class Image>
void decode_form_chunks(Image &img, IFFByteStream &iff, int maxchunks, const char *name,
                        const char *other = 0)
{
  GString chkid;
  int size;
  while (--maxchunks >= 0 && iff.next_chunk(chkid, size)) {
    if (chkid == name || (other && chkid == other))
      img.decode_chunk(iff);
    iff.close_chunk();
  }
  iff.close_chunk();
}

// A FORM of up to nchunks chunks named name, each coded with its own
// parameters; it ends early once the image has no more slices to code.
template <class Image>
void encode_form(Image &img, IFFByteStream &iff, const char *form, const char *name, int nchunks,
                 const IWEncoderParms *parms)
{
  iff.put_chunk(form, 1);
  for (int i = 0; i < nchunks; i++) {
    iff.put_chunk(name);
    int flag = img.encode_chunk(iff, parms[i]);
    iff.close_chunk();
    if (!flag)
      break;
  }
  iff.close_chunk();
}

} // namespace

namespace {
// Pixels [j0, w) of ycc_to_rgb one at a time.
void ycc_to_rgb_tail(const signed char *__restrict ys, const signed char *__restrict cbs,
                     const signed char *__restrict crs, unsigned char *__restrict out, int j0,
                     int w)
{
  for (int j = j0; j < w; j++) {
    const int y = ys[j], cb = cbs[j], cr = crs[j];
    const int t = cr + (cr >> 1);
    const int u = y + 128 - (cb >> 2);
    const int red = y + 128 + t;
    const int green = u - (t >> 1);
    const int blue = u + 2 * cb;
    out[3 * j] = (unsigned char)(blue < 0 ? 0 : (blue > 255 ? 255 : blue));
    out[3 * j + 1] = (unsigned char)(green < 0 ? 0 : (green > 255 ? 255 : green));
    out[3 * j + 2] = (unsigned char)(red < 0 ? 0 : (red > 255 ? 255 : red));
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define LUMO_YCC_SSSE3 1
// The byte shuffles that interleave 16 blue, green and red bytes into 48:
// output vector v takes, for its byte i, byte (16 v + i) / 3 of channel
// (16 v + i) % 3, and 0x80 (zero) from the other two.
struct YccShuffles {
  unsigned char m[3][3][16]; // [vector][channel][byte]
};
constexpr YccShuffles make_ycc_shuffles()
{
  YccShuffles s{};
  for (int v = 0; v < 3; v++)
    for (int c = 0; c < 3; c++)
      for (int i = 0; i < 16; i++) {
        const int k = 16 * v + i;
        s.m[v][c][i] = (unsigned char)(k % 3 == c ? k / 3 : 0x80);
      }
  return s;
}
constexpr YccShuffles ycc_shuffles = make_ycc_shuffles();

// 16 pixels at a time in 16-bit lanes (every value fits), saturated to
// bytes as the clamps do.
__attribute__((target("ssse3"))) int ycc_to_rgb_ssse3(const signed char *ys,
                                                        const signed char *cbs,
                                                        const signed char *crs,
                                                        unsigned char *out, int w)
{
  const __m128i c128 = _mm_set1_epi16(128);
  const __m128i *mk = reinterpret_cast<const __m128i *>(&ycc_shuffles.m[0][0][0]);
  int j = 0;
  for (; j + 16 <= w; j += 16) {
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ys + j));
    const __m128i cb8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cbs + j));
    const __m128i cr8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(crs + j));
    __m128i bgr[3][2];
    for (int h = 0; h < 2; h++) {
      const __m128i y = _mm_srai_epi16(h ? _mm_unpackhi_epi8(y8, y8) : _mm_unpacklo_epi8(y8, y8), 8);
      const __m128i cb =
          _mm_srai_epi16(h ? _mm_unpackhi_epi8(cb8, cb8) : _mm_unpacklo_epi8(cb8, cb8), 8);
      const __m128i cr =
          _mm_srai_epi16(h ? _mm_unpackhi_epi8(cr8, cr8) : _mm_unpacklo_epi8(cr8, cr8), 8);
      const __m128i t = _mm_add_epi16(cr, _mm_srai_epi16(cr, 1));
      const __m128i y1 = _mm_add_epi16(y, c128);
      const __m128i u = _mm_sub_epi16(y1, _mm_srai_epi16(cb, 2));
      bgr[0][h] = _mm_add_epi16(u, _mm_add_epi16(cb, cb));
      bgr[1][h] = _mm_sub_epi16(u, _mm_srai_epi16(t, 1));
      bgr[2][h] = _mm_add_epi16(y1, t);
    }
    __m128i ch[3];
    for (int c = 0; c < 3; c++)
      ch[c] = _mm_packus_epi16(bgr[c][0], bgr[c][1]);
    for (int v = 0; v < 3; v++) {
      const __m128i o = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(ch[0], _mm_loadu_si128(mk + 3 * v)),
                       _mm_shuffle_epi8(ch[1], _mm_loadu_si128(mk + 3 * v + 1))),
          _mm_shuffle_epi8(ch[2], _mm_loadu_si128(mk + 3 * v + 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * j + 16 * v), o);
    }
  }
  return j;
}

bool have_ssse3()
{
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif
} // namespace

void ycc_to_rgb(const signed char *ys, const signed char *cbs, const signed char *crs,
                unsigned char *out, int w)
{
  int j = 0;
#ifdef LUMO_YCC_SSSE3
  if (have_ssse3())
    j = ycc_to_rgb_ssse3(ys, cbs, crs, out, w);
#endif
  ycc_to_rgb_tail(ys, cbs, crs, out, j, w);
}

// ---------------------------------------------------------------------------
// _IWImage: the chunk coding of both image classes

namespace {
#define IW_MESSAGES(C)                                                                             \
  {"(" C "::decode_chunk) Cannot read primary header",                                            \
   "(" C "::decode_chunk) Chunk does not bear expected serial number",                            \
   "(" C "::decode_chunk) Cannot read secondary header",                                          \
   "(" C "::decode_chunk) File has been compressed with an incompatible IWCodec",                 \
   "(" C "::decode_chunk) File has been compressed with a more recent IWCodec",                   \
   "(" C "::decode_chunk) Cannot read tertiary header",                                           \
   "(" C "::decode_chunk) Codec still open for encoding",                                         \
   "(" C "::decode_chunk) File contains a color image\n",                                         \
   "(" C "::encode_chunk) Must specify a stopping criterion",                                     \
   "(" C "::encode_chunk) Codec still open for decoding",                                         \
   "(" C "::encode_chunk) " C " object is empty",                                                 \
   "(" C "::encode_chunk) Too many chunks",                                                       \
   "(" C "::parm_dbfrac) parameter out of range"}
const _IWMessages pixmap_messages = IW_MESSAGES("IWPixmap");
const _IWMessages bitmap_messages = IW_MESSAGES("IWBitmap");
#undef IW_MESSAGES
} // namespace

template <bool chroma>
_IWImage<chroma>::_IWImage()
    : chroma_delay(chroma ? 10 : -1), chroma_half(0), dbfrac(1.0f), ymap(0), cbmap(0), crmap(0),
      ycodec(0), cbcodec(0), crcodec(0), slices_done(0), next_serial(0), bytes_done(0)
{
}

template <bool chroma> _IWImage<chroma>::~_IWImage()
{
  close_codec();
  delete_maps();
}

template <bool chroma> void _IWImage<chroma>::delete_maps()
{
  delete ymap;
  delete cbmap;
  delete crmap;
  ymap = cbmap = crmap = 0;
}

template <bool chroma> void _IWImage<chroma>::close_codec()
{
  for (_IWMap *m : {ymap, cbmap, crmap})
    if (m)
      m->release_spare();
  delete ycodec;
  delete cbcodec;
  delete crcodec;
  ycodec = cbcodec = crcodec = 0;
  slices_done = next_serial = bytes_done = 0;
}

template <bool chroma>
int _IWImage<chroma>::decode_chunk(ByteStream &bs, const _IWMessages &msg)
{
  if (ycodec && ycodec->encoding)
    G_THROW(msg.open_for_encoding);
  if (!ycodec) {
    slices_done = 0;
    next_serial = 0;
    delete_maps();
  }
  ChunkHeader h;
  read_chunk_header(bs, next_serial, msg, h);
  const bool gray = (h.major & 0x80) != 0;
  if (h.serial == 0 && ycodec && (chroma || gray)) {
    // A first chunk that failed in its coded data left the coders open with
    // serial 0 still expected: this first chunk starts the image again.
    close_codec();
    delete_maps();
  }
  const int target = slices_done + h.slices;
  if (h.serial == 0) {
    if (!chroma && !gray)
      G_THROW(msg.color_image);
    int delay = 0, half = 0;
    if (h.minor > 1) {
      delay = h.chroma & 0x7F;
      half = (h.chroma & 0x80) ? 0 : 1;
    }
    if (gray)
      delay = -1;
    assert(!ymap && !cbmap && !crmap && !ycodec && !cbcodec && !crcodec);
    start_work(limits, h.width, h.height, work);
    std::unique_ptr<_IWMap> y(new _IWMap(h.width, h.height)), cb, cr;
    std::unique_ptr<_IWCodec> yc(new _IWCodec(*y, 0)), cbc, crc;
    if (delay >= 0) {
      cb.reset(new _IWMap(h.width, h.height));
      cr.reset(new _IWMap(h.width, h.height));
      cbc.reset(new _IWCodec(*cb, 0));
      crc.reset(new _IWCodec(*cr, 0));
    }
    chroma_delay = delay;
    chroma_half = half;
    ymap = y.release();
    cbmap = cb.release();
    crmap = cr.release();
    ycodec = yc.release();
    cbcodec = cbc.release();
    crcodec = crc.release();
  }
  assert(ymap && ycodec);
  decode_slices(bs, ycodec, cbcodec, crcodec, chroma_delay, slices_done, target, limits, work);
  next_serial++;
  return target;
}

template <bool chroma>
int _IWImage<chroma>::encode_chunk(ByteStream &bs, const IWEncoderParms &parms,
                                   const _IWMessages &msg)
{
  if (parms.max_slices == 0 && parms.max_bytes == 0 && parms.target_db == 0)
    G_THROW(msg.no_criterion);
  if (ycodec && !ycodec->encoding)
    G_THROW(msg.open_for_decoding);
  if (!ymap)
    G_THROW(msg.empty);
  // The serial number is one byte: no reader accepts a 257th chunk.
  if (next_serial > 255)
    G_THROW(msg.too_many_chunks);
  if (!ycodec) {
    slices_done = next_serial = bytes_done = 0;
    // The chroma byte holds the delay in seven bits.
    if (chroma_delay > 0x7F)
      chroma_delay = 0x7F;
    ycodec = new _IWCodec(*ymap, 1);
    if (cbmap && crmap) {
      cbcodec = new _IWCodec(*cbmap, 1);
      crcodec = new _IWCodec(*crmap, 1);
    }
  }
  bytes_done += next_serial == 0 ? 9 : 2;
  MemoryByteStream mem;
  int n = 0, flag;
  {
    ZPCodec zp(mem, 1);
    flag = encode_slices(zp, parms, ycodec, cbcodec, crcodec, chroma_delay, slices_done,
                         bytes_done, dbfrac, n);
  }
  const int major = (cbmap && crmap) ? 0x01 : 0x81;
  const int chroma_byte =
      chroma ? (chroma_half ? 0 : 0x80) | (chroma_delay > 0 ? chroma_delay : 0) : 0;
  write_chunk_header(bs, next_serial, n, major, ymap->width, ymap->height, chroma_byte);
  mem.seek(0);
  bs.copy_from(mem);
  bytes_done += mem.size();
  slices_done += n;
  next_serial++;
  return flag;
}

template <bool chroma> int _IWImage<chroma>::get_percent_memory() const
{
  const _IWMap *maps[3] = {ymap, cbmap, crmap};
  return map_percent(maps, 3);
}

template <bool chroma> void _IWImage<chroma>::set_dbfrac(float frac, const _IWMessages &msg)
{
  if (frac > 0 && frac <= 1)
    dbfrac = frac;
  else
    G_THROW(msg.dbfrac_range);
}

template class _IWImage<true>;
template class _IWImage<false>;

// ---------------------------------------------------------------------------
// IWPixmap

IWPixmap::IWPixmap() {}

IWPixmap::IWPixmap(const GPixmap &pm, const GBitmap *mask, int mode) : IWPixmap()
{
  init(pm, mask, mode);
}

int IWPixmap::get_memory_usage() const
{
  int n = 24;
  if (ymap)
    n += ymap->get_memory_usage();
  if (cbmap)
    n += cbmap->get_memory_usage();
  if (crmap)
    n += crmap->get_memory_usage();
  return n;
}

void IWPixmap::parm_dbfrac(float frac) { set_dbfrac(frac, pixmap_messages); }

int IWPixmap::parm_crcbdelay(int delay)
{
  // The first chunk's header holds the delay: an image being coded keeps it,
  // or its later chunks would no longer follow the reader's schedule.
  if (delay >= 0 && !ycodec)
    chroma_delay = delay;
  return chroma_delay;
}

int IWPixmap::decode_chunk(ByteStream &bs) { return _IWImage::decode_chunk(bs, pixmap_messages); }

void IWPixmap::decode_iff(IFFByteStream &iff, int maxchunks)
{
  if (ycodec)
    G_THROW("(IWPixmap::decode_iff)  Codec has been left open");
  GString chkid;
  iff.get_chunk(chkid);
  if (chkid != "FORM:PM44" && chkid != "FORM:BM44")
    G_THROW("(IWPixmap::decode_iff) File is corrupted (cannot read FORM.BM44)");
  decode_form_chunks(*this, iff, maxchunks, "PM44", "BM44");
  close_codec();
}

GP<GPixmap> IWPixmap::get_pixmap() { return render(1, 1, GRect()); }

GP<GPixmap> IWPixmap::get_pixmap(int subsample, const GRect &rect)
{
  return render(0, subsample, rect);
}

GP<GPixmap> IWPixmap::render_planes(int whole, int subsample, const GRect &rect)
{
  if (!ymap)
    return GP<GPixmap>();
  int w = ymap->width, h = ymap->height;
  if (!whole) {
    ymap->check_image(subsample, rect);
    w = rect.width();
    h = rect.height();
  }
  GP<GPixmap> pm = new GPixmap(h, w);
  GColor *row0 = (*pm)[0];
  if (!row0)
    return pm;
  // Each row holds the rows of the planes side by side first: the Y row,
  // then Cb and Cr; each is then turned into pixels in place.
  signed char *base = reinterpret_cast<signed char *>(row0);
  const int rowbytes = 3 * pm->row_stride();
  const bool color = is_color();
  _IWMap *const maps[3] = {ymap, cbmap, crmap};
  const int nplanes = color ? 3 : 1;
  _IWMap::Scratch work[3];
  auto plane = [&](int c) {
    const int fast = c ? chroma_half : 0;
    if (whole)
      maps[c]->image(base + c * w, rowbytes, 1, fast, work[c]);
    else
      maps[c]->image(subsample, rect, base + c * w, rowbytes, 1, fast, work[c]);
  };
  // A small image gains little from cutting each plane's stages into bands:
  // its planes are made side by side, a thread each, in work spaces of
  // their own. A large one makes them one after another with all the
  // threads, in one work space.
  if (nplanes > 1 && (size_t)ymap->bwidth * ymap->bheight <= side_by_side_cells &&
      ThreadPool::shared().size() > 1) {
    ThreadPool::shared().parallel_for(nplanes, 1, [&](int c0, int c1) {
      for (int c = c0; c < c1; c++)
        plane(c);
    });
  } else {
    for (int c = 0; c < nplanes; c++) {
      if (c)
        work[c].swap(work[c - 1]);
      plane(c);
    }
  }
  return pm;
}

GP<GPixmap> IWPixmap::render(int whole, int subsample, const GRect &rect)
{
  GP<GPixmap> pm = render_planes(whole, subsample, rect);
  if (pm)
    planes_to_pixels(*pm, 0, pm->rows());
  return pm;
}

GP<GPixmap> IWPixmap::get_planes(int subsample, const GRect &rect)
{
  return render_planes(0, subsample, rect);
}

void IWPixmap::planes_to_pixels(GPixmap &pm, int y0, int y1) const
{
  const int w = pm.columns();
  y0 = std::max(y0, 0);
  y1 = std::min(y1, (int)pm.rows());
  if (w <= 0 || y1 <= y0 || !pm[0])
    return;
  const bool color = is_color();
  ThreadPool::shared().parallel_for(y1 - y0, std::max(1, band_samples / w), [&](int i0, int i1) {
    std::vector<signed char> planes(color ? 3 * (size_t)w : 0);
    for (int i = y0 + i0; i < y0 + i1; i++) {
      unsigned char *p = reinterpret_cast<unsigned char *>(pm[i]);
      if (color) {
        memcpy(planes.data(), p, 3 * (size_t)w);
        ycc_to_rgb(planes.data(), planes.data() + w, planes.data() + 2 * w, p, w);
      } else {
        // From the right: pixel j is written at or past sample j.
        for (int j = w - 1; j >= 0; j--) {
          const unsigned char v = (unsigned char)(127 - (signed char)p[j]);
          p[3 * j] = p[3 * j + 1] = p[3 * j + 2] = v;
        }
      }
    }
  });
}

void IWPixmap::init(const GPixmap &pm, const GBitmap *mask, int mode)
{
  close_codec();
  delete_maps();
  switch (mode) {
  case CHROMA_NONE:
    chroma_half = 1;
    chroma_delay = -1;
    break;
  case CHROMA_HALF:
    chroma_half = 1;
    chroma_delay = 10;
    break;
  case CHROMA_NORMAL:
    chroma_half = 0;
    chroma_delay = 10;
    break;
  case CHROMA_FULL:
    chroma_half = 0;
    chroma_delay = 0;
    break;
  default:
    break;
  }
  const int w = pm.columns(), h = pm.rows();
  const signed char *msk8;
  int mskrowsize;
  if (!mask_rows(mask, w, h, msk8, mskrowsize))
    G_THROW("(IWPixmap::init) Mask and image sizes differ");
  const bool color = chroma_delay >= 0;
  const auto convert = [color](const GColor *p, int w, signed char *yrow, signed char *cbrow,
                               signed char *crrow) {
    rgb_to_ycc(reinterpret_cast<const unsigned char *>(p), w, yrow, color ? cbrow : 0,
               color ? crrow : 0);
  };
  std::unique_ptr<_IWMap> y(new _IWMap(w, h)), cb, cr;
  if (color) {
    cb.reset(new _IWMap(w, h));
    cr.reset(new _IWMap(w, h));
  }
  const int nbuckets = chroma_half ? 16 : 64;
  ThreadPool &pool = ThreadPool::shared();
  if (msk8) {
    const size_t n = (size_t)w * h;
    std::vector<signed char> ybuf(n ? n : 1), cbbuf, crbuf;
    if (color) {
      cbbuf.resize(n ? n : 1);
      crbuf.resize(n ? n : 1);
    }
    pool.parallel_for(h, std::max(1, band_samples / std::max(1, w)), [&](int i0, int i1) {
      for (int i = i0; i < i1; i++)
        convert(pm[i], w, ybuf.data() + (size_t)i * w, color ? cbbuf.data() + (size_t)i * w : 0,
                color ? crbuf.data() + (size_t)i * w : 0);
    });
    const auto create = [&](_IWMap *m, const std::vector<signed char> &buf, int half, int nb) {
      return [=, &buf] { m->create(buf.data(), w, msk8, mskrowsize, half, nb); };
    };
    // The fill of the hidden samples is serial within a plane: the planes
    // go side by side on threads of their own, each still handing its
    // transforms to the pool (a task of the pool's could not).
    std::vector<std::function<void()>> planes = {create(y.get(), ybuf, 0, 64)};
    if (color) {
      planes.push_back(create(cb.get(), cbbuf, chroma_half, nbuckets));
      planes.push_back(create(cr.get(), crbuf, chroma_half, nbuckets));
    }
    if (pool.size() == 1) {
      for (const auto &plane : planes)
        plane();
    } else {
      std::vector<std::exception_ptr> errors(planes.size());
      std::vector<std::thread> threads;
      const auto run = [&](size_t i) {
        try {
          planes[i]();
        } catch (...) {
          errors[i] = std::current_exception();
        }
      };
      for (size_t i = 1; i < planes.size(); i++) {
        try {
          threads.emplace_back(run, i);
        } catch (const std::system_error &) {
          run(i); // no thread to be had: here, then
        }
      }
      run(0);
      for (std::thread &t : threads)
        t.join();
      for (const std::exception_ptr &e : errors)
        if (e)
          std::rethrow_exception(e);
    }
  } else {
    // The planes made side by side: each band of rows converted, scaled and
    // given its first lifting step at once, then every step of the
    // transform on all planes in one pass, then the blocks stored.
    _IWMap *const maps[3] = {y.get(), cb.get(), cr.get()};
    const int np = color ? 3 : 1, bw = y->bwidth, bh = y->bheight;
    WorkArray work[3];
    short *planes[3] = {0, 0, 0};
    for (int i = 0; i < np; i++) {
      work[i].reset(alloc_plane((size_t)bw * bh));
      planes[i] = work[i].get();
    }
    pool.parallel_for(bh, std::max(1, band_samples / std::max(1, bw)), [&](int r0, int r1) {
      LineBuffers buf(w);
      std::vector<signed char> rows(3 * (size_t)std::max(1, w));
      signed char *const in[3] = {rows.data(), rows.data() + w, rows.data() + 2 * w};
      for (int r = r0; r < r1; r++) {
        if (r < h)
          convert(pm[r], w, in[0], in[1], in[2]);
        for (int i = 0; i < np; i++) {
          short *__restrict out = planes[i] + (size_t)r * bw;
          if (r < h)
            for (int c = 0; c < w; c++)
              out[c] = short(in[i][c] * 64);
          finish_row(out, r < h ? w : 0, bw, true, buf);
        }
      }
    });
    forward_planes(planes, np, w, h, bw, true);
    // A plane's blocks go to the work array of the plane before it, which
    // is just as large: memory already mapped in.
    for (int i = 0; i < np; i++) {
      maps[i]->allocate_dense(i ? nbuckets : 64, i ? work[i - 1].release() : 0);
      pool.parallel_for(y->nblocks, 64, [&](int k0, int k1) { maps[i]->store_blocks(planes[i], k0, k1); });
    }
  }
  ymap = y.release();
  cbmap = cb.release();
  crmap = cr.release();
}

int IWPixmap::encode_chunk(ByteStream &bs, const IWEncoderParms &parms)
{
  return _IWImage::encode_chunk(bs, parms, pixmap_messages);
}

void IWPixmap::encode_iff(IFFByteStream &iff, int nchunks, const IWEncoderParms *parms)
{
  if (ycodec)
    G_THROW("(IWPixmap::encode_iff) Codec has been left open");
  encode_form(*this, iff, "FORM:PM44", "PM44", nchunks, parms);
  close_codec();
}

namespace {
// Signed samples to gray levels 0..255, in place.
void to_gray_levels(unsigned char *__restrict p, int w)
{
  for (int j = 0; j < w; j++)
    p[j] = (unsigned char)(p[j] + 128);
}
} // namespace

// ---------------------------------------------------------------------------
// IWBitmap

IWBitmap::IWBitmap() {}

IWBitmap::IWBitmap(const GBitmap &bm, const GBitmap *mask) : IWBitmap() { init(bm, mask); }

int IWBitmap::get_memory_usage() const { return 36 + (ymap ? ymap->get_memory_usage() : 0); }

void IWBitmap::parm_dbfrac(float frac) { set_dbfrac(frac, bitmap_messages); }

int IWBitmap::decode_chunk(ByteStream &bs) { return _IWImage::decode_chunk(bs, bitmap_messages); }

void IWBitmap::decode_iff(IFFByteStream &iff, int maxchunks)
{
  if (ycodec)
    G_THROW("(IWBitmap::decode_iff)  Codec has been left open");
  GString chkid;
  iff.get_chunk(chkid);
  if (chkid != "FORM:BM44")
    G_THROW("(IWBitmap::decode_iff) File is corrupted (cannot read FORM.BM44)");
  decode_form_chunks(*this, iff, maxchunks, "BM44");
  close_codec();
}

GP<GBitmap> IWBitmap::get_bitmap() { return render(1, 1, GRect()); }

GP<GBitmap> IWBitmap::get_bitmap(int subsample, const GRect &rect)
{
  return render(0, subsample, rect);
}

GP<GBitmap> IWBitmap::render(int whole, int subsample, const GRect &rect)
{
  if (!ymap)
    return GP<GBitmap>();
  int w = ymap->width, h = ymap->height;
  if (!whole) {
    ymap->check_image(subsample, rect);
    w = rect.width();
    h = rect.height();
  }
  GP<GBitmap> bm = new GBitmap(h, w, 0);
  if (w > 0 && h > 0) {
    signed char *base = reinterpret_cast<signed char *>((*bm)[0]);
    const int rowsize = bm->row_size();
    if (whole)
      ymap->image(base, rowsize, 1, 0);
    else
      ymap->image(subsample, rect, base, rowsize, 1, 0);
    ThreadPool::shared().parallel_for(h, std::max(1, band_samples / w), [&](int i0, int i1) {
      for (int i = i0; i < i1; i++)
        to_gray_levels((*bm)[i], w);
    });
  }
  bm->set_grays(256);
  return bm;
}

void IWBitmap::init(const GBitmap &bm, const GBitmap *mask)
{
  close_codec();
  delete_maps();
  const int w = bm.columns(), h = bm.rows();
  const signed char *msk8;
  int mskrowsize;
  if (!mask_rows(mask, w, h, msk8, mskrowsize))
    G_THROW("(IWBitmap::init) Mask and image sizes differ");
  const int g = bm.gray_count();
  const int gm1 = g > 1 ? g - 1 : 1;
  signed char table[256];
  for (int i = 0; i < 256; i++) {
    int v = 255 * i / gm1;
    table[i] = (signed char)((v < 0 ? 0 : (v > 255 ? 255 : v)) - 128);
  }
  const size_t n = (size_t)w * h;
  std::vector<signed char> buf(n ? n : 1);
  // A bitmap without columns or rows has no rows to read.
  for (int i = 0; i < h && w > 0; i++) {
    const unsigned char *row = bm[i];
    for (int j = 0; j < w; j++)
      buf[(size_t)i * w + j] = table[row[j]];
  }
  std::unique_ptr<_IWMap> y(new _IWMap(w, h));
  y->create(buf.data(), w, msk8, mskrowsize, 0);
  ymap = y.release();
}

int IWBitmap::encode_chunk(ByteStream &bs, const IWEncoderParms &parms)
{
  return _IWImage::encode_chunk(bs, parms, bitmap_messages);
}

void IWBitmap::encode_iff(IFFByteStream &iff, int nchunks, const IWEncoderParms *parms)
{
  if (ycodec)
    G_THROW("(IWBitmap::encode_iff) Codec has been left open");
  encode_form(*this, iff, "FORM:BM44", "BM44", nchunks, parms);
  close_codec();
}
