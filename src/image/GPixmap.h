// 24-bit color images (blue, green, red pixels, bottom row first): PPM files,
// gamma correction, ordered dithers, fixed-ratio resampling and stencilling.
#ifndef LUMO_GPIXMAP_H
#define LUMO_GPIXMAP_H

#include "core/GRect.h"
#include "core/GSmartPointer.h"

class ByteStream;
class GBitmap;

struct GColor {
  unsigned char b;
  unsigned char g;
  unsigned char r;

  static const GColor WHITE;
  static const GColor BLACK;
  static const GColor BLUE;
  static const GColor GREEN;
  static const GColor RED;
};

inline const GColor GColor::WHITE = {255, 255, 255};
inline const GColor GColor::BLACK = {0, 0, 0};
inline const GColor GColor::BLUE = {255, 0, 0};
inline const GColor GColor::GREEN = {0, 255, 0};
inline const GColor GColor::RED = {0, 0, 255};

// The pixel record under its short name.
typedef GColor GPixel;

inline bool operator==(const GColor &p1, const GColor &p2)
{
  return p1.b == p2.b && p1.g == p2.g && p1.r == p2.r;
}
inline bool operator!=(const GColor &p1, const GColor &p2) { return !(p1 == p2); }

// Fills table with the 256-entry gamma correction for gamma (identity near 1);
// throws "(GPixmap::color_correct) Illegal parameter" outside 0.1..10.
void color_correction_table(double gamma, unsigned char table[256]);

class GPixmap : public GPEnabled {
public:
  // Every size above 65535 rows or columns (or negative) throws; storage is
  // zero-filled wherever no pixel is written.
  GPixmap();
  GPixmap(int nrows, int ncolumns, const GColor *filler = 0);
  // ramp holds 256 pixels indexed by gray value; null means the default gray ramp.
  GPixmap(const GBitmap &ref, const GColor *ramp = 0);
  GPixmap(const GBitmap &ref, const GRect &rect, const GColor *ramp = 0);
  GPixmap(const GPixmap &ref);
  GPixmap(const GPixmap &ref, const GRect &rect);
  // Reads a P3 or P6 file.
  GPixmap(ByteStream &ref);
  ~GPixmap() override;

  void init(int nrows, int ncolumns, const GColor *filler = 0);
  void init(const GBitmap &ref, const GColor *ramp = 0);
  // Window rect of ref (may extend past it; pixels outside ref stay zero).
  void init(const GBitmap &ref, const GRect &rect, const GColor *ramp = 0);
  void init(const GPixmap &ref);
  void init(const GPixmap &ref, const GRect &rect);
  void init(ByteStream &ref);
  GPixmap &operator=(const GPixmap &ref);

  unsigned int rows() const { return row_count; }
  unsigned int columns() const { return column_count; }
  unsigned int row_stride() const { return stride; }

  // First pixel of row y (row 0 at the bottom); null outside the rows or without storage.
  GColor *operator[](int y)
  {
    return (y < 0 || y >= (int)row_count || !pixels) ? 0 : pixels + (long)y * stride;
  }
  const GColor *operator[](int y) const
  {
    return (y < 0 || y >= (int)row_count || !pixels) ? 0 : pixels + (long)y * stride;
  }

  // Raw (P6) when raw is non-zero, else ASCII (P3); rows from the top down.
  void save_ppm(ByteStream &bs, int raw = 1) const;
  // The parts of a raw file written band by band: the header of a whole
  // image of columns x rows, then the rows of each band from the top down.
  static void write_ppm_header(ByteStream &bs, int columns, int rows);
  void write_ppm_rows(ByteStream &bs) const;
  // The raw file bytes of count rows from row top downwards, 3 * columns()
  // a row; rows outside the image come out as zeros, so that every byte is set.
  void get_ppm_rows(int top, int count, unsigned char *out) const;

  // Gamma-corrects every sample in place (nothing near 1); shares a one-entry
  // table cache with stencil.
  void color_correct(double gamma);
  // Ordered dithers; (xmin, ymin) places pixel (0, 0) in a larger image.
  void dither_216(int xmin = 0, int ymin = 0);
  void dither_15bit(int xmin = 0, int ymin = 0);

  // Object size plus 3 bytes per pixel.
  unsigned long get_memory_usage() const;

  // Hands the owned block to the caller, who frees it with free(); offset
  // becomes 0 (the first pixel's index) and the pixels stay readable.
  GColor *release_buffer(int &offset);
  // Uses data (columns x rows pixels, not owned) as the pixels.
  void attach_buffer(GColor *data, int ncolumns, int nrows);

  // Resampling into this pixmap: it becomes the part rect (default: all) of
  // src resampled; a rect outside the full result throws before anything changes.
  void downsample(const GPixmap *src, int factor, const GRect *rect = 0);
  void upsample(const GPixmap *src, int factor, const GRect *rect = 0);
  void downsample43(const GPixmap *src, const GRect *rect = 0);
  void upsample23(const GPixmap *src, const GRect *rect = 0);

  // Paints foreground (replicated fgxrep times, part rect of the enlargement)
  // through the gray mask, gamma-correcting the foreground colors.
  void stencil(const GBitmap *mask, const GPixmap *foreground, int fgxrep = 1,
               const GRect *rect = 0, double gamma = 1.0);

private:
  // Frees owned storage and takes block (owned) with the given shape.
  void adopt(GColor *block, int nrows, int ncolumns);

  unsigned short row_count;
  unsigned short column_count;
  unsigned short stride;
  GColor *pixels;
  GColor *owned_pixels;
};

#endif
