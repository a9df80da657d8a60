// Helpers of the wavelet codec's tests: test pictures and their distances,
// slow transcriptions of the lifting steps and of a plane's reconstruction,
// and a plain slice decoder written straight from the slice rules.
#ifndef LUMO_IWTESTSUPPORT_H
#define LUMO_IWTESTSUPPORT_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/IWImage.h"
#include "core/GException.h"
#include "image/GBitmap.h"
#include "image/GPixmap.h"
#include "io/ByteStream.h"
#include "io/IFFByteStream.h"
#include "TestSupport.h"

// ---- helpers --------------------------------------------------------------

inline _IWMap &mutable_map(const _IWMap *m) { return *const_cast<_IWMap *>(m); }

// The read starts at offset 0, so the result holds the whole stream no matter where writing left
// its position.
inline std::vector<unsigned char> bytes_of(MemoryByteStream &mbs)
{
  std::vector<unsigned char> v(mbs.size());
  mbs.read_at(v.data(), v.size(), 0);
  return v;
}

// A smooth picture with some texture, deterministic for a seed.
inline GP<GPixmap> make_pixmap(int w, int h, unsigned seed, bool gray = false)
{
  GP<GPixmap> pm = new GPixmap(h, w);
  std::mt19937 rng(seed);
  const Uniform noise(-12, 12);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      GColor &c = (*pm)[y][x];
      // Clipping happens on the double, because converting an out-of-range value to unsigned char
      // is undefined. Red stays within 16..240, but blue can run from about -12 to 267.
      auto clip = [](double v) { return (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      c.r = clip(128 + 100 * sin(x * 0.07 + seed) + noise(rng));
      c.g = clip(128 + 90 * cos(y * 0.05) + noise(rng));
      c.b = clip(255.0 * (x + y) / (w + h) + noise(rng));
      // Green and blue are drawn before they are overwritten, so the generator advances equally
      // and a gray picture has the red channel of the colour picture with the same seed.
      if (gray)
        c.g = c.b = c.r;
    }
  return pm;
}

inline GP<GBitmap> make_graymap(int w, int h, unsigned seed)
{
  GP<GBitmap> bm = new GBitmap(h, w);
  bm->set_grays(256);
  std::mt19937 rng(seed);
  const Uniform noise(-10, 10);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int v = int(128 + 100 * sin(x * 0.09) * cos(y * 0.04)) + noise(rng);
      (*bm)[y][x] = (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  return bm;
}

// Only the size of a is used, so b must be at least as large and a must not be empty. If each
// channel differs by 1, the mean is 1 and the result is about 48.1 dB; identical pictures give 99
// instead of a division by zero.
inline double psnr_pixmap(const GPixmap &a, const GPixmap &b)
{
  double se = 0;
  for (unsigned y = 0; y < a.rows(); y++)
    for (unsigned x = 0; x < a.columns(); x++) {
      const GColor p = a[y][x], q = b[y][x];
      se += (p.r - q.r) * (p.r - q.r) + (p.g - q.g) * (p.g - q.g) + (p.b - q.b) * (p.b - q.b);
    }
  se /= 3.0 * a.rows() * a.columns();
  return se == 0 ? 99.0 : 10 * log10(255.0 * 255.0 / se);
}

inline double psnr_bitmap(const GBitmap &a, const GBitmap &b)
{
  double se = 0;
  for (unsigned y = 0; y < a.rows(); y++)
    for (unsigned x = 0; x < a.columns(); x++) {
      int d = a[y][x] - b[y][x];
      se += d * d;
    }
  se /= double(a.rows()) * a.columns();
  return se == 0 ? 99.0 : 10 * log10(255.0 * 255.0 / se);
}

inline bool same_pixmap(const GPixmap &a, const GPixmap &b)
{
  // Sizes are compared first, so the loops below can index b with the bounds of a.
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return false;
  for (unsigned y = 0; y < a.rows(); y++)
    for (unsigned x = 0; x < a.columns(); x++)
      if (a[y][x] != b[y][x])
        return false;
  return true;
}

// A chunk body from raw header bytes and coded data.
inline MemoryByteStream *chunk(const std::vector<unsigned char> &bytes)
{
  return new MemoryByteStream(bytes.data(), bytes.size());
}

// ---- slow transcriptions of the lifting step, used as references -----------

inline int dval(const std::vector<int> &d, const short *p, int k, int z, int e)
{
  (void)d;
  // A neighbour outside z..e-1 counts as zero. Only the update of the even samples uses this; the
  // prediction of the odd ones treats the borders case by case.
  return (k < z || k >= e) ? 0 : p[k];
}

// Forward step over samples z, z+s, ... below e: each odd sample becomes its difference from a
// prediction, then each even one is updated from those differences. The order matters, since the
// update reads the differences and not the input.
inline void slow_forward_filter(short *p, int e, int z, int s)
{
  std::vector<int> x(e > 0 ? e : 0);
  for (int k = z; k < e; k += 2 * s)
    x[k] = p[k];
  for (int o = z + s; o < e; o += 2 * s) {
    int pred;
    // Four-point prediction needs three steps on both sides. With eight samples and s = 1, sample
    // 1 averages two neighbours, 3 uses four, 5 averages two and 7 copies its left one. Even
    // samples 0, 10, 20, 30 predict (9 * 30 - 30 + 8) >> 4 = 15.
    if (o == z + s)
      pred = (o + s < e) ? (x[o - s] + x[o + s] + 1) >> 1 : x[o - s];
    else if (o + 3 * s < e)
      pred = (9 * (x[o - s] + x[o + s]) - (x[o - 3 * s] + x[o + 3 * s]) + 8) >> 4;
    else if (o + s < e)
      pred = (x[o - s] + x[o + s] + 1) >> 1;
    else
      pred = x[o - s];
    p[o] = short(p[o] - pred);
  }
  std::vector<int> none;
  for (int v = z; v < e; v += 2 * s) {
    // Interior weights add up to 16/32, so differences of 32 all around raise the even sample by
    // (512 + 16) >> 5 = 16.
    int a = 9 * (dval(none, p, v - s, z, e) + dval(none, p, v + s, z, e)) -
            (dval(none, p, v - 3 * s, z, e) + dval(none, p, v + 3 * s, z, e));
    p[v] = short(p[v] + ((a + 16) >> 5));
  }
}

// Undoes the forward step in reverse. The odd samples are still the differences the update read,
// so the even samples come back exactly first, and then each prediction repeats the value that was
// subtracted.
inline void slow_backward_filter(short *p, int e, int z, int s)
{
  std::vector<int> none;
  for (int v = z; v < e; v += 2 * s) {
    int a = 9 * (dval(none, p, v - s, z, e) + dval(none, p, v + s, z, e)) -
            (dval(none, p, v - 3 * s, z, e) + dval(none, p, v + 3 * s, z, e));
    p[v] = short(p[v] - ((a + 16) >> 5));
  }
  for (int o = z + s; o < e; o += 2 * s) {
    int pred;
    if (o == z + s)
      pred = (o + s < e) ? (p[o - s] + p[o + s] + 1) >> 1 : p[o - s];
    else if (o + 3 * s < e)
      pred = (9 * (p[o - s] + p[o + s]) - (p[o - 3 * s] + p[o + 3 * s]) + 8) >> 4;
    else if (o + s < e)
      pred = (p[o - s] + p[o + s] + 1) >> 1;
    else
      pred = p[o - s];
    // Wrapping to 16 bits cancels out: 32767 with prediction -1 was stored as -32768, and -32768 -
    // 1 wraps back to 32767.
    p[o] = short(p[o] + pred);
  }
}

// The drivers, one filter call per line as written.
inline void slow_forward_transform(short *p, int w, int h, int rowsize, int begin, int end)
{
  // Each level works on samples s apart, rows before columns, and the next level takes only the
  // even ones. From 1 to 32 the steps are 1, 2, 4, 8 and 16. A column is a line with step s *
  // rowsize.
  for (int s = begin; s < end; s *= 2) {
    for (int y = 0; y < h; y += s)
      slow_forward_filter(p, y * rowsize + w, y * rowsize, s);
    for (int x = 0; x < w; x += s)
      slow_forward_filter(p, x + h * rowsize, x, s * rowsize);
  }
}

inline void slow_backward_transform(short *p, int w, int h, int rowsize, int begin, int end)
{
  // Here begin is twice the coarsest step: 32 down to 1 runs 16, 8, 4, 2, 1. Columns come before
  // rows to mirror the forward order. The end must be at least 1, or s would stay at 0.
  for (int s = begin / 2; s >= end; s /= 2) {
    for (int x = 0; x < w; x += s)
      slow_backward_filter(p, x + h * rowsize, x, s * rowsize);
    for (int y = 0; y < h; y += s)
      slow_backward_filter(p, y * rowsize + w, y * rowsize, s);
  }
}

inline int out8(int a)
{
  // Six fraction bits are rounded off before clamping: 100 gives 132 >> 6 = 2, and 9000 gives 141,
  // cut to 127.
  int v = (a + 32) >> 6;
  return v < -128 ? -128 : (v > 127 ? 127 : v);
}

// Coefficient of block-relative (row, col) in a map, 0 when its bucket is
// missing or beyond nbuckets.
inline int coeff_at(const _IWMap &m, int blk, int row, int col, int nbuckets)
{
  // Searches the zigzag table for the cell, so row and col must lie in 0..31. The index found
  // splits into a bucket, n >> 4, and a place within it, n & 15.
  int n = 0;
  while (zigzag_position[n] != row * 32 + col)
    n++;
  if ((n >> 4) >= nbuckets)
    return 0;
  const short *b = m.blocks[blk].bucket(n >> 4);
  return b ? b[n & 15] : 0;
}

// Rectangle reconstruction transcribed directly: every cell looked up on its
// own, lines filtered one by one with the slow filters.
inline std::vector<int> slow_rect_image(const _IWMap &m, int subsample, const GRect &rect, int fast)
{
  // Maps subsample 1, 2, 4, 8, 16, 32 to 5, 4, 3, 2, 1, 0 levels. Other values match no shift. A
  // 32 x 32 block then covers boxsize pixels a side, 8 for subsample 4.
  int nlevel = 5;
  while ((32 >> nlevel) != subsample)
    nlevel--;
  const int boxsize = 1 << nlevel;
  const int dw = (m.width + subsample - 1) / subsample;
  const int dh = (m.height + subsample - 1) / subsample;
  GRect needed[6], recomp[6];
  needed[nlevel] = recomp[nlevel] = rect;
  int r = 1;
  // Works back from the finest pass to the coarsest. A filter reaches three steps, and the coarser
  // pass must supply only multiples of r, hence the rounding inward. For columns 100..200 at full
  // size, needed[4] is 97..203, recomp[4] 98..202 and needed[3] 92..208, if the picture extends
  // that far.
  for (int i = nlevel - 1; i >= 0; i--) {
    needed[i] = recomp[i + 1];
    needed[i].inflate(3 * r, 3 * r);
    needed[i].intersect(needed[i], GRect(0, 0, dw, dh));
    r *= 2;
    recomp[i] = needed[i];
    recomp[i].xmin = (recomp[i].xmin + r - 1) / r * r;
    recomp[i].ymin = (recomp[i].ymin + r - 1) / r * r;
    recomp[i].xmax = recomp[i].xmax / r * r;
    recomp[i].ymax = recomp[i].ymax / r * r;
  }
  GRect work;
  // Rounded outward to whole blocks, with exclusive ends: an xmax of 64 stays 64, while 65 becomes
  // 96 for boxes of 32.
  work.xmin = needed[0].xmin / boxsize * boxsize;
  work.ymin = needed[0].ymin / boxsize * boxsize;
  work.xmax = (needed[0].xmax - 1) / boxsize * boxsize + boxsize;
  work.ymax = (needed[0].ymax - 1) / boxsize * boxsize + boxsize;
  const int dataw = work.width(), datah = work.height();
  std::vector<short> data(dataw * datah, 0);
  for (int by = work.ymin; by < work.ymax; by += boxsize)
    for (int bx = work.xmin; bx < work.xmax; bx += boxsize) {
      // Blocks outside needed[2] matter only to the two coarsest passes, so they load 16
      // coefficients from one bucket, at every eighth cell when nlevel is 5. The 31 serves smaller
      // boxes too, which merely loads more than necessary.
      int mlevel = nlevel;
      if (nlevel > 2 && (bx + 31 < needed[2].xmin || bx > needed[2].xmax ||
                         by + 31 < needed[2].ymin || by > needed[2].ymax))
        mlevel = 2;
      int nb = ((1 << (2 * mlevel)) + 15) >> 4;
      int blk = (by / boxsize) * (m.bwidth / 32) + bx / boxsize;
      int step = 1 << (nlevel - mlevel), sstep = 32 >> mlevel;
      for (int u = 0; u < boxsize; u += step)
        for (int v = 0; v < boxsize; v += step)
          data[(by - work.ymin + u) * dataw + (bx - work.xmin + v)] =
              short(coeff_at(m, blk, (u / step) * sstep, (v / step) * sstep, nb));
    }
  r = boxsize;
  for (int i = 0; i < nlevel; i++) {
    GRect comp = needed[i];
    // Starting on a multiple of r keeps even and odd samples in the roles they had in the full
    // transform. The work origin is a multiple of boxsize, so the translation preserves this.
    comp.xmin = comp.xmin / r * r;
    comp.ymin = comp.ymin / r * r;
    comp.translate(-work.xmin, -work.ymin);
    // Only five levels reach i = 4, so the shortcut applies to full size alone: the finest pass is
    // replaced by copying each even sample over its 2 x 2 cell.
    if (fast && i >= 4) {
      for (int y = comp.ymin; y < comp.ymax; y += 2)
        for (int x = comp.xmin; x < comp.xmax; x += 2) {
          short v = data[y * dataw + x];
          data[y * dataw + x + 1] = data[(y + 1) * dataw + x] = data[(y + 1) * dataw + x + 1] = v;
        }
      break;
    }
    slow_backward_transform(&data[comp.ymin * dataw + comp.xmin], comp.width(), comp.height(),
                            dataw, r, r / 2);
    r /= 2;
  }
  std::vector<int> out;
  for (int i = rect.ymin; i < rect.ymax; i++)
    for (int j = rect.xmin; j < rect.xmax; j++)
      out.push_back(out8(data[(i - work.ymin) * dataw + (j - work.xmin)]));
  return out;
}

// Fills every bucket of a map with random coefficients (some buckets missing).
inline void fill_random(_IWMap &m, unsigned seed, int range = 3000)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> val(-range, range), pick(0, 9);
  for (int k = 0; k < m.nblocks; k++)
    for (int b = 0; b < 64; b++) {
      // About one bucket in ten stays unallocated, which exercises reads of absent buckets.
      // Amplitude falls with the index: full range in buckets 0 to 3, a sixteenth of it in 60 to
      // 63.
      if (pick(rng) == 0)
        continue;
      short *p = m.alloc_bucket(m.blocks[k], b);
      for (int i = 0; i < 16; i++)
        p[i] = short(val(rng) / (1 + b / 4));
    }
}

// Plain decoder of one plane written straight from the slice rules, with flat
// coefficient arrays and its own allocation bookkeeping. Round trips cannot
// see a context or order mistake made alike on both sides; this can.
struct PlainSliceDecoder {
  // Starting with cells at 4080 marks the chunk as full, so the first allocation opens chunk 1.
  int nblocks, band = 0, plane = 1, cells = 4080, chunks = 0;
  std::vector<int> coef;                       // 1024 per block, 16-bit values
  std::vector<char> bucket_alloc, table_alloc; // 64 and 4 per block
  int band_thres[10], lo_thres[16];
  unsigned char coef_state[256] = {}, bucket_state[16] = {};
  ZPContext ctx_start[16] = {}, ctx_bucket[10][8] = {}, ctx_refine = 0, ctx_band = 0;

  explicit PlainSliceDecoder(int nb)
      : nblocks(nb), coef(1024 * nb), bucket_alloc(64 * nb), table_alloc(4 * nb)
  {
    const int lo[16] = {1 << 14, 1 << 15, 1 << 15, 1 << 16, 1 << 16, 1 << 16, 1 << 16, 1 << 16,
                        1 << 16, 1 << 16, 1 << 16, 1 << 16, 1 << 17, 1 << 17, 1 << 17, 1 << 17};
    const int bt[10] = {0, 1 << 17, 1 << 17, 1 << 18, 1 << 18, 1 << 18, 1 << 19, 1 << 18, 1 << 18, 1 << 19};
    std::copy(lo, lo + 16, lo_thres);
    std::copy(bt, bt + 10, band_thres);
  }
  // Counts cells handed out from chunks of 4080. A request that doesn't fit abandons the rest: at
  // 4070 used, taking 16 opens a new chunk with 16 used.
  void take(int n)
  {
    if (cells + n > 4080) {
      chunks++;
      cells = 0;
    }
    cells += n;
  }
  // A threshold takes part only within 1..32767. One starting at 1 << 14 is live at once, while 1
  // << 17 needs three halvings.
  static bool live(int t) { return t >= 1 && t <= 0x7FFF; }
  int thres(int i) const { return band ? band_thres[band] : lo_thres[i]; }

  // Decodes one band of the current plane. Returns 1 while slices remain and 0 once the thresholds
  // have run out; later calls then return 0 without reading.
  int slice(ZPCodec &zp)
  {
    static const int first[10] = {0, 1, 2, 3, 4, 8, 12, 16, 32, 48};
    static const int count[10] = {1, 1, 1, 1, 4, 4, 4, 16, 16, 16};
    if (plane < 0)
      return 0;
    bool empty = true;
    if (band == 0) {
      for (int i = 0; i < 16; i++) {
        coef_state[i] = live(lo_thres[i]) ? 0 : 1;
        empty = empty && !live(lo_thres[i]);
      }
    } else if (live(band_thres[band])) {
      empty = false;
      // Clears the marks of 1 that band 0 may have left in the shared state array, which would
      // exclude coefficients of this band.
      memset(coef_state, 0, 16 * count[band]);
    }
    if (!empty)
      for (int k = 0; k < nblocks; k++)
        block(zp, &coef[1024 * k], &bucket_alloc[64 * k], &table_alloc[4 * k], first[band],
              count[band]);
    if (++band <= 9)
      return 1;
    band = 0;
    plane++;
    // Each threshold must be halved even after a non-zero one is seen, which is why the loops
    // accumulate with |= and don't stop early.
    int any = 0;
    for (int &t : lo_thres)
      any |= (t >>= 1);
    for (int &t : band_thres)
      any |= (t >>= 1);
    if (!any)
      plane = -1;
    return any != 0;
  }

  // State bits: 1 is excluded, 2 already non-zero, 4 found in this slice, 8 still zero. The passes
  // decide on the block, then its buckets, then new coefficients, and refine the old ones last.
  void block(ZPCodec &zp, int *c, char *alloc, char *tables, int fb, int nb)
  {
    int all = 0;
    for (int j = 0; j < nb; j++) {
      unsigned char *s = coef_state + 16 * j;
      bucket_state[j] = alloc[fb + j] ? 0 : 8;
      for (int i = 0; i < 16 && alloc[fb + j]; i++) {
        s[i] = (s[i] & 1) ? 1 : (c[16 * (fb + j) + i] ? 2 : 8);
        bucket_state[j] |= s[i];
      }
      all |= bucket_state[j];
    }
    // The block bit is read only for bands of 16 buckets with no non-zero coefficient yet;
    // otherwise the decision is implied and nothing is read.
    if (nb < 16 || (all & 2))
      all |= 4;
    else if ((all & 8) && zp.decode_bit(ctx_band))
      all |= 4;
    if (all & 4) {
      for (int j = 0; j < nb; j++) {
        if (!(bucket_state[j] & 8))
          continue;
        const int B = fb + j;
        int k = 0;
        if (band > 0 && alloc[B >> 2]) {
          // Four parent coefficients at 4 * B give the context: bucket 18 looks at cells 72..75,
          // in bucket 4. The count stops at 3, leaving four contexts for each half.
          const int *p = c + 4 * B;
          k = (p[0] != 0) + (p[1] != 0) + (p[2] != 0);
          if (k <= 2 && p[3])
            k++;
        }
        if (zp.decode_bit(ctx_bucket[band][k + ((all & 2) ? 4 : 0)]))
          bucket_state[j] |= 4;
      }
      for (int j = 0; j < nb; j++) {
        if (!(bucket_state[j] & 4))
          continue;
        const int B = fb + j;
        unsigned char *s = coef_state + 16 * j;
        if (!alloc[B]) {
          // The first bucket in a group of 16 also pays 34 cells for its table, before the 16 of
          // its own.
          if (!tables[B >> 4])
            take(34);
          tables[B >> 4] = alloc[B] = 1;
          take(16);
          for (int i = 0; i < 16; i++)
            if (!(s[i] & 1))
              s[i] = 8;
        }
        int r = 0;
        for (int i = 0; i < 16; i++)
          r += (s[i] & 8) != 0;
        for (int i = 0; i < 16; i++) {
          if (!(s[i] & 8))
            continue;
          if (zp.decode_bit(ctx_start[std::min(r, 7) + ((bucket_state[j] & 2) ? 8 : 0)])) {
            s[i] |= 4;
            // A new coefficient starts at 1.375 times its threshold: 64 gives 64 + 32 - 8 = 88.
            const int t = thres(i), m = t + (t >> 1) - (t >> 3);
            c[16 * B + i] = zp.decode_raw_iw() ? -m : m;
          }
          // Context r counts the candidates left; a hit resets it to 0, a miss lowers it by one.
          r = (s[i] & 4) ? 0 : std::max(r - 1, 0);
        }
      }
    }
    if (all & 2)
      for (int j = 0; j < nb; j++)
        for (int i = 0; i < 16 && (bucket_state[j] & 2); i++) {
          if (!(coef_state[16 * j + i] & 2))
            continue;
          int &v = c[16 * (fb + j) + i];
          const int t = thres(i);
          int m = std::abs(v), bit;
          // Up to three thresholds the bit is adaptive, above that raw. At t = 32 a magnitude of
          // 88 becomes 96, then 112 for a 1 or 80 for a 0.
          if (m <= 3 * t) {
            m += t >> 2;
            bit = zp.decode_bit(ctx_refine);
          } else {
            bit = zp.decode_raw_iw();
          }
          m = bit ? m + (t >> 1) : m - t + (t >> 1);
          v = short(v > 0 ? m : -m);
        }
  }
};

#endif
