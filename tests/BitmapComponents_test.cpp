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
