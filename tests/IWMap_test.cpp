// Tests of the coefficient maps: the zigzag order, geometry, the pool, and
// reconstruction of whole planes and rectangles against transcriptions.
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
#include "IWTestSupport.h"
#include "TestSupport.h"

namespace {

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

TEST(IWMap, BucketsTakenInLineKeepThePoolsAccounting)
{
  // Buckets as the decoder takes them (most in line, a table or a full
  // slab or chunk through the pool), against the same requests made one by
  // one through the pool: the same chunks, every bucket zeroed and its own,
  // across many slabs and a release in the middle.
  const int side = 32 * 40;
  _IWMap in_line(side, side), pooled(side, side);
  const int nblocks = in_line.nblocks;
  for (int pass = 0; pass < 2; pass++) {
    for (int b = pass * 32; b < pass * 32 + 32; b++)
      for (int k = 0; k < nblocks; k++) {
        if (b % 3 == 1 && k % 5 != 0)
          continue;
        short *p = in_line.alloc_bucket(in_line.blocks[k], b);
        for (int i = 0; i < 16; i++)
          ASSERT_EQ(p[i], 0) << k << " " << b;
        p[0] = short(k);
        p[15] = short(b);
        ASSERT_EQ(in_line.alloc_bucket(in_line.blocks[k], b), p);
        short **&t = pooled.blocks[k].tables[b >> 4];
        if (!t)
          t = pooled.alloc_table(16);
        t[b & 15] = pooled.alloc_coeffs(16);
      }
    EXPECT_EQ(in_line.get_pool_chunks(), pooled.get_pool_chunks()) << pass;
    in_line.release_spare();
  }
  EXPECT_GT(in_line.get_pool_chunks(), 100);
  EXPECT_EQ(in_line.get_memory_usage(), pooled.get_memory_usage());
  EXPECT_EQ(in_line.count_buckets(), pooled.count_buckets());
  for (int k = 0; k < nblocks; k++)
    for (int b = 0; b < 64; b++)
      if (const short *p = in_line.blocks[k].bucket(b)) {
        ASSERT_EQ(p[0], short(k));
        ASSERT_EQ(p[15], short(b));
      }
}

} // namespace
