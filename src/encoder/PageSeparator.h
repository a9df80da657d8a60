// Page analysis of scanned pages: which pixels are ink for the mask, what
// color each piece of ink has, and what is left to the background.
#ifndef LUMO_PAGESEPARATOR_H
#define LUMO_PAGESEPARATOR_H

#include <string>

#include "image/GPixmap.h"
#include "core/GSmartPointer.h"

class GBitmap;

// What the analysis found, for reports.
struct SeparationStats {
  int components = 0;     // ink components found
  int kept = 0;           // of which in the mask
  int specks = 0;         // dropped as noise
  int in_pictures = 0;    // dropped as parts of pictures
  int in_lines = 0;       // kept components standing in rows of text
  int line_art = 0;       // kept components that are long thin lines
  int solid = 0;          // dropped as solid areas
  int picture_regions = 0;
  double picture_area = 0; // fraction of the page
  double coverage = 0;     // fraction of the page under the mask
  int inks = 0;            // ink colors told apart (1: one flat color)
  // The background keeps the blurred rims of the strokes (it keeps about
  // 150 dpi or more); where it keeps every pixel the mask takes only their
  // cores.
  bool soft_edges = false;
};

class PageSeparator {
public:
  // Settings: dpi scales the sizes the analysis judges by; the layers are
  // made at reductions bgred and fgred.
  PageSeparator(int dpi, int bgred, int fgred);

  // The background's reduction for a scan of dpi: about 150 dpi kept (100
  // at the least), fine enough for the blurred rims of the strokes.
  static int background_reduction(int dpi);

  // Lets the analysis choose the foreground's reduction (finer for pages of
  // several inks); fg_reduction() tells the one chosen.
  void choose_fgreduce(bool free) { fgred_free = free; }
  int fg_reduction() const { return fgred; }

  // Whether separate() makes the background and foreground of a page
  // without text too (the default), or leaves bg, bghidden, fg and
  // fghidden null there.
  void layers_without_text(bool make) { photo_layers = make; }

  // Analyses page; afterwards the layers below hold the result.
  void separate(const GPixmap &page);

  // True when the page holds text or line art worth a mask.
  bool has_text() const { return text; }
  // Why the page is one kind or the other, in a few words.
  const std::string &reason() const { return why; }
  const SeparationStats &stats() const { return st; }

  GP<GBitmap> mask;     // the ink, page size
  GP<GPixmap> bg;       // background, reduced by bgred
  GP<GBitmap> bghidden; // background cells wholly under ink
  GP<GPixmap> fg;       // ink colors, reduced by fgred
  GP<GBitmap> fghidden; // foreground cells without ink
  GColor ink{};         // the one ink color when stats().inks == 1; black without ink

private:
  int dpi, bgred, fgred;
  bool fgred_free = false;
  bool photo_layers = true;
  bool text = false;
  std::string why;
  SeparationStats st;
};

#endif
