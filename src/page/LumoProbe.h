// What a page's chunk headers tell without decoding it: the page
// information, which layers have arrived, and the size and color of the
// wavelet layers from the header of their first chunk. The cost is that of
// walking the chunk headers, whatever the layers hold.
#ifndef LUMO_LUMOPROBE_H
#define LUMO_LUMOPROBE_H

#include <cstddef>

#include "core/GSmartPointer.h"
#include "page/LumoImage.h"

struct LumoProbe {
  // A wavelet layer whose first chunk has arrived: its size and whether it
  // has color, as its header declares them.
  struct Layer {
    bool present = false;
    int width = 0, height = 0;
    bool color = false;
  };

  // Reads size bytes at data, the whole file or any start of it; a chunk
  // counts once all its data is there (its pad byte not needed). Throws the
  // decoder's GException for data that cannot start a page. Without the
  // page information (the first chunk of a stand-alone wavelet image) in
  // those bytes, info stays null.
  void read(const void *data, size_t size);

  // As LumoImage classifies a decoded page; the mask is taken to have the
  // page's size (its size is not in a chunk header).
  bool is_legal_compound() const;
  bool is_legal_photo() const;
  bool is_legal_bilevel() const;

  bool wavelet_image = false; // FORM:PM44 or FORM:BM44
  GP<LumoInfo> info;
  bool mask = false;
  Layer background, foreground;
};

#endif
