// Tests of the gray wavelet image: round trips and the file form.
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

// Encodes each image into three chunks, then checks the picture after every decoded chunk and
// compares that result with decoding the whole file at once.
TEST(IWImage, BitmapRoundTripsAndFileForm)
{
  const int sizes[][2] = {{1, 1}, {2, 2}, {33, 17}, {65, 100}};
  for (const auto &sz : sizes) {
    GP<GBitmap> src = make_graymap(sz[0], sz[1], sz[0]);
    IWBitmap enc(*src);
    IWEncoderParms parms[3];
    parms[0].max_slices = 30;
    parms[1].max_slices = 80;
    // 200 slices are the coder's whole schedule, so the last chunk can carry the finest detail.
    parms[2].max_slices = 200;
    MemoryByteStream file;
    {
      IFFByteStream iff(file);
      enc.encode_iff(iff, 3, parms);
    }
    file.seek(0);
    IFFByteStream iff(file);
    GString id;
    iff.get_chunk(id);
    ASSERT_EQ(id, "FORM:BM44");
    IWBitmap dec;
    // Starts below any expected quality, so the first chunk passes; each later chunk must not make
    // the image worse.
    double last = -1;
    while (iff.get_chunk(id)) {
      dec.decode_chunk(iff);
      iff.close_chunk();
      GP<GBitmap> bm = dec.get_bitmap();
      double q = psnr_bitmap(*src, *bm);
      EXPECT_GE(q, last);
      last = q;
      // At subsampling 1 the full rectangle must give the same pixels as the plain call, compared
      // row by row.
      GP<GBitmap> r = dec.get_bitmap(1, GRect(0, 0, sz[0], sz[1]));
      for (int y = 0; y < sz[1]; y++)
        EXPECT_EQ(memcmp((*r)[y], (*bm)[y], sz[0]), 0);
    }
    EXPECT_GE(last, 45.0) << sz[0] << "x" << sz[1];
    // The same file through decode_iff, in both classes.
    file.seek(0);
    IFFByteStream iff2(file);
    IWBitmap whole;
    whole.decode_iff(iff2);
    EXPECT_EQ(whole.get_serial(), 0);
    // Exact equality is intended: both ways of decoding must yield identical pixels.
    EXPECT_EQ(psnr_bitmap(*src, *whole.get_bitmap()), last);
    file.seek(0);
    IFFByteStream iff3(file);
    IWPixmap asPixmap;
    asPixmap.decode_iff(iff3);
    // A gray file is accepted by the colour class, which then reports no colour.
    EXPECT_FALSE(asPixmap.is_color());
    GP<GPixmap> pm = asPixmap.get_pixmap();
    GP<GBitmap> bm = whole.get_bitmap();
    // Darkness plane: the pixmap shows 255 - gray.
    EXPECT_EQ((*pm)[0][0].r, 255 - (*bm)[0][0]);
  }
}

} // namespace
