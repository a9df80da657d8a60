// Tests of the color wavelet image: round trips in every chroma mode and
// gray pixmaps.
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

// Band by band, as a whole page is rendered to a file: the rows of the whole
// rendering, for bands that do and do not fall on the blocks' rows.
void expect_bands_of(IWPixmap &dec, const GPixmap &pm)
{
  IWPixmap::Bands bands(dec);
  const int w = pm.columns(), h = pm.rows();
  for (int rows : {7, 45}) {
    GPixmap band(rows, w);
    for (int y0 = 0; y0 < h; y0 += rows) {
      const int n = std::min(rows, h - y0);
      bands.pixels(y0, y0 + n, band);
      for (int i = 0; i < n; i++)
        ASSERT_EQ(memcmp(band[i], pm[y0 + i], 3 * (size_t)w), 0) << "row " << y0 + i << ", bands of " << rows;
    }
  }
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
    expect_bands_of(dec, *pm);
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

// Each chunk decoded into a copy of the image as it stood: the copy ends as
// decoding all the chunks into one image does, and the images copied keep
// their renderings (a chroma delay that starts inside the chunks included).
TEST(IWPixmap, CopiesDecodeOnWhereTheOriginalStopped)
{
  for (int mode : {IWPixmap::CHROMA_NORMAL, IWPixmap::CHROMA_HALF}) {
    GP<GPixmap> src = make_pixmap(97, 61, 5, false);
    IWPixmap enc(*src, 0, mode);
    std::vector<IWEncoderParms> parms(4);
    for (size_t i = 0; i < parms.size(); i++)
      parms[i].max_slices = 5 + 25 * (int)i;
    MemoryByteStream file;
    {
      IFFByteStream iff(file);
      enc.encode_iff(iff, int(parms.size()), parms.data());
    }
    file.seek(0);
    IWPixmap whole;
    {
      IFFByteStream iff(file);
      whole.decode_iff(iff);
    }
    file.seek(0);
    IFFByteStream iff(file);
    GString id;
    iff.get_chunk(id);
    GP<IWPixmap> dec = new IWPixmap;
    std::vector<std::pair<GP<IWPixmap>, GP<GPixmap>>> kept;
    while (iff.get_chunk(id)) {
      GP<IWPixmap> next = dec->copy();
      next->decode_chunk(iff);
      iff.close_chunk();
      kept.emplace_back(next, next->get_pixmap());
      dec = next;
    }
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_TRUE(same_pixmap(*dec->get_pixmap(), *whole.get_pixmap()));
    for (auto &k : kept)
      EXPECT_TRUE(same_pixmap(*k.first->get_pixmap(), *k.second));
    EXPECT_FALSE(same_pixmap(*kept[0].second, *kept[3].second));
  }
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
                      RoundTrip{1000, 1400, IWPixmap::CHROMA_NORMAL, {40, 70, 100}, 28},
                      // Planes too large to pack their coarser levels.
                      RoundTrip{2100, 1001, IWPixmap::CHROMA_HALF, {60}, 24}),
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

} // namespace
