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

struct Tuning;

// Running median of one plane over windows of (2r+1)^2 cells.
void median_filter(const Grid<unsigned char> &in, int r, Grid<unsigned char> &out);
// The same with the value at num/den of each window's cells by rank
// (median: 1/2); with need, only at the cells it marks (the others 0).
void rank_filter(const Grid<unsigned char> &in, int r, int num, int den, Grid<unsigned char> &out,
                 const std::vector<unsigned char> *need = nullptr);
// out[i]: whether rank_filter's value at cell i reaches level.
void rank_reaches(const Grid<unsigned char> &in, int r, int num, int den, int level,
                  std::vector<unsigned char> &out);
// Patches of at most cells cells of one background inside another take the
// background around them; so do those up to solid cells across both ways
// that are darker than it by dark levels of luminance or more, inside line
// art (cells marked in art around).
void fill_islands(Grid<GColor> &paper, int cells, const Tuning &t, int solid = 0, int dark = 0,
                  const std::vector<char> *art = nullptr);
// Components that stand in rows of text.
std::vector<char> in_text_lines(const std::vector<Component> &comps, const std::vector<char> &keep,
                                int dpi, const Tuning &t);

// The thresholds of the analysis. Sizes in pixels are for the page's dpi
// (given as dpi divided by a number, so they scale); color differences are
// in levels of one channel (see distance).
struct Tuning {
  // Paper.
  int cell_dpi = 75;        // cells of dpi/cell_dpi pixels (4 at 300 dpi), rounded by
  int cell_round = 40;      //   cell_round dpi, at least 2
  int median_radius = 6;    // local background: median over 13 x 13 cells
  int quiet_part = 5;       // the flattest 1/quiet_part of the cells shows the noise
  int ink_min = 36;         // ink departs from paper by at least this,
  int ink_noise = 4;        //   and by this many times the noise
  int paper_max = 12;       // paper departs by no more than this,
  int paper_noise = 2;      //   or this many times the noise
  int light_rank = 7;       // the light pixel of a cell: at light_rank/8 by luminance
  // Line art: a window whose middle spread is art_busy percent of the ink
  // threshold, and whose light pixels (at art_rank/4 of it by rank) are
  // lighter than its middle by art_gap percent of the paper threshold and
  // within art_paper percent of it of the page's paper.
  int art_busy = 100;
  int art_rank = 3;
  int art_gap = 200;
  int art_paper = 250;
  int island_dpi = 3;       // islands: patches up to dpi/island_dpi pixels square,
  int island_alike = 16;    //   of cells this close to their neighbours,
  int island_ring = 75;     //   filled when this percent of the ring around agrees;
  int solid_island = 150;   //   up to this percent of dpi across when far darker (ink)
  int solid_drawn = 25;     //   and line art on this percent of the ring around
  // Ink.
  int contrast_radius = 1;  // contrast: the largest departure over 3 x 3 cells
  int edge_num = 9;         // ink departs by more than edge_num/edge_den
  int edge_den = 20;        //   of the contrast (the middle of a blurred edge)
  int soft_edge_num = 11;   // soft edges at a reduction of 1: only the cores of strokes,
                            //   past soft_edge_num/edge_den
  // Picture regions.
  int block_cells = 8;      // blocks of 8 x 8 cells
  int speck_dpi = 50;       // specks: at most dpi/speck_dpi pixels across (at least 2),
  int speck_pixels = 3;     //   at least this many pixels
  int near_ink = 2;         // mid tones within this many cells of ink are its edges
  int slope = 10;           // the background changes by this between cells
  int busy_far = 16;        // busy block: mid tones away from ink on 1/busy_far of it,
  int busy_specks = 10;     //   or this many specks,
  int busy_sloped = 50;     //   or a slope on more than this percent of its cells
  int grow_busy = 5;        // a block joins with this many busy blocks around,
  int grow_sloped = 2;      //   or one and a little picture: this many sloped cells,
  int grow_far = 64;        //   mid tones on 1/grow_far of it,
  int grow_specks = 3;      //   or this many specks
  int picture_busy = 4;     // a picture region holds this many busy blocks
  // Classification.
  int min_pixels = 5;       // fewer pixels (at 300 dpi, scaled by area; at least 2): a speck
  int picture_part = 50;    // more than this percent in picture regions: the picture's
  int solid_dpi = 2;        // solid: dpi/solid_dpi across both ways and filled
  int solid_fill = 70;      //   by more than this percent
  int line_dpi = 4;         // a line: dpi/line_dpi long and
  int line_ratio = 8;       //   this many times longer than wide, or filling
  int line_fill = 25;       //   less than this percent of its box
  int row_height_dpi = 60;  // rows of text: components dpi/row_height_dpi (at least
  int row_height_min = 4;   //   row_height_min) to
  int row_height_max = 2;   //   row_height_max * dpi high,
  int row_cell_dpi = 4;     //   looked up in cells of dpi/row_cell_dpi (at least 16),
  int row_cell_min = 16;
  int row_ratio_num = 5;    //   heights within row_ratio_num/row_ratio_den of each other,
  int row_ratio_den = 2;
  int row_gap = 2;          //   gaps up to row_gap heights (overlaps to a third),
  int row_members = 4;      //   this many in a row
  // Inks and their colors.
  int inner_min = 3;        // fewer inner pixels: the component's color from its edges,
  int far_num = 3;          //   those departing by far_num/far_den of the most
  int far_den = 4;
  int cluster = 32;         // colors closer than this are one ink
  int one_ink = 98;         // one ink when the heaviest holds this percent of the ink
  // Foreground.
  int drawing_dpi = 50;     // a drawing: a component this percent of dpi across both
                            //   ways; its cells take their own ink's shade, the mean
  int drawing_far = 2;      //   of pixels departing by drawing_far/far_den of the most
  int fine_dpi = 75;        // finer foreground: reduction dpi/fine_dpi, at least 2
  int snap = 24;            // a cell's color this close to an ink (or to a share of it,
                            //   in proportion to the share) is it
  int extra_cluster = 32;   // colors of cells no ink explains: closer than this, one ink
  int meet = 48;            // inks meet in a cell: this far apart, and not shares
  int meet_share = 24;      //   of each other within this,
  int meet_part = 10;       //   the others more than 1/meet_part of the cell's ink,
  int meet_cells = 12;      //   in this percent of the inked cells
  // Background.
  int halo_dpi = 150;       // ink grown by dpi/halo_dpi pixels (at least 1) is hidden,
                            //   unless the edges are soft (the rims are the background's)
  // Decision.
  int text_min = 3;         // compound with at least this many components,
  double picture_page = 0.5; // unless pictures cover more than this of the page
  int picture_text = 50;    //   with fewer components than this,
  int art_min = 8;          // or there are fewer lines drawn than this and
  int rows_min = 16;        //   fewer components in rows than this
  int rows_part = 5;        //   or than 1/rows_part of the components
};

// What the stages find, in the order they find it.
struct Analysis {
  Analysis(int width, int height, int dpi, const Tuning &tuning = Tuning());
  Tuning t;
  int W, H, dpi;
  // Soft edges: the background is fine enough to keep the blurred rims of
  // strokes, so it hides only what the mask covers. Where it keeps every
  // pixel (a reduction of 1) the mask takes only the strokes' cores: on a
  // low-resolution scan the rims are most of a stroke. At a coarser
  // background the mask takes the whole stroke.
  bool soft = false, cores = false;
  int cs, cw, ch;        // cells: pixels across, cells across and up
  int bs, bw, bh, block; // blocks: cells across, blocks across and up, pixels across

  // Paper: per cell its middle pixel by luminance (plane r, g, b), a light
  // pixel (light) and the spread around the middle, the scanner's noise and
  // the departures judged by it, the local background.
  Grid<unsigned char> plane[3], light[3], spread;
  int noise = 0, tlow = 0, tmin = 0;
  Grid<GColor> paper;
  // Per cell, whether it lies in line art (its paper taken from outside).
  std::vector<char> art;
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
// fgred becomes the one chosen. Without layer, only the inks are counted
// (st.inks) and fg stays null.
void make_foreground(const GPixmap &page, Analysis &a, int &fgred, bool free, GP<GPixmap> &fg,
                     GP<GBitmap> &fghidden, bool layer = true);
void make_background(const GPixmap &page, const Analysis &a, int bgred, GP<GPixmap> &bg,
                     GP<GBitmap> &bghidden);
// Whether the page is compound, and why.
bool decide(const SeparationStats &st, const Tuning &t, std::string &why);

} // namespace separation

#endif
