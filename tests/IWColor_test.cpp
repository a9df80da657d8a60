// Tests of the color conversions: the encoder's against its floating point
// formulas, the decoder's for every triple and row length.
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

// The encoder's conversion in integers gives the levels of the floating
// point formulas for every color, in color and gray.
TEST(IWImage, EncoderColorConversionOfEveryColor)
{
  std::vector<unsigned char> bgr(3 * 256);
  std::vector<signed char> ys(256), cbs(256), crs(256), gray(256);
  int bad = 0;
  for (int r = 0; r < 256 && bad < 5; r++)
    for (int g = 0; g < 256 && bad < 5; g++) {
      // Each blue level at a place of the row that changes from row to
      // row: the vector forms take most of a row, one at a time the rest.
      const int shift = (7 * r + g) & 255;
      for (int b = 0; b < 256; b++) {
        const int p = (b + shift) & 255;
        bgr[3 * p] = (unsigned char)b;
        bgr[3 * p + 1] = (unsigned char)g;
        bgr[3 * p + 2] = (unsigned char)r;
      }
      rgb_to_ycc(bgr.data(), 256, ys.data(), cbs.data(), crs.data());
      rgb_to_ycc(bgr.data(), 256, gray.data(), 0, 0);
      for (int b = 0; b < 256 && bad < 5; b++) {
        const double R = r, G = g, B = b;
        const int y = int(0.304347992f * R + 0.608695984f * G + 0.0869560018f * B + 0.5);
        const int cb = int(0.521739006f * B - 0.347826004f * G - 0.173913002f * R + 0.5);
        const int cr = int(0.463768005f * R - 0.405797005f * G - 0.0579710007f * B + 0.5);
        const int want[4] = {y - 128, std::max(-128, std::min(127, cb)),
                             std::max(-128, std::min(127, cr)), 127 - y};
        const int p = (b + shift) & 255;
        const int got[4] = {ys[p], cbs[p], crs[p], gray[p]};
        for (int k = 0; k < 4; k++)
          if (got[k] != want[k]) {
            ADD_FAILURE() << "color " << r << " " << g << " " << b << " plane " << k << ": "
                          << got[k] << " instead of " << want[k];
            bad++;
          }
      }
    }
}

TEST(IWImage, ColorConversionOfEveryTripleAndRowLength)
{
  // The row conversion against its transcription: every (Y, Cb, Cr), in
  // rows of 256 (the fast path's 16 at a time), and every row length up to
  // 40 at odd offsets (the pixels after the last 16).
  const auto expect = [](int y, int cb, int cr, const unsigned char *px) {
    const int t = cr + (cr >> 1), u = y + 128 - (cb >> 2);
    const int want[3] = {u + 2 * cb, u - (t >> 1), y + 128 + t};
    for (int c = 0; c < 3; c++)
      if (px[c] != std::min(255, std::max(0, want[c])))
        return false;
    return true;
  };
  std::vector<signed char> ys(256), cbs(256), crs(256);
  std::vector<unsigned char> out(3 * 256 + 1, 0xAB);
  int bad = 0;
  for (int y = -128; y < 128; y++)
    for (int cb = -128; cb < 128; cb++) {
      for (int i = 0; i < 256; i++) {
        ys[i] = (signed char)y;
        cbs[i] = (signed char)cb;
        crs[i] = (signed char)(i - 128);
      }
      ycc_to_rgb(ys.data(), cbs.data(), crs.data(), out.data(), 256);
      for (int i = 0; i < 256 && bad < 5; i++)
        if (!expect(y, cb, i - 128, &out[3 * i])) {
          ADD_FAILURE() << y << " " << cb << " " << i - 128;
          bad++;
        }
    }
  EXPECT_EQ(out[3 * 256], 0xAB);
  std::mt19937 rng(5);
  for (int w = 1; w <= 40; w++)
    for (int off = 0; off < 3; off++) {
      std::vector<signed char> in(3 * (w + off));
      for (signed char &v : in)
        v = (signed char)(rng() & 0xFF);
      std::vector<unsigned char> px(3 * w + 1, 0xCD);
      ycc_to_rgb(in.data() + off, in.data() + w + off, in.data() + 2 * w + off, px.data(), w);
      for (int j = 0; j < w; j++)
        ASSERT_TRUE(expect(in[off + j], in[w + off + j], in[2 * w + off + j], &px[3 * j]))
            << "width " << w << " pixel " << j;
      EXPECT_EQ(px[3 * w], 0xCD) << w;
    }
}

TEST(IWImage, ColorConversionValues)
{
  struct Case {
    int y, cb, cr;
    int r, g, b;
  };
  const Case cases[] = {{0, 0, 0, 128, 128, 128},  {127, 0, 0, 255, 255, 255},
                        {-128, 0, 0, 0, 0, 0},     {0, 0, 127, 255, 33, 128},
                        {0, -128, 0, 128, 160, 0}, {-10, 20, -30, 73, 136, 153}};
  for (const Case &c : cases) {
    IWPixmap p;
    std::unique_ptr<MemoryByteStream> s(chunk({0, 0, 0x01, 2, 0, 1, 0, 1, 0x80}));
    p.decode_chunk(*s);
    mutable_map(p.get_ymap()).alloc_bucket(mutable_map(p.get_ymap()).blocks[0], 0)[0] = short(c.y * 64);
    mutable_map(p.get_cbmap()).alloc_bucket(mutable_map(p.get_cbmap()).blocks[0], 0)[0] = short(c.cb * 64);
    mutable_map(p.get_crmap()).alloc_bucket(mutable_map(p.get_crmap()).blocks[0], 0)[0] = short(c.cr * 64);
    GP<GPixmap> pm = p.get_pixmap();
    EXPECT_EQ((*pm)[0][0].r, c.r) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ((*pm)[0][0].g, c.g) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ((*pm)[0][0].b, c.b) << c.y << " " << c.cb << " " << c.cr;
  }
  // Gray polarity: the plane holds darkness.
  IWPixmap g;
  std::unique_ptr<MemoryByteStream> s(chunk({0, 0, 0x81, 2, 0, 1, 0, 1, 0}));
  g.decode_chunk(*s);
  mutable_map(g.get_ymap()).alloc_bucket(mutable_map(g.get_ymap()).blocks[0], 0)[0] = short(-128 * 64);
  EXPECT_EQ((*g.get_pixmap())[0][0].g, 255);
}

} // namespace
