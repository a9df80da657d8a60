// Tests of color pixmaps: construction, PPM files (also against netpbm), gamma,
// dithers, fixed-ratio resampling and stencil compositing.
#include "image/GPixmap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "core/GRect.h"
#include "TestSupport.h"

namespace {

const std::string too_large = "(GPixmap::init) Pixmap size exceeds 65535 pixels";

// GColor stores blue first, so the helper takes the usual order and swaps it. Each argument keeps
// only its low 8 bits.
GColor rgb(int r, int g, int b)
{
  return GColor{(unsigned char)b, (unsigned char)g, (unsigned char)r};
}

// The order in which the three rng calls run is up to the compiler, so one seed may give different
// colors elsewhere. Tests therefore compare with the pixmap itself and never with fixed values.
GPixmap random_pixmap(std::mt19937 &rng, int rows, int cols)
{
  GPixmap pm(rows, cols);
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < cols; x++)
      pm[y][x] = rgb(rng() & 255, rng() & 255, rng() & 255);
  return pm;
}

// The sizes must agree even when there are no pixels, so a 0x4 pixmap differs from a 0x0 one.
bool same(const GPixmap &a, const GPixmap &b)
{
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return false;
  for (int y = 0; y < (int)a.rows(); y++)
    for (int x = 0; x < (int)a.columns(); x++)
      if (a[y][x] != b[y][x])
        return false;
  return true;
}

// A raw value of 0 asks for the ASCII form and 1 for the binary one. The bytes are read back from
// position 0, whatever the stream's position after saving.
std::string to_ppm(const GPixmap &pm, int raw)
{
  MemoryByteStream bs;
  pm.save_ppm(bs, raw);
  std::string s(bs.size(), '\0');
  bs.read_at(&s[0], s.size(), 0);
  return s;
}

// The length is passed along because a binary body may contain zero bytes. Errors of the reader
// pass through to the caller.
GPixmap from_ppm(const std::string &s)
{
  StaticByteStream bs(s.data(), s.size());
  return GPixmap(bs);
}

// Values are listed row by row from row 0, the bottom row. They are stored straight into the
// pixels, so a test can include levels at or past grays.
GBitmap gray_bitmap(int rows, int cols, int grays, const std::vector<int> &values)
{
  GBitmap bm(rows, cols);
  bm.set_grays(grays);
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < cols; x++)
      bm[y][x] = (unsigned char)values[y * cols + x];
  return bm;
}

// ---------------------------------------------------------------- construction

TEST(GPixmapInit, EmptyHasNoStorage)
{
  GPixmap pm;
  EXPECT_EQ(pm.rows(), 0u);
  EXPECT_EQ(pm.columns(), 0u);
  EXPECT_EQ(pm[0], nullptr);
  EXPECT_EQ(pm.get_memory_usage(), sizeof(GPixmap));
  // A pixmap without pixels still remembers its other dimension, though it has no storage and its
  // rows are null.
  GPixmap zero(0, 7);
  EXPECT_EQ(zero.columns(), 7u);
  EXPECT_EQ(zero[0], nullptr);
}

TEST(GPixmapInit, FillerAndZeroedStorage)
{
  GColor c = rgb(1, 2, 3);
  GPixmap pm(3, 5, &c);
  EXPECT_EQ(pm.row_stride(), 5u);
  // 3 rows of 5 pixels at 3 bytes each make the 45 bytes; rows follow each other without padding.
  EXPECT_EQ(pm.get_memory_usage(), sizeof(GPixmap) + 45);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++)
      EXPECT_EQ(pm[y][x], c);
  // A row index outside the pixmap gives null instead of an address outside the storage.
  EXPECT_EQ(pm[-1], nullptr);
  EXPECT_EQ(pm[3], nullptr);
  EXPECT_EQ(pm[1], pm[0] + 5);
  // Without a filler the storage must be zeroed, so nothing of the earlier color (1, 2, 3) may
  // show through.
  pm.init(2, 2);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++)
      EXPECT_EQ(pm[y][x], GColor::BLACK);
}

TEST(GPixmapInit, Colors)
{
  EXPECT_EQ(GColor::WHITE, rgb(255, 255, 255));
  EXPECT_EQ(GColor::BLACK, rgb(0, 0, 0));
  EXPECT_EQ(GColor::BLUE, rgb(0, 0, 255));
  EXPECT_EQ(GColor::GREEN, rgb(0, 255, 0));
  EXPECT_EQ(GColor::RED, rgb(255, 0, 0));
  EXPECT_EQ(sizeof(GColor), 3u);
  EXPECT_NE(GColor::RED, GColor::BLUE);
}

TEST(GPixmapInit, SixteenBitLimits)
{
  // The limit applies to each side: 65535 is the largest value that fits 16 bits, while 65536
  // would be cut to 0.
  GPixmap pm(65535, 1);
  EXPECT_EQ(pm.rows(), 65535u);
  GPixmap keep(2, 3);
  struct Case {
    int rows, cols;
  };
  const std::string negative = "(GPixmap::init) Illegal negative pixmap size";
  // Each refused size must leave the 2x3 pixmap as it was, so the check has to come before the old
  // storage is given up.
  for (Case c : std::vector<Case>{{65536, 1}, {1, 65536}, {10, 70000}, {-1, 4}, {4, -1}}) {
    EXPECT_EQ(message_of([&] { keep.init(c.rows, c.cols); }),
              c.rows < 0 || c.cols < 0 ? negative : too_large)
        << c.rows << "x" << c.cols;
    EXPECT_EQ(keep.rows(), 2u);
    EXPECT_EQ(keep.columns(), 3u);
  }
  GPixmap src(2, 2);
  // The size limit also holds for results: 2 * 40000 = 80000 columns are too many.
  EXPECT_EQ(message_of([&] { keep.upsample(&src, 40000); }), too_large);
}

TEST(GPixmapInit, CopyAndWindow)
{
  std::mt19937 rng(1);
  GPixmap src = random_pixmap(rng, 6, 7);
  GPixmap copy(src);
  EXPECT_TRUE(same(copy, src));
  GPixmap assigned;
  assigned = src;
  EXPECT_TRUE(same(assigned, src));

  GRect rect(-2, 3, 5, 6); // sticks out on the left and at the top
  GPixmap win(src, rect);
  ASSERT_EQ(win.rows(), 6u);
  ASSERT_EQ(win.columns(), 5u);
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 5; x++) {
      int sx = x - 2, sy = y + 3;
      // Only the left and top edges need a test. The window's columns run from -2 to 2 and its
      // rows from 3 to 8, so the right edge at 7 and the bottom at 0 are never crossed.
      GColor want = (sx >= 0 && sy < 6) ? src[sy][sx] : GColor::BLACK;
      EXPECT_EQ(win[y][x], want) << x << "," << y;
    }

  // Windows at the far ends of the coordinate range lie outside the source
  // (and a corner offset must not wrap around into it).
  GBitmap bm = gray_bitmap(2, 2, 2, {1, 1, 1, 1});
  // The window is 3 wide and 2 high. INT_MIN has no positive counterpart, so an offset computed as
  // -xmin would overflow an int.
  GRect far_left;
  far_left.xmin = INT_MIN;
  far_left.xmax = INT_MIN + 3;
  far_left.ymin = INT_MIN + 1;
  far_left.ymax = INT_MIN + 3;
  // This one ends exactly at INT_MAX on both axes, so adding anything more to its far corner would
  // overflow.
  GRect far_right(INT_MAX - 3, INT_MAX - 2, 3, 2);
  for (const GRect &r : {far_left, far_right}) {
    GPixmap pw(src, r), bw(bm, r);
    ASSERT_EQ(pw.rows(), 2u);
    ASSERT_EQ(pw.columns(), 3u);
    ASSERT_EQ(bw.columns(), 3u);
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) {
        EXPECT_EQ(pw[y][x], GColor::BLACK);
        EXPECT_EQ(bw[y][x], GColor::BLACK);
      }
  }
  // The width is INT_MAX - INT_MIN = 2^32 - 1, which would wrap to -1 in an int. The expected
  // error is the one for too large a size and not the one for a negative size.
  GRect too_wide;
  too_wide.xmin = INT_MIN;
  too_wide.xmax = INT_MAX;
  too_wide.ymax = 1;
  EXPECT_EQ(message_of([&] { GPixmap(src, too_wide); }), too_large);

  // A window of itself.
  GPixmap self(src);
  // Source and destination are one object, so the pixels have to be taken before the old storage
  // is released. The same holds for the full copy of itself below.
  self.init(self, GRect(1, 1, 3, 2));
  EXPECT_TRUE(same(self, GPixmap(src, GRect(1, 1, 3, 2))));
  self.init(self);
  EXPECT_EQ(self.rows(), 2u);
}

TEST(GPixmapInit, DefaultGrayRamps)
{
  struct Case {
    int grays;
    std::vector<int> levels;
  };
  // The levels run evenly from white at 0 to black at grays - 1 and are cut to whole numbers. With
  // 8 grays, level 1 is 255 * 6 / 7 = 218.57, which gives 218.
  for (const Case &c : std::vector<Case>{{2, {255, 0}}, {3, {255, 127, 0}}, {4, {255, 170, 85, 0}},
                                             {8, {255, 218, 182, 145, 109, 72, 36, 0}}}) {
    std::vector<int> values;
    // One value more than there are levels goes in, to test a pixel past the last level.
    for (int i = 0; i < c.grays + 1; i++)
      values.push_back(i);
    GBitmap bm = gray_bitmap(1, c.grays + 1, c.grays, values);
    GPixmap pm(bm);
    ASSERT_EQ(pm.columns(), unsigned(c.grays + 1));
    for (int i = 0; i < c.grays; i++)
      EXPECT_EQ(pm[0][i], rgb(c.levels[i], c.levels[i], c.levels[i])) << c.grays << " " << i;
    // Values past the last level are black.
    EXPECT_EQ(pm[0][c.grays], GColor::BLACK);
  }
  std::vector<int> values;
  for (int i = 0; i < 256; i++)
    values.push_back(i);
  // With 256 grays the ramp has a step of one, so level i becomes 255 - i exactly.
  GPixmap pm(gray_bitmap(16, 16, 256, values));
  for (int i = 0; i < 256; i++)
    EXPECT_EQ(pm[i / 16][i % 16].g, 255 - i);
}

TEST(GPixmapInit, BitmapRampAndWindow)
{
  GBitmap bm = gray_bitmap(2, 3, 4, {0, 1, 2, 3, 2, 1});
  GColor ramp[256];
  // The three channels differ, so a swapped channel would show. Twice i wraps above 127, but the
  // bitmap only uses entries 0 to 3.
  for (int i = 0; i < 256; i++)
    ramp[i] = rgb(i, 2 * i, 100);
  GPixmap pm(bm, ramp);
  EXPECT_EQ(pm[0][2], rgb(2, 4, 100));
  EXPECT_EQ(pm[1][0], rgb(3, 6, 100));

  // Column 0 of the window is bitmap column 1, and row 0 lies one row below the bitmap. So
  // win[1][0] shows row 0, column 1, whose value 1 picks the ramp entry (1, 2, 100).
  GPixmap win(bm, GRect(1, -1, 4, 4), ramp);
  ASSERT_EQ(win.rows(), 4u);
  ASSERT_EQ(win.columns(), 4u);
  EXPECT_EQ(win[1][0], rgb(1, 2, 100)); // bitmap (1, 0)
  EXPECT_EQ(win[2][1], rgb(1, 2, 100)); // bitmap (2, 1)
  EXPECT_EQ(win[0][0], GColor::BLACK);  // below the bitmap: unwritten
  EXPECT_EQ(win[1][2], GColor::BLACK);  // right of it
  EXPECT_EQ(win[3][0], GColor::BLACK);  // above it
}

TEST(GPixmapInit, BufferHandOver)
{
  GColor c = rgb(9, 8, 7);
  GPixmap pm(2, 2, &c);
  int offset = 5;
  // The block now belongs to the caller, while the pixmap goes on reading it. The offset, set to 5
  // before, must come back as 0.
  GColor *block = pm.release_buffer(offset);
  EXPECT_EQ(offset, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(pm[1][1], c); // still readable
  // With 2 pixels per row, entry 3 is row 1, column 1.
  EXPECT_EQ(block[3], c);

  std::vector<GColor> data(6, rgb(1, 1, 1));
  GPixmap ext;
  // The width comes before the height here, unlike in the constructor and init, which take rows
  // first.
  ext.attach_buffer(data.data(), 3, 2);
  EXPECT_EQ(ext.rows(), 2u);
  EXPECT_EQ(ext.columns(), 3u);
  ext[1][2] = rgb(5, 5, 5);
  // Row 1, column 2 is entry 1 * 3 + 2 = 5 of the attached data, so the pixmap writes into the
  // vector and not into a copy.
  EXPECT_EQ(data[5], rgb(5, 5, 5));
  ext.init(1, 1); // the attached data is not freed
  // The released block is freed once, here, with free. After this line pm must not be read any
  // more, as it still refers to the block.
  free(block);
}

// ---------------------------------------------------------------- PPM files

TEST(GPixmapPPM, RoundTrips)
{
  std::mt19937 rng(7);
  struct Size {
    int rows, cols;
  };
  // Sizes with a zero side check that a file without pixels keeps both dimensions. Each size goes
  // through both the ASCII and the binary form.
  for (Size s : std::vector<Size>{{0, 0}, {1, 1}, {3, 0}, {0, 4}, {2, 7}, {33, 65}, {100, 3}})
    for (int raw = 0; raw < 2; raw++) {
      GPixmap pm = random_pixmap(rng, s.rows, s.cols);
      GPixmap back = from_ppm(to_ppm(pm, raw));
      EXPECT_TRUE(same(pm, back)) << s.rows << "x" << s.cols << " raw " << raw;
    }
}

TEST(GPixmapPPM, WrittenBytes)
{
  GPixmap pm(1, 2);
  pm[0][0] = GColor::RED;
  pm[0][1] = GColor::BLUE;
  EXPECT_EQ(to_ppm(pm, 0), "P3\n2 1\n255\n255 0 0  0 0 255  \n");
  // The length must be given because the text contains zero bytes: 11 bytes of header and 2 pixels
  // of 3 bytes make 17.
  EXPECT_EQ(to_ppm(pm, 1), std::string("P6\n2 1\n255\n\xff\0\0\0\0\xff", 17));
  GPixmap tall(2, 1);
  tall[1][0] = rgb(1, 2, 3); // top row first
  EXPECT_EQ(to_ppm(tall, 0), "P3\n1 2\n255\n1 2 3  \n0 0 0  \n");
  // The header gives the width first, so 3 rows without columns are written as "0 3", with no
  // lines for the empty rows.
  EXPECT_EQ(to_ppm(GPixmap(3, 0), 0), "P3\n0 3\n255\n");
}

TEST(GPixmapPPM, HeaderCommentsAndBlanks)
{
  // A comment ends at a carriage return as well as at a line feed, and one may stand before any of
  // the header's numbers. Tabs and line ends count as blanks like the space.
  GPixmap pm = from_ppm("P3 # comment\r# another\n\t2\r\n#x\n1 \n 255\n1 2 3 4 5 6");
  ASSERT_EQ(pm.columns(), 2u);
  ASSERT_EQ(pm.rows(), 1u);
  EXPECT_EQ(pm[0][0], rgb(1, 2, 3));
  EXPECT_EQ(pm[0][1], rgb(4, 5, 6));
  // The raw body starts right after the one character ending maxval, even a blank.
  GPixmap raw = from_ppm(std::string("P6 1 1 255\n\n\n\n", 14));
  // Of the four line feeds the first ends maxval, and the other three are the pixel, each with the
  // value 10.
  EXPECT_EQ(raw[0][0], rgb(10, 10, 10));
  // ASCII samples keep their low 8 bits.
  EXPECT_EQ(from_ppm("P3 1 1 255 300 256 511")[0][0], rgb(44, 0, 255));
  // A comment right after a number ends it; after maxval its line end is the
  // blank before the raw body.
  GPixmap glued = from_ppm("P6#m\n1#w\n2#h\n255#maxval # more\nABCDEF");
  ASSERT_EQ(glued.columns(), 1u);
  ASSERT_EQ(glued.rows(), 2u);
  // The first pixel in the file belongs to the top row, which is row 1 here, so ABC lands there
  // and DEF in row 0.
  EXPECT_EQ(glued[1][0], rgb('A', 'B', 'C'));
  EXPECT_EQ(glued[0][0], rgb('D', 'E', 'F'));
  // The last comment runs to the end of the data without a line end, and the 9 before it must
  // still count.
  EXPECT_EQ(from_ppm("P3 1 1 255 7#c\n8 9#c")[0][0], rgb(7, 8, 9));
}

TEST(GPixmapPPM, MaxvalRescaling)
{
  // Each sample is scaled by 255 / 15 = 17, so 7 becomes 119 and 14 becomes 238. Samples above 15
  // become 255 and don't wrap. The length is 10 header bytes plus 9 samples.
  GPixmap pm = from_ppm(std::string("P6 3 1 15\n\x0f\x07\x00\x01\x10\xff\x0e\x0f\x0f", 19));
  EXPECT_EQ(pm[0][0], rgb(255, 119, 0));
  EXPECT_EQ(pm[0][1], rgb(17, 255, 255)); // 16 and 255 are past maxval
  EXPECT_EQ(pm[0][2], rgb(238, 255, 255));
  struct Case {
    const char *text;
    GColor want;
  };
  // Scaling rounds to the nearest level: with maxval 254, 127 * 255 / 254 = 127.5 becomes 128. A
  // sample above maxval becomes 255. With maxval 0 or 1000 there is no scaling, and 999 keeps its
  // low 8 bits, 231.
  for (const Case &c : std::vector<Case>{{"P3 1 1 1 1 0 7", rgb(255, 0, 255)},
                                         {"P3 1 1 0 1 2 3", rgb(1, 2, 3)},
                                         {"P3 1 1 255 1 2 3", rgb(1, 2, 3)},
                                         {"P3 1 1 1000 1 2 999", rgb(1, 2, 999 & 255)},
                                         {"P3 1 1 254 127 253 254", rgb(128, 254, 255)}})
    EXPECT_EQ(from_ppm(c.text)[0][0], c.want) << c.text;
}

TEST(GPixmapPPM, BadInput)
{
  struct Case {
    std::string text;
    const char *message;
  };
  // An ASCII body that ends early fails for want of a number, while a binary one reports EOF. The
  // minus sign in a size is no digit, so it is refused as text and never reaches the check for
  // negative sizes.
  std::vector<Case> cases = {
      {"", "Unknown PPM file format"},
      {"P", "Unknown PPM file format"},
      {"P5 1 1 255 x", "Unknown PPM file format"},
      {"p6 1 1 255 x", "Unknown PPM file format"},
      {"P6", "Reading pixmap: integer expected"},
      {"P6 1 1", "Reading pixmap: integer expected"},
      {"P6 1 x 255", "Reading pixmap: integer expected"},
      {"P6 1 1 # comment to the end", "Reading pixmap: integer expected"},
      {"P6 -1 1 255", "Reading pixmap: integer expected"},
      {"P3 2 1 255 1 2 3 4 5", "Reading pixmap: integer expected"},
      {"P3 1 1 255 1 2 z", "Reading pixmap: integer expected"},
      {"P6 2 1 255 abcde", "EOF"},
      {"P6 1 1 255", "EOF"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(message_of([&] { from_ppm(c.text); }), c.message) << c.text;
  EXPECT_EQ(message_of([&] { from_ppm("P6 70000 1 255 "); }), too_large);
  // This width doesn't fit 32 bits, so the reader has to notice the overflow instead of wrapping
  // to some acceptable size.
  EXPECT_EQ(message_of([&] { from_ppm("P6 99999999999 1 255 "); }), too_large);
}

TEST(GPixmapPPM, FailuresAndWhatTheyLeave)
{
  // Header failures leave the pixmap as it was.
  GColor c = rgb(4, 5, 6);
  GPixmap pm(2, 3, &c);
  // The three texts fail at different points: at the format mark, at the missing height and at the
  // size limit. None may touch the old pixels.
  for (const char *text : {"P5", "P6 1", "P6 100000 2 255 "}) {
    StaticByteStream bs(text);
    EXPECT_THROW(pm.init(bs), GException);
    ASSERT_EQ(pm.rows(), 2u);
    EXPECT_EQ(pm[1][2], c);
  }
  // A short body leaves the new size, the rows read and zeros elsewhere.
  std::string text = "P6 2 3 255\n";
  // One row takes 6 bytes, so the seventh begins a second row that can't be completed. That byte
  // must not appear in the pixmap.
  text += std::string("\x01\x02\x03\x04\x05\x06\x07", 7); // the top row and one byte
  StaticByteStream bs(text.data(), text.size());
  EXPECT_EQ(message_of([&] { pm.init(bs); }), "EOF");
  ASSERT_EQ(pm.rows(), 3u);
  ASSERT_EQ(pm.columns(), 2u);
  // The row that was read is the top one, so it has the highest index.
  EXPECT_EQ(pm[2][0], rgb(1, 2, 3));
  EXPECT_EQ(pm[2][1], rgb(4, 5, 6));
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++)
      EXPECT_EQ(pm[y][x], GColor::BLACK);
  // A large header over almost no data ends the same way.
  StaticByteStream big("P6 4000 4000 255\nxyz");
  EXPECT_EQ(message_of([&] { pm.init(big); }), "EOF");
  // The size in the header is already in force when the body turns out to be short.
  ASSERT_EQ(pm.rows(), 4000u);
  EXPECT_EQ(pm[3999][0], GColor::BLACK); // a short row is not stored
}

// ---------------------------------------------------------------- netpbm

class NetpbmTest : public ::testing::Test {
protected:
  // A skip here also skips the test body. All three tools are checked first, so a missing one
  // can't look like a wrong result.
  void SetUp() override
  {
    if (system("command -v ppmtoppm >/dev/null 2>&1 && command -v pamfile >/dev/null 2>&1 && "
               "command -v pnmtoplainpnm >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "netpbm tools not installed";
    dir = std::string(LUMO_BINARY_DIR) + "/GPixmap_test_netpbm";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  }
  std::string path(const char *name) { return dir + "/" + name; }
  // Only the standard output is returned. The exit status is dropped and a failed start gives an
  // empty string, so callers judge a command by its output.
  static std::string run(const std::string &cmd)
  {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
      return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
      out.append(buf, n);
    pclose(p);
    return out;
  }
  // The return type has to be void, because a failing ASSERT leaves the function with a plain
  // return.
  static void write_file(const std::string &name, const std::string &data)
  {
    FILE *f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  std::string dir;
};

TEST_F(NetpbmTest, WrittenFilesReadByNetpbm)
{
  std::mt19937 rng(11);
  GPixmap pm = random_pixmap(rng, 13, 21);
  for (int raw = 0; raw < 2; raw++) {
    // The two forms go to separate files, so that both stay in the folder for inspection after the
    // run.
    std::string in = path(raw ? "mine_raw.ppm" : "mine_plain.ppm");
    write_file(in, to_ppm(pm, raw));
    std::string info = run("pamfile '" + in + "'");
    EXPECT_NE(info.find(raw ? "PPM raw" : "PPM plain"), std::string::npos) << info;
    // The width comes first: the pixmap has 13 rows and 21 columns.
    EXPECT_NE(info.find("21 by 13"), std::string::npos) << info;
    EXPECT_NE(info.find("maxval 255"), std::string::npos) << info;
    // netpbm rewrites it in both forms; our reader must find the same pixels.
    EXPECT_TRUE(same(from_ppm(run("ppmtoppm < '" + in + "'")), pm)) << raw;
    EXPECT_TRUE(same(from_ppm(run("pnmtoplainpnm '" + in + "'")), pm)) << raw;
  }
}

TEST_F(NetpbmTest, ReducedMaxvalFromNetpbm)
{
  std::mt19937 rng(12);
  GPixmap pm = random_pixmap(rng, 5, 9);
  std::string in = path("mine_depth.ppm");
  write_file(in, to_ppm(pm, 1));
  // Error output is discarded, so that empty output is enough to tell that the tool isn't there.
  std::string reduced = run("pnmdepth 15 '" + in + "' 2>/dev/null");
  if (reduced.empty())
    GTEST_SKIP() << "pnmdepth not available";
  GPixmap back = from_ppm(reduced);
  ASSERT_EQ(back.rows(), 5u);
  ASSERT_EQ(back.columns(), 9u);
  // Every sample comes back as a multiple of 17 (15 levels stretched to 255)
  // within one level of the original.
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 9; x++)
      for (auto m : {&GColor::b, &GColor::g, &GColor::r}) {
        // The loop runs over pointers to members, so the same check serves all three channels.
        int v = back[y][x].*m, orig = pm[y][x].*m;
        EXPECT_EQ(v % 17, 0);
        EXPECT_LE(std::abs(v - orig), 17);
      }
}

// ---------------------------------------------------------------- gamma

TEST(GPixmapGamma, Table)
{
  unsigned char t[256];
  color_correction_table(2.2, t);
  EXPECT_EQ(t[0], 0);
  // 255 * (128 / 255)^(1 / 2.2) is about 186.4, which rounds to 186.
  EXPECT_EQ(t[128], 186);
  EXPECT_EQ(t[255], 255);
  color_correction_table(2.0, t);
  EXPECT_EQ(t[128], 181);
  EXPECT_EQ(t[64], 128); // 255 * sqrt(64 / 255) = 127.75
  color_correction_table(0.5, t);
  EXPECT_EQ(t[128], 64); // 255 * (128 / 255)^2 = 64.25
  // Gammas this close to 1 would shift a level by less than 0.1, so the table must map each value
  // to itself.
  for (double g : {1.0, 1.0009, 0.9991}) {
    color_correction_table(g, t);
    for (int i = 0; i < 256; i++)
      ASSERT_EQ(t[i], i) << g;
  }
  for (double g : {0.1, 10.0, 3.7}) {
    color_correction_table(g, t);
    // A table that fell anywhere would swap the order of two brightness levels.
    for (int i = 1; i < 256; i++)
      ASSERT_LE(t[i - 1], t[i]) << g;
    for (int i = 0; i < 256; i++)
      ASSERT_EQ(t[i], (int)std::floor(255 * std::pow(i / 255.0, 1 / g) + 0.5));
  }
  // The bounds 0.1 and 10 themselves are accepted above. NaN fails every comparison, so it is
  // refused only if the check asks whether the value lies inside the range.
  for (double g : {0.0999, 10.001, -1.0, std::nan("")})
    EXPECT_EQ(message_of([&] { color_correction_table(g, t); }),
              "(GPixmap::color_correct) Illegal parameter")
        << g;
}

TEST(GPixmapGamma, ColorCorrect)
{
  GPixmap pm(1, 3);
  pm[0][0] = rgb(0, 128, 255);
  pm[0][1] = rgb(128, 128, 128);
  pm[0][2] = rgb(255, 0, 128);
  GPixmap orig(pm);
  pm.color_correct(1.0005);
  EXPECT_TRUE(same(pm, orig));
  EXPECT_EQ(message_of([&] { pm.color_correct(0.05); }),
            "(GPixmap::color_correct) Illegal parameter");
  // The refused gamma must not have changed a pixel, so the parameter is checked before the
  // correction starts.
  EXPECT_TRUE(same(pm, orig));
  pm.color_correct(2.0);
  EXPECT_EQ(pm[0][0], rgb(0, 181, 255));
  EXPECT_EQ(pm[0][1], rgb(181, 181, 181));
  EXPECT_EQ(pm[0][2], rgb(255, 0, 181));
  // The shared cache follows whichever gamma came last.
  GPixmap a(orig), b(orig);
  a.color_correct(2.2);
  b.color_correct(2.0);
  // Starting again from the original keeps the second correction from being applied on top of the
  // first. The table cached for 2.0 must not be used for this 2.2.
  a.init(orig);
  a.color_correct(2.2);
  EXPECT_EQ(a[0][1], rgb(186, 186, 186));
  EXPECT_EQ(b[0][1], rgb(181, 181, 181));
}

// ---------------------------------------------------------------- dithers

// Bayer threshold from the bits of the position: each level adds (0, 2; 3, 1).
int bayer(int row, int col)
{
  int v = 0;
  for (int k = 0; k < 4; k++) {
    int i = (row >> k) & 1, j = (col >> k) & 1;
    // The lowest bits of the position have the greatest weight. Row 0, column 1 gives 2 << 6 =
    // 128, row 1, column 0 gives 3 << 6 = 192, and column 2 in row 0 only 2 << 4 = 32.
    v += (2 * (i ^ j) + i) << (2 * (3 - k));
  }
  return v;
}

// Rounds to the nearest multiple of 51 and clamps to 0..255. 25 gives floor(50 / 51) = 0, and 26
// gives floor(51 / 51) * 51 = 51.
int q216(int i) { return std::min(std::max(51 * (int)std::floor((i + 25) / 51.0), 0), 255); }
// Finds the first of 3, 11, 19 and so on up to 251 that isn't below i, so 3 stays 3 and 4 becomes
// 11. Values above 251 become 255, and zero or a negative input becomes 3.
int q15(int i)
{
  if (i > 251)
    return 255;
  int v = 3;
  while (v < i)
    v += 8;
  return v;
}

TEST(GPixmapDither, BayerMatrixFacts)
{
  // The numbers are written out by hand so that bayer is checked on its own; the dither tests
  // below take their expected thresholds from it.
  const int row0[16] = {0, 128, 32, 160, 8, 136, 40, 168, 2, 130, 34, 162, 10, 138, 42, 170};
  const int col0[16] = {0, 192, 48, 240, 12, 204, 60, 252, 3, 195, 51, 243, 15, 207, 63, 255};
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(bayer(0, i), row0[i]);
    EXPECT_EQ(bayer(i, 0), col0[i]);
  }
}

TEST(GPixmapDither, Dither216)
{
  std::mt19937 rng(21);
  GPixmap pm = random_pixmap(rng, 40, 37);
  GPixmap orig(pm);
  // A negative origin is tested because the masks below must still give 0 to 15: -7 & 15 is 9.
  const int xmin = -7, ymin = 19;
  pm.dither_216(xmin, ymin);
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 37; x++) {
      int X = (x + xmin) & 15, Y = (y + ymin) & 15;
      // Turns a threshold into an offset. The division cuts towards zero, so 0 gives 13005 / 512 =
      // 25 and 255 gives -25, almost half a step of 51 either way.
      auto d = [](int v) { return (51 * (255 - 2 * v)) / 512; };
      const GColor &o = orig[y][x];
      // Green and blue read the same matrix from shifted positions, so the three channels of a
      // pixel usually meet different thresholds.
      GColor want = rgb(q216(o.r + d(bayer(Y, X))),
                        q216(o.g + d(bayer((Y + 11) & 15, (X + 5) & 15))),
                        q216(o.b + d(bayer((Y + 5) & 15, (X + 11) & 15))));
      ASSERT_EQ(pm[y][x], want) << x << "," << y;
    }
  // Threshold 0 adds 25, threshold 255 subtracts 25.
  GPixmap one(1, 1);
  one[0][0] = rgb(1, 0, 0);
  one.dither_216();
  // 1 + 25 = 26 is just enough to reach 51, whereas 0 + 25 below falls back to 0.
  EXPECT_EQ(one[0][0].r, 51);
  one[0][0] = rgb(0, 0, 0);
  one.dither_216();
  EXPECT_EQ(one[0][0].r, 0);
  one[0][0] = rgb(254, 0, 0);
  one.dither_216(0, 15); // row 15, column 0: threshold 255
  // 254 - 25 = 229 is nearer to 204 than to 255, while 255 - 25 = 230 goes back up to 255. So pure
  // white and black survive the dither.
  EXPECT_EQ(one[0][0].r, 204);
  one[0][0] = rgb(255, 0, 0);
  one.dither_216(0, 15);
  EXPECT_EQ(one[0][0].r, 255);
}

TEST(GPixmapDither, Dither15bit)
{
  std::mt19937 rng(22);
  GPixmap pm = random_pixmap(rng, 33, 35);
  GPixmap orig(pm);
  const int xmin = 100, ymin = -3;
  pm.dither_15bit(xmin, ymin);
  for (int y = 0; y < 33; y++)
    for (int x = 0; x < 35; x++) {
      int X = (x + xmin) & 15, Y = (y + ymin) & 15;
      // The offset runs from 255 / 64 = 3 down to -3, again cut towards zero.
      auto d = [](int v) { return (255 - 2 * v) / 64; };
      const GColor &o = orig[y][x];
      GColor want = rgb(q15(o.r + d(bayer(Y, X))),
                        q15(o.g + d(bayer((Y + 11) & 15, (X + 5) & 15))),
                        q15(o.b + d(bayer((Y + 5) & 15, (X + 11) & 15))));
      ASSERT_EQ(pm[y][x], want) << x << "," << y;
    }
  GPixmap one(1, 1);
  one[0][0] = rgb(0, 251, 252);
  one.dither_15bit(0, 7); // red threshold 252: offset -3
  // 0 - 3 is below the lowest level, so it must become 3 and not index anything below 0.
  EXPECT_EQ(one[0][0].r, 3);
}

TEST(GPixmapDither, TilesAreSeamless)
{
  std::mt19937 rng(23);
  GPixmap whole = random_pixmap(rng, 20, 30);
  GPixmap left(whole, GRect(0, 0, 13, 20)), right(whole, GRect(13, 0, 17, 20));
  whole.dither_216(3, 4);
  left.dither_216(3, 4);
  // The right tile starts at column 13, so its origin is 3 + 13 = 16. With origins given this way,
  // tiles dithered one by one match the whole picture.
  right.dither_216(16, 4);
  EXPECT_TRUE(same(left, GPixmap(whole, GRect(0, 0, 13, 20))));
  EXPECT_TRUE(same(right, GPixmap(whole, GRect(13, 0, 17, 20))));
}

// ---------------------------------------------------------------- resampling

GPixmap uniform(int rows, int cols, GColor c) { return GPixmap(rows, cols, &c); }

TEST(GPixmapResample, DownsampleBoxes)
{
  GPixmap src(4, 4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      src[y][x] = rgb(x + 4 * y, 0, 0);
  src[0][3] = rgb(1, 0, 0);
  src[1][3] = rgb(1, 0, 0);
  src[2][3] = rgb(2, 0, 0);
  src[3][0] = rgb(0, 0, 0);
  src[3][1] = rgb(1, 0, 0);
  src[3][2] = rgb(1, 0, 0);
  src[3][3] = rgb(77, 66, 55);
  GPixmap d;
  // Four pixels at a ratio of 3 give two boxes each way. The second box has only one column or row
  // left and must average just the pixels it really covers.
  d.downsample(&src, 3);
  ASSERT_EQ(d.rows(), 2u);
  ASSERT_EQ(d.columns(), 2u);
  EXPECT_EQ(d[1][1], rgb(77, 66, 55)); // a single pixel
  EXPECT_EQ(d[0][1].r, 1);             // (1 + 1 + 2) / 3 = 1.33
  EXPECT_EQ(d[1][0].r, 1);             // (0 + 1 + 1) / 3 = 0.67 rounds up
  // The box holds 0, 1, 2, 4, 5, 6, 8, 9 and 10, whose sum is 45.
  EXPECT_EQ(d[0][0].r, 5); // 45 / 9
}

TEST(GPixmapResample, DownsampleReciprocalsAndDivision)
{
  // 225-pixel boxes go through the reciprocal table: a sum of 563 gives 2
  // (a correctly rounded division would give 3).
  GPixmap a(15, 15);
  // 113 threes and 112 twos add up to 339 + 224 = 563, and 563 / 225 is 2.502.
  for (int i = 0; i < 225; i++)
    a[i / 15][i % 15] = i < 113 ? rgb(3, 3, 3) : rgb(2, 2, 2);
  GPixmap d;
  d.downsample(&a, 15);
  ASSERT_EQ(d.columns(), 1u);
  EXPECT_EQ(d[0][0], rgb(2, 2, 2));
  // 256-pixel boxes divide and truncate: 384 / 256 = 1.5 gives 1.
  GPixmap b(16, 16);
  // Half the pixels are 2 and half are 1, so the sum is 256 + 128 = 384.
  for (int i = 0; i < 256; i++)
    b[i / 16][i % 16] = i < 128 ? rgb(2, 2, 2) : rgb(1, 1, 1);
  d.downsample(&b, 16);
  EXPECT_EQ(d[0][0], rgb(1, 1, 1));
  // A large box of 255 stays 255.
  GPixmap c = uniform(40, 50, GColor::WHITE);
  // The full box sums to 1600 * 255 = 408000, more than 16 bits hold. The second box is only 10
  // columns wide and must be divided by its own 400 pixels.
  d.downsample(&c, 40);
  ASSERT_EQ(d.columns(), 2u);
  EXPECT_EQ(d[0][0], GColor::WHITE);
  EXPECT_EQ(d[0][1], GColor::WHITE);
}

TEST(GPixmapResample, Upsample)
{
  std::mt19937 rng(31);
  GPixmap src = random_pixmap(rng, 3, 4);
  GPixmap d;
  d.upsample(&src, 3);
  ASSERT_EQ(d.rows(), 9u);
  ASSERT_EQ(d.columns(), 12u);
  for (int y = 0; y < 9; y++)
    for (int x = 0; x < 12; x++)
      ASSERT_EQ(d[y][x], src[y / 3][x / 3]);
  // The left edge at 4 lies inside a block of 3, so the first source pixel is only partly shown: 4
  // % 3 = 1.
  GRect r(4, 2, 7, 5);
  GPixmap part;
  part.upsample(&src, 3, &r);
  EXPECT_TRUE(same(part, GPixmap(d, r)));
  // Rows without columns: nothing to replicate.
  GRect thin(5, 2, 0, 4);
  part.upsample(&src, 3, &thin);
  // The height is kept although no pixel exists.
  EXPECT_EQ(part.rows(), 4u);
  EXPECT_EQ(part.columns(), 0u);
}

// Straight from the kernel tables, with coordinates clamped to the source.
GPixmap reference_blocks(const GPixmap &src, int n, const GRect &rect)
{
  const int W = src.columns(), H = src.rows();
  // Only the far edges need clamping, since the rectangles passed in start at 0 or later. A block
  // that sticks out of the source repeats its last row or column.
  auto S = [&](int x, int y, unsigned char GColor::*m) {
    return int(src[std::min(y, H - 1)][std::min(x, W - 1)].*m);
  };
  GPixmap out(rect.height(), rect.width());
  for (int y = 0; y < rect.height(); y++)
    for (int x = 0; x < rect.width(); x++) {
      int X = rect.xmin + x, Y = rect.ymin + y;
      // Each block of n source pixels becomes 3 output pixels. For X = 5 the block is 5 / 3 = 1
      // and the place in it 5 % 3 = 2; the block starts at source column 4 for n = 4 and at 2 for
      // n = 2.
      int r = Y % 3, c = X % 3, sy = n * (Y / 3), sx = n * (X / 3);
      for (auto m : {&GColor::b, &GColor::g, &GColor::r}) {
        auto s = [&](int rr, int cc) { return S(sx + cc, sy + rr, m); };
        int v;
        if (n == 4) {
          // The weights in each corner and edge entry add up to 16, and the middle is a plain mean
          // of four. Adding half the divisor before the shift rounds to nearest.
          const int table[3][3] = {
              {(11 * s(0, 0) + 2 * s(0, 1) + 2 * s(1, 0) + s(1, 1) + 8) >> 4,
               (7 * s(0, 1) + 7 * s(0, 2) + s(1, 1) + s(1, 2) + 8) >> 4,
               (11 * s(0, 3) + 2 * s(0, 2) + 2 * s(1, 3) + s(1, 2) + 8) >> 4},
              {(7 * s(1, 0) + 7 * s(2, 0) + s(1, 1) + s(2, 1) + 8) >> 4,
               (s(1, 1) + s(1, 2) + s(2, 1) + s(2, 2) + 2) >> 2,
               (7 * s(1, 3) + 7 * s(2, 3) + s(1, 2) + s(2, 2) + 8) >> 4},
              {(11 * s(3, 0) + 2 * s(3, 1) + 2 * s(2, 0) + s(2, 1) + 8) >> 4,
               (7 * s(3, 1) + 7 * s(3, 2) + s(2, 1) + s(2, 2) + 8) >> 4,
               (11 * s(3, 3) + 2 * s(3, 2) + 2 * s(2, 3) + s(2, 2) + 8) >> 4}};
          v = table[r][c];
        } else {
          // Two source pixels become three: the corners are copied, the edges are means of two and
          // the middle is the mean of all four. Halves round up, so 1 and 2 give 2.
          const int table[3][3] = {
              {s(0, 0), (s(0, 0) + s(0, 1) + 1) >> 1, s(0, 1)},
              {(s(0, 0) + s(1, 0) + 1) >> 1, (s(0, 0) + s(0, 1) + s(1, 0) + s(1, 1) + 2) >> 2,
               (s(0, 1) + s(1, 1) + 1) >> 1},
              {s(1, 0), (s(1, 0) + s(1, 1) + 1) >> 1, s(1, 1)}};
          v = table[r][c];
        }
        out[y][x].*m = (unsigned char)v;
      }
    }
  return out;
}

struct BlockCase {
  int rows, cols;
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.rows << "x" << c.cols; }

class GPixmapBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(GPixmapBlocks, MatchKernelTablesOnAnyRect)
{
  const BlockCase c = GetParam();
  // Each size gets its own seed, so a failure can be repeated by running that size alone.
  std::mt19937 rng(c.rows * 1000 + c.cols);
  GPixmap src = random_pixmap(rng, c.rows, c.cols);
  struct Op {
    int n;
    long long fw, fh;
  };
  // Partial blocks still produce output, so the sizes round up: 5 columns give (15 + 3) / 4 = 4
  // for the first operation, and 3 columns give (9 + 1) / 2 = 5 for the second.
  for (Op op : {Op{4, (3LL * c.cols + 3) / 4, (3LL * c.rows + 3) / 4},
                Op{2, (3LL * c.cols + 1) / 2, (3LL * c.rows + 1) / 2}}) {
    GPixmap full;
    if (op.n == 4)
      full.downsample43(&src);
    else
      full.upsample23(&src);
    ASSERT_EQ(full.columns(), op.fw);
    ASSERT_EQ(full.rows(), op.fh);
    GRect all(0, 0, op.fw, op.fh);
    EXPECT_TRUE(same(full, reference_blocks(src, op.n, all))) << op.n;
    for (int k = 0; k < 20; k++) {
      int x0 = rng() % (op.fw + 1), y0 = rng() % (op.fh + 1);
      // The + 1 keeps the divisor above zero when the rectangle starts at the far edge. It also
      // allows empty rectangles.
      int x1 = x0 + rng() % (op.fw - x0 + 1), y1 = y0 + rng() % (op.fh - y0 + 1);
      GRect r(x0, y0, x1 - x0, y1 - y0);
      GPixmap part;
      if (op.n == 4)
        part.downsample43(&src, &r);
      else
        part.upsample23(&src, &r);
      // A part must equal the same window cut from the full result, so where a rectangle starts
      // inside a block may not change any pixel.
      ASSERT_TRUE(same(part, GPixmap(full, r))) << op.n << " " << x0 << "," << y0;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GPixmapBlocks,
                         ::testing::Values(BlockCase{1, 1}, BlockCase{4, 4}, BlockCase{5, 5},
                                           BlockCase{2, 9}, BlockCase{17, 23},
                                           BlockCase{64, 48}, BlockCase{3, 7}),
                         [](const ::testing::TestParamInfo<BlockCase> &i) {
                           // gtest accepts only letters, digits and underscores in these names, so
                           // an "x" separates the two numbers.
                           return std::to_string(i.param.rows) + "x" +
                                  std::to_string(i.param.cols);
                         });

TEST(GPixmapResample, Downsample43Examples)
{
  GColor c = rgb(13, 200, 77);
  GPixmap flat = uniform(11, 13, c), d;
  // The weights add up to 16 and so must keep a flat color: (16 * 13 + 8) >> 4 is 13 again.
  d.downsample43(&flat);
  for (int y = 0; y < (int)d.rows(); y++)
    for (int x = 0; x < (int)d.columns(); x++)
      ASSERT_EQ(d[y][x], c);

  // A 5-column source gives 4 columns; the fourth is column 4 weighted alone.
  std::mt19937 rng(41);
  GPixmap five = random_pixmap(rng, 4, 5);
  d.downsample43(&five);
  ASSERT_EQ(d.columns(), 4u);
  ASSERT_EQ(d.rows(), 3u);
  // Column 4 is cut out alone, and the result must be the same as for the partial block at the
  // right edge of the full source.
  GPixmap col4(five, GRect(4, 0, 1, 4)), e;
  e.downsample43(&col4);
  ASSERT_EQ(e.columns(), 1u);
  EXPECT_TRUE(same(GPixmap(d, GRect(3, 0, 1, 3)), e));
  const int a0 = five[0][4].g, a1 = five[1][4].g;
  // With one column left, s(0, 1) repeats s(0, 0), so the weights 11 and 2 join to 13 for the
  // first row, and 2 and 1 to 3 for the second.
  EXPECT_EQ(d[0][3].g, (13 * a0 + 3 * a1 + 8) >> 4);

  GPixmap one(4, 4);
  one[0][0] = rgb(100, 0, 0);
  d.downsample43(&one);
  // The corner weight 11 gives 1108 >> 4 = 69. The neighbors checked next don't read this source
  // pixel at all and stay 0.
  EXPECT_EQ(d[0][0].r, (1100 + 8) >> 4);
  EXPECT_EQ(d[0][1].r, 0);
  EXPECT_EQ(d[1][0].r, (7 * 0 + 8) >> 4);
  one[1][1] = rgb(101, 0, 0);
  d.downsample43(&one);
  EXPECT_EQ(d[1][1].r, (101 + 2) >> 2);
  // The corner also takes the inner pixel with weight 1: 1209 >> 4 = 75.
  EXPECT_EQ(d[0][0].r, (1100 + 101 + 8) >> 4);
}

TEST(GPixmapResample, Upsample23Examples)
{
  GColor c = rgb(1, 2, 3);
  GPixmap one = uniform(1, 1, c), d;
  // One pixel gives (3 + 1) / 2 = 2 pixels each way, and the missing neighbors are replaced by the
  // pixel itself.
  d.upsample23(&one);
  ASSERT_EQ(d.rows(), 2u);
  ASSERT_EQ(d.columns(), 2u);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++)
      EXPECT_EQ(d[y][x], c);

  // xmin = 4 starts at column 1 of block column 1.
  GPixmap src(1, 4);
  GColor *row = src[0];
  ASSERT_TRUE(row);
  for (int x = 0; x < 4; x++)
    row[x] = rgb(10 * x, 0, 0);
  GRect r(4, 0, 2, 1);
  d.upsample23(&src, &r);
  ASSERT_EQ(d.columns(), 2u);
  // Output column 4 lies between source columns 2 and 3, with values 20 and 30, so it is 51 >> 1 =
  // 25. Output column 5 is a plain copy of column 3.
  EXPECT_EQ(d[0][0].r, (20 + 30 + 1) >> 1);
  EXPECT_EQ(d[0][1].r, 30);
}

TEST(GPixmapResample, RectangleChecks)
{
  GPixmap src = uniform(10, 10, GColor::RED);
  GColor keep = rgb(1, 1, 1);
  GPixmap d(1, 1, &keep);
  struct Case {
    const char *name;
    // The full result size for the 10x10 source. Incomplete blocks count, so a ratio of 3 gives 4
    // and 10 * 3 / 4 = 7.5 gives 8.
    int fw, fh;
    std::function<void(const GRect *)> op;
  };
  std::vector<Case> cases = {
      {"downsample", 4, 4, [&](const GRect *r) { d.downsample(&src, 3, r); }},
      {"upsample", 30, 30, [&](const GRect *r) { d.upsample(&src, 3, r); }},
      {"downsample43", 8, 8, [&](const GRect *r) { d.downsample43(&src, r); }},
      {"upsample23", 15, 15, [&](const GRect *r) { d.upsample23(&src, r); }},
  };
  for (const Case &c : cases) {
    std::string msg = std::string("(GPixmap::") + c.name +
                      ") Specified rectangle overflows destination pixmap";
    // One rectangle passes each side: right, top, left and bottom. Being one pixel outside is
    // enough for a refusal.
    for (GRect r : {GRect(0, 0, c.fw + 1, c.fh), GRect(0, 0, c.fw, c.fh + 1), GRect(-1, 0, 2, 2),
                    GRect(0, -1, 2, 2)}) {
      EXPECT_EQ(message_of([&] { c.op(&r); }), msg);
      ASSERT_EQ(d.rows(), 1u);
      // The destination has to survive a refused call, so the rectangle is checked before the new
      // size is set.
      EXPECT_EQ(d[0][0], keep);
    }
    GRect exact(0, 0, c.fw, c.fh);
    c.op(&exact);
    EXPECT_EQ(d.columns(), unsigned(c.fw)) << c.name;
    // The pixmap is put back to one marked pixel so that the next check can see whether the
    // operation changed it.
    d.init(1, 1, &keep);
    GRect empty;
    // An empty rectangle is no error and gives an empty pixmap.
    c.op(&empty);
    EXPECT_EQ(d.rows(), 0u);
    d.init(1, 1, &keep);
  }
  EXPECT_THROW(d.downsample(&src, 0), GException);
  EXPECT_THROW(d.upsample(&src, -2), GException);
}

TEST(GPixmapResample, IntoItself)
{
  std::mt19937 rng(43);
  GPixmap src = random_pixmap(rng, 9, 9), want, pm(src);
  want.downsample43(&src);
  // The source is the destination here, so its pixels must outlive the resizing of the result.
  pm.downsample43(&pm);
  EXPECT_TRUE(same(pm, want));
  pm = src;
  want.downsample(&src, 2);
  // pm was set back to the source just before, so both operations start from the same 9x9 pixels.
  pm.downsample(&pm, 2);
  EXPECT_TRUE(same(pm, want));
}

// ---------------------------------------------------------------- stencil

TEST(GPixmapStencil, BlendAtGray128)
{
  GBitmap mask = gray_bitmap(1, 2, 256, {128, 128});
  GPixmap fg(1, 2), d(1, 2);
  fg[0][0] = rgb(100, 100, 100);
  d[0][0] = rgb(200, 200, 200);
  fg[0][1] = rgb(200, 200, 200);
  d[0][1] = rgb(100, 100, 100);
  d.stencil(&mask, &fg);
  // The weight is 65536 * 128 / 255 = 32896, slightly over one half. Going from 200 to 100
  // subtracts floor(50.2) = 50, which leaves 150.
  EXPECT_EQ(d[0][0], rgb(150, 150, 150));
  // In the other direction the difference is negative and floor(-50.2) is -51, so the result is
  // 151. Rounding down makes the two directions differ.
  EXPECT_EQ(d[0][1], rgb(151, 151, 151));
}

TEST(GPixmapStencil, MatchesBlendFormula)
{
  std::mt19937 rng(51);
  for (int grays : {2, 3, 5, 17, 256}) {
    const int m = grays - 1;
    std::vector<int> values;
    // Mask pixels are bytes, so the range stops at 256 even where two extra levels are asked for.
    for (int i = 0; i < 6 * 7; i++)
      values.push_back(rng() % std::min(grays + 2, 256)); // some past the last level
    GBitmap mask = gray_bitmap(6, 7, grays, values);
    GPixmap fg = random_pixmap(rng, 6, 7), d = random_pixmap(rng, 6, 7), orig(d);
    d.stencil(&mask, &fg);
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 7; x++) {
        int g = values[y * 7 + x];
        for (auto ch : {&GColor::b, &GColor::g, &GColor::r}) {
          int D = orig[y][x].*ch, F = fg[y][x].*ch, want;
          // Level 0 keeps the destination and the last level or more takes the foreground exactly,
          // without going through the weight. With 2 grays nothing is ever blended.
          if (g == 0)
            want = D;
          else if (g >= m)
            want = F;
          else {
            // The weight is a fraction of 65536, cut to a whole number, and stays below 65536
            // because g < m. The 64-bit type leaves room for the product with the difference.
            long long w = (65536LL * g) / m;
            want = D - (int)std::floor(double(w * (D - F)) / 65536.0);
          }
          ASSERT_EQ(d[y][x].*ch, want) << grays << " g=" << g;
          ASSERT_TRUE((want >= std::min(D, F)) && (want <= std::max(D, F)));
        }
      }
  }
}

TEST(GPixmapStencil, ReplicationPhases)
{
  GPixmap fg(2, 4);
  GColor *row0 = fg[0], *row1 = fg[1];
  // The row operator may return null, so the pointers are checked before the loop writes through
  // them.
  ASSERT_TRUE(row0 && row1);
  for (int x = 0; x < 4; x++) {
    row0[x] = rgb(x, 0, 0);
    row1[x] = rgb(x, 1, 0);
  }
  GBitmap mask = gray_bitmap(4, 5, 2, std::vector<int>(20, 1));
  GPixmap d(4, 5);
  GRect r(4, 1, 5, 4);
  d.stencil(&mask, &fg, 3, &r);
  // Output column x shows foreground column (4 + x) / 3, so the first block appears with two
  // columns only. Rows follow (1 + y) / 3 in the same way: 0, 0, 1, 1.
  const int want_col[5] = {1, 1, 2, 2, 2};
  const int want_row[4] = {0, 0, 1, 1};
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 5; x++)
      EXPECT_EQ(d[y][x], rgb(want_col[x], want_row[y], 0)) << x << "," << y;
}

TEST(GPixmapStencil, AreaAndDefaults)
{
  GColor white = GColor::WHITE, blue = GColor::BLUE;
  GPixmap fg(4, 4, &blue), d(4, 4, &white);
  // The mask covers 2 rows and 3 columns of the 4x4 destination, so everything outside that corner
  // must stay white.
  GBitmap mask = gray_bitmap(2, 3, 2, {1, 0, 2, 1, 1, 1});
  d.stencil(&mask, &fg);
  EXPECT_EQ(d[0][0], blue);
  EXPECT_EQ(d[0][1], white);
  EXPECT_EQ(d[0][2], blue); // 2 >= the last level
  EXPECT_EQ(d[1][2], blue);
  EXPECT_EQ(d[0][3], white); // beyond the mask
  EXPECT_EQ(d[2][0], white);
  // The foreground limits the area too.
  GPixmap small(1, 1, &blue), d2(3, 3, &white);
  GBitmap full = gray_bitmap(3, 3, 2, std::vector<int>(9, 1));
  d2.stencil(&full, &small);
  EXPECT_EQ(d2[0][0], blue);
  // The mask is set here as well, but the 1x1 foreground has no pixel for it.
  EXPECT_EQ(d2[0][1], white);
  EXPECT_EQ(d2[1][0], white);
}

TEST(GPixmapStencil, GammaAndFailures)
{
  GPixmap fg(1, 3);
  fg[0][0] = rgb(128, 0, 255);
  fg[0][1] = rgb(128, 128, 128);
  fg[0][2] = rgb(0, 255, 128);
  GBitmap mask = gray_bitmap(1, 3, 2, {1, 1, 1});
  GPixmap d(1, 3);
  // The null rectangle stands for the whole foreground. Gamma changes the foreground colors on
  // their way into the destination, where 0 and 255 stay put and 128 becomes 186.
  d.stencil(&mask, &fg, 1, 0, 2.2);
  EXPECT_EQ(d[0][0], rgb(186, 0, 255));
  EXPECT_EQ(d[0][1], rgb(186, 186, 186));
  EXPECT_EQ(d[0][2], rgb(0, 255, 186));
  // The cache is shared with color_correct.
  GPixmap c(fg);
  c.color_correct(2.0);
  EXPECT_EQ(c[0][1], rgb(181, 181, 181));
  // The correction above left the table for 2.0 in the cache, so this call has to build the one
  // for 2.2 again.
  d.stencil(&mask, &fg, 1, 0, 2.2);
  EXPECT_EQ(d[0][1], rgb(186, 186, 186));

  GPixmap keep(d);
  EXPECT_EQ(message_of([&] { d.stencil(&mask, &fg, 1, 0, 12.0); }),
            "(GPixmap::color_correct) Illegal parameter");
  // The bad gamma must be found before the first pixel is blended.
  EXPECT_TRUE(same(d, keep));
  // Enlarged by 2 the foreground measures 6x2. Two of the rectangles are too large for that, and
  // two start below zero.
  for (GRect r : {GRect(0, 0, 7, 3), GRect(-1, 0, 2, 2), GRect(0, 0, 3, 4), GRect(0, -1, 1, 1)}) {
    EXPECT_EQ(message_of([&] { d.stencil(&mask, &fg, 2, &r); }),
              "(GPixmap::stencil) Specified rectangle overflows foreground pixmap");
    EXPECT_TRUE(same(d, keep));
  }
  GRect ok(0, 0, 6, 2);
  // The exact fit is accepted although mask and destination are smaller than 6x2; only the area
  // they share is painted.
  d.stencil(&mask, &fg, 2, &ok);
  EXPECT_THROW(d.stencil(&mask, &fg, 0), GException);
}

} // namespace
