// Color pixmaps: construction, PPM reading and writing, gamma tables and
// dithers, fixed-ratio resampling and compositing through a gray stencil.
#include "image/GPixmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/ByteStream.h"
#include "dsp/Bytes.h"
#include "dsp/Dsp.h"
#include "image/GBitmap.h"
#include "core/GContainer.h"
#include "core/GException.h"
#include "core/ThreadPool.h"

namespace {

// Builds and transforms colour pixel arrays that are stored bottom row first with no padding
// between rows. The loaders and resamplers compute a window, fill a zeroed block held by a guard,
// and hand it to adopt, which frees the old block and sets the dimensions; the old pixels
// therefore survive an early failure, and a source may be the destination itself. Gamma
// correction, dithering and stencilling instead change the pixels in place. Large PPM bodies and
// stencilling are split by rows over the shared thread pool, while gamma tables are cached per
// thread.
const int max_dimension = 65535;

// Sizes are held in 16-bit fields; anything larger would silently wrap.
void check_size(long long nrows, long long ncolumns)
{
  // The 64-bit parameters let unsigned header values arrive unwrapped: 4294967295 stays a large
  // positive number and fails the upper limit, where an int would have turned it into -1.
  if (nrows < 0 || ncolumns < 0)
    G_THROW("(GPixmap::init) Illegal negative pixmap size");
  if (nrows > max_dimension || ncolumns > max_dimension)
    G_THROW("(GPixmap::init) Pixmap size exceeds 65535 pixels");
}

// Zero-filled block; null for a zero area.
GColor *allocate(int nrows, int ncolumns)
{
  // The factors are widened before multiplying, because 65535 * 65535 is 4294836225 and does not
  // fit an int.
  size_t n = size_t(nrows) * size_t(ncolumns);
  if (!n)
    return 0;
  void *block = calloc(n, sizeof(GColor));
  if (!block)
    throw_memory_error();
  return static_cast<GColor *>(block);
}

// Releases a block if an exception leaves it unadopted.
struct BlockGuard {
  explicit BlockGuard(GColor *b) : block(b) {}
  ~BlockGuard() { free(block); }
  GColor *take()
  {
    // Clearing the member makes the destructor free a null pointer, so ownership passes to the
    // caller exactly once.
    GColor *b = block;
    block = 0;
    return b;
  }
  GColor *block;
};

// A NaN compares false here, so it goes on to color_correction_table, which throws.
bool near_one(double gamma) { return gamma > 0.999 && gamma < 1.001; }

// The 16.16 gray ramp from white (level 0) to black (level grays - 1).
void default_ramp(int grays, GColor ramp[256])
{
  for (int i = 0; i < 256; i++)
    ramp[i] = GColor::BLACK;
  // With 4 levels the step is 16711680 / 3 = 5570560, giving 255, 170, 85 and 0. The remainder
  // lost in the division is below 65536, so the last level still shifts down to 0. Entries past
  // the last level stay black.
  grays = std::min(std::max(grays, 2), 256);
  const int one = 255 << 16;
  const int step = one / (grays - 1);
  for (int i = 0; i < grays; i++) {
    unsigned char v = (unsigned char)((one - i * step) >> 16);
    ramp[i].b = ramp[i].g = ramp[i].r = v;
  }
}

// Size of a window rect over a cols x rows source and the window pixels
// [x0, x1) x [y0, y1) that fall inside it; 64-bit so that no corner can wrap.
struct Window {
  int w, h, x0, x1, y0, y1;
  Window(const GRect &rect, unsigned int cols, unsigned int rows)
  {
    const long long ww = (long long)rect.xmax - rect.xmin;
    const long long hh = (long long)rect.ymax - rect.ymin;
    check_size(hh, ww);
    w = int(ww);
    h = int(hh);
    // For xmin = -2, xmax = 5 and 4 source columns, w is 7, x0 is 2 and x1 is 6, so window columns
    // 2 to 5 take source columns 0 to 3. A rect wholly outside gives x0 == x1, never x0 > x1, so
    // loops over the range simply do nothing.
    x0 = int(std::min<long long>(ww, std::max(0LL, -(long long)rect.xmin)));
    x1 = int(std::max<long long>(0, std::min<long long>(ww, (long long)cols - rect.xmin)));
    y0 = int(std::min<long long>(hh, std::max(0LL, -(long long)rect.ymin)));
    y1 = int(std::max<long long>(0, std::min<long long>(hh, (long long)rows - rect.ymin)));
  }
};

// One-entry gamma table cache shared by color_correct and stencil, one per
// thread so that pages render on several threads at once.
const unsigned char *gamma_table(double gamma)
{
  // The start value -1 lies outside the accepted gammas, so the first call fills the table. The
  // key is stored only after the fill succeeds. The returned pointer stays valid for the life of
  // the thread, but a call with another gamma on that thread overwrites its contents.
  thread_local double cached_gamma = -1;
  thread_local unsigned char cached_table[256];
  if (gamma != cached_gamma) {
    color_correction_table(gamma, cached_table);
    cached_gamma = gamma;
  }
  return cached_table;
}

// Header integer with a one-character lookahead; blanks and '#' comments skipped.
unsigned int read_integer(char &c, ByteStream &bs)
{
  while (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#') {
    if (c == '#') {
      do {
        if (!bs.read(&c, 1))
          break;
      } while (c != '\n' && c != '\r');
    }
    // A read at the end of the stream leaves this 0 in place, which is neither blank nor digit:
    // here it leads to the exception, and in the digit loop below it ends the number.
    c = 0;
    bs.read(&c, 1);
  }
  if (c < '0' || c > '9')
    G_THROW("Reading pixmap: integer expected");
  // Unsigned so that an absurd header wraps instead of overflowing.
  unsigned int x = 0;
  // On return c holds the character after the number, already taken from the stream. The next call
  // starts from it, and after the last header number the stream stands at the first byte of a raw
  // body.
  while (c >= '0' && c <= '9') {
    x = x * 10 + unsigned(c - '0');
    c = 0;
    bs.read(&c, 1);
  }
  // A comment right after the number ends it like the newline that ends
  // the comment, which is then the one blank before a raw body.
  if (c == '#')
    while (bs.read(&c, 1) && c != '\n' && c != '\r') {
    }
  return x;
}

// 16 x 16 Bayer threshold matrix, doubled from the 1 x 1 matrix (0).
void bayer16(int m[16][16])
{
  m[0][0] = 0;
  // Each pass turns the n x n matrix into four copies scaled by 4 with 0, 2, 3 and 1 added. The
  // first pass gives rows (0, 2) and (3, 1); after four passes the values 0 to 255 occur once
  // each.
  for (int n = 1; n < 16; n *= 2)
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        int v = 4 * m[i][j];
        m[i][j] = v;
        m[i][j + n] = v + 2;
        m[i + n][j] = v + 3;
        m[i + n][j + n] = v + 1;
      }
}

// Rounds towards minus infinity for positive b, where plain division would round towards zero: -26
// over 51 gives -(76 / 51) = -1.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Reduces a sample to one of the six multiples of 51 from 0 to 255. Offsets run from -25 to 25, so
// sample plus offset lies in -25 to 280, inside the table; q does no range check. A sample of 100
// becomes 102 with offset 25 (150 / 51 = 2) and 51 with offset -25 (100 / 51 = 1), so an area
// mixes both.
struct Dither216 {
  static const int lo = -51, hi = 306;
  int offset[16][16];
  unsigned char quant[hi - lo + 1];
  Dither216()
  {
    bayer16(offset);
    for (int i = 0; i < 16; i++)
      for (int j = 0; j < 16; j++)
        offset[i][j] = (51 * (255 - 2 * offset[i][j])) / 512;
    for (int i = lo; i <= hi; i++)
      quant[i - lo] = (unsigned char)std::min(std::max(51 * floor_div(i + 25, 51), 0), 255);
  }
  unsigned char q(int i) const { return quant[i - lo]; }
};

// Rounds up to the next value of the form 8k + 3, and to 255 above 251; 251 and 255 share their
// top five bits, so 32 five-bit levels result. Offsets run from -3 to 3, which keeps the index in
// -3 to 258, inside the table. A sample of 100 becomes 107 with offset 3 and 99 with offset -3.
struct Dither15 {
  static const int lo = -8, hi = 263;
  int offset[16][16];
  unsigned char quant[hi - lo + 1];
  Dither15()
  {
    bayer16(offset);
    for (int i = 0; i < 16; i++)
      for (int j = 0; j < 16; j++)
        offset[i][j] = (255 - 2 * offset[i][j]) / 64;
    for (int i = lo; i <= hi; i++) {
      int v = i <= 3 ? 3 : 8 * ((i - 3 + 7) / 8) + 3;
      quant[i - lo] = (unsigned char)(i <= 251 ? v : 255);
    }
  }
  unsigned char q(int i) const { return quant[i - lo]; }
};

// Adding xmin and ymin ties the pattern to the position in a larger image, so tiles dithered
// separately join without a seam. A position of -1 wraps to matrix index 15, as the pattern's
// period requires.
template <class D> void dither(GPixmap &pm, const D &t, int xmin, int ymin)
{
  for (int y = 0; y < (int)pm.rows(); y++) {
    GColor *row = pm[y];
    // Unsigned: only the low four bits of the tile position matter.
    unsigned Y = unsigned(y) + unsigned(ymin);
    for (int x = 0; x < (int)pm.columns(); x++) {
      unsigned X = unsigned(x) + unsigned(xmin);
      GColor &p = row[x];
      // Green and blue read the matrix at shifted positions, so the three samples of a gray pixel
      // do not share one threshold. At position (0, 0) they use entries [0][0], [11][5] and
      // [5][11].
      p.r = t.q(p.r + t.offset[Y & 15][X & 15]);
      p.g = t.q(p.g + t.offset[(Y + 11) & 15][(X + 5) & 15]);
      p.b = t.q(p.b + t.offset[(Y + 5) & 15][(X + 11) & 15]);
    }
  }
}

// Reciprocals in 16.16 for box sizes 1..255.
struct Reciprocals {
  int inv[256];
  Reciprocals()
  {
    inv[0] = 0;
    for (int n = 1; n < 256; n++)
      inv[n] = 65536 / n;
  }
};

// 4 x 4 source pixels (rows s[0..3]) into 3 x 3 (rows d[0..2]), one sample.
template <unsigned char GColor::*C>
inline void block43(const GColor *const s[4], GColor *const d[3])
{
  auto S = [&](int r, int c) { return int(s[r][c].*C); };
  // The corner and edge weights add up to 16 and the centre weights to 4, so a flat area keeps its
  // value; the added 8 or 2 rounds to nearest. A corner source of 160 among zeros gives (1760 + 8)
  // >> 4 = 110.
  d[0][0].*C = (unsigned char)((11 * S(0, 0) + 2 * S(0, 1) + 2 * S(1, 0) + S(1, 1) + 8) >> 4);
  d[0][1].*C = (unsigned char)((7 * S(0, 1) + 7 * S(0, 2) + S(1, 1) + S(1, 2) + 8) >> 4);
  d[0][2].*C = (unsigned char)((11 * S(0, 3) + 2 * S(0, 2) + 2 * S(1, 3) + S(1, 2) + 8) >> 4);
  d[1][0].*C = (unsigned char)((7 * S(1, 0) + 7 * S(2, 0) + S(1, 1) + S(2, 1) + 8) >> 4);
  d[1][1].*C = (unsigned char)((S(1, 1) + S(1, 2) + S(2, 1) + S(2, 2) + 2) >> 2);
  d[1][2].*C = (unsigned char)((7 * S(1, 3) + 7 * S(2, 3) + S(1, 2) + S(2, 2) + 8) >> 4);
  d[2][0].*C = (unsigned char)((11 * S(3, 0) + 2 * S(3, 1) + 2 * S(2, 0) + S(2, 1) + 8) >> 4);
  d[2][1].*C = (unsigned char)((7 * S(3, 1) + 7 * S(3, 2) + S(2, 1) + S(2, 2) + 8) >> 4);
  d[2][2].*C = (unsigned char)((11 * S(3, 3) + 2 * S(3, 2) + 2 * S(2, 3) + S(2, 2) + 8) >> 4);
}

inline void block43(const GColor *const s[4], GColor *const d[3])
{
  block43<&GColor::b>(s, d);
  block43<&GColor::g>(s, d);
  block43<&GColor::r>(s, d);
}

// 2 x 2 source pixels (rows s[0..1]) into 3 x 3 (rows d[0..2]), one sample.
template <unsigned char GColor::*C>
inline void block23(const GColor *const s[2], GColor *const d[3])
{
  // The result corners are the four source samples unchanged, and the other five are rounded means
  // of their neighbours: 10 and 13 give (10 + 13 + 1) >> 1 = 12 between them.
  const int s00 = s[0][0].*C, s01 = s[0][1].*C, s10 = s[1][0].*C, s11 = s[1][1].*C;
  d[0][0].*C = (unsigned char)s00;
  d[0][1].*C = (unsigned char)((s00 + s01 + 1) >> 1);
  d[0][2].*C = (unsigned char)s01;
  d[1][0].*C = (unsigned char)((s00 + s10 + 1) >> 1);
  d[1][1].*C = (unsigned char)((s00 + s01 + s10 + s11 + 2) >> 2);
  d[1][2].*C = (unsigned char)((s01 + s11 + 1) >> 1);
  d[2][0].*C = (unsigned char)s10;
  d[2][1].*C = (unsigned char)((s10 + s11 + 1) >> 1);
  d[2][2].*C = (unsigned char)s11;
}

inline void block23(const GColor *const s[2], GColor *const d[3])
{
  block23<&GColor::b>(s, d);
  block23<&GColor::g>(s, d);
  block23<&GColor::r>(s, d);
}

// Runs a 3 x 3 block kernel reading n x n source pixels (n = 4 or 2) over the
// blocks that meet rect, writing into dst (rect's size, stride w). Blocks wholly
// inside the source and rect read and write in place; edge blocks go through a
// clamped copy of the source and a scratch result.
template <int N, class K>
void resample_blocks(const GPixmap &src, const GRect &rect, GColor *dst, K kernel)
{
  const int W = src.columns(), H = src.rows();
  const int w = rect.width(), h = rect.height();
  if (w <= 0 || h <= 0)
    return;
  // Block (bi, bj) covers result rows from 3 * bi and reads source rows from N * bi. These
  // divisions find the first block only for non-negative corners, which the callers ensure through
  // rect_fits or whole. Columns 2 to 6 of a result, for instance, meet blocks 0 to 2.
  const int bi0 = rect.ymin / 3, bi1 = (rect.ymax - 1) / 3;
  const int bj0 = rect.xmin / 3, bj1 = (rect.xmax - 1) / 3;
  GColor tmp[N][N], out[3][3];
  const GColor *s[N];
  GColor *d[3];
  for (int bi = bi0; bi <= bi1; bi++) {
    const int sy = N * bi, dy = 3 * bi - rect.ymin;
    const bool rows_inside = sy + N - 1 < H && dy >= 0 && dy + 2 < h;
    for (int bj = bj0; bj <= bj1; bj++) {
      const int sx = N * bj, dx = 3 * bj - rect.xmin;
      // When this holds, the kernel's N x N reads and 3 x 3 writes all stay within bounds.
      // Otherwise dx may be negative or the source may end inside the block.
      if (rows_inside && sx + N - 1 < W && dx >= 0 && dx + 2 < w) {
        for (int r = 0; r < N; r++)
          s[r] = src[sy + r] + sx;
        for (int r = 0; r < 3; r++)
          d[r] = dst + (long)(dy + r) * w + dx;
        kernel(s, d);
        continue;
      }
      for (int r = 0; r < N; r++) {
        // Result sizes are rounded up, so the last block can reach past the source; repeating the
        // last row and column fills it. Reducing 5 columns by 4 to 3 gives 4 result columns, and
        // the fourth comes from source column 4 repeated.
        const GColor *row = src[std::min(sy + r, H - 1)];
        for (int c = 0; c < N; c++)
          tmp[r][c] = row[std::min(sx + c, W - 1)];
        s[r] = tmp[r];
      }
      for (int r = 0; r < 3; r++)
        d[r] = out[r];
      kernel(s, d);
      // Only the part of the scratch block that lies in rect is copied; writing the rest would hit
      // neighbouring rows or memory outside dst.
      for (int r = 0; r < 3; r++) {
        if (dy + r < 0 || dy + r >= h)
          continue;
        GColor *row = dst + (long)(dy + r) * w;
        for (int c = 0; c < 3; c++)
          if (dx + c >= 0 && dx + c < w)
            row[dx + c] = out[r][c];
      }
    }
  }
}

// The requested part of a full resampled image of fw x fh pixels.
bool rect_fits(const GRect &rect, long long fw, long long fh)
{
  return rect.xmin >= 0 && rect.ymin >= 0 && rect.xmax <= fw && rect.ymax <= fh;
}

GRect whole(long long fw, long long fh)
{
  // The 16-bit check of the destination rejects anything that does not fit an int.
  GRect r;
  // The cap makes the casts valid. In stencil, which does not check a destination size, it remains
  // harmless because the rectangle is afterwards cut to at most 65535 rows and columns.
  r.xmax = (int)std::min<long long>(fw, 1LL << 30);
  r.ymax = (int)std::min<long long>(fh, 1LL << 30);
  return r;
}

// x - floor(w * (x - f) / 65536); the arithmetic right shift is the floor.
inline unsigned char blend(int x, int f, int w)
{
  // A weight of 0 returns x and 65536 would return f. With x = 200, f = 100 and w = 32768 the
  // result is 150; with x = 100 and f = 201 the shift gives -51 and the result is 151.
  return (unsigned char)(x - ((w * (x - f)) >> 16));
}

} // namespace

void color_correction_table(double gamma, unsigned char table[256])
{
  // Written so that a NaN gamma fails too.
  if (!(gamma >= 0.1 && gamma <= 10))
    G_THROW("(GPixmap::color_correct) Illegal parameter");
  if (near_one(gamma)) {
    for (int i = 0; i < 256; i++)
      table[i] = (unsigned char)i;
    return;
  }
  // The ends 0 and 255 map to themselves for each accepted gamma; between them a gamma above 1
  // brightens, so with gamma 2 level 64 becomes 128.
  for (int i = 0; i < 256; i++)
    table[i] = (unsigned char)std::floor(255.0 * std::pow(i / 255.0, 1.0 / gamma) + 0.5);
}

GPixmap::GPixmap() : row_count(0), column_count(0), stride(0), pixels(0), owned_pixels(0) {}

// Delegating to the default constructor first gives adopt a null block to free, and lets the
// destructor run if init throws.
GPixmap::GPixmap(int nrows, int ncolumns, const GColor *filler) : GPixmap()
{
  init(nrows, ncolumns, filler);
}

GPixmap::GPixmap(const GBitmap &ref, const GColor *ramp) : GPixmap() { init(ref, ramp); }

GPixmap::GPixmap(const GBitmap &ref, const GRect &rect, const GColor *ramp) : GPixmap()
{
  init(ref, rect, ramp);
}

GPixmap::GPixmap(const GPixmap &ref) : GPixmap() { init(ref); }

GPixmap::GPixmap(const GPixmap &ref, const GRect &rect) : GPixmap() { init(ref, rect); }

GPixmap::GPixmap(ByteStream &ref) : GPixmap() { init(ref); }

// Only an owned block is freed; memory given to attach_buffer or handed out by release_buffer
// belongs to someone else.
GPixmap::~GPixmap() { free(owned_pixels); }

// Takes ownership of a block that must come from the malloc family, or null for an empty pixmap.
// Nothing here can throw, so callers do all failing work first. The dimensions must already have
// passed check_size, as the casts would cut them.
void GPixmap::adopt(GColor *block, int nrows, int ncolumns)
{
  free(owned_pixels);
  owned_pixels = pixels = block;
  row_count = (unsigned short)nrows;
  column_count = stride = (unsigned short)ncolumns;
}

void GPixmap::init(int nrows, int ncolumns, const GColor *filler)
{
  check_size(nrows, ncolumns);
  GColor *block = allocate(nrows, ncolumns);
  if (filler)
    std::fill(block, block + size_t(nrows) * size_t(ncolumns), *filler);
  adopt(block, nrows, ncolumns);
}

void GPixmap::init(const GBitmap &ref, const GColor *ramp)
{
  init(ref, GRect(0, 0, ref.columns(), ref.rows()), ramp);
}

// Pixels of rect outside ref keep the zeros of the new block rather than a ramp colour. A ramp
// supplied by the caller needs an entry for each pixel value that occurs in ref.
void GPixmap::init(const GBitmap &ref, const GRect &rect, const GColor *ramp)
{
  const Window win(rect, ref.columns(), ref.rows());
  const int h = win.h, w = win.w, x0 = win.x0, x1 = win.x1, y0 = win.y0, y1 = win.y1;
  GColor def[256];
  if (!ramp) {
    default_ramp(ref.gray_count(), def);
    ramp = def;
  }
  BlockGuard guard(allocate(h, w));
  for (int y = y0; y < y1 && x0 < x1; y++) {
    const unsigned char *in = ref[y + rect.ymin] + (rect.xmin + x0);
    GColor *out = guard.block + (long)y * w + x0;
    for (int x = 0; x < x1 - x0; x++)
      out[x] = ramp[in[x]];
  }
  adopt(guard.take(), h, w);
}

void GPixmap::init(const GPixmap &ref) { init(ref, GRect(0, 0, ref.columns(), ref.rows())); }

void GPixmap::init(const GPixmap &ref, const GRect &rect)
{
  const Window win(rect, ref.columns(), ref.rows());
  const int h = win.h, w = win.w, x0 = win.x0, x1 = win.x1, y0 = win.y0, y1 = win.y1;
  // A new block first, so that ref may be this pixmap.
  BlockGuard guard(allocate(h, w));
  // An empty column range is skipped before row addresses are formed, since ref or the new block
  // may have no pixels at all.
  if (x0 < x1)
    for (int y = y0; y < y1; y++)
      memcpy(guard.block + (long)y * w + x0, ref[y + rect.ymin] + (rect.xmin + x0),
             size_t(x1 - x0) * sizeof(GColor));
  adopt(guard.take(), h, w);
}

GPixmap &GPixmap::operator=(const GPixmap &ref)
{
  if (this != &ref)
    init(ref);
  return *this;
}

void GPixmap::init(ByteStream &bs)
{
  char magic[2] = {0, 0};
  bs.read_fully(magic, 2);
  bool raw;
  if (magic[0] == 'P' && magic[1] == '3')
    raw = false;
  else if (magic[0] == 'P' && magic[1] == '6')
    raw = true;
  else
    G_THROW("Unknown PPM file format");
  // Starting with a blank makes the first read_integer call fetch its own character from the
  // stream.
  char c = '\n';
  const unsigned int w = read_integer(c, bs);
  const unsigned int h = read_integer(c, bs);
  const unsigned int maxval = read_integer(c, bs);
  check_size(h, w);
  // Zero-filled, so that a short body leaves no undefined pixel behind.
  adopt(allocate(h, w), h, w);
  if (raw) {
    if (w > 0 && h > 0) {
      // The body in one read, then the rows turned over (row 0 is at the
      // bottom) and their samples into blue, green, red, pairs of rows at a
      // time.
      unsigned char *base = reinterpret_cast<unsigned char *>(pixels);
      const size_t rowbytes = size_t(3) * w, size = rowbytes * h;
      // Fresh memory is mapped in on first touch, one page at a time: by
      // all the threads, not by the one read that fills it.
      const size_t page = 4096, pages = size / page;
      // This must finish before the body is read, since it writes a zero into each whole page. The
      // final partial page is left for the read to touch.
      ThreadPool::shared().parallel_for(int(pages), 256, [&](int p0, int p1) {
        for (size_t p = (size_t)p0; p < (size_t)p1; p++)
          base[p * page] = 0;
      });
      const size_t got = bs.read_fully(base, size);
      if (got < size) {
        // The whole rows read go where they belong, zeros elsewhere.
        const std::vector<unsigned char> head(base, base + got - got % rowbytes);
        memset(base, 0, size);
        for (size_t i = 0; i < head.size() / rowbytes; i++)
          dsp::rgb_from_bgr(head.data() + i * rowbytes, base + (h - 1 - i) * rowbytes, (int)w);
        // The pixmap already holds its new size and the rows that arrived, so a caller that
        // catches this can still use them; the maxval scaling below is not applied to them.
        G_THROW("EOF");
      }
      // Rounding up includes the middle row of an odd height: with h = 5, pair 2 has top ==
      // bottom, and that row is only converted. Each pair is touched by one task alone, so the
      // tasks do not conflict.
      const int pairs = int(h + 1) / 2;
      ThreadPool::shared().parallel_for(pairs, std::max(1, int((1 << 18) / rowbytes)),
                                        [&](int i0, int i1) {
        std::vector<unsigned char> tmp(rowbytes);
        for (int i = i0; i < i1; i++) {
          unsigned char *top = base + (size_t)i * rowbytes;
          unsigned char *bottom = base + (size_t)(h - 1 - i) * rowbytes;
          // The top row goes to tmp before the bottom row overwrites it; changing this order would
          // lose the top row.
          dsp::rgb_from_bgr(top, tmp.data(), (int)w);
          if (bottom != top)
            dsp::rgb_from_bgr(bottom, top, (int)w);
          memcpy(bottom, tmp.data(), rowbytes);
        }
      });
    }
  } else {
    for (int y = int(h) - 1; y >= 0; y--) {
      GColor *row = (*this)[y];
      for (unsigned int x = 0; x < w; x++) {
        row[x].r = (unsigned char)read_integer(c, bs);
        row[x].g = (unsigned char)read_integer(c, bs);
        row[x].b = (unsigned char)read_integer(c, bs);
      }
    }
  }
  // With a maxval of 255 the samples already span the full range. For 15, sample 7 becomes (1785 +
  // 7) / 15 = 119, and samples at or above maxval become 255.
  if (maxval >= 1 && maxval <= 254) {
    unsigned char ramp[256];
    for (unsigned int i = 0; i < 256; i++)
      ramp[i] = (unsigned char)(i < maxval ? (255 * i + maxval / 2) / maxval : 255);
    for (unsigned int y = 0; y < h; y++) {
      GColor *row = (*this)[y];
      for (unsigned int x = 0; x < w; x++) {
        row[x].r = ramp[row[x].r];
        row[x].g = ramp[row[x].g];
        row[x].b = ramp[row[x].b];
      }
    }
  }
}

void GPixmap::write_ppm_header(ByteStream &bs, int columns, int rows)
{
  char head[64];
  int n = snprintf(head, sizeof(head), "P6\n%d %d\n255\n", columns, rows);
  bs.writall(head, size_t(n));
}

void GPixmap::write_ppm_rows(ByteStream &bs) const
{
  const int w = columns();
  if (w == 0 || !pixels)
    return;
  RowBlocks out(bs, size_t(3) * w, rows());
  // Counting down writes the top row first, as PPM requires, since row 0 is at the bottom.
  for (int y = (int)rows() - 1; y >= 0; y--) {
    dsp::rgb_from_bgr(reinterpret_cast<const unsigned char *>((*this)[y]), out.row(), w);
  }
  out.flush();
}

// Fills count rows downwards from row top, so out needs count * 3 * columns() bytes. Rows outside
// the pixmap come out as zeros: with 10 rows, top = 11 and count = 3 give two zero rows and then
// row 9.
void GPixmap::get_ppm_rows(int top, int count, unsigned char *out) const
{
  const int w = columns();
  for (int y = top; y > top - count; y--, out += 3 * (size_t)w)
    if (y >= 0 && y < (int)rows() && pixels)
      dsp::rgb_from_bgr(reinterpret_cast<const unsigned char *>((*this)[y]), out, w);
    else
      memset(out, 0, 3 * (size_t)w);
}

void GPixmap::save_ppm(ByteStream &bs, int raw) const
{
  if (raw) {
    write_ppm_header(bs, columns(), rows());
    write_ppm_rows(bs);
    return;
  }
  char head[64];
  int n = snprintf(head, sizeof(head), "P3\n%d %d\n255\n", (int)columns(), (int)rows());
  bs.writall(head, size_t(n));
  const int w = columns();
  if (w == 0)
    return;
  // "255 255 255  " is 13 characters per pixel, plus the line feed.
  GArray<char> line(0, 14 * w);
  char *buf = line.data();
  for (int y = (int)rows() - 1; y >= 0; y--) {
    const GColor *row = (*this)[y];
    // Each sprintf overwrites the terminating zero of the one before, and the line feed replaces
    // the last zero, so no zero byte is written. One pixel needs at most 13 characters plus that
    // zero, which just fits in 14.
    char *p = buf;
    for (int x = 0; x < w; x++)
      p += sprintf(p, "%d %d %d  ", row[x].r, row[x].g, row[x].b);
    *p++ = '\n';
    bs.writall(buf, size_t(p - buf));
  }
}

void GPixmap::color_correct(double gamma)
{
  if (near_one(gamma))
    return;
  // An illegal gamma throws here, before a pixel has changed.
  const unsigned char *table = gamma_table(gamma);
  for (int y = 0; y < (int)rows(); y++) {
    GColor *row = (*this)[y];
    for (int x = 0; x < (int)columns(); x++) {
      row[x].b = table[row[x].b];
      row[x].g = table[row[x].g];
      row[x].r = table[row[x].r];
    }
  }
}

void GPixmap::dither_216(int xmin, int ymin)
{
  // Built on the first call and only read afterwards, so threads can share it.
  static const Dither216 table;
  dither(*this, table, xmin, ymin);
}

void GPixmap::dither_15bit(int xmin, int ymin)
{
  static const Dither15 table;
  dither(*this, table, xmin, ymin);
}

unsigned long GPixmap::get_memory_usage() const
{
  // Counts the pixels from the dimensions, whether or not the pixmap owns them.
  return (unsigned long)sizeof(GPixmap) + 3ul * row_count * column_count;
}

// The pixmap keeps reading and writing the returned block, so the caller must not free it while
// the pixmap still uses it. The result is null when nothing is owned, as after attach_buffer or an
// earlier release.
GColor *GPixmap::release_buffer(int &offset)
{
  GColor *block = owned_pixels;
  owned_pixels = 0;
  offset = 0;
  return block;
}

void GPixmap::attach_buffer(GColor *data, int ncolumns, int nrows)
{
  check_size(nrows, ncolumns);
  // The size check comes first, so a bad size leaves the old pixels in place. This call frees the
  // owned block, so data must not point into it. The attached rows must be packed, ncolumns pixels
  // each, and must outlive their use here.
  adopt(0, nrows, ncolumns);
  pixels = (nrows && ncolumns) ? data : 0;
}

void GPixmap::downsample(const GPixmap *src, int factor, const GRect *pdr)
{
  if (factor < 1)
    G_THROW("(GPixmap::downsample) Illegal subsampling factor");
  const int W = src->columns(), H = src->rows();
  // Rounded up, so a partial box at the edge still gives a pixel: 10 columns with factor 4 make 3,
  // the last one averaging columns 8 and 9.
  const long long fw = (W + (long long)factor - 1) / factor;
  const long long fh = (H + (long long)factor - 1) / factor;
  GRect rect = whole(fw, fh);
  if (pdr) {
    if (!rect_fits(*pdr, fw, fh))
      G_THROW("(GPixmap::downsample) Specified rectangle overflows destination pixmap");
    rect = *pdr;
  }
  const int h = rect.height(), w = rect.width();
  check_size(h, w);
  static const Reciprocals table;
  BlockGuard guard(allocate(h, w));
  for (int y = 0; y < h; y++) {
    const int sy0 = factor * (rect.ymin + y);
    // The sum is formed in 64 bits because a large factor could push it past an int; cutting at H
    // keeps the box inside the source.
    const int sy1 = (int)std::min<long long>((long long)sy0 + factor, H);
    GColor *out = guard.block + (long)y * w;
    for (int x = 0; x < w; x++) {
      const int sx0 = factor * (rect.xmin + x);
      const int sx1 = (int)std::min<long long>((long long)sx0 + factor, W);
      long long sb = 0, sg = 0, sr = 0;
      for (int sy = sy0; sy < sy1; sy++) {
        const GColor *in = (*src)[sy];
        for (int sx = sx0; sx < sx1; sx++) {
          sb += in[sx].b;
          sg += in[sx].g;
          sr += in[sx].r;
        }
      }
      // At least 1, since each result pixel starts inside the source. Boxes of up to 255 pixels
      // use the reciprocal table: samples 10, 11, 11, 11 sum to 43, and (43 * 16384 + 32768) >> 16
      // = 11. Larger boxes have no table entry and divide, dropping the fraction.
      const long long n = (long long)(sx1 - sx0) * (sy1 - sy0);
      if (n <= 255) {
        const int inv = table.inv[n];
        out[x].b = (unsigned char)((sb * inv + 32768) >> 16);
        out[x].g = (unsigned char)((sg * inv + 32768) >> 16);
        out[x].r = (unsigned char)((sr * inv + 32768) >> 16);
      } else {
        out[x].b = (unsigned char)(sb / n);
        out[x].g = (unsigned char)(sg / n);
        out[x].r = (unsigned char)(sr / n);
      }
    }
  }
  adopt(guard.take(), h, w);
}

void GPixmap::upsample(const GPixmap *src, int factor, const GRect *pdr)
{
  if (factor < 1)
    G_THROW("(GPixmap::upsample) Illegal subsampling factor");
  const long long fw = (long long)factor * src->columns();
  const long long fh = (long long)factor * src->rows();
  GRect rect = whole(fw, fh);
  if (pdr) {
    if (!rect_fits(*pdr, fw, fh))
      G_THROW("(GPixmap::upsample) Specified rectangle overflows destination pixmap");
    rect = *pdr;
  }
  const int h = rect.height(), w = rect.width();
  check_size(h, w);
  BlockGuard guard(allocate(h, w));
  // No block to copy rows within when the width is zero.
  for (int y = 0; y < h && w > 0; y++) {
    const int sy = (rect.ymin + y) / factor;
    GColor *out = guard.block + (long)y * w;
    // Rows that come from the same source row are copied from the one just built. With factor 3
    // and ymin = 4, y = 0 and y = 1 both use source row 1, and y = 2 starts row 2.
    if (y > 0 && sy == (rect.ymin + y - 1) / factor) {
      memcpy(out, out - w, size_t(w) * sizeof(GColor));
      continue;
    }
    const GColor *in = (*src)[sy];
    // The phase counts the copies already skipped of the first source pixel: xmin = 7 with factor
    // 3 starts at pixel 2, phase 1, so that pixel appears twice before pixel 3.
    int sx = rect.xmin / factor, phase = rect.xmin % factor;
    for (int x = 0; x < w; x++) {
      out[x] = in[sx];
      if (++phase == factor) {
        phase = 0;
        sx++;
      }
    }
  }
  adopt(guard.take(), h, w);
}

void GPixmap::downsample43(const GPixmap *src, const GRect *pdr)
{
  // Three quarters of the source size, rounded up: 5 columns give 18 / 4 = 4.
  const long long fw = (3LL * src->columns() + 3) / 4;
  const long long fh = (3LL * src->rows() + 3) / 4;
  GRect rect = whole(fw, fh);
  if (pdr) {
    if (!rect_fits(*pdr, fw, fh))
      G_THROW("(GPixmap::downsample43) Specified rectangle overflows destination pixmap");
    rect = *pdr;
  }
  const int h = rect.height(), w = rect.width();
  check_size(h, w);
  BlockGuard guard(allocate(h, w));
  resample_blocks<4>(*src, rect, guard.block,
                     [](const GColor *const *s, GColor *const *d) { block43(s, d); });
  adopt(guard.take(), h, w);
}

void GPixmap::upsample23(const GPixmap *src, const GRect *pdr)
{
  // One and a half times the source size, rounded up: 5 columns give 16 / 2 = 8.
  const long long fw = (3LL * src->columns() + 1) / 2;
  const long long fh = (3LL * src->rows() + 1) / 2;
  GRect rect = whole(fw, fh);
  if (pdr) {
    if (!rect_fits(*pdr, fw, fh))
      G_THROW("(GPixmap::upsample23) Specified rectangle overflows destination pixmap");
    rect = *pdr;
  }
  const int h = rect.height(), w = rect.width();
  check_size(h, w);
  BlockGuard guard(allocate(h, w));
  resample_blocks<2>(*src, rect, guard.block,
                     [](const GColor *const *s, GColor *const *d) { block23(s, d); });
  adopt(guard.take(), h, w);
}

// Mask pixel (x, y) governs pixel (x, y) of this pixmap, while rect selects the matching part of
// fg after enlargement by fgxrep. The work is limited to the area common to all three, and gamma
// applies to the foreground only.
void GPixmap::stencil(const GBitmap *mask, const GPixmap *fg, int fgxrep, const GRect *pdr,
                      double gamma)
{
  if (fgxrep < 1)
    G_THROW("(GPixmap::stencil) Illegal replication factor");
  const long long vw = (long long)fgxrep * fg->columns();
  const long long vh = (long long)fgxrep * fg->rows();
  GRect rect = whole(vw, vh);
  if (pdr) {
    if (!rect_fits(*pdr, vw, vh))
      G_THROW("(GPixmap::stencil) Specified rectangle overflows foreground pixmap");
    rect = *pdr;
  }
  unsigned char identity[256];
  const unsigned char *table = identity;
  if (near_one(gamma))
    for (int i = 0; i < 256; i++)
      identity[i] = (unsigned char)i;
  else
    table = gamma_table(gamma);

  // A mask value of m or more is fully opaque. A bilevel mask gives m = 1, so the weight loop is
  // empty and no blending occurs; 4 gray levels give m = 3 and weights 21845 and 43690 for values
  // 1 and 2.
  const int m = std::max((int)mask->gray_count() - 1, 1);
  int weight[256] = {0};
  for (int g = 1; g < m; g++)
    weight[g] = (int)((65536u * unsigned(g)) / unsigned(m));

  const int nrows = std::min<long long>(std::min(rows(), mask->rows()), rect.height());
  const int ncols = std::min<long long>(std::min(columns(), mask->columns()), rect.width());
  if (nrows <= 0 || ncols <= 0)
    return;
  const int fx0 = rect.xmin / fgxrep, fxphase0 = rect.xmin % fgxrep;
  // Runs become pixels here, not on the threads that read the rows.
  (void)(*mask)[0];
  // Each task takes at least 4 rows, or about 131072 pixels' worth if that is more; the early
  // return above rules out dividing by zero. Tasks write separate rows and share the caller's
  // gamma table read-only.
  ThreadPool::shared().parallel_for(nrows, std::max(4, (1 << 17) / ncols), [&](int y0, int y1) {
    for (int y = y0; y < y1; y++) {
      const unsigned char *mrow = (*mask)[y];
      const GColor *frow = (*fg)[(int)(((long long)rect.ymin + y) / fgxrep)];
      GColor *drow = (*this)[y];
      int fx = fx0, fxphase = fxphase0;
      for (int x = 0; x < ncols;) {
        const int g = mrow[x];
        if (!g) {
          // Most of a mask is background: its runs are passed over whole.
          const int run = dsp::zero_prefix(mrow + x, ncols - x);
          x += run;
          // The foreground position must advance by the whole run. With fgxrep = 3, phase 1 and a
          // run of 7, the phase reaches 8, so fx moves on by 2 and the phase becomes 2.
          fxphase += run;
          if (fxphase >= fgxrep) {
            fx += fxphase / fgxrep;
            fxphase %= fgxrep;
          }
          continue;
        }
        const GColor &f = frow[fx];
        GColor &d = drow[x];
        if (g >= m) {
          d.b = table[f.b];
          d.g = table[f.g];
          d.r = table[f.r];
        } else {
          const int wt = weight[g];
          d.b = blend(d.b, table[f.b], wt);
          d.g = blend(d.g, table[f.g], wt);
          d.r = blend(d.r, table[f.r], wt);
        }
        x++;
        if (++fxphase == fgxrep) {
          fxphase = 0;
          fx++;
        }
      }
    }
  });
}
