// The 8-connected black components of a bilevel page, held as runs: the
// pieces the mask coder stores as shapes and places as blits.
#ifndef LUMO_BITMAPCOMPONENTS_H
#define LUMO_BITMAPCOMPONENTS_H

#include <cstddef>
#include <vector>

class GBitmap;

class BitmapComponents {
public:
  // A horizontal run of black pixels, x1 exclusive.
  struct Run {
    // Left unset: lists of millions of runs are sized before they are filled.
    Run() {}
    Run(int y, int x0, int x1) : y(y), x0(x0), x1(x1) {}
    int y;
    int x0;
    int x1;
  };
  struct Component {
    int xmin, ymin, xmax, ymax; // black box, maxima exclusive
    int run_begin, run_end;     // its runs, bottom row first
    long long pixels;
    int height() const { return ymax - ymin; }
    int width() const { return xmax - xmin; }
    // Twice the vertical centre, to stay in integers.
    int center2() const { return ymin + ymax; }
  };

  // Labels the components of page; runs end up grouped by component.
  void find(const GBitmap &page);
  // The same for a page of w x h pixels given as the rows of a raw PBM
  // body: the top row first, stride bytes a row, eight pixels a byte with
  // the first in the high bit; the bits past w in a row's last byte are
  // not looked at.
  void find(const unsigned char *rows, size_t stride, int w, int h);
  // Merges crowds of specks (halftones, dither) of a w x h page into one
  // component per crowded area.
  void merge_specks(int w, int h);
  // Keeps what the components of a w x h page cost a decoder (the pixels of
  // each shape and of each placement's box) well inside what it allows at
  // its default limits: where overlapping boxes of sparse components
  // (hatching, diagonal rules) would demand more, they are cut at the cells
  // of a grid, and a cell whose pieces cost more than one shape of the
  // whole cell becomes that shape. Pages within the bound are left alone;
  // strict makes every cell so whose pieces cost more.
  void bound_work(int w, int h, bool strict = false);
  // Cuts components larger than a shape may be into tiles.
  void split_large();

  std::vector<Run> runs;
  std::vector<Component> comps;

private:
  // Joins the runs found (rows from the bottom, in order) into components;
  // their list is kept as spare, for bound_work's list.
  void label(std::vector<Run> &&found);
  std::vector<Run> spare;
};

#endif
