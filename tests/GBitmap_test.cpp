// Tests of bitmaps: layout and zero row, run-length form, additive blits,
// gray levels, and the PBM, PGM and R4 files (also through netpbm).
#include "image/GBitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "io/ByteStream.h"
#include "core/GException.h"
#include "core/GRect.h"
#include "TestSupport.h"

namespace {

// Pixel values as a plain matrix, row 0 first.
typedef std::vector<std::vector<int>> Matrix;

// Reading goes through operator[], which brings a compressed bitmap back to pixel form. A test
// that cares about the form has to call is_compressed before this. A bitmap without columns is
// never indexed, so it gives empty rows and does not throw.
Matrix pixels_of(const GBitmap &bm)
{
  Matrix m(bm.rows(), std::vector<int>(bm.columns()));
  for (unsigned r = 0; r < bm.rows(); r++)
    for (unsigned c = 0; c < bm.columns(); c++)
      m[r][c] = bm[r][c];
  return m;
}

// Random bitmap with values below levels; black pixels clustered in runs.
GP<GBitmap> random_bitmap(std::mt19937 &rng, int rows, int cols, int border, int levels = 2)
{
  GP<GBitmap> bm = new GBitmap(rows, cols, border);
  bm->set_grays(levels);
  std::uniform_int_distribution<int> value(0, levels - 1), len(1, 40);
  for (int r = 0; r < rows; r++) {
    unsigned char *row = (*bm)[r];
    // Each row starts with a run of zeros, and runs are 1 to 40 pixels long, cut at the row's end.
    // With two levels the value flips after each run. With more it is drawn anew and may repeat,
    // which joins two runs into a longer one. The border is not written.
    int c = 0, v = 0;
    while (c < cols) {
      int n = len(rng);
      for (; n > 0 && c < cols; n--)
        row[c++] = (unsigned char)v;
      v = levels == 2 ? 1 - v : value(rng);
    }
  }
  return bm;
}

// Copies what has been written so far, reading from offset 0. The string is sized first, so zero
// bytes in binary files are kept.
std::string contents(MemoryByteStream &ms)
{
  std::string s(ms.size(), '\0');
  ms.read_at(&s[0], s.size(), 0);
  return s;
}

// encode hands over a block that the caller must release with free. The length is passed to the
// string because a run list may hold zero bytes, as for a row that starts with black.
std::string encoded(const GBitmap &bm)
{
  unsigned char *runs = 0;
  unsigned int n = bm.encode(&runs);
  std::string s((const char *)runs, n);
  free(runs);
  return s;
}

// The text lists the top row first, while row 0 of a bitmap is the bottom one, hence rows - 1 - i:
// of three lines the first goes to row 2. The first line sets the width, so the others must be at
// least as long.
GP<GBitmap> bitmap_from_rows(const std::vector<std::string> &top_down, int border = 0)
{
  int rows = (int)top_down.size(), cols = rows ? (int)top_down[0].size() : 0;
  GP<GBitmap> bm = new GBitmap(rows, cols, border);
  for (int i = 0; i < rows; i++)
    for (int c = 0; c < cols; c++)
      (*bm)[rows - 1 - i][c] = top_down[i][c] == '#';
  return bm;
}

// Builds binary strings from numbers. A plain literal converted to a string would end at its first
// zero byte.
std::string bytes(std::initializer_list<int> v)
{
  std::string s;
  for (int b : v)
    s += (char)b;
  return s;
}

// Rounds down for negative values too, where C++ division rounds toward zero. With s = 3, -1 gives
// -((1 + 2) / 3) = -1 and -4 gives -2. Plain division would put -1 in cell 0, inside the target. s
// must be positive.
long long floor_div(long long a, long long s) { return a >= 0 ? a / s : -((-a + s - 1) / s); }

// The blit as a definition: every source pixel adds to the cell it falls in.
void reference_blit(Matrix &target, const Matrix &src, int xh, int yh, int s)
{
  // Sums wrap at 256 here, while the real blit stops at 255. The two agree as long as sums stay
  // small: in MatchesDefinition a cell takes at most 6 * 6 pixels of value 3 or less on top of 2,
  // which makes 110.
  for (size_t r = 0; r < src.size(); r++)
    for (size_t c = 0; c < src[r].size(); c++) {
      long long tx = floor_div(xh + (long long)c, s), ty = floor_div(yh + (long long)r, s);
      if (ty >= 0 && ty < (long long)target.size() && tx >= 0 &&
          tx < (long long)target[0].size())
        target[ty][tx] = (target[ty][tx] + src[r][c]) & 255;
    }
}

// ---- layout

TEST(GBitmapLayout, FreshBitmapIsZeroedWithBorders)
{
  // Neighboring rows share a border, so the stride is 5 + 2 = 7 and the block is 2 + 3 * 7 = 23
  // bytes. Columns 5 and 6 of row 0 are the same bytes as columns -2 and -1 of row 1. Setting all
  // the pixels first proves that the borders lie outside them.
  GBitmap bm(3, 5, 2);
  EXPECT_EQ(bm.rows(), 3u);
  EXPECT_EQ(bm.columns(), 5u);
  EXPECT_EQ(bm.border_size(), 2u);
  EXPECT_EQ(bm.row_size(), 7u);
  EXPECT_EQ(bm.gray_count(), 2u);
  EXPECT_EQ(bm[1] - bm[0], 7);
  EXPECT_EQ(bm.get_memory_usage(), sizeof(GBitmap) + 2 + 3 * 7);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 5; c++)
      bm[r][c] = 1;
  for (int r = 0; r < 3; r++) {
    for (int c = -2; c < 0; c++)
      EXPECT_EQ(bm[r][c], 0);
    for (int c = 5; c < 7; c++)
      EXPECT_EQ(bm[r][c], 0);
  }
  // A default bitmap has no gray levels and no block, unlike one made with a size, which starts
  // with two levels.
  EXPECT_EQ(GBitmap().gray_count(), 0u);
  EXPECT_EQ(GBitmap().get_memory_usage(), sizeof(GBitmap));
}

// The memory figure counts the object as a record of five 16-bit fields,
// three pointers and an int after the reference count; the wider stride must
// not make it larger.
TEST(GBitmapLayout, ObjectSizeOfTheRecord)
{
  struct Record : GPEnabled {
    unsigned short row_count, column_count, border, row_stride, gray_levels;
    unsigned char *pixels, *owned_pixels, *runs;
    int runs_length;
  };
  EXPECT_EQ(sizeof(GBitmap), sizeof(Record));
}

TEST(GBitmapLayout, RowsOutsideReadTheZeroRow)
{
  // The bitmaps stay alive to the end, as the pointer kept from the first one is read after wider
  // ones have been made.
  std::vector<GP<GBitmap>> keep;
  const unsigned char *small_zero = 0;
  for (int cols : {1, 300, 5000, 70000 / 2}) {
    GP<GBitmap> bm = new GBitmap(2, cols, 7);
    // With all pixels set to 1, an outside row that pointed into the pixel block instead of at
    // zeros would be noticed.
    bm->fill(1);
    keep.push_back(bm);
    for (int r : {-1000, -1, 2, 1000}) {
      const unsigned char *row = (*bm)[r];
      for (int c = -7; c < cols + 7; c++)
        ASSERT_EQ(row[c], 0) << cols << " " << r << " " << c;
    }
    // Taken in the first pass, from the bitmap one column wide. It covers 7 + 1 + 7 = 15 bytes,
    // which are read again after the loop.
    if (!small_zero)
      small_zero = (*keep[0])[-1];
  }
  // A zero-row pointer taken before the buffer grew stays readable.
  for (int c = -7; c < 1 + 7; c++)
    EXPECT_EQ(small_zero[c], 0);
}

TEST(GBitmapLayout, EmptyShapes)
{
  // Without rows and without a border there is no block at all. Compressing is then a quiet no-op,
  // but reading a row or encoding throws. The same holds for rows without columns, though such a
  // bitmap can still be copied.
  GBitmap none(0, 10, 0);
  EXPECT_EQ(none.get_memory_usage(), sizeof(GBitmap));
  EXPECT_NO_THROW(none.compress());
  EXPECT_EQ(message_of([&] { (void)none[0]; }), "Uninitialized bitmap");
  EXPECT_EQ(message_of([&] { encoded(none); }), "Uninitialized bitmap");
  GBitmap narrow(4, 0, 0);
  EXPECT_EQ(message_of([&] { (void)narrow[0]; }), "Uninitialized bitmap");
  GBitmap copy(narrow);
  EXPECT_EQ(copy.rows(), 4u);

  // A border gives even a bitmap without rows a block of 3 bytes. Row 0 then counts as outside,
  // like -1 and 1, and reads as zeros over columns -3 to 12 instead of throwing.
  GBitmap bordered(0, 10, 3);
  EXPECT_EQ(bordered.get_memory_usage(), sizeof(GBitmap) + 3);
  for (int r : {-1, 0, 1})
    for (int c = -3; c < 13; c++)
      EXPECT_EQ(bordered[r][c], 0);
  EXPECT_EQ(message_of([&] { GBitmap().decode(0); }), "Uninitialized bitmap");
}

TEST(GBitmapLayout, SizeLimits)
{
  struct Case {
    int rows, cols, border;
    const char *message;
  };
  const Case cases[] = {
      {70000, 10, 0, "(GBitmap::init) Bitmap size exceeds 65535 pixels"},
      {10, 65536, 0, "(GBitmap::init) Bitmap size exceeds 65535 pixels"},
      {10, 10, 65536, "(GBitmap::init) Bitmap size exceeds 65535 pixels"},
      {-1, 10, 0, "(GBitmap::init) Illegal negative bitmap size"},
      {10, -5, 0, "(GBitmap::init) Illegal negative bitmap size"},
      {10, 10, -1, "(GBitmap::init) Illegal negative bitmap size"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.rows << "x" << k.cols << "+" << k.border);
    // The bitmap starts with a size and a marked pixel of its own, so that a refused init can be
    // shown to have changed neither. Rows, columns and border are each held to 65535 separately.
    GBitmap bm(2, 3, 1);
    bm[1][2] = 1;
    EXPECT_EQ(message_of([&] { bm.init(k.rows, k.cols, k.border); }), k.message);
    // A refused request leaves the bitmap as it was.
    EXPECT_EQ(bm.rows(), 2u);
    EXPECT_EQ(bm[1][2], 1);
    EXPECT_EQ(message_of([&] { GBitmap b(k.rows, k.cols, k.border); }), k.message);
  }
  // The greatest width with a border of 4 has a stride of 65539. In 16 bits that would be 3, so
  // the stride needs a wider type than the sizes do.
  GBitmap wide(1, 65535, 4);
  EXPECT_EQ(wide.row_size(), 65539u);
  wide[0][65534] = 1;
  EXPECT_EQ(wide[0][65535], 0);
  EXPECT_EQ(message_of([&] { wide.ensure_border(65536); }),
            "(GBitmap::ensure_border) Bitmap border exceeds 65535 pixels");
  EXPECT_EQ(message_of([&] { GBitmap(wide, GRect(0, 0, 70000, 1)); }),
            "(GBitmap::init) Bitmap size exceeds 65535 pixels");
}

TEST(GBitmapLayout, EnsureBorderKeepsPixels)
{
  std::mt19937 rng(7);
  GP<GBitmap> bm = random_bitmap(rng, 9, 13, 1, 5);
  Matrix before = pixels_of(*bm);
  // The border grows to 2 and then to 6. The request for 3 changes nothing, as a border never
  // shrinks here. Columns -6 and 18 = 13 + 6 - 1 are the outermost border bytes of a row.
  bm->ensure_border(2);
  EXPECT_EQ(bm->border_size(), 2u);
  bm->ensure_border(6);
  bm->ensure_border(3);
  EXPECT_EQ(bm->border_size(), 6u);
  EXPECT_EQ(bm->row_size(), 19u);
  EXPECT_EQ(pixels_of(*bm), before);
  for (int r = 0; r < 9; r++)
    for (int c : {-6, -1, 13, 18})
      EXPECT_EQ((*bm)[r][c], 0);
  // Runs do not depend on the border.
  GP<GBitmap> bi = random_bitmap(rng, 9, 13, 0);
  Matrix bits = pixels_of(*bi);
  bi->compress();
  // Growing the border of a compressed bitmap leaves it compressed. The new border shows when the
  // pixels are expanded, which pixels_of does, so the form has to be checked before that call.
  // Column 16 = 13 + 4 - 1 is the last byte on the right.
  bi->ensure_border(4);
  EXPECT_TRUE(bi->is_compressed());
  EXPECT_EQ(pixels_of(*bi), bits);
  EXPECT_EQ((*bi)[3][-4], 0);
  EXPECT_EQ((*bi)[3][16], 0);
}

TEST(GBitmapLayout, Copies)
{
  std::mt19937 rng(11);
  GP<GBitmap> src = random_bitmap(rng, 6, 8, 3, 7);
  Matrix m = pixels_of(*src);
  GBitmap same(*src);
  EXPECT_EQ(same.border_size(), 3u);
  EXPECT_EQ(same.gray_count(), 7u);
  EXPECT_EQ(pixels_of(same), m);
  GBitmap other(*src, 5);
  EXPECT_EQ(other.border_size(), 5u);
  EXPECT_EQ(pixels_of(other), m);
  GBitmap assigned(2, 2);
  assigned = *src;
  EXPECT_EQ(pixels_of(assigned), m);
  GBitmap &alias = assigned; // self-assignment, through a reference
  assigned = alias;
  EXPECT_EQ(pixels_of(assigned), m);
  // Initializing a bitmap from itself must not drop the pixels before they are copied. A border of
  // 1 is asked for, and the 3 it already has stays.
  assigned.init(assigned, 1);
  EXPECT_EQ(assigned.border_size(), 3u);

  // Copying a compressed bitmap brings the source back to pixel form.
  GP<GBitmap> bi = random_bitmap(rng, 5, 9, 0);
  Matrix bits = pixels_of(*bi);
  bi->compress();
  GBitmap fromruns(*bi, 2);
  EXPECT_FALSE(bi->is_compressed());
  EXPECT_EQ(pixels_of(fromruns), bits);
}

TEST(GBitmapLayout, RectangleCopies)
{
  std::mt19937 rng(5);
  GP<GBitmap> src = random_bitmap(rng, 6, 8, 1, 9);
  Matrix m = pixels_of(*src);
  // Rectangles are given as left, bottom, width and height in the source's 8 by 6 pixels. The
  // second reaches past all four sides, the third overlaps by two columns and one row, the fourth
  // starts just past the right edge, and the last is empty. What lies outside the source reads as
  // 0.
  for (GRect rect : {GRect(2, 1, 3, 4), GRect(-2, -3, 12, 11), GRect(6, 5, 5, 5), GRect(8, 0, 2, 2),
                     GRect(0, 0, 0, 0)}) {
    SCOPED_TRACE(testing::Message() << rect.xmin << "," << rect.ymin << " " << rect.width() << "x"
                                    << rect.height());
    GBitmap part(*src, rect, 2);
    ASSERT_EQ((int)part.rows(), rect.height());
    ASSERT_EQ((int)part.columns(), rect.width());
    EXPECT_EQ(part.gray_count(), 9u);
    for (int y = 0; y < rect.height(); y++)
      for (int x = 0; x < rect.width(); x++) {
        int sx = x + rect.xmin, sy = y + rect.ymin;
        int want = (sx >= 0 && sx < 8 && sy >= 0 && sy < 6) ? m[sy][sx] : 0;
        ASSERT_EQ(part[y][x], want) << x << "," << y;
      }
  }
  // With xmax below xmin the width would be negative. The copy treats such a rectangle as having
  // no columns instead of refusing it.
  GRect inverted;
  inverted.xmin = 5;
  inverted.xmax = 2;
  inverted.ymin = 0;
  inverted.ymax = 3;
  EXPECT_EQ(GBitmap(*src, inverted).columns(), 0u);
  // A rectangle of the bitmap itself.
  GBitmap self(*src);
  // Source and target are the same object, so the old pixels must last until the cut-out part has
  // been copied.
  self.init(self, GRect(1, 2, 4, 3), 0);
  EXPECT_EQ(self.rows(), 3u);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 4; x++)
      EXPECT_EQ(self[y][x], m[y + 2][x + 1]);
}

TEST(GBitmapLayout, HandingOverPixels)
{
  GBitmap bm(2, 3, 2);
  bm[1][2] = 1;
  size_t offset = 99;
  // From here the block belongs to the caller. The offset is where column 0 of row 0 starts, after
  // the border of 2. With a stride of 5, the pixel in row 1, column 2 is at 2 + 5 + 2 = 9.
  unsigned char *block = bm.release_pixels(offset);
  EXPECT_EQ(offset, 2u);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[offset + 1 * 5 + 2], 1);
  // The bitmap keeps reading the block it no longer owns.
  EXPECT_EQ(bm[1][2], 1);
  // The bitmap must be given another block before this one is freed, as until then it still reads
  // the released one.
  bm.init(1, 1);
  free(block);

  unsigned char outside[6] = {1, 0, 0, 0, 1, 1};
  GBitmap over;
  // Width comes before height here, the other way round from the constructor. The pixels are used
  // in place, so the write to over[0][1] below reaches the array.
  over.use_external_pixels(outside, 3, 2);
  EXPECT_EQ(over.border_size(), 0u);
  EXPECT_EQ(over.row_size(), 3u);
  EXPECT_EQ(pixels_of(over), (Matrix{{1, 0, 0}, {0, 1, 1}}));
  over[0][1] = 1;
  EXPECT_EQ(outside[1], 1);
  // Outside pixels have no room for a border, so the bitmap moves to a block of its own. Later
  // writes no longer reach the array, which is why outside[2] stays 0.
  over.ensure_border(1);
  over[0][2] = 1;
  EXPECT_EQ(outside[2], 0);
  EXPECT_EQ(pixels_of(over), (Matrix{{1, 1, 1}, {0, 1, 1}}));
}

// ---- run-length form

TEST(GBitmapRuns, EncodingOfSingleRows)
{
  // A row is a list of run lengths that alternate from white, so a row starting with black begins
  // with a 0. Lengths below 192 take one byte. Longer ones take two, 0xC0 plus the high bits and
  // then the low byte: 300 = 0x12C becomes C1 2C. The largest is 16383, or FF FF. Any non-zero
  // pixel is black, and nothing follows the row's last run.
  struct Case {
    const char *name;
    int width;
    std::function<int(int)> pixel;
    std::string runs;
  };
  const Case cases[] = {
      {"all black", 10, [](int) { return 1; }, bytes({0, 10})},
      {"all black 200", 200, [](int) { return 1; }, bytes({0, 0xC0, 200})},
      {"all white", 10, [](int) { return 0; }, bytes({10})},
      {"all white 191", 191, [](int) { return 0; }, bytes({191})},
      {"all white 192", 192, [](int) { return 0; }, bytes({0xC0, 0xC0})},
      {"all white 16383", 16383, [](int) { return 0; }, bytes({0xFF, 0xFF})},
      {"mixed", 9, [](int c) { return c >= 2 && c < 5 ? 1 : c == 8 ? 3 : 0; },
       bytes({2, 3, 3, 1})},
      {"black then white", 6, [](int c) { return c < 2; }, bytes({0, 2, 4})},
      {"white 300 black 1000", 1300, [](int c) { return c >= 300; },
       bytes({0xC1, 0x2C, 0xC3, 0xE8})},
      {"black across 64-pixel words", 130, [](int c) { return c == 63 || c == 64 || c == 129; },
       bytes({63, 2, 64, 1})},
      {"last of 64 black", 64, [](int c) { return c == 63; }, bytes({63, 1})},
      {"every other", 67, [](int c) { return c & 1; },
       bytes({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
              1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
              1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    GBitmap bm(1, k.width);
    for (int c = 0; c < k.width; c++)
      bm[0][c] = (unsigned char)k.pixel(c);
    EXPECT_EQ(encoded(bm), k.runs);
  }
}

TEST(GBitmapRuns, RowsAreListedTopFirst)
{
  // The top row gives 0, 1, 2, the middle one 3 and the bottom one 1, 2. The two white pixels
  // ending the top row are not joined with the three below them, since runs stop at the row's end.
  GP<GBitmap> bm = bitmap_from_rows({"#..", "...", ".##"});
  EXPECT_EQ(encoded(*bm), bytes({0, 1, 2, 3, 1, 2}));
}

TEST(GBitmapRuns, OverlongRunIsRefused)
{
  // 20000 is more than the 16383 a two-byte length can hold. The refused compress leaves the
  // pixels as they were, and a black run is refused just like a white one.
  GBitmap bm(1, 20000);
  EXPECT_EQ(message_of([&] { bm.compress(); }), "RLE: run length overflow");
  EXPECT_FALSE(bm.is_compressed());
  EXPECT_EQ(bm[0][19999], 0);
  bm.fill(1);
  EXPECT_EQ(message_of([&] { encoded(bm); }), "RLE: run length overflow");
}

TEST(GBitmapRuns, RoundTrip)
{
  std::mt19937 rng(1234);
  struct Size {
    int rows, cols, border;
  };
  // The widths lie around 64 and around 192, where lengths start to need two bytes, and go up to
  // 16383, the longest run a row can need.
  for (Size sz : {Size{1, 1, 0}, Size{1, 2, 3}, Size{3, 191, 1}, Size{2, 192, 0}, Size{4, 193, 2},
                  Size{40, 517, 4}, Size{5, 64, 0}, Size{5, 65, 3}, Size{3, 16383, 0}, Size{250, 1000, 1}}) {
    SCOPED_TRACE(testing::Message() << sz.rows << "x" << sz.cols);
    GP<GBitmap> bm = random_bitmap(rng, sz.rows, sz.cols, sz.border);
    Matrix m = pixels_of(*bm);
    std::string runs = encoded(*bm);
    bm->compress();
    ASSERT_TRUE(bm->is_compressed());
    EXPECT_EQ(bm->get_memory_usage(), sizeof(GBitmap) + runs.size());
    // A compressed bitmap hands out a copy of its runs.
    EXPECT_EQ(encoded(*bm), runs);
    // One read, even through a const reference, expands the bitmap. The checks of the compressed
    // form therefore all come before it.
    const GBitmap &cbm = *bm;
    EXPECT_EQ(cbm[0][0], m[0][0]);
    EXPECT_FALSE(bm->is_compressed());
    EXPECT_EQ(pixels_of(*bm), m);
    // Decoding an outside run list replaces the pixels.
    GBitmap other(sz.rows, sz.cols, 1);
    // Starting from all black, any pixel that decode failed to write would stay black and show.
    // The run list stays with the string, so decode may neither keep nor free it.
    other.fill(1);
    other.decode((unsigned char *)&runs[0]);
    EXPECT_EQ(pixels_of(other), m);
  }
  // Values above 1 count as black.
  GBitmap gray(1, 4);
  gray[0][1] = 7;
  gray.compress();
  EXPECT_EQ(pixels_of(gray), (Matrix{{0, 1, 0, 0}}));
}

TEST(GBitmapRuns, Failures)
{
  GBitmap gray(2, 2);
  gray.set_grays(4);
  EXPECT_EQ(message_of([&] { gray.compress(); }), "Cannot compress gray level bitmap");

  GBitmap bm(2, 5);
  bm[1][3] = 1;
  // The first row would be 3 + 3 = 6 pixels in a width of 5. The failed decode leaves the earlier
  // pixel in place.
  std::string past = bytes({3, 3, 5});
  EXPECT_EQ(message_of([&] { bm.decode((unsigned char *)&past[0]); }),
            "(GBitmap::decode) RLE synchronization lost");
  EXPECT_EQ(bm[1][3], 1);
  EXPECT_EQ(message_of([&] { bm.decode(0); }), "(GBitmap::decode) Called with null argument");
  // The top row is five white pixels, and the bottom one has no white and then five black, so the
  // black pixels end up in row 0.
  std::string good = bytes({5, 0, 5});
  bm.decode((unsigned char *)&good[0]);
  EXPECT_EQ(pixels_of(bm), (Matrix{{1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}}));
}

TEST(GBitmapRuns, FormChanges)
{
  std::mt19937 rng(3);
  GP<GBitmap> bm = random_bitmap(rng, 10, 30, 0);
  Matrix m = pixels_of(*bm);
  bm->compress();
  // Setting two levels, or thresholding a bitmap that already has two, needs no pixels and keeps
  // the runs. Going to three levels expands it, because runs can only tell black from white.
  // Filling expands it too.
  bm->set_grays(2);
  EXPECT_TRUE(bm->is_compressed());
  bm->threshold_grays(0);
  EXPECT_TRUE(bm->is_compressed());
  bm->set_grays(3);
  EXPECT_FALSE(bm->is_compressed());
  EXPECT_EQ(pixels_of(*bm), m);
  bm->set_grays(2);
  bm->compress();
  bm->fill(1);
  EXPECT_FALSE(bm->is_compressed());
  EXPECT_EQ((*bm)[9][29], 1);
}

// ---- gray levels

TEST(GBitmapGrays, SetGraysRange)
{
  GBitmap bm(1, 1);
  // The legal counts are 2 to 256. convert_grays refuses the others with the message of set_grays,
  // and no refused call changes the count.
  for (int n : {-1, 0, 1, 257, 1000}) {
    EXPECT_EQ(message_of([&] { bm.set_grays(n); }),
              "(GBitmap::set_grays) Illegal number of gray levels");
    EXPECT_EQ(message_of([&] { bm.convert_grays(n); }),
              "(GBitmap::set_grays) Illegal number of gray levels");
  }
  EXPECT_EQ(bm.gray_count(), 2u);
  bm.set_grays(256);
  EXPECT_EQ(bm.gray_count(), 256u);
}

TEST(GBitmapGrays, ConvertGrays)
{
  // With two levels the divisor is 1, so 1 becomes 255, and the values 2 and 200, above the old
  // range, are cut to 255 instead of wrapping.
  GBitmap bm(1, 4);
  bm[0][1] = 1;
  bm[0][2] = 2;
  bm[0][3] = 200;
  bm.convert_grays(256);
  EXPECT_EQ(bm.gray_count(), 256u);
  EXPECT_EQ(pixels_of(bm), (Matrix{{0, 255, 255, 255}}));

  // (i * (n - 1) + (g - 1) / 2) / (g - 1), truncating.
  GBitmap five(1, 6);
  five.set_grays(5);
  for (int c = 0; c < 6; c++)
    five[0][c] = (unsigned char)c;
  // From 5 to 256 levels: 1 gives (255 + 2) / 4 = 64, 3 gives (765 + 2) / 4 = 191, and 5, above
  // the range, is cut to 255. Going on to 3 levels, 64 gives (128 + 127) / 255 = 1 and 255 gives
  // 637 / 255 = 2.
  five.convert_grays(256);
  EXPECT_EQ(pixels_of(five), (Matrix{{0, 64, 128, 191, 255, 255}}));
  five.convert_grays(3);
  EXPECT_EQ(pixels_of(five), (Matrix{{0, 1, 1, 1, 2, 2}}));
  GBitmap down(1, 256);
  down.set_grays(256);
  for (int c = 0; c < 256; c++)
    down[0][c] = (unsigned char)c;
  down.convert_grays(4);
  for (int c = 0; c < 256; c++)
    ASSERT_EQ(down[0][c], (c * 3 + 127) / 255) << c;
}

TEST(GBitmapGrays, ThresholdAndFill)
{
  GBitmap bm(1, 5, 2);
  bm.set_grays(10);
  for (int c = 0; c < 5; c++)
    bm[0][c] = (unsigned char)(2 * c);
  // The values are 0, 2, 4, 6 and 8. Only those above the threshold turn black, so 4 itself stays
  // white.
  bm.threshold_grays(4);
  EXPECT_EQ(bm.gray_count(), 2u);
  EXPECT_EQ(pixels_of(bm), (Matrix{{0, 0, 0, 1, 1}}));
  // fill takes a value above the two gray levels as it is, and it leaves the border at zero.
  bm.fill(9);
  EXPECT_EQ(pixels_of(bm), (Matrix{{9, 9, 9, 9, 9}}));
  EXPECT_EQ(bm[0][-1], 0);
  EXPECT_EQ(bm[0][5], 0);
}

// ---- blits

TEST(GBitmapBlit, ClippingAtTheEdges)
{
  GP<GBitmap> shape = bitmap_from_rows({"######", "######"});
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "runs" : "pixels");
    if (compressed)
      shape->compress();
    GBitmap target(3, 4);
    // The shape is 6 wide and 2 high, so at -5 only its last column lands, in column 0.
    target.blit(shape, -5, 0);
    EXPECT_EQ(pixels_of(target), (Matrix{{1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}}));
    // These four places lie exactly one step outside: the target's width and height, and minus the
    // shape's width and height. None may change a pixel.
    target.blit(shape, 4, 0);
    target.blit(shape, 0, 3);
    target.blit(shape, -6, 0);
    target.blit(shape, 0, -2);
    EXPECT_EQ(pixels_of(target), (Matrix{{1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}}));
    target.blit(shape, 2, 2);
    EXPECT_EQ(pixels_of(target), (Matrix{{1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 1}}));
  }
}

TEST(GBitmapBlit, OverlapsAddAndSaturate)
{
  GP<GBitmap> dot = bitmap_from_rows({"##"});
  GBitmap target(1, 3);
  target.blit(dot, 0, 0);
  target.blit(dot, 1, 0);
  // The third blit comes from runs and must add just as the pixel form did: column 1 counts 3 and
  // column 2 counts 2.
  dot->compress();
  target.blit(dot, 1, 0);
  EXPECT_EQ(pixels_of(target), (Matrix{{1, 3, 2}}));
  // 300 more would take the first two columns past 255. Sums kept in 8 bits would wrap, and 1 +
  // 300 would read 45, so the counts have to stop at the top.
  for (int i = 0; i < 300; i++)
    target.blit(dot, 0, 0);
  EXPECT_EQ(pixels_of(target), (Matrix{{255, 255, 2}}));
  // Gray sources stop at 255 as well.
  GBitmap gray(1, 1);
  gray.set_grays(256);
  gray[0][0] = 200;
  GBitmap sum(1, 1);
  sum.blit(&gray, 0, 0);
  sum.blit(&gray, 0, 0);
  EXPECT_EQ(sum[0][0], 255);
  // Into a compressed target.
  GP<GBitmap> t2 = bitmap_from_rows({"#.."});
  t2->compress();
  // Runs cannot hold counts, so the target must be expanded before anything is added to it.
  t2->blit(&gray, 1, 0);
  EXPECT_EQ(pixels_of(*t2), (Matrix{{1, 200, 0}}));
  // Every width the row sums take (16, 8 and single bytes), from pixels and
  // from runs, at full resolution and subsampled: counts stop at 255.
  for (bool runs : {false, true}) {
    for (int subsample : {1, 3}) {
      // 27 = 16 + 8 + 3 uses all the widths in one row. With subsample 3 the bar has 81 pixels,
      // and each cell gains 3 per blit.
      GP<GBitmap> bar = bitmap_from_rows({std::string(27 * subsample, '#')});
      if (runs)
        bar->compress();
      GBitmap many(1, 27);
      for (int i = 0; i < 300; i++)
        many.blit(bar, 0, 0, subsample);
      EXPECT_EQ(pixels_of(many), (Matrix{std::vector<int>(27, 255)})) << runs << subsample;
    }
  }
}

// Counts above the gray levels (shapes overlapping) are written as full ink.
TEST(GBitmapFormats, CountsAboveTheLevelsAreBlack)
{
  GBitmap bm(1, 3);
  bm.set_grays(10);
  bm[0][0] = 4;
  bm[0][1] = 9;
  bm[0][2] = 18;
  // Ink is written inverted, as 9 minus the count: 4 gives 5 and 9 gives 0. A count of 18 also
  // gives 0 instead of a wrapped -9. The raw string carries its length of 12 because it ends in
  // zero bytes.
  for (int raw : {1, 0}) {
    MemoryByteStream out;
    bm.save_pgm(out, raw);
    const std::string want = raw ? std::string("P5\n3 1\n9\n\x05\x00\x00", 12) : "P2\n3 1\n9\n5 0 0 \n";
    EXPECT_EQ(contents(out), want) << raw;
  }
}

TEST(GBitmapBlit, SubsampledAtMinusOne)
{
  GP<GBitmap> row = bitmap_from_rows({"####"});
  for (bool compressed : {false, true}) {
    if (compressed)
      row->compress();
    GBitmap target(1, 2);
    // Columns -1, 0, 1 and 2 divided by 3 and rounded down fall in cells -1, 0, 0 and 0, so three
    // pixels count. Rounding toward zero would count all four. At -2 just two of them reach cell
    // 0.
    target.blit(row, -1, 0, 3);
    EXPECT_EQ(pixels_of(target), (Matrix{{3, 0}})) << compressed;
    GBitmap target2(1, 2);
    target2.blit(row, -2, 0, 3);
    EXPECT_EQ(pixels_of(target2), (Matrix{{2, 0}})) << compressed;
  }
  // A cell gathers up to subsample squared black pixels.
  GP<GBitmap> block = bitmap_from_rows({"####", "####", "####", "####"});
  GBitmap cells(2, 2);
  // Starting at 2, the four positions 2 to 5 split into one in cell 0 and three in cell 1 along
  // each axis. The products are 1, 3, 3 and 9.
  cells.blit(block, 2, 2, 3);
  EXPECT_EQ(pixels_of(cells), (Matrix{{1, 3}, {3, 9}}));
  block->compress();
  GBitmap cells2(2, 2);
  cells2.blit(block, 2, 2, 3);
  EXPECT_EQ(pixels_of(cells2), (Matrix{{1, 3}, {3, 9}}));
}

TEST(GBitmapBlit, MatchesDefinition)
{
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> dim(1, 45), off(-60, 60), sub(1, 6), flip(0, 2);
  for (int iter = 0; iter < 400; iter++) {
    int s = sub(rng);
    int levels = flip(rng) == 0 ? 4 : 2;
    // The order in which these arguments draw from rng is up to the compiler, so the same seed may
    // give other cases elsewhere. The failure message names the iteration, factor and offset for
    // that reason.
    GP<GBitmap> src = random_bitmap(rng, dim(rng), dim(rng), flip(rng), levels);
    int tlevels = flip(rng) == 0 ? 2 : 3;
    GP<GBitmap> target = random_bitmap(rng, dim(rng) / 2 + 1, dim(rng) / 2 + 1, flip(rng), tlevels);
    int xh = off(rng), yh = off(rng);
    // The expected pixels are worked out first, while both bitmaps are in pixel form, as reading
    // them later would expand them.
    Matrix want = pixels_of(*target);
    reference_blit(want, pixels_of(*src), xh, yh, s);
    // Only two-level sources can be compressed, and two in three of them are. Targets with two
    // levels always start compressed, so the blit has to expand them itself.
    bool runs = levels == 2 && flip(rng);
    if (runs)
      src->compress();
    if (tlevels == 2)
      target->compress();
    target->blit(src, xh, yh, s);
    ASSERT_EQ(pixels_of(*target), want)
        << "iter " << iter << " s " << s << " at " << xh << "," << yh << (runs ? " runs" : "");
    if (runs) {
      // The blit reads a compressed source run by run and must leave it compressed.
      ASSERT_TRUE(src->is_compressed());
    }
  }
}

TEST(GBitmapBlit, SelfBlitAndOddArguments)
{
  GP<GBitmap> bm = bitmap_from_rows({"#.", "##"});
  // Source and target are the same bitmap. Column 0, black in both rows, is added to column 1,
  // giving 2 in row 0 and 1 in row 1.
  bm->blit(bm, 1, 0);
  EXPECT_EQ(pixels_of(*bm), (Matrix{{1, 2}, {1, 1}}));
  // A null source is ignored, while a subsampling factor of 0 is refused with an exception.
  bm->blit((const GBitmap *)0, 0, 0);
  EXPECT_EQ(message_of([&] { bm->blit(bm, 0, 0, 0); }),
            "(GBitmap::blit) Illegal subsampling factor");
  GBitmap empty(0, 0);
  EXPECT_NO_THROW(empty.blit(bm, -1, -1));
  EXPECT_NO_THROW(empty.blit(bm, -1, -1, 2));
  // Far offsets neither overflow nor write.
  GBitmap t(2, 2);
  t.blit(bm, 2147483000, -2147483000, 65535);
  t.blit(bm, -2147483000, 2147483000);
  EXPECT_EQ(pixels_of(t), (Matrix{{0, 0}, {0, 0}}));
}

// ---- files

std::string saved(GBitmap &bm, const char *form)
{
  // Anything other than the four names below is written in the run-length form, so a misspelled
  // name does not fail here.
  MemoryByteStream ms;
  std::string f = form;
  if (f == "P1")
    bm.save_pbm(ms, 0);
  else if (f == "P4")
    bm.save_pbm(ms, 1);
  else if (f == "P2")
    bm.save_pgm(ms, 0);
  else if (f == "P5")
    bm.save_pgm(ms, 1);
  else
    bm.save_rle(ms);
  return contents(ms);
}

GP<GBitmap> loaded(const std::string &file, int border = 0)
{
  // The stream reads the caller's string, which outlives it, and the bitmap is complete before
  // both go away. A malformed file throws out of the constructor.
  StaticByteStream ss(file.data(), file.size());
  return new GBitmap(ss, border);
}

TEST(GBitmapFiles, ExactBytes)
{
  // In P4 the leftmost pixel is the highest bit and each row is padded to whole bytes, so ten
  // columns take two: the top row is 0x80, 0x40 and the lower one 0x50, 0x00. P1 and P4 write
  // black as 1, while P2 and P5 write it as 0.
  GP<GBitmap> bm = bitmap_from_rows({"#........#", ".#.#......"});
  EXPECT_EQ(saved(*bm, "P4"), "P4\n10 2\n" + bytes({0x80, 0x40, 0x50, 0x00}));
  EXPECT_EQ(saved(*bm, "P1"), "P1\n10 2\n1000000001\n0101000000\n");
  EXPECT_EQ(saved(*bm, "P5"), "P5\n10 2\n1\n" + bytes({0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0,
                                                      1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(saved(*bm, "P2"), "P2\n10 2\n1\n0 1 1 1 1 1 1 1 1 0 \n1 0 1 0 1 1 1 1 1 1 \n");
  EXPECT_EQ(saved(*bm, "R4"), "R4\n10 2\n" + bytes({0, 1, 8, 1, 1, 1, 1, 1, 6}));
  // The same bytes must come out from runs as from pixels, and writing R4 must not expand the
  // bitmap.
  bm->compress();
  EXPECT_EQ(saved(*bm, "R4"), "R4\n10 2\n" + bytes({0, 1, 8, 1, 1, 1, 1, 1, 6}));
  EXPECT_TRUE(bm->is_compressed());
  EXPECT_EQ(saved(*bm, "P4"), "P4\n10 2\n" + bytes({0x80, 0x40, 0x50, 0x00}));

  // Gray values are written as 255 minus the value, so 17 becomes 238. Forms with one bit per
  // pixel refuse a bitmap that has more than two levels.
  GBitmap gray(1, 3);
  gray.set_grays(256);
  gray[0][1] = 255;
  gray[0][2] = 17;
  EXPECT_EQ(saved(gray, "P5"), "P5\n3 1\n255\n" + bytes({255, 0, 238}));
  EXPECT_EQ(saved(gray, "P2"), "P2\n3 1\n255\n255 0 238 \n");
  EXPECT_EQ(message_of([&] { saved(gray, "P4"); }), "Cannot make PBM file with a gray level bitmap");
  EXPECT_EQ(message_of([&] { saved(gray, "P1"); }), "Cannot make PBM file with a gray level bitmap");
  EXPECT_EQ(message_of([&] { saved(gray, "R4"); }), "Cannot make PBM file with a gray level bitmap");

  // Without columns the text form still ends each of its three rows with a line break, and the
  // packed form is just its header.
  GBitmap none(3, 0);
  EXPECT_EQ(saved(none, "P1"), "P1\n0 3\n\n\n\n");
  EXPECT_EQ(saved(none, "P4"), "P4\n0 3\n");
}

// P4 bytes are packed eight pixels at a time: any non-zero value (blits
// add up where shapes overlap) is black, at every width and border, and a
// file written band by band is the same file.
TEST(GBitmapFiles, PackedRowsAndBands)
{
  std::mt19937 rng(77);
  for (int cols : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 200}) {
    for (int border : {0, 3}) {
      SCOPED_TRACE(testing::Message() << cols << " columns, border " << border);
      const int rows = 13;
      GBitmap bm(rows, cols, border);
      for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
          bm[r][c] = rng() % 3 ? 0 : (unsigned char)(1 + rng() % 255);
      std::string expected = "P4\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n";
      for (int r = rows - 1; r >= 0; r--) {
        // Nine columns need (9 + 7) / 8 = 2 bytes. The expected file is built one bit at a time,
        // so it does not rely on the packing of eight pixels at once.
        std::string row((cols + 7) / 8, '\0');
        for (int c = 0; c < cols; c++)
          if (bm[r][c])
            row[c / 8] |= char(0x80 >> (c % 8));
        expected += row;
      }
      EXPECT_EQ(saved(bm, "P4"), expected);
      for (const char *form : {"P4", "P5"}) {
        MemoryByteStream ms;
        if (form[1] == '4')
          GBitmap::write_pbm_header(ms, cols, rows);
        else
          GBitmap::write_pgm_header(ms, cols, rows, 1);
        // Bands are cut from the top down, because the file lists the top row first: 13 rows give
        // bands starting at rows 8, 3 and 0, with heights 5, 5 and 3. The header is written once,
        // with the size of the whole image.
        for (int top = rows; top > 0; top -= 5) {
          GBitmap band(bm, GRect(0, std::max(0, top - 5), cols, top - std::max(0, top - 5)));
          if (form[1] == '4')
            band.write_pbm_rows(ms);
          else
            band.write_pgm_rows(ms);
        }
        EXPECT_EQ(contents(ms), saved(bm, form));
      }
    }
  }
}

TEST(GBitmapFiles, RoundTrips)
{
  std::mt19937 rng(2024);
  struct Size {
    int rows, cols;
  };
  for (const char *form : {"P1", "P4", "P2", "P5", "R4"}) {
    // The digit of the format name tells the gray forms, which can carry up to 256 levels, from
    // the others, which carry two.
    bool gray = form[1] == '2' || form[1] == '5';
    for (Size sz : {Size{1, 1}, Size{2, 7}, Size{3, 8}, Size{5, 9}, Size{17, 300}, Size{64, 1000}}) {
      for (int levels : gray ? std::vector<int>{2, 3, 200, 256} : std::vector<int>{2}) {
        SCOPED_TRACE(testing::Message() << form << " " << sz.rows << "x" << sz.cols << " "
                                        << levels);
        GP<GBitmap> bm = random_bitmap(rng, sz.rows, sz.cols, 1, levels);
        Matrix m = pixels_of(*bm);
        std::string file = saved(*bm, form);
        GP<GBitmap> back = loaded(file, 3);
        EXPECT_EQ(back->border_size(), 3u);
        // The file stores the largest value, one less than the number of levels, so the reader has
        // to add the one back.
        EXPECT_EQ(back->gray_count(), (unsigned)levels);
        EXPECT_FALSE(back->is_compressed());
        EXPECT_EQ(pixels_of(*back), m);
      }
    }
  }
}

TEST(GBitmapFiles, HeaderComments)
{
  const std::string body = "0110\n";
  struct Case {
    const char *name;
    std::string file;
  };
  const Case cases[] = {
      {"comment line", "P1\n# a comment\n4 1\n" + body},
      {"comment after number", "P1 4 # width\n1\n" + body},
      {"comment ending in CR", "P1\r#x\r4\t1\r\n" + body},
      {"comments everywhere", "P1#a\n#b\n  4#c\n#d\n1\n" + body},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    GP<GBitmap> bm = loaded(k.file);
    EXPECT_EQ(pixels_of(*bm), (Matrix{{0, 1, 1, 0}}));
  }
  // The largest value is 9, which makes ten levels, and samples are inverted on reading: 0 becomes
  // 9 and 9 becomes 0.
  GP<GBitmap> pgm = loaded("P2 # gray\n2 1 # size\n# max\n9\n0 #x\n 9\n");
  EXPECT_EQ(pgm->gray_count(), 10u);
  EXPECT_EQ(pixels_of(*pgm), (Matrix{{9, 0}}));
  // After maxval of a raw file, a glued comment's line end is the blank
  // before the body.
  GP<GBitmap> raw = loaded("P5 2 1 255#maxval\n\x01\xff");
  EXPECT_EQ(pixels_of(*raw), (Matrix{{254, 0}}));
  GP<GBitmap> pbm = loaded("P4 4#w\n1#h\n\x60");
  EXPECT_EQ(pixels_of(*pbm), (Matrix{{0, 1, 1, 0}}));
}

TEST(GBitmapFiles, ReadInteger)
{
  struct Case {
    std::string text;
    unsigned int value;
    char next;
  };
  // The character argument carries one character from call to call: on entry the one to start
  // with, on return the one that ended the number, or 0 when the data ran out. Values wrap in 32
  // bits, so 4294967296 reads as 0.
  const Case cases[] = {
      {"42 ", 42, ' '},  {"\n\t 7x", 7, 'x'},         {"#c\n5", 5, 0},
      {"007\n", 7, '\n'}, {"4294967296 ", 0, ' '}, {"4294967295", 4294967295u, 0},
      // A comment glued to the number is consumed with the line end that closes it.
      {"12#c\nx", 12, '\n'}, {"3#c\r", 3, '\r'}, {"9#", 9, '#'},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    StaticByteStream ss(k.text.data(), k.text.size());
    char c = '\n';
    EXPECT_EQ(GBitmap::read_integer(c, ss), k.value);
    EXPECT_EQ(c, k.next);
  }
  // At least one digit is required after blanks and comments. A sign is not accepted, and data
  // that ends first gives the same message.
  for (std::string bad : {"", "  ", "# only a comment", "-3", "x1"}) {
    StaticByteStream ss(bad.data(), bad.size());
    char c = '\n';
    EXPECT_EQ(message_of([&] { GBitmap::read_integer(c, ss); }),
              "Reading bitmap: integer expected")
        << bad;
  }
}

TEST(GBitmapFiles, BadInput)
{
  struct Case {
    const char *name;
    std::string file;
    const char *message;
  };
  // A run of 0xC0, 0x06 is 6 pixels in a row of 5, and 9 columns in P4 need 4 bytes for two rows,
  // not 3. A largest value of 0 or 256 would mean 1 or 257 levels, which set_grays refuses. The
  // width 4294967296 wraps to 0, which is a legal empty bitmap, so that case expects no exception.
  const Case cases[] = {
      {"color file", "P6\n2 2\n255\n" + std::string(12, 'x'), "Unknown PBM, PGM or RLE file format"},
      {"unknown magic", "Q4 1 1\n", "Unknown PBM, PGM or RLE file format"},
      {"empty", "", "Reading bitmap: integer expected"},
      {"magic only", "P4", "Reading bitmap: integer expected"},
      {"no height", "P4\n10\n", "Reading bitmap: integer expected"},
      {"letter for width", "P4\nw 2\n", "Reading bitmap: integer expected"},
      {"no maximum", "P5\n2 2\n\n", "Reading bitmap: integer expected"},
      {"P2 body short", "P2\n2 2\n9\n1 2 3", "Reading bitmap: integer expected"},
      {"P2 body garbage", "P2\n2 1\n9\n1 z", "Reading bitmap: integer expected"},
      {"P1 garbage", "P1\n2 1\n0x", "Malformed PBM file"},
      {"P1 separator", "P1\n2 1\n0,1", "Malformed PBM file"},
      {"R4 run past row", "R4\n5 1\n" + bytes({3, 3}), "RLE: synchronization lost"},
      {"R4 long run past row", "R4\n5 1\n" + bytes({0xC0, 0x06}), "RLE: synchronization lost"},
      {"R4 past second row", "R4\n3 2\n" + bytes({3, 1, 3}), "RLE: synchronization lost"},
      {"P1 body short", "P1\n3 2\n010\n01", "EOF"},
      {"P4 body short", "P4\n9 2\n" + bytes({1, 2, 3}), "EOF"},
      {"P4 body absent", "P4\n9 2\n", "EOF"},
      {"P5 body short", "P5\n4 2\n255\nabcde", "EOF"},
      {"R4 body short", "R4\n5 2\n" + bytes({5, 2}), "EOF"},
      {"R4 two-byte run cut", "R4\n500 1\n" + bytes({0xC1}), "EOF"},
      {"too wide", "P4\n70000 1\n", "(GBitmap::init) Bitmap size exceeds 65535 pixels"},
      {"too high", "P5\n1 4294967295\n255\n", "(GBitmap::init) Bitmap size exceeds 65535 pixels"},
      {"wrapping width", "P4\n4294967296 1\n", "(no exception)"},
      {"maximum 0", "P5\n1 1\n0\n\x01", "(GBitmap::set_grays) Illegal number of gray levels"},
      {"maximum 256", "P2\n1 1\n256\n3\n", "(GBitmap::set_grays) Illegal number of gray levels"},
      {"maximum 65535", "P5\n1 1\n65535\nab", "(GBitmap::set_grays) Illegal number of gray levels"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(message_of([&] { loaded(k.file); }), k.message);
  }
}

TEST(GBitmapFiles, BodyReadersStopAtTheirData)
{
  // Whatever follows a body stays in the stream for the next reader.
  GP<GBitmap> bm = bitmap_from_rows({"#.#", ".##"});
  // Three files stand back to back in one stream. A reader that took even one byte beyond its body
  // would spoil the header of the next.
  std::string two = saved(*bm, "P4") + saved(*bm, "R4") + saved(*bm, "P1");
  StaticByteStream ss(two.data(), two.size());
  for (int i = 0; i < 3; i++) {
    GBitmap back(ss);
    EXPECT_EQ(pixels_of(back), pixels_of(*bm)) << i;
  }
  // P1 bodies may separate their digits.
  GP<GBitmap> spaced = loaded("P1\n3 2\n1 0 1\n0\t1\r\n1");
  EXPECT_EQ(pixels_of(*spaced), pixels_of(*bm));
  // P5 and P2 values above the maximum wrap in 8 bits.
  GP<GBitmap> over = loaded("P5\n2 1\n3\n" + bytes({5, 1}));
  EXPECT_EQ(pixels_of(*over), (Matrix{{254, 2}}));
  GP<GBitmap> overtext = loaded("P2\n2 1\n3\n5 300\n");
  EXPECT_EQ(pixels_of(*overtext), (Matrix{{254, (3 - 300) & 255}}));
}

// ---- netpbm interoperability

bool have_tool(const char *name)
{
  // The shell looks the name up, and its exit status is 0 only if the command exists.
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

std::string temp_path(const std::string &name)
{
  // The process id keeps test programs that run at the same time from overwriting each other's
  // files.
  return testing::TempDir() + "gbitmap_" + std::to_string(getpid()) + "_" + name;
}

// Runs a netpbm converter on our file and returns its output.
std::string convert_with(const char *tool, const std::string &input)
{
  std::string in = temp_path("in.pnm"), out = temp_path("out.pnm");
  {
    // The inner block closes the file, and so flushes it, before the tool is started.
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  std::string cmd = std::string(tool) + " < " + in + " > " + out + " 2>/dev/null";
  int rc = system(cmd.c_str());
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  remove(in.c_str());
  remove(out.c_str());
  // A tool that fails gives an empty string, which the caller takes as a refusal. Both files have
  // been removed by then.
  return rc == 0 ? ss.str() : std::string();
}

// A small independent reader of plain PBM / PGM: magic, sizes, maximum, samples.
struct Plain {
  std::string magic;
  int width = -1, height = -1, maxval = 1;
  std::vector<int> samples;
};

Plain parse_plain(const std::string &text)
{
  Plain p;
  size_t i = 0;
  // Skips blanks, and comments up to their line end, which the next turn then skips as a blank.
  auto skip = [&] {
    while (i < text.size() && (isspace((unsigned char)text[i]) || text[i] == '#')) {
      if (text[i] == '#')
        while (i < text.size() && text[i] != '\n')
          i++;
      else
        i++;
    }
  };
  auto number = [&] {
    skip();
    int v = 0;
    while (i < text.size() && isdigit((unsigned char)text[i]))
      v = v * 10 + (text[i++] - '0');
    return v;
  };
  p.magic = text.substr(0, 2);
  i = 2;
  p.width = number();
  p.height = number();
  if (p.magic == "P2")
    p.maxval = number();
  // Truncated text ends the loop early, so a short body shows in the number of samples. P1 digits
  // may stand side by side and are taken one character at a time, while P2 values are whole
  // numbers.
  for (int n = 0; n < p.width * p.height; n++) {
    skip();
    if (i >= text.size())
      break;
    if (p.magic == "P1")
      p.samples.push_back(text[i++] - '0');
    else
      p.samples.push_back(number());
  }
  return p;
}

// form is what our writer produces, and plain_magic is what the tool should answer with when asked
// for plain text, so P4 comes back as P1 and P5 as P2.
struct InteropCase {
  const char *form;
  const char *program;
  const char *options;
  const char *plain_magic;
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const InteropCase &c, std::ostream *os) { *os << c.form << " through " << c.program; }

class GBitmapNetpbm : public testing::TestWithParam<InteropCase> {};

TEST_P(GBitmapNetpbm, ToolReadsSameImage)
{
  const InteropCase &k = GetParam();
  // Without the tool the test counts as skipped, not as failed.
  if (!have_tool(k.program))
    GTEST_SKIP() << k.program << " (netpbm) is not installed";
  std::string tool = std::string(k.program) + " " + k.options;
  bool gray = k.form[1] == '2' || k.form[1] == '5';
  std::mt19937 rng(77);
  for (int levels : gray ? std::vector<int>{2, 5, 256} : std::vector<int>{2}) {
    SCOPED_TRACE(levels);
    GP<GBitmap> bm = random_bitmap(rng, 13, 37, 2, levels);
    std::string file = saved(*bm, k.form);
    std::string plain = convert_with(tool.c_str(), file);
    ASSERT_FALSE(plain.empty()) << "netpbm refused the file";
    Plain p = parse_plain(plain);
    EXPECT_EQ(p.magic, k.plain_magic);
    EXPECT_EQ(p.width, 37);
    EXPECT_EQ(p.height, 13);
    ASSERT_EQ(p.samples.size(), 13u * 37u);
    if (gray) {
      EXPECT_EQ(p.maxval, levels - 1);
    }
    // The file starts with the top row, so line y belongs to row 12 - y. Gray samples are the
    // largest value minus ours, while in PBM a black pixel is 1.
    for (int y = 0; y < 13; y++)
      for (int x = 0; x < 37; x++) {
        int v = (*bm)[12 - y][x];
        int want = gray ? levels - 1 - v : (v != 0);
        ASSERT_EQ(p.samples[y * 37 + x], want) << x << "," << y;
      }
    // Our reader takes the tool's plain output back.
    GP<GBitmap> back = loaded(plain);
    EXPECT_EQ(pixels_of(*back), pixels_of(*bm));
  }
}

// The format name becomes the last part of each test's name. googletest needs these to be unique,
// so a second entry for the same format would need another way of naming.
INSTANTIATE_TEST_SUITE_P(Formats, GBitmapNetpbm,
                         testing::Values(InteropCase{"P1", "pamtopnm", "-plain", "P1"},
                                         InteropCase{"P4", "pamtopnm", "-plain", "P1"},
                                         InteropCase{"P2", "pgmtopgm", "-plain", "P2"},
                                         InteropCase{"P5", "pgmtopgm", "-plain", "P2"}),
                         [](const testing::TestParamInfo<InteropCase> &info) {
                           return std::string(info.param.form);
                         });

} // namespace
