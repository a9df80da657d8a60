// Tests of rectangles and of the rectangle mapper: set operations, ratio
// normalisation and rounding, mirrors and quarter turns.
#include "core/GRect.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/GException.h"
#include "TestSupport.h"

namespace {

// Compares the four corners directly because == treats empty rectangles as equal wherever they
// lie, so it could not tell a cleared rectangle from one like GRect(5, 5, 0, 0).
bool all_zero(const GRect &r)
{
  return r.xmin == 0 && r.ymin == 0 && r.xmax == 0 && r.ymax == 0;
}

TEST(GRectTest, Basics)
{
  // The constructor takes a corner and a size, while the fields hold two corners: xmax is 2 + 4 =
  // 6 and ymax is 3 + 5 = 8.
  GRect r(2, 3, 4, 5);
  EXPECT_EQ(r.xmin, 2);
  EXPECT_EQ(r.ymin, 3);
  EXPECT_EQ(r.xmax, 6);
  EXPECT_EQ(r.ymax, 8);
  EXPECT_EQ(r.width(), 4);
  EXPECT_EQ(r.height(), 5);
  EXPECT_EQ(r.area(), 20);
  EXPECT_FALSE(r.is_empty());
  EXPECT_TRUE(GRect().is_empty());
  EXPECT_TRUE(GRect(5, 5, 0, 3).is_empty());
  r.clear();
  EXPECT_TRUE(all_zero(r));
}

TEST(GRectTest, ContainsExcludesUpperEdges)
{
  GRect r(0, 0, 3, 2);
  EXPECT_TRUE(r.contains(0, 0));
  EXPECT_TRUE(r.contains(2, 1));
  EXPECT_FALSE(r.contains(3, 0));
  EXPECT_FALSE(r.contains(0, 2));
  EXPECT_FALSE(r.contains(-1, 0));
}

TEST(GRectTest, EqualityOfEmptyRectangles)
{
  // The first two differ in position and b even has width 10, but zero height makes it empty, and
  // that is enough for equality with a.
  GRect a(5, 5, 0, 0), b(-3, 7, 10, 0), c(0, 0, 1, 1);
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a == GRect());
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(c == a);
  EXPECT_TRUE(c == GRect(0, 0, 1, 1));
  EXPECT_TRUE(c != GRect(0, 0, 1, 2));
}

TEST(GRectTest, Intersect)
{
  GRect r;
  // Columns 5 to 10 and rows 0 to 5 are common to both, upper bounds excluded.
  EXPECT_TRUE(r.intersect(GRect(0, 0, 10, 10), GRect(5, -5, 10, 10)));
  EXPECT_EQ(r, GRect(5, 0, 5, 5));
  // Touching rectangles share no pixel.
  r = GRect(1, 1, 1, 1);
  // The target was made non-empty just before, so the zero check that follows proves that a failed
  // intersection clears it.
  EXPECT_FALSE(r.intersect(GRect(0, 0, 5, 5), GRect(5, 0, 5, 5)));
  EXPECT_TRUE(all_zero(r));
  // The target may be an operand.
  GRect a(0, 0, 8, 8);
  // The corners of the result must be worked out from the old values of a, although a is also
  // where they are stored.
  EXPECT_TRUE(a.intersect(a, GRect(2, 2, 10, 10)));
  EXPECT_TRUE(a.xmin == 2 && a.ymin == 2 && a.xmax == 8 && a.ymax == 8);
}

TEST(GRectTest, TranslateAndInflate)
{
  GRect r(0, 0, 4, 4);
  EXPECT_TRUE(r.translate(3, -2));
  EXPECT_TRUE(r.xmin == 3 && r.ymin == -2 && r.xmax == 7 && r.ymax == 2);
  // Each side moves outwards by the given amount: columns 3..7 become 2..8 and rows -2..2 become
  // -4..4.
  EXPECT_TRUE(r.inflate(1, 2));
  EXPECT_TRUE(r.xmin == 2 && r.ymin == -4 && r.xmax == 8 && r.ymax == 4);
  EXPECT_TRUE(r.inflate(-2, -3));
  EXPECT_TRUE(r.xmin == 4 && r.ymin == -1 && r.xmax == 6 && r.ymax == 1);
  // The width is 2 here, so taking 1 off both sides leaves nothing; the call reports false and
  // zeroes the corners, rows included.
  EXPECT_FALSE(r.inflate(-1, 0));
  EXPECT_TRUE(all_zero(r));
  GRect e(3, 3, 0, 0);
  // An empty rectangle is not moved: translating it reports false and resets it to zeros.
  EXPECT_FALSE(e.translate(1, 1));
  EXPECT_TRUE(all_zero(e));
  GRect big(INT_MAX - 1, 0, 1, 1);
  big.translate(10, 0); // wraps instead of overflowing
  EXPECT_EQ(big.width(), 1);
  // A span wider than int: the area is exact, width() does not overflow.
  GRect huge;
  huge.xmin = INT_MIN;
  huge.xmax = INT_MAX;
  huge.ymin = -1;
  huge.ymax = 1;
  // The cast comes before the subtraction so that the expected value is itself computed in 64
  // bits: 2 * 4294967295.
  EXPECT_EQ(huge.area(), 2 * ((long long)INT_MAX - INT_MIN));
  // The true span 4294967295 does not fit an int and comes back as -1, so area() cannot be derived
  // from width().
  EXPECT_EQ(huge.width(), -1);
  EXPECT_EQ(huge.height(), 2);
}

TEST(GRatioTest, Normalised)
{
  struct {
    // The pair given to the constructor, then the pair expected: lowest terms with a positive
    // second term, so 3 over -6 gives -1 over 2 and zero gives 0 over 1.
    int p, q, wp, wq;
  } cases[] = {{2, 4, 1, 2}, {3, -6, -1, 2}, {-3, -6, 1, 2}, {0, -5, 0, 1}, {7, 1, 7, 1},
               {12, 18, 2, 3}};
  for (auto &c : cases) {
    GRectMapper::GRatio r(c.p, c.q);
    EXPECT_EQ(r.p, c.wp) << c.p << "/" << c.q;
    EXPECT_EQ(r.q, c.wq) << c.p << "/" << c.q;
  }
  GRectMapper::GRatio d;
  EXPECT_EQ(d.p, 0);
  EXPECT_EQ(d.q, 1);
  EXPECT_EQ(message_of([] { GRectMapper::GRatio(1, 0); }), "Division by zero");
}

TEST(GRatioTest, TruncatingHalfDivisorRounding)
{
  GRectMapper::GRatio two_thirds(2, 3), half(1, 2), three_halves(3, 2);
  // (n*p + q/2) / q
  EXPECT_EQ(1 * two_thirds, 1);
  // (2 * 2 + 1) / 3 is 5 / 3, which truncates to 1.
  EXPECT_EQ(2 * two_thirds, 1);
  EXPECT_EQ(3 * two_thirds, 2);
  EXPECT_EQ(1 * half, 1);
  EXPECT_EQ(-1 * half, 0);
  // (-2 + 1) / 2 truncates toward zero and gives 0, not -1; replacing the division by a shift or a
  // floor would change this result.
  EXPECT_EQ(-2 * half, 0);
  EXPECT_EQ(-3 * half, -1);
  // (n*q + p/2) / p
  EXPECT_EQ(3 / three_halves, 2);
  // (1 * 2 + 1) / 3 = 1: dividing by a ratio swaps the roles of its two terms, so half of 3 is
  // added before dividing by 3.
  EXPECT_EQ(1 / three_halves, 1);
  EXPECT_EQ(-1 / three_halves, 0);
  EXPECT_EQ(4 / two_thirds, 6);
  EXPECT_EQ(1 / half, 2);
  // No overflow in the intermediate product.
  EXPECT_EQ(INT_MAX * GRectMapper::GRatio(1, 2), 1073741824);
}

TEST(GRectMapperTest, ScalingExamples)
{
  GRectMapper m;
  m.set_input(GRect(0, 0, 3, 3));
  m.set_output(GRect(0, 0, 2, 2));
  // With ratio 2/3, x = 2 gives (4 + 1) / 3 = 1. The loop runs to 3 inclusive because the excluded
  // upper edge is a valid point to map and must land on the output's upper edge.
  int want[] = {0, 1, 1, 2};
  for (int x = 0; x <= 3; x++) {
    int mx = x, my = 0;
    m.map(mx, my);
    EXPECT_EQ(mx, want[x]) << x;
  }
  m.set_input(GRect(0, 0, 2, 2));
  m.set_output(GRect(0, 0, 1, 1));
  // A point below the input is still mapped: y = -1 at ratio 1/2 gives (-1 + 1) / 2 = 0.
  int x = 1, y = -1;
  m.map(x, y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 0);
}

TEST(GRectMapperTest, OffsetsAndUnmap)
{
  GRectMapper m;
  m.set_input(GRect(10, 20, 100, 50));
  m.set_output(GRect(-5, 5, 300, 100));
  // The point lies 50 columns and 25 rows into the input; the scales are 3 and 2, giving offsets
  // 150 and 50 from the output corner.
  int x = 60, y = 45;
  m.map(x, y);
  EXPECT_EQ(x, -5 + 150);
  EXPECT_EQ(y, 5 + 50);
  // The way back is exact because both scales are whole numbers.
  m.unmap(x, y);
  EXPECT_EQ(x, 60);
  EXPECT_EQ(y, 45);
  EXPECT_EQ(m.get_input(), GRect(10, 20, 100, 50));
  EXPECT_EQ(m.get_output(), GRect(-5, 5, 300, 100));
}

TEST(GRectMapperTest, MirrorMapsRectangleToCoveredPixels)
{
  GRectMapper m;
  m.set_input(GRect(0, 0, 10, 10));
  m.set_output(GRect(0, 0, 10, 10));
  m.mirror_x();
  // Mirroring sends edges 2 and 5 to 8 and 5, so the mapper has to put the two corners back in
  // order to return 5..8 as a proper rectangle.
  GRect r(2, 0, 3, 10);
  m.map(r);
  EXPECT_TRUE(r.xmin == 5 && r.ymin == 0 && r.xmax == 8 && r.ymax == 10);
  m.unmap(r);
  EXPECT_TRUE(r.xmin == 2 && r.ymin == 0 && r.xmax == 5 && r.ymax == 10);
  // A second horizontal mirror cancels the first, leaving just the vertical one: rows 1..3 become
  // 7..9.
  m.mirror_x();
  m.mirror_y();
  GRect s(0, 1, 10, 2);
  m.map(s);
  EXPECT_TRUE(s.xmin == 0 && s.ymin == 7 && s.xmax == 10 && s.ymax == 9);
}



TEST(GRectMapperTest, RotateOnceSwapsAndMirrors)
{
  const int W = 4, H = 3;
  GRectMapper m;
  m.set_input(GRect(0, 0, W, H));
  m.set_output(GRect(0, 0, 30, 40));
  m.rotate(1);
  // The input is reported as it was set, not with its sides swapped by the turn.
  EXPECT_EQ(m.get_input(), GRect(0, 0, W, H));
  // Equivalent plain mapping from an H x W rectangle of the point (H - y, x).
  GRectMapper plain;
  plain.set_input(GRect(0, 0, H, W));
  plain.set_output(GRect(0, 0, 30, 40));
  // Both loops include the upper edge. The scale is 10 on each axis, so (4, 1) becomes (2, 4) and
  // then (20, 40) without rounding.
  for (int x = 0; x <= W; x++)
    for (int y = 0; y <= H; y++) {
      int ax = x, ay = y, bx = H - y, by = x;
      m.map(ax, ay);
      plain.map(bx, by);
      EXPECT_EQ(ax, bx) << x << "," << y;
      EXPECT_EQ(ay, by) << x << "," << y;
    }
}

// Reference model of the transform bits: the point mapping for a code,
// checked against quarter turns applied one at a time.
void model_map(int code, const GRect &in, int &x, int &y)
{
  GRect from = in;
  // The swap has to come first, since the mirrors below work on the axes and bounds of the swapped
  // rectangle.
  if (code & 4) {
    std::swap(from.xmin, from.ymin);
    std::swap(from.xmax, from.ymax);
    std::swap(x, y);
  }
  if (code & 1)
    x = from.xmin + from.xmax - x;
  if (code & 2)
    y = from.ymin + from.ymax - y;
  // Moving to the origin completes the mapping because the output used with this model starts at
  // 0, 0 and has scale 1.
  x -= from.xmin;
  y -= from.ymin;
}

// A quarter turn toggles the swap bit and one mirror bit, and which mirror depends on whether the
// axes are swapped already. Single turns from 0 run 0, 5, 3, 6 and back to 0, and the other two
// cases are the shortcuts along this cycle.
int model_rotate(int code, int count)
{
  // Masking brings negative and large counts into 0..3: -1 and -5 both become 3, 6 becomes 2.
  switch (count & 3) {
  case 1:
    return code ^ ((code & 4) ? 6 : 5);
  case 2:
    return code ^ 3;
  case 3:
    return code ^ ((code & 4) ? 5 : 6);
  }
  return code;
}

TEST(GRectMapperTest, RotateTableAgainstModel)
{
  const GRect in(1, 2, 5, 5); // square, so output scale is 1 for any swap
  for (int mirrors = 0; mirrors < 4; mirrors++) {
    // A first turn puts the mapper into swapped and unswapped states, so that the second turn is
    // tested from both.
    for (int pre = 0; pre < 4; pre++) {
      for (int count : {-5, -1, 0, 1, 2, 3, 4, 6, 7}) {
        GRectMapper m;
        m.set_input(in);
        m.set_output(GRect(0, 0, 5, 5));
        int code = 0;
        if (mirrors & 1) {
          m.mirror_x();
          code ^= 1;
        }
        if (mirrors & 2) {
          m.mirror_y();
          code ^= 2;
        }
        m.rotate(pre);
        code = model_rotate(code, pre);
        m.rotate(count);
        code = model_rotate(code, count);
        // The steps of 5 visit the four corners of the input, which is enough to tell the eight
        // orientations apart.
        for (int x = 1; x <= 6; x += 5)
          for (int y = 2; y <= 7; y += 5) {
            int ax = x, ay = y, bx = x, by = y;
            m.map(ax, ay);
            model_map(code, in, bx, by);
            EXPECT_EQ(ax, bx) << mirrors << " " << pre << " " << count;
            EXPECT_EQ(ay, by) << mirrors << " " << pre << " " << count;
            m.unmap(ax, ay);
            EXPECT_EQ(ax, x);
            EXPECT_EQ(ay, y);
          }
        EXPECT_EQ(m.get_input(), in);
      }
    }
  }
}

TEST(GRectMapperTest, FourQuarterTurnsAreIdentity)
{
  GRectMapper m;
  m.set_input(GRect(0, 0, 7, 3));
  m.set_output(GRect(0, 0, 14, 9));
  for (int i = 0; i < 4; i++)
    m.rotate(1);
  // The far corner must land on the far corner, at scales 2 and 3; a leftover swap or mirror would
  // move it.
  int x = 7, y = 3;
  m.map(x, y);
  EXPECT_EQ(x, 14);
  EXPECT_EQ(y, 9);
  m.rotate(2);
  m.rotate(-2);
  x = 1;
  y = 1;
  m.map(x, y);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(y, 3);
}

TEST(GRectMapperTest, SetInputAfterRotationKeepsInputOrientation)
{
  GRectMapper m;
  // The turn comes before the sizes on purpose: set_input must still read its argument in
  // unrotated orientation.
  m.rotate(1);
  m.set_input(GRect(0, 0, 8, 2));
  m.set_output(GRect(0, 0, 4, 16));
  EXPECT_EQ(m.get_input(), GRect(0, 0, 8, 2));
  // The input's height maps onto the output's width.
  int x = 8, y = 0;
  // The turn takes (8, 0) to (2 - 0, 8), and scale 2 on both axes gives (4, 16).
  m.map(x, y);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 16);
}

TEST(GRectMapperTest, Failures)
{
  GRectMapper m;
  EXPECT_EQ(message_of([&] { m.set_input(GRect(0, 0, 0, 5)); }),
            "Illegal empty rect in GRectMapper::set_input");
  EXPECT_EQ(message_of([&] { m.set_output(GRect(3, 3, 2, 0)); }),
            "Illegal empty rect in GRectMapper::set_output");
  // The failing calls left the default unit rectangles.
  EXPECT_EQ(m.get_input(), GRect(0, 0, 1, 1));
  // An identity mapping shows that the output rectangle also kept its default.
  int x = 1, y = 1;
  m.map(x, y);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  m.set_input(GRect(0, 0, 10, 10));
  m.clear();
  EXPECT_EQ(m.get_input(), GRect(0, 0, 1, 1));
}

TEST(GRectMapperTest, SeededRoundTripsOnIntegerScales)
{
  srand(99);
  for (int t = 0; t < 200; t++) {
    int w = 1 + rand() % 50, h = 1 + rand() % 50, k = 1 + rand() % 5;
    int turns = rand() % 4;
    GRectMapper m;
    m.set_input(GRect(rand() % 100 - 50, rand() % 100 - 50, w, h));
    m.rotate(turns);
    // After an odd number of turns the input's width runs along the output's height, so the sides
    // are swapped to keep the scale at exactly k on both axes.
    if (turns & 1)
      std::swap(w, h);
    m.set_output(GRect(rand() % 100 - 50, rand() % 100 - 50, w * k, h * k));
    if (rand() & 1)
      m.mirror_x();
    if (rand() & 1)
      m.mirror_y();
    GRect in = m.get_input();
    GRect r(in.xmin + rand() % in.width(), in.ymin + rand() % in.height(), 1, 1);
    GRect back = r;
    m.map(back);
    // One input pixel must cover a k by k block in any orientation; the exact scale is what makes
    // the round trip below lossless.
    EXPECT_EQ(back.area(), (long long)k * k);
    m.unmap(back);
    EXPECT_EQ(back, r);
  }
}

} // namespace
