// Bounds on what a page may cost to decode and render: pixel counts of the
// layers and of the output, and the work a coded chunk may demand.
#ifndef LUMO_DECODELIMITS_H
#define LUMO_DECODELIMITS_H

#include <cstdint>

struct DecodeLimits {
  // Pixels of any decoded layer (mask, foreground) and of the output raster.
  // A 1200 dpi A3 page is about 280 million.
  uint64_t max_pixels = 600000000;
  // Pixels of a wavelet-coded layer or image (a plane of 16-bit coefficients
  // per color component, so about ten bytes a pixel while decoding).
  uint64_t max_wavelet_pixels = 150000000;
  // Coder decisions, records and shape pixels a chunk may demand for each
  // byte of its data, on top of what the pixels of its layer justify.
  uint64_t work_per_byte = 1 << 16;
  // The work a mask chunk may demand for each pixel of its page, whatever
  // its data. A mask decision or pixel counts 128 units; text pages at 300
  // and 1200 dpi need at most about 70 units a pixel and 25000 a byte, and
  // use less than a tenth of their budget.
  uint64_t work_per_pixel = 512;
  // What the messages tell to raise: the programs' environment variables
  // (which the programs read: the library reads none), or for callers of
  // the C interface the fields of its decode options.
  bool named_as_options = false;

  const char *pixels_setting() const;
  const char *wavelet_pixels_setting() const;
  const char *work_setting() const;

  // Throw the limit's message, naming what and its size, when w x h is over.
  void check_pixels(const char *what, long w, long h) const;
  void check_wavelet_pixels(const char *what, long w, long h) const;
};

#endif
