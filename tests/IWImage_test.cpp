// Tests of the wavelet codec: coefficient maps, lifting transform, slice
// coding, image rendering, chunk headers and encoder round trips.
#include "codec/IWImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "io/IFFByteStream.h"
#include "TestSupport.h"

namespace {

// ---- helpers --------------------------------------------------------------

_IWMap &mutable_map(const _IWMap *m) { return *const_cast<_IWMap *>(m); }

std::vector<unsigned char> bytes_of(MemoryByteStream &mbs)
{
  std::vector<unsigned char> v(mbs.size());
  mbs.read_at(v.data(), v.size(), 0);
  return v;
}

// A smooth picture with some texture, deterministic for a seed.
GP<GPixmap> make_pixmap(int w, int h, unsigned seed, bool gray = false)
{
  GP<GPixmap> pm = new GPixmap(h, w);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      GColor &c = (*pm)[y][x];
      auto clip = [](double v) { return (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      c.r = clip(128 + 100 * sin(x * 0.07 + seed) + noise(rng));
      c.g = clip(128 + 90 * cos(y * 0.05) + noise(rng));
      c.b = clip(255.0 * (x + y) / (w + h) + noise(rng));
      if (gray)
        c.g = c.b = c.r;
    }
  return pm;
}

GP<GBitmap> make_graymap(int w, int h, unsigned seed)
{
  GP<GBitmap> bm = new GBitmap(h, w);
  bm->set_grays(256);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-10, 10);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int v = int(128 + 100 * sin(x * 0.09) * cos(y * 0.04)) + noise(rng);
      (*bm)[y][x] = (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  return bm;
}

double psnr_pixmap(const GPixmap &a, const GPixmap &b)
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

double psnr_bitmap(const GBitmap &a, const GBitmap &b)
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

bool same_pixmap(const GPixmap &a, const GPixmap &b)
{
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return false;
  for (unsigned y = 0; y < a.rows(); y++)
    for (unsigned x = 0; x < a.columns(); x++)
      if (a[y][x] != b[y][x])
        return false;
  return true;
}

// A chunk body from raw header bytes and coded data.
MemoryByteStream *chunk(const std::vector<unsigned char> &bytes)
{
  return new MemoryByteStream(bytes.data(), bytes.size());
}

// ---- slow transcriptions of the lifting step, used as references -----------

int dval(const std::vector<int> &d, const short *p, int k, int z, int e)
{
  (void)d;
  return (k < z || k >= e) ? 0 : p[k];
}

void slow_forward_filter(short *p, int e, int z, int s)
{
  std::vector<int> x(e > 0 ? e : 0);
  for (int k = z; k < e; k += 2 * s)
    x[k] = p[k];
  for (int o = z + s; o < e; o += 2 * s) {
    int pred;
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
    int a = 9 * (dval(none, p, v - s, z, e) + dval(none, p, v + s, z, e)) -
            (dval(none, p, v - 3 * s, z, e) + dval(none, p, v + 3 * s, z, e));
    p[v] = short(p[v] + ((a + 16) >> 5));
  }
}

void slow_backward_filter(short *p, int e, int z, int s)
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
    p[o] = short(p[o] + pred);
  }
}

// The drivers, one filter call per line as written.
void slow_forward_transform(short *p, int w, int h, int rowsize, int begin, int end)
{
  for (int s = begin; s < end; s *= 2) {
    for (int y = 0; y < h; y += s)
      slow_forward_filter(p, y * rowsize + w, y * rowsize, s);
    for (int x = 0; x < w; x += s)
      slow_forward_filter(p, x + h * rowsize, x, s * rowsize);
  }
}

void slow_backward_transform(short *p, int w, int h, int rowsize, int begin, int end)
{
  for (int s = begin / 2; s >= end; s /= 2) {
    for (int x = 0; x < w; x += s)
      slow_backward_filter(p, x + h * rowsize, x, s * rowsize);
    for (int y = 0; y < h; y += s)
      slow_backward_filter(p, y * rowsize + w, y * rowsize, s);
  }
}

int out8(int a)
{
  int v = (a + 32) >> 6;
  return v < -128 ? -128 : (v > 127 ? 127 : v);
}

// Coefficient of block-relative (row, col) in a map, 0 when its bucket is
// missing or beyond nbuckets.
int coeff_at(const _IWMap &m, int blk, int row, int col, int nbuckets)
{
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
std::vector<int> slow_rect_image(const _IWMap &m, int subsample, const GRect &rect, int fast)
{
  int nlevel = 5;
  while ((32 >> nlevel) != subsample)
    nlevel--;
  const int boxsize = 1 << nlevel;
  const int dw = (m.width + subsample - 1) / subsample;
  const int dh = (m.height + subsample - 1) / subsample;
  GRect needed[6], recomp[6];
  needed[nlevel] = recomp[nlevel] = rect;
  int r = 1;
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
  work.xmin = needed[0].xmin / boxsize * boxsize;
  work.ymin = needed[0].ymin / boxsize * boxsize;
  work.xmax = (needed[0].xmax - 1) / boxsize * boxsize + boxsize;
  work.ymax = (needed[0].ymax - 1) / boxsize * boxsize + boxsize;
  const int dataw = work.width(), datah = work.height();
  std::vector<short> data(dataw * datah, 0);
  for (int by = work.ymin; by < work.ymax; by += boxsize)
    for (int bx = work.xmin; bx < work.xmax; bx += boxsize) {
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
    comp.xmin = comp.xmin / r * r;
    comp.ymin = comp.ymin / r * r;
    comp.translate(-work.xmin, -work.ymin);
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
void fill_random(_IWMap &m, unsigned seed, int range = 3000)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> val(-range, range), pick(0, 9);
  for (int k = 0; k < m.nblocks; k++)
    for (int b = 0; b < 64; b++) {
      if (pick(rng) == 0)
        continue;
      short *p = m.alloc_bucket(m.blocks[k], b);
      for (int i = 0; i < 16; i++)
        p[i] = short(val(rng) / (1 + b / 4));
    }
}

// ---- zigzag table ------------------------------------------------------------

TEST(IWZigzag, MatchesListedEntriesAndBitRule)
{
  const int listed[] = {0, 16, 512, 528, 8, 24, 520, 536, 256, 272, 768, 784, 264, 280, 776, 792, 4};
  for (int i = 0; i < 17; i++)
    EXPECT_EQ(zigzag_position[i], listed[i]) << i;
  std::vector<int> seen(1024, 0);
  for (int n = 0; n < 1024; n++) {
    const int row = zigzag_position[n] >> 5, col = zigzag_position[n] & 31;
    seen[zigzag_position[n]]++;
    const int b = n >> 4;
    const bool by8 = row % 8 == 0 && col % 8 == 0, by4 = row % 4 == 0 && col % 4 == 0,
               even = row % 2 == 0 && col % 2 == 0;
    if (b == 0)
      EXPECT_TRUE(by8);
    else if (b < 4)
      EXPECT_TRUE(by4 && !by8);
    else if (b < 16)
      EXPECT_TRUE(even && !by4);
    else
      EXPECT_FALSE(even);
  }
  for (int k = 0; k < 1024; k++)
    EXPECT_EQ(seen[k], 1);
}

// ---- lifting ------------------------------------------------------------------

TEST(IWLifting, FiltersMatchDirectTranscription)
{
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(-32768, 32767), small(-8192, 8191);
  for (int len = 0; len <= 40; len++)
    for (int s = 1; s <= 4; s *= 2)
      for (int trial = 0; trial < 6; trial++) {
        const int z = 3, e = z + len;
        std::vector<short> a(e + 8);
        for (auto &v : a)
          v = short(trial < 3 ? small(rng) : any(rng));
        std::vector<short> b(a);
        forward_filter(a.data(), z, e, z, s);
        slow_forward_filter(b.data(), e, z, s);
        ASSERT_EQ(a, b) << "forward len " << len << " s " << s;
        backward_filter(a.data(), z, e, z, s);
        slow_backward_filter(b.data(), e, z, s);
        ASSERT_EQ(a, b) << "backward len " << len << " s " << s;
      }
}

TEST(IWLifting, StepIsReversible)
{
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int len = 1; len <= 70; len++) {
    std::vector<short> a(len);
    for (auto &v : a)
      v = short(any(rng));
    const std::vector<short> orig(a);
    forward_filter(a.data(), 0, len, 0, 1);
    backward_filter(a.data(), 0, len, 0, 1);
    EXPECT_EQ(a, orig) << len;
  }
}

TEST(IWLifting, TwoSampleLineAndBadExtent)
{
  // The odd sample is predicted from its left neighbour alone; the even one
  // is updated from one odd neighbour: (9 * d + 16) >> 5.
  short p[2] = {1000, 1300};
  forward_filter(p, 0, 2, 0, 1);
  EXPECT_EQ(p[1], 300);
  EXPECT_EQ(p[0], 1000 + ((9 * 300 + 16) >> 5));
  backward_filter(p, 0, 2, 0, 1);
  EXPECT_EQ(p[0], 1000);
  EXPECT_EQ(p[1], 1300);
  EXPECT_EQ(message_of([&] { forward_filter(p, 2, 1, 2, 1); }),
            "(_IWCoeff::forward_filter) Out of bounds [b<=z<=e]");
  EXPECT_EQ(message_of([&] { backward_filter(p, 2, 1, 2, 1); }),
            "(_IWCoeff::backward_filter) Out of bounds [b<=z<=e]");
}

TEST(IWLifting, DriversMatchLineByLineTranscription)
{
  struct Size {
    int w, h;
  };
  // The last ones are cut into bands of rows and columns for the threads.
  const Size sizes[] = {{1, 1}, {2, 2}, {33, 17}, {5, 64}, {64, 3}, {70, 45}, {1001, 777}, {3001, 65}};
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (const Size &sz : sizes) {
    const int rowsize = (sz.w + 31) & ~31;
    const int rows = (sz.h + 31) & ~31;
    std::vector<short> a(rowsize * rows);
    for (auto &v : a)
      v = short(any(rng));
    std::vector<short> b(a);
    forward_transform(a.data(), sz.w, sz.h, rowsize, 1, 32);
    slow_forward_transform(b.data(), sz.w, sz.h, rowsize, 1, 32);
    ASSERT_EQ(a, b) << sz.w << "x" << sz.h;
    backward_transform(a.data(), sz.w, sz.h, rowsize, 32, 1);
    slow_backward_transform(b.data(), sz.w, sz.h, rowsize, 32, 1);
    ASSERT_EQ(a, b) << sz.w << "x" << sz.h;
    // Runs of levels that start or end above the finest.
    const struct {
      int begin, end;
    } runs[] = {{2, 32}, {4, 8}, {8, 16}, {1, 3}, {3, 12}};
    for (const auto &r : runs) {
      forward_transform(a.data(), sz.w, sz.h, rowsize, r.begin, r.end);
      slow_forward_transform(b.data(), sz.w, sz.h, rowsize, r.begin, r.end);
      ASSERT_EQ(a, b) << sz.w << "x" << sz.h << " forward " << r.begin << ".." << r.end;
      backward_transform(a.data(), sz.w, sz.h, rowsize, 2 * r.end, r.begin);
      slow_backward_transform(b.data(), sz.w, sz.h, rowsize, 2 * r.end, r.begin);
      ASSERT_EQ(a, b) << sz.w << "x" << sz.h << " backward " << 2 * r.end << ".." << r.begin;
    }
  }
}

// ---- maps ---------------------------------------------------------------------------

TEST(IWMap, GeometryPoolAndMemoryFigure)
{
  _IWMap m(33, 17);
  EXPECT_EQ(m.bwidth, 64);
  EXPECT_EQ(m.bheight, 32);
  EXPECT_EQ(m.nblocks, 2);
  EXPECT_EQ(m.get_memory_usage(), 32 + 16 * 2);
  EXPECT_EQ(m.count_buckets(), 0);
  // One table (34 cells) and one bucket (16) open the first chunk.
  short *b = m.alloc_bucket(m.blocks[1], 5);
  EXPECT_EQ(m.get_memory_usage(), 32 + 32 + 8164);
  EXPECT_EQ(m.count_buckets(), 1);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(b[i], 0);
  // 4080 - 50 = 4030 cells left: 251 buckets fit, the 252nd opens a chunk.
  for (int i = 0; i < 251; i++)
    m.alloc_coeffs(16);
  EXPECT_EQ(m.get_pool_chunks(), 1);
  m.alloc_coeffs(16);
  EXPECT_EQ(m.get_pool_chunks(), 2);
  // A table is aligned for pointers and zeroed.
  short **t = m.alloc_table(16);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % alignof(short *), 0u);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(t[i], nullptr);
}

TEST(IWMap, EmptyMapAndOnePixelPlane)
{
  _IWMap empty(40, 20);
  std::vector<signed char> out(40 * 20, 99);
  empty.image(out.data(), 40, 1, 0);
  for (signed char v : out)
    EXPECT_EQ(v, 0);

  // A 1x1 plane gives clamp((c0 + 32) >> 6) whatever the other coefficients.
  const int cases[][2] = {{8128, 127}, {20000, 127}, {-8161, -128}, {-30000, -128}, {31, 0},
                          {32, 1},     {-32, 0},     {-33, -1},     {0, 0},         {640, 10}};
  for (const auto &c : cases) {
    _IWMap m(1, 1);
    fill_random(m, 5);
    m.alloc_bucket(m.blocks[0], 0)[0] = short(c[0]);
    signed char px = 55;
    m.image(&px, 1, 1, 0);
    EXPECT_EQ(px, c[1]) << c[0];
    px = 55;
    m.image(1, GRect(0, 0, 1, 1), &px, 1, 1, 0);
    EXPECT_EQ(px, c[1]) << c[0];
  }
}

TEST(IWMap, WholePlaneMatchesTranscription)
{
  const int sizes[][2] = {{33, 17}, {1, 40}, {64, 64}, {95, 70}};
  for (const auto &sz : sizes)
    for (int fast = 0; fast < 2; fast++) {
      _IWMap m(sz[0], sz[1]);
      fill_random(m, 17 + sz[0]);
      std::vector<signed char> out(sz[0] * sz[1]);
      m.image(out.data(), sz[0], 1, fast);
      // The whole plane as one array, filtered line by line.
      std::vector<short> d(m.bwidth * m.bheight, 0);
      for (int k = 0; k < m.nblocks; k++)
        for (int n = 0; n < 1024; n++) {
          const short *b = m.blocks[k].bucket(n >> 4);
          int pos = zigzag_position[n];
          int y = (k / (m.bwidth / 32)) * 32 + (pos >> 5), x = (k % (m.bwidth / 32)) * 32 + (pos & 31);
          d[y * m.bwidth + x] = b ? b[n & 15] : 0;
        }
      slow_backward_transform(d.data(), sz[0], sz[1], m.bwidth, 32, fast ? 2 : 1);
      for (int y = 0; y < sz[1]; y++)
        for (int x = 0; x < sz[0]; x++) {
          int a = fast ? d[(y & ~1) * m.bwidth + (x & ~1)] : d[y * m.bwidth + x];
          ASSERT_EQ(out[y * sz[0] + x], out8(a)) << x << "," << y << " fast " << fast;
        }
    }
}

TEST(IWMap, RectangleFailures)
{
  _IWMap m(100, 50);
  signed char buf[16];
  for (int s : {3, 5, 64, 0, -2})
    EXPECT_EQ(message_of([&] { m.image(s, GRect(0, 0, 1, 1), buf, 1); }),
              "(IWMap::image) Unsupported subsampling factor")
        << s;
  EXPECT_EQ(message_of([&] { m.image(2, GRect(3, 3, 0, 2), buf, 1); }),
            "(IWMap::image) Rectangle is empty");
  // 100 / 8 rounds up to 13 columns: xmax 13 is fine, 14 is not.
  EXPECT_EQ(message_of([&] { m.image(8, GRect(12, 0, 1, 1), buf, 1); }), "(no exception)");
  EXPECT_EQ(message_of([&] { m.image(8, GRect(13, 0, 1, 1), buf, 1); }),
            "(IWMap::image) Rectangle is out of bounds");
  EXPECT_EQ(message_of([&] { m.image(8, GRect(-1, 0, 1, 1), buf, 1); }),
            "(IWMap::image) Rectangle is out of bounds");
}

TEST(IWMap, WholeRectangleAtFullResolutionEqualsWholePlane)
{
  const int sizes[][2] = {{1, 1}, {2, 2}, {33, 17}, {77, 130}, {200, 41}};
  for (const auto &sz : sizes)
    for (int fast = 0; fast < 2; fast++) {
      _IWMap m(sz[0], sz[1]);
      fill_random(m, 99 + sz[1]);
      std::vector<signed char> whole(sz[0] * sz[1]), rect(sz[0] * sz[1]);
      m.image(whole.data(), sz[0], 1, fast);
      m.image(1, GRect(0, 0, sz[0], sz[1]), rect.data(), sz[0], 1, fast);
      EXPECT_EQ(whole, rect) << sz[0] << "x" << sz[1] << " fast " << fast;
    }
}

TEST(IWMap, SubRectanglesMatchTranscription)
{
  // Full-range coefficients make the filter sums wrap at 16 bits.
  for (int range : {3000, 32767}) {
    _IWMap m(301, 187);
    fill_random(m, 2024, range);
    std::mt19937 rng(8);
    for (int s = 1; s <= 32; s *= 2) {
      const int dw = (301 + s - 1) / s, dh = (187 + s - 1) / s;
      for (int trial = 0; trial < 12; trial++) {
        int x0 = rng() % dw, y0 = rng() % dh;
        int x1 = x0 + 1 + rng() % (dw - x0), y1 = y0 + 1 + rng() % (dh - y0);
        if (trial == 0)
          x0 = y0 = 0, x1 = dw, y1 = dh;
        GRect r(x0, y0, x1 - x0, y1 - y0);
        for (int fast = 0; fast < 2; fast++) {
          std::vector<signed char> out(r.width() * r.height() * 3, 77);
          // pixsep 3 and a row size wider than needed: only every third byte is written.
          m.image(s, r, out.data(), r.width() * 3, 3, fast);
          std::vector<int> ref = slow_rect_image(m, s, r, fast);
          for (int i = 0; i < r.height(); i++)
            for (int j = 0; j < r.width(); j++) {
              ASSERT_EQ(out[i * r.width() * 3 + j * 3], ref[i * r.width() + j])
                  << "range " << range << " s " << s << " rect " << x0 << "," << y0 << ","
                  << x1 << "," << y1;
              ASSERT_EQ(out[i * r.width() * 3 + j * 3 + 1], 77);
            }
        }
      }
    }
  }
}

TEST(IWMap, PaddingCoefficientsAreNeverRead)
{
  // Width 33: the second block column holds one real column and 31 of
  // padding; whatever the padding holds, no output changes.
  _IWMap a(33, 17), b(33, 17);
  fill_random(a, 77);
  fill_random(b, 77);
  for (int k = 0; k < b.nblocks; k++)
    for (int n = 0; n < 1024; n++) {
      const int pos = zigzag_position[n];
      const int x = (k % 2) * 32 + (pos & 31), y = pos >> 5;
      short *bucket = b.alloc_bucket(b.blocks[k], n >> 4);
      if (x >= 33 || y >= 17)
        bucket[n & 15] = short(12345 + n);
    }
  for (int fast = 0; fast < 2; fast++) {
    std::vector<signed char> oa(33 * 17), ob(33 * 17);
    a.image(oa.data(), 33, 1, fast);
    b.image(ob.data(), 33, 1, fast);
    EXPECT_EQ(oa, ob);
    for (int s = 1; s <= 32; s *= 2) {
      GRect r(0, 0, (33 + s - 1) / s, (17 + s - 1) / s);
      std::vector<signed char> ra(r.width() * r.height()), rb(ra.size());
      a.image(s, r, ra.data(), r.width(), 1, fast);
      b.image(s, r, rb.data(), r.width(), 1, fast);
      EXPECT_EQ(ra, rb) << s;
    }
  }
}

TEST(IWMap, SubsampleThirtyTwoIsOneValuePerBlock)
{
  _IWMap m(70, 40);
  fill_random(m, 1);
  std::vector<signed char> out(3 * 2);
  m.image(32, GRect(0, 0, 3, 2), out.data(), 3, 1, 0);
  for (int k = 0; k < 6; k++)
    EXPECT_EQ(out[k], out8(m.blocks[k].bucket(0) ? m.blocks[k].bucket(0)[0] : 0));
}

TEST(IWMap, CreateAndReconstructIsNearlyLossless)
{
  const int w = 45, h = 38;
  std::vector<signed char> img(w * h);
  std::mt19937 rng(4);
  for (auto &v : img)
    v = (signed char)(rng() % 256 - 128);
  _IWMap m(w, h);
  m.create(img.data(), w);
  EXPECT_EQ(m.count_buckets(), m.nblocks * 64);
  std::vector<signed char> out(w * h);
  m.image(out.data(), w, 1, 0);
  // Six fraction bits: the reversible transform gives the samples back.
  EXPECT_EQ(out, img);
}

TEST(IWMap, PoolServesAnyRequestWithinAChunk)
{
  // One-cell requests: 4080 share one chunk, the next opens another; every
  // cell is writable (a sanitizer build sees any overrun of the storage).
  _IWMap m(1, 1);
  std::vector<short *> cells;
  for (int i = 0; i < 4081; i++) {
    cells.push_back(m.alloc_coeffs(1));
    *cells.back() = short(i);
  }
  EXPECT_EQ(m.get_pool_chunks(), 2);
  for (int i = 0; i < 4081; i++)
    EXPECT_EQ(*cells[i], short(i));
  short **t = m.alloc_table(0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t) % alignof(short *), 0u);
  short *whole = m.alloc_coeffs(4080);
  EXPECT_EQ(m.get_pool_chunks(), 3);
  whole[4079] = 1;
  EXPECT_EQ(message_of([&] { m.alloc_coeffs(4081); }), "(_IWMap::alloc) Illegal request size");
  EXPECT_EQ(message_of([&] { m.alloc_coeffs(-1); }), "(_IWMap::alloc) Illegal request size");
}

TEST(IWMap, PoolCellsStayZeroedAndKeptAcrossSlabsAndRelease)
{
  // Many chunks: storage made ready ahead by a worker, and given back when
  // the decoding ends (release_spare) while later requests still come
  // zeroed and earlier cells keep their values.
  _IWMap m(1, 1);
  std::vector<short *> cells;
  const auto take = [&](int n) {
    for (int i = 0; i < n; i++) {
      short *c = m.alloc_coeffs(4000);
      for (int j = 0; j < 4000; j += 97)
        ASSERT_EQ(c[j], 0) << cells.size();
      c[0] = c[3999] = short(cells.size() + 1);
      cells.push_back(c);
    }
  };
  take(40);
  m.release_spare();
  take(1);
  m.release_spare();
  m.release_spare();
  take(30);
  EXPECT_EQ(m.get_pool_chunks(), 71);
  for (size_t i = 0; i < cells.size(); i++) {
    ASSERT_EQ(cells[i][0], short(i + 1));
    ASSERT_EQ(cells[i][3999], short(i + 1));
  }
}

// The fill-in of hidden samples and the masked forward transform, written
// out step by step on whole arrays, with the slow line filters above.
void slow_interpolate(std::vector<short> &a, int w, int h, int rowsize,
                      const std::vector<signed char> &mask)
{
  std::vector<long long> wt(w * h);
  std::vector<int> c(w * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      wt[y * w + x] = mask[y * w + x] ? 0 : 4096;
      c[y * w + x] = a[y * rowsize + x];
    }
  bool another = true;
  for (int split = 1, scale = 2; another && scale < w && scale < h; split = scale, scale *= 2) {
    another = false;
    for (int y0 = 0; y0 < h; y0 += scale)
      for (int x0 = 0; x0 < w; x0 += scale) {
        long long S = 0, W = 0;
        bool unfilled = false;
        for (int y = y0 + split > h ? y0 - scale : y0; y < y0 + scale && y < h; y += split)
          for (int x = x0 + split > w ? x0 - scale : x0; x < x0 + scale && x < w; x += split) {
            if (wt[y * w + x] > 0) {
              S += wt[y * w + x] * c[y * w + x];
              W += wt[y * w + x];
            } else if (y >= y0 && x >= x0) {
              unfilled = true;
            }
          }
        if (W == 0) {
          wt[y0 * w + x0] = 0;
          another = true;
          continue;
        }
        const long long avg = S / W;
        for (int y = y0; unfilled && y < y0 + scale && y < h; y++)
          for (int x = x0; x < x0 + scale && x < w; x++)
            if (wt[y * w + x] == 0) {
              a[y * rowsize + x] = short(avg);
              wt[y * w + x] = 1;
            }
        wt[y0 * w + x0] = W >> 2;
        c[y0 * w + x0] = int(avg);
      }
  }
}

void slow_masked_forward(std::vector<short> &a, int w, int h, int rowsize,
                         std::vector<signed char> mask, int half)
{
  int maxiter = 14;
  for (int n = w * h; n; n >>= 1)
    maxiter++;
  std::vector<short> work(w * h);
  int eps = 32;
  for (int s = 1; s <= 16; s *= 2, eps /= 2) {
    for (int y = 0; y < h; y += s)
      for (int x = 0; x < w; x += s)
        work[y * w + x] = a[y * rowsize + x];
    int maxdelta = 16320;
    bool first = true;
    for (int count = 0;; count++) {
      if (count == maxiter) {
        slow_forward_transform(a.data(), w, h, rowsize, s, 32);
        return;
      }
      slow_forward_transform(work.data(), w, h, w, s, 2 * s);
      for (int y = 0; y < h; y += s)
        for (int x = 0; x < w; x += s) {
          const bool detail = (y % (2 * s) == 0 && x % (2 * s) == s) || y % (2 * s) == s;
          if (detail && mask[y * w + x])
            work[y * w + x] = first ? short(-work[y * w + x] >> 1) : 0;
        }
      if (maxdelta <= eps || (half && s == 1))
        break;
      slow_backward_transform(work.data(), w, h, w, 2 * s, s);
      maxdelta = 0;
      for (int y = 0; y < h; y += s)
        for (int x = 0; x < w; x += s)
          if (!mask[y * w + x]) {
            const short sample = a[y * rowsize + x];
            const short delta = short(sample - work[y * w + x]);
            maxdelta = std::max(maxdelta, std::abs(int(delta)));
            work[y * w + x] = first ? short(sample + (delta >> 1)) : sample;
          }
      if (maxdelta <= eps && first) {
        maxdelta = 16320;
        first = false;
      }
    }
    for (int y = 0; y < h; y += s)
      for (int x = 0; x < w; x += s)
        a[y * rowsize + x] = work[y * w + x];
    for (int y = 0; y < h; y += 2 * s)
      for (int x = 0; x < w; x += 2 * s) {
        const int up = y == 0 ? 0 : y - s;
        const int down = y + s < h ? y + s : up;
        bool set = mask[y * w + x] && mask[up * w + x] && mask[down * w + x];
        if (x >= s)
          set = set && mask[y * w + x - s];
        if (x + s < w)
          set = set && mask[y * w + x + s];
        mask[y * w + x] = set;
      }
  }
}

TEST(IWMap, MaskedCreateMatchesTranscription)
{
  struct Case {
    int w, h, pattern, half;
  };
  // Patterns: random (at 64x64 it reaches the iteration limit), a hidden
  // block, mostly hidden, stripes; odd and tiny sizes.
  const Case cases[] = {{45, 38, 0, 0}, {45, 38, 0, 1}, {70, 33, 1, 0}, {33, 64, 2, 0},
                        {61, 47, 2, 1}, {5, 40, 3, 0},  {97, 9, 3, 1},  {1, 1, 0, 0},
                        {64, 64, 0, 0}};
  std::mt19937 rng(21);
  for (const Case &c : cases) {
    const int w = c.w, h = c.h;
    std::vector<signed char> img(w * h), mask(w * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        img[y * w + x] = (signed char)(rng() % 256);
        bool hidden = c.pattern == 0   ? rng() % 2 == 0
                      : c.pattern == 1 ? (x > w / 3 && x < 2 * w / 3 && y > h / 4)
                      : c.pattern == 2 ? rng() % 10 != 0
                                       : (x / 5 + y / 7) % 3 == 0;
        mask[y * w + x] = hidden ? 1 : 0;
      }
    _IWMap m(w, h);
    m.create(img.data(), w, mask.data(), w, c.half);
    std::vector<short> a(m.bwidth * m.bheight, 0);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        a[y * m.bwidth + x] = short(img[y * w + x] * 64);
    slow_interpolate(a, w, h, m.bwidth, mask);
    slow_masked_forward(a, w, h, m.bwidth, mask, c.half);
    for (int k = 0; k < m.nblocks; k++)
      for (int n = 0; n < 1024; n++) {
        const int pos = zigzag_position[n];
        const int y = (k / (m.bwidth / 32)) * 32 + (pos >> 5);
        const int x = (k % (m.bwidth / 32)) * 32 + (pos & 31);
        const short *b = m.blocks[k].bucket(n >> 4);
        ASSERT_TRUE(b != nullptr);
        ASSERT_EQ(b[n & 15], a[y * m.bwidth + x]) << w << "x" << h << " pattern " << c.pattern
                                                  << " at " << x << "," << y;
      }
  }
}

// ---- slice coder ------------------------------------------------------------------

TEST(IWCodec, ThresholdsAndSchedule)
{
  _IWMap m(0, 0);
  _IWCodec c(m, 0);
  const int lo[16] = {1 << 14, 1 << 15, 1 << 15, 1 << 16, 1 << 16, 1 << 16, 1 << 16, 1 << 16,
                      1 << 16, 1 << 16, 1 << 16, 1 << 16, 1 << 17, 1 << 17, 1 << 17, 1 << 17};
  const int bt[10] = {0, 1 << 17, 1 << 17, 1 << 18, 1 << 18, 1 << 18, 1 << 19, 1 << 18, 1 << 18, 1 << 19};
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(c.lo_thres[i], lo[i]);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(c.band_thres[i], bt[i]);

  MemoryByteStream empty;
  ZPCodec zp(empty, 0);
  int slices = 0, nonempty = 0, first_plane[10] = {0};
  auto in_range = [](int t) { return t >= 1 && t <= 0x7FFF; };
  for (;;) {
    bool ne = false;
    if (c.band == 0) {
      for (int i = 0; i < 16; i++)
        ne = ne || in_range(c.lo_thres[i]);
    } else {
      ne = in_range(c.band_thres[c.band]);
    }
    if (ne && !first_plane[c.band])
      first_plane[c.band] = c.plane;
    nonempty += ne;
    slices++;
    if (!c.code_slice(zp))
      break;
  }
  EXPECT_EQ(slices, 200);
  EXPECT_EQ(nonempty, 153);
  EXPECT_EQ(c.plane, -1);
  const int expect_first[10] = {1, 4, 4, 5, 5, 5, 6, 5, 5, 6};
  for (int b = 0; b < 10; b++)
    EXPECT_EQ(first_plane[b], expect_first[b]) << b;
  EXPECT_EQ(c.code_slice(zp), 0);
  EXPECT_EQ(c.code_slice(zp), 0);
}

// Encodes nslices of src with a fresh encoder and decodes them into a fresh map.
void code_slices(_IWMap &src, _IWMap &dst, int nslices, _IWCodec **keep_enc = 0)
{
  _IWCodec *enc = new _IWCodec(src, 1);
  MemoryByteStream mbs;
  {
    ZPCodec zp(mbs, 1);
    for (int i = 0; i < nslices; i++)
      enc->code_slice(zp);
  }
  mbs.seek(0);
  _IWCodec dec(dst, 0);
  ZPCodec zp(mbs, 0);
  for (int i = 0; i < nslices; i++)
    dec.code_slice(zp);
  if (keep_enc)
    *keep_enc = enc;
  else
    delete enc;
}

TEST(IWCodec, FirstSliceGivesMagnitude5800)
{
  _IWMap src(64, 32), dst(64, 32);
  src.alloc_bucket(src.blocks[0], 0)[0] = 20000;
  src.alloc_bucket(src.blocks[1], 0)[0] = -17000;
  src.blocks[0].bucket(0)[1] = 30000; // threshold 0x8000 is out of range: skipped
  code_slices(src, dst, 1);
  ASSERT_TRUE(dst.blocks[0].bucket(0));
  EXPECT_EQ(dst.blocks[0].bucket(0)[0], 0x5800);
  EXPECT_EQ(dst.blocks[1].bucket(0)[0], -0x5800);
  EXPECT_EQ(dst.blocks[0].bucket(0)[1], 0);
  EXPECT_EQ(dst.count_buckets(), 2);
}

// A map made by create() keeps its buckets in one block, a band's side by
// side; its coder must find in them what a map built bucket by bucket holds,
// also with the finer bands dropped, and code the same slices.
TEST(IWCodec, MadeMapsCodeAsMapsBuiltBucketByBucket)
{
  const int w = 77, h = 45;
  std::vector<signed char> img(w * h);
  std::mt19937 rng(12);
  for (int i = 0; i < w * h; i++)
    img[i] = (signed char)(40 * sin(i * 0.05) + (int)(rng() % 31) - 15);
  for (int nbuckets : {64, 16}) {
    _IWMap made(w, h), built(w, h);
    made.create(img.data(), w, 0, 0, 0, nbuckets);
    ASSERT_TRUE(made.dense);
    for (int k = 0; k < made.nblocks; k++)
      for (int b = 0; b < 64; b++)
        if (const short *p = made.blocks[k].bucket(b))
          memcpy(built.alloc_bucket(built.blocks[k], b), p, 16 * sizeof(short));
        else
          EXPECT_GE(b, nbuckets);
    ASSERT_FALSE(built.dense);
    MemoryByteStream out[2];
    _IWMap *maps[2] = {&made, &built};
    for (int m = 0; m < 2; m++) {
      _IWCodec enc(*maps[m], 1);
      ZPCodec zp(out[m], 1);
      for (int n = 0; n < 80 && enc.code_slice(zp); n++) {
      }
    }
    EXPECT_GT(out[0].size(), 10) << nbuckets;
    EXPECT_EQ(bytes_of(out[0]), bytes_of(out[1])) << nbuckets;
  }
}

TEST(IWCodec, RoundTripOfRandomMapsConverges)
{
  _IWMap src(70, 40);
  fill_random(src, 31, 20000);
  for (int n : {1, 37, 100, 200}) {
    _IWMap dst(70, 40);
    _IWCodec *enc = 0;
    code_slices(src, dst, n, &enc);
    // The decoder knows what the encoder sent: same signs, same buckets.
    long long err = 0;
    for (int k = 0; k < src.nblocks; k++)
      for (int b = 0; b < 64; b++) {
        const short *cb = enc->coded_map->blocks[k].bucket(b);
        const short *db = dst.blocks[k].bucket(b);
        EXPECT_EQ(cb == 0, db == 0);
        const short *sb = src.blocks[k].bucket(b);
        for (int i = 0; i < 16; i++) {
          int s = sb ? sb[i] : 0, d = db ? db[i] : 0;
          if (d) {
            EXPECT_EQ(d > 0, s > 0);
          }
          err += std::abs(s - d);
        }
      }
    if (n == 200) {
      EXPECT_LE(err, src.nblocks * 1024); // within one unit on average
    }
    delete enc;
  }
}

TEST(IWCodec, RefinementContextChoiceAtThreeThresholds)
{
  for (int extra = 0; extra < 2; extra++) {
    _IWMap m(32, 32);
    _IWCodec c(m, 0);
    const int t = 0x100;
    c.band = 1;
    c.band_thres[1] = t;
    short *b = m.alloc_bucket(m.blocks[0], 1);
    b[0] = short(3 * t + extra);
    MemoryByteStream empty;
    ZPCodec zp(empty, 0);
    c.code_slice(zp);
    if (extra == 0)
      EXPECT_NE(c.ctx_refine, 0);
    else
      EXPECT_EQ(c.ctx_refine, 0);
  }
}

TEST(IWCodec, BandBitOnlyForBlocksWithoutSignificance)
{
  for (int sig = 0; sig < 2; sig++) {
    _IWMap m(32, 32);
    _IWCodec c(m, 0);
    c.band = 7;
    c.band_thres[7] = 0x100;
    if (sig)
      m.alloc_bucket(m.blocks[0], 20)[3] = 999;
    MemoryByteStream empty;
    ZPCodec zp(empty, 0);
    c.code_slice(zp);
    if (sig)
      EXPECT_EQ(c.ctx_band, 0);
    else
      EXPECT_NE(c.ctx_band, 0);
  }
  // Band 4 never reads it.
  _IWMap m(32, 32);
  _IWCodec c(m, 0);
  c.band = 4;
  c.band_thres[4] = 0x100;
  MemoryByteStream empty;
  ZPCodec zp(empty, 0);
  c.code_slice(zp);
  EXPECT_EQ(c.ctx_band, 0);
}

// Plain decoder of one plane written straight from the slice rules, with flat
// coefficient arrays and its own allocation bookkeeping. Round trips cannot
// see a context or order mistake made alike on both sides; this can.
struct PlainSliceDecoder {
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
  void take(int n)
  {
    if (cells + n > 4080) {
      chunks++;
      cells = 0;
    }
    cells += n;
  }
  static bool live(int t) { return t >= 1 && t <= 0x7FFF; }
  int thres(int i) const { return band ? band_thres[band] : lo_thres[i]; }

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
    int any = 0;
    for (int &t : lo_thres)
      any |= (t >>= 1);
    for (int &t : band_thres)
      any |= (t >>= 1);
    if (!any)
      plane = -1;
    return any != 0;
  }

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
            const int t = thres(i), m = t + (t >> 1) - (t >> 3);
            c[16 * B + i] = zp.decode_raw_iw() ? -m : m;
          }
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

TEST(IWCodec, DecoderMatchesPlainTranscription)
{
  std::mt19937 rng(77);
  for (int round = 0; round < 12; round++) {
    const int w = 1 + int(rng() % 90), h = 1 + int(rng() % 90);
    std::vector<unsigned char> data;
    if (round % 2) {
      // Random bytes, some biased toward 0 or 1 bits.
      data.resize(200 + rng() % 3000);
      for (auto &b : data)
        b = (unsigned char)(round % 4 == 1 ? rng() & rng() : rng() | rng());
    } else {
      _IWMap src(w, h);
      fill_random(src, round, 20000);
      _IWCodec enc(src, 1);
      MemoryByteStream mbs;
      {
        ZPCodec zp(mbs, 1);
        while (enc.code_slice(zp)) {
        }
      }
      data = bytes_of(mbs);
    }
    _IWMap map(w, h);
    _IWCodec dec(map, 0);
    PlainSliceDecoder plain(map.nblocks);
    StaticByteStream s1(data.data(), data.size()), s2(data.data(), data.size());
    ZPCodec zp1(s1, 0), zp2(s2, 0);
    for (int n = 0; n < 210; n++) {
      const std::string e1 = message_of([&] { dec.code_slice(zp1); });
      const std::string e2 = message_of([&] { plain.slice(zp2); });
      ASSERT_EQ(e1, e2) << "round " << round << " slice " << n;
      if (n % 7 == 0 || e1 != "(no exception)") {
        for (int k = 0; k < map.nblocks; k++)
          for (int b = 0; b < 64; b++) {
            const short *p = map.blocks[k].bucket(b);
            ASSERT_EQ(p != 0, plain.bucket_alloc[64 * k + b] != 0) << round << " " << n;
            for (int i = 0; i < 16; i++)
              ASSERT_EQ(p ? p[i] : 0, plain.coef[1024 * k + 16 * b + i])
                  << "round " << round << " slice " << n << " coefficient " << 16 * b + i;
          }
        ASSERT_EQ(map.get_pool_chunks(), plain.chunks);
      }
      if (e1 != "(no exception)")
        break;
    }
    EXPECT_EQ(dec.plane, plain.plane);
  }
}

// Encoded files read with the plain slice decoder and a plain reading of the
// chunk headers: the coefficients come back within the last threshold of the
// encoder's own maps, in every chroma mode and with every stopping criterion.
TEST(IWImage, EncodedChunksReadByPlainDecoding)
{
  const int modes[] = {IWPixmap::CHROMA_NONE, IWPixmap::CHROMA_HALF, IWPixmap::CHROMA_NORMAL,
                       IWPixmap::CHROMA_FULL};
  for (int mode : modes) {
    const int w = 45, h = 37;
    IWPixmap enc(*make_pixmap(w, h, 11 + mode), 0, mode);
    IWEncoderParms parms[5];
    parms[0].max_slices = 7;
    parms[1].max_bytes = 900;
    parms[2].target_db = 38;
    parms[3].max_slices = 150;
    parms[4].max_bytes = 1 << 30;
    MemoryByteStream file;
    {
      IFFByteStream iff(file);
      enc.encode_iff(iff, 5, parms);
    }
    file.seek(0);
    IFFByteStream iff(file);
    GString id;
    ASSERT_TRUE(iff.get_chunk(id));
    ASSERT_EQ(id, "FORM:PM44");
    const _IWMap *src[3] = {enc.get_ymap(), enc.get_cbmap(), enc.get_crmap()};
    std::vector<std::unique_ptr<PlainSliceDecoder>> planes;
    int delay = 0, done = 0, serial = 0;
    bool color = false;
    while (iff.get_chunk(id)) {
      ASSERT_EQ(id, "PM44");
      MemoryByteStream body;
      body.copy_from(iff);
      iff.close_chunk();
      std::vector<unsigned char> v = bytes_of(body);
      ASSERT_GE(v.size(), 2u);
      ASSERT_EQ(v[0], serial);
      size_t at = 2;
      if (serial == 0) {
        ASSERT_GE(v.size(), 9u);
        color = !(v[2] & 0x80);
        EXPECT_EQ(v[2] & 0x7F, 1);
        EXPECT_EQ(v[3], 2);
        EXPECT_EQ(v[4] * 256 + v[5], w);
        EXPECT_EQ(v[6] * 256 + v[7], h);
        delay = v[8] & 0x7F;
        EXPECT_EQ(!(v[8] & 0x80), mode == IWPixmap::CHROMA_HALF || mode == IWPixmap::CHROMA_NONE);
        for (int p = 0; p < (color ? 3 : 1); p++)
          planes.emplace_back(new PlainSliceDecoder(src[0]->nblocks));
        at = 9;
      }
      EXPECT_EQ(color, mode != IWPixmap::CHROMA_NONE);
      StaticByteStream coded(v.data() + at, v.size() - at);
      ZPCodec zp(coded, 0);
      for (int n = 0; n < v[1]; n++) {
        int flag = planes[0]->slice(zp);
        if (color && delay <= done) {
          flag |= planes[1]->slice(zp);
          flag |= planes[2]->slice(zp);
        }
        done++;
        if (!flag)
          break;
      }
      serial++;
    }
    EXPECT_EQ(serial, 5) << mode;
    for (size_t p = 0; p < planes.size(); p++) {
      EXPECT_EQ(planes[p]->plane, -1) << mode;
      int worst = 0;
      for (int k = 0; k < src[p]->nblocks; k++)
        for (int b = 0; b < 64; b++) {
          const short *s = src[p]->blocks[k].bucket(b);
          for (int i = 0; i < 16; i++) {
            const int want = s ? s[i] : 0;
            const int got = planes[p]->coef[1024 * k + 16 * b + i];
            worst = std::max(worst, std::abs(want - got));
            if (want && got) {
              ASSERT_EQ(want < 0, got < 0) << "mode " << mode << " plane " << p;
            }
          }
        }
      EXPECT_LE(worst, 1) << "mode " << mode << " plane " << p;
    }
  }
}

TEST(IWCodec, EstimateDecibelOnlyWhenEncoding)
{
  _IWMap m(40, 40);
  _IWCodec dec(m, 0);
  EXPECT_EQ(message_of([&] { dec.estimate_decibel(1.0f); }), "Cannot estimate error when decoding");
  fill_random(m, 2);
  _IWCodec enc(m, 1);
  MemoryByteStream mbs;
  ZPCodec zp(mbs, 1);
  float last = enc.estimate_decibel(1.0f);
  for (int i = 0; i < 200; i++) {
    enc.code_slice(zp);
    float db = enc.estimate_decibel(1.0f);
    EXPECT_GE(db, last - 0.5f);
    last = db;
  }
  // Every coefficient is exact after the whole schedule.
  EXPECT_GT(last, 60.0f);
  // The worst blocks alone are never better than the average of all.
  EXPECT_LE(enc.estimate_decibel(0.1f), enc.estimate_decibel(1.0f) + 1e-3f);
}

// ---- chunk headers ---------------------------------------------------------------

struct HeaderCase {
  const char *name;
  std::vector<unsigned char> bytes;
  const char *pixmap_message;
  const char *bitmap_message;
};

TEST(IWImageHeaders, FailuresInOrder)
{
  const HeaderCase cases[] = {
      {"empty", {}, "(IWPixmap::decode_chunk) Cannot read primary header",
       "(IWBitmap::decode_chunk) Cannot read primary header"},
      {"one byte", {0}, "(IWPixmap::decode_chunk) Cannot read primary header",
       "(IWBitmap::decode_chunk) Cannot read primary header"},
      {"serial 1 first", {1, 0, 0x81, 2, 0, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) Chunk does not bear expected serial number",
       "(IWBitmap::decode_chunk) Chunk does not bear expected serial number"},
      {"no secondary", {0, 0, 0x81}, "(IWPixmap::decode_chunk) Cannot read secondary header",
       "(IWBitmap::decode_chunk) Cannot read secondary header"},
      {"major 2", {0, 0, 0x02, 2, 0, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) File has been compressed with an incompatible IWCodec",
       "(IWBitmap::decode_chunk) File has been compressed with an incompatible IWCodec"},
      {"major 0x82", {0, 0, 0x82, 2, 0, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) File has been compressed with an incompatible IWCodec",
       "(IWBitmap::decode_chunk) File has been compressed with an incompatible IWCodec"},
      {"minor 3", {0, 0, 0x81, 3, 0, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) File has been compressed with a more recent IWCodec",
       "(IWBitmap::decode_chunk) File has been compressed with a more recent IWCodec"},
      {"short tertiary minor 2", {0, 0, 0x81, 2, 0, 1, 0, 1},
       "(IWPixmap::decode_chunk) Cannot read tertiary header",
       "(IWBitmap::decode_chunk) Cannot read tertiary header"},
      {"short tertiary minor 1", {0, 0, 0x81, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) Cannot read tertiary header",
       "(IWBitmap::decode_chunk) Cannot read tertiary header"},
      {"color in a bitmap", {0, 0, 0x01, 2, 0, 1, 0, 1, 0x80}, "(no exception)",
       "(IWBitmap::decode_chunk) File contains a color image\n"},
      {"gray minor 1", {0, 0, 0x81, 1, 0, 3, 0, 2}, "(no exception)", "(no exception)"},
  };
  for (const HeaderCase &c : cases) {
    GP<IWPixmap> pm = new IWPixmap();
    MemoryByteStream a(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(message_of([&] { pm->decode_chunk(a); }), c.pixmap_message) << c.name;
    GP<IWBitmap> bm = new IWBitmap();
    MemoryByteStream b(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(message_of([&] { bm->decode_chunk(b); }), c.bitmap_message) << c.name;
  }
}

TEST(IWImageHeaders, ZeroSliceChunksRenderUniform)
{
  // Minor 1: 4-byte tertiary header, no chroma byte; a color image.
  IWPixmap color;
  std::unique_ptr<MemoryByteStream> c1(chunk({0, 0, 0x01, 1, 0, 5, 0, 3}));
  EXPECT_EQ(color.decode_chunk(*c1), 0);
  EXPECT_EQ(color.get_width(), 5);
  EXPECT_EQ(color.get_height(), 3);
  EXPECT_TRUE(color.is_color());
  EXPECT_EQ(color.get_chroma_delay(), 0);
  EXPECT_EQ(color.get_chroma_half(), 0);
  GP<GPixmap> pm = color.get_pixmap();
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->rows(), 3u);
  EXPECT_EQ(pm->columns(), 5u);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++) {
      EXPECT_EQ((*pm)[y][x].r, 128);
      EXPECT_EQ((*pm)[y][x].g, 128);
      EXPECT_EQ((*pm)[y][x].b, 128);
    }
  EXPECT_EQ(color.get_serial(), 1);

  IWPixmap gray;
  std::unique_ptr<MemoryByteStream> c2(chunk({0, 0, 0x81, 2, 0, 4, 0, 4, 0x8A}));
  gray.decode_chunk(*c2);
  EXPECT_FALSE(gray.is_color());
  EXPECT_EQ(gray.get_chroma_delay(), -1);
  pm = gray.get_pixmap();
  EXPECT_EQ((*pm)[2][2].r, 127);
  EXPECT_EQ((*pm)[2][2].g, 127);
  IWBitmap bgray;
  c2->seek(0);
  bgray.decode_chunk(*c2);
  GP<GBitmap> bm = bgray.get_bitmap();
  EXPECT_EQ(bm->gray_count(), 256u);
  EXPECT_EQ((*bm)[1][1], 128);
}

TEST(IWImageHeaders, ChromaByte)
{
  struct Case {
    unsigned char chroma;
    int delay, half;
  };
  for (const Case &c : {Case{0x8A, 10, 0}, Case{0x00, 0, 1}, Case{0x0A, 10, 1}, Case{0x80, 0, 0}}) {
    IWPixmap p;
    std::unique_ptr<MemoryByteStream> s(chunk({0, 0, 0x01, 2, 0, 4, 0, 4, c.chroma}));
    p.decode_chunk(*s);
    EXPECT_EQ(p.get_chroma_delay(), c.delay);
    EXPECT_EQ(p.get_chroma_half(), c.half);
  }
}

TEST(IWImageHeaders, SerialSequenceAndFailuresKeepState)
{
  IWPixmap enc(*make_pixmap(4, 4, 3), 0, IWPixmap::CHROMA_FULL);
  IWEncoderParms parms;
  parms.max_slices = 3;
  MemoryByteStream c0, c1;
  enc.encode_chunk(c0, parms);
  parms.max_slices = 255;
  EXPECT_EQ(enc.encode_chunk(c1, parms), 0);
  enc.close_codec();

  IWPixmap p;
  c0.seek(0);
  EXPECT_EQ(p.decode_chunk(c0), 3);
  std::unique_ptr<MemoryByteStream> wrong(chunk({2, 1}));
  EXPECT_EQ(message_of([&] { p.decode_chunk(*wrong); }),
            "(IWPixmap::decode_chunk) Chunk does not bear expected serial number");
  // A second first chunk cannot start while the codec is open.
  c0.seek(0);
  EXPECT_EQ(message_of([&] { p.decode_chunk(c0); }),
            "(IWPixmap::decode_chunk) Chunk does not bear expected serial number");
  c1.seek(0);
  EXPECT_EQ(p.decode_chunk(c1), 200);
  EXPECT_EQ(p.get_serial(), 2);
  // The schedule is complete: later chunks decode nothing, yet their
  // announced slices still count and their serials advance.
  for (int s = 2; s < 256; s++) {
    std::unique_ptr<MemoryByteStream> more(chunk({(unsigned char)s, 250}));
    EXPECT_EQ(p.decode_chunk(*more), 200 + (s - 2) + 250);
  }
  std::unique_ptr<MemoryByteStream> last(chunk({0, 1}));
  EXPECT_EQ(message_of([&] { p.decode_chunk(*last); }),
            "(IWPixmap::decode_chunk) Chunk does not bear expected serial number");
  // Once closed, a new image starts with serial 0 again.
  p.close_codec();
  c0.seek(0);
  EXPECT_EQ(p.decode_chunk(c0), 3);
}

// The encoder's conversion in integers gives the levels of the floating
// point formulas for every color, in color and gray.
TEST(IWImage, EncoderColorConversionOfEveryColor)
{
  std::vector<unsigned char> bgr(3 * 256);
  std::vector<signed char> ys(256), cbs(256), crs(256), gray(256);
  int bad = 0;
  for (int r = 0; r < 256 && bad < 5; r++)
    for (int g = 0; g < 256 && bad < 5; g++) {
      for (int b = 0; b < 256; b++) {
        bgr[3 * b] = (unsigned char)b;
        bgr[3 * b + 1] = (unsigned char)g;
        bgr[3 * b + 2] = (unsigned char)r;
      }
      rgb_to_ycc(bgr.data(), 256, ys.data(), cbs.data(), crs.data());
      rgb_to_ycc(bgr.data(), 256, gray.data(), 0, 0);
      for (int b = 0; b < 256 && bad < 5; b++) {
        const double R = r, G = g, B = b;
        const int y = int(0.304347992f * R + 0.608695984f * G + 0.0869560018f * B + 0.5);
        const int cb = int(0.521739006f * B - 0.347826004f * G - 0.173913002f * R + 0.5);
        const int cr = int(0.463768005f * R - 0.405797005f * G - 0.0579710007f * B + 0.5);
        const int want[4] = {y - 128, std::max(-128, std::min(127, cb)),
                             std::max(-128, std::min(127, cr)), 127 - y};
        const int got[4] = {ys[b], cbs[b], crs[b], gray[b]};
        for (int k = 0; k < 4; k++)
          if (got[k] != want[k]) {
            ADD_FAILURE() << "color " << r << " " << g << " " << b << " plane " << k << ": "
                          << got[k] << " instead of " << want[k];
            bad++;
          }
      }
    }
}

TEST(IWImage, ColorConversionOfEveryTripleAndRowLength)
{
  // The row conversion against its transcription: every (Y, Cb, Cr), in
  // rows of 256 (the fast path's 16 at a time), and every row length up to
  // 40 at odd offsets (the pixels after the last 16).
  const auto expect = [](int y, int cb, int cr, const unsigned char *px) {
    const int t = cr + (cr >> 1), u = y + 128 - (cb >> 2);
    const int want[3] = {u + 2 * cb, u - (t >> 1), y + 128 + t};
    for (int c = 0; c < 3; c++)
      if (px[c] != std::min(255, std::max(0, want[c])))
        return false;
    return true;
  };
  std::vector<signed char> ys(256), cbs(256), crs(256);
  std::vector<unsigned char> out(3 * 256 + 1, 0xAB);
  int bad = 0;
  for (int y = -128; y < 128; y++)
    for (int cb = -128; cb < 128; cb++) {
      for (int i = 0; i < 256; i++) {
        ys[i] = (signed char)y;
        cbs[i] = (signed char)cb;
        crs[i] = (signed char)(i - 128);
      }
      ycc_to_rgb(ys.data(), cbs.data(), crs.data(), out.data(), 256);
      for (int i = 0; i < 256 && bad < 5; i++)
        if (!expect(y, cb, i - 128, &out[3 * i])) {
          ADD_FAILURE() << y << " " << cb << " " << i - 128;
          bad++;
        }
    }
  EXPECT_EQ(out[3 * 256], 0xAB);
  std::mt19937 rng(5);
  for (int w = 1; w <= 40; w++)
    for (int off = 0; off < 3; off++) {
      std::vector<signed char> in(3 * (w + off));
      for (signed char &v : in)
        v = (signed char)(rng() & 0xFF);
      std::vector<unsigned char> px(3 * w + 1, 0xCD);
      ycc_to_rgb(in.data() + off, in.data() + w + off, in.data() + 2 * w + off, px.data(), w);
      for (int j = 0; j < w; j++)
        ASSERT_TRUE(expect(in[off + j], in[w + off + j], in[2 * w + off + j], &px[3 * j]))
            << "width " << w << " pixel " << j;
      EXPECT_EQ(px[3 * w], 0xCD) << w;
    }
}

TEST(IWImage, ColorConversionValues)
{
  struct Case {
    int y, cb, cr;
    int r, g, b;
  };
  const Case cases[] = {{0, 0, 0, 128, 128, 128},  {127, 0, 0, 255, 255, 255},
                        {-128, 0, 0, 0, 0, 0},     {0, 0, 127, 255, 33, 128},
                        {0, -128, 0, 128, 160, 0}, {-10, 20, -30, 73, 136, 153}};
  for (const Case &c : cases) {
    IWPixmap p;
    std::unique_ptr<MemoryByteStream> s(chunk({0, 0, 0x01, 2, 0, 1, 0, 1, 0x80}));
    p.decode_chunk(*s);
    mutable_map(p.get_ymap()).alloc_bucket(mutable_map(p.get_ymap()).blocks[0], 0)[0] = short(c.y * 64);
    mutable_map(p.get_cbmap()).alloc_bucket(mutable_map(p.get_cbmap()).blocks[0], 0)[0] = short(c.cb * 64);
    mutable_map(p.get_crmap()).alloc_bucket(mutable_map(p.get_crmap()).blocks[0], 0)[0] = short(c.cr * 64);
    GP<GPixmap> pm = p.get_pixmap();
    EXPECT_EQ((*pm)[0][0].r, c.r) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ((*pm)[0][0].g, c.g) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ((*pm)[0][0].b, c.b) << c.y << " " << c.cb << " " << c.cr;
  }
  // Gray polarity: the plane holds darkness.
  IWPixmap g;
  std::unique_ptr<MemoryByteStream> s(chunk({0, 0, 0x81, 2, 0, 1, 0, 1, 0}));
  g.decode_chunk(*s);
  mutable_map(g.get_ymap()).alloc_bucket(mutable_map(g.get_ymap()).blocks[0], 0)[0] = short(-128 * 64);
  EXPECT_EQ((*g.get_pixmap())[0][0].g, 255);
}

// ---- rendering, figures and parameters -----------------------------------------

TEST(IWImage, EmptyObjectsAndParameters)
{
  IWPixmap p;
  EXPECT_FALSE(p.get_pixmap());
  EXPECT_FALSE(p.get_pixmap(1, GRect(0, 0, 1, 1)));
  EXPECT_EQ(p.get_width(), 0);
  EXPECT_EQ(p.get_memory_usage(), 24);
  EXPECT_EQ(p.get_percent_memory(), 0);
  EXPECT_EQ(p.parm_crcbdelay(-1), 10);
  EXPECT_EQ(p.parm_crcbdelay(3), 3);
  EXPECT_EQ(message_of([&] { p.parm_dbfrac(0); }), "(IWPixmap::parm_dbfrac) parameter out of range");
  EXPECT_EQ(message_of([&] { p.parm_dbfrac(1.5f); }), "(IWPixmap::parm_dbfrac) parameter out of range");
  EXPECT_EQ(message_of([&] { p.parm_dbfrac(1.0f); }), "(no exception)");
  IWBitmap b;
  EXPECT_FALSE(b.get_bitmap());
  EXPECT_EQ(b.get_memory_usage(), 36);
  EXPECT_EQ(message_of([&] { b.parm_dbfrac(-1); }), "(IWBitmap::parm_dbfrac) parameter out of range");
}

TEST(IWImage, EncoderFailures)
{
  IWPixmap empty;
  MemoryByteStream out;
  IWEncoderParms none, some;
  some.max_slices = 10;
  EXPECT_EQ(message_of([&] { empty.encode_chunk(out, none); }),
            "(IWPixmap::encode_chunk) Must specify a stopping criterion");
  EXPECT_EQ(message_of([&] { empty.encode_chunk(out, some); }),
            "(IWPixmap::encode_chunk) IWPixmap object is empty");
  IWBitmap bempty;
  EXPECT_EQ(message_of([&] { bempty.encode_chunk(out, none); }),
            "(IWBitmap::encode_chunk) Must specify a stopping criterion");
  EXPECT_EQ(message_of([&] { bempty.encode_chunk(out, some); }),
            "(IWBitmap::encode_chunk) IWBitmap object is empty");
  EXPECT_EQ(out.size(), 0);

  // Open for decoding, then asked to encode; open for encoding, then asked to decode.
  IWPixmap dec;
  std::unique_ptr<MemoryByteStream> s(chunk({0, 0, 0x01, 2, 0, 4, 0, 4, 0x80}));
  dec.decode_chunk(*s);
  EXPECT_EQ(message_of([&] { dec.encode_chunk(out, some); }),
            "(IWPixmap::encode_chunk) Codec still open for decoding");
  IWPixmap enc(*make_pixmap(8, 8, 1));
  enc.encode_chunk(out, some);
  s->seek(0);
  EXPECT_EQ(message_of([&] { enc.decode_chunk(*s); }),
            "(IWPixmap::decode_chunk) Codec still open for encoding");
  MemoryByteStream file;
  IFFByteStream iff(file);
  EXPECT_EQ(message_of([&] { enc.encode_iff(iff, 1, &some); }),
            "(IWPixmap::encode_iff) Codec has been left open");
  EXPECT_EQ(message_of([&] { dec.decode_iff(iff); }),
            "(IWPixmap::decode_iff)  Codec has been left open");

  IWBitmap benc(*make_graymap(8, 8, 1));
  benc.encode_chunk(out, some);
  s->seek(0);
  EXPECT_EQ(message_of([&] { benc.decode_chunk(*s); }),
            "(IWBitmap::decode_chunk) Codec still open for encoding");
  EXPECT_EQ(message_of([&] { benc.encode_iff(iff, 1, &some); }),
            "(IWBitmap::encode_iff) Codec has been left open");
  IWBitmap bdec;
  std::unique_ptr<MemoryByteStream> g(chunk({0, 0, 0x81, 2, 0, 4, 0, 4, 0}));
  bdec.decode_chunk(*g);
  EXPECT_EQ(message_of([&] { bdec.encode_chunk(out, some); }),
            "(IWBitmap::encode_chunk) Codec still open for decoding");
  EXPECT_EQ(message_of([&] { bdec.decode_iff(iff); }),
            "(IWBitmap::decode_iff)  Codec has been left open");
}

TEST(IWImage, ChunkHeadersWritten)
{
  struct Case {
    int mode;
    unsigned char major, chroma;
  };
  const Case cases[] = {{IWPixmap::CHROMA_FULL, 0x01, 0x80},
                        {IWPixmap::CHROMA_NORMAL, 0x01, 0x8A},
                        {IWPixmap::CHROMA_HALF, 0x01, 0x0A},
                        {IWPixmap::CHROMA_NONE, 0x81, 0x00},
                        {7, 0x01, 0x8A}};
  GP<GPixmap> src = make_pixmap(300, 20, 2);
  for (const Case &c : cases) {
    IWPixmap p(*src, 0, c.mode);
    IWEncoderParms parms;
    parms.max_slices = 74;
    MemoryByteStream out;
    EXPECT_EQ(p.encode_chunk(out, parms), 1);
    std::vector<unsigned char> v = bytes_of(out);
    ASSERT_GE(v.size(), 9u);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 74);
    EXPECT_EQ(v[2], c.major);
    EXPECT_EQ(v[3], 2);
    EXPECT_EQ(v[4] * 256 + v[5], 300);
    EXPECT_EQ(v[6] * 256 + v[7], 20);
    EXPECT_EQ(v[8], c.chroma) << c.mode;
    MemoryByteStream out2;
    parms.max_slices = 80;
    p.encode_chunk(out2, parms);
    std::vector<unsigned char> w = bytes_of(out2);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], 6);
  }
  IWBitmap b(*make_graymap(10, 12, 3));
  IWEncoderParms parms;
  parms.max_slices = 5;
  MemoryByteStream out;
  b.encode_chunk(out, parms);
  std::vector<unsigned char> v = bytes_of(out);
  EXPECT_EQ(v[1], 5);
  EXPECT_EQ(v[2], 0x81);
  EXPECT_EQ(v[8], 0);
}

TEST(IWImage, SliceCountNeverExceedsOneByte)
{
  GP<GPixmap> src = make_pixmap(40, 40, 9);
  IWPixmap p(*src, 0, IWPixmap::CHROMA_FULL);
  p.parm_crcbdelay(60);
  IWEncoderParms parms;
  parms.max_bytes = 1 << 30;
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    IWEncoderParms all[2] = {parms, parms};
    p.encode_iff(iff, 2, all);
  }
  // 60 slices of luminance alone, then 200 of chrominance: 260 in all,
  // 255 in the first chunk and 5 in the second.
  file.seek(0);
  IFFByteStream iff(file);
  GString id;
  iff.get_chunk(id);
  EXPECT_EQ(id, "FORM:PM44");
  std::vector<int> counts;
  IWPixmap d;
  while (iff.get_chunk(id)) {
    unsigned char h[2];
    MemoryByteStream copy;
    copy.copy_from(iff);
    copy.read_at(h, 2, 0);
    counts.push_back(h[1]);
    copy.seek(0);
    d.decode_chunk(copy);
    iff.close_chunk();
  }
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], 255);
  EXPECT_EQ(counts[1], 5);
  EXPECT_GT(psnr_pixmap(*src, *d.get_pixmap()), 40.0);
}

TEST(IWImage, ImagesWithoutRowsOrColumnsRoundTrip)
{
  const int sizes[][2] = {{0, 0}, {0, 5}, {5, 0}};
  for (const auto &sz : sizes) {
    const int w = sz[0], h = sz[1];
    IWEncoderParms parms;
    parms.max_slices = 300;
    MemoryByteStream pfile, bfile;
    {
      IFFByteStream iff(pfile);
      IWPixmap(GPixmap(h, w)).encode_iff(iff, 1, &parms);
    }
    {
      GBitmap gray(h, w);
      gray.set_grays(256);
      IFFByteStream iff(bfile);
      EXPECT_EQ(message_of([&] { IWBitmap(gray).encode_iff(iff, 1, &parms); }), "(no exception)")
          << w << "x" << h;
    }
    pfile.seek(0);
    bfile.seek(0);
    IFFByteStream piff(pfile), biff(bfile);
    IWPixmap p;
    p.decode_iff(piff);
    IWBitmap b;
    b.decode_iff(biff);
    EXPECT_EQ(p.get_width(), w);
    EXPECT_EQ(p.get_height(), h);
    EXPECT_EQ(b.get_width(), w);
    EXPECT_EQ(b.get_height(), h);
  }
}

// 256 chunks are written and read back; a 257th would need serial 256.
template <class Image> void expect_serial_limit(Image &enc, Image &dec, const char *message)
{
  IWEncoderParms parms;
  parms.max_slices = 1;
  for (int i = 0; i < 256; i++) {
    MemoryByteStream c;
    enc.encode_chunk(c, parms);
    c.seek(0);
    ASSERT_EQ(message_of([&] { dec.decode_chunk(c); }), "(no exception)") << "chunk " << i;
  }
  MemoryByteStream last;
  EXPECT_EQ(message_of([&] { enc.encode_chunk(last, parms); }), message);
  EXPECT_EQ(last.size(), 0);
}

TEST(IWImage, ChunkSerialsFitOneByte)
{
  IWPixmap p(*make_pixmap(5, 3, 6)), pd;
  expect_serial_limit(p, pd, "(IWPixmap::encode_chunk) Too many chunks");
  IWBitmap b(*make_graymap(3, 5, 6)), bd;
  expect_serial_limit(b, bd, "(IWBitmap::encode_chunk) Too many chunks");
}

TEST(IWImage, ChromaDelayFitsSevenBits)
{
  // A delay above 127 cannot be written in the chroma byte: the encoder
  // codes with 127 so that the decoder follows it.
  GP<GPixmap> src = make_pixmap(20, 20, 8);
  IWPixmap p(*src, 0, IWPixmap::CHROMA_FULL);
  EXPECT_EQ(p.parm_crcbdelay(200), 200);
  IWEncoderParms parms;
  parms.max_slices = 255;
  MemoryByteStream c0, c1;
  EXPECT_EQ(p.encode_chunk(c0, parms), 1);
  EXPECT_EQ(p.get_chroma_delay(), 127);
  // The header is written: later chunks keep its delay.
  EXPECT_EQ(p.parm_crcbdelay(0), 127);
  parms.max_slices = 400;
  EXPECT_EQ(p.encode_chunk(c1, parms), 0);
  std::vector<unsigned char> v0 = bytes_of(c0), v1 = bytes_of(c1);
  EXPECT_EQ(v0[8], 0xFF);
  EXPECT_EQ(v0[1], 255);
  EXPECT_EQ(v1[1], 127 + 200 - 255);
  IWPixmap d;
  c0.seek(0);
  c1.seek(0);
  d.decode_chunk(c0);
  d.decode_chunk(c1);
  EXPECT_GT(psnr_pixmap(*src, *d.get_pixmap()), 40.0);
}

TEST(IWImage, MaxBytesAndTargetDecibelStop)
{
  GP<GPixmap> src = make_pixmap(120, 90, 4);
  {
    IWPixmap p(*src);
    IWEncoderParms parms;
    parms.max_bytes = 2000;
    MemoryByteStream out;
    EXPECT_EQ(p.encode_chunk(out, parms), 1);
    // It stops at the first slice boundary past the limit.
    EXPECT_GE(out.size(), 2000);
    EXPECT_LT(out.size(), 2000 + 6000);
  }
  {
    IWPixmap p(*src);
    IWEncoderParms parms;
    parms.target_db = 30;
    MemoryByteStream out;
    EXPECT_EQ(p.encode_chunk(out, parms), 1);
    out.seek(0);
    IWPixmap d;
    d.decode_chunk(out);
    EXPECT_GT(psnr_pixmap(*src, *d.get_pixmap()), 26.0);
  }
  // A slice is coded while the next one is recorded: where a criterion
  // stops a chunk, it holds the bytes of a chunk of its slice count.
  const int slices[3] = {20, 0, 0}, bytes[3] = {0, 3000, 0};
  const float decibels[3] = {0, 0, 33};
  for (int c = 0; c < 3; c++) {
    IWPixmap p(*src), q(*src);
    IWEncoderParms first, parms;
    first.max_slices = 12;
    parms.max_slices = slices[c];
    parms.max_bytes = bytes[c];
    parms.target_db = decibels[c];
    MemoryByteStream a0, a, b0, b;
    p.encode_chunk(a0, first);
    p.encode_chunk(a, parms);
    const std::vector<unsigned char> v = bytes_of(a);
    ASSERT_GE(v.size(), 2u);
    IWEncoderParms same;
    same.max_slices = 12 + v[1];
    q.encode_chunk(b0, first);
    q.encode_chunk(b, same);
    EXPECT_EQ(bytes_of(b), v) << c;
    EXPECT_GT(v[1], 2) << c;
  }
}

// ---- round trips ----------------------------------------------------------------

struct RoundTrip {
  int w, h, mode;
  std::vector<int> slices; // cumulative max_slices per chunk
  double min_psnr;         // after the last chunk
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.w << "x" << c.h << ", chroma mode " << c.mode << ", " << c.slices.size() << " chunks"; }

class IWPixmapRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

std::string round_trip_name(const ::testing::TestParamInfo<RoundTrip> &info)
{
  static const char *const modes[] = {"None", "Half", "Normal", "Full"};
  const RoundTrip &c = info.param;
  int m = c.mode >= 0 && c.mode < 4 ? c.mode : 0;
  return std::to_string(c.w) + "x" + std::to_string(c.h) + modes[m] +
         std::to_string(c.slices.size()) + "Chunks";
}

TEST_P(IWPixmapRoundTrip, ImprovesPerChunkAndMatchesSource)
{
  const RoundTrip &rt = GetParam();
  GP<GPixmap> src = make_pixmap(rt.w, rt.h, rt.w * 7 + rt.h, rt.mode == IWPixmap::CHROMA_NONE);
  IWPixmap enc(*src, 0, rt.mode);
  std::vector<IWEncoderParms> parms(rt.slices.size());
  for (size_t i = 0; i < parms.size(); i++)
    parms[i].max_slices = rt.slices[i];
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    enc.encode_iff(iff, int(parms.size()), parms.data());
  }
  file.seek(0);
  IFFByteStream iff(file);
  GString id;
  iff.get_chunk(id);
  ASSERT_EQ(id, "FORM:PM44");
  IWPixmap dec;
  double last = -1;
  int chunks = 0;
  while (iff.get_chunk(id)) {
    ASSERT_EQ(id, "PM44");
    int total = dec.decode_chunk(iff);
    const bool delayed = rt.mode == IWPixmap::CHROMA_NORMAL || rt.mode == IWPixmap::CHROMA_HALF;
    EXPECT_EQ(total, std::min(rt.slices[chunks], delayed ? 210 : 200));
    iff.close_chunk();
    GP<GPixmap> pm = dec.get_pixmap();
    ASSERT_EQ(pm->columns(), (unsigned)rt.w);
    ASSERT_EQ(pm->rows(), (unsigned)rt.h);
    double q = psnr_pixmap(*src, *pm);
    EXPECT_GE(q, last) << "chunk " << chunks;
    last = q;
    // The whole rectangle at full resolution is the whole-plane reconstruction.
    GP<GPixmap> r = dec.get_pixmap(1, GRect(0, 0, rt.w, rt.h));
    EXPECT_TRUE(same_pixmap(*pm, *r)) << "chunk " << chunks;
    chunks++;
  }
  EXPECT_EQ(chunks, int(rt.slices.size()));
  EXPECT_GE(last, rt.min_psnr);
  for (int s = 2; s <= 32; s *= 2) {
    GRect all(0, 0, (rt.w + s - 1) / s, (rt.h + s - 1) / s);
    GP<GPixmap> red = dec.get_pixmap(s, all);
    EXPECT_EQ(red->columns(), (unsigned)all.width());
    EXPECT_EQ(red->rows(), (unsigned)all.height());
  }
  for (int s : {3, 5, 64})
    EXPECT_EQ(message_of([&] { dec.get_pixmap(s, GRect(0, 0, 1, 1)); }),
              "(IWMap::image) Unsupported subsampling factor");
}

// Chroma modes decide whether the chrominance planes are rendered with the
// fast flag (CHROMA_HALF) or not.
INSTANTIATE_TEST_SUITE_P(
    Sizes, IWPixmapRoundTrip,
    ::testing::Values(RoundTrip{1, 1, IWPixmap::CHROMA_NORMAL, {200, 255}, 40},
                      RoundTrip{2, 2, IWPixmap::CHROMA_FULL, {10, 200}, 40},
                      RoundTrip{33, 17, IWPixmap::CHROMA_HALF, {20, 60, 120, 255}, 30},
                      RoundTrip{33, 17, IWPixmap::CHROMA_NONE, {20, 60, 255}, 40},
                      RoundTrip{97, 61, IWPixmap::CHROMA_NORMAL, {30, 90, 255}, 40},
                      RoundTrip{130, 35, IWPixmap::CHROMA_FULL, {50, 100, 150, 200}, 40},
                      RoundTrip{1000, 1400, IWPixmap::CHROMA_NORMAL, {40, 70, 100}, 28}),
    round_trip_name);

TEST(IWImage, GrayPixmapDecodesToLuminance)
{
  GP<GPixmap> src = make_pixmap(50, 30, 5);
  IWPixmap enc(*src, 0, IWPixmap::CHROMA_NONE);
  IWEncoderParms parms;
  parms.max_slices = 200;
  MemoryByteStream out;
  enc.encode_chunk(out, parms);
  out.seek(0);
  IWPixmap dec;
  dec.decode_chunk(out);
  GP<GPixmap> pm = dec.get_pixmap();
  int worst = 0;
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 50; x++) {
      const GColor c = (*src)[y][x];
      int lum = int(0.304347992f * c.r + 0.608695984f * c.g + 0.0869560018f * c.b + 0.5);
      EXPECT_EQ((*pm)[y][x].r, (*pm)[y][x].b);
      worst = std::max(worst, std::abs((*pm)[y][x].g - lum));
    }
  EXPECT_LE(worst, 2);
}

TEST(IWImage, BitmapRoundTripsAndFileForm)
{
  const int sizes[][2] = {{1, 1}, {2, 2}, {33, 17}, {65, 100}};
  for (const auto &sz : sizes) {
    GP<GBitmap> src = make_graymap(sz[0], sz[1], sz[0]);
    IWBitmap enc(*src);
    IWEncoderParms parms[3];
    parms[0].max_slices = 30;
    parms[1].max_slices = 80;
    parms[2].max_slices = 200;
    MemoryByteStream file;
    {
      IFFByteStream iff(file);
      enc.encode_iff(iff, 3, parms);
    }
    file.seek(0);
    IFFByteStream iff(file);
    GString id;
    iff.get_chunk(id);
    ASSERT_EQ(id, "FORM:BM44");
    IWBitmap dec;
    double last = -1;
    while (iff.get_chunk(id)) {
      dec.decode_chunk(iff);
      iff.close_chunk();
      GP<GBitmap> bm = dec.get_bitmap();
      double q = psnr_bitmap(*src, *bm);
      EXPECT_GE(q, last);
      last = q;
      GP<GBitmap> r = dec.get_bitmap(1, GRect(0, 0, sz[0], sz[1]));
      for (int y = 0; y < sz[1]; y++)
        EXPECT_EQ(memcmp((*r)[y], (*bm)[y], sz[0]), 0);
    }
    EXPECT_GE(last, 45.0) << sz[0] << "x" << sz[1];
    // The same file through decode_iff, in both classes.
    file.seek(0);
    IFFByteStream iff2(file);
    IWBitmap whole;
    whole.decode_iff(iff2);
    EXPECT_EQ(whole.get_serial(), 0);
    EXPECT_EQ(psnr_bitmap(*src, *whole.get_bitmap()), last);
    file.seek(0);
    IFFByteStream iff3(file);
    IWPixmap asPixmap;
    asPixmap.decode_iff(iff3);
    EXPECT_FALSE(asPixmap.is_color());
    GP<GPixmap> pm = asPixmap.get_pixmap();
    GP<GBitmap> bm = whole.get_bitmap();
    // Darkness plane: the pixmap shows 255 - gray.
    EXPECT_EQ((*pm)[0][0].r, 255 - (*bm)[0][0]);
  }
}

TEST(IWImage, DecodeIffRefusesOtherForms)
{
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    iff.put_chunk("FORM:LUMO", 1);
    iff.put_chunk("INFO");
    iff.write("abcd", 4);
    iff.close_chunk();
    iff.close_chunk();
  }
  file.seek(0);
  IFFByteStream a(file);
  IWPixmap p;
  EXPECT_EQ(message_of([&] { p.decode_iff(a); }),
            "(IWPixmap::decode_iff) File is corrupted (cannot read FORM.BM44)");
  GP<GPixmap> src = make_pixmap(9, 9, 1);
  IWPixmap enc(*src);
  IWEncoderParms parms;
  parms.max_slices = 20;
  MemoryByteStream pm44;
  {
    IFFByteStream iff(pm44);
    enc.encode_iff(iff, 1, &parms);
  }
  pm44.seek(0);
  IFFByteStream b(pm44);
  IWBitmap bm;
  EXPECT_EQ(message_of([&] { bm.decode_iff(b); }),
            "(IWBitmap::decode_iff) File is corrupted (cannot read FORM.BM44)");
}

TEST(IWImage, DecodeIffSkipsEmptyChunks)
{
  // An empty chunk between the first and second chunk of the image is
  // skipped, not taken for the end of the FORM.
  GP<GPixmap> src = make_pixmap(40, 30, 2);
  IWPixmap enc(*src, 0, IWPixmap::CHROMA_FULL);
  IWEncoderParms parms;
  parms.max_slices = 20;
  MemoryByteStream c0, c1;
  enc.encode_chunk(c0, parms);
  parms.max_slices = 60;
  enc.encode_chunk(c1, parms);
  enc.close_codec();
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    iff.put_chunk("FORM:PM44", 1);
    const std::vector<unsigned char> b0 = bytes_of(c0), b1 = bytes_of(c1);
    for (const std::vector<unsigned char> *b : {&b0, (const std::vector<unsigned char> *)0, &b1}) {
      iff.put_chunk(b ? "PM44" : "NOTE");
      if (b)
        iff.writall(b->data(), b->size());
      iff.close_chunk();
    }
    iff.close_chunk();
  }
  file.seek(0);
  IFFByteStream iff(file);
  IWPixmap p;
  p.decode_iff(iff);
  IWPixmap q;
  c0.seek(0);
  c1.seek(0);
  q.decode_chunk(c0);
  q.decode_chunk(c1);
  EXPECT_TRUE(same_pixmap(*p.get_pixmap(), *q.get_pixmap()));
}

TEST(IWImage, MemoryAndPercentFigures)
{
  GP<GPixmap> src = make_pixmap(64, 64, 6);
  IWPixmap enc(*src, 0, IWPixmap::CHROMA_HALF);
  // The half-resolution chrominance keeps buckets 0..15 only.
  EXPECT_EQ(enc.get_cbmap()->count_buckets(), 4 * 16);
  EXPECT_EQ(enc.get_percent_memory(), 100 * (4 * 64 + 2 * 4 * 16) / (3 * 4 * 64));
  const _IWMap *y = enc.get_ymap();
  EXPECT_EQ(enc.get_memory_usage(), 24 + y->get_memory_usage() + enc.get_cbmap()->get_memory_usage() +
                                        enc.get_crmap()->get_memory_usage());
  // 4 blocks of 64 buckets and 4 tables: 4 * 1160 cells in 4080-cell chunks.
  EXPECT_EQ(y->get_memory_usage(), 32 + 16 * 4 + 8164 * 2);
}

// PSNR over the pixels where mask is 0.
double visible_psnr(const GPixmap &a, const GPixmap &b, const GBitmap &mask)
{
  double se = 0;
  int n = 0;
  for (unsigned y = 0; y < a.rows(); y++)
    for (unsigned x = 0; x < a.columns(); x++)
      if (!mask[y][x]) {
        const GColor p = a[y][x], q = b[y][x];
        se += (p.r - q.r) * (p.r - q.r) + (p.g - q.g) * (p.g - q.g) + (p.b - q.b) * (p.b - q.b);
        n += 3;
      }
  return 10 * log10(255.0 * 255.0 * n / se);
}

TEST(IWImage, MaskedEncodingSpendsBytesOnVisiblePixels)
{
  const int w = 96, h = 64;
  GP<GPixmap> src = make_pixmap(w, h, 12);
  GBitmap mask(h, w);
  // Garbage under the mask: a masked encoding ignores it and so does better
  // on the visible part for the same number of bytes.
  std::mt19937 rng(5);
  for (int y = 10; y < 40; y++)
    for (int x = 20; x < 60; x++) {
      mask[y][x] = 1;
      (*src)[y][x].r = (unsigned char)rng();
      (*src)[y][x].g = (unsigned char)rng();
    }
  for (int mode : {IWPixmap::CHROMA_FULL, IWPixmap::CHROMA_HALF}) {
    double q[2];
    for (int masked = 0; masked < 2; masked++) {
      IWPixmap enc(*src, masked ? &mask : 0, mode);
      IWEncoderParms parms;
      parms.max_bytes = 2500;
      MemoryByteStream out;
      enc.encode_chunk(out, parms);
      out.seek(0);
      IWPixmap dec;
      dec.decode_chunk(out);
      q[masked] = visible_psnr(*src, *dec.get_pixmap(), mask);
    }
    EXPECT_GT(q[1], q[0] + 0.5) << mode;
    EXPECT_GT(q[1], 24.0) << mode;
  }
  GBitmap wrong(h, w + 1);
  EXPECT_EQ(message_of([&] { IWPixmap p(*src, &wrong); }),
            "(IWPixmap::init) Mask and image sizes differ");
  GP<GBitmap> gray = make_graymap(w, h, 12);
  GBitmap wrong_rows(h + 1, w);
  EXPECT_EQ(message_of([&] { IWBitmap b(*gray, &wrong_rows); }),
            "(IWBitmap::init) Mask and image sizes differ");
  EXPECT_EQ(message_of([&] { IWBitmap b(*gray, &mask); }), "(no exception)");
}

TEST(IWImage, MaskedTransformOfFullyHiddenAndOddPlanes)
{
  // Everything hidden, a single visible pixel, and tiny planes: the
  // interpolation and the projections must stay in bounds and finish.
  const int sizes[][2] = {{1, 1}, {2, 3}, {33, 17}, {64, 1}};
  for (const auto &sz : sizes)
    for (int visible = 0; visible < 2; visible++) {
      GP<GBitmap> src = make_graymap(sz[0], sz[1], 2);
      GBitmap mask(sz[1], sz[0]);
      for (int y = 0; y < sz[1]; y++)
        for (int x = 0; x < sz[0]; x++)
          mask[y][x] = 1;
      if (visible)
        mask[0][0] = 0;
      IWBitmap enc(*src, &mask);
      IWEncoderParms parms;
      parms.max_slices = 200;
      MemoryByteStream out;
      enc.encode_chunk(out, parms);
      out.seek(0);
      IWBitmap dec;
      dec.decode_chunk(out);
      GP<GBitmap> bm = dec.get_bitmap();
      if (visible) {
        EXPECT_NEAR((*bm)[0][0], (*src)[0][0], 3) << sz[0] << "x" << sz[1];
      }
    }
}

// ---- hostile input --------------------------------------------------------------------

TEST(IWImageHostile, AnyBytesDecodeOrThrow)
{
  std::mt19937 rng(1234);
  GP<GPixmap> src = make_pixmap(70, 50, 3);
  IWPixmap enc(*src, 0, IWPixmap::CHROMA_FULL);
  IWEncoderParms parms;
  parms.max_slices = 60;
  MemoryByteStream good;
  enc.encode_chunk(good, parms);
  const std::vector<unsigned char> valid = bytes_of(good);
  for (int trial = 0; trial < 300; trial++) {
    std::vector<unsigned char> v;
    if (trial % 2) {
      v = valid;
      for (int k = 0; k < 1 + trial % 7; k++)
        v[rng() % v.size()] = (unsigned char)rng();
      if (trial % 5 == 0)
        v.resize(rng() % v.size());
      if (v.size() > 8)
        v[4] = v[6] = 0; // keep sizes small
    } else {
      v.resize(rng() % 64);
      for (auto &b : v)
        b = (unsigned char)rng();
      if (v.size() > 8) {
        v[0] = 0;
        v[2] = (rng() & 0x80) | 1;
        v[3] = rng() % 3;
        v[4] = 0; // keep sizes small
        v[6] = 0;
      }
    }
    for (int cls = 0; cls < 2; cls++) {
      try {
        MemoryByteStream a(v.data(), v.size());
        if (cls == 0) {
          IWPixmap p;
          p.decode_chunk(a);
          MemoryByteStream again(v.data(), v.size());
          try {
            p.decode_chunk(again);
          } catch (const GException &) {
          }
          if (p.get_width() && p.get_height()) {
            p.get_pixmap();
            p.get_pixmap(4, GRect(0, 0, 1, 1));
          }
        } else {
          IWBitmap b;
          b.decode_chunk(a);
          if (b.get_width() && b.get_height())
            b.get_bitmap();
        }
      } catch (const GException &) {
      }
    }
  }
}

} // namespace

// ---- decoding limits -------------------------------------------------------------------

namespace {

// A first chunk declaring w x h, its coded data all 0xFF: the coder's more
// probable decision again and again, for almost no bits each.
std::vector<unsigned char> declared_chunk(int w, int h, bool color, int slices, size_t data)
{
  std::vector<unsigned char> v = {0,
                                  (unsigned char)slices,
                                  (unsigned char)(color ? 0x01 : 0x81),
                                  2,
                                  (unsigned char)(w >> 8),
                                  (unsigned char)w,
                                  (unsigned char)(h >> 8),
                                  (unsigned char)h,
                                  0};
  v.resize(v.size() + data, 0xFF);
  return v;
}

DecodeLimits no_limits()
{
  DecodeLimits l;
  l.max_pixels = l.max_wavelet_pixels = l.work_per_byte = UINT64_MAX;
  return l;
}

const char *const work_message =
    "units of work per byte plus 256 per block of 32 x 32 pixels (set LUMO_MAX_WORK to raise the "
    "limit)";

} // namespace

TEST(IWImageLimits, HugeDeclaredPlanesAreRefusedBeforeDecoding)
{
  const struct {
    int w, h;
    bool color;
  } cases[] = {{65535, 65535, true}, {32768, 32768, true}, {16384, 16384, false},
               {65535, 2289, true}};
  for (const auto &c : cases) {
    const std::vector<unsigned char> v = declared_chunk(c.w, c.h, c.color, 1, 1024);
    const std::string expected = "Wavelet image of " + std::to_string(c.w) + " x " +
                                 std::to_string(c.h) +
                                 " pixels is over the limit of 150000000 pixels (set "
                                 "LUMO_MAX_WAVELET_PIXELS to raise it)";
    IWPixmap pm;
    MemoryByteStream a(v.data(), v.size());
    EXPECT_EQ(message_of([&] { pm.decode_chunk(a); }), expected);
    EXPECT_EQ(pm.get_width(), 0);
    EXPECT_FALSE(pm.get_pixmap());
    if (!c.color) {
      IWBitmap bm;
      MemoryByteStream b(v.data(), v.size());
      EXPECT_EQ(message_of([&] { bm.decode_chunk(b); }), expected);
      EXPECT_FALSE(bm.get_bitmap());
    }
  }
  // Just inside a lowered limit, and just over it.
  DecodeLimits l;
  l.max_wavelet_pixels = 100;
  IWBitmap bm;
  bm.set_limits(l);
  std::unique_ptr<MemoryByteStream> in(chunk(declared_chunk(10, 10, false, 3, 16)));
  EXPECT_EQ(bm.decode_chunk(*in), 3);
  bm.close_codec();
  std::unique_ptr<MemoryByteStream> over(chunk(declared_chunk(11, 10, false, 3, 16)));
  EXPECT_EQ(message_of([&] { bm.decode_chunk(*over); }),
            "Wavelet image of 11 x 10 pixels is over the limit of 100 pixels (set "
            "LUMO_MAX_WAVELET_PIXELS to raise it)");
}

TEST(IWImageLimits, HugePlaneWithLimitsRaisedDecodesAsWithoutLimits)
{
  // The 16384 x 16384 image of one slice: the pixel limit raised, the
  // default work budget lets it through, and it decodes as with no limit.
  const std::vector<unsigned char> v = declared_chunk(16384, 16384, true, 1, 64);
  DecodeLimits raised;
  raised.max_wavelet_pixels = UINT64_MAX;
  GP<GPixmap> out[2];
  const DecodeLimits limits[2] = {raised, no_limits()};
  for (int k = 0; k < 2; k++) {
    IWPixmap pm;
    pm.set_limits(limits[k]);
    MemoryByteStream a(v.data(), v.size());
    EXPECT_EQ(pm.decode_chunk(a), 1);
    pm.close_codec();
    out[k] = pm.get_pixmap(32, GRect(0, 0, 512, 512));
  }
  ASSERT_TRUE(out[0] && out[1]);
  EXPECT_TRUE(same_pixmap(*out[0], *out[1]));
}

TEST(IWImageLimits, SlicesOverTheWorkBudgetFailWithItsMessage)
{
  // 255 slices over a 4096 x 4096 plane from 64 bytes.
  for (bool color : {true, false}) {
    const std::vector<unsigned char> v = declared_chunk(4096, 4096, color, 255, 64);
    IWPixmap pm;
    MemoryByteStream a(v.data(), v.size());
    const std::string m = message_of([&] { pm.decode_chunk(a); });
    EXPECT_EQ(m.rfind("Wavelet image: ", 0), 0u) << m;
    EXPECT_NE(m.find(work_message), std::string::npos) << m;
    // LUMO_MAX_WORK=0: every slice walks the whole plane, for next to no data.
    IWPixmap unbounded;
    unbounded.set_limits(no_limits());
    MemoryByteStream b(v.data(), v.size());
    EXPECT_EQ(unbounded.decode_chunk(b), 255);
    // Nor without a byte of data (the coder then runs out of data, but the
    // work limit does not speak first): no limit is no limit.
    const std::vector<unsigned char> empty = declared_chunk(4096, 4096, color, 255, 0);
    IWPixmap unbounded_empty;
    unbounded_empty.set_limits(no_limits());
    MemoryByteStream c(empty.data(), empty.size());
    EXPECT_EQ(message_of([&] { unbounded_empty.decode_chunk(c); }).find("LUMO_MAX_WORK"),
              std::string::npos);
  }
}

TEST(IWImageLimits, CheapestRealStreamsStayFarInsideTheBudget)
{
  // A blank picture coded to its very last slice with full chroma costs more
  // work per byte than any other content; it decodes with a sixteenth of
  // the default budget per byte and no allowance to speak of.
  GP<GPixmap> white = new GPixmap(512, 512);
  for (int y = 0; y < 512; y++)
    for (int x = 0; x < 512; x++)
      (*white)[y][x] = GColor{255, 255, 255};
  IWPixmap enc(*white, 0, IWPixmap::CHROMA_FULL);
  IWEncoderParms parms[3];
  parms[0].max_slices = 1;
  parms[1].max_slices = 100;
  parms[2].max_slices = 255 + 100;
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    enc.encode_iff(iff, 3, parms);
  }
  DecodeLimits tight;
  tight.work_per_byte = DecodeLimits().work_per_byte / 16;
  GP<GPixmap> out[2];
  const DecodeLimits limits[2] = {tight, no_limits()};
  for (int k = 0; k < 2; k++) {
    IWPixmap pm;
    pm.set_limits(limits[k]);
    file.seek(0);
    IFFByteStream iff(file);
    pm.decode_iff(iff);
    out[k] = pm.get_pixmap();
  }
  ASSERT_TRUE(out[0] && out[1]);
  EXPECT_TRUE(same_pixmap(*out[0], *out[1]));
}

TEST(IWImageLimits, TinyImagesCodedToManySlicesDecode)
{
  // A few pixels coded to 255 slices from next to no bytes: every slice
  // still visits the image's block in each plane, and that must not count
  // as work bought by the data (the encoder writes such images).
  for (int w : {1, 4, 33, 100}) {
    for (bool color : {true, false}) {
      for (int data : {0, 2}) {
        const std::vector<unsigned char> v = declared_chunk(w, 3, color, 255, data);
        IWPixmap pm;
        MemoryByteStream a(v.data(), v.size());
        EXPECT_EQ(message_of([&] { pm.decode_chunk(a); }), "(no exception)")
            << w << " columns, color " << color << ", " << data << " bytes";
      }
    }
  }
}
