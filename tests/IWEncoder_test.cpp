// Tests of slice encoding and masked encoding: the masked transform against
// a transcription, encoded chunks read by plain decoding, the estimate.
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

// The fill-in of hidden samples and the masked forward transform, written
// out step by step on whole arrays, with the slow line filters above.
void slow_interpolate(std::vector<short> &a, int w, int h, int rowsize,
                      const std::vector<signed char> &mask)
{
  // A hidden sample starts with weight 0 and a visible one with 4096. As blocks grow, the top left
  // entry of each block in wt and c is reused for the weight and average of the whole block.
  std::vector<long long> wt(w * h);
  std::vector<int> c(w * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      wt[y * w + x] = mask[y * w + x] ? 0 : 4096;
      c[y * w + x] = a[y * rowsize + x];
    }
  bool another = true;
  // Each pass merges cells of side split into blocks of side scale. It goes on only while some
  // block was wholly hidden and scale is below both dimensions: 45x38 can reach 32, since 64 is
  // too large.
  for (int split = 1, scale = 2; another && scale < w && scale < h; split = scale, scale *= 2) {
    another = false;
    for (int y0 = 0; y0 < h; y0 += scale)
      for (int x0 = 0; x0 < w; x0 += scale) {
        long long S = 0, W = 0;
        bool unfilled = false;
        // A block cut off at the border also reads the cells of the block before it. With h = 5,
        // scale = 4 and split = 2, the block at y0 = 4 has 4 + 2 > 5, so its rows start at 0.
        for (int y = y0 + split > h ? y0 - scale : y0; y < y0 + scale && y < h; y += split)
          for (int x = x0 + split > w ? x0 - scale : x0; x < x0 + scale && x < w; x += split) {
            if (wt[y * w + x] > 0) {
              S += wt[y * w + x] * c[y * w + x];
              W += wt[y * w + x];
            } else if (y >= y0 && x >= x0) {
              // Cells borrowed from the block before do not count here, because the fill below
              // touches this block alone.
              unfilled = true;
            }
          }
        // Nothing visible contributed, so there is no average yet. The weight stays 0 and another
        // pass is requested, whose larger block may reach a visible sample.
        if (W == 0) {
          wt[y0 * w + x0] = 0;
          another = true;
          continue;
        }
        const long long avg = S / W;
        // The fill goes sample by sample, not cell by cell. A filled sample gets weight 1, so that
        // coarser passes do not overwrite it with a less local average.
        for (int y = y0; unfilled && y < y0 + scale && y < h; y++)
          for (int x = x0; x < x0 + scale && x < w; x++)
            if (wt[y * w + x] == 0) {
              a[y * rowsize + x] = short(avg);
              wt[y * w + x] = 1;
            }
        // The weight becomes a quarter of the sum, the mean over four cells: four visible samples
        // give 16384 >> 2 = 4096, a single one gives 1024.
        wt[y0 * w + x0] = W >> 2;
        c[y0 * w + x0] = int(avg);
      }
  }
}

// At each scale this looks for values of the hidden samples that make the hidden detail
// coefficients vanish. It transforms one level, suppresses those coefficients, transforms back and
// restores the visible samples, until these hardly move. The mask is taken by value because it is
// coarsened from scale to scale.
void slow_masked_forward(std::vector<short> &a, int w, int h, int rowsize,
                         std::vector<signed char> mask, int half)
{
  int maxiter = 14;
  // The limit is 14 plus the number of bits of w * h: a 64x64 plane has 4096 samples, which takes
  // 13 bits, so 27 rounds.
  for (int n = w * h; n; n >>= 1)
    maxiter++;
  std::vector<short> work(w * h);
  int eps = 32;
  // The tolerance halves as the scale doubles: 32, 16, 8, 4 and 2 for s = 1, 2, 4, 8 and 16.
  for (int s = 1; s <= 16; s *= 2, eps /= 2) {
    for (int y = 0; y < h; y += s)
      for (int x = 0; x < w; x += s)
        work[y * w + x] = a[y * rowsize + x];
    int maxdelta = 16320;
    bool first = true;
    for (int count = 0;; count++) {
      // Without convergence, all remaining scales are transformed in one go, ignoring the mask.
      // This can start from a, which still holds the samples as they were when this scale began,
      // because work is copied back only after the loop.
      if (count == maxiter) {
        slow_forward_transform(a.data(), w, h, rowsize, s, 32);
        return;
      }
      slow_forward_transform(work.data(), w, h, w, s, 2 * s);
      for (int y = 0; y < h; y += s)
        for (int x = 0; x < w; x += s) {
          // Detail coefficients are the grid points of step s that are not on the grid of step 2 *
          // s; the others are the input of the next scale.
          const bool detail = (y % (2 * s) == 0 && x % (2 * s) == s) || y % (2 * s) == s;
          // The first phase overshoots to converge faster: a hidden coefficient of 100 becomes -50
          // rather than 0. The second phase sets it to plain 0.
          if (detail && mask[y * w + x])
            work[y * w + x] = first ? short(-work[y * w + x] >> 1) : 0;
        }
      // The test sits between the two transforms so that work is left transformed on exit. With
      // half set, the finest scale gets a single forward pass and no iteration.
      if (maxdelta <= eps || (half && s == 1))
        break;
      slow_backward_transform(work.data(), w, h, w, 2 * s, s);
      maxdelta = 0;
      for (int y = 0; y < h; y += s)
        for (int x = 0; x < w; x += s)
          if (!mask[y * w + x]) {
            // The change is measured on visible samples only. In the first phase the correction
            // overshoots by half the change: a sample of 100 that came back as 60 has delta 40 and
            // is set to 120.
            const short sample = a[y * rowsize + x];
            const short delta = short(sample - work[y * w + x]);
            maxdelta = std::max(maxdelta, std::abs(int(delta)));
            work[y * w + x] = first ? short(sample + (delta >> 1)) : sample;
          }
      // Once the overshooting phase has settled, the plain phase begins. Raising maxdelta again
      // keeps the loop from ending before that phase has made a round.
      if (maxdelta <= eps && first) {
        maxdelta = 16320;
        first = false;
      }
    }
    for (int y = 0; y < h; y += s)
      for (int x = 0; x < w; x += s)
        a[y * rowsize + x] = work[y * w + x];
    // A sample of the next scale stays hidden only if it and its neighbors at distance s, above,
    // below, left and right, are all hidden. The neighbors lie on odd multiples of s, which this
    // pass does not write, so updating the mask in place is sound.
    for (int y = 0; y < h; y += 2 * s)
      for (int x = 0; x < w; x += 2 * s) {
        const int up = y == 0 ? 0 : y - s;
        // On the last row the missing neighbor below is replaced by the one above; columns simply
        // leave out a missing neighbor.
        const int down = y + s < h ? y + s : up;
        bool set = mask[y * w + x] && mask[up * w + x] && mask[down * w + x];
        if (x >= s)
          set = set && mask[y * w + x - s];
        if (x + s < w)
          set = set && mask[y * w + x + s];
        mask[y * w + x] = set;
      }
  }
}

// The same image and mask go through _IWMap::create and through the two slow functions, and the
// coefficients must be equal bit for bit, not just close.
TEST(IWMap, MaskedCreateMatchesTranscription)
{
  struct Case {
    int w, h, pattern, half;
  };
  // Patterns: random (at 64x64 it reaches the iteration limit), a hidden
  // block, mostly hidden, stripes; odd and tiny sizes.
  const Case cases[] = {{45, 38, 0, 0}, {45, 38, 0, 1}, {70, 33, 1, 0}, {33, 64, 2, 0},
                        {61, 47, 2, 1}, {5, 40, 3, 0},  {97, 9, 3, 1},  {1, 1, 0, 0},
                        {64, 64, 0, 0}};
  std::mt19937 rng(21);
  for (const Case &c : cases) {
    const int w = c.w, h = c.h;
    std::vector<signed char> img(w * h), mask(w * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        img[y * w + x] = (signed char)(rng() % 256);
        bool hidden = c.pattern == 0   ? rng() % 2 == 0
                      : c.pattern == 1 ? (x > w / 3 && x < 2 * w / 3 && y > h / 4)
                      : c.pattern == 2 ? rng() % 10 != 0
                                       : (x / 5 + y / 7) % 3 == 0;
        mask[y * w + x] = hidden ? 1 : 0;
      }
    _IWMap m(w, h);
    m.create(img.data(), w, mask.data(), w, c.half);
    std::vector<short> a(m.bwidth * m.bheight, 0);
    // Samples carry six fractional bits, so a level of 100 enters the transform as 6400. The rows
    // of the array are m.bwidth apart, the padded width of the map.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        a[y * m.bwidth + x] = short(img[y * w + x] * 64);
    slow_interpolate(a, w, h, m.bwidth, mask);
    slow_masked_forward(a, w, h, m.bwidth, mask, c.half);
    for (int k = 0; k < m.nblocks; k++)
      for (int n = 0; n < 1024; n++) {
        // The table packs row and column within the 32x32 block as row * 32 + column: position 37
        // is row 1, column 5. The block index k is split into block row and block column in the
        // same way.
        const int pos = zigzag_position[n];
        const int y = (k / (m.bwidth / 32)) * 32 + (pos >> 5);
        const int x = (k % (m.bwidth / 32)) * 32 + (pos & 31);
        const short *b = m.blocks[k].bucket(n >> 4);
        // Every bucket must exist here, even one whose coefficients are all hidden.
        ASSERT_TRUE(b != nullptr);
        ASSERT_EQ(b[n & 15], a[y * m.bwidth + x]) << w << "x" << h << " pattern " << c.pattern
                                                  << " at " << x << "," << y;
      }
  }
}

// Encoded files read with the plain slice decoder and a plain reading of the
// chunk headers: the coefficients come back within the last threshold of the
// encoder's own maps, in every chroma mode and with every stopping criterion.
TEST(IWImage, EncodedChunksReadByPlainDecoding)
{
  const int modes[] = {IWPixmap::CHROMA_NONE, IWPixmap::CHROMA_HALF, IWPixmap::CHROMA_NORMAL,
                       IWPixmap::CHROMA_FULL};
  for (int mode : modes) {
    const int w = 45, h = 37;
    IWPixmap enc(*make_pixmap(w, h, 11 + mode), 0, mode);
    // The slice limits count from the start of the image, not per chunk. The last byte limit is
    // too large to be reached, so the fifth chunk runs to the end of the schedule.
    IWEncoderParms parms[5];
    parms[0].max_slices = 7;
    parms[1].max_bytes = 900;
    parms[2].target_db = 38;
    parms[3].max_slices = 150;
    parms[4].max_bytes = 1 << 30;
    MemoryByteStream file;
    {
      IFFByteStream iff(file);
      enc.encode_iff(iff, 5, parms);
    }
    file.seek(0);
    IFFByteStream iff(file);
    GString id;
    ASSERT_TRUE(iff.get_chunk(id));
    ASSERT_EQ(id, "FORM:PM44");
    const _IWMap *src[3] = {enc.get_ymap(), enc.get_cbmap(), enc.get_crmap()};
    std::vector<std::unique_ptr<PlainSliceDecoder>> planes;
    int delay = 0, done = 0, serial = 0;
    bool color = false;
    while (iff.get_chunk(id)) {
      ASSERT_EQ(id, "PM44");
      MemoryByteStream body;
      body.copy_from(iff);
      iff.close_chunk();
      std::vector<unsigned char> v = bytes_of(body);
      ASSERT_GE(v.size(), 2u);
      ASSERT_EQ(v[0], serial);
      // Later chunks have two header bytes, serial and slice count; the first one has seven more
      // before its coded data.
      size_t at = 2;
      if (serial == 0) {
        ASSERT_GE(v.size(), 9u);
        // The top bit of the third byte marks a gray image, which has one plane instead of three.
        color = !(v[2] & 0x80);
        EXPECT_EQ(v[2] & 0x7F, 1);
        EXPECT_EQ(v[3], 2);
        EXPECT_EQ(v[4] * 256 + v[5], w);
        EXPECT_EQ(v[6] * 256 + v[7], h);
        delay = v[8] & 0x7F;
        EXPECT_EQ(!(v[8] & 0x80), mode == IWPixmap::CHROMA_HALF || mode == IWPixmap::CHROMA_NONE);
        for (int p = 0; p < (color ? 3 : 1); p++)
          planes.emplace_back(new PlainSliceDecoder(src[0]->nblocks));
        at = 9;
      }
      EXPECT_EQ(color, mode != IWPixmap::CHROMA_NONE);
      StaticByteStream coded(v.data() + at, v.size() - at);
      ZPCodec zp(coded, 0);
      for (int n = 0; n < v[1]; n++) {
        int flag = planes[0]->slice(zp);
        // Chrominance joins once the delay has passed: with a delay of 10, slices 0 to 9 hold
        // luminance alone.
        if (color && delay <= done) {
          flag |= planes[1]->slice(zp);
          flag |= planes[2]->slice(zp);
        }
        done++;
        // A zero from every plane decoded means the schedule is over, even if the header announced
        // more slices.
        if (!flag)
          break;
      }
      serial++;
    }
    EXPECT_EQ(serial, 5) << mode;
    for (size_t p = 0; p < planes.size(); p++) {
      // A plane index of -1 shows that the plane decoder went through its whole schedule.
      EXPECT_EQ(planes[p]->plane, -1) << mode;
      int worst = 0;
      for (int k = 0; k < src[p]->nblocks; k++)
        for (int b = 0; b < 64; b++) {
          const short *s = src[p]->blocks[k].bucket(b);
          for (int i = 0; i < 16; i++) {
            const int want = s ? s[i] : 0;
            const int got = planes[p]->coef[1024 * k + 16 * b + i];
            worst = std::max(worst, std::abs(want - got));
            // Signs are compared only where both values are nonzero, as a small coefficient may
            // come back as 0.
            if (want && got) {
              ASSERT_EQ(want < 0, got < 0) << "mode " << mode << " plane " << p;
            }
          }
        }
      EXPECT_LE(worst, 1) << "mode " << mode << " plane " << p;
    }
  }
}

TEST(IWCodec, EstimateDecibelOnlyWhenEncoding)
{
  _IWMap m(40, 40);
  _IWCodec dec(m, 0);
  EXPECT_EQ(message_of([&] { dec.estimate_decibel(1.0f); }), "Cannot estimate error when decoding");
  fill_random(m, 2);
  _IWCodec enc(m, 1);
  MemoryByteStream mbs;
  ZPCodec zp(mbs, 1);
  float last = enc.estimate_decibel(1.0f);
  for (int i = 0; i < 200; i++) {
    enc.code_slice(zp);
    float db = enc.estimate_decibel(1.0f);
    // The estimate may dip by up to half a decibel from one slice to the next, but not more.
    EXPECT_GE(db, last - 0.5f);
    last = db;
  }
  // Every coefficient is exact after the whole schedule.
  EXPECT_GT(last, 60.0f);
  // The worst blocks alone are never better than the average of all.
  EXPECT_LE(enc.estimate_decibel(0.1f), enc.estimate_decibel(1.0f) + 1e-3f);
}

// PSNR over the pixels where mask is 0.
double visible_psnr(const GPixmap &a, const GPixmap &b, const GBitmap &mask)
{
  // The squared error is summed over three channels per pixel, which is why n grows by 3. Equal
  // visible pixels give se = 0 and an infinite result, which still passes a lower bound.
  double se = 0;
  int n = 0;
  for (unsigned y = 0; y < a.rows(); y++)
    for (unsigned x = 0; x < a.columns(); x++)
      if (!mask[y][x]) {
        const GColor p = a[y][x], q = b[y][x];
        se += (p.r - q.r) * (p.r - q.r) + (p.g - q.g) * (p.g - q.g) + (p.b - q.b) * (p.b - q.b);
        n += 3;
      }
  return 10 * log10(255.0 * 255.0 * n / se);
}

TEST(IWImage, MaskedEncodingSpendsBytesOnVisiblePixels)
{
  const int w = 96, h = 64;
  GP<GPixmap> src = make_pixmap(w, h, 12);
  GBitmap mask(h, w);
  // Garbage under the mask: a masked encoding ignores it and so does better
  // on the visible part for the same number of bytes.
  std::mt19937 rng(5);
  for (int y = 10; y < 40; y++)
    for (int x = 20; x < 60; x++) {
      mask[y][x] = 1;
      (*src)[y][x].r = (unsigned char)rng();
      (*src)[y][x].g = (unsigned char)rng();
    }
  for (int mode : {IWPixmap::CHROMA_FULL, IWPixmap::CHROMA_HALF}) {
    double q[2];
    for (int masked = 0; masked < 2; masked++) {
      // Both encodings get the same source and byte limit; only the mask differs, so the
      // difference in q comes from it alone.
      IWPixmap enc(*src, masked ? &mask : 0, mode);
      IWEncoderParms parms;
      parms.max_bytes = 2500;
      MemoryByteStream out;
      enc.encode_chunk(out, parms);
      out.seek(0);
      IWPixmap dec;
      dec.decode_chunk(out);
      q[masked] = visible_psnr(*src, *dec.get_pixmap(), mask);
    }
    EXPECT_GT(q[1], q[0] + 0.5) << mode;
    EXPECT_GT(q[1], 24.0) << mode;
  }
  // GBitmap takes rows before columns, so this mask is one column too wide and the one below one
  // row too tall.
  GBitmap wrong(h, w + 1);
  EXPECT_EQ(message_of([&] { IWPixmap p(*src, &wrong); }),
            "(IWPixmap::init) Mask and image sizes differ");
  GP<GBitmap> gray = make_graymap(w, h, 12);
  GBitmap wrong_rows(h + 1, w);
  EXPECT_EQ(message_of([&] { IWBitmap b(*gray, &wrong_rows); }),
            "(IWBitmap::init) Mask and image sizes differ");
  EXPECT_EQ(message_of([&] { IWBitmap b(*gray, &mask); }), "(no exception)");
}

TEST(IWImage, MaskedTransformOfFullyHiddenAndOddPlanes)
{
  // Everything hidden, a single visible pixel, and tiny planes: the
  // interpolation and the projections must stay in bounds and finish.
  const int sizes[][2] = {{1, 1}, {2, 3}, {33, 17}, {64, 1}};
  for (const auto &sz : sizes)
    for (int visible = 0; visible < 2; visible++) {
      GP<GBitmap> src = make_graymap(sz[0], sz[1], 2);
      GBitmap mask(sz[1], sz[0]);
      for (int y = 0; y < sz[1]; y++)
        for (int x = 0; x < sz[0]; x++)
          mask[y][x] = 1;
      if (visible)
        mask[0][0] = 0;
      IWBitmap enc(*src, &mask);
      IWEncoderParms parms;
      parms.max_slices = 200;
      MemoryByteStream out;
      enc.encode_chunk(out, parms);
      out.seek(0);
      IWBitmap dec;
      dec.decode_chunk(out);
      GP<GBitmap> bm = dec.get_bitmap();
      // A hidden pixel may decode to anything, so without a visible one the test only requires
      // that the calls return.
      if (visible) {
        EXPECT_NEAR((*bm)[0][0], (*src)[0][0], 3) << sz[0] << "x" << sz[1];
      }
    }
}

} // namespace
