// Bitmaps: the bordered pixel block and the shared zero row, run-length
// coding, additive blits, gray levels, and the PBM, PGM and R4 files.
#include "image/GBitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>


#include "io/ByteStream.h"
#include "core/GContainer.h"
#include "core/GException.h"
#include "core/GRect.h"
#include "core/ThreadPool.h"
#include "dsp/Dsp.h"

// Keeps a bitmap as one byte per pixel or as a list of run lengths, converts between the two, adds
// bitmaps onto each other and reads or writes them as files. compress turns the pixels into runs
// and frees them; code that needs pixels calls decode_own first, which rebuilds them and drops the
// runs. Row 0 is the bottom row, while run lists and files start at the top, so the coding loops
// count rows down. Blits add ink counts, so a pixel may exceed the gray levels until a writer
// clamps it. Bitmaps share one zero row, grown under a lock.
std::atomic<unsigned char *> GBitmap::zerobuffer{0};
std::atomic<size_t> GBitmap::zerosize{0};

namespace {

// The longest run two bytes can hold: 6 bits left in the first byte and 8 in the second make 14
// bits, 16383.
const int MAXRUN = 0x3fff;
// A first byte of 0xc0 or more announces a two-byte run, so lengths 0 to 191 take one byte. Length
// 300 is 0x12c and is stored as 0xc1 0x2c.
const int RUNOVERFLOWVALUE = 0xc0;
// Rows, columns and border are stored as unsigned short, so this is the largest value that
// survives the narrowing in init.
const int MAXDIM = 0xffff;

// The eight pixels (0 or 1, leftmost first) of each byte of a raw PBM row.
struct PbmBytePixels {
  // Indexed by the byte, then by the pixel from the left: p[0xA0] is 1 0 1 0 0 0 0 0.
  unsigned char p[256][8];
  PbmBytePixels()
  {
    for (int b = 0; b < 256; b++)
      for (int i = 0; i < 8; i++)
        p[b][i] = (unsigned char)((b >> (7 - i)) & 1);
  }
};

const PbmBytePixels &pbm_byte_pixels()
{
  // Built on the first call; the language makes that initialization happen once even if several
  // threads arrive together.
  static const PbmBytePixels table;
  return table;
}

// Every zero row ever handed out stays allocated until exit: a caller may
// still hold a row pointer into one when another bitmap grows the buffer.
struct ZeroRowKeeper {
  // Guards blocks and the growth of the shared row; readers of the row do not take it.
  std::mutex lock;
  std::vector<unsigned char *> blocks;
  ~ZeroRowKeeper()
  {
    for (unsigned char *p : blocks)
      free(p);
  }
};

ZeroRowKeeper &zero_row_keeper()
{
  // A local static is constructed on first use, so a bitmap built during another file's static
  // initialization finds a working keeper.
  static ZeroRowKeeper keeper;
  return keeper;
}

// Throws instead of returning null. The zero fill matters to callers: it leaves borders white and
// lets decoders write black runs alone. The block must be released with free.
unsigned char *alloc_zeroed(size_t n)
{
  void *p = calloc(n, 1);
  if (!p)
    throw_memory_error();
  return static_cast<unsigned char *>(p);
}

// Frees a malloc'ed block unless released.
struct Block {
  unsigned char *p;
  explicit Block(unsigned char *q = 0) : p(q) {}
  ~Block() { free(p); }
  // Hands the block to the caller, who must free it; the destructor then frees null, which does
  // nothing.
  unsigned char *release()
  {
    unsigned char *q = p;
    p = 0;
    return q;
  }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
};

// q and r with a = q * s + r and 0 <= r < s.
inline void floor_div_mod(long long a, long long s, long long &q, long long &r)
{
  // C++ division truncates toward zero, so a negative a needs the correction below. For a = -5 and
  // s = 3 it gives q = -1, r = -2, corrected to q = -2, r = 1.
  q = a / s;
  r = a % s;
  if (r < 0) {
    q -= 1;
    r += s;
  }
}

// Next run length of a run list holding length bytes.
inline int read_run(const unsigned char *data, size_t length, size_t &pos, const char *lost)
{
  // The bound is checked before each of the one or two bytes, so a list cut in the middle of a
  // long run throws too. A result of 0 is valid: it is the empty white run of a row that starts
  // black.
  if (pos >= length)
    G_THROW(lost);
  int x = data[pos++];
  if (x >= RUNOVERFLOWVALUE) {
    if (pos >= length)
      G_THROW(lost);
    x = ((x - RUNOVERFLOWVALUE) << 8) | data[pos++];
  }
  return x;
}

// Counts of overlapping shapes stop at 255 instead of wrapping, so that
// more ink never shows as less. Sixteen 8-bit sums at once (the compilers
// lower this to a vector add and compare, or to plain code where there is
// none), then eight in a 64-bit word with the carries kept out of the next
// byte and turned into 255 where a byte overflowed.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

inline Bytes16 add_bytes16(Bytes16 a, Bytes16 b)
{
  // A byte sum that wrapped is smaller than either operand. The comparison gives all ones in such
  // a byte, and the OR turns it into 255: 200 + 100 wraps to 44, which is below 100.
  const Bytes16 sum = a + b;
  return sum | (Bytes16)(sum < b);
}

inline uint64_t add_bytes8(uint64_t a, uint64_t b)
{
  const uint64_t high = 0x8080808080808080ull;
  // Adds the low seven bits of each byte, where no carry can leave the byte, then puts the top
  // bits in by XOR. For 200 + 100 (0xc8 + 0x64) the low parts give 0xac, and the XOR with 0x80
  // gives 0x2c, the wrapped 44.
  const uint64_t sum = ((a & ~high) + (b & ~high)) ^ ((a ^ b) & high);
  // The carry out of each byte's top bit: both inputs had it set, or one had and the sum lost it.
  // Shifted down to 1 and multiplied by 0xff, it fills just its own byte.
  const uint64_t carry = ((a & b) | ((a | b) & ~sum)) & high;
  return sum | ((carry >> 7) * 0xff);
}

inline void add_byte(unsigned char &d, unsigned int n)
{
  // n may itself exceed 255, as subsampled blits pass whole pixel counts, so the sum is formed in
  // an unsigned int before it is capped.
  const unsigned int sum = d + n;
  d = (unsigned char)(sum > 255 ? 255 : sum);
}

// Moves pos past n rows of runs of a bitmap columns wide, the first of
// which has its first done columns read already.
void skip_rows(const unsigned char *data, size_t length, size_t &pos, long long n, int columns,
               int done)
{
  // The list holds no row offsets, so rows can be passed over only by reading their runs. done
  // counts for the first row alone and is reset to 0 for the next ones.
  for (; n > 0; n--, done = 0) {
    int c = done;
    while (c < columns)
      c += read_run(data, length, pos, "RLE: synchronization lost");
    if (c > columns)
      G_THROW("RLE: synchronization lost");
  }
}

inline void add_row(unsigned char *d, const unsigned char *s, int n)
{
  // The memcpy calls allow rows at any alignment. A length of 29 goes as one step of 16, one of 8
  // and 5 single bytes; after this loop fewer than 16 remain, so one step of 8 is enough.
  for (; n >= 16; n -= 16, d += 16, s += 16) {
    Bytes16 a, b;
    memcpy(&a, d, 16);
    memcpy(&b, s, 16);
    a = add_bytes16(a, b);
    memcpy(d, &a, 16);
  }
  if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, d, 8);
    memcpy(&b, s, 8);
    a = add_bytes8(a, b);
    memcpy(d, &a, 8);
    n -= 8, d += 8, s += 8;
  }
  for (; n > 0; n--)
    add_byte(*d++, *s++);
}

inline void add_one(unsigned char *d, int n)
{
  // The same steps as add_row with a constant 1 in place of a source row, for black runs added
  // without unpacking them.
  const Bytes16 one = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (; n >= 16; n -= 16, d += 16) {
    Bytes16 a;
    memcpy(&a, d, 16);
    a = add_bytes16(a, one);
    memcpy(d, &a, 16);
  }
  if (n >= 8) {
    uint64_t a;
    memcpy(&a, d, 8);
    a = add_bytes8(a, 0x0101010101010101ull);
    memcpy(d, &a, 8);
    n -= 8, d += 8;
  }
  for (; n > 0; n--)
    add_byte(*d++, 1);
}

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline unsigned char read_byte(ByteStream &bs)
{
  unsigned char c;
  // Throwing at the end of the stream is what stops the text reader's loop over blanks when a file
  // is cut short.
  if (bs.read(&c, 1) != 1)
    G_THROW("EOF");
  return c;
}

void write_header(ByteStream &bs, const char *fmt, int magic, int a, int b, int c = 0)
{
  // Formats with two numbers leave c unused, which snprintf permits. The longest header written
  // here, two sizes and a maximum value, is far below 64 bytes.
  char head[64];
  int n = snprintf(head, sizeof(head), fmt, magic, a, b, c);
  bs.writall(head, (size_t)n);
}

} // namespace

// ---- construction and shape

GBitmap::GBitmap()
    : row_count(0), column_count(0), border(0), gray_levels(0), row_stride(0), pixels(0),
      owned_pixels(0), runs(0), runs_length(0)
{
}

// The constructors delegate to GBitmap() first: init ends by freeing the old blocks, so the
// pointers must be null by then. As the delegated constructor has completed, the destructor also
// runs if init throws.
GBitmap::GBitmap(int nrows, int ncolumns, int nborder) : GBitmap() { init(nrows, ncolumns, nborder); }

GBitmap::GBitmap(const GBitmap &ref) : GBitmap() { init(ref, ref.border); }

GBitmap::GBitmap(const GBitmap &ref, int nborder) : GBitmap() { init(ref, nborder); }

GBitmap::GBitmap(const GBitmap &ref, const GRect &rect, int nborder) : GBitmap()
{
  init(ref, rect, nborder);
}

GBitmap::GBitmap(ByteStream &stream, int nborder) : GBitmap() { init(stream, nborder); }

GBitmap::~GBitmap()
{
  // Frees owned_pixels and not pixels, because pixels may point into a caller's buffer set by
  // use_external_pixels.
  free(owned_pixels);
  free(runs);
}

GBitmap &GBitmap::operator=(const GBitmap &ref)
{
  if (this != &ref)
    init(ref, ref.border);
  return *this;
}

void GBitmap::free_all()
{
  // Leaves the size, border and stride untouched, so the caller has to set them to match whatever
  // storage comes next.
  free(owned_pixels);
  free(runs);
  pixels = owned_pixels = runs = 0;
  runs_length = 0;
}

// Takes wide signed values so that negative and oversized numbers are still visible here, before
// init narrows them to unsigned short.
void GBitmap::check_size(long long nrows, long long ncolumns, long long nborder) const
{
  if (nrows < 0 || ncolumns < 0 || nborder < 0)
    G_THROW("(GBitmap::init) Illegal negative bitmap size");
  if (nrows > MAXDIM || ncolumns > MAXDIM || nborder > MAXDIM)
    G_THROW("(GBitmap::init) Bitmap size exceeds 65535 pixels");
}

void GBitmap::ensure_zero_row(size_t n)
{
  // The usual path, without the lock. The acquire pairs with the release stores below, so a size
  // seen here comes with a block already published and zeroed.
  if (n <= zerosize.load(std::memory_order_acquire))
    return;
  ZeroRowKeeper &keeper = zero_row_keeper();
  std::lock_guard<std::mutex> hold(keeper.lock);
  // Read again under the lock, since another thread may have grown the row between the first test
  // and the locking.
  const size_t have = zerosize.load(std::memory_order_relaxed);
  if (n <= have)
    return;
  // Doubles from at least 256 bytes, so a slowly growing width causes few allocations: with
  // nothing allocated yet, n = 1000 goes 256, 512, 1024.
  size_t size = have > 256 ? have : 256;
  while (size < n)
    size *= 2;
  // Room is reserved before the block exists, so the push_back below cannot throw and lose it.
  keeper.blocks.reserve(keeper.blocks.size() + 1);
  unsigned char *z = alloc_zeroed(size);
  keeper.blocks.push_back(z);
  // The block before the size: a reader that sees the new size finds a
  // block at least that large.
  zerobuffer.store(z, std::memory_order_release);
  zerosize.store(size, std::memory_order_release);
}

void GBitmap::init(int nrows, int ncolumns, int nborder)
{
  check_size(nrows, ncolumns, nborder);
  // A zero row must stand in for a full row with its border on both sides, hence twice the border.
  ensure_zero_row((size_t)ncolumns + 2 * (size_t)nborder);
  // Each row carries one border, and the right border of a row is the left border of the next.
  // With 3 columns, border 2 and 2 rows the stride is 5 and the block 2 + 2 * 5 = 12 bytes: row 0
  // at 2 to 4, row 1 at 7 to 9, bytes 5 and 6 shared.
  unsigned int stride = (unsigned int)(ncolumns + nborder);
  size_t npixels = (size_t)nborder + (size_t)nrows * stride;
  unsigned char *block = npixels ? alloc_zeroed(npixels) : 0;
  // Everything that can throw comes before this line, so a failed init leaves the old contents in
  // place.
  free_all();
  gray_levels = 2;
  row_count = (unsigned short)nrows;
  column_count = (unsigned short)ncolumns;
  border = (unsigned short)nborder;
  row_stride = stride;
  pixels = owned_pixels = block;
}

void GBitmap::init(const GBitmap &ref, int nborder)
{
  // Copying onto itself would free the source in the init below, so it comes down to widening the
  // border, which is never narrowed.
  if (&ref == this) {
    ensure_border(nborder);
    return;
  }
  // Switches the source to pixel form although it is const: its picture stays the same but its
  // storage changes.
  if (!ref.pixels && ref.runs)
    ref.decode_own();
  init(ref.row_count, ref.column_count, nborder);
  gray_levels = ref.gray_levels;
  // Only the columns are copied; the new block's border is already zero and the source may have a
  // different border and stride.
  if (ref.pixels && column_count)
    for (int r = 0; r < row_count; r++)
      memcpy(pixels + border + (size_t)r * row_stride,
             ref.pixels + ref.border + (size_t)r * ref.row_stride, column_count);
}

void GBitmap::init(const GBitmap &ref, const GRect &rect, int nborder)
{
  long long w = (long long)rect.xmax - rect.xmin;
  long long h = (long long)rect.ymax - rect.ymin;
  // An inverted rectangle counts as empty.
  if (w < 0)
    w = 0;
  if (h < 0)
    h = 0;
  check_size(h, w, nborder);
  // For a crop of itself the storage moves to tmp, so the nested call sees a source distinct from
  // its target. The old blocks are freed when tmp goes out of scope, and the pointers are cleared
  // here to prevent a second free.
  if (&ref == this) {
    GBitmap tmp;
    tmp.row_count = row_count;
    tmp.column_count = column_count;
    tmp.border = border;
    tmp.row_stride = row_stride;
    tmp.gray_levels = gray_levels;
    tmp.pixels = pixels;
    tmp.owned_pixels = owned_pixels;
    tmp.runs = runs;
    tmp.runs_length = runs_length;
    pixels = owned_pixels = runs = 0;
    runs_length = 0;
    init(tmp, rect, nborder);
    return;
  }
  if (!ref.pixels && ref.runs)
    ref.decode_own();
  init((int)h, (int)w, nborder);
  gray_levels = ref.gray_levels;
  if (!ref.pixels)
    return;
  // The part of the rectangle inside the source; the rest stays zero from init. With 10 source
  // columns and xmin = -2, xmax = 5, columns 0 to 4 are copied, starting at column 2 of the
  // result.
  long long x0 = rect.xmin > 0 ? rect.xmin : 0;
  long long x1 = rect.xmax < ref.column_count ? rect.xmax : ref.column_count;
  long long y0 = rect.ymin > 0 ? rect.ymin : 0;
  long long y1 = rect.ymax < ref.row_count ? rect.ymax : ref.row_count;
  // Needed because x1 - x0 is cast to size_t below, where a negative width would become huge. An
  // empty row range simply skips the loop.
  if (x0 >= x1)
    return;
  for (long long y = y0; y < y1; y++)
    memcpy(pixels + border + (size_t)(y - rect.ymin) * row_stride + (size_t)(x0 - rect.xmin),
           ref.pixels + ref.border + (size_t)y * ref.row_stride + (size_t)x0, (size_t)(x1 - x0));
}

void GBitmap::ensure_border(int minimum)
{
  // The border can grow but not shrink, so asking for less than there is costs nothing and keeps
  // row pointers valid.
  if (minimum <= (int)border)
    return;
  if (minimum > MAXDIM)
    G_THROW("(GBitmap::ensure_border) Bitmap border exceeds 65535 pixels");
  ensure_zero_row((size_t)column_count + 2 * (size_t)minimum);
  unsigned int stride = column_count + (unsigned int)minimum;
  // In run form there is nothing to move: the new border and stride are just recorded, and
  // decode_runs allocates with them later.
  if (pixels) {
    size_t npixels = (size_t)minimum + (size_t)row_count * stride;
    unsigned char *block = alloc_zeroed(npixels);
    for (int r = 0; r < row_count; r++)
      memcpy(block + minimum + (size_t)r * stride, pixels + border + (size_t)r * row_stride,
             column_count);
    // For external pixels owned_pixels is null, so the caller's buffer is left alone and the
    // bitmap goes on with its own copy.
    free(owned_pixels);
    pixels = owned_pixels = block;
  }
  border = (unsigned short)minimum;
  row_stride = stride;
}

unsigned char *GBitmap::release_pixels(size_t &offset)
{
  // Index of the first pixel of row 0 in the returned block.
  offset = border;
  unsigned char *p = owned_pixels;
  // pixels still points into the block, so the bitmap stays readable for as long as the new owner
  // keeps it; the owner must release it with free. The result is null in run form or when the
  // pixels are external.
  owned_pixels = 0;
  return p;
}

void GBitmap::use_external_pixels(unsigned char *data, int width, int height)
{
  check_size(height, width, 0);
  ensure_zero_row((size_t)width);
  free_all();
  gray_levels = 2;
  row_count = (unsigned short)height;
  column_count = (unsigned short)width;
  border = 0;
  row_stride = (unsigned int)width;
  // Stored without copying and with owned_pixels left null, so the buffer must outlive its use
  // here and is not freed. It holds the bottom row first, rows width bytes apart, with no border.
  pixels = data;
}

unsigned long GBitmap::get_memory_usage() const
{
  // Counts external pixels like owned ones; the shared zero row belongs to no bitmap and is left
  // out.
  unsigned long usage = sizeof(GBitmap);
  if (pixels)
    usage += (unsigned long)border + (unsigned long)row_count * row_stride;
  if (runs)
    usage += (unsigned long)runs_length;
  return usage;
}

// ---- gray levels

void GBitmap::set_grays(int n)
{
  if (n < 2 || n > 256)
    G_THROW("(GBitmap::set_grays) Illegal number of gray levels");
  // Runs can express just 0 and 1, so more than two levels require the pixel form. The pixel
  // values themselves are not rescaled here; convert_grays does that.
  if (n > 2 && !pixels && runs)
    decode_own();
  gray_levels = (unsigned short)n;
}

void GBitmap::convert_grays(int n)
{
  // Read before set_grays overwrites it, as the table maps from the old levels to the new.
  int g = gray_levels;
  set_grays(n);
  unsigned char table[256];
  // Scales 0..g-1 to 0..n-1 with rounding and sends larger ink counts to n-1. From 4 to 256
  // levels, 1 becomes (255 + 1) / 3 = 85. The g > 1 test avoids a division by zero.
  for (int i = 0; i < 256; i++) {
    if (i > g - 1)
      table[i] = (unsigned char)(n - 1);
    else if (g > 1)
      table[i] = (unsigned char)((i * (n - 1) + (g - 1) / 2) / (g - 1));
    else
      table[i] = 0;
  }
  // Reached in run form only when n is 2, and the runs then hold 0 and 1 already.
  if (!pixels)
    return;
  for (int r = 0; r < row_count; r++) {
    unsigned char *p = pixels + border + (size_t)r * row_stride;
    for (int c = 0; c < column_count; c++)
      p[c] = table[p[c]];
  }
}

void GBitmap::threshold_grays(int t)
{
  if (!pixels)
    return;
  for (int r = 0; r < row_count; r++) {
    unsigned char *p = pixels + border + (size_t)r * row_stride;
    // Strictly above t counts as black: with t = 1, a 1 becomes 0 and a 2 becomes 1.
    for (int c = 0; c < column_count; c++)
      p[c] = p[c] > t ? 1 : 0;
  }
  gray_levels = 2;
}

void GBitmap::fill(unsigned char v)
{
  // Decoding first also drops the runs, which would otherwise still describe the old picture.
  if (!pixels && runs)
    decode_own();
  if (!pixels)
    return;
  // Row by row rather than over the whole block, because the border bytes between rows must stay
  // zero.
  for (int r = 0; r < row_count; r++)
    memset(pixels + border + (size_t)r * row_stride, v, column_count);
}

// ---- run-length form

void GBitmap::compress()
{
  if (gray_levels > 2)
    G_THROW("Cannot compress gray level bitmap");
  if (!pixels)
    return;
  unsigned char *nruns = 0;
  // Encoded before anything is freed, so a throw leaves the pixels usable. Values above 1, left by
  // overlapping blits, become plain black here, so their counts are lost.
  unsigned int n = encode(&nruns);
  free(runs);
  runs = nruns;
  runs_length = (int)n;
  // External pixels are just let go of: owned_pixels is null for them and the caller keeps the
  // buffer.
  free(owned_pixels);
  pixels = owned_pixels = 0;
}

unsigned int GBitmap::encode(unsigned char **pruns) const
{
  if (!row_count || !column_count)
    G_THROW("Uninitialized bitmap");
  if (!pixels) {
    if (!runs)
      G_THROW("(GBitmap::decode) Called with null argument");
    // Already in run form, so the list is copied; either way the caller receives a block of its
    // own to release with free.
    unsigned char *copy = static_cast<unsigned char *>(malloc((size_t)runs_length));
    if (!copy)
      throw_memory_error();
    memcpy(copy, runs, (size_t)runs_length);
    *pruns = copy;
    return (unsigned int)runs_length;
  }
  // Grown in place and handed over as it is: no zero-filled scratch block
  // and no final copy, which mattered for pages of thousands of shapes.
  size_t size = 1024;
  unsigned char *out = static_cast<unsigned char *>(malloc(size));
  if (!out)
    throw_memory_error();
  // A row in bits, zero past its end, a whole number of 64-bit words: the
  // runs end where a pixel differs from the one before it, found a word at
  // a time instead of a pixel at a time.
  const int ncolumns = column_count;
  const size_t words = ((size_t)ncolumns + 63) / 64;
  unsigned char *bits = static_cast<unsigned char *>(malloc(words * 8));
  if (!bits) {
    free(out);
    throw_memory_error();
  }
  size_t n = 0;
  auto put = [&](int len) {
    // Long runs are not split, so a run of more than 16383 equal pixels makes the whole encoding
    // fail.
    if (len > MAXRUN)
      G_THROW("RLE: run length overflow");
    if (len < RUNOVERFLOWVALUE) {
      out[n++] = (unsigned char)len;
    } else {
      out[n++] = (unsigned char)(RUNOVERFLOWVALUE + (len >> 8));
      out[n++] = (unsigned char)(len & 0xff);
    }
  };
  try {
    const int full = ncolumns / 8;
    for (int r = row_count - 1; r >= 0; r--) {
      const unsigned char *row = pixels + border + (size_t)r * row_stride;
      // Room for every run of the row, each at most two bytes.
      const size_t need = n + 2 * (size_t)ncolumns + 2;
      // A row has at most ncolumns + 1 runs, the extra one being the empty white run before a
      // black first pixel: 1 0 1 gives 0, 1, 1, 1. With this room made in advance, put needs no
      // check of its own.
      if (need > size) {
        size_t grown_size = size;
        while (grown_size < need) {
          // Stops the doubling at 2^30 bytes, so that the length still fits the int runs_length.
          if (grown_size > (size_t)INT32_MAX / 2 - 1)
            throw_memory_error();
          grown_size *= 2;
        }
        unsigned char *grown = static_cast<unsigned char *>(realloc(out, grown_size));
        if (!grown)
          throw_memory_error();
        out = grown;
        size = grown_size;
      }
      // Clears the partial byte and the padding of the last word, which the loop below only ORs
      // into or leaves alone.
      memset(bits + full, 0, words * 8 - full);
      dsp::pack_bits(row, bits, full);
      for (int c = 8 * full; c < ncolumns; c++)
        if (row[c])
          bits[full] |= (unsigned char)(0x80 >> (c & 7));
      int start = 0;
      uint64_t before = 0; // the pixel left of the word, as its high bit
      for (size_t k = 0; k < words; k++) {
        uint64_t x = 0;
        // Assembled byte by byte so that the leftmost pixel is the top bit on machines of either
        // byte order.
        for (int i = 0; i < 8; i++)
          x = x << 8 | bits[8 * k + i];
        // A set bit marks a pixel unlike its left neighbour. For 0 0 1 1 1 0 the bits at 2 and 5
        // are set, giving runs 2 and 3, and the final put adds 1. before starts at 0, so a black
        // first pixel sets bit 0 and yields the empty white run.
        uint64_t change = x ^ (x >> 1 | before);
        before = x << 63;
        // Past the last column nothing changes.
        const int left = ncolumns - (int)(64 * k);
        // Drops the false change where a black last pixel meets the zero padding. With 6 columns
        // left the mask keeps the top 6 bits; at 64 or more no mask is needed, and a shift by 64
        // would be undefined.
        if (left < 64)
          change &= ~(~0ull >> left);
        while (change) {
          // Leading zeros give the position from the left; the loop condition keeps zero away from
          // the builtin, whose result is undefined for it.
          const int z = __builtin_clzll(change);
          change &= ~(0x8000000000000000ull >> z);
          const int at = (int)(64 * k) + z;
          put(at - start);
          start = at;
        }
      }
      // The last run has no change after it to end it, so it is closed at the row's width.
      put(ncolumns - start);
    }
  } catch (...) {
    free(bits);
    free(out);
    throw;
  }
  free(bits);
  // Trims the unused tail. If the shrinking realloc fails, the larger block is still valid and is
  // returned instead.
  unsigned char *result = n ? static_cast<unsigned char *>(realloc(out, n)) : out;
  if (!result)
    result = out;
  *pruns = result;
  return (unsigned int)n;
}

// Callable on a const bitmap because the picture does not change, but pixels and runs do. Threads
// sharing one bitmap in run form therefore need their own locking around whatever triggers this.
void GBitmap::decode_own() const
{
  GBitmap *self = const_cast<GBitmap *>(this);
  self->decode(self->runs);
}

void GBitmap::decode(unsigned char *data)
{
  if (!row_count || !column_count)
    G_THROW("Uninitialized bitmap");
  if (!data)
    G_THROW("(GBitmap::decode) Called with null argument");
  // The length is known only for the bitmap's own list. For a caller's list the bound is switched
  // off, so it must hold complete runs for every row.
  decode_runs(data, data == runs ? (size_t)runs_length : SIZE_MAX);
}

void GBitmap::decode_runs(const unsigned char *data, size_t length)
{
  // Decoded aside so that a bad run list leaves the bitmap as it was.
  row_stride = column_count + border;
  size_t npixels = (size_t)border + (size_t)row_count * row_stride;
  // Zeroed, so only black runs are written, and freed automatically if a throw ends the decoding.
  Block block(alloc_zeroed(npixels));
  const int ncolumns = column_count;
  size_t pos = 0;
  for (int r = row_count - 1; r >= 0; r--) {
    unsigned char *row = block.p + border + (size_t)r * row_stride;
    int c = 0;
    bool black = false;
    while (c < ncolumns) {
      // Colours alternate from white in every row, and a zero length just switches the colour: 0,
      // 2, 1 in three columns is black, black, white.
      int x = read_run(data, length, pos, "(GBitmap::decode) RLE synchronization lost");
      if (c + x > ncolumns)
        G_THROW("(GBitmap::decode) RLE synchronization lost");
      if (black)
        memset(row + c, 1, (size_t)x);
      c += x;
      black = !black;
    }
  }
  ensure_zero_row((size_t)column_count + 2 * (size_t)border);
  // Existing pixels are overwritten in place, so external buffers and row pointers already handed
  // out stay valid.
  if (pixels) {
    memcpy(pixels, block.p, npixels);
  } else {
    pixels = owned_pixels = block.release();
  }
  // Freed last, as data may be this very list. A list passed in by a caller is not touched.
  free(runs);
  runs = 0;
  runs_length = 0;
}

// ---- composition

void GBitmap::blit(const GBitmap *bm, int x, int y)
{
  if (!bm)
    return;
  // x and y place the source's bottom left corner and may be negative; a source wholly outside
  // returns before anything is decoded.
  if (x >= (int)column_count || y >= (int)row_count || x + (int)bm->column_count < 0 ||
      y + (int)bm->row_count < 0)
    return;
  if (!row_count || !column_count)
    return;
  // Adding a bitmap onto itself would read pixels already changed, so a copy serves as the source.
  if (bm == this) {
    GBitmap copy(*this);
    blit(&copy, x, y);
    return;
  }
  if (bm->pixels) {
    if (!pixels)
      decode_own();
    // Clips to source rows r0..r1 and columns c0..c1. With x = -3, 10 source columns and 5 target
    // columns, c0 is 3 and c1 is 8, so five pixels land on columns 0 to 4.
    int r0 = y < 0 ? -y : 0;
    int r1 = bm->row_count < row_count - y ? bm->row_count : row_count - y;
    int c0 = x < 0 ? -x : 0;
    int c1 = bm->column_count < column_count - x ? bm->column_count : column_count - x;
    if (c0 >= c1)
      return;
    for (int r = r0; r < r1; r++)
      add_row(pixels + border + (size_t)(y + r) * row_stride + (x + c0),
              bm->pixels + bm->border + (size_t)r * bm->row_stride + c0, c1 - c0);
  } else if (bm->runs) {
    // The target needs pixels to add to, but the source stays compressed: its runs are added
    // directly.
    if (!pixels)
      decode_own();
    const unsigned char *data = bm->runs;
    const size_t length = (size_t)bm->runs_length;
    const int bcolumns = bm->column_count;
    size_t pos = 0;
    // Rows run from the top: those above the target are only counted
    // through, those below are not walked, and the runs of a row right of
    // the target are only counted.
    int r = bm->row_count - 1;
    if (y + r >= (int)row_count) {
      // With 10 target rows, y = 6 and 8 source rows, r starts at 7 and would land on row 13;
      // min(13 - 10 + 1, 8) = 4 rows are skipped and r = 3 lands on row 9.
      const int above = std::min(y + r - (int)row_count + 1, r + 1);
      skip_rows(data, length, pos, above, bcolumns, 0);
      r -= above;
    }
    for (; r >= 0 && y + r >= 0; r--) {
      unsigned char *row = pixels + border + (size_t)(y + r) * row_stride;
      int c = 0;
      bool black = false;
      while (c < bcolumns) {
        int z = read_run(data, length, pos, "RLE: synchronization lost");
        if (c + z > bcolumns)
          G_THROW("RLE: synchronization lost");
        if (black) {
          // The run cut to the target's columns; a run wholly to the left or right gives a >= b
          // and adds nothing.
          int a = x + c > 0 ? x + c : 0;
          int b = x + c + z < column_count ? x + c + z : column_count;
          if (a < b)
            add_one(row + a, b - a);
        }
        c += z;
        black = !black;
        if (x + c >= (int)column_count) {
          // The rest of the row must still be read so that pos stands at the next row. If c has
          // reached bcolumns already, this reads nothing.
          skip_rows(data, length, pos, 1, bcolumns, c);
          break;
        }
      }
    }
  }
}

// xh and yh count source pixels, not target pixels. Each target pixel gains the sum of the source
// pixels in its subsample by subsample cell.
void GBitmap::blit(const GBitmap *bm, int xh, int yh, int subsample)
{
  if (subsample == 1) {
    blit(bm, xh, yh);
    return;
  }
  if (subsample < 1)
    G_THROW("(GBitmap::blit) Illegal subsampling factor");
  if (!bm)
    return;
  if (bm == this) {
    GBitmap copy(*this);
    blit_subsampled(&copy, xh, yh, subsample);
    return;
  }
  blit_subsampled(bm, xh, yh, subsample);
}

void GBitmap::blit_subsampled(const GBitmap *bm, int xh, int yh, int subsample)
{
  // Worked in long long, since a target size times the subsampling factor can exceed an int.
  const long long s = subsample;
  const long long ncolumns = column_count, nrows = row_count;
  const long long bcolumns = bm->column_count, brows = bm->row_count;
  if (xh >= ncolumns * s || yh >= nrows * s || xh + bcolumns < 0 || yh + brows < 0)
    return;
  if (!nrows || !ncolumns)
    return;
  if (bm->pixels) {
    if (!pixels)
      decode_own();
    // Only source pixels landing inside the target are visited.
    long long sr0 = yh < 0 ? -(long long)yh : 0;
    long long sr1 = brows < nrows * s - yh ? brows : nrows * s - yh;
    long long sc0 = xh < 0 ? -(long long)xh : 0;
    long long sc1 = bcolumns < ncolumns * s - xh ? bcolumns : ncolumns * s - xh;
    if (sc0 >= sc1)
      return;
    long long row, rphase, col0, phase0;
    // The phase is the position inside the first cell. For xh = 7, s = 3 and sc0 = 0 the first
    // column is 2 with phase 1, so it takes two source pixels and the following columns three
    // each.
    floor_div_mod(yh + sr0, s, row, rphase);
    floor_div_mod(xh + sc0, s, col0, phase0);
    for (long long sr = sr0; sr < sr1; sr++) {
      unsigned char *drow = pixels + border + (size_t)row * row_stride;
      const unsigned char *srow = bm->pixels + bm->border + (size_t)sr * bm->row_stride;
      long long col = col0, phase = phase0;
      for (long long sc = sc0; sc < sc1; col++, phase = 0) {
        // What is left of the cell or of the source row, whichever ends first.
        long long k = s - phase < sc1 - sc ? s - phase : sc1 - sc;
        unsigned int sum = 0;
        for (long long e = sc + k; sc < e; sc++)
          sum += srow[sc];
        add_byte(drow[col], sum);
      }
      // s source rows feed one target row, so row moves on only when the phase wraps.
      if (++rphase == s) {
        rphase = 0;
        row++;
      }
    }
  } else if (bm->runs) {
    if (!pixels)
      decode_own();
    const unsigned char *data = bm->runs;
    const size_t length = (size_t)bm->runs_length;
    size_t pos = 0;
    long long row, rphase, col0, phase0;
    // Rows run from the top: those above the target are only counted
    // through, those below are not walked.
    long long sr = brows - 1;
    if (yh + sr >= nrows * s) {
      // With 5 target rows, s = 3, yh = 10 and 8 source rows, sr starts at 7, at fine row 17 of 0
      // to 14. Three rows are skipped, and sr = 4 lands on row 4 with phase 2.
      const long long above = std::min(yh + sr - nrows * s + 1, brows);
      skip_rows(data, length, pos, above, (int)bcolumns, 0);
      sr -= above;
    }
    floor_div_mod(yh + sr, s, row, rphase);
    // xh is not clipped here, so col0 may be negative: xh = -5 with s = 3 gives column -2, phase
    // 1.
    floor_div_mod(xh, s, col0, phase0);
    for (; sr >= 0 && row >= 0; sr--) {
      unsigned char *drow =
          (row >= 0 && row < nrows) ? pixels + border + (size_t)row * row_stride : 0;
      long long col = col0, phase = phase0;
      long long c = 0;
      bool black = false;
      while (c < bcolumns) {
        long long z = read_run(data, length, pos, "RLE: synchronization lost");
        if (c + z > bcolumns)
          G_THROW("RLE: synchronization lost");
        c += z;
        if (drow && col < ncolumns) {
          if (black && col < 0) {
            // Part of the run left of the target: skipped arithmetically.
            long long k = -col * s - phase;
            if (k > z)
              k = z;
            // Continuing from column -2, phase 1, s = 3: k is 2 * 3 - 1 = 5, the phase reaches 6,
            // and the run resumes at column 0, phase 0. A shorter run is used up entirely and
            // stays left of the target.
            phase += k;
            col += phase / s;
            phase %= s;
            z -= k;
          }
          if (black) {
            // Spreads the run over cells. A part that does not fill its cell leaves the phase
            // inside it for the next run; one that ends exactly on the edge moves on to the next
            // column.
            while (z > 0 && col < ncolumns) {
              long long n = s - phase;
              if (n > z) {
                add_byte(drow[col], (unsigned int)z);
                phase += z;
                break;
              }
              add_byte(drow[col], (unsigned int)n);
              z -= n;
              phase = 0;
              col++;
            }
          } else if ((phase += z) >= s) {
            // A white run adds nothing, so it only moves the position, with a division when it
            // leaves the current cell.
            col += phase / s;
            phase %= s;
          }
        }
        black = !black;
        if (col >= ncolumns) {
          // The rest of the row lands right of the target.
          skip_rows(data, length, pos, 1, (int)bcolumns, (int)c);
          break;
        }
      }
      // The rows are walked downward, so the phase counts down and wraps to s - 1 in the row
      // below.
      if (--rphase < 0) {
        rphase = s - 1;
        row--;
      }
    }
  }
}

// ---- files

void GBitmap::write_pbm_header(ByteStream &bs, int columns, int rows)
{
  write_header(bs, "P%c\n%d %d\n", '4', columns, rows);
}

void GBitmap::write_pgm_header(ByteStream &bs, int columns, int rows, int maxval)
{
  write_header(bs, "P%c\n%d %d\n%d\n", '5', columns, rows, maxval);
}

void GBitmap::write_pbm_rows(ByteStream &bs)
{
  if (gray_levels > 2)
    G_THROW("Cannot make PBM file with a gray level bitmap");
  if (!pixels && row_count && column_count)
    decode_own();
  const int ncolumns = column_count;
  // Rows are padded to whole bytes: 10 columns take 2.
  const size_t nbytes = ((size_t)ncolumns + 7) / 8;
  if (!nbytes)
    return;
  const int full = ncolumns / 8;
  RowBlocks out(bs, nbytes, row_count);
  for (int r = row_count - 1; r >= 0; r--) {
    const unsigned char *row = pixels + border + (size_t)r * row_stride;
    unsigned char *d = out.row();
    dsp::pack_bits(row, d, full);
    // The columns beyond the last full byte. With 10 columns, pixels 8 and 9 become bits 0x80 and
    // 0x40, and the six unused bits stay 0.
    if (full < (int)nbytes) {
      unsigned char last = 0;
      for (int c = 8 * full; c < ncolumns; c++)
        if (row[c])
          last |= (unsigned char)(0x80 >> (c & 7));
      d[full] = last;
    }
  }
  out.flush();
}

void GBitmap::write_pgm_rows(ByteStream &bs)
{
  if (!pixels && row_count && column_count)
    decode_own();
  const int ncolumns = column_count;
  if (!ncolumns)
    return;
  // PGM counts light and the bitmap counts ink, so values are turned round. With 4 levels, 0 is
  // written as 3, 1 as 2, and an overlap count of 7 is clamped to 3 and written as 0.
  const unsigned char maxval = (unsigned char)(gray_levels - 1);
  RowBlocks out(bs, (size_t)ncolumns, row_count);
  for (int r = row_count - 1; r >= 0; r--) {
    const unsigned char *row = pixels + border + (size_t)r * row_stride;
    unsigned char *d = out.row();
    // A count above the levels (shapes overlapping) is full ink.
    for (int c = 0; c < ncolumns; c++)
      d[c] = (unsigned char)(maxval - std::min(row[c], maxval));
  }
  out.flush();
}

void GBitmap::save_pbm(ByteStream &bs, int raw)
{
  if (gray_levels > 2)
    G_THROW("Cannot make PBM file with a gray level bitmap");
  if (raw) {
    write_pbm_header(bs, column_count, row_count);
    write_pbm_rows(bs);
    return;
  }
  if (!pixels && row_count && column_count)
    decode_own();
  write_header(bs, "P%c\n%d %d\n", '1', column_count, row_count);
  const int ncolumns = column_count;
  // One digit per pixel without blanks, plus the newline; a bitmap with no columns writes bare
  // newlines.
  std::vector<char> buffer((size_t)ncolumns + 1);
  buffer[ncolumns] = '\n';
  for (int r = row_count - 1; r >= 0; r--) {
    if (ncolumns) {
      const unsigned char *row = pixels + border + (size_t)r * row_stride;
      for (int c = 0; c < ncolumns; c++)
        buffer[c] = row[c] ? '1' : '0';
    }
    bs.writall(buffer.data(), buffer.size());
  }
}

void GBitmap::save_pgm(ByteStream &bs, int raw)
{
  if (raw) {
    write_pgm_header(bs, column_count, row_count, gray_levels - 1);
    write_pgm_rows(bs);
    return;
  }
  if (!pixels && row_count && column_count)
    decode_own();
  const int maxval = gray_levels - 1;
  write_header(bs, "P%c\n%d %d\n%d\n", '2', column_count, row_count, maxval);
  const int ncolumns = column_count;
  // Twelve bytes per sample leave ample room: the longest, \"255 \", takes four and the
  // terminating zero that snprintf adds.
  std::vector<char> buffer((size_t)ncolumns * 12 + 1);
  for (int r = row_count - 1; r >= 0; r--) {
    size_t n = 0;
    if (ncolumns) {
      const unsigned char *row = pixels + border + (size_t)r * row_stride;
      for (int c = 0; c < ncolumns; c++)
        n += (size_t)snprintf(buffer.data() + n, 12, "%d ", maxval - std::min((int)row[c], maxval));
    }
    buffer[n++] = '\n';
    bs.writall(buffer.data(), n);
  }
}

void GBitmap::save_rle(ByteStream &bs)
{
  if (gray_levels > 2)
    G_THROW("Cannot make PBM file with a gray level bitmap");
  Block built;
  const unsigned char *data = runs;
  size_t length = (size_t)runs_length;
  // Stored runs are written as they are; otherwise a temporary list is built and freed by built on
  // leaving. An empty bitmap makes encode throw before any header is written.
  if (pixels || !runs) {
    length = encode(&built.p);
    data = built.p;
  }
  write_header(bs, "R%c\n%d %d\n", '4', column_count, row_count);
  bs.writall(data, length);
}

// c is one character of lookahead shared between calls: it enters as the last character read and
// leaves as the one that ended the number, already taken from the stream. That is why the blank
// before a raw body is gone when the body is read.
unsigned int GBitmap::read_integer(char &c, ByteStream &bs)
{
  while (is_blank(c) || c == '#') {
    if (c == '#') {
      char ch;
      while (bs.read(&ch, 1) && ch != '\n' && ch != '\r') {
      }
    }
    // Cleared first so that, at the end of the stream, the previous character is not seen again
    // and the loop ends.
    c = 0;
    bs.read(&c, 1);
  }
  if (c < '0' || c > '9')
    G_THROW("Reading bitmap: integer expected");
  unsigned int x = 0;
  while (c >= '0' && c <= '9') {
    x = x * 10 + (unsigned int)(c - '0');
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

void GBitmap::init(ByteStream &bs, int nborder)
{
  char magic[2] = {0, 0};
  bs.read_fully(magic, 2);
  // A blank start makes the first read_integer fetch a fresh character.
  char lookahead = '\n';
  unsigned int w = read_integer(lookahead, bs);
  unsigned int h = read_integer(lookahead, bs);
  // Compared while still unsigned, as a huge value would turn negative in the cast to int below.
  if (w > (unsigned int)MAXDIM || h > (unsigned int)MAXDIM)
    G_THROW("(GBitmap::init) Bitmap size exceeds 65535 pixels");
  init((int)h, (int)w, nborder);
  if (magic[0] == 'P' && magic[1] == '1') {
    read_pbm_text(bs);
  } else if (magic[0] == 'P' && (magic[1] == '2' || magic[1] == '5')) {
    // One byte per sample: maximum values outside 1..255 are not gray maps we can hold.
    unsigned int m = read_integer(lookahead, bs);
    if (m < 1 || m > 255)
      G_THROW("(GBitmap::set_grays) Illegal number of gray levels");
    // Set after init, which resets the levels to 2. A maximum of 255 means 256 levels.
    gray_levels = (unsigned short)(m + 1);
    if (magic[1] == '2')
      read_pgm_text(bs);
    else
      read_pgm_raw(bs);
  } else if (magic[0] == 'P' && magic[1] == '4') {
    read_pbm_raw(bs);
  } else if (magic[0] == 'R' && magic[1] == '4') {
    read_rle_raw(bs);
  } else {
    G_THROW("Unknown PBM, PGM or RLE file format");
  }
}

void GBitmap::read_pbm_text(ByteStream &bs)
{
  for (int r = row_count - 1; r >= 0 && column_count; r--) {
    unsigned char *row = pixels + border + (size_t)r * row_stride;
    for (int c = 0; c < column_count; c++) {
      char ch;
      // Blanks between digits are optional in this format, so each pixel is a single character and
      // not a number read by read_integer.
      do
        ch = (char)read_byte(bs);
      while (is_blank(ch));
      if (ch == '1')
        row[c] = 1;
      else if (ch == '0')
        row[c] = 0;
      else
        G_THROW("Malformed PBM file");
    }
  }
}

void GBitmap::read_pbm_raw(ByteStream &bs)
{
  const size_t nbytes = ((size_t)column_count + 7) / 8;
  if (!nbytes || !row_count)
    return;
  // The body in one read, then its whole rows unpacked in bands by the
  // threads (the pixels' pages are mapped in by them too).
  std::vector<unsigned char> body(nbytes * row_count);
  // Counts whole rows, so a short body still has its complete rows unpacked before the error below
  // is thrown.
  const size_t full = bs.read_fully(body.data(), body.size()) / nbytes;
  const int w = column_count;
  const PbmBytePixels &table = pbm_byte_pixels();
  // The second argument is about 65536 pixels' worth of rows, 32 for a width of 2000, and at least
  // 1. Each index writes the columns of its own row and no border, so bands do not touch the same
  // bytes.
  ThreadPool::shared().parallel_for((int)full, std::max(1, (1 << 16) / w), [&](int i0, int i1) {
    for (int i = i0; i < i1; i++) {
      const unsigned char *in = body.data() + (size_t)i * nbytes;
      unsigned char *row = pixels + border + (size_t)(row_count - 1 - i) * row_stride;
      // Whole bytes through the table, eight pixels at a time; the row's
      // border must stay zero, so the last partial byte goes pixel by pixel.
      int c = 0;
      for (; c + 8 <= w; c += 8)
        memcpy(row + c, table.p[in[c >> 3]], 8);
      for (; c < w; c++)
        row[c] = (in[c >> 3] >> (7 - (c & 7))) & 1;
    }
  });
  if (full < row_count)
    G_THROW("EOF");
}

void GBitmap::read_pgm_text(ByteStream &bs)
{
  // Turns light into ink, the reverse of what the PGM writers do: with a maximum of 255, a sample
  // of 255 becomes 0, white.
  const unsigned int maxval = gray_levels - 1u;
  char lookahead = '\n';
  for (int r = row_count - 1; r >= 0 && column_count; r--) {
    unsigned char *row = pixels + border + (size_t)r * row_stride;
    for (int c = 0; c < column_count; c++)
      row[c] = (unsigned char)(maxval - read_integer(lookahead, bs));
  }
}

void GBitmap::read_pgm_raw(ByteStream &bs)
{
  const size_t nbytes = column_count;
  if (!nbytes)
    return;
  const unsigned int maxval = gray_levels - 1u;
  std::vector<unsigned char> buffer(nbytes);
  for (int r = row_count - 1; r >= 0; r--) {
    // Read a row at a time into a buffer, since the samples have to be inverted on their way into
    // the bordered block.
    if (bs.read_fully(buffer.data(), nbytes) != nbytes)
      G_THROW("EOF");
    unsigned char *row = pixels + border + (size_t)r * row_stride;
    for (int c = 0; c < column_count; c++)
      row[c] = (unsigned char)(maxval - buffer[c]);
  }
}

void GBitmap::read_rle_raw(ByteStream &bs)
{
  const int ncolumns = column_count;
  for (int r = row_count - 1; r >= 0 && ncolumns; r--) {
    unsigned char *row = pixels + border + (size_t)r * row_stride;
    int c = 0;
    bool black = false;
    while (c < ncolumns) {
      // The header gives no length for the runs, so they are taken from the stream one by one
      // until each row is exactly full.
      int x = read_byte(bs);
      if (x >= RUNOVERFLOWVALUE)
        x = ((x - RUNOVERFLOWVALUE) << 8) | read_byte(bs);
      if (c + x > ncolumns)
        G_THROW("RLE: synchronization lost");
      // The rows were zeroed by init: only black runs are written.
      if (black)
        memset(row + c, 1, (size_t)x);
      c += x;
      black = !black;
    }
  }
}
