// Arbitrary-ratio scaling of bitmaps and pixmaps: coordinate tables, the
// box-reduced lines with their two-line cache, and bilinear interpolation.
#include "GScaler.h"

#include "GBitmap.h"
#include "GException.h"
#include "GPixmap.h"

namespace {

// Largest image side the 16-bit image records can hold.
constexpr int max_size = 65535;
// The full output may be far larger than any part of it that is produced;
// this bound keeps 16 times a side, and callers' ratio terms, within an int.
constexpr int max_output = 0x7fffffff / 16;

// Interpolation table: row f (fraction in sixteenths) maps a difference
// d = B - A in -255..255 to floor((8 + f * d) / 16), so that A + entry lies
// between A and B.
struct Interp {
  // The middle index of each row, 255, stands for a difference of 0. row() returns a pointer to
  // it, so callers index with the signed difference itself, from -255 to 255.
  short v[16][511];
  const short *row(int f) const { return v[f] + 255; }
};

// Rounds toward minus infinity where plain integer division would go toward zero; b must be
// positive. floor_div(-7, 16) is -((7 + 15) / 16) = -1, not 0.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

const Interp &interp()
{
  // Built on the first call and shared read-only afterwards; C++ makes the initialization of a
  // local static safe between threads. Flooring keeps the halfway blend independent of direction:
  // for f = 8, 10 towards 13 adds 2 and 13 towards 10 adds -1, both giving 12.
  static const Interp table = [] {
    Interp t;
    for (int f = 0; f < 16; f++)
      for (int d = -255; d <= 255; d++)
        t.v[f][d + 255] = short(floor_div(8 + f * d, 16));
    return t;
  }();
  return table;
}

// Fills coord[0 .. outw-1] with the centres of the output pixels mapped back
// into the reduced image (redw pixels), minus half a pixel, in sixteenths.
// out/in is the factor left after the reduction; 64 bits keep 16 * in exact.
void prepare_coord(int *coord, int redw, int outw, long long in, long long out)
{
  const long long len = in * 16;
  // Half an output pixel in reduced sixteenths, rounded, less half a reduced pixel (8). Going from
  // 2 to 4 pixels, len is 32 and beg is 36 / 8 - 8 = -4; the table becomes -4, 4, 12, 16. Negative
  // entries are kept, and the users of the table clamp them.
  const long long beg = (len + out) / (2 * out) - 8;
  const long long limit = (long long)(redw - 1) * 16;
  long long y = beg;
  // Running remainder of the division len / out, started at half of out for rounding. Carrying it
  // from step to step keeps rounding errors from adding up: after out steps y has moved by exactly
  // len.
  long long z = out / 2;
  for (int x = 0; x < outw; x++) {
    coord[x] = int(y < limit ? y : limit);
    z += len;
    y += z / out;
    z = z % out;
  }
  // The exact-advance property can be checked only when the table covers a whole period of out
  // pixels.
  if (out == outw && y != beg + len)
    G_THROW("Assertion failed");
}

// Reduction of one axis: halve while the remaining factor is below one half.
void reduce(long long &numer, long long denom, int insize, int &shift, int &redsize)
{
  shift = 0;
  redsize = insize;
  // Needs numer above zero, or the loop would not end; the ratio setters see to that. For 100/500
  // on 500 pixels it runs twice: numer becomes 400, shift 2 and redsize 125, leaving a factor of
  // 0.8 to interpolation.
  while (2 * numer < denom) {
    shift += 1;
    // Rounds up so that a last, partly filled box still yields a pixel: 5 becomes 3.
    redsize = (redsize + 1) / 2;
    numer = 2 * numer;
  }
}

// One axis of set_horz_ratio and set_vert_ratio: the reduction and the
// coordinate table for the factor numer/denom; the table stays empty if it
// cannot be built.
void set_axis(long long numer, int denom, int insize, int outsize, int &shift, int &redsize,
              GArray<int> &coord)
{
  reduce(numer, denom, insize, shift, redsize);
  coord.resize(0, outsize - 1);
  try {
    // The arguments change places here: denom is the input side of the ratio, and numer, already
    // multiplied by reduce(), the output side.
    prepare_coord(coord.data(), redsize, outsize, denom, numer);
  } catch (...) {
    // An empty table is what make_rectangles() takes as not built yet, so a half-filled one must
    // not stay behind.
    coord.empty();
    throw;
  }
}

// The input-image rectangle (columns x0..x1, rows y0..y1, half open) that
// feeds reduced row fy over the columns of red.
struct Box {
  int x0, x1, y0, y1;
};

Box line_box(int fy, const GRect &red, const GRect &provided, int shift_x, int shift_y)
{
  // Scaled up to full input coordinates in 64 bits, since a shifted bound can pass the end of the
  // image and the range of an int.
  long long x0 = (long long)red.xmin << shift_x;
  long long x1 = (long long)red.xmax << shift_x;
  long long y0 = (long long)fy << shift_y;
  long long y1 = (long long)(fy + 1) << shift_y;
  if (x0 < provided.xmin)
    x0 = provided.xmin;
  if (x1 > provided.xmax)
    x1 = provided.xmax;
  if (y0 < provided.ymin)
    y0 = provided.ymin;
  if (y1 > provided.ymax)
    y1 = provided.ymax;
  Box b;
  // From here on the coordinates count from the corner of the provided image. With shift_y 1, row
  // 2 covers input rows 4 to 6; if provided starts at row 3, the box is 1 to 3.
  b.x0 = int(x0 - provided.xmin);
  b.x1 = int(x1 - provided.xmin);
  b.y0 = int(y0 - provided.ymin);
  b.y1 = int(y1 - provided.ymin);
  return b;
}

// Box average with exact rounding: a shift for full boxes, a division for
// the partial ones along the last columns and rows.
inline int box_average(long long sum, long long n, int s)
{
  if (n <= 0)
    return 0;
  // Adding half the count first rounds to nearest, halves upwards, and both returns agree on a
  // full box: sum 10 over 4 pixels gives 12 >> 2 = 3, as 12 / 4 does.
  if (s < 40 && n == (1LL << s))
    return int(s > 0 ? (sum + (1LL << (s - 1))) >> s : sum);
  return int((sum + n / 2) / n);
}

// Shared validation of scale(): the rectangles against each other and the
// input image, before anything is written.
void check_input(const GRect &provided, int columns, int rows, const GRect &required)
{
  if ((long long)provided.xmax - provided.xmin != columns ||
      (long long)provided.ymax - provided.ymin != rows)
    G_THROW("Input pixmap does not match input rectangle");
  // An empty requirement has no pixels to contain, so its cleared coordinates are not compared.
  if (!required.is_empty() &&
      (required.xmin < provided.xmin || required.ymin < provided.ymin ||
       required.xmax > provided.xmax || required.ymax > provided.ymax))
    G_THROW("Provided input pixmap is too small");
}

// Releases the scale() buffers on every way out.
template <class T> struct BufferRelease {
  // References to the scaler's own arrays: after scale() returns or throws, pointers obtained from
  // get_line() are no longer valid.
  GArray<T> &a, &b, &c;
  ~BufferRelease()
  {
    a.empty();
    b.empty();
    c.empty();
  }
};

} // namespace

// ---------------------------------------------------------------- GScaler

GScaler::GScaler()
    : input_width(0), input_height(0), shift_x(0), shift_y(0), reduced_width(0),
      reduced_height(0), output_width(0), output_height(0)
{
}

GScaler::~GScaler() {}

// Emptying both tables also discards ratios set before, so sizes have to be set before ratios.
// Sizes below 1 pass here and are refused by the ratio setters.
void GScaler::set_input_size(int w, int h)
{
  if (w > max_size || h > max_size)
    G_THROWF("(GScaler::set_input_size) Illegal input size %dx%d (at most 65535x65535)", w, h);
  input_width = w;
  input_height = h;
  coord_x.empty();
  coord_y.empty();
}

void GScaler::set_output_size(int w, int h)
{
  if (w > max_output || h > max_output)
    G_THROWF("(GScaler::set_output_size) Illegal output size %dx%d (at most %dx%d)", w, h,
             max_output, max_output);
  output_width = w;
  output_height = h;
  coord_x.empty();
  coord_y.empty();
}

void GScaler::set_horz_ratio(int numer, int denom)
{
  if (input_width < 1 || input_height < 1 || output_width < 1 || output_height < 1)
    G_THROW("GScaler input_size and output_size are still undefined.");
  // Two zeros ask for the ratio of the sizes themselves, which maps the whole input onto the whole
  // output.
  if (numer == 0 && denom == 0) {
    numer = output_width;
    denom = input_width;
  } else if (numer <= 0 || denom <= 0) {
    G_THROW("GScaler ratios must be both null or both positive");
  }
  set_axis(numer, denom, input_width, output_width, shift_x, reduced_width, coord_x);
}

void GScaler::set_vert_ratio(int numer, int denom)
{
  if (input_width < 1 || input_height < 1 || output_width < 1 || output_height < 1)
    G_THROW("GScaler input_size and output_size are still undefined.");
  if (numer == 0 && denom == 0) {
    numer = output_height;
    denom = input_height;
  } else if (numer <= 0 || denom <= 0) {
    G_THROW("GScaler ratios must be both null or both positive");
  }
  set_axis(numer, denom, input_height, output_height, shift_y, reduced_height, coord_y);
}

// Finds, for a part of the output, the part of the reduced image to interpolate from (red) and the
// full-size input that feeds it (inp). Tables that are still empty are built first with the
// default ratio, so a caller need not set one.
void GScaler::make_rectangles(const GRect &desired, GRect &red, GRect &inp)
{
  // An inverted rectangle is no part of the output either.
  if (desired.xmin < 0 || desired.ymin < 0 || desired.xmax > output_width ||
      desired.ymax > output_height || desired.xmin > desired.xmax || desired.ymin > desired.ymax)
    G_THROW("Desired output exceeds full image output rect");
  if (coord_y.size() == 0)
    set_vert_ratio(0, 0);
  if (coord_x.size() == 0)
    set_horz_ratio(0, 0);
  if (desired.is_empty()) {
    red.clear();
    inp.clear();
    return;
  }
  // The shift floors, also for negative coordinates: -4 gives -1, which is clamped to 0 below.
  red.xmin = coord_x[desired.xmin] >> 4;
  red.ymin = coord_y[desired.ymin] >> 4;
  // Rounded up from the last pixel wanted, as desired.xmax is exclusive. A coordinate of 20 blends
  // samples 1 and 2: the shift gives 2, and the added column makes the exclusive bound 3.
  red.xmax = (coord_x[desired.xmax - 1] + 15) >> 4;
  red.ymax = (coord_y[desired.ymax - 1] + 15) >> 4;
  // The extra row and column hold the second sample of the interpolation.
  red.xmin = red.xmin > 0 ? red.xmin : 0;
  red.xmax = red.xmax + 1 < reduced_width ? red.xmax + 1 : reduced_width;
  red.ymin = red.ymin > 0 ? red.ymin : 0;
  red.ymax = red.ymax + 1 < reduced_height ? red.ymax + 1 : reduced_height;
  long long x0 = (long long)red.xmin << shift_x;
  long long x1 = (long long)red.xmax << shift_x;
  long long y0 = (long long)red.ymin << shift_y;
  long long y1 = (long long)red.ymax << shift_y;
  // Clamped because the reduced size was rounded up: 3 reduced columns at shift 1 reach column 6
  // of an input that may be only 5 wide.
  inp.xmin = int(x0 > 0 ? x0 : 0);
  inp.xmax = int(x1 < input_width ? x1 : input_width);
  inp.ymin = int(y0 > 0 ? y0 : 0);
  inp.ymax = int(y1 < input_height ? y1 : input_height);
}

// Lets a caller learn which input to supply before scale(), which makes the same computation and
// rejects an input that does not cover the result. It may build the coordinate tables on the way.
void GScaler::required_input_rect(const GRect &desired, GRect &inp)
{
  GRect red;
  make_rectangles(desired, red, inp);
}

// ---------------------------------------------------------- GBitmapScaler

GBitmapScaler::GBitmapScaler() : conv(), line_row{-1, -1}, newer(0) {}

GBitmapScaler::GBitmapScaler(int in_w, int in_h, int out_w, int out_h) : GBitmapScaler()
{
  set_input_size(in_w, in_h);
  set_output_size(out_w, out_h);
}

GBitmapScaler::~GBitmapScaler() {}

// Returns reduced row fy as 256-level gray, computed or taken from the cache. Rows outside red
// repeat its edge row. The pointer refers to a cache line, which a later miss can overwrite.
const unsigned char *GBitmapScaler::get_line(int fy, const GRect &red, const GRect &provided,
                                             const GBitmap &input)
{
  if (fy < red.ymin)
    fy = red.ymin;
  else if (fy >= red.ymax)
    fy = red.ymax - 1;
  if (fy == line_row[newer])
    return lines[newer].data();
  if (fy == line_row[1 - newer])
    return lines[1 - newer].data();
  // A miss replaces the older line, so the newer one survives. scale() asks for row k and then k +
  // 1 with k never decreasing, so fetching the second row does not overwrite the first.
  newer = 1 - newer;
  line_row[newer] = fy;
  unsigned char *dest = lines[newer].data();
  const int w = red.width();
  const Box b = line_box(fy, red, provided, shift_x, shift_y);
  // Without reduction each box is a single pixel, and only the gray conversion is left to do.
  if (shift_x == 0 && shift_y == 0) {
    const unsigned char *src = input[b.y0] + b.x0;
    for (int x = 0; x < w; x++)
      dest[x] = conv[src[x]];
    return dest;
  }
  const int s = shift_x + shift_y;
  const long long step = 1LL << shift_x;
  long long c = b.x0;
  for (int x = 0; x < w; x++) {
    const int c0 = int(c);
    // The last box ends at the edge of the input, not at its nominal width.
    const int c1 = int(c + step < b.x1 ? c + step : b.x1);
    long long sum = 0;
    for (int r = b.y0; r < b.y1; r++) {
      const unsigned char *src = input[r];
      for (int k = c0; k < c1; k++)
        sum += conv[src[k]];
    }
    // Counts the pixels really summed. At shift 1 in both directions, the last box of a
    // 5-pixel-wide row has one column and two rows: n is 2, not 4, and box_average() divides.
    const long long n = (long long)(c1 > c0 ? c1 - c0 : 0) * (b.y1 - b.y0);
    dest[x] = (unsigned char)box_average(sum, n, s);
    c = c1;
  }
  return dest;
}

// Works row by row: two reduced lines are blended vertically into lbuffer, which is then sampled
// horizontally. Rectangle and input checks come before the first change to output.
void GBitmapScaler::scale(const GRect &provided_input, const GBitmap &input,
                          const GRect &desired_output, GBitmap &output)
{
  if (&input == &output) {
    // Writing the output would destroy the rows still to be read.
    const GBitmap copy(input);
    scale(provided_input, copy, desired_output, output);
    return;
  }
  GRect red, required;
  make_rectangles(desired_output, red, required);
  check_input(provided_input, int(input.columns()), int(input.rows()), required);

  const int dw = desired_output.width();
  const int dh = desired_output.height();
  if ((int)output.columns() != dw || (int)output.rows() != dh)
    output.init(dh, dw, 0);
  output.set_grays(256);
  if (desired_output.is_empty())
    return;

  const Interp &table = interp();
  const int w = red.width();
  // Declared ahead of the resizes so that an exception from one of them releases the buffers too.
  BufferRelease<unsigned char> release{lbuffer, lines[0], lines[1]};
  // Bounds are inclusive: w samples plus one border entry at either end.
  lbuffer.resize(0, w + 1);
  lines[0].resize(0, w - 1);
  lines[1].resize(0, w - 1);
  // Row numbers from an earlier call would match lines of another image. Real rows are clamped to
  // 0 or more, so -1 matches none.
  line_row[0] = line_row[1] = -1;
  newer = 0;

  // At least 1, so that the conversion below does not divide by zero.
  const int m = input.gray_count() > 1 ? int(input.gray_count()) - 1 : 1;
  // Stretches the input's levels to 0..255 with rounding, and sends values above the top level to
  // 255. With 4 levels, m is 3 and 0, 1, 2, 3 become 0, 85, 170, 255.
  for (int i = 0; i < 256; i++)
    conv[i] = (unsigned char)(i <= m ? (255 * i + m / 2) / m : 255);

  unsigned char *line = lbuffer.data();
  const int *cx = coord_x.data();
  for (int y = desired_output.ymin; y < desired_output.ymax; y++) {
    // The upper bits select the row and the low four the fraction: 20 is row 1 and 4/16. Samples
    // 100 and 200 then give 100 + (8 + 400) / 16 = 125.
    const int c = coord_y[y];
    const unsigned char *a = get_line(c >> 4, red, provided_input, input);
    const unsigned char *b = get_line((c >> 4) + 1, red, provided_input, input);
    const short *t = table.row(c & 15);
    for (int x = 0; x < w; x++)
      line[x + 1] = (unsigned char)(a[x] + t[b[x] - a[x]]);
    // Repeats the edge samples. A coordinate of -4 reads entries 0 and 1, and one on the last
    // column reads entry w + 1.
    line[0] = line[1];
    line[w + 1] = line[w];
    unsigned char *dest = output[y - desired_output.ymin];
    for (int x = desired_output.xmin; x < desired_output.xmax; x++) {
      const int n = cx[x];
      // Column red.xmin sits at entry 1, after the border; the difference of the two samples
      // indexes the table.
      const unsigned char *l = line + (n >> 4) - red.xmin + 1;
      *dest++ = (unsigned char)(l[0] + table.row(n & 15)[l[1] - l[0]]);
    }
  }
}

// ---------------------------------------------------------- GPixmapScaler

GPixmapScaler::GPixmapScaler() : line_row{-1, -1}, newer(0) {}

GPixmapScaler::GPixmapScaler(int in_w, int in_h, int out_w, int out_h) : GPixmapScaler()
{
  set_input_size(in_w, in_h);
  set_output_size(out_w, out_h);
}

GPixmapScaler::~GPixmapScaler() {}

// Same cache and boxes as the bitmap version, with one sum per channel and no gray conversion. The
// lines are byte arrays of three per pixel, viewed as GColor, and scale() allocates them only when
// an axis is reduced.
const GColor *GPixmapScaler::get_line(int fy, const GRect &red, const GRect &provided,
                                      const GPixmap &input)
{
  if (fy < red.ymin)
    fy = red.ymin;
  else if (fy >= red.ymax)
    fy = red.ymax - 1;
  if (fy == line_row[newer])
    return reinterpret_cast<const GColor *>(lines[newer].data());
  if (fy == line_row[1 - newer])
    return reinterpret_cast<const GColor *>(lines[1 - newer].data());
  newer = 1 - newer;
  line_row[newer] = fy;
  unsigned char *dest = lines[newer].data();
  const int w = red.width();
  const Box b = line_box(fy, red, provided, shift_x, shift_y);
  const int s = shift_x + shift_y;
  const long long step = 1LL << shift_x;
  long long c = b.x0;
  for (int x = 0; x < w; x++) {
    const int c0 = int(c);
    const int c1 = int(c + step < b.x1 ? c + step : b.x1);
    long long sb = 0, sg = 0, sr = 0;
    for (int r = b.y0; r < b.y1; r++) {
      const GColor *src = input[r];
      for (int k = c0; k < c1; k++) {
        sb += src[k].b;
        sg += src[k].g;
        sr += src[k].r;
      }
    }
    const long long n = (long long)(c1 > c0 ? c1 - c0 : 0) * (b.y1 - b.y0);
    dest[3 * x] = (unsigned char)box_average(sb, n, s);
    dest[3 * x + 1] = (unsigned char)box_average(sg, n, s);
    dest[3 * x + 2] = (unsigned char)box_average(sr, n, s);
    c = c1;
  }
  return reinterpret_cast<const GColor *>(dest);
}

void GPixmapScaler::scale(const GRect &provided_input, const GPixmap &input,
                          const GRect &desired_output, GPixmap &output)
{
  static_assert(sizeof(GColor) == 3, "pixels are packed 3-byte records");
  // The copy keeps the source rows readable while the output is resized and written.
  if (&input == &output) {
    const GPixmap copy(input);
    scale(provided_input, copy, desired_output, output);
    return;
  }
  GRect red, required;
  make_rectangles(desired_output, red, required);
  check_input(provided_input, int(input.columns()), int(input.rows()), required);

  const int dw = desired_output.width();
  const int dh = desired_output.height();
  if ((int)output.columns() != dw || (int)output.rows() != dh)
    output.init(dh, dw);
  if (desired_output.is_empty())
    return;

  const Interp &table = interp();
  const int w = red.width();
  // Without reduction the input rows can be blended in place, as colors need no conversion; the
  // line cache is then neither allocated nor used.
  const bool reduced = shift_x > 0 || shift_y > 0;
  BufferRelease<unsigned char> release{lbuffer, lines[0], lines[1]};
  lbuffer.resize(0, 3 * (w + 2) - 1);
  if (reduced) {
    lines[0].resize(0, 3 * w - 1);
    lines[1].resize(0, 3 * w - 1);
  }
  line_row[0] = line_row[1] = -1;
  newer = 0;

  GColor *line = reinterpret_cast<GColor *>(lbuffer.data());
  const int *cx = coord_x.data();
  // Offsets from the full input into the input image; in range once
  // check_input has passed.
  const int dx = int((long long)red.xmin - provided_input.xmin);
  for (int y = desired_output.ymin; y < desired_output.ymax; y++) {
    const int c = coord_y[y];
    const GColor *a;
    const GColor *b;
    if (reduced) {
      a = get_line(c >> 4, red, provided_input, input);
      b = get_line((c >> 4) + 1, red, provided_input, input);
    } else {
      // Both rows clamped into red, as the reduced lines are.
      int fy1 = c >> 4;
      int fy2 = fy1 + 1;
      // With red rows 0 to 10, a coordinate of -4 gives rows -1 and 0, and both become 0. The
      // blend of a row with itself then leaves it unchanged, whatever the fraction.
      fy1 = fy1 < red.ymin ? red.ymin : (fy1 >= red.ymax ? red.ymax - 1 : fy1);
      fy2 = fy2 < red.ymin ? red.ymin : (fy2 >= red.ymax ? red.ymax - 1 : fy2);
      a = input[int((long long)fy1 - provided_input.ymin)] + dx;
      b = input[int((long long)fy2 - provided_input.ymin)] + dx;
    }
    const short *t = table.row(c & 15);
    // Each channel is blended on its own, with the row's one fraction, over the columns of red
    // only.
    for (int x = 0; x < w; x++) {
      line[x + 1].b = (unsigned char)(a[x].b + t[b[x].b - a[x].b]);
      line[x + 1].g = (unsigned char)(a[x].g + t[b[x].g - a[x].g]);
      line[x + 1].r = (unsigned char)(a[x].r + t[b[x].r - a[x].r]);
    }
    line[0] = line[1];
    line[w + 1] = line[w];
    GColor *dest = output[y - desired_output.ymin];
    for (int x = desired_output.xmin; x < desired_output.xmax; x++) {
      const int n = cx[x];
      const GColor *l = line + (n >> 4) - red.xmin + 1;
      // One fraction serves all three channels of the pixel, so its table row is looked up once.
      const short *f = table.row(n & 15);
      dest->b = (unsigned char)(l[0].b + f[l[1].b - l[0].b]);
      dest->g = (unsigned char)(l[0].g + f[l[1].g - l[0].g]);
      dest->r = (unsigned char)(l[0].r + f[l[1].r - l[0].r]);
      dest++;
    }
  }
}
