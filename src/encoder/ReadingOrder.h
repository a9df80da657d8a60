// The order in which the mask coder places components: text lines from the
// top, each left to right, with stray dots after the text.
#ifndef LUMO_READINGORDER_H
#define LUMO_READINGORDER_H

#include <vector>

#include "encoder/BitmapComponents.h"

class ReadingOrder {
public:
  // Indices of comps in reading order (every component once).
  static std::vector<int> of(const std::vector<BitmapComponents::Component> &comps);
};

#endif
