// The component finder: 8-connected grouping, runs grouped by component,
// crowds of specks merged and components too large for a shape tiled.
#include <gtest/gtest.h>

#include <random>

#include "encoder/BitmapComponents.h"
#include "image/GBitmap.h"

namespace {

// Black pixels of comp, counted through its runs.
long long run_pixels(const BitmapComponents &found, const BitmapComponents::Component &c)
{
  long long n = 0;
  for (int i = c.run_begin; i < c.run_end; i++) {
    const BitmapComponents::Run &r = found.runs[i];
    EXPECT_GE(r.y, c.ymin);
    EXPECT_LT(r.y, c.ymax);
    EXPECT_GE(r.x0, c.xmin);
    EXPECT_LE(r.x1, c.xmax);
    n += r.x1 - r.x0;
  }
  return n;
}

TEST(BitmapComponents, DiagonalNeighboursJoinAndGapsSeparate)
{
  GBitmap bm(10, 20);
  // A diagonal staircase (one component), a bar two columns away, a dot.
  for (int i = 0; i < 5; i++)
    bm[i][i] = 1;
  for (int y = 0; y < 6; y++)
    bm[y][7] = 1;
  bm[9][19] = 1;
  BitmapComponents found;
  found.find(bm);
  ASSERT_EQ(found.comps.size(), 3u);
  long long total = 0;
  for (const BitmapComponents::Component &c : found.comps) {
    EXPECT_EQ(run_pixels(found, c), c.pixels);
    total += c.pixels;
  }
  EXPECT_EQ(total, 5 + 6 + 1);
  EXPECT_EQ(found.comps[0].width(), 5);
  EXPECT_EQ(found.comps[0].height(), 5);
}

TEST(BitmapComponents, CrowdedSpecksBecomeOneComponentAndLoneOnesStay)
{
  const int w = 256, h = 128;
  GBitmap bm(h, w);
  // A dithered area on the left half, three lone specks on the right.
  for (int y = 0; y < h; y += 3)
    for (int x = 0; x < w / 2; x += 3)
      bm[y][x] = 1;
  bm[10][200] = bm[60][220] = bm[100][240] = 1;
  BitmapComponents found;
  found.find(bm);
  const size_t before = found.comps.size();
  found.merge_specks(w, h);
  ASSERT_EQ(found.comps.size(), 4u) << "of " << before;
  long long total = 0;
  for (const BitmapComponents::Component &c : found.comps) {
    EXPECT_EQ(run_pixels(found, c), c.pixels);
    total += c.pixels;
  }
  EXPECT_EQ(total, (long long)((h + 2) / 3) * ((w / 2 + 2) / 3) + 3);
}

TEST(BitmapComponents, WideComponentsAreTiled)
{
  GBitmap bm(2, 40000);
  for (int x = 0; x < 40000; x++)
    bm[0][x] = 1;
  BitmapComponents found;
  found.find(bm);
  found.split_large();
  ASSERT_EQ(found.comps.size(), 3u);
  long long total = 0;
  for (const BitmapComponents::Component &c : found.comps) {
    EXPECT_LE(c.width(), 16383);
    EXPECT_EQ(run_pixels(found, c), c.pixels);
    total += c.pixels;
  }
  EXPECT_EQ(total, 40000);
}

} // namespace

// Every pixel of page in exactly one component, and every component's box
// and pixel count those of its runs, rows bottom first and left to right.
void expect_partition(const GBitmap &page, const BitmapComponents &found)
{
  GBitmap seen(page.rows(), page.columns());
  for (const BitmapComponents::Component &c : found.comps) {
    int xmin = INT32_MAX, ymin = INT32_MAX, xmax = 0, ymax = 0;
    EXPECT_EQ(run_pixels(found, c), c.pixels);
    for (int i = c.run_begin; i < c.run_end; i++) {
      const BitmapComponents::Run &r = found.runs[i];
      if (i > c.run_begin) {
        const BitmapComponents::Run &p = found.runs[i - 1];
        EXPECT_TRUE(p.y < r.y || (p.y == r.y && p.x1 <= r.x0)) << "runs out of order";
      }
      xmin = std::min(xmin, r.x0), xmax = std::max(xmax, r.x1);
      ymin = std::min(ymin, r.y), ymax = std::max(ymax, r.y + 1);
      for (int x = r.x0; x < r.x1; x++) {
        ASSERT_TRUE(page[r.y][x]) << x << "," << r.y;
        ASSERT_FALSE(seen[r.y][x]) << x << "," << r.y << " twice";
        seen[r.y][x] = 1;
      }
    }
    EXPECT_EQ(c.xmin, xmin);
    EXPECT_EQ(c.xmax, xmax);
    EXPECT_EQ(c.ymin, ymin);
    EXPECT_EQ(c.ymax, ymax);
  }
  for (int y = 0; y < (int)page.rows(); y++)
    for (int x = 0; x < (int)page.columns(); x++)
      ASSERT_EQ(seen[y][x], page[y][x]) << x << "," << y << " lost";
}

long long estimated_work(const BitmapComponents &found)
{
  long long n = 0;
  for (const BitmapComponents::Component &c : found.comps)
    n += 2LL * c.width() * c.height() + 40;
  return n;
}

TEST(BitmapComponents, OverlappingSparseComponentsAreBoundedAndPagesWithinAreLeftAlone)
{
  // Diagonal lines 4 apart over a page and 45-degree hatching in a square
  // of a page of blots: each line's box overlaps hundreds of others until
  // the lines are cut into cells and the cells made shapes of their own.
  // A page within the bound keeps its components.
  struct Case {
    const char *name;
    int w, h;
    bool sparse;
  };
  for (const Case &c : {Case{"diagonals", 1200, 1500, true}, Case{"hatching", 1500, 1400, true},
                        Case{"blots", 1500, 1400, false}}) {
    SCOPED_TRACE(c.name);
    GBitmap page(c.h, c.w);
    std::mt19937 rng(3);
    for (int k = 0; k < 400; k++) {
      const int x = rng() % (c.w - 10), y = rng() % (c.h - 10);
      for (int d = 0; d < 9; d++)
        page[y + d][x + (d * 7) % 9] = page[y + d][x + 4] = 1;
    }
    for (int y = 0; y < c.h; y++)
      for (int x = 0; x < c.w; x++) {
        if (c.name[0] == 'd' && (x + y) % 4 == 0)
          page[y][x] = 1;
        if (c.name[0] == 'h' && x >= 200 && y >= 300 && x < 1200 && y < 1300)
          page[y][x] = (x + y) % 20 == 0;
      }
    BitmapComponents found;
    found.find(page);
    const BitmapComponents before = found;
    const long long target = 2LL * c.w * c.h + 4096;
    EXPECT_EQ(estimated_work(found) > target, c.sparse);
    found.bound_work(c.w, c.h);
    expect_partition(page, found);
    EXPECT_LE(estimated_work(found), target);
    if (!c.sparse) {
      ASSERT_EQ(found.comps.size(), before.comps.size());
      EXPECT_EQ(found.runs.size(), before.runs.size());
    }
  }
}

TEST(BitmapComponents, RowsOfARawBodyGiveTheSameRunsAndComponentsAsTheBitmap)
{
  // Widths about the 8 and 64 pixel steps of the packed scan; rows of
  // random ink at three densities, all black, alternating pixels, and the
  // padding bits of each row's last byte set, which are not pixels.
  std::mt19937 rng(11);
  for (int w : {1, 7, 8, 9, 63, 64, 65, 127, 128, 130, 300})
    for (int density : {10, 50, 90}) {
      const int h = 23;
      const size_t stride = ((size_t)w + 7) / 8;
      std::vector<unsigned char> body(stride * h, 0);
      GBitmap bm(h, w);
      for (int r = 0; r < h; r++) {
        unsigned char *row = body.data() + (size_t)r * stride;
        for (int x = 0; x < w; x++) {
          const bool black = r == 3 ? true : r == 4 ? x % 2 == 0 : (int)(rng() % 100) < density;
          if (black) {
            row[x / 8] |= (unsigned char)(0x80 >> (x % 8));
            bm[h - 1 - r][x] = 1;
          }
        }
        if (w % 8)
          row[stride - 1] |= (unsigned char)(0xff >> (w % 8));
      }
      BitmapComponents want, got;
      want.find(bm);
      got.find(body.data(), stride, w, h);
      ASSERT_EQ(got.runs.size(), want.runs.size()) << "w " << w << " density " << density;
      for (size_t i = 0; i < want.runs.size(); i++) {
        const BitmapComponents::Run &a = got.runs[i], &b = want.runs[i];
        ASSERT_TRUE(a.y == b.y && a.x0 == b.x0 && a.x1 == b.x1) << "w " << w << " run " << i;
      }
      ASSERT_EQ(got.comps.size(), want.comps.size()) << "w " << w;
      for (size_t i = 0; i < want.comps.size(); i++) {
        const BitmapComponents::Component &a = got.comps[i], &b = want.comps[i];
        ASSERT_TRUE(a.xmin == b.xmin && a.ymin == b.ymin && a.xmax == b.xmax && a.ymax == b.ymax &&
                    a.run_begin == b.run_begin && a.run_end == b.run_end &&
                    a.pixels == b.pixels)
            << "w " << w << " component " << i;
      }
    }
}
