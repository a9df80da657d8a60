// Tests of the slice coder in both directions: thresholds and schedule,
// round trips of maps, and the context choices.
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

// ---- slice coder ------------------------------------------------------------------

TEST(IWCodec, ThresholdsAndSchedule)
{
  _IWMap m(0, 0);
  _IWCodec c(m, 0);
  const int lo[16] = {1 << 14, 1 << 15, 1 << 15, 1 << 16, 1 << 16, 1 << 16, 1 << 16, 1 << 16,
                      1 << 16, 1 << 16, 1 << 16, 1 << 16, 1 << 17, 1 << 17, 1 << 17, 1 << 17};
  const int bt[10] = {0, 1 << 17, 1 << 17, 1 << 18, 1 << 18, 1 << 18, 1 << 19, 1 << 18, 1 << 18, 1 << 19};
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(c.lo_thres[i], lo[i]);
  for (int i = 0; i < 10; i++)
    EXPECT_EQ(c.band_thres[i], bt[i]);

  MemoryByteStream empty;
  ZPCodec zp(empty, 0);
  int slices = 0, nonempty = 0, first_plane[10] = {0};
  auto in_range = [](int t) { return t >= 1 && t <= 0x7FFF; };
  for (;;) {
    bool ne = false;
    if (c.band == 0) {
      for (int i = 0; i < 16; i++)
        ne = ne || in_range(c.lo_thres[i]);
    } else {
      ne = in_range(c.band_thres[c.band]);
    }
    if (ne && !first_plane[c.band])
      first_plane[c.band] = c.plane;
    nonempty += ne;
    slices++;
    if (!c.code_slice(zp))
      break;
  }
  EXPECT_EQ(slices, 200);
  EXPECT_EQ(nonempty, 153);
  EXPECT_EQ(c.plane, -1);
  const int expect_first[10] = {1, 4, 4, 5, 5, 5, 6, 5, 5, 6};
  for (int b = 0; b < 10; b++)
    EXPECT_EQ(first_plane[b], expect_first[b]) << b;
  EXPECT_EQ(c.code_slice(zp), 0);
  EXPECT_EQ(c.code_slice(zp), 0);
}

// Encodes nslices of src with a fresh encoder and decodes them into a fresh map.
void code_slices(_IWMap &src, _IWMap &dst, int nslices, _IWCodec **keep_enc = 0)
{
  _IWCodec *enc = new _IWCodec(src, 1);
  MemoryByteStream mbs;
  {
    ZPCodec zp(mbs, 1);
    for (int i = 0; i < nslices; i++)
      enc->code_slice(zp);
  }
  mbs.seek(0);
  _IWCodec dec(dst, 0);
  ZPCodec zp(mbs, 0);
  for (int i = 0; i < nslices; i++)
    dec.code_slice(zp);
  if (keep_enc)
    *keep_enc = enc;
  else
    delete enc;
}

TEST(IWCodec, FirstSliceGivesMagnitude5800)
{
  _IWMap src(64, 32), dst(64, 32);
  src.alloc_bucket(src.blocks[0], 0)[0] = 20000;
  src.alloc_bucket(src.blocks[1], 0)[0] = -17000;
  src.blocks[0].bucket(0)[1] = 30000; // threshold 0x8000 is out of range: skipped
  code_slices(src, dst, 1);
  ASSERT_TRUE(dst.blocks[0].bucket(0));
  EXPECT_EQ(dst.blocks[0].bucket(0)[0], 0x5800);
  EXPECT_EQ(dst.blocks[1].bucket(0)[0], -0x5800);
  EXPECT_EQ(dst.blocks[0].bucket(0)[1], 0);
  EXPECT_EQ(dst.count_buckets(), 2);
}

// A map made by create() keeps its buckets in one block, a band's side by
// side; its coder must find in them what a map built bucket by bucket holds,
// also with the finer bands dropped, and code the same slices.
TEST(IWCodec, MadeMapsCodeAsMapsBuiltBucketByBucket)
{
  const int w = 77, h = 45;
  std::vector<signed char> img(w * h);
  std::mt19937 rng(12);
  for (int i = 0; i < w * h; i++)
    img[i] = (signed char)(40 * sin(i * 0.05) + (int)(rng() % 31) - 15);
  for (int nbuckets : {64, 16}) {
    _IWMap made(w, h), built(w, h);
    made.create(img.data(), w, 0, 0, 0, nbuckets);
    ASSERT_TRUE(made.dense);
    for (int k = 0; k < made.nblocks; k++)
      for (int b = 0; b < 64; b++)
        if (const short *p = made.blocks[k].bucket(b))
          memcpy(built.alloc_bucket(built.blocks[k], b), p, 16 * sizeof(short));
        else
          EXPECT_GE(b, nbuckets);
    ASSERT_FALSE(built.dense);
    MemoryByteStream out[2];
    _IWMap *maps[2] = {&made, &built};
    for (int m = 0; m < 2; m++) {
      _IWCodec enc(*maps[m], 1);
      ZPCodec zp(out[m], 1);
      for (int n = 0; n < 80 && enc.code_slice(zp); n++) {
      }
    }
    EXPECT_GT(out[0].size(), 10) << nbuckets;
    EXPECT_EQ(bytes_of(out[0]), bytes_of(out[1])) << nbuckets;
  }
}

// The width of the interval that a coded magnitude is the middle of: its
// lowest set bit, doubled (1 for odd values, which are exact).
int interval_of(int c) { return (c & 1) ? 1 : 2 * (c & -c); }

TEST(IWCodec, RoundTripOfRandomMapsConverges)
{
  _IWMap src(70, 40);
  fill_random(src, 31, 20000);
  // The largest magnitudes, whose coded values stop below 0x8000.
  for (int k = 0; k < src.nblocks; k += 2)
    for (int b : {0, 1, 5, 20})
      for (int i = 0; i < 16; i += 3)
        src.alloc_bucket(src.blocks[k], b)[i] = short(i % 2 ? 32767 : -32768);
  for (int n : {1, 37, 100, 200}) {
    _IWMap dst(70, 40);
    _IWCodec *enc = 0;
    code_slices(src, dst, n, &enc);
    // The decoder knows what the encoder sent: same signs, same buckets.
    long long err = 0;
    for (int k = 0; k < src.nblocks; k++)
      for (int b = 0; b < 64; b++) {
        short cb[16];
        const bool coded = enc->coded_bucket(k, b, cb);
        const short *db = dst.blocks[k].bucket(b);
        EXPECT_EQ(coded, db != 0);
        const short *sb = src.blocks[k].bucket(b);
        for (int i = 0; i < 16; i++) {
          int s = sb ? sb[i] : 0, d = db ? db[i] : 0;
          if (d) {
            EXPECT_EQ(d > 0, s > 0);
          }
          // The encoder's coded values, which it keeps nowhere: the same
          // coefficients known, each in the interval that the decoder's
          // value is in (the two place their values differently in it).
          EXPECT_EQ(d != 0, cb[i] != 0);
          if (d) {
            const int t = interval_of(cb[i]);
            EXPECT_EQ(std::abs(d) & -t, cb[i] & -t) << cb[i] << " " << d;
          }
          err += std::abs(s - d);
        }
      }
    if (n == 200) {
      EXPECT_LE(err, src.nblocks * 1024); // within one unit on average
    }
    delete enc;
  }
}

TEST(IWCodec, RefinementContextChoiceAtThreeThresholds)
{
  for (int extra = 0; extra < 2; extra++) {
    _IWMap m(32, 32);
    _IWCodec c(m, 0);
    const int t = 0x100;
    c.band = 1;
    c.band_thres[1] = t;
    short *b = m.alloc_bucket(m.blocks[0], 1);
    b[0] = short(3 * t + extra);
    MemoryByteStream empty;
    ZPCodec zp(empty, 0);
    c.code_slice(zp);
    if (extra == 0)
      EXPECT_NE(c.ctx_refine, 0);
    else
      EXPECT_EQ(c.ctx_refine, 0);
  }
}

TEST(IWCodec, BandBitOnlyForBlocksWithoutSignificance)
{
  for (int sig = 0; sig < 2; sig++) {
    _IWMap m(32, 32);
    _IWCodec c(m, 0);
    c.band = 7;
    c.band_thres[7] = 0x100;
    if (sig)
      m.alloc_bucket(m.blocks[0], 20)[3] = 999;
    MemoryByteStream empty;
    ZPCodec zp(empty, 0);
    c.code_slice(zp);
    if (sig)
      EXPECT_EQ(c.ctx_band, 0);
    else
      EXPECT_NE(c.ctx_band, 0);
  }
  // Band 4 never reads it.
  _IWMap m(32, 32);
  _IWCodec c(m, 0);
  c.band = 4;
  c.band_thres[4] = 0x100;
  MemoryByteStream empty;
  ZPCodec zp(empty, 0);
  c.code_slice(zp);
  EXPECT_EQ(c.ctx_band, 0);
}

} // namespace
