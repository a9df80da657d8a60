// The 8-connected black components of a bilevel page, held as runs: the
// pieces the mask coder stores as shapes and places as blits.
#ifndef LUMO_BITMAPCOMPONENTS_H
#define LUMO_BITMAPCOMPONENTS_H

#include <vector>

class GBitmap;

class BitmapComponents {
public:
  // A horizontal run of black pixels, x1 exclusive.
  struct Run {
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
  // Merges crowds of specks (halftones, dither) of a w x h page into one
  // component per crowded area.
  void merge_specks(int w, int h);
  // Cuts components larger than a shape may be into tiles.
  void split_large();

  std::vector<Run> runs;
  std::vector<Component> comps;
};

#endif
