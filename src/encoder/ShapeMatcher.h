// Turns a bilevel page into the shapes and blits of a JB2 image: identical
// components share a shape, close ones are coded as refinements.
#ifndef LUMO_SHAPEMATCHER_H
#define LUMO_SHAPEMATCHER_H

#include "core/GSmartPointer.h"
#include "encoder/BitmapComponents.h"

class GBitmap;
class JB2Image;

// What the shape matcher made of a page.
struct ShapeStats {
  int components = 0; // connected components, one blit each
  int shapes = 0;     // shapes stored
  int refined = 0;    // of which coded as refinements
};

class ShapeMatcher {
public:
  // Cuts the black pixels of page into 8-connected components and returns
  // them as shapes and blits in reading order; with refine a component close
  // to an earlier shape refines it. strict bounds the decoding work as
  // tightly as the components allow (BitmapComponents::bound_work).
  static GP<JB2Image> make_shapes(const GBitmap &page, bool refine, ShapeStats *stats = 0,
                                  bool strict = false);
  // The same from the components found of a page of columns x rows.
  static GP<JB2Image> make_shapes(BitmapComponents found, int columns, int rows, bool refine,
                                  ShapeStats *stats = 0, bool strict = false);
};

#endif
