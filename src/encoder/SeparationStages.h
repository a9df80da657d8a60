// The stages of PageSeparator's analysis and the state they share, open to
// tests: each stage reads what the earlier ones left in an Analysis and adds
// its own part.
#ifndef LUMO_SEPARATIONSTAGES_H
#define LUMO_SEPARATIONSTAGES_H

#include <string>
#include <vector>

#include "encoder/BitmapComponents.h"
#include "encoder/PageSeparator.h"
#include "image/GBitmap.h"
#include "image/GPixmap.h"
#include "core/GSmartPointer.h"

namespace separation {

using Component = BitmapComponents::Component;
using Run = BitmapComponents::Run;

// A map of w x h cells, row 0 at the bottom like the page.
template <class T> struct Grid {
  int w = 0, h = 0;
  std::vector<T> v;
  void init(int width, int height, T fill = T())
  {
    w = width;
    h = height;
    v.assign((size_t)w * h, fill);
  }
  T &at(int x, int y) { return v[(size_t)y * w + x]; }
  const T &at(int x, int y) const { return v[(size_t)y * w + x]; }
};

// Colors gathered with weights.
struct Cluster {
  double r, g, b;
  long long n;
  GColor color() const;
};

// The largest difference of two colors in one channel.
int distance(const GColor &a, const GColor &b);
// How far c is from the nearest share of ink over paper (the segment from
// paper to ink, from a third of the way on).
int share_distance(const GColor &c, const GColor &paper, const GColor &ink);

// Depth-first fill of a w x h grid from start (which the caller has taken):
// pops a cell, calls visit(i), then offers its neighbours left, right,
// below and above to take(i, j), which marks and accepts them. Stops with
// the untaken rest on stack (and returns false) when visit says so.
template <class Take, class Visit>
bool flood_fill(int w, int h, int start, std::vector<int> &stack, Take take, Visit visit)
{
  stack.clear();
  stack.push_back(start);
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    const bool more = visit(i);
    const int x = i % w, y = i / w;
    const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
    for (int k = 0; k < 4; k++) {
      if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h)
        continue;
      const int j = ny[k] * w + nx[k];
      if (take(i, j))
        stack.push_back(j);
    }
    if (!more)
      return false;
  }
  return true;
}

// Cells not marked in filled take the color of the nearest marked cell (by
// steps left, right, below, above; ties to the earlier cell).
void fill_from_nearest(GPixmap &layer, std::vector<char> filled);

// Running median of one plane over windows of (2r+1)^2 cells.
void median_filter(const Grid<unsigned char> &in, int r, Grid<unsigned char> &out);
// Patches of at most cells cells of one background inside another take the
// background around them.
void fill_islands(Grid<GColor> &paper, int cells);
// Components that stand in rows of text.
std::vector<char> in_text_lines(const std::vector<Component> &comps, const std::vector<char> &keep,
                                int dpi);

// What the stages find, in the order they find it.
struct Analysis {
  Analysis(int width, int height, int dpi);
  int W, H, dpi;
  int cs, cw, ch;        // cells: pixels across, cells across and up
  int bs, bw, bh, block; // blocks: cells across, blocks across and up, pixels across

  // Paper: per cell its middle pixel by luminance (plane r, g, b), the
  // scanner's noise and the departures judged by it, the local background.
  Grid<unsigned char> plane[3];
  int noise = 0, tlow = 0, tmin = 0;
  Grid<GColor> paper;
  // Ink: per cell the largest departure nearby, the pixels between paper
  // and ink, the ink pixels; all ink found, and its components.
  Grid<int> contrast, mid, inked;
  GP<GBitmap> ink;
  BitmapComponents found;
  // Per block: its picture region, or negative.
  Grid<int> region;
  // Components kept in the mask, and their pixels.
  std::vector<char> keep;
  long long kept_pixels = 0;
  // The mask of the kept components; per component its ink's color and
  // weight; the inks.
  GP<GBitmap> mask;
  std::vector<GColor> color;
  std::vector<long long> weight;
  std::vector<Cluster> clusters;
  GColor ink_color = GColor::BLACK;
  SeparationStats st;
};

// The stages, in order.
void sample_cells(const GPixmap &page, Analysis &a);
void estimate_paper(Analysis &a);
void measure_contrast(const GPixmap &page, Analysis &a);
void find_ink(const GPixmap &page, Analysis &a);
void find_picture_regions(Analysis &a);
void classify_components(Analysis &a);
void color_components(const GPixmap &page, Analysis &a);
void gather_inks(Analysis &a);
// The foreground at reduction fgred, or finer when free and the inks meet;
// fgred becomes the one chosen.
void make_foreground(const GPixmap &page, Analysis &a, int &fgred, bool free, GP<GPixmap> &fg,
                     GP<GBitmap> &fghidden);
void make_background(const GPixmap &page, const Analysis &a, int bgred, GP<GPixmap> &bg,
                     GP<GBitmap> &bghidden);
// Whether the page is compound, and why.
bool decide(const SeparationStats &st, std::string &why);

} // namespace separation

#endif
