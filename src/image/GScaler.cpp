// Arbitrary-ratio scaling of bitmaps and pixmaps: coordinate tables, the
// box-reduced lines with their two-line cache, and bilinear interpolation.
#include "image/GScaler.h"

#include <algorithm>
#include <vector>

#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/ThreadPool.h"
#include "dsp/Dsp.h"

namespace {

// Largest image side the 16-bit image records can hold.
constexpr int max_size = 65535;
// The full output may be far larger than any part of it that is produced;
// this bound keeps 16 times a side, and callers' ratio terms, within an int.
constexpr int max_output = 0x7fffffff / 16;

static_assert((-17 >> 4) == -2, "right shifts of negative numbers are floor divisions");

// a + floor((8 + f * (b - a)) / 16): the value a fraction f (in sixteenths)
// of the way from a to b, always between them.
inline unsigned char mix(int a, int b, int f) { return (unsigned char)(a + ((8 + f * (b - a)) >> 4)); }

// Output rows per band: enough pixels that the two reduced rows each band
// computes afresh are a small part of its work.
int band_rows(int width) { return std::max(8, (1 << 17) / std::max(1, width)); }

// The two-line cache of one band of output rows: the reduced row computed
// last and the one before it.
struct LineCache {
  std::vector<unsigned char> lines[2];
  int row[2] = {-1, -1};
  int newer = 0;
  explicit LineCache(size_t bytes)
  {
    lines[0].resize(bytes);
    lines[1].resize(bytes);
  }
  // The buffer holding reduced row fy; fresh when it must still be filled.
  unsigned char *find(int fy, bool &fresh)
  {
    fresh = false;
    if (fy == row[newer])
      return lines[newer].data();
    if (fy == row[1 - newer])
      return lines[1 - newer].data();
    fresh = true;
    newer = 1 - newer;
    row[newer] = fy;
    return lines[newer].data();
  }
};

} // namespace

// The centres of the output pixels mapped back into the reduced image
// (redw pixels), minus half a pixel, in sixteenths: entry x is
// beg + (out / 2 + x * 16 * in) / out, at most the last reduced pixel.
// out/in is the factor left after the reduction; with in below 2^31 and x
// below 2^27 the products hold in 64 bits.
void GScaler::Axis::set(int redw, int n, long long in, long long o)
{
  len = in * 16;
  out = o;
  beg = (len + out) / (2 * out) - 8;
  limit = (long long)(redw - 1) * 16;
  size = n;
}

int GScaler::Axis::entry(long long x) const
{
  const long long y = beg + (out / 2 + x * len) / out;
  return int(y < limit ? y : limit);
}

int GScaler::Axis::at(int x) const
{
  if (x < 0 || x >= size)
    G_THROW("Illegal GArray subscript");
  return entry(x);
}

void GScaler::Axis::fill(int x0, int x1, GArray<int> &part) const
{
  part.resize(0, std::max(x1 - x0, 1) - 1);
  if (x1 <= x0)
    return;
  // Stepped as a division would give it: the remainder carried along.
  long long y = beg + (out / 2 + x0 * len) / out;
  long long z = (out / 2 + x0 * len) % out;
  int *c = part.data();
  for (int x = x0; x < x1; x++) {
    *c++ = int(y < limit ? y : limit);
    z += len;
    y += z / out;
    z = z % out;
  }
}

namespace {

// Reduction of one axis: halve while the remaining factor is below one half.
void reduce(long long &numer, long long denom, int insize, int &shift, int &redsize)
{
  shift = 0;
  redsize = insize;
  while (2 * numer < denom) {
    shift += 1;
    redsize = (redsize + 1) / 2;
    numer = 2 * numer;
  }
}

// One axis of set_horz_ratio and set_vert_ratio: the reduction and the
// coordinates for the factor numer/denom.
void set_axis(long long numer, int denom, int insize, int outsize, int &shift, int &redsize,
              GScaler::Axis &coord)
{
  reduce(numer, denom, insize, shift, redsize);
  coord.set(redsize, outsize, denom, numer);
}

// The input-image rectangle (columns x0..x1, rows y0..y1, half open) that
// feeds reduced row fy over the columns of red.
struct Box {
  int x0, x1, y0, y1;
};

Box line_box(int fy, const GRect &red, const GRect &provided, int shift_x, int shift_y)
{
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
  if (s < 40 && n == (1LL << s))
    return int(s > 0 ? (sum + (1LL << (s - 1))) >> s : sum);
  return int((sum + n / 2) / n);
}

} // namespace

// ---------------------------------------------------------------- GScaler

GScaler::GScaler()
    : input_width(0), input_height(0), shift_x(0), shift_y(0), reduced_width(0),
      reduced_height(0), output_width(0), output_height(0)
{
}

GScaler::~GScaler() {}

GScaler::GScaler(int in_w, int in_h, int out_w, int out_h) : GScaler()
{
  set_input_size(in_w, in_h);
  set_output_size(out_w, out_h);
}

void GScaler::set_input_size(int w, int h)
{
  if (w > max_size || h > max_size)
    G_THROWF("(GScaler::set_input_size) Illegal input size %dx%d (at most 65535x65535)", w, h);
  input_width = w;
  input_height = h;
  coord_x.clear();
  coord_y.clear();
}

void GScaler::set_output_size(int w, int h)
{
  if (w > max_output || h > max_output)
    G_THROWF("(GScaler::set_output_size) Illegal output size %dx%d (at most %dx%d)", w, h,
             max_output, max_output);
  output_width = w;
  output_height = h;
  coord_x.clear();
  coord_y.clear();
}

namespace {

// The ratio of one axis as set_horz_ratio and set_vert_ratio take it, with
// (0, 0) made into out over in.
void resolve_ratio(bool sizes_set, int &numer, int &denom, int out, int in)
{
  if (!sizes_set)
    G_THROW("GScaler input_size and output_size are still undefined.");
  if (numer == 0 && denom == 0) {
    numer = out;
    denom = in;
  } else if (numer <= 0 || denom <= 0) {
    G_THROW("GScaler ratios must be both null or both positive");
  }
}

} // namespace

void GScaler::set_horz_ratio(int numer, int denom)
{
  const bool sizes_set = input_width > 0 && input_height > 0 && output_width > 0 && output_height > 0;
  resolve_ratio(sizes_set, numer, denom, output_width, input_width);
  set_axis(numer, denom, input_width, output_width, shift_x, reduced_width, coord_x);
}

void GScaler::set_vert_ratio(int numer, int denom)
{
  const bool sizes_set = input_width > 0 && input_height > 0 && output_width > 0 && output_height > 0;
  resolve_ratio(sizes_set, numer, denom, output_height, input_height);
  set_axis(numer, denom, input_height, output_height, shift_y, reduced_height, coord_y);
}

void GScaler::make_rectangles(const GRect &desired, GRect &red, GRect &inp)
{
  // An inverted rectangle is no part of the output either.
  if (desired.xmin < 0 || desired.ymin < 0 || desired.xmax > output_width ||
      desired.ymax > output_height || desired.xmin > desired.xmax || desired.ymin > desired.ymax)
    G_THROW("Desired output exceeds full image output rect");
  if (!coord_y.present())
    set_vert_ratio(0, 0);
  if (!coord_x.present())
    set_horz_ratio(0, 0);
  if (desired.is_empty()) {
    red.clear();
    inp.clear();
    return;
  }
  red.xmin = coord_x.at(desired.xmin) >> 4;
  red.ymin = coord_y.at(desired.ymin) >> 4;
  red.xmax = (coord_x.at(desired.xmax - 1) + 15) >> 4;
  red.ymax = (coord_y.at(desired.ymax - 1) + 15) >> 4;
  // The extra row and column hold the second sample of the interpolation.
  red.xmin = red.xmin > 0 ? red.xmin : 0;
  red.xmax = red.xmax + 1 < reduced_width ? red.xmax + 1 : reduced_width;
  red.ymin = red.ymin > 0 ? red.ymin : 0;
  red.ymax = red.ymax + 1 < reduced_height ? red.ymax + 1 : reduced_height;
  long long x0 = (long long)red.xmin << shift_x;
  long long x1 = (long long)red.xmax << shift_x;
  long long y0 = (long long)red.ymin << shift_y;
  long long y1 = (long long)red.ymax << shift_y;
  inp.xmin = int(x0 > 0 ? x0 : 0);
  inp.xmax = int(x1 < input_width ? x1 : input_width);
  inp.ymin = int(y0 > 0 ? y0 : 0);
  inp.ymax = int(y1 < input_height ? y1 : input_height);
}

void GScaler::required_input_rect(const GRect &desired, GRect &inp)
{
  GRect red;
  make_rectangles(desired, red, inp);
}

GScaler::Plan GScaler::plan(const GRect &provided, int columns, int rows, const GRect &desired)
{
  Plan p;
  GRect required;
  make_rectangles(desired, p.red, required);
  if ((long long)provided.xmax - provided.xmin != columns ||
      (long long)provided.ymax - provided.ymin != rows)
    G_THROW("Input pixmap does not match input rectangle");
  if (!required.is_empty() &&
      (required.xmin < provided.xmin || required.ymin < provided.ymin ||
       required.xmax > provided.xmax || required.ymax > provided.ymax))
    G_THROW("Provided input pixmap is too small");
  p.provided = provided;
  p.desired = desired;
  coord_x.fill(desired.xmin, desired.xmax, part_x);
  coord_y.fill(desired.ymin, desired.ymax, part_y);
  p.cx = part_x.data();
  p.cy = part_y.data();
  p.shift_x = shift_x;
  p.shift_y = shift_y;
  return p;
}

namespace {

// Reduced rows outside red repeat its first or last.
inline int clamped_row(int fy, const GRect &red)
{
  return fy < red.ymin ? red.ymin : (fy >= red.ymax ? red.ymax - 1 : fy);
}

// Reduced row fy (clamped into red) of an input of C bytes a pixel, from
// the cache when it holds it. row(r) is row r of the input image as bytes;
// with Levels each byte counts as level[byte].
template <int C, bool Levels, class Rows>
const unsigned char *reduced_line(int fy, const GScaler::Plan &p, const Rows &row,
                                  const unsigned char *level, LineCache &cache)
{
  static_assert(C == 1 || C == 3, "gray or color pixels");
  const GRect &red = p.red;
  fy = clamped_row(fy, red);
  bool fresh;
  unsigned char *dest = cache.find(fy, fresh);
  if (!fresh)
    return dest;
  auto value = [level](unsigned char v) -> int { return Levels ? level[v] : v; };
  const int w = red.width();
  const Box b = line_box(fy, red, p.provided, p.shift_x, p.shift_y);
  if (p.shift_x == 0 && p.shift_y == 0) {
    const unsigned char *src = row(b.y0) + C * b.x0;
    for (int i = 0; i < C * w; i++)
      dest[i] = (unsigned char)value(src[i]);
    return dest;
  }
  const int s = p.shift_x + p.shift_y;
  const long long step = 1LL << p.shift_x;
  long long c = b.x0;
  for (int x = 0; x < w; x++) {
    const int c0 = int(c);
    const int c1 = int(c + step < b.x1 ? c + step : b.x1);
    // One sum a channel, in registers: an array of them runs slower.
    long long s0 = 0, s1 = 0, s2 = 0;
    for (int r = b.y0; r < b.y1; r++) {
      const unsigned char *src = row(r);
      for (int k = c0; k < c1; k++) {
        const unsigned char *q = src + C * k;
        s0 += value(q[0]);
        if (C == 3) {
          s1 += value(q[1]);
          s2 += value(q[2]);
        }
      }
    }
    const long long n = (long long)(c1 > c0 ? c1 - c0 : 0) * (b.y1 - b.y0);
    dest[C * x] = (unsigned char)box_average(s0, n, s);
    if (C == 3) {
      dest[C * x + 1] = (unsigned char)box_average(s1, n, s);
      dest[C * x + 2] = (unsigned char)box_average(s2, n, s);
    }
    c = c1;
  }
  return dest;
}

// Scales a copy of input when it is output: writing the output would
// destroy the rows still to be read.
template <class Scaler, class Image>
bool scaled_from_copy(Scaler &scaler, const GRect &provided, const Image &input,
                      const GRect &desired, Image &output)
{
  if (&input != &output)
    return false;
  const Image copy(input);
  scaler.scale(provided, copy, desired, output);
  return true;
}

// Re-initialises output, without border, when it is not desired's size.
template <class Image>
void fit_output(Image &output, const GRect &desired)
{
  const int dw = desired.width();
  const int dh = desired.height();
  if ((int)output.columns() != dw || (int)output.rows() != dh)
    output.init(dh, dw);
}

// The output rows of either scaler, in bands on the pool's threads: each
// from two reduced rows mixed vertically, then along the row. Rows taken as
// they are (no reduction, no levels) are read in place, not cached.
template <int C, bool Levels, class Rows, class Out>
void scale_rows(const GScaler::Plan &p, const Rows &row, const unsigned char *level,
                const Out &out)
{
  const GRect &red = p.red;
  const int w = red.width();
  const bool direct = !Levels && p.shift_x == 0 && p.shift_y == 0;
  const int *cx = p.cx;
  const int *cy = p.cy;
  const int xmin = p.desired.xmin, xmax = p.desired.xmax;
  const int ymin = p.desired.ymin;
  const int dh = p.desired.height();
  // Offsets from the full input into the input image; in range once plan()
  // has passed.
  const int dx = int((long long)red.xmin - p.provided.xmin);
  ThreadPool::shared().parallel_for(dh, band_rows(p.desired.width()), [&](int begin, int end) {
    LineCache cache(direct ? 0 : C * (size_t)w);
    // 16 bytes more, which stretch_row may read.
    std::vector<unsigned char> buffer(C * ((size_t)w + 2) + 16);
    unsigned char *line = buffer.data();
    for (int y = ymin + begin; y < ymin + end; y++) {
      const int c = cy[y - ymin];
      const unsigned char *a;
      const unsigned char *b;
      if (direct) {
        a = row(int((long long)clamped_row(c >> 4, red) - p.provided.ymin)) + C * dx;
        b = row(int((long long)clamped_row((c >> 4) + 1, red) - p.provided.ymin)) + C * dx;
      } else {
        a = reduced_line<C, Levels>(c >> 4, p, row, level, cache);
        b = reduced_line<C, Levels>((c >> 4) + 1, p, row, level, cache);
      }
      // Bounds in locals: the byte stores could alias the captured ones.
      const int f = c & 15, n = C * w, x0 = xmin, x1 = xmax;
      dsp::mix_rows(a, b, f, line + C, n);
      for (int k = 0; k < C; k++) {
        line[k] = line[C + k];
        line[n + C + k] = line[n + k];
      }
      unsigned char *dest = out(y - ymin);
      const unsigned char *l0 = line + C * (1 - red.xmin);
      if (C == 3) {
        dsp::stretch_row(l0, cx, dest, x1 - x0);
        continue;
      }
      for (int x = x0; x < x1; x++, dest += C) {
        const int q = cx[x - x0];
        const unsigned char *l = l0 + C * (q >> 4);
        const int fx = q & 15;
        for (int k = 0; k < C; k++)
          dest[k] = mix(l[k], l[C + k], fx);
      }
    }
  });
}

} // namespace

// ---------------------------------------------------------- GBitmapScaler

GBitmapScaler::GBitmapScaler() : conv() {}

GBitmapScaler::GBitmapScaler(int in_w, int in_h, int out_w, int out_h)
    : GScaler(in_w, in_h, out_w, out_h), conv()
{
}

GBitmapScaler::~GBitmapScaler() {}

void GBitmapScaler::scale(const GRect &provided_input, const GBitmap &input,
                          const GRect &desired_output, GBitmap &output)
{
  if (scaled_from_copy(*this, provided_input, input, desired_output, output))
    return;
  const Plan p = plan(provided_input, int(input.columns()), int(input.rows()), desired_output);
  fit_output(output, desired_output);
  output.set_grays(256);
  if (desired_output.is_empty())
    return;

  const int m = input.gray_count() > 1 ? int(input.gray_count()) - 1 : 1;
  for (int i = 0; i < 256; i++)
    conv[i] = (unsigned char)(i <= m ? (255 * i + m / 2) / m : 255);
  // Runs become pixels here, not on the threads that read the rows.
  (void)input[0];
  scale_rows<1, true>(p, [&input](int r) { return input[r]; }, conv,
                      [&output](int y) { return output[y]; });
}

// ---------------------------------------------------------- GPixmapScaler

GPixmapScaler::GPixmapScaler() {}

GPixmapScaler::GPixmapScaler(int in_w, int in_h, int out_w, int out_h)
    : GScaler(in_w, in_h, out_w, out_h)
{
}

GPixmapScaler::~GPixmapScaler() {}

void GPixmapScaler::scale(const GRect &provided_input, const GPixmap &input,
                          const GRect &desired_output, GPixmap &output)
{
  static_assert(sizeof(GColor) == 3, "pixels are packed 3-byte records");
  if (scaled_from_copy(*this, provided_input, input, desired_output, output))
    return;
  const Plan p = plan(provided_input, int(input.columns()), int(input.rows()), desired_output);
  fit_output(output, desired_output);
  if (desired_output.is_empty())
    return;
  // Bytes in the order of GColor's fields: blue, green, red.
  scale_rows<3, false>(
      p, [&input](int r) { return reinterpret_cast<const unsigned char *>(input[r]); }, nullptr,
      [&output](int y) { return reinterpret_cast<unsigned char *>(output[y]); });
}
