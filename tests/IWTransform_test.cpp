// Tests of the lifting transform: the line steps and the drivers against
// slow transcriptions, reversibility and the refused extents.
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

// ---- lifting ------------------------------------------------------------------

TEST(IWLifting, FiltersMatchDirectTranscription)
{
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(-32768, 32767), small(-8192, 8191);
  // Lengths from 0 cover each border case of the prediction, and the steps 1, 2, 4 leave samples
  // between the filtered ones that must stay unchanged.
  for (int len = 0; len <= 40; len++)
    for (int s = 1; s <= 4; s *= 2)
      for (int trial = 0; trial < 6; trial++) {
        // The line starts at 3 and eight spare samples follow it. Whole vectors are compared, so a
        // write outside the line shows up too.
        const int z = 3, e = z + len;
        std::vector<short> a(e + 8);
        // Three trials stay within a quarter of the range; the others use full 16-bit values,
        // where the results wrap.
        for (auto &v : a)
          v = short(trial < 3 ? small(rng) : any(rng));
        std::vector<short> b(a);
        forward_filter(a.data(), z, e, z, s);
        slow_forward_filter(b.data(), e, z, s);
        ASSERT_EQ(a, b) << "forward len " << len << " s " << s;
        backward_filter(a.data(), z, e, z, s);
        slow_backward_filter(b.data(), e, z, s);
        ASSERT_EQ(a, b) << "backward len " << len << " s " << s;
      }
}

TEST(IWLifting, StepIsReversible)
{
  // Full-range input is deliberate: sums overflow 16 bits, and the step is still reversible
  // because both directions wrap alike.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int len = 1; len <= 70; len++) {
    std::vector<short> a(len);
    for (auto &v : a)
      v = short(any(rng));
    const std::vector<short> orig(a);
    forward_filter(a.data(), 0, len, 0, 1);
    backward_filter(a.data(), 0, len, 0, 1);
    EXPECT_EQ(a, orig) << len;
  }
}

TEST(IWLifting, TwoSampleLineAndBadExtent)
{
  // The odd sample is predicted from its left neighbour alone; the even one
  // is updated from one odd neighbour: (9 * d + 16) >> 5.
  short p[2] = {1000, 1300};
  // The update adds (2700 + 16) >> 5 = 84, so p[0] becomes 1084.
  forward_filter(p, 0, 2, 0, 1);
  EXPECT_EQ(p[1], 300);
  EXPECT_EQ(p[0], 1000 + ((9 * 300 + 16) >> 5));
  backward_filter(p, 0, 2, 0, 1);
  EXPECT_EQ(p[0], 1000);
  EXPECT_EQ(p[1], 1300);
  EXPECT_EQ(message_of([&] { forward_filter(p, 2, 1, 2, 1); }),
            "(_IWCoeff::forward_filter) Out of bounds [b<=z<=e]");
  EXPECT_EQ(message_of([&] { backward_filter(p, 2, 1, 2, 1); }),
            "(_IWCoeff::backward_filter) Out of bounds [b<=z<=e]");
}

TEST(IWLifting, DriversMatchLineByLineTranscription)
{
  struct Size {
    int w, h;
  };
  // The last ones are cut into bands of rows and columns for the threads.
  const Size sizes[] = {{1, 1}, {2, 2}, {33, 17}, {5, 64}, {64, 3}, {70, 45}, {1001, 777}, {3001, 65}};
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (const Size &sz : sizes) {
    // Rows and columns are padded to multiples of 32, so a width of 33 gets rows of 64. The
    // comparison covers the padding, which the transforms must leave alone.
    const int rowsize = (sz.w + 31) & ~31;
    const int rows = (sz.h + 31) & ~31;
    std::vector<short> a(rowsize * rows);
    for (auto &v : a)
      v = short(any(rng));
    std::vector<short> b(a);
    forward_transform(a.data(), sz.w, sz.h, rowsize, 1, 32);
    slow_forward_transform(b.data(), sz.w, sz.h, rowsize, 1, 32);
    ASSERT_EQ(a, b) << sz.w << "x" << sz.h;
    backward_transform(a.data(), sz.w, sz.h, rowsize, 32, 1);
    slow_backward_transform(b.data(), sz.w, sz.h, rowsize, 32, 1);
    ASSERT_EQ(a, b) << sz.w << "x" << sz.h;
    // Runs of levels that start or end above the finest.
    const struct {
      int begin, end;
    } runs[] = {{2, 32}, {4, 8}, {8, 16}, {1, 3}, {3, 12}};
    // These pairs are compared with the transcription, not with the input. Starting at twice the
    // end adds a level going back: {4, 8} runs step 4 forward, then 8 and 4 backward. Odd runs
    // differ more: {1, 3} goes 1, 2 forward and 3, 1 back.
    for (const auto &r : runs) {
      forward_transform(a.data(), sz.w, sz.h, rowsize, r.begin, r.end);
      slow_forward_transform(b.data(), sz.w, sz.h, rowsize, r.begin, r.end);
      ASSERT_EQ(a, b) << sz.w << "x" << sz.h << " forward " << r.begin << ".." << r.end;
      backward_transform(a.data(), sz.w, sz.h, rowsize, 2 * r.end, r.begin);
      slow_backward_transform(b.data(), sz.w, sz.h, rowsize, 2 * r.end, r.begin);
      ASSERT_EQ(a, b) << sz.w << "x" << sz.h << " backward " << 2 * r.end << ".." << r.begin;
    }
  }
}

} // namespace
