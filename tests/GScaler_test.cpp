// Tests of the image scalers: coordinate tables, rectangles, hand-computed
// outputs, and random comparisons with a plain full-image reference.
#include "image/GScaler.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "TestSupport.h"

namespace {

// ------------------------------------------------------------ helpers

::testing::AssertionResult same_rect(const GRect &a, int xmin, int ymin, int xmax, int ymax)
{
  // Works on the corners because == accepts any empty rectangle for another, and puts the actual
  // corners into the failure text.
  if (a.xmin == xmin && a.ymin == ymin && a.xmax == xmax && a.ymax == ymax)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "rectangle (" << a.xmin << ", " << a.ymin << ", "
                                       << a.xmax << ", " << a.ymax << ")";
}

// rows[0] is the bottom row.
GBitmap make_bitmap(const std::vector<std::vector<int>> &rows, int grays)
{
  const int h = int(rows.size());
  // The width comes from the first row, so the other rows must be at least as long; an empty list
  // gives a bitmap of size zero.
  const int w = h ? int(rows[0].size()) : 0;
  // Images take rows before columns, whereas the scalers take width before height.
  GBitmap bm(h, w, 0);
  bm.set_grays(grays);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      bm[y][x] = (unsigned char)rows[y][x];
  return bm;
}

// Widens the pixels to int so that a row can be compared with a literal list and is printed as
// numbers on failure. A bitmap without columns gives an empty list.
std::vector<int> bitmap_row(const GBitmap &bm, int y)
{
  std::vector<int> v;
  for (unsigned x = 0; x < bm.columns(); x++)
    v.push_back(bm[y][x]);
  return v;
}

// One channel of an image as a plain array, row 0 at the bottom.
struct Plane {
  int w = 0, h = 0;
  std::vector<int> v;
  Plane() {}
  // One factor is widened before the multiplication, so the product is formed in size_t. The
  // samples start at zero.
  Plane(int w_, int h_) : w(w_), h(h_), v(size_t(w_) * h_) {}
  // Rows are stored one after another and the position is not checked, so callers must clamp it
  // first.
  int &at(int x, int y) { return v[size_t(y) * w + x]; }
  int at(int x, int y) const { return v[size_t(y) * w + x]; }
};

// ----------------------------------------------------- plain reference

int floor_div16(int v) { return int(std::floor(v / 16.0)); }
// Moves f sixteenths of the way from a to b, with 8 added for rounding. The floor matters when b
// is below a: from 100 to 0 with f = 4, -392 / 16 is -24.5 and becomes -25, giving 75, where
// truncation would give 76. With f = 0 the result is exactly a.
int interp(int f, int a, int b) { return a + floor_div16(8 + f * (b - a)); }
int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// What the reference knows of one axis: how often it is halved, its size after that, and where
// each output pixel samples the reduced image, in sixteenths of a reduced pixel. Position 0 is the
// centre of reduced pixel 0, so values down to -8 can occur.
struct RefAxis {
  int shift = 0, reduced = 0;
  std::vector<int> coord;
};

// The coordinate table in closed form: beg + floor((out/2 + x*len) / out).
RefAxis ref_axis(int in_size, int out_size, long long numer, long long denom)
{
  // Two zeros stand for the ratio of the sizes themselves.
  if (numer == 0 && denom == 0) {
    numer = out_size;
    denom = in_size;
  }
  RefAxis a;
  a.reduced = in_size;
  // Halves until the remaining reduction is at most 2, and doubles numer each time so that the
  // ratio applies to the reduced image. For 100 to 30, 60 < 100 gives one halving, then 120 >= 100
  // stops the loop.
  while (2 * numer < denom) {
    a.shift++;
    // Rounding up keeps the incomplete last block: 101 pixels become 51, not 50.
    a.reduced = (a.reduced + 1) / 2;
    numer *= 2;
  }
  const long long len = 16 * denom, out = numer;
  // Half a step minus half a pixel (8) puts the first sample at the centre of the first output
  // pixel. For 10 to 20 this is (160 + 20) / 40 - 8 = -4.
  const long long beg = (len + out) / (2 * out) - 8;
  // No sample goes beyond the centre of the last reduced pixel.
  const long long limit = 16LL * (a.reduced - 1);
  for (int x = 0; x < out_size; x++) {
    // Each position is computed afresh from x, so rounding errors do not add up along the axis.
    // The dividend is never negative, hence the plain division is a floor.
    long long c = beg + (out / 2 + x * len) / out;
    a.coord.push_back(int(c < limit ? c : limit));
  }
  return a;
}

// Scales the whole plane: rounded box averages, then clamped bilinear
// interpolation in sixteenths.
Plane ref_scale(const Plane &in, const RefAxis &ax, const RefAxis &ay)
{
  Plane red(ax.reduced, ay.reduced);
  for (int ry = 0; ry < red.h; ry++)
    for (int rx = 0; rx < red.w; rx++) {
      long long sum = 0, n = 0;
      // Blocks at the far edges are cut off at the image and averaged over the pixels they really
      // have. Since the reduced size is rounded up from the input size, each block holds at least
      // one pixel and n cannot be zero.
      for (int y = ry << ay.shift; y < ((ry + 1) << ay.shift) && y < in.h; y++)
        for (int x = rx << ax.shift; x < ((rx + 1) << ax.shift) && x < in.w; x++) {
          sum += in.at(x, y);
          n++;
        }
      // Rounds to nearest, halves upwards: 91 over 2 samples gives 46.
      red.at(rx, ry) = int((sum + n / 2) / n);
    }
  Plane out(int(ax.coord.size()), int(ay.coord.size()));
  for (int y = 0; y < out.h; y++) {
    const int cy = ay.coord[y];
    // The floor keeps the weight within 0..15 for negative positions too: -4 splits into pixel -1
    // and weight 12.
    const int fy = floor_div16(cy), ty = cy - 16 * fy;
    // Neighbours outside the image are replaced by the edge pixel. At position -4 both become
    // pixel 0, so the weight has no effect.
    const int r0 = clampi(fy, 0, red.h - 1), r1 = clampi(fy + 1, 0, red.h - 1);
    for (int x = 0; x < out.w; x++) {
      const int cx = ax.coord[x];
      const int fx = floor_div16(cx), tx = cx - 16 * fx;
      const int c0 = clampi(fx, 0, red.w - 1), c1 = clampi(fx + 1, 0, red.w - 1);
      // Interpolates between rows first and between columns afterwards. Both passes round, so
      // exchanging them could change a result by one and break the exact comparisons.
      const int v0 = interp(ty, red.at(c0, r0), red.at(c0, r1));
      const int v1 = interp(ty, red.at(c1, r0), red.at(c1, r1));
      out.at(x, y) = interp(tx, v0, v1);
    }
  }
  return out;
}

// ------------------------------------------------- coordinate tables

struct CoordCase {
  const char *name;
  int in_w, out_w;
  int numer, denom;  // horizontal ratio; (0, 0) is the default
  // Expected number of halvings and the width left after them.
  int shift, reduced;
  std::vector<int> head;  // first coordinates
  int last;               // last coordinate
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const CoordCase &c, std::ostream *os) { *os << c.name; }

// Holds no state; it just ties the parameter type to the tests below.
class ScalerCoord : public ::testing::TestWithParam<CoordCase> {};

TEST_P(ScalerCoord, TableAndReduction)
{
  const CoordCase &c = GetParam();
  // The vertical axis is kept at one row so that a failure can be blamed on the horizontal table.
  GBitmapScaler s(c.in_w, 1, c.out_w, 1);
  // This call has to precede the getters, which read the table for the ratio set here.
  s.set_horz_ratio(c.numer, c.denom);
  EXPECT_EQ(s.get_shift_x(), c.shift);
  EXPECT_EQ(s.get_reduced_width(), c.reduced);
  for (size_t i = 0; i < c.head.size(); i++)
    EXPECT_EQ(s.get_coord_x(int(i)), c.head[i]) << "column " << i;
  // The last entry shows whether the clamp is applied at the far end, which the head of the table
  // does not reach in the longer cases.
  EXPECT_EQ(s.get_coord_x(c.out_w - 1), c.last);
}

// The two uncommented results follow the same rule. Reduce9to2 ends with numer 8 and size 9, 5, 3:
// the start is (144 + 8) / 16 - 8 = 1 and the next entry 1 + (4 + 144) / 8 = 19. Ratio1of3 halves
// once and starts at (48 + 2) / 4 - 8 = 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalerCoord,
    ::testing::Values(
        // Enlargement: beg = (160 + 20) / 40 - 8 = -4, steps of 8; the last
        // one (148) is clamped to the last reduced pixel, 9 * 16.
        CoordCase{"Enlarge10to20", 10, 20, 0, 0, 0, 10, {-4, 4, 12, 20, 28}, 144},
        // 2 * 30 < 100 once, 120 >= 100: reduced 50, numer 60, beg 5.
        CoordCase{"Reduce100to30", 100, 30, 0, 0, 1, 50, {5, 32, 58, 85}, 778},
        CoordCase{"Identity4", 4, 4, 0, 0, 0, 4, {0, 16, 32, 48}, 48},
        // Odd width: the reduced size rounds up.
        CoordCase{"Reduce101to30", 101, 30, 0, 0, 1, 51, {5, 32, 59}, 786},
        // Two halvings: 2 * 2 < 9, 2 * 4 < 9, 2 * 8 >= 9.
        CoordCase{"Reduce9to2", 9, 2, 0, 0, 2, 3, {1}, 19},
        // Explicit ratio independent of the sizes.
        CoordCase{"Ratio1of3", 3, 1, 1, 3, 1, 2, {4}, 4}),
    [](const ::testing::TestParamInfo<CoordCase> &info) { return std::string(info.param.name); });

TEST(ScalerCoordTable, MatchesClosedFormAndRoundedCentre)
{
  // A fixed seed makes the sizes repeat from run to run, so a failing iteration can be reproduced.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 300; iter++) {
    const int in = 1 + int(rng() % 300), out = 1 + int(rng() % 300);
    // Only the height varies, so this covers the vertical table, complementing the horizontal
    // cases above.
    GPixmapScaler s(3, in, 3, out);
    s.set_vert_ratio(0, 0);
    const RefAxis a = ref_axis(in, out, 0, 0);
    ASSERT_EQ(s.get_shift_y(), a.shift);
    ASSERT_EQ(s.get_reduced_height(), a.reduced);
    // Taken from the original size rather than the rounded reduced one: for 101 to 30 it is 60 /
    // 101, not 30 / 51, which would drift away from the table along the axis.
    const double ratio = double(out << a.shift) / in;  // output over reduced
    for (int y = 0; y < out; y++) {
      ASSERT_EQ(s.get_coord_y(y), a.coord[y]) << in << " to " << out << " row " << y;
      // Near 16 * ((y + 1/2) / ratio - 1/2) unless clamped (two roundings).
      const double exact = 16 * ((y + 0.5) / ratio - 0.5);
      // Entries equal to the limit are skipped, because the clamp may have moved them arbitrarily
      // far from the exact centre.
      if (a.coord[y] < 16 * (a.reduced - 1)) {
        ASSERT_LE(std::fabs(a.coord[y] - exact), 1.0);
      }
    }
  }
}

TEST(ScalerCoordTable, ChangingASizeDiscardsTables)
{
  GBitmapScaler s(10, 10, 20, 20);
  s.set_horz_ratio(0, 0);
  EXPECT_EQ(s.get_coord_x(0), -4);
  // The old table belongs to 20 columns and would be wrong for 10, so it must be gone; the next
  // read fails instead of returning the stale -4.
  s.set_output_size(10, 10);
  EXPECT_EQ(message_of([&] { s.get_coord_x(0); }), "Illegal GArray subscript");
  GRect inp;
  s.required_input_rect(GRect(0, 0, 10, 10), inp);  // rebuilt with default ratios
  // At equal sizes the positions are multiples of 16: 1 * 16 here and 9 * 16 for the last row.
  EXPECT_EQ(s.get_coord_x(1), 16);
  EXPECT_EQ(s.get_coord_y(9), 144);
}

// ------------------------------------------------------- rectangles

struct RectCase {
  const char *name;
  int in_w, out_w;
  // The upper bound is exclusive, as in GRect.
  int dxmin, dxmax;  // desired columns
  // Expected column ranges, first in the reduced image and then in the original, with exclusive
  // upper bounds.
  int red_xmin, red_xmax, inp_xmin, inp_xmax;
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const RectCase &c, std::ostream *os) { *os << c.name; }

class ScalerRects : public ::testing::TestWithParam<RectCase> {};

TEST_P(ScalerRects, ReducedAndInputRectangles)
{
  const RectCase &c = GetParam();
  // The vertical axis is an identity on 7 rows: desired rows 2..4 need rows
  // 2..4 only, (64 + 15) >> 4 plus one being 5.
  GPixmapScaler s(c.in_w, 7, c.out_w, 7);
  GRect red, inp, inp2;
  s.make_rectangles(GRect(c.dxmin, 2, c.dxmax - c.dxmin, 3), red, inp);
  EXPECT_TRUE(same_rect(red, c.red_xmin, 2, c.red_xmax, 5));
  EXPECT_TRUE(same_rect(inp, c.inp_xmin, 2, c.inp_xmax, 5));
  // The public query must agree with make_rectangles, since callers use it to decide which part of
  // the image to supply.
  s.required_input_rect(GRect(c.dxmin, 2, c.dxmax - c.dxmin, 3), inp2);
  EXPECT_TRUE(inp2 == inp);
}

// Middle100to30: column 10 sits at 5 + (30 + 16000) / 60 = 272, so the range starts at 272 / 16 =
// 17; column 19 sits at 512, so it ends at (512 + 15) >> 4 plus one, 33. Doubling for the one
// halving gives 34..66. Inside10to20 has positions 36 to 60, which give 2..5 with no doubling.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalerRects,
    ::testing::Values(
        // coord 272..512: reduced 17..32 plus the second sample, input x2.
        RectCase{"Middle100to30", 100, 30, 10, 20, 17, 33, 34, 66},
        // coord 672..778: the last reduced column is the image's.
        RectCase{"RightEdge100to30", 100, 30, 25, 30, 42, 50, 84, 100},
        // 51 reduced columns cover 102 input columns; clipped to 101.
        RectCase{"OddRightEdge101to30", 101, 30, 29, 30, 49, 51, 98, 101},
        // coord -4 reads reduced column 0 for both samples.
        RectCase{"LeftEdge10to20", 10, 20, 0, 1, 0, 1, 0, 1},
        RectCase{"Whole10to20", 10, 20, 0, 20, 0, 10, 0, 10},
        RectCase{"Inside10to20", 10, 20, 5, 9, 2, 5, 2, 5}),
    [](const ::testing::TestParamInfo<RectCase> &info) { return std::string(info.param.name); });

TEST(ScalerRectsEmpty, EmptyDesiredGivesEmptyRectangles)
{
  GBitmapScaler s(10, 10, 20, 20);
  // Both start non-empty so that the zeros can only come from the call, even though the desired
  // rectangle has height 3 and a corner away from the origin.
  GRect red(1, 1, 1, 1), inp(1, 1, 1, 1);
  s.make_rectangles(GRect(5, 5, 0, 3), red, inp);
  EXPECT_TRUE(same_rect(red, 0, 0, 0, 0));
  EXPECT_TRUE(same_rect(inp, 0, 0, 0, 0));
}

// ----------------------------------------------------- failure messages

struct FailCase {
  const char *name;
  // The failing call is stored and not run until the test body, where message_of can catch what it
  // throws.
  std::function<void()> run;
  const char *message;
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class ScalerFailures : public ::testing::TestWithParam<FailCase> {};

// The text is compared in full, so rewording a message in the scaler means changing it here too.
TEST_P(ScalerFailures, Message) { EXPECT_EQ(message_of(GetParam().run), GetParam().message); }

const char *const kUndefined = "GScaler input_size and output_size are still undefined.";
const char *const kRatios = "GScaler ratios must be both null or both positive";
const char *const kExceeds = "Desired output exceeds full image output rect";
// The same wording is expected from both scalers, bitmaps included.
const char *const kMismatch = "Input pixmap does not match input rectangle";
const char *const kTooSmall = "Provided input pixmap is too small";

// The rectangle said to be provided and the real image size are separate arguments so that the
// cases can make them disagree. The scaler is fixed at 10 x 10 to 20 x 20.
void scale_bitmap(GRect provided, int in_w, int in_h, GRect desired)
{
  GBitmapScaler s(10, 10, 20, 20);
  GBitmap in(in_h, in_w, 0), out;
  s.scale(provided, in, desired, out);
}

// The counterpart for pixmaps uses a reduction to 5 x 5, so a desired rectangle reaching column 6
// is already too wide.
void scale_pixmap(GRect provided, int in_w, int in_h, GRect desired)
{
  GPixmapScaler s(10, 10, 5, 5);
  GPixmap in(in_h, in_w), out;
  s.scale(provided, in, desired, out);
}

// Each case breaks one rule and satisfies those tested elsewhere. ProvidedMissesTop, for instance,
// gives an image of 10 x 9 that matches its rectangle, so it passes the size check and fails
// because row 9 is needed. The size limits are exceeded by exactly one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalerFailures,
    ::testing::Values(
        FailCase{"RatioBeforeSizes", [] { GBitmapScaler().set_horz_ratio(1, 1); }, kUndefined},
        FailCase{"VertRatioWithoutOutput",
                 [] {
                   GPixmapScaler s;
                   // One known size is not enough, even for the default ratio, which is formed
                   // from both.
                   s.set_input_size(5, 5);
                   s.set_vert_ratio(0, 0);
                 },
                 kUndefined},
        FailCase{"RectanglesWithoutInput",
                 [] {
                   GBitmapScaler s;
                   s.set_output_size(5, 5);
                   GRect inp;
                   s.required_input_rect(GRect(0, 0, 5, 5), inp);
                 },
                 kUndefined},
        FailCase{"ZeroNumer", [] { GBitmapScaler(5, 5, 5, 5).set_horz_ratio(0, 5); }, kRatios},
        FailCase{"ZeroDenom", [] { GBitmapScaler(5, 5, 5, 5).set_vert_ratio(5, 0); }, kRatios},
        FailCase{"Negative", [] { GPixmapScaler(5, 5, 5, 5).set_horz_ratio(-1, 3); }, kRatios},
        FailCase{"DesiredLeft", [] { scale_bitmap(GRect(0, 0, 10, 10), 10, 10, GRect(-1, 0, 3, 3)); },
                 kExceeds},
        FailCase{"DesiredTop", [] { scale_bitmap(GRect(0, 0, 10, 10), 10, 10, GRect(0, 18, 3, 3)); },
                 kExceeds},
        FailCase{"DesiredRight",
                 [] { scale_pixmap(GRect(0, 0, 10, 10), 10, 10, GRect(3, 0, 3, 3)); }, kExceeds},
        FailCase{"DesiredInverted",
                 [] {
                   // The right edge is pulled below the left one by hand, as the constructor
                   // builds from a size. Such a rectangle must be rejected, not taken for an empty
                   // request.
                   GRect r(3, 3, 1, 1);
                   r.xmax = 2;
                   scale_bitmap(GRect(0, 0, 10, 10), 10, 10, r);
                 },
                 kExceeds},
        FailCase{"InputWidthMismatch",
                 [] { scale_bitmap(GRect(0, 0, 10, 10), 9, 10, GRect(0, 0, 20, 20)); }, kMismatch},
        FailCase{"InputHeightMismatch",
                 [] { scale_pixmap(GRect(0, 0, 10, 10), 10, 11, GRect(0, 0, 5, 5)); }, kMismatch},
        FailCase{"ProvidedMissesLeft",
                 [] { scale_bitmap(GRect(1, 0, 9, 10), 9, 10, GRect(0, 0, 20, 20)); }, kTooSmall},
        FailCase{"ProvidedMissesTop",
                 [] { scale_pixmap(GRect(0, 0, 10, 9), 10, 9, GRect(0, 0, 5, 5)); }, kTooSmall},
        FailCase{"ProvidedElsewhere",
                 [] { scale_bitmap(GRect(40, 40, 10, 10), 10, 10, GRect(0, 0, 4, 4)); }, kTooSmall},
        FailCase{"OutputTooWide", [] { GBitmapScaler(10, 10, 134217728, 10); },
                 "(GScaler::set_output_size) Illegal output size 134217728x10 (at most "
                 "134217727x134217727)"},
        FailCase{"InputTooHigh", [] { GPixmapScaler().set_input_size(5, 65536); },
                 "(GScaler::set_input_size) Illegal input size 5x65536 (at most 65535x65535)"}),
    [](const ::testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

TEST(ScalerFailures, OutputUntouchedOnFailure)
{
  GBitmapScaler s(10, 10, 20, 20);
  // The output differs in size from what would be produced and has one marked pixel, so either a
  // resize or an overwrite would show.
  GBitmap in(10, 10, 0), out(3, 4, 0);
  out[1][2] = 1;
  // The image has 10 rows but the rectangle claims 9.
  EXPECT_EQ(message_of([&] { s.scale(GRect(0, 0, 10, 9), in, GRect(0, 0, 20, 20), out); }),
            kMismatch);
  EXPECT_EQ(out.rows(), 3u);
  EXPECT_EQ(out.columns(), 4u);
  // A successful scale would have set 256 grays, so the count of 2 shows that the output was not
  // prepared before the checks.
  EXPECT_EQ(out.gray_count(), 2u);
  EXPECT_EQ(out[1][2], 1);
}

// A full output far wider than an image, of which a small part is produced:
// 2 columns to 100000, beg = (32 + 100000) / 200000 - 8 = -8, and column
// 99999 sits at -8 + (50000 + 99999 * 32) / 100000 = 24, clamped to 16.
TEST(ScalerFailures, HugeOutputWithSmallDesiredPart)
{
  GBitmapScaler s(2, 1, 100000, 1);
  GBitmap in(1, 2, 0), out;
  // With 256 grays the levels already span 0..255 and pass through unconverted.
  in.set_grays(256);
  in[0][0] = 10;
  in[0][1] = 200;
  s.set_horz_ratio(0, 0);
  EXPECT_EQ(s.get_coord_x(0), -8);
  EXPECT_EQ(s.get_coord_x(99999), 16);
  // Columns 0 and 1 both sit at -8, left of the first pixel's centre, so they repeat the first
  // pixel.
  s.scale(GRect(0, 0, 2, 1), in, GRect(0, 0, 2, 1), out);
  EXPECT_EQ(out[0][0], 10);
  EXPECT_EQ(out[0][1], 10);
  // The result is indexed from the desired corner: out[0][1] is full column 99999, which at
  // position 16 reads the second pixel.
  s.scale(GRect(0, 0, 2, 1), in, GRect(99998, 0, 2, 1), out);
  EXPECT_EQ(out[0][1], 200);
}

TEST(ScalerFailures, MaximalSizesAccepted)
{
  // 65535 is the largest input size accepted; the last column is asked for because its position is
  // the largest of the table.
  GBitmapScaler s(65535, 1, 65535, 1);
  GRect inp;
  s.required_input_rect(GRect(65534, 0, 1, 1), inp);
  EXPECT_TRUE(same_rect(inp, 65534, 0, 65535, 1));
}

// ----------------------------------------- hand-computed small outputs

// 3 x 3 input, one halving on both axes: reduced pixels average 4, 2, 2 and
// 1 samples: (121 + 2) >> 2 = 30, (91 + 1) / 2 = 46, (151 + 1) / 2 = 76, 90.
// The single output pixel sits at 4/16 on both axes:
// rows: 30 + floor(192 / 16) = 42, 46 + floor(184 / 16) = 57;
// columns: 42 + floor(68 / 16) = 46.
const std::vector<std::vector<int>> kThree = {{10, 21, 30}, {40, 50, 61}, {70, 81, 90}};

TEST(BitmapScalerHand, ThreeByThreeReducedOnce)
{
  GBitmap in = make_bitmap(kThree, 256), out;
  GBitmapScaler s(3, 3, 1, 1);
  s.scale(GRect(0, 0, 3, 3), in, GRect(0, 0, 1, 1), out);
  // The halvings can be read after scaling because scale() builds the missing tables itself,
  // without a ratio having been set.
  EXPECT_EQ(s.get_shift_x(), 1);
  EXPECT_EQ(s.get_shift_y(), 1);
  ASSERT_EQ(out.rows(), 1u);
  ASSERT_EQ(out.columns(), 1u);
  EXPECT_EQ(out.gray_count(), 256u);
  EXPECT_EQ(out[0][0], 46);
}

TEST(BitmapScalerHand, EnlargeTwoToFourFloors)
{
  // coords -4, 4, 12, 16 (clamped): 0, floor(408 / 16), floor(1208 / 16), 100;
  // falling: 100 + floor(-392 / 16) = 75, 100 + floor(-1192 / 16) = 25.
  struct {
    std::vector<int> in, out;
  } cases[] = {{{0, 100}, {0, 25, 75, 100}}, {{100, 0}, {100, 75, 25, 0}}};
  for (const auto &c : cases) {
    GBitmap in = make_bitmap({c.in}, 256), out;
    GBitmapScaler s(2, 1, 4, 1);
    s.scale(GRect(0, 0, 2, 1), in, GRect(0, 0, 4, 1), out);
    EXPECT_EQ(bitmap_row(out, 0), c.out);
  }
}

TEST(BitmapScalerHand, GrayConversionAtUnitScale)
{
  // Four levels: (255 i + 1) / 3, and 255 for values above the darkest.
  GBitmap in = make_bitmap({{0, 1, 2, 3, 7}}, 4), out;
  GBitmapScaler s(5, 1, 5, 1);
  // At equal sizes the interpolation weights are 0, so each output pixel is the converted input
  // level and nothing else.
  s.scale(GRect(0, 0, 5, 1), in, GRect(0, 0, 5, 1), out);
  EXPECT_EQ(bitmap_row(out, 0), (std::vector<int>{0, 85, 170, 255, 255}));
}

TEST(BitmapScalerHand, BilevelRunsAtUnitScale)
{
  GBitmap in = make_bitmap({{1, 0, 0, 1}, {0, 1, 1, 0}}, 2), out;
  // The pixels are handed over in compressed form, and the expected result is that of the plain
  // form. The two rows are opposites, so mixing up their order would show.
  in.compress();
  GBitmapScaler s(4, 2, 4, 2);
  s.scale(GRect(0, 0, 4, 2), in, GRect(0, 0, 4, 2), out);
  EXPECT_EQ(bitmap_row(out, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(bitmap_row(out, 1), (std::vector<int>{0, 255, 255, 0}));
}

TEST(PixmapScalerHand, ThreeByThreeReducedOnce)
{
  // Blue as the bitmap case; green 255 - v falls, so its weights floor
  // toward minus infinity: reduced 225, 210, 180, 165; rows
  // 225 + floor(-172 / 16) = 214, 210 + floor(-172 / 16) = 199; column
  // 214 + floor(-52 / 16) = 210. Red is constant.
  GPixmap in(3, 3), out;
  // The three channels follow different patterns, so reading one channel in place of another would
  // give a wrong result.
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) {
      in[y][x].b = (unsigned char)kThree[y][x];
      in[y][x].g = (unsigned char)(255 - kThree[y][x]);
      in[y][x].r = 100;
    }
  GPixmapScaler s(3, 3, 1, 1);
  s.scale(GRect(0, 0, 3, 3), in, GRect(0, 0, 1, 1), out);
  ASSERT_EQ(out.rows(), 1u);
  ASSERT_EQ(out.columns(), 1u);
  EXPECT_EQ(out[0][0].b, 46);
  EXPECT_EQ(out[0][0].g, 210);
  EXPECT_EQ(out[0][0].r, 100);
}

TEST(PixmapScalerHand, EnlargeTwoToFourBothAxes)
{
  // 2 x 2 to 4 x 4 without reduction, rows and columns at -4, 4, 12, 16.
  GPixmap in(2, 2), out;
  // The initialisers go to b, g and r in that order: b rises along a row, g falls, and r changes
  // between rows.
  in[0][0] = GColor{0, 100, 0};
  in[0][1] = GColor{100, 0, 0};
  in[1][0] = GColor{0, 100, 200};
  in[1][1] = GColor{100, 0, 200};
  GPixmapScaler s(2, 2, 4, 4);
  s.scale(GRect(0, 0, 2, 2), in, GRect(0, 0, 4, 4), out);
  const int rising[4] = {0, 25, 75, 100}, falling[4] = {100, 75, 25, 0};
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      EXPECT_EQ(out[y][x].b, rising[x]);
      EXPECT_EQ(out[y][x].g, falling[x]);
      // Red spans 0..200, twice the range of the table: at position 4 it is (8 + 4 * 200) >> 4 =
      // 50, or 2 * 25. It depends on y alone, which exposes swapped axes.
      EXPECT_EQ(out[y][x].r, 2 * rising[y]);
    }
}

TEST(PixmapScalerHand, UnitScaleCopies)
{
  GPixmap in(3, 4), out;
  // The formulas stay within a byte: at most 182 for b, at least 213 for g and at most 180 for r.
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 4; x++)
      in[y][x] = GColor{(unsigned char)(x * 60 + y), (unsigned char)(255 - 7 * x * y),
                        (unsigned char)(y * 90)};
  GPixmapScaler s(4, 3, 4, 3);
  s.scale(GRect(0, 0, 4, 3), in, GRect(0, 0, 4, 3), out);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 4; x++)
      EXPECT_TRUE(out[y][x] == in[y][x]);
}

// ------------------------------------------------- output handling

TEST(BitmapScalerOutput, KeepsBorderWhenSizeMatches)
{
  GBitmap in = make_bitmap({{0, 100}}, 256);
  // Already 1 x 4, the size to be produced, so the bitmap is reused together with its border.
  GBitmap out(1, 4, 6);
  GBitmapScaler s(2, 1, 4, 1);
  s.scale(GRect(0, 0, 2, 1), in, GRect(0, 0, 4, 1), out);
  EXPECT_EQ(out.border_size(), 6u);
  EXPECT_EQ(bitmap_row(out, 0), (std::vector<int>{0, 25, 75, 100}));
  // A 5 x 5 bitmap does not fit the 2 x 1 request and is set up anew, which drops the border.
  GBitmap other(5, 5, 6);
  s.scale(GRect(0, 0, 2, 1), in, GRect(1, 0, 2, 1), other);
  EXPECT_EQ(other.border_size(), 0u);
  EXPECT_EQ(bitmap_row(other, 0), (std::vector<int>{25, 75}));
}

TEST(ScalerOutput, EmptyDesiredGivesEmptyImages)
{
  GBitmap in = make_bitmap({{0, 100}}, 2), bout(3, 3, 0);
  GBitmapScaler bs(2, 1, 4, 1);
  bs.scale(GRect(0, 0, 2, 1), in, GRect(2, 0, 0, 1), bout);
  // The non-empty side of the request is kept: no columns but one row, instead of the 3 x 3 the
  // bitmap had.
  EXPECT_EQ(bout.columns(), 0u);
  EXPECT_EQ(bout.rows(), 1u);
  GPixmap pin(1, 2), pout(3, 3);
  GPixmapScaler ps(2, 1, 4, 1);
  ps.scale(GRect(0, 0, 2, 1), pin, GRect(1, 1, 2, 0), pout);
  EXPECT_EQ(pout.rows(), 0u);
}

TEST(ScalerOutput, OutputMayBeTheInput)
{
  GBitmap bm = make_bitmap({{0, 100}}, 256);
  GBitmapScaler bs(2, 1, 4, 1);
  // The result is wider than the source, so resizing or writing the bitmap before the source has
  // been read completely would destroy pixels still needed.
  bs.scale(GRect(0, 0, 2, 1), bm, GRect(0, 0, 4, 1), bm);
  EXPECT_EQ(bitmap_row(bm, 0), (std::vector<int>{0, 25, 75, 100}));
  GPixmap pm(1, 2);
  pm[0][0] = GColor{0, 0, 0};
  pm[0][1] = GColor{100, 100, 100};
  GPixmapScaler ps(2, 1, 4, 1);
  ps.scale(GRect(0, 0, 2, 1), pm, GRect(0, 0, 4, 1), pm);
  ASSERT_EQ(pm.columns(), 4u);
  EXPECT_EQ(pm[0][1].g, 25);
  EXPECT_EQ(pm[0][2].r, 75);
}

TEST(ScalerOutput, UniformInputStaysUniformAtExtremeRatios)
{
  // Huge ratio terms must neither overflow nor read outside the input.
  const int ratios[][2] = {{1, 2147483647}, {2147483647, 1}, {2147483647, 2147483646}, {3, 7}};
  // Pairs each horizontal ratio with each vertical one, so extreme enlargement on one axis also
  // meets extreme reduction on the other.
  for (const auto &h : ratios)
    for (const auto &v : ratios) {
      GBitmap in(5, 9, 0);
      in.set_grays(256);
      // Averaging and interpolating equal values returns that value whatever the weights, so
      // another result would mean a pixel from outside the image.
      in.fill(77);
      GBitmapScaler bs(9, 5, 6, 4);
      bs.set_horz_ratio(h[0], h[1]);
      bs.set_vert_ratio(v[0], v[1]);
      GBitmap out;
      bs.scale(GRect(0, 0, 9, 5), in, GRect(0, 0, 6, 4), out);
      for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++)
          ASSERT_EQ(out[y][x], 77) << h[0] << "/" << h[1] << " by " << v[0] << "/" << v[1];

      GPixmap pin(5, 9, &GColor::RED), pout;
      GPixmapScaler ps(9, 5, 6, 4);
      ps.set_horz_ratio(h[0], h[1]);
      ps.set_vert_ratio(v[0], v[1]);
      GRect need;
      // The pixmap then gets just the part it asks for, so a read beyond the computed rectangle
      // would leave the image.
      ps.required_input_rect(GRect(1, 1, 4, 2), need);
      const GPixmap part(pin, need);
      ps.scale(need, part, GRect(1, 1, 4, 2), pout);
      // The output starts at 0, 0 although the desired rectangle starts at 1, 1.
      for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++)
          ASSERT_TRUE(pout[y][x] == GColor::RED) << h[0] << "/" << h[1];
    }
}

// ------------------------------------ random comparison with the reference

struct ScaleSetup {
  int in_w, in_h, out_w, out_h;
  int hn, hd, vn, vd;  // ratios, (0, 0) for the default
};

// Each axis gets an explicit ratio about one time in four. Terms up to 12 reach three halvings,
// since 1/12 doubles to 2, 4 and 8 before 16 passes 12.
ScaleSetup random_setup(std::mt19937 &rng)
{
  ScaleSetup s;
  s.in_w = 1 + int(rng() % 40);
  s.in_h = 1 + int(rng() % 40);
  s.out_w = 1 + int(rng() % 50);
  s.out_h = 1 + int(rng() % 50);
  s.hn = s.hd = s.vn = s.vd = 0;
  if (rng() % 4 == 0) {
    // Both terms are drawn from 1 upwards because a pair with a single zero would be rejected.
    s.hn = 1 + int(rng() % 12);
    s.hd = 1 + int(rng() % 12);
  }
  if (rng() % 4 == 0) {
    s.vn = 1 + int(rng() % 12);
    s.vd = 1 + int(rng() % 12);
  }
  return s;
}

// Sizes go first: a ratio needs both of them, and changing a size afterwards would discard its
// table. Without an explicit ratio nothing is set, so scale() has to supply the default.
template <class Scaler> void configure(Scaler &sc, const ScaleSetup &s)
{
  sc.set_input_size(s.in_w, s.in_h);
  sc.set_output_size(s.out_w, s.out_h);
  if (s.hn)
    sc.set_horz_ratio(s.hn, s.hd);
  if (s.vn)
    sc.set_vert_ratio(s.vn, s.vd);
}

// Returns a non-empty rectangle inside w by h: the upper bound is drawn from x0 + 1 to w. Both
// sizes must be at least 1, as they serve as divisors.
GRect random_subrect(std::mt19937 &rng, int w, int h)
{
  const int x0 = int(rng() % w), y0 = int(rng() % h);
  const int x1 = x0 + 1 + int(rng() % (w - x0)), y1 = y0 + 1 + int(rng() % (h - y0));
  return GRect(x0, y0, x1 - x0, y1 - y0);
}

TEST(BitmapScalerRandom, MatchesReferenceAndCropsOfTheWhole)
{
  std::mt19937 rng(1234);
  for (int iter = 0; iter < 400; iter++) {
    const ScaleSetup st = random_setup(rng);
    // From 2 to 256 grays, the full range that byte pixels can use.
    const int grays = 2 + int(rng() % 255);
    // A border of 0 to 2 pixels makes the distance between rows differ from the width, which a
    // scaler must allow for.
    GBitmap in(st.in_h, st.in_w, int(rng() % 3));
    in.set_grays(grays);
    Plane conv(st.in_w, st.in_h);
    const int m = grays - 1;
    for (int y = 0; y < st.in_h; y++)
      for (int x = 0; x < st.in_w; x++) {
        // Mostly legal values, a few above the darkest level.
        const int v = rng() % 8 ? int(rng() % grays) : int(rng() % 256);
        in[y][x] = (unsigned char)v;
        // The reference receives the levels already spread over 0..255, because conversion comes
        // before averaging: with 4 grays, level 1 is (255 + 1) / 3 = 85. Doing it after scaling
        // would round differently.
        conv.at(x, y) = v <= m ? (255 * v + m / 2) / m : 255;
      }
    const Plane ref = ref_scale(conv, ref_axis(st.in_w, st.out_w, st.hn, st.hd),
                                ref_axis(st.in_h, st.out_h, st.vn, st.vd));

    GBitmapScaler sc;
    configure(sc, st);
    GBitmap whole;
    sc.scale(GRect(0, 0, st.in_w, st.in_h), in, GRect(0, 0, st.out_w, st.out_h), whole);
    ASSERT_EQ(whole.gray_count(), 256u);
    for (int y = 0; y < st.out_h; y++)
      for (int x = 0; x < st.out_w; x++)
        ASSERT_EQ(whole[y][x], ref.at(x, y)) << "iteration " << iter << " at " << x << "," << y;

    // A part computed from exactly the input it requires is the same crop.
    for (int k = 0; k < 3; k++) {
      // The same scaler serves the whole image and its parts, so the tables have to stay valid
      // between calls.
      const GRect d = random_subrect(rng, st.out_w, st.out_h);
      GRect need;
      sc.required_input_rect(d, need);
      // The copied part has its own origin, so the scaler depends on the rectangle passed with it
      // to find the right pixels.
      const GBitmap part_in(in, need, 0);
      GBitmap part;
      sc.scale(need, part_in, d, part);
      ASSERT_EQ(part.columns(), unsigned(d.width()));
      ASSERT_EQ(part.rows(), unsigned(d.height()));
      // Pixel (0, 0) of the part corresponds to (d.xmin, d.ymin) of the whole. Equality here is
      // what allows an image to be rendered in tiles without seams.
      for (int y = 0; y < d.height(); y++)
        for (int x = 0; x < d.width(); x++)
          ASSERT_EQ(part[y][x], whole[y + d.ymin][x + d.xmin]) << "iteration " << iter;
    }
  }
}

TEST(PixmapScalerRandom, MatchesReferenceAndCropsOfTheWhole)
{
  std::mt19937 rng(4321);
  for (int iter = 0; iter < 400; iter++) {
    const ScaleSetup st = random_setup(rng);
    GPixmap in(st.in_h, st.in_w);
    // The reference handles single channels, so the image is split into three planes that are
    // scaled separately.
    Plane ch[3] = {Plane(st.in_w, st.in_h), Plane(st.in_w, st.in_h), Plane(st.in_w, st.in_h)};
    for (int y = 0; y < st.in_h; y++)
      for (int x = 0; x < st.in_w; x++) {
        GColor p{(unsigned char)(rng() % 256), (unsigned char)(rng() % 256),
                 (unsigned char)(rng() % 256)};
        in[y][x] = p;
        ch[0].at(x, y) = p.b;
        ch[1].at(x, y) = p.g;
        ch[2].at(x, y) = p.r;
      }
    // One pair of axes serves the three planes, since positions depend on sizes and ratios, not on
    // pixel values.
    const RefAxis ax = ref_axis(st.in_w, st.out_w, st.hn, st.hd);
    const RefAxis ay = ref_axis(st.in_h, st.out_h, st.vn, st.vd);
    const Plane ref[3] = {ref_scale(ch[0], ax, ay), ref_scale(ch[1], ax, ay),
                          ref_scale(ch[2], ax, ay)};

    GPixmapScaler sc;
    configure(sc, st);
    GPixmap whole;
    sc.scale(GRect(0, 0, st.in_w, st.in_h), in, GRect(0, 0, st.out_w, st.out_h), whole);
    for (int y = 0; y < st.out_h; y++)
      for (int x = 0; x < st.out_w; x++) {
        ASSERT_EQ(whole[y][x].b, ref[0].at(x, y)) << "iteration " << iter;
        ASSERT_EQ(whole[y][x].g, ref[1].at(x, y)) << "iteration " << iter;
        ASSERT_EQ(whole[y][x].r, ref[2].at(x, y)) << "iteration " << iter;
      }

    for (int k = 0; k < 3; k++) {
      const GRect d = random_subrect(rng, st.out_w, st.out_h);
      GRect need;
      sc.required_input_rect(d, need);
      // Cut to exactly the required rectangle, so that a requirement computed too small cannot go
      // unnoticed behind spare pixels.
      const GPixmap part_in(in, need);
      GPixmap part;
      sc.scale(need, part_in, d, part);
      ASSERT_EQ(part.columns(), unsigned(d.width()));
      ASSERT_EQ(part.rows(), unsigned(d.height()));
      for (int y = 0; y < d.height(); y++)
        for (int x = 0; x < d.width(); x++)
          ASSERT_TRUE(part[y][x] == whole[y + d.ymin][x + d.xmin]) << "iteration " << iter;
    }
  }
}

TEST(PixmapScalerRandom, LargerProvidedInputGivesTheSameResult)
{
  // The input image may hold more than the required part.
  std::mt19937 rng(99);
  GPixmap in(30, 40);
  for (int y = 0; y < 30; y++)
    for (int x = 0; x < 40; x++)
      in[y][x] = GColor{(unsigned char)rng(), (unsigned char)rng(), (unsigned char)rng()};
  // Both axes are halved once, as 26 < 40 and 22 < 30, so averaging blocks are 2 x 2.
  GPixmapScaler sc(40, 30, 13, 11);
  GPixmap whole, part;
  sc.scale(GRect(0, 0, 40, 30), in, GRect(0, 0, 13, 11), whole);
  const GRect d(3, 2, 6, 7);
  GRect need;
  sc.required_input_rect(d, need);
  GRect wider = need;
  // The required part is (8, 4) to (28, 26) and grows to (6, 3) to (30, 27). Its first row is now
  // odd, so blocks must be aligned to the full image and not to the supplied one.
  wider.inflate(2, 1);
  // Clips to the image, since a larger request could make the widened rectangle stick out and
  // there are no pixels to copy there.
  wider.intersect(wider, GRect(0, 0, 40, 30));
  const GPixmap wider_in(in, wider);
  sc.scale(wider, wider_in, d, part);
  for (int y = 0; y < d.height(); y++)
    for (int x = 0; x < d.width(); x++)
      ASSERT_TRUE(part[y][x] == whole[y + d.ymin][x + d.xmin]);
}

} // namespace
