// Bilevel and gray bitmaps with zero-bordered rows, their run-length form,
// additive composition, and the PBM, PGM and raw run-length file forms.
#ifndef LUMO_GBITMAP_H
#define LUMO_GBITMAP_H

#include <atomic>
#include <cstddef>

#include "core/GSmartPointer.h"

class ByteStream;
class GRect;

// One byte per pixel, 0 white and gray_count() - 1 black, row 0 at the bottom.
// Every row has border_size() zero bytes on both sides; rows outside the image
// read as the shared zero row, so neighbourhood reads need no bounds tests.
class GBitmap : public GPEnabled {
public:
  GBitmap();
  // Zeroed pixels, two gray levels. Dimensions and border are limited to
  // 65535; larger or negative requests throw.
  GBitmap(int nrows, int ncolumns, int border = 0);
  // Pixel copies (ref is brought to pixel form); the first keeps ref's border.
  GBitmap(const GBitmap &ref);
  GBitmap(const GBitmap &ref, int border);
  // Copy of rect (in ref's coordinates); the part outside ref stays 0.
  GBitmap(const GBitmap &ref, const GRect &rect, int border = 0);
  // Reads a P1, P2, P4, P5 or R4 file.
  GBitmap(ByteStream &stream, int border = 0);
  ~GBitmap();
  // Pixel copy with ref's border.
  GBitmap &operator=(const GBitmap &ref);

  void init(int nrows, int ncolumns, int border = 0);
  // With ref being this bitmap, only enlarges the border.
  void init(const GBitmap &ref, int border);
  void init(const GBitmap &ref, const GRect &rect, int border = 0);
  void init(ByteStream &stream, int border = 0);

  unsigned int rows() const { return row_count; }
  unsigned int columns() const { return column_count; }
  unsigned int row_size() const { return row_stride; }
  unsigned int gray_count() const { return gray_levels; }
  unsigned int border_size() const { return border; }

  // First pixel of row n; decodes the runs first. Rows outside the bitmap give
  // the zero row (columns() + border_size() readable bytes, border_size() before).
  // Throws "Uninitialized bitmap" for a bitmap without rows or columns that has
  // no pixel block.
  unsigned char *operator[](int n)
  {
    if (!pixels)
      decode_own();
    if (n < 0 || n >= (int)row_count)
      return zerobuffer.load(std::memory_order_acquire) + border;
    return pixels + border + (size_t)n * row_stride;
  }
  const unsigned char *operator[](int n) const { return (*const_cast<GBitmap *>(this))[n]; }

  // Object size plus pixel block plus runs, in bytes.
  unsigned long get_memory_usage() const;

  // Throws "(GBitmap::set_grays) Illegal number of gray levels" outside 2..256.
  void set_grays(int n);
  void convert_grays(int n);
  // Pixels above t become 1, others 0; a bitmap held as runs is left alone.
  void threshold_grays(int t);
  void fill(unsigned char v);

  // Bilevel only: pixel form to run form.
  void compress();
  bool is_compressed() const { return !pixels && runs; }
  // The run list of a bitmap held as runs (rows from the top, each from its
  // first column, white first), or null; valid until the bitmap changes.
  const unsigned char *run_list(size_t &length) const
  {
    length = is_compressed() ? (size_t)runs_length : 0;
    return is_compressed() ? runs : nullptr;
  }
  // A new block holding the runs, to be released with free(); returns its size.
  unsigned int encode(unsigned char **pruns) const;
  // Rebuilds the pixels from a run list (normally the bitmap's own) and drops the runs.
  void decode(unsigned char *runs);
  void ensure_border(int minimum);

  // Adds bm with its pixel (c, r) landing on (x + c, y + r); sums stop at 255.
  void blit(const GBitmap *bm, int x, int y);
  // Adds bm into a target subsample times smaller: bm's pixel (c, r) lands on
  // (floor((xh + c) / subsample), floor((yh + r) / subsample)).
  void blit(const GBitmap *bm, int xh, int yh, int subsample);

  // P4 (raw) or P1; throws for more than two gray levels.
  void save_pbm(ByteStream &bs, int raw = 1);
  // P5 (raw) or P2.
  void save_pgm(ByteStream &bs, int raw = 1);
  // The parts of a raw file written band by band: the header of a whole
  // image of columns x rows, then the rows of each band from the top down.
  static void write_pbm_header(ByteStream &bs, int columns, int rows);
  static void write_pgm_header(ByteStream &bs, int columns, int rows, int maxval);
  void write_pbm_rows(ByteStream &bs);
  void write_pgm_rows(ByteStream &bs);
  // R4; bilevel only.
  void save_rle(ByteStream &bs);

  // Unsigned decimal header or text-body number; lookahead is kept by the caller.
  static unsigned int read_integer(char &lookahead, ByteStream &bs);

  // Hands the pixel block (release with free()) to the caller, who gets the
  // offset of the first pixel; the bitmap keeps using it without owning it.
  unsigned char *release_pixels(size_t &offset);
  // Lays the bitmap, border 0, over outside memory of height rows of width bytes.
  void use_external_pixels(unsigned char *data, int width, int height);

private:
  void decode_own() const;
  void decode_runs(const unsigned char *runs, size_t length);
  void free_all();
  void check_size(long long nrows, long long ncolumns, long long nborder) const;
  void blit_subsampled(const GBitmap *bm, int xh, int yh, int subsample);
  void read_pbm_text(ByteStream &bs);
  void read_pbm_raw(ByteStream &bs);
  void read_pgm_text(ByteStream &bs);
  void read_pgm_raw(ByteStream &bs);
  void read_rle_raw(ByteStream &bs);
  static void ensure_zero_row(size_t n);

  unsigned short row_count;
  unsigned short column_count;
  unsigned short border;
  unsigned short gray_levels;
  // Wider than the dimensions so that 65535 columns plus a border fit; kept
  // after the 16-bit fields so that the object (and so the memory figure)
  // is as large as with a 16-bit stride.
  unsigned int row_stride;
  unsigned char *pixels;
  unsigned char *owned_pixels;
  unsigned char *runs;
  int runs_length;

  // Grown under a lock by any thread; a row pointer read from an older
  // block stays valid, and every block is at least as large as the last.
  static std::atomic<unsigned char *> zerobuffer;
  static std::atomic<size_t> zerosize;
};

#endif
