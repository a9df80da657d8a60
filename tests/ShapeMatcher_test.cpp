// The shape matcher: the JB2 image it makes renders the page exactly, with
// repeated components stored once and near copies refined.
#include <gtest/gtest.h>

#include <random>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "codec/JB2Image.h"
#include "encoder/ShapeMatcher.h"

namespace {

// A page of glyphs from a small alphabet; with jitter some copies lose a pixel.
GBitmap glyph_page(int w, int h, bool jitter, unsigned seed)
{
  std::mt19937 rng(seed);
  GBitmap glyphs[4] = {GBitmap(12, 8), GBitmap(12, 8), GBitmap(12, 8), GBitmap(12, 8)};
  // Rows of random lengths hung on the left column, the top row full: one
  // component each.
  for (GBitmap &g : glyphs)
    for (int y = 0; y < 12; y++) {
      const int len = y == 11 ? 8 : 1 + (int)(rng() % 8);
      for (int x = 0; x < len; x++)
        g[y][x] = 1;
    }
  GBitmap page(h, w);
  for (int top = h - 4; top >= 16; top -= 16)
    for (int left = 2; left + 8 < w; left += 11) {
      const GBitmap &g = glyphs[rng() % 4];
      for (int y = 0; y < 12; y++)
        for (int x = 0; x < 8; x++)
          page[top - 12 + y][left + x] = g[y][x];
      if (jitter && rng() % 4 == 0)
        page[top - 12 + 11][left + 7] = 0;
    }
  return page;
}

GP<GBitmap> round_trip(const GBitmap &page, bool refine, ShapeStats &st)
{
  GP<JB2Image> jimg = ShapeMatcher::make_shapes(page, refine, &st);
  MemoryByteStream mem;
  jimg->encode(mem);
  mem.seek(0);
  JB2Image back;
  back.decode(mem);
  return back.get_bitmap();
}

void expect_same(const GBitmap &a, const GBitmap &b)
{
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.columns(), b.columns());
  for (unsigned y = 0; y < a.rows(); y++)
    for (unsigned x = 0; x < a.columns(); x++)
      ASSERT_EQ(a[y][x] != 0, b[y][x] != 0) << x << "," << y;
}

TEST(ShapeMatcher, RepeatedGlyphsAreStoredOnce)
{
  const GBitmap page = glyph_page(200, 120, false, 3);
  ShapeStats st;
  GP<GBitmap> back = round_trip(page, true, st);
  expect_same(page, *back);
  EXPECT_GT(st.components, 50);
  EXPECT_LE(st.shapes, 4);
  EXPECT_EQ(st.refined, 0);
}

TEST(ShapeMatcher, NearCopiesAreRefinedOnlyWhenAsked)
{
  const GBitmap page = glyph_page(200, 120, true, 4);
  ShapeStats refined, plain;
  expect_same(page, *round_trip(page, true, refined));
  expect_same(page, *round_trip(page, false, plain));
  EXPECT_GT(refined.refined, 0);
  EXPECT_EQ(plain.refined, 0);
  EXPECT_EQ(refined.shapes, plain.shapes);
}

TEST(ShapeMatcher, EmptyPage)
{
  ShapeStats st;
  GP<GBitmap> back = round_trip(GBitmap(30, 40), true, st);
  EXPECT_EQ(st.components, 0);
  expect_same(GBitmap(30, 40), *back);
}

} // namespace
