// Every form of every vector kernel that this processor runs, against the
// plain form on random input, bit for bit; and the form chosen at load.
#include "dsp/Dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dsp/Buckets.h"
#include "dsp/Bytes.h"

namespace {

// One generator with a fixed seed serves all the tests, and the checks draw from it as they run.
// The input of a test therefore depends on which tests ran before it and on how many forms this
// processor runs, so a failure repeats with the same selection of tests on a like processor.
std::mt19937 rng(20270103);

// Both bounds are inclusive and must fit T. The draw is made as int and then narrowed, because the
// standard does not define uniform_int_distribution for the character types.
template <class T> std::vector<T> random_values(size_t n, int lo, int hi)
{
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<T> v(n);
  for (T &x : v)
    x = T(d(rng));
  return v;
}

// Calls check(form, name) for each form after the plain one that the
// processor runs; returns how many there were.
template <class F, class Check> int each_fast_form(const dsp::Form<F> *forms, Check check)
{
  int n = 0;
  // The table ends at an entry whose fn is null. A form the processor cannot run is passed over
  // without ending the walk, so later entries still get their turn.
  for (const dsp::Form<F> *f = forms + 1; f->fn; f++)
    if (dsp::cpu_runs(f->isa)) {
      // The checks are lambdas that use ASSERT macros, and a failed ASSERT returns from the lambda
      // alone. The walk then goes on to the next form, so one run can report failures of several
      // forms, and the failed form still counts in n.
      check(f->fn, std::string(dsp::isa_name(f->isa)));
      n++;
    }
  return n;
}

// The lengths sit just below, at and just above 16, 32 and 64, so that whole vectors, single
// leftovers and nearly full tails all occur. 0 tests the empty row, and 1031 = 64 * 16 + 7 leaves
// a tail of seven after a long main loop.
const int widths[] = {0, 1, 2, 3, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257, 1031};

TEST(DspKernels, ChosenFormIsTheFastestTheProcessorRuns)
{
  // The scan keeps the last form the processor can run, starting from the plain one. This holds
  // only while each table lists its forms from slowest to fastest, so a new form has to go at its
  // place in that order.
  const auto chosen = [](auto kernel, auto forms) {
    auto best = forms[0].fn;
    for (auto f = forms; f->fn; f++)
      if (dsp::cpu_runs(f->isa))
        best = f->fn;
    return kernel == best;
  };
  EXPECT_TRUE(chosen(dsp::column_step, dsp::column_step_forms));
  EXPECT_TRUE(chosen(dsp::lift_rows, dsp::lift_rows_forms));
  EXPECT_TRUE(chosen(dsp::move_lattice_row, dsp::move_lattice_row_forms));
  EXPECT_TRUE(chosen(dsp::buckets_from_block, dsp::buckets_from_block_forms));
  EXPECT_TRUE(chosen(dsp::clamp_row, dsp::clamp_row_forms));
  EXPECT_TRUE(chosen(dsp::rgb_from_bgr, dsp::rgb_from_bgr_forms));
  EXPECT_TRUE(chosen(dsp::rgba_from_bgr, dsp::rgba_from_bgr_forms));
  EXPECT_TRUE(chosen(dsp::gray_from_bgr, dsp::gray_from_bgr_forms));
  EXPECT_TRUE(chosen(dsp::mix_rows, dsp::mix_rows_forms));
  EXPECT_TRUE(chosen(dsp::stretch_row, dsp::stretch_row_forms));
  EXPECT_TRUE(chosen(dsp::ycc_to_rgb, dsp::ycc_to_rgb_forms));
  EXPECT_TRUE(chosen(dsp::ycc_from_bgr, dsp::ycc_from_bgr_forms));
  EXPECT_TRUE(chosen(dsp::pack_bits, dsp::pack_bits_forms));
  EXPECT_TRUE(chosen(dsp::near_around, dsp::near_around_forms));
  // The plain form must be runnable everywhere and stand first in the table: each_fast_form skips
  // entry 0 on that ground, and the scan above falls back on it.
  EXPECT_TRUE(dsp::cpu_runs(dsp::PLAIN));
  EXPECT_EQ(dsp::column_step_forms[0].fn, &dsp::column_step_plain);
}

TEST(DspKernels, ColumnStep)
{
  each_fast_form(dsp::column_step_forms, [](dsp::ColumnStep fn, const std::string &isa) {
    for (int s : {1, 2, 4, 16})
      for (int w : {1, 5, 16, 33, 130})
        for (int h : {1, 2, 3, 4, 7, 8, 9, 40}) {
          // Each row has three columns more than the w being processed. The whole buffer is
          // compared afterwards, so a form that writes beyond w differs from the plain one even if
          // its results inside w are right.
          const int rowsize = w + 3;
          const std::vector<short> in = random_values<short>((size_t)h * rowsize, -32768, 32767);
          // Each combination starts again from the same input. The values span the whole range of
          // short, so a form must also agree with the plain one where sums leave 16 bits.
          for (int sign : {1, -1})
            for (bool update : {false, true})
              for (auto range : {std::pair<int, int>(0, INT_MAX), {1, 3}, {2, 2}}) {
                std::vector<short> want = in, got = in;
                dsp::column_step_plain(sign, update, want.data(), w, h, rowsize, s, range.first,
                                       range.second);
                fn(sign, update, got.data(), w, h, rowsize, s, range.first, range.second);
                ASSERT_EQ(got, want) << isa << " s " << s << " w " << w << " h " << h
                                     << " sign " << sign << " update " << update;
              }
        }
  });
}

TEST(DspKernels, LiftRows)
{
  each_fast_form(dsp::lift_rows_forms, [](dsp::LiftRows fn, const std::string &isa) {
    for (int s : {1, 2, 3, 8})
      for (int w : widths) {
        const int rowsize = w + 5, rows = 3;
        // The number of columns on a lattice of step s, rounded up: w = 7 with s = 3 gives (7 + 2)
        // / 3 = 3, for columns 0, 3 and 6.
        const int n = (w + s - 1) / s;
        const std::vector<short> in =
            random_values<short>((size_t)rows * s * rowsize + w, -32768, 32767);
        for (int sign : {1, -1}) {
          std::vector<short> want = in, got = in;
          // Each side gets scratch rows of its own, so nothing the plain form leaves there can
          // help the other. Their content is not compared. The extra 2 and 4 elements keep them
          // non-empty even for w = 0.
          std::vector<short> ev(n / 2 + 2), od(n / 2 + 4), ev2 = ev, od2 = od;
          dsp::lift_rows_plain(sign, want.data(), w, s, rowsize, 0, rows, ev.data(), od.data());
          fn(sign, got.data(), w, s, rowsize, 0, rows, ev2.data(), od2.data());
          ASSERT_EQ(got, want) << isa << " s " << s << " w " << w << " sign " << sign;
        }
      }
  });
}

TEST(DspKernels, MoveLatticeRow)
{
  each_fast_form(dsp::move_lattice_row_forms, [](dsp::MoveLatticeRow fn, const std::string &isa) {
    for (int s : {1, 2, 3, 4})
      for (int w : widths) {
        // The packed row has one element for each s columns, rounded up: w = 17 with s = 4 gives
        // 20 / 4 = 5.
        const int pw = (w + s - 1) / s;
        // One element beyond the row, here and in the packed row, is compared too and shows a
        // write past the end. It also makes data() point at real memory when w is 0.
        const std::vector<short> row = random_values<short>(w + 1, -32768, 32767);
        const std::vector<short> packed = random_values<short>(pw + 1, -32768, 32767);
        for (bool back : {false, true}) {
          std::vector<short> wr = row, wp = packed, gr = row, gp = packed;
          dsp::move_lattice_row_plain(wr.data(), wp.data(), w, pw, s, back);
          fn(gr.data(), gp.data(), w, pw, s, back);
          // Both rows are compared in both directions, so a form that disturbs the row it should
          // just read from is caught as well.
          ASSERT_EQ(gr, wr) << isa << " s " << s << " w " << w << " back " << back;
          ASSERT_EQ(gp, wp) << isa << " s " << s << " w " << w << " back " << back;
        }
      }
  });
}

TEST(DspKernels, RowsOfPixelsAndSamples)
{
  int forms = 0;
  forms += each_fast_form(dsp::clamp_row_forms, [](dsp::ClampRow fn, const std::string &isa) {
    for (int w : widths)
      for (int pixsep : {1, 3}) {
        const std::vector<short> row = random_values<short>(w, -32768, 32767);
        // The output is one byte longer than needed and filled with a known value, here 7. Bytes
        // the plain form does not write keep that value, so a stray write between separated
        // samples or past the end shows up. The tests below use the same guard byte.
        std::vector<signed char> want((size_t)w * pixsep + 1, 7), got = want;
        dsp::clamp_row_plain(row.data(), want.data(), w, pixsep);
        fn(row.data(), got.data(), w, pixsep);
        ASSERT_EQ(got, want) << isa << " w " << w << " pixsep " << pixsep;
      }
  });
  forms += each_fast_form(dsp::rgb_from_bgr_forms, [](dsp::RgbFromBgr fn, const std::string &isa) {
    for (int n : widths) {
      const std::vector<unsigned char> s = random_values<unsigned char>(3 * (size_t)n, 0, 255);
      std::vector<unsigned char> want(3 * (size_t)n + 1, 9), got = want;
      dsp::rgb_from_bgr_plain(s.data(), want.data(), n);
      fn(s.data(), got.data(), n);
      ASSERT_EQ(got, want) << isa << " n " << n;
    }
  });
  forms += each_fast_form(dsp::rgba_from_bgr_forms, [](dsp::RgbaFromBgr fn, const std::string &isa) {
    for (int n : widths)
      for (bool bgra : {false, true}) {
        const std::vector<unsigned char> s = random_values<unsigned char>(3 * (size_t)n, 0, 255);
        std::vector<unsigned char> want(4 * (size_t)n + 1, 9), got = want;
        dsp::rgba_from_bgr_plain(s.data(), want.data(), n, bgra);
        fn(s.data(), got.data(), n, bgra);
        ASSERT_EQ(got, want) << isa << " n " << n << " bgra " << bgra;
      }
  });
  forms += each_fast_form(dsp::gray_from_bgr_forms, [](dsp::GrayFromBgr fn, const std::string &isa) {
    for (int n : widths) {
      const std::vector<unsigned char> s = random_values<unsigned char>(3 * (size_t)n, 0, 255);
      std::vector<unsigned char> want(n + 1, 9), got = want;
      dsp::gray_from_bgr_plain(s.data(), want.data(), n);
      fn(s.data(), got.data(), n);
      ASSERT_EQ(got, want) << isa << " n " << n;
    }
  });
  forms += each_fast_form(dsp::mix_rows_forms, [](dsp::MixRows fn, const std::string &isa) {
    // Each f from 0 to 15 runs at each width, as a rounding slip in a vector form may show for
    // some values of f and not for others.
    for (int n : widths)
      for (int f = 0; f < 16; f++) {
        const std::vector<unsigned char> a = random_values<unsigned char>(n, 0, 255);
        const std::vector<unsigned char> b = random_values<unsigned char>(n, 0, 255);
        std::vector<unsigned char> want(n + 1, 3), got = want;
        dsp::mix_rows_plain(a.data(), b.data(), f, want.data(), n);
        fn(a.data(), b.data(), f, got.data(), n);
        ASSERT_EQ(got, want) << isa << " n " << n << " f " << f;
      }
  });
  forms += each_fast_form(dsp::stretch_row_forms, [](dsp::StretchRow fn, const std::string &isa) {
    // Positions that step by a sixteenth to two pixels (enlargements and a
    // slight reduction), and some that jump back and forth.
    for (int n : widths)
      for (int steps : {16 * 3, 16 * 2 + 1, 16 * 3 + 13}) {
        // Positions count sixteenths of a pixel, so p >> 4 is the pixel. With steps = 48 the
        // position grows by 1 to 16 each time, with 33 by 1 to 11, and with 61 by 1 to 21.
        std::vector<int> cx(n);
        int p = (int)(rng() % 40);
        for (int &c : cx) {
          c = p;
          p += 1 + (int)(rng() % steps) / 3;
          // In the third set about one position in nine is replaced by a random one. p has already
          // moved on, so the entries after it continue the regular walk, which gives jumps both
          // forward and back.
          if (steps == 16 * 3 + 13 && rng() % 9 == 0)
            c = (int)(rng() % (16 * (n / 2 + 3)));
        }
        // The line must cover the end of the walk, pixel p >> 4, and the farthest jump, position
        // 16 * (n / 2 + 3) - 1, each with the pixel after it. Adding the two bounds covers both,
        // whichever is larger.
        const int pixels = (p >> 4) + 2 + (int)(n / 2 + 3);
        const std::vector<unsigned char> line =
            random_values<unsigned char>(3 * (size_t)pixels + 16, 0, 255);
        std::vector<unsigned char> want(3 * (size_t)n + 1, 4), got = want;
        dsp::stretch_row_plain(line.data(), cx.data(), want.data(), n);
        fn(line.data(), cx.data(), got.data(), n);
        ASSERT_EQ(got, want) << isa << " n " << n << " steps " << steps;
      }
  });
  forms += each_fast_form(dsp::ycc_to_rgb_forms, [](dsp::YccToRgb fn, const std::string &isa) {
    for (int w : widths) {
      const std::vector<signed char> y = random_values<signed char>(w, -128, 127);
      const std::vector<signed char> cb = random_values<signed char>(w, -128, 127);
      const std::vector<signed char> cr = random_values<signed char>(w, -128, 127);
      std::vector<unsigned char> want(3 * (size_t)w + 1, 5), got = want;
      dsp::ycc_to_rgb_plain(y.data(), cb.data(), cr.data(), want.data(), w);
      fn(y.data(), cb.data(), cr.data(), got.data(), w);
      ASSERT_EQ(got, want) << isa << " w " << w;
    }
  });
  forms += each_fast_form(dsp::ycc_from_bgr_forms, [](dsp::YccFromBgr fn, const std::string &isa) {
    for (int w : widths)
      for (bool color : {true, false}) {
        // Random bytes, and runs of the extremes, where the clamps and the
        // roundings of negative levels decide.
        std::vector<unsigned char> bgr = random_values<unsigned char>(3 * (size_t)w, 0, 255);
        // Bytes 24 to 47 of each 72 become 0 or 255, which is eight whole pixels out of 24. Widths
        // up to 7 end before byte 24 and so hold random bytes only.
        for (size_t i = 0; i < bgr.size(); i++)
          if ((i / 24) % 3 == 1)
            bgr[i] = (rng() & 1) ? 255 : 0;
        // One buffer holds three planes of w bytes, each followed by a guard byte: they start at
        // 0, w + 1 and 2 * w + 2, and the guards are at w, 2 * w + 1 and 3 * w + 2. For gray the
        // last two pointers are null and those planes keep their 7s.
        std::vector<signed char> want(3 * (size_t)w + 3, 7), got = want;
        signed char *const wp = want.data(), *const gp = got.data();
        dsp::ycc_from_bgr_plain(bgr.data(), w, wp, color ? wp + w + 1 : 0, color ? wp + 2 * w + 2 : 0);
        fn(bgr.data(), w, gp, color ? gp + w + 1 : 0, color ? gp + 2 * w + 2 : 0);
        ASSERT_EQ(got, want) << isa << " w " << w << (color ? " color" : " gray");
      }
  });
  forms += each_fast_form(dsp::pack_bits_forms, [](dsp::PackBits fn, const std::string &isa) {
    for (int n : widths) {
      // Mostly zeros and ones, as bitmaps hold, and any other byte.
      std::vector<unsigned char> row = random_values<unsigned char>(8 * (size_t)n, 0, 3);
      // The draw is 0 to 3. A 3 becomes a random odd byte, which is never zero, and the others
      // keep their low bit, so 2 turns into 0. About half the bytes end up zero. n counts packed
      // bytes, hence the eight input bytes for each.
      for (unsigned char &c : row)
        c = c == 3 ? (unsigned char)(rng() | 1) : (unsigned char)(c & 1);
      std::vector<unsigned char> want(n + 1, 1), got = want;
      dsp::pack_bits_plain(row.data(), want.data(), n);
      fn(row.data(), got.data(), n);
      ASSERT_EQ(got, want) << isa << " n " << n;
    }
  });
#if defined(LUMO_DSP_X86) || defined(LUMO_DSP_WASM)
  // Without a fast form no check is called and the test would pass having compared nothing, so on
  // these builds at least one must have run.
  EXPECT_GT(forms, 0) << "no fast form ran on this processor";
#endif
}

// Colors and boxes near the pixel, so that each test decides some lanes,
// and boxes past the byte range's ends; the plain form against the
// definition, the others against it.
TEST(DspKernels, NearAround)
{
  for (int round = 0; round < 2000; round++) {
    const std::vector<unsigned char> p = random_values<unsigned char>(3, 0, 255);
    // Nine rows of 32 bytes: three rows of colors, then for each channel k a row of lower bounds
    // at 96 + 64 * k and one of upper bounds at 128 + 64 * k. The last byte used is 128 + 128 + 31
    // = 287. Channels run opposite to the pixel's bytes, so row 0 goes with p[2].
    std::vector<unsigned char> table(9 * 32);
    for (int i = 0; i < 32; i++) {
      const int spread = round % 4 == 0 ? 255 : 12;
      for (int k = 0; k < 3; k++) {
        const int c = p[2 - k] + (int)(rng() % (2 * spread + 1)) - spread;
        table[32 * k + i] = (unsigned char)std::min(255, std::max(0, c));
        // The lower bound is never above the pixel, so the upper one decides: its offset is -8 to
        // 11, which misses in 8 of 20 draws, apart from clamping. A box holds the pixel only if
        // all three channels do, about 0.6 cubed or one in five.
        const int lo = p[2 - k] - (int)(rng() % 20), hi = p[2 - k] + (int)(rng() % 20) - 8;
        table[96 + 64 * k + i] = (unsigned char)std::min(255, std::max(0, lo));
        table[128 + 64 * k + i] = (unsigned char)std::min(255, std::max(0, hi));
      }
    }
    const unsigned char t = (unsigned char)(round % 3 == 0 ? 0 : rng() % 30);
    bool hit = false;
    int least = 255;
    // The distance to a color is the largest difference over the three channels. An entry hits if
    // that distance is at most t or if its box holds the pixel. The least distance is taken over
    // all 32 colors, even when a box has already given the hit.
    for (int i = 0; i < 32; i++) {
      int d = 0;
      bool inside = true;
      for (int k = 0; k < 3; k++) {
        const int v = p[2 - k];
        d = std::max(d, std::abs(v - table[32 * k + i]));
        inside = inside && v >= table[96 + 64 * k + i] && v <= table[128 + 64 * k + i];
      }
      least = std::min(least, d);
      hit = hit || d <= t || inside;
    }
    unsigned char near = 0;
    ASSERT_EQ(hit, dsp::near_around_plain(table.data(), p.data(), t, &near)) << round;
    ASSERT_EQ(least, near) << round;
    each_fast_form(dsp::near_around_forms, [&](dsp::NearAround fn, const std::string &isa) {
      unsigned char got = 0;
      ASSERT_EQ(hit, fn(table.data(), p.data(), t, &got)) << isa << " " << round;
      ASSERT_EQ(least, got) << isa << " " << round;
    });
  }
}

TEST(DspKernels, BucketsFromBlock)
{
  const int forms =
      each_fast_form(dsp::buckets_from_block_forms, [](dsp::BucketsFromBlock fn, const std::string &isa) {
        for (int rowsize : {32, 40, 2560})
          for (int nbuckets : {64, 16, 1}) {
            // The source is 32 rows of rowsize values. A rowsize of 32 leaves no gap between rows,
            // and the larger ones show a form that steps by the block's width instead of by
            // rowsize.
            const std::vector<short> src = random_values<short>(32 * (size_t)rowsize, -32768, 32767);
            std::vector<short> want(64 * 16 + 1, 9), got = want;
            short *wb[64], *gb[64];
            for (int b = 0; b < 64; b++) {
              wb[b] = want.data() + 16 * b;
              gb[b] = got.data() + 16 * b;
            }
            dsp::buckets_from_block_plain(src.data(), rowsize, wb, nbuckets);
            fn(src.data(), rowsize, gb, nbuckets);
            ASSERT_EQ(got, want) << isa << " rowsize " << rowsize << " nbuckets " << nbuckets;
          }
      });
#ifdef LUMO_DSP_SSE2
  // Builds with SSE2 must run at least one fast form, and the others must run none. Adding a form
  // for another processor means changing this expectation.
  EXPECT_GT(forms, 0);
#else
  EXPECT_EQ(forms, 0);
#endif
  // The plain form's places: bucket 1 starts at column 4, bucket 2 at row 4,
  // coefficient 1 of a bucket is 16 columns on, coefficient 2 16 rows down.
  std::vector<short> src(32 * 32);
  // Each value is its own index, row * 32 + column, so a coefficient tells directly where it was
  // taken from. The largest, 1023, fits a short.
  for (int i = 0; i < 32 * 32; i++)
    src[i] = short(i);
  std::vector<short> out(64 * 16);
  short *ob[64];
  for (int b = 0; b < 64; b++)
    ob[b] = out.data() + 16 * b;
  // This calls the chosen form, which the comparison above ties to the plain one. The last check
  // reads coefficient 15 of bucket 63 and finds 1023 = 31 * 32 + 31, the block's far corner.
  dsp::buckets_from_block(src.data(), 32, ob, 64);
  EXPECT_EQ(out[16 * 1], 4);
  EXPECT_EQ(out[16 * 2], 4 * 32);
  EXPECT_EQ(out[1], 16);
  EXPECT_EQ(out[2], 16 * 32);
  EXPECT_EQ(out[16 * 63 + 15], 32 * 32 - 1);
}

TEST(DspKernels, BucketMasks)
{
  for (int k = 0; k < 20000; k++) {
    // Zeros often, the extremes sometimes.
    std::vector<short> p = random_values<short>(16, -32768, 32767);
    std::vector<short> t = random_values<short>(16, 1, 0x7FFF);
    // Three draws in eight leave both values random. The others set p to zero, to -32768, whose
    // magnitude does not fit a short, or to exactly plus or minus the threshold, where one step
    // decides, or set the threshold to its least or greatest value.
    for (int i = 0; i < 16; i++) {
      const unsigned r = rng() % 8;
      if (r == 0)
        p[i] = 0;
      else if (r == 1)
        p[i] = short(-32768);
      else if (r == 2)
        p[i] = t[i];
      else if (r == 3)
        p[i] = short(-t[i]);
      else if (r == 4)
        t[i] = k % 2 ? 1 : 0x7FFF;
    }
    ASSERT_EQ(dsp::nonzero_mask(p.data()), dsp::nonzero_mask_plain(p.data()));
    ASSERT_EQ(dsp::at_least_mask(p.data(), t.data()), dsp::at_least_mask_plain(p.data(), t.data()));
    ASSERT_EQ(dsp::bits_mask(p.data(), t.data()), dsp::bits_mask_plain(p.data(), t.data()));
#ifdef LUMO_DSP_SSE2
    // The SSE2 forms are also called by name, so they are compared whatever form the plain names
    // above stand for.
    ASSERT_EQ(dsp::bits_mask_sse2(p.data(), t.data()), dsp::bits_mask_plain(p.data(), t.data()));
    ASSERT_EQ(dsp::nonzero_mask_sse2(p.data()), dsp::nonzero_mask_plain(p.data()));
    ASSERT_EQ(dsp::at_least_mask_sse2(p.data(), t.data()),
              dsp::at_least_mask_plain(p.data(), t.data()));
#endif
  }
}

// The first non-zero byte at every place of a row, or none; the row ends
// in a page's own memory, so a form that reads past n shows under ASan.
TEST(DspKernels, ZeroPrefix)
{
  for (int n : widths) {
    std::vector<unsigned char> row(n, 0);
    ASSERT_EQ(dsp::zero_prefix(row.data(), n), n);
    ASSERT_EQ(dsp::zero_prefix_plain(row.data(), n), n);
    // The row is all zeros when each pass begins, so the byte set at this place is the first
    // non-zero one. The byte after it is 0 or 1 at random, since what follows must not change the
    // answer.
    for (int at = 0; at < n; at++) {
      row[at] = (unsigned char)(1 + rng() % 255);
      if (at + 1 < n)
        row[at + 1] = (unsigned char)(rng() % 2);
      ASSERT_EQ(dsp::zero_prefix(row.data(), n), at) << "n " << n;
      ASSERT_EQ(dsp::zero_prefix_plain(row.data(), n), at) << "n " << n;
      // Both bytes go back to zero, or the next pass would find this place instead of its own.
      row[at] = 0;
      if (at + 1 < n)
        row[at + 1] = 0;
    }
  }
}

} // namespace
