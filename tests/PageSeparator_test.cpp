// Page analysis on small synthetic scans: each kind of content lands in its
// layer (text of three colors and inverse text in the mask with their
// colors; a photo, a halftone, specks, a shaded box and a bar in the
// background), and pictures alone make no compound page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "image/GBitmap.h"
#include "image/GPixmap.h"
#include "core/GRect.h"
#include "encoder/PageSeparator.h"
#include "encoder/SeparationStages.h"

namespace {

const GColor paper = {222, 236, 244}; // b, g, r: a warm tint
const GColor black = {25, 20, 20}, blue = {180, 50, 20}, red = {30, 25, 170};
const GColor bar = {110, 45, 35}, light = {240, 245, 245}, shade = {228, 220, 210};

GColor rgb(int r, int g, int b)
{
  GColor c;
  c.r = (unsigned char)std::clamp(r, 0, 255);
  c.g = (unsigned char)std::clamp(g, 0, 255);
  c.b = (unsigned char)std::clamp(b, 0, 255);
  return c;
}

// What each pixel was drawn as.
enum Kind : unsigned char { PAPER, INK_BLACK, INK_BLUE, INK_RED, INK_INVERSE, BAR, PHOTO, HALFTONE, SPECK, BOX };

struct Scan {
  GP<GPixmap> page;
  GBitmap kind;
  Scan(int w, int h) : page(new GPixmap(h, w, &paper)), kind(h, w) {}
  void put(int x, int y, const GColor &c, Kind k)
  {
    (*page)[y][x] = c;
    kind[y][x] = k;
  }
  void fill(const GRect &r, const GColor &c, Kind k)
  {
    for (int y = r.ymin; y < r.ymax; y++)
      for (int x = r.xmin; x < r.xmax; x++)
        put(x, y, c, k);
  }
};

// Lines of letter-like glyphs: strokes 3 pixels wide, 22 high, from a small
// alphabet, in the box r.
void text(Scan &s, const GRect &r, const GColor &c, Kind k, unsigned seed)
{
  std::mt19937 rng(seed);
  for (int top = r.ymax - 4; top - 22 >= r.ymin; top -= 36)
    for (int x = r.xmin + 2; x + 16 < r.xmax; x += 20) {
      if (rng() % 6 == 0)
        continue; // a space
      const int g = rng() % 4;
      for (int y = top - 22; y < top; y++)
        for (int dx = 0; dx < 14; dx++) {
          const int t = y - (top - 22);
          const bool on = (g == 0 && (dx < 3 || dx > 10 || t < 3)) ||        // n
                          (g == 1 && (dx < 3 || t < 3 || t > 18)) ||         // c
                          (g == 2 && (dx > 5 && dx < 9)) ||                  // l
                          (g == 3 && (dx < 3 || t < 3 || t > 18 || (t > 9 && t < 13))); // e
          if (on)
            s.put(x + dx, y, c, k);
        }
    }
}

// Blur (3x3 box) and noise, like a scanner.
void scan(Scan &s, unsigned seed)
{
  GPixmap &p = *s.page;
  const int w = p.columns(), h = p.rows();
  GPixmap src(p);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int sum[3] = {0, 0, 0}, n = 0;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
          const int xx = std::clamp(x + dx, 0, w - 1), yy = std::clamp(y + dy, 0, h - 1);
          const GColor &c = src[yy][xx];
          sum[0] += c.r, sum[1] += c.g, sum[2] += c.b, n++;
        }
      p[y][x] = rgb(sum[0] / n + (int)noise(rng), sum[1] / n + (int)noise(rng),
                    sum[2] / n + (int)noise(rng));
    }
}

void photo(Scan &s, const GRect &r, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-25, 25);
  for (int y = r.ymin; y < r.ymax; y++)
    for (int x = r.xmin; x < r.xmax; x++)
      s.put(x, y,
            rgb(120 + (int)(60 * std::sin(x / 17.0)) + grain(rng),
                140 + (int)(50 * std::cos(y / 13.0 + x / 29.0)) + grain(rng),
                90 + (int)(40 * std::sin((x + y) / 21.0)) + grain(rng)),
            PHOTO);
}

void halftone(Scan &s, const GRect &r)
{
  for (int y = r.ymin; y < r.ymax; y++)
    for (int x = r.xmin; x < r.xmax; x++) {
      // Dots on a 6-pixel screen, growing from left to right.
      const int dx = x % 6 - 3, dy = y % 6 - 3;
      const int radius2 = 1 + 8 * (x - r.xmin) / (r.xmax - r.xmin);
      s.put(x, y, dx * dx + dy * dy <= radius2 ? black : paper, HALFTONE);
    }
}

struct Counts {
  long total = 0, masked = 0;
  double fraction() const { return total ? (double)masked / total : 0; }
};

TEST(PageSeparator, EachKindOfContentLandsInItsLayer)
{
  const int W = 600, H = 500;
  Scan s(W, H);
  s.fill(GRect(300, 310, 280, 175), shade, BOX); // a shaded box
  text(s, GRect(20, 380, 260, 110), black, INK_BLACK, 1);
  text(s, GRect(20, 300, 260, 70), blue, INK_BLUE, 2);
  text(s, GRect(310, 330, 260, 140), red, INK_RED, 3); // red text in the box
  s.fill(GRect(20, 180, 560, 105), bar, BAR);
  text(s, GRect(40, 205, 520, 60), light, INK_INVERSE, 4);
  photo(s, GRect(20, 10, 260, 150), 5);
  halftone(s, GRect(320, 10, 260, 150));
  std::mt19937 rng(6);
  for (int i = 0; i < 15; i++) {
    // Lone specks on the paper between the regions.
    const int x = 300 + rng() % 280, y = 290 + rng() % 15;
    s.put(x, y, black, SPECK);
  }
  scan(s, 7);

  PageSeparator sep(300, 3, 12);
  sep.separate(*s.page);
  EXPECT_TRUE(sep.has_text()) << sep.reason();
  Counts counts[10];
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) {
      Counts &c = counts[s.kind[y][x]];
      c.total++;
      c.masked += (*sep.mask)[y][x] != 0;
    }
  for (Kind k : {INK_BLACK, INK_BLUE, INK_RED, INK_INVERSE})
    EXPECT_GT(counts[k].fraction(), 0.85) << "ink kind " << (int)k;
  for (Kind k : {PAPER, BAR, BOX})
    EXPECT_LT(counts[k].fraction(), 0.05) << "flat kind " << (int)k;
  for (Kind k : {PHOTO, HALFTONE, SPECK})
    EXPECT_LT(counts[k].fraction(), 0.02) << "picture kind " << (int)k;
  EXPECT_GT(sep.stats().picture_regions, 0);
  EXPECT_GT(sep.stats().inks, 2);

  // The colors of the foreground, where each ink is (cells of 12 pixels,
  // looked at in their middle), are those inks: no mixing, no halo colors.
  const struct {
    int x, y;
    GColor c;
  } probes[] = {{140, 440, black}, {140, 330, blue}, {440, 400, red}, {300, 235, light}};
  for (const auto &p : probes) {
    const GColor got = (*sep.fg)[p.y / 12][p.x / 12];
    EXPECT_NEAR(got.r, p.c.r, 40) << p.x << "," << p.y;
    EXPECT_NEAR(got.g, p.c.g, 40) << p.x << "," << p.y;
    EXPECT_NEAR(got.b, p.c.b, 40) << p.x << "," << p.y;
  }
  // The background keeps the paper, the box and the bar, and hides the cells
  // under the ink.
  const GPixmap &bg = *sep.bg;
  EXPECT_NEAR(bg[450 / 3][290 / 3].g, paper.g, 12);
  EXPECT_NEAR(bg[310 / 3][570 / 3].r, shade.r, 12);
  EXPECT_NEAR(bg[192 / 3][300 / 3].b, bar.b, 20);
  long hidden = 0;
  for (unsigned y = 0; y < sep.bghidden->rows(); y++)
    for (unsigned x = 0; x < sep.bghidden->columns(); x++)
      hidden += (*sep.bghidden)[y][x] != 0;
  EXPECT_GT(hidden, 200);
}

TEST(PageSeparator, OneInkIsOneColor)
{
  Scan s(300, 200);
  text(s, GRect(10, 10, 280, 180), black, INK_BLACK, 8);
  scan(s, 9);
  PageSeparator sep(300, 3, 12);
  sep.separate(*s.page);
  EXPECT_TRUE(sep.has_text());
  EXPECT_EQ(sep.stats().inks, 1);
  EXPECT_NEAR(sep.ink.r, black.r, 30);
  EXPECT_GT(sep.stats().coverage, 0.05);
}

TEST(PageSeparator, PicturesAndPaperAloneHaveNoText)
{
  Scan picture(400, 300);
  photo(picture, GRect(0, 0, 400, 300), 10);
  scan(picture, 11);
  Scan blank(400, 300);
  scan(blank, 12);
  for (Scan *s : {&picture, &blank}) {
    PageSeparator sep(300, 3, 12);
    sep.separate(*s->page);
    EXPECT_FALSE(sep.has_text()) << sep.reason();
    EXPECT_LT(sep.stats().kept, 3);
    // Asked for no layers of such a page: none, and the same findings.
    PageSeparator bare(300, 3, 12);
    bare.layers_without_text(false);
    bare.separate(*s->page);
    EXPECT_FALSE(bare.has_text());
    EXPECT_FALSE(bare.bg || bare.bghidden || bare.fg || bare.fghidden);
    EXPECT_EQ(bare.reason(), sep.reason());
    EXPECT_EQ(bare.stats().inks, sep.stats().inks);
    EXPECT_EQ(bare.stats().coverage, sep.stats().coverage);
    // Without ink the foreground is still defined: black, whatever the
    // memory held (it is coded when such a page is forced compound).
    ASSERT_TRUE(sep.fg);
    if (sep.stats().inks == 0) {
      EXPECT_EQ(sep.ink.r + sep.ink.g + sep.ink.b, 0);
      for (unsigned y = 0; y < sep.fg->rows(); y++)
        for (unsigned x = 0; x < sep.fg->columns(); x++)
          ASSERT_EQ((*sep.fg)[y][x].r + (*sep.fg)[y][x].g + (*sep.fg)[y][x].b, 0);
    }
  }
}

// Lines of two inks side by side, touching, as roads on a map: each keeps
// its color in the foreground (the analysis takes finer colors for them),
// unless the caller fixed the reduction. A mid tone near a share of the
// text's black (a sage line) stays itself, not a dark share of black (some
// of its cells take the pair's mean, as the component's color).
TEST(PageSeparator, TouchingInksKeepTheirColors)
{
  const GColor yellow = {40, 200, 235}, green = {60, 150, 40}, sage = {115, 159, 138};
  struct Case {
    GColor second;
    bool free;
    int part; // at most 1/part of an ink's pixels off
  } cases[] = {{green, true, 10}, {green, false, 10}, {sage, true, 4}};
  for (const Case &c : cases) {
    Scan s(600, 400);
    text(s, GRect(20, 300, 560, 90), black, INK_BLACK, 30);
    for (int k = 0; k < 6; k++)
      for (int x = 0; x < 600; x++) {
        const int y = 30 + 42 * k + (int)(8 * std::sin(x / 40.0));
        for (int t = 0; t < 6; t++) {
          // The middle rows of each line are probed (kinds as markers).
          s.put(x, y + t, yellow, t == 2 || t == 3 ? INK_BLUE : INK_BLACK);
          s.put(x, y + 6 + t, c.second, t == 2 || t == 3 ? INK_RED : INK_BLACK);
        }
      }
    scan(s, 31);
    PageSeparator sep(300, 3, 12);
    sep.choose_fgreduce(c.free);
    sep.separate(*s.page);
    ASSERT_TRUE(sep.has_text()) << sep.reason();
    const int red = sep.fg_reduction();
    EXPECT_EQ(red < 12, c.free);
    if (!c.free)
      continue;
    long off[2] = {0, 0}, n[2] = {0, 0};
    for (int y = 0; y < 290; y++)
      for (int x = 0; x < 600; x++) {
        const int k = s.kind[y][x] == INK_BLUE ? 0 : s.kind[y][x] == INK_RED ? 1 : -1;
        if (k < 0 || !(*sep.mask)[y][x])
          continue;
        const GColor &want = k ? c.second : yellow, &got = (*sep.fg)[y / red][x / red];
        n[k]++;
        off[k] += std::max({std::abs(got.r - want.r), std::abs(got.g - want.g), std::abs(got.b - want.b)}) > 50;
      }
    for (int k = 0; k < 2; k++) {
      ASSERT_GT(n[k], 5000);
      EXPECT_LT(off[k] * c.part, n[k]) << "ink " << k << ": " << off[k] << " of " << n[k] << " off";
    }
  }
}

// Dark blobs of random sizes: on a photograph they are its details (eyes,
// folds, shadows) and must not make it a compound page; the same blobs in
// rows on paper are type.
TEST(PageSeparator, OnlyRowsOfInkMakeText)
{
  for (bool rows : {false, true}) {
    Scan s(600, 480);
    if (!rows)
      // A soft photograph: gradients, no grain to mark it as a picture.
      for (int y = 0; y < 480; y++)
        for (int x = 0; x < 600; x++)
          s.put(x, y, rgb(150 + x / 8, 120 + y / 6, 100 + (x + y) / 12), PHOTO);
    std::mt19937 rng(21);
    for (int k = 0; k < 120; k++) {
      int x, y, rw, rh;
      if (rows) {
        rw = 10 + rng() % 6, rh = 20 + rng() % 4;
        x = 20 + (k % 20) * 28, y = 30 + (k / 20) * 70;
      } else {
        rw = 4 + rng() % 30, rh = 4 + rng() % 30;
        x = rng() % (600 - rw), y = rng() % (480 - rh);
      }
      for (int yy = y; yy < y + rh; yy++)
        for (int xx = x; xx < x + rw; xx++)
          if ((xx - x - rw / 2) * (xx - x - rw / 2) * rh * rh + (yy - y - rh / 2) * (yy - y - rh / 2) * rw * rw <=
              rw * rw * rh * rh / 4)
            s.put(xx, yy, rgb(20, 15, 10), INK_BLACK);
    }
    scan(s, 22);
    PageSeparator sep(300, 3, 12);
    sep.separate(*s.page);
    EXPECT_EQ(sep.has_text(), rows) << sep.reason();
    if (rows) {
      EXPECT_GE(sep.stats().in_lines, 100) << sep.reason();
    }
  }
}

// Under 200 dpi the background keeps every pixel: the mask takes the
// strokes' cores and leaves their blurred rims to the background, which
// hides only what the mask covers; at a coarser background the mask takes
// the whole stroke and the background hides its rims too.
TEST(PageSeparator, SoftEdgesLeaveTheRimsToTheBackground)
{
  Scan s(600, 300);
  text(s, GRect(10, 10, 580, 280), black, INK_BLACK, 40);
  scan(s, 41);
  PageSeparator hard(100, 2, 12), soft(100, 1, 12);
  hard.separate(*s.page);
  soft.separate(*s.page);
  ASSERT_TRUE(soft.has_text()) << soft.reason();
  EXPECT_FALSE(hard.stats().soft_edges);
  EXPECT_TRUE(soft.stats().soft_edges);
  long core = 0, whole = 0, outside = 0, hidden = 0, rims = 0, rims_kept = 0;
  for (int y = 0; y < 300; y++)
    for (int x = 0; x < 600; x++) {
      const bool in = (*soft.mask)[y][x] != 0;
      core += in;
      whole += (*hard.mask)[y][x] != 0;
      outside += in && !(*hard.mask)[y][x];
      hidden += (*soft.bghidden)[y][x] != 0;
      EXPECT_EQ((*soft.bghidden)[y][x] != 0, in) << x << "," << y;
      bool next_to_ink = false;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
          next_to_ink = next_to_ink || (y + dy >= 0 && y + dy < 300 && x + dx >= 0 && x + dx < 600 &&
                                        (*soft.mask)[y + dy][x + dx]);
      if (!in && next_to_ink) {
        // A rim: the background holds the scan itself there.
        rims++;
        const GColor &b = (*soft.bg)[y][x], &p = (*s.page)[y][x];
        rims_kept += b.r == p.r && b.g == p.g && b.b == p.b;
      }
    }
  EXPECT_EQ(outside, 0);
  EXPECT_GT(core * 2, whole);
  EXPECT_EQ(hidden, core);
  EXPECT_GT(rims, 0);
  EXPECT_EQ(rims_kept, rims);
}

// At 300 dpi the background's own reduction (2) keeps the rims too, and the
// mask takes the whole strokes; a coarser one (3) hides the rims with the
// strokes. A cell is hidden with soft edges only when the mask covers it all.
TEST(PageSeparator, SoftEdgesAtTheBackgroundsOwnReduction)
{
  ASSERT_EQ(PageSeparator::background_reduction(300), 2);
  Scan s(600, 300);
  text(s, GRect(10, 10, 580, 280), black, INK_BLACK, 40);
  scan(s, 41);
  PageSeparator hard(300, 3, 12), soft(300, 2, 12);
  hard.separate(*s.page);
  soft.separate(*s.page);
  ASSERT_TRUE(soft.has_text()) << soft.reason();
  EXPECT_FALSE(hard.stats().soft_edges);
  EXPECT_TRUE(soft.stats().soft_edges);
  long differ = 0, ink = 0;
  for (int y = 0; y < 300; y++)
    for (int x = 0; x < 600; x++) {
      differ += (*soft.mask)[y][x] != (*hard.mask)[y][x];
      ink += (*soft.mask)[y][x] != 0;
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(ink, 0);
  long hidden_soft = 0, hidden_hard = 0;
  for (int sy = 0; sy < 150; sy++)
    for (int sx = 0; sx < 300; sx++) {
      bool all = true;
      for (int y = 2 * sy; y < 2 * sy + 2; y++)
        for (int x = 2 * sx; x < 2 * sx + 2; x++)
          all = all && (*soft.mask)[y][x];
      EXPECT_EQ((*soft.bghidden)[sy][sx] != 0, all) << sx << "," << sy;
      hidden_soft += all;
    }
  for (int sy = 0; sy < 100; sy++)
    for (int sx = 0; sx < 200; sx++)
      hidden_hard += (*hard.bghidden)[sy][sx] != 0;
  // In pixels of the page: the hard edges hide the rims as well.
  EXPECT_GT(hidden_hard * 9, hidden_soft * 4 * 2);
}

// The stages one by one, on small grids and pages.
using namespace separation;

bool same(const GColor &a, const GColor &b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// The fill's order decides which island or region a cell joins first: depth
// first, neighbours offered left, right, below, above; a stop leaves the
// untaken cells on the stack; taken cells are never offered twice.
TEST(SeparationStages, FloodFillOrderAndStop)
{
  // 4 x 3 cells, the right column closed.
  const int w = 4, h = 3;
  for (const int stop : {0, 3}) {
    std::vector<char> taken(w * h, 0);
    std::vector<int> order, stack;
    taken[5] = 1;
    const bool whole = flood_fill(
        w, h, 5, stack,
        [&](int, int j) {
          if (taken[j] || j % w == 3)
            return false;
          taken[j] = 1;
          return true;
        },
        [&](int i) {
          order.push_back(i);
          return stop == 0 || (int)order.size() < stop;
        });
    if (stop == 0) {
      EXPECT_TRUE(whole);
      EXPECT_EQ(order, (std::vector<int>{5, 9, 10, 8, 1, 2, 0, 6, 4}));
    } else {
      EXPECT_FALSE(whole);
      EXPECT_EQ(order, (std::vector<int>{5, 9, 10}));
      EXPECT_EQ(stack, (std::vector<int>{4, 6, 1, 8}));
    }
  }
}

// Empty cells take the color of the nearest filled one (ties: the one met
// first), so that the decoder's interpolation brings no other ink to an
// ink's edge; filled cells keep theirs.
TEST(SeparationStages, FillFromNearest)
{
  const GColor white = GColor::WHITE;
  GPixmap layer(3, 5, &white);
  std::vector<char> filled(15, 0);
  layer[0][0] = red, filled[0] = 1;
  layer[2][4] = blue, filled[14] = 1;
  fill_from_nearest(layer, filled);
  const char *want[3] = {"RRRRB", "RRRBB", "RRBBB"};
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++)
      EXPECT_TRUE(same(layer[y][x], want[y][x] == 'R' ? red : blue)) << x << "," << y;
}

// Islands (the middles of thick strokes, where the median saw ink) take the
// paper around them; patches at the border, larger than the limit, or
// between two backgrounds keep their own. Larger ones up to the solid size
// fill only when far darker than the paper and inside line art (a solid of
// a drawing, not a tinted box or a dark box on paper), whatever the shades
// of the ring around.
TEST(SeparationStages, IslandsTakeThePaperAround)
{
  struct Case {
    GRect patch;
    int limit, solid;
    GColor color;
    bool two_backgrounds, shaded_ring, in_art;
    bool filled;
  } cases[] = {
      {GRect(5, 5, 3, 3), 9, 0, bar, false, false, false, true},    // inside: filled
      {GRect(5, 5, 3, 3), 8, 0, bar, false, false, false, false},   // larger than the limit
      {GRect(0, 5, 3, 3), 9, 0, bar, false, false, false, false},   // at the border
      {GRect(5, 5, 3, 3), 9, 0, bar, true, false, false, false},    // where two backgrounds meet
      {GRect(3, 3, 8, 6), 9, 8, bar, false, true, true, true},      // a large solid in a drawing
      {GRect(3, 3, 8, 6), 9, 8, bar, false, true, false, false},    //   on plain paper
      {GRect(3, 3, 8, 6), 9, 7, bar, false, true, true, false},     // wider than the solid size
      {GRect(3, 3, 8, 6), 9, 8, shade, false, false, true, false},  // a large tinted patch
  };
  for (const Case &c : cases) {
    Grid<GColor> g;
    g.init(16, 16, paper);
    if (c.two_backgrounds)
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 7; x++)
          g.at(x, y) = shade;
    for (int y = c.patch.ymin; y < c.patch.ymax; y++)
      for (int x = c.patch.xmin; x < c.patch.xmax; x++)
        g.at(x, y) = c.color;
    if (c.shaded_ring) // the median's gray along one side
      for (int x = c.patch.xmin; x < c.patch.xmax; x++)
        g.at(x, c.patch.ymax) = rgb(170, 175, 180);
    const std::vector<char> art(16 * 16, c.in_art);
    fill_islands(g, c.limit, Tuning(), c.solid, 36, &art);
    EXPECT_EQ(same(g.at(c.patch.xmin + 1, c.patch.ymin + 1), c.color), !c.filled)
        << c.patch.xmin << " " << c.limit << " " << c.solid << " " << c.two_backgrounds;
  }
}

// Line art: where fine hatching covers the whole median window, the paper
// behind it is still the page's paper, so that every line is ink; a solid
// beside it too. Inside a flat dark bar the bar stays the background.
TEST(SeparationStages, PaperBehindHatching)
{
  Scan s(480, 400);
  for (int y = 40; y < 360; y++)
    for (int x = 20; x < 300; x++)
      if (y % 6 < 2 || (x < 160 && (x + y) % 7 < 2)) // hatched, cross-hatched at the left
        s.put(x, y, black, INK_BLACK);
  for (int y = 60; y < 180; y++) // a solid triangle on the hatching
    for (int x = 160; x < 160 + (y - 60); x++)
      s.put(x, y, black, INK_BLACK);
  s.fill(GRect(330, 40, 130, 320), bar, BAR);
  scan(s, 12);
  Analysis a(480, 400, 300);
  sample_cells(*s.page, a);
  estimate_paper(a);
  for (const int x : {40, 100, 240, 280})
    for (const int y : {80, 200, 320})
      EXPECT_LE(distance(a.paper.at(x / a.cs, y / a.cs), paper), 12) << x << "," << y;
  EXPECT_LE(distance(a.paper.at(185 / a.cs, 150 / a.cs), paper), 40); // the triangle
  EXPECT_LE(distance(a.paper.at(395 / a.cs, 200 / a.cs), bar), 12);
  measure_contrast(*s.page, a);
  find_ink(*s.page, a);
  find_picture_regions(a);
  classify_components(a);
  EXPECT_EQ(a.st.picture_regions, 0);
  long lines = 0, masked = 0;
  for (int y = 40; y < 360; y++)
    for (int x = 20; x < 300; x++)
      if (y % 6 == 0 || y % 6 == 1) {
        lines++;
        masked += (*a.ink)[y][x] != 0;
      }
  EXPECT_GT(masked, lines * 9 / 10);
  EXPECT_GT(a.kept_pixels, lines * 9 / 10);
  // Between the lines the background shows the shade there, though the
  // halo of the lines covers it all.
  color_components(*s.page, a);
  GP<GPixmap> bg;
  GP<GBitmap> bghidden;
  make_background(*s.page, a, 3, bg, bghidden);
  long cells = 0, hidden = 0;
  for (int y = 250 / 3; y < 350 / 3; y++)
    for (int x = 180 / 3; x < 290 / 3; x++) {
      cells++;
      hidden += (*bghidden)[y][x] != 0;
    }
  EXPECT_LT(hidden, cells / 2);
}

// Paper: a bold stroke wider than the median window still has the paper
// behind it (no hole in its middle), and the noise sets the departures.
TEST(SeparationStages, PaperBehindBoldStrokesAndNoise)
{
  Scan s(240, 240);
  s.fill(GRect(80, 80, 60, 60), black, INK_BLACK);
  Analysis a(240, 240, 300);
  sample_cells(*s.page, a);
  EXPECT_EQ(a.noise, 0);
  EXPECT_EQ(a.tlow, a.t.paper_max);
  EXPECT_EQ(a.tmin, a.t.ink_min);
  EXPECT_EQ(a.plane[0].at(27, 27), black.r); // the stroke's middle cell
  estimate_paper(a);
  EXPECT_TRUE(same(a.paper.at(27, 27), paper));
  measure_contrast(*s.page, a);
  find_ink(*s.page, a);
  ASSERT_EQ(a.found.comps.size(), 1u);
  EXPECT_EQ(a.found.comps[0].pixels, 60 * 60);

  Scan noisy(240, 240);
  scan(noisy, 3);
  Analysis b(240, 240, 300);
  sample_cells(*noisy.page, b);
  EXPECT_GT(b.noise, 0);
}

// Picture regions: a grainy photograph and a halftone make one region each,
// the type beside them none.
TEST(SeparationStages, PictureRegions)
{
  Scan s(640, 320);
  photo(s, GRect(20, 60, 200, 200), 9);
  halftone(s, GRect(420, 60, 200, 200));
  text(s, GRect(240, 20, 160, 280), black, INK_BLACK, 10);
  scan(s, 11);
  Analysis a(640, 320, 300);
  sample_cells(*s.page, a);
  estimate_paper(a);
  measure_contrast(*s.page, a);
  find_ink(*s.page, a);
  find_picture_regions(a);
  EXPECT_EQ(a.st.picture_regions, 2);
  const int photo_region = a.region.at(120 / a.block, 160 / a.block);
  const int halftone_region = a.region.at(520 / a.block, 160 / a.block);
  EXPECT_GE(photo_region, 0);
  EXPECT_GE(halftone_region, 0);
  EXPECT_NE(photo_region, halftone_region);
  EXPECT_LT(a.region.at(320 / a.block, 160 / a.block), 0);
  // The pictures, and at most a ring of blocks around each.
  EXPECT_GE(a.st.picture_area, 2 * 190.0 * 190 / (640 * 320));
  EXPECT_LE(a.st.picture_area, 2 * 264.0 * 264 / (640 * 320));
}

// Where the local paper estimate went wrong (a gap between a bar and a box,
// narrower than the median's window, takes a gray of both), the page's own
// paper seen there is no picture's shade (no mid tones for the picture
// regions), and ink there is still ink.
TEST(SeparationStages, PaperUnderAWrongEstimateIsNoShade)
{
  Scan s(400, 300);
  text(s, GRect(40, 100, 320, 60), black, INK_BLACK, 17);
  scan(s, 18);
  long right_mid = 0;
  for (bool wrong : {false, true}) {
    Analysis a(400, 300, 300);
    sample_cells(*s.page, a);
    estimate_paper(a);
    const GColor gray = rgb(paper.r - 14, paper.g - 12, paper.b - 10);
    if (wrong)
      for (int cy = 20; cy < 45; cy++)
        for (int cx = 5; cx < 95; cx++)
          a.paper.at(cx, cy) = gray;
    measure_contrast(*s.page, a);
    find_ink(*s.page, a);
    long mid = 0, ink = 0;
    for (int cy = 20; cy < 45; cy++)
      for (int cx = 5; cx < 95; cx++)
        mid += a.mid.at(cx, cy), ink += a.inked.at(cx, cy);
    // The mid tones are the text's rims, as under the right estimate.
    if (!wrong)
      right_mid = mid;
    EXPECT_LT(mid, 2 * right_mid) << wrong;
    EXPECT_GT(ink, 1000) << wrong;
  }
}

// Classification: specks are dropped, rows of type kept and counted in
// rows; one ink.
TEST(SeparationStages, ClassifyComponents)
{
  Scan s(600, 300);
  text(s, GRect(20, 150, 560, 100), black, INK_BLACK, 5);
  for (int k = 0; k < 6; k++)
    s.fill(GRect(60 + 80 * k, 40, 1 + k % 2, 2), black, SPECK);
  Analysis a(600, 300, 300);
  sample_cells(*s.page, a);
  estimate_paper(a);
  measure_contrast(*s.page, a);
  find_ink(*s.page, a);
  find_picture_regions(a);
  classify_components(a);
  EXPECT_EQ(a.st.picture_regions, 0);
  EXPECT_EQ(a.st.specks, 6);
  EXPECT_EQ(a.st.kept, a.st.components - 6);
  EXPECT_GE(a.st.kept, 40);
  EXPECT_EQ(a.st.in_lines, a.st.kept);
  color_components(*s.page, a);
  gather_inks(a);
  EXPECT_EQ(a.st.inks, 1);
  EXPECT_TRUE(same(a.ink_color, black));
}

// The foreground of two inks at the default reduction: each cell the color
// of the component with most pixels in it, the empty cells their nearest.
TEST(SeparationStages, ForegroundOfTwoInks)
{
  Scan s(480, 240);
  text(s, GRect(10, 10, 220, 220), red, INK_RED, 7);
  text(s, GRect(250, 10, 220, 220), blue, INK_BLUE, 8);
  Analysis a(480, 240, 300);
  sample_cells(*s.page, a);
  estimate_paper(a);
  measure_contrast(*s.page, a);
  find_ink(*s.page, a);
  find_picture_regions(a);
  classify_components(a);
  color_components(*s.page, a);
  gather_inks(a);
  ASSERT_EQ(a.st.inks, 2);
  int fgred = 12;
  GP<GPixmap> fg;
  GP<GBitmap> fghidden;
  make_foreground(*s.page, a, fgred, false, fg, fghidden);
  EXPECT_EQ(fgred, 12);
  EXPECT_FALSE(fghidden);
  ASSERT_EQ(fg->columns(), 40u);
  for (int y = 0; y < (int)fg->rows(); y++) {
    EXPECT_TRUE(same((*fg)[y][2], red)) << y;
    EXPECT_TRUE(same((*fg)[y][37], blue)) << y;
  }
}

// A drawing of two inks in one component (a chart's lines that cross, or
// touch its axis), and a small component of two (a word touching a colored
// rule): each cell takes the shade of its own ink, not the component's mean.
TEST(SeparationStages, ForegroundOfADrawing)
{
  Scan s(480, 240);
  for (int x = 20; x < 460; x++)
    for (int w = 0; w < 3; w++) {
      s.put(x, 40 + (x - 20) * 160 / 440 + w, red, INK_RED);   // rising
      s.put(x, 200 - (x - 20) * 160 / 440 + w, blue, INK_BLUE); // falling
    }
  s.fill(GRect(24, 150, 48, 4), red, INK_RED); // a short red bar and a blue one, touching
  s.fill(GRect(72, 150, 48, 4), blue, INK_BLUE);
  text(s, GRect(10, 206, 460, 32), black, INK_BLACK, 13);
  Analysis a(480, 240, 300);
  sample_cells(*s.page, a);
  estimate_paper(a);
  measure_contrast(*s.page, a);
  find_ink(*s.page, a);
  find_picture_regions(a);
  classify_components(a);
  color_components(*s.page, a);
  gather_inks(a);
  ASSERT_GT(a.st.inks, 1);
  int fgred = 12;
  GP<GPixmap> fg;
  GP<GBitmap> fghidden;
  make_foreground(*s.page, a, fgred, false, fg, fghidden);
  ASSERT_EQ(fgred, 12);
  for (const int x : {40, 120, 360, 440}) {
    const int fx = x / 12;
    EXPECT_LE(distance((*fg)[(41 + (x - 20) * 160 / 440) / 12][fx], red), 8) << x;
    EXPECT_LE(distance((*fg)[(201 - (x - 20) * 160 / 440) / 12][fx], blue), 8) << x;
  }
  EXPECT_LE(distance((*fg)[151 / 12][36 / 12], red), 8);
  EXPECT_LE(distance((*fg)[151 / 12][108 / 12], blue), 8);
}

// Per cell its middle and its light pixel by luminance (ties in the order
// of the cell's pixels, bottom row first), and the noise: the spread of
// rank 1/5; for cells of 2 x 2 to 9 x 9 pixels and the clipped ones at the
// page's edges.
TEST(SeparationStages, CellSamplesByRank)
{
  // Pairs of colors of one luminance: (200, 50, 90) and (50, 127, 90).
  const GColor palette[] = {rgb(200, 50, 90), rgb(50, 127, 90), rgb(10, 20, 30), rgb(250, 240, 230),
                            rgb(120, 120, 120), rgb(30, 90, 200), rgb(180, 82, 200), rgb(128, 128, 128)};
  std::mt19937 rng(21);
  const int W = 37, H = 23;
  GPixmap page(H, W);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      page[y][x] = palette[rng() % 8];
  for (const int dpi : {150, 300, 600, 700}) {
    Analysis a(W, H, dpi);
    sample_cells(page, a);
    std::vector<int> spreads;
    for (int cy = 0; cy < a.ch; cy++)
      for (int cx = 0; cx < a.cw; cx++) {
        std::vector<std::pair<int, int>> keys; // luminance, place
        std::vector<GColor> px;
        for (int y = cy * a.cs; y < std::min(H, cy * a.cs + a.cs); y++)
          for (int x = cx * a.cs; x < std::min(W, cx * a.cs + a.cs); x++) {
            const GColor &c = page[y][x];
            keys.push_back({c.r * 77 + c.g * 150 + c.b * 29, (int)px.size()});
            px.push_back(c);
          }
        std::sort(keys.begin(), keys.end());
        const size_t n = keys.size(), half = n / 2, high = std::max(half, n * Tuning().light_rank / 8);
        const GColor m = px[keys[half].second], l = px[keys[high].second];
        EXPECT_TRUE(m.r == a.plane[0].at(cx, cy) && m.g == a.plane[1].at(cx, cy) && m.b == a.plane[2].at(cx, cy))
            << dpi << " " << cx << "," << cy;
        EXPECT_TRUE(l.r == a.light[0].at(cx, cy) && l.g == a.light[1].at(cx, cy) && l.b == a.light[2].at(cx, cy))
            << dpi << " " << cx << "," << cy;
        int dev = 0;
        for (const GColor &p : px)
          dev += std::abs(p.g - m.g);
        spreads.push_back((2 * dev + (int)n / 2) / (int)n);
      }
    std::sort(spreads.begin(), spreads.end());
    EXPECT_EQ(a.noise, spreads[spreads.size() / Tuning().quiet_part]) << dpi;
  }
}

// Windows clipped at the borders (grids narrower and shorter than the
// window too), against a sort of each window: every cell, the cells of a
// sparse mask (the window slides over short gaps, is made afresh past long
// ones), and whether the value reaches a level.
TEST(SeparationStages, RankFiltersByWindow)
{
  std::mt19937 rng(5);
  struct Case {
    int w, h, r, num, den;
  } cases[] = {{40, 31, 6, 1, 2}, {40, 31, 6, 3, 4}, {17, 12, 6, 1, 2}, {5, 9, 6, 1, 2}, {23, 2, 3, 3, 4},
               {1, 1, 2, 1, 2}};
  for (const Case &c : cases) {
    Grid<unsigned char> in;
    in.init(c.w, c.h);
    for (unsigned char &v : in.v) // few values, so that ranks tie
      v = (unsigned char)(rng() % 3 ? 100 + rng() % 4 : rng() % 256);
    std::vector<unsigned char> need(in.v.size());
    for (size_t i = 0; i < need.size(); i++)
      need[i] = (i / 3) % 7 == 0 || (i / 11) % 5 == 2;
    Grid<unsigned char> all, some;
    rank_filter(in, c.r, c.num, c.den, all);
    rank_filter(in, c.r, c.num, c.den, some, &need);
    for (const int level : {0, 101, 102, 200, 256}) {
      std::vector<unsigned char> reaches;
      rank_reaches(in, c.r, c.num, c.den, level, reaches);
      for (int y = 0; y < c.h; y++)
        for (int x = 0; x < c.w; x++) {
          std::vector<int> win;
          for (int yy = std::max(0, y - c.r); yy <= std::min(c.h - 1, y + c.r); yy++)
            for (int xx = std::max(0, x - c.r); xx <= std::min(c.w - 1, x + c.r); xx++)
              win.push_back(in.at(xx, yy));
          std::sort(win.begin(), win.end());
          const int v = win[(win.size() * c.num + c.den - 1) / c.den - 1];
          const size_t i = (size_t)y * c.w + x;
          ASSERT_EQ(v, all.at(x, y)) << c.w << "x" << c.h << " " << x << "," << y;
          ASSERT_EQ(need[i] ? v : 0, some.at(x, y)) << c.w << "x" << c.h << " " << x << "," << y;
          ASSERT_EQ(v >= level, reaches[i] != 0) << c.w << "x" << c.h << " " << x << "," << y << " " << level;
        }
    }
  }
}

// The background leaves out the ink grown by r pixels (a square, r =
// dpi/150, at least 1): a cell takes the mean of its other pixels, and one
// wholly under the grown ink is hidden (white), unless it lies in line
// art, where it takes the pixels under the halo but off the ink. Ink at
// and r pixels off the borders, reductions that do not divide the page.
TEST(SeparationStages, BackgroundAroundTheHalo)
{
  const GColor ink = {10, 10, 10}, halo = {90, 140, 190};
  struct Case {
    int dpi, red;
    GRect dot; // the ink
    bool art;
  } cases[] = {
      {300, 3, GRect(20, 17, 2, 3), false}, {300, 1, GRect(20, 17, 1, 1), false},
      {150, 2, GRect(0, 0, 3, 2), false},   {600, 3, GRect(38, 27, 3, 3), false},
      {300, 4, GRect(36, 26, 5, 5), false}, {300, 2, GRect(38, 28, 1, 1), false},
      {300, 3, GRect(18, 15, 6, 6), true},
  };
  const int W = 41, H = 31;
  for (const Case &c : cases) {
    const int r = std::max(1, c.dpi / 150);
    auto under = [&](int x, int y) { return c.dot.contains(x, y); };
    auto grown = [&](int x, int y) {
      return x >= c.dot.xmin - r && x < c.dot.xmax + r && y >= c.dot.ymin - r && y < c.dot.ymax + r;
    };
    GPixmap page(H, W, &paper);
    Analysis a(W, H, c.dpi);
    a.mask = new GBitmap(H, W);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) {
        if (under(x, y)) {
          page[y][x] = ink;
          (*a.mask)[y][x] = 1;
        } else if (grown(x, y)) {
          page[y][x] = halo;
        }
      }
    if (c.art)
      a.art.assign((size_t)a.cw * a.ch, 1);
    GP<GPixmap> bg;
    GP<GBitmap> hidden;
    make_background(page, a, c.red, bg, hidden);
    const int sw = (W + c.red - 1) / c.red, sh = (H + c.red - 1) / c.red;
    ASSERT_EQ((int)bg->columns(), sw);
    ASSERT_EQ((int)bg->rows(), sh);
    for (int sy = 0; sy < sh; sy++)
      for (int sx = 0; sx < sw; sx++) {
        bool all = true, gap = false;
        for (int y = sy * c.red; y < std::min(H, sy * c.red + c.red); y++)
          for (int x = sx * c.red; x < std::min(W, sx * c.red + c.red); x++) {
            all = all && grown(x, y);
            gap = gap || (grown(x, y) && !under(x, y));
          }
        const bool hide = all && !(c.art && gap);
        const GColor want = !all ? paper : hide ? GColor::WHITE : halo;
        EXPECT_EQ((*hidden)[sy][sx] != 0, hide) << c.dpi << " " << c.red << " " << sx << "," << sy;
        EXPECT_TRUE(same((*bg)[sy][sx], want)) << c.dpi << " " << c.red << " " << sx << "," << sy;
      }
  }
}

// The decision and its reason, from the counts.
TEST(SeparationStages, Decide)
{
  struct Case {
    int components, kept, in_lines, line_art;
    double picture_area;
    bool text;
    const char *why;
  } cases[] = {
      {0, 0, 0, 0, 0, false, "nothing but paper"},
      {5, 2, 0, 0, 0, false, "no text found"},
      {60, 40, 40, 0, 0.6, false, "pictures cover 60% of the page and hold 40 text components"},
      {60, 60, 15, 7, 0, false, "no rows of text: 15 of 60 components in rows, 7 lines drawn"},
      {60, 60, 15, 8, 0, true, "60 text components cover 1.0% of the page"},
      {600, 600, 100, 0, 0, false, "no rows of text: 100 of 600 components in rows, 0 lines drawn"},
      {600, 600, 120, 0, 0, true, "600 text components cover 1.0% of the page"},
  };
  for (const Case &c : cases) {
    SeparationStats st;
    st.components = c.components, st.kept = c.kept, st.in_lines = c.in_lines;
    st.line_art = c.line_art, st.picture_area = c.picture_area, st.coverage = 0.01;
    std::string why;
    EXPECT_EQ(decide(st, Tuning(), why), c.text) << c.why;
    EXPECT_EQ(why, c.why);
  }
}

} // namespace
