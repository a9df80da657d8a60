// The page encoder: every kind of file it writes decodes to a page of that
// kind with the options' settings, and layers it cannot use are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "image/GPixmap.h"
#include "core/GRect.h"
#include "codec/IWImage.h"
#include "codec/JB2Image.h"
#include "page/LumoImage.h"
#include "encoder/PageEncoder.h"
#include "TestSupport.h"
#include "fuzz/structured_images.h"

namespace {

// The width divides evenly by 3, 4 and 6, the reductions used below, while the height does not
// divide by 4 (22.5). The refusal messages further down spell out 120x90 and 40x30, so they change
// with these numbers.
const int W = 120, H = 90;

// Ink covers 6 columns in every 18 and alternate bands of 9 rows: x = 0-5, 18-23, ... where y =
// 0-8, 18-26, ... The last columns (114-119) and the last rows (81-89) stay blank while the first
// ones hold ink, so a mirrored or flipped page fails a pixel comparison.
GBitmap bars()
{
  GBitmap bm(H, W);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      bm[y][x] = (x / 6) % 3 == 0 && (y / 9) % 2 == 0;
  return bm;
}

GPixmap picture(int w = W, int h = H)
{
  GPixmap pm(h, w);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // 128 plus or minus 100 stays within 28 to 228, so the cast cannot wrap.
      pm[y][x].r = (unsigned char)(128 + 100 * std::sin(x * 0.1));
      pm[y][x].g = (unsigned char)(128 + 100 * std::cos(y * 0.13));
      pm[y][x].b = (unsigned char)((x + y) % 256);
    }
  return pm;
}

GP<LumoImage> decode(MemoryByteStream &mem)
{
  // Encoding leaves the stream at its end. The rewind also lets one stream be decoded twice, as
  // the photo test does with color.
  mem.seek(0);
  GP<LumoImage> page = new LumoImage;
  page->decode(mem);
  return page;
}

std::string read_all(MemoryByteStream &mem)
{
  std::string s(mem.size(), '\0');
  if (!s.empty())
    mem.read_at(&s[0], s.size(), 0);
  return s;
}

std::string chunk_ids(const PageEncoder &enc)
{
  // Each id is followed by a space, so the expected strings end in one too.
  std::string s;
  for (const PageChunkNote &n : enc.notes())
    s += n.id + " ";
  return s;
}

TEST(PageEncoder, BilevelPageKeepsEveryPixelAndTheSettings)
{
  PageEncoderOptions o;
  o.dpi = 150;
  o.gamma = 1.8;
  o.annotations = {"(zoom page)"};
  PageEncoder enc(o);
  MemoryByteStream mem;
  const GBitmap page = bars();
  enc.encode_bilevel(mem, page);
  EXPECT_EQ(enc.kind(), "bilevel page");
  EXPECT_EQ(chunk_ids(enc), "INFO ANTa Sjbz ");
  GP<LumoImage> back = decode(mem);
  EXPECT_TRUE(back->is_legal_bilevel());
  EXPECT_EQ(back->get_dpi(), 150);
  EXPECT_NEAR(back->get_gamma(), 1.8, 1e-9);
  GP<GBitmap> bm = back->get_mask()->get_bitmap();
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      ASSERT_EQ((*bm)[y][x] != 0, page[y][x] != 0);
}

TEST(PageEncoder, PhotoAndIw44FilesOfEachKind)
{
  PageEncoderOptions o;
  // Two slice counts give two BG44 chunks.
  o.slices = {60, 90};
  PageEncoder enc(o);
  MemoryByteStream color, gray, pm44, bm44;
  const GPixmap pm = picture();
  GBitmap g(H, W);
  g.set_grays(256);
  enc.encode_photo(color, pm);
  EXPECT_EQ(chunk_ids(enc), "INFO BG44 BG44 ");
  enc.encode_photo(gray, g);
  EXPECT_EQ(enc.kind(), "photo page");
  enc.encode_iw44(pm44, pm);
  EXPECT_EQ(enc.kind(), "IW44 color image (FORM:PM44)");
  enc.encode_iw44(bm44, g);
  EXPECT_EQ(enc.kind(), "IW44 gray image (FORM:BM44)");
  for (MemoryByteStream *m : {&color, &gray, &pm44, &bm44}) {
    GP<LumoImage> back = decode(*m);
    EXPECT_TRUE(back->is_legal_photo());
    EXPECT_EQ(back->get_width(), W);
    EXPECT_EQ(back->get_height(), H);
  }
  // The decoded colors are close to the picture.
  GP<GPixmap> got = decode(color)->get_pixmap(GRect(0, 0, W, H));
  // Mean absolute error of green over all 10800 pixels. The subtraction is done in int, so
  // negative differences do not wrap.
  double err = 0;
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      err += std::abs((*got)[y][x].g - pm[y][x].g);
  EXPECT_LT(err / (W * H), 6.0);
}

// Byte targets are met by whole slices, each chunk passing its target by at
// most 3 % (or holding one slice), and the page is the one the slice counts
// it ended with make: the chunks the coder tried are the chunks sent.
TEST(PageEncoder, ByteTargetsMakeThePageOfTheirSlices)
{
  const GPixmap pm = picture(320, 240);
  const std::vector<int> targets[] = {{600, 1800, 5000}, {2000, 2100, 9000}, {300, 7000}, {12000}};
  for (const std::vector<int> &bytes : targets) {
    PageEncoderOptions o;
    o.bytes = bytes;
    PageEncoder enc(o);
    MemoryByteStream by_bytes;
    enc.encode_photo(by_bytes, pm);
    std::vector<int> slices;
    long sent = 0;
    for (const PageChunkNote &n : enc.notes()) {
      if (n.id != "BG44")
        continue;
      int k = 0;
      ASSERT_EQ(sscanf(n.what.c_str() + n.what.rfind(", ") + 2, "%d slices", &k), 1) << n.what;
      sent += n.size;
      const size_t i = slices.size();
      slices.push_back((slices.empty() ? 0 : slices.back()) + k);
      if (k > 1) {
        EXPECT_LE(sent, bytes[i] + bytes[i] * 3L / 100) << bytes[0] << ": chunk " << i;
      }
    }
    PageEncoderOptions s;
    s.slices = slices;
    PageEncoder again(s);
    MemoryByteStream by_slices;
    again.encode_photo(by_slices, pm);
    EXPECT_EQ(read_all(by_bytes), read_all(by_slices)) << bytes[0];
  }
}

TEST(PageEncoder, CompoundPageFromFullOrReducedLayers)
{
  const GBitmap mask = bars();
  const GPixmap full = picture();
  for (int bgred : {1, 3, 4}) {
    PageEncoderOptions o;
    o.bgreduce = bgred;
    o.fgreduce = 6;
    PageEncoder enc(o);
    MemoryByteStream mem;
    enc.encode_compound(mem, mask, full);
    EXPECT_EQ(enc.kind(), "compound page");
    EXPECT_EQ(chunk_ids(enc), "INFO Sjbz BG44 FG44 BG44 BG44 ");
    GP<LumoImage> back = decode(mem);
    EXPECT_TRUE(back->is_legal_compound()) << bgred;
    // Reduced sizes round up: for 3, (120 + 2) / 3 = 40; for 4, (120 + 3) / 4 = 30.
    EXPECT_EQ((int)back->get_background()->get_width(), (W + bgred - 1) / bgred);
  }
  // A background given at a reduced size is taken as it is.
  PageEncoder enc;
  MemoryByteStream mem;
  // This picture is 40x30, accepted without any reduction being set.
  enc.encode_compound(mem, mask, picture((W + 2) / 3, (H + 2) / 3));
  EXPECT_TRUE(decode(mem)->is_legal_compound());
}

TEST(PageEncoder, LayersOfAnotherSizeAreRefused)
{
  PageEncoderOptions o;
  o.background_name = "'bg.ppm'";
  PageEncoder enc(o);
  MemoryByteStream mem;
  EXPECT_EQ(message_of([&] { enc.encode_compound(mem, bars(), picture(50, 40)); }),
            "The background 'bg.ppm' is 50x40; a 120x90 page needs 120x90 (full size) or 40x30 "
            "(reduced by 3)");
  o.bgreduce_given = true;
  o.bgreduce = 4;
  PageEncoder strict(o);
  EXPECT_NE(message_of([&] { strict.encode_compound(mem, bars(), picture(40, 30)); })
                .find("(reduced by 4)"),
            std::string::npos);
  // On a 10x10 page reductions 5 and 6 both give 2x2, which reads as 5.
  o.bgreduce = 6;
  PageEncoder tiny(o);
  const GBitmap small(10, 10);
  EXPECT_EQ(message_of([&] { tiny.encode_compound(mem, small, picture(2, 2)); }),
            "The background 'bg.ppm' is 2x2, which a 10x10 page takes as reduced by 5, not by 6");
  EXPECT_EQ(mem.size(), 0);
}

} // namespace

namespace {

// The pixels of the mask page decoded at the default limits, compared.
void expect_mask_round_trip(MemoryByteStream &file, const GBitmap &want)
{
  GP<LumoImage> back = decode(file);
  ASSERT_TRUE(back->get_mask());
  GP<GBitmap> bm = back->get_mask()->get_bitmap();
  ASSERT_EQ(bm->rows(), want.rows());
  ASSERT_EQ(bm->columns(), want.columns());
  for (int y = 0; y < (int)want.rows(); y++)
    for (int x = 0; x < (int)want.columns(); x++)
      ASSERT_EQ((*bm)[y][x] != 0, want[y][x] != 0) << x << "," << y;
}

} // namespace

TEST(PageEncoder, StructuredPicturesDecodeExactlyAtTheDefaultLimits)
{
  // Hatching, rules at any angle, dithers, halftone screens and text, as
  // bilevel pages and as the masks of color pages.
  for (int kind = 0; kind < structured::KINDS; kind++)
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(structured::kind_name(kind)) + " seed " + std::to_string(seed));
      const int w = seed == 3 ? 1700 : 800 + 37 * (int)seed, h = seed == 3 ? 1300 : 600;
      GP<GBitmap> pattern = structured::picture(kind, seed, w, h);
      PageEncoder enc;
      MemoryByteStream bilevel;
      enc.encode_bilevel(bilevel, *pattern);
      expect_mask_round_trip(bilevel, *pattern);
      if (seed == 1) {
        GP<GPixmap> color = structured::color_picture(*pattern, seed);
        MemoryByteStream compound;
        enc.encode_compound(compound, *pattern, *color);
        expect_mask_round_trip(compound, *pattern);
      }
    }
}

TEST(PageEncoder, TextPageWithASquareOfHatchingDecodesAtTheDefaultLimits)
{
  // A 1000 x 1000 square of 45-degree lines 20 pixels apart on a page of
  // text: each line's box is most of the square.
  GP<GBitmap> page = structured::picture(structured::TEXT, 1, 2550, 3300);
  for (int y = 1200; y < 2200; y++)
    for (int x = 800; x < 1800; x++)
      (*page)[y][x] = (x + y) % 20 == 0;
  PageEncoder enc;
  MemoryByteStream file;
  enc.encode_bilevel(file, *page);
  expect_mask_round_trip(file, *page);
}
