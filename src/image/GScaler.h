// Arbitrary-ratio image scalers: a power-of-two box reduction followed by
// bilinear interpolation in sixteenths, for gray bitmaps and color pixmaps.
#ifndef LUMO_GSCALER_H
#define LUMO_GSCALER_H

#include "core/GContainer.h"
#include "core/GRect.h"

class GBitmap;
class GPixmap;
struct GColor;

// Geometry shared by both scalers: sizes, the box reduction per axis and,
// per output row and column, the source position in the reduced image in
// sixteenths of a pixel.
class GScaler {
public:
  virtual ~GScaler();

  // Both discard the coordinate tables. Throws when an input side exceeds
  // 65535 or an output side 134217727 (only a part of the output is produced).
  void set_input_size(int w, int h);
  void set_output_size(int w, int h);
  // Output over input; (0, 0) means output size over input size. Sets the
  // coordinates of that axis (made only for the parts scaled); throws when a
  // size is still undefined or the ratio is not both null or both positive.
  void set_horz_ratio(int numer, int denom);
  void set_vert_ratio(int numer, int denom);

  // The reduced-image rectangle and the input rectangle that produce the
  // desired part of the output; sets missing axes with default ratios.
  // Throws when desired does not lie inside the full output. An empty desired
  // rectangle gives empty red and inp.
  void make_rectangles(const GRect &desired, GRect &red, GRect &inp);
  // The part of the input that scale() will need for desired.
  void required_input_rect(const GRect &desired, GRect &inp);

  int get_input_width() const { return input_width; }
  int get_input_height() const { return input_height; }
  int get_output_width() const { return output_width; }
  int get_output_height() const { return output_height; }
  int get_shift_x() const { return shift_x; }
  int get_shift_y() const { return shift_y; }
  int get_reduced_width() const { return reduced_width; }
  int get_reduced_height() const { return reduced_height; }
  // Table entries; "Illegal GArray subscript" when absent or out of range.
  int get_coord_x(int x) const { return coord_x.at(x); }
  int get_coord_y(int y) const { return coord_y.at(y); }

  // What one call of scale() works from: the reduced rectangle, the input
  // and output parts and the table entries of the desired columns and rows
  // (cx[0] is column desired.xmin's), once the input is checked against them.
  struct Plan {
    GRect red, provided, desired;
    const int *cx, *cy;
    int shift_x, shift_y;
  };

  // The coordinates of one axis: entry x is a closed form of x, so that a
  // part of a huge output costs only its own entries.
  class Axis {
  public:
    void clear() { size = 0; }
    bool present() const { return size > 0; }
    // Entries 0 .. size - 1 for the factor out/in into a reduced side of redw.
    void set(int redw, int size, long long in, long long out);
    // Throws "Illegal GArray subscript" when absent or x is out of range.
    int at(int x) const;
    // Entries x0 .. x1 - 1, in range, into part.
    void fill(int x0, int x1, GArray<int> &part) const;

  private:
    int entry(long long x) const;
    long long beg = 0, len = 0, out = 1, limit = 0;
    int size = 0;
  };

protected:
  GScaler();
  // Both sizes set, as set_input_size and set_output_size set them.
  GScaler(int in_w, int in_h, int out_w, int out_h);

  // Throws when the input image is not provided_input's size or does not
  // hold all that desired needs.
  Plan plan(const GRect &provided, int columns, int rows, const GRect &desired);

  int input_width, input_height;
  int shift_x, shift_y;
  int reduced_width, reduced_height;
  int output_width, output_height;
  Axis coord_y;  // absent until a ratio is set
  Axis coord_x;
  // The entries of the last plan's desired columns and rows.
  GArray<int> part_x, part_y;
};

// Scales a gray bitmap into a 256-level gray bitmap. Bands of output rows
// are made on the threads of ThreadPool::shared(), each with its own cache
// of the last two reduced rows; the output is the same for every count.
class GBitmapScaler : public GScaler {
public:
  GBitmapScaler();
  GBitmapScaler(int in_w, int in_h, int out_w, int out_h);
  ~GBitmapScaler() override;

  // input holds the part provided_input of the full input; output receives
  // the part desired_output of the full output (re-initialised without
  // border when its size differs) and gets 256 gray levels.
  void scale(const GRect &provided_input, const GBitmap &input, const GRect &desired_output,
             GBitmap &output);

private:
  unsigned char conv[256];
};

// Scales a color pixmap, in bands as GBitmapScaler does.
class GPixmapScaler : public GScaler {
public:
  GPixmapScaler();
  GPixmapScaler(int in_w, int in_h, int out_w, int out_h);
  ~GPixmapScaler() override;

  // As GBitmapScaler::scale; output is re-initialised when its size differs.
  void scale(const GRect &provided_input, const GPixmap &input, const GRect &desired_output,
             GPixmap &output);
};

#endif
