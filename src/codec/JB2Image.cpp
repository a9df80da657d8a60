// Shapes and placements of a bilevel mask, its rendering into a bitmap, and
// the record coder that reads and writes the mask as an Sjbz chunk body.
#include "codec/JB2Image.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/ByteStream.h"
#include "core/GException.h"
#include "core/Progress.h"
#include "dsp/Dsp.h"

namespace {

// Record types.
enum {
  START_OF_DATA = 0,
  NEW_MARK = 1,
  NEW_MARK_LIBRARY_ONLY = 2,
  NEW_MARK_IMAGE_ONLY = 3,
  MATCHED_REFINE = 4,
  MATCHED_REFINE_LIBRARY_ONLY = 5,
  MATCHED_REFINE_IMAGE_ONLY = 6,
  MATCHED_COPY = 7,
  NON_MARK_DATA = 8,
  REQUIRED_DICT_OR_RESET = 9,
  PRESERVED_COMMENT = 10,
  END_OF_DATA = 11
};

const int BIGPOSITIVE = 262142;
const int BIGNEGATIVE = -262143;
const int CELLCHUNK = 20000;

// Placement arithmetic on hostile streams may run past 32 bits; it wraps
// instead of overflowing.
inline int wrap_add(int a, int b) { return (int)((unsigned int)a + (unsigned int)b); }
inline int wrap_sub(int a, int b) { return (int)((unsigned int)a - (unsigned int)b); }

inline int median3(int a, int b, int c)
{
  if (a > b) {
    int t = a;
    a = b;
    b = t;
  }
  // now a <= b
  if (c <= a)
    return a;
  if (c >= b)
    return b;
  return c;
}

// Makes the valid range of arr cover i.
template <class T> void widen(GArray<T> &arr, int i)
{
  if (arr.size() == 0)
    arr.resize(i, i);
  else
    arr.resize(i < arr.lbound() ? i : arr.lbound(), i > arr.hbound() ? i : arr.hbound());
}

// The signed 16-bit value with the low 16 bits of v.
inline short wrap16(int v)
{
  v &= 0xffff;
  return (short)(v >= 0x8000 ? v - 0x10000 : v);
}

// Shape bitmaps hold 16-bit dimensions.
void check_shape_size(int rows, int columns)
{
  if (rows < 0 || columns < 0 || rows > 65535 || columns > 65535)
    G_THROW("Corrupted file: Shape size out of range");
}

// A shape record cannot carry a bitmap without rows or columns (the reader's
// run-length form refuses it); such shapes paint nothing anyway.
bool has_pixels(const JB2Shape &shape)
{
  return shape.bitmap && shape.bitmap->rows() > 0 && shape.bitmap->columns() > 0;
}

// The pixels of a shape in a new bitmap; the shape itself, which other
// threads may be reading, is left as it is.
GP<GBitmap> pixel_copy(const GBitmap &shape)
{
  GP<GBitmap> c = new GBitmap(shape.rows(), shape.columns());
  c->blit(&shape, 0, 0);
  return c;
}

// Next run length of a shape's run list (16383 at most).
inline int read_run(const unsigned char *runs, size_t length, size_t &pos)
{
  if (pos >= length)
    G_THROW("RLE: synchronization lost");
  int z = runs[pos++];
  if (z >= 0xc0) {
    if (pos >= length)
      G_THROW("RLE: synchronization lost");
    z = ((z - 0xc0) << 8) | runs[pos++];
  }
  return z;
}

// a * b + c without wrapping past the largest value.
uint64_t saturating_madd(uint64_t a, uint64_t b, uint64_t c)
{
  if (b && a > (UINT64_MAX - c) / b)
    return UINT64_MAX;
  return a * b + c;
}

// Every record is worth this many decisions besides its own: what it costs
// to keep and to walk it.
const uint64_t RECORD_WORK = 16;
// The units of the limits that a decision or a pixel is worth: with the
// default limits, 512 for each byte of data and 4 for each pixel of the
// page.
const uint64_t UNITS_PER_DECISION = 128;

// The parent a shape is written as a refinement of, or -1.
int coded_parent(JB2Image *image, int s)
{
  const int p = image->get_shape(s).parent;
  return p >= 0 && has_pixels(image->get_shape(p)) ? p : -1;
}

// Before a shape record starts: the reader gets 0 and 1 back from the
// run-length form, so the record is written from that form too (other
// values would also run past the context tables), and a run it cannot
// hold fails before anything of the record is written.
void prepare_shape(JB2Shape &shape) { shape.bitmap->compress(); }

} // namespace

// ---------------------------------------------------------------- JB2Image

JB2Image::JB2Image() : width(0), height(0), coded_bytes(-1), generation(0) {}

void JB2Image::reset()
{
  changed();
  coded_bytes = -1;
  width = 0;
  height = 0;
  shapes.empty();
  blits.empty();
}

namespace {

// Makes index the last element of a; the block grows by half when full, so
// that millions of appends copy each element only a few times (the array's
// own steps stop growing at 32768 elements).
template <class T> void grow_to(GArray<T> &a, int index)
{
  if (index > a.get_last_slot() && index > 65536)
    a.resize(0, (int)std::min<long long>(INT_MAX - 1, (long long)index + index / 2));
  a.resize(0, index);
}

} // namespace

int JB2Image::append_shape(const JB2Shape &shape)
{
  changed();
  int index = shapes.hbound() + 1;
  grow_to(shapes, index);
  shapes[index] = shape;
  return index;
}

int JB2Image::append_blit(const JB2Blit &blit)
{
  changed();
  int index = blits.hbound() + 1;
  grow_to(blits, index);
  blits[index] = blit;
  return index;
}

unsigned long JB2Image::get_memory_usage() const
{
  unsigned long usage = sizeof(JB2Image);
  usage += (unsigned long)shapes.size() * sizeof(JB2Shape);
  usage += (unsigned long)blits.size() * sizeof(JB2Blit);
  for (int i = shapes.lbound(); i <= shapes.hbound(); i++) {
    const GBitmap *bm = shapes[i].bitmap;
    if (bm)
      usage += bm->get_memory_usage();
  }
  return usage;
}

GP<GBitmap> JB2Image::get_bitmap(int subsample, int align) const
{
  if (width == 0 || height == 0)
    G_THROW("Cannot create bitmap image for an unsized JB2Image object");
  if (subsample < 1)
    G_THROW("(JB2Image::get_bitmap) Illegal subsampling factor");
  long long swidth = ((long long)width + subsample - 1) / subsample;
  long long sheight = ((long long)height + subsample - 1) / subsample;
  GRect rect(0, 0, (unsigned int)(swidth > 0x7fffffff ? 0x7fffffff : swidth),
             (unsigned int)(sheight > 0x7fffffff ? 0x7fffffff : sheight));
  return get_bitmap(rect, subsample, align, 0);
}

// Where the placements lie, on a grid of square cells: each placement is
// listed in every cell its box touches, so that a band or a tile visits only
// the placements near it. Built on the first rendering after a change.
struct JB2Image::RenderIndex {
  unsigned long generation;
  int shift;    // cells are 1 << shift pixels on a side
  int gx, gy;   // cells across and up
  std::vector<uint32_t> cell_start; // gx * gy + 1 offsets into entries
  std::vector<uint32_t> entries;    // blit indices
  // Row marks of shapes, made when a placement of the shape is first cut.
  std::vector<std::shared_ptr<const ShapeRows>> rows;
  // Bit copies of shapes, and the bytes they hold together.
  std::vector<std::shared_ptr<const ShapeBits>> bits;
  size_t bits_bytes = 0;
};

// A shape held as runs, expanded once into one bit per pixel: the rows
// from the bottom, pixel c of a row in bit c % 8 of its byte c / 8, and a
// zero byte after every row so that any 16 pixels are read with three loads.
struct JB2Image::ShapeBits {
  const GBitmap *bitmap;
  const unsigned char *runs;
  size_t length;
  size_t stride;
  std::vector<unsigned char> bits;
  const unsigned char *row(int r) const { return bits.data() + (size_t)r * stride; }
};

// Where each row of a shape held as runs starts in its run list, and marks
// every few runs along the row, so that any rectangle of the shape is
// expanded without walking more than a few runs outside it. Kept with the
// run list it was made from.
struct JB2Image::ShapeRows {
  struct Mark {
    uint32_t pos;    // offset in the run list of a run
    uint16_t column; // where the run starts
    uint8_t black;
  };
  const GBitmap *bitmap;
  const unsigned char *runs;
  size_t length;
  std::vector<uint32_t> mark_start; // rows + 1 offsets into marks, row 0 first
  std::vector<Mark> marks;          // the first run of each row, then every 64th
};

std::shared_ptr<JB2Image::RenderIndex> JB2Image::render_index() const
{
  std::lock_guard<std::mutex> hold(index_lock);
  if (index && index->generation == generation)
    return index;
  auto ix = std::make_shared<RenderIndex>();
  ix->generation = generation;
  struct Box {
    long long x0, y0, x1, y1;
  };
  const int n = blits.size();
  std::vector<Box> boxes(n > 0 ? n : 0);
  long long xmax = 1, ymax = 1;
  for (int i = 0; i < n; i++) {
    const JB2Blit &b = blits[blits.lbound() + i];
    const GBitmap *bm = shapes[b.shape_index].bitmap;
    Box box = {0, 0, 0, 0};
    if (bm && bm->rows() && bm->columns()) {
      box = {b.left, b.bottom, (long long)b.left + bm->columns(), (long long)b.bottom + bm->rows()};
      xmax = std::max(xmax, box.x1);
      ymax = std::max(ymax, box.y1);
    }
    boxes[i] = box;
  }
  // Cells about as many as placements; larger while the lists of the
  // placements would hold more than a few entries each.
  auto cells = [&](int sh) { return (((xmax - 1) >> sh) + 1) * (((ymax - 1) >> sh) + 1); };
  int shift = 6;
  while (shift < 17 && cells(shift) > 2LL * n + 16)
    shift++;
  auto count_entries = [&](int sh) {
    long long total = 0;
    for (const Box &b : boxes)
      if (b.x1 > b.x0)
        total += (((b.x1 - 1) >> sh) - (b.x0 >> sh) + 1) * (((b.y1 - 1) >> sh) - (b.y0 >> sh) + 1);
    return total;
  };
  while (shift < 17 && count_entries(shift) > 4LL * n + 65536)
    shift++;
  ix->shift = shift;
  ix->gx = (int)(((xmax - 1) >> shift) + 1);
  ix->gy = (int)(((ymax - 1) >> shift) + 1);
  ix->cell_start.assign((size_t)ix->gx * ix->gy + 1, 0);
  for (const Box &b : boxes)
    if (b.x1 > b.x0)
      for (long long cy = b.y0 >> shift; cy <= (b.y1 - 1) >> shift; cy++)
        for (long long cx = b.x0 >> shift; cx <= (b.x1 - 1) >> shift; cx++)
          ix->cell_start[(size_t)cy * ix->gx + cx + 1]++;
  for (size_t c = 1; c < ix->cell_start.size(); c++)
    ix->cell_start[c] += ix->cell_start[c - 1];
  ix->entries.resize(ix->cell_start.back());
  std::vector<uint32_t> fill(ix->cell_start.begin(), ix->cell_start.end() - 1);
  for (int i = 0; i < n; i++) {
    const Box &b = boxes[i];
    if (b.x1 > b.x0)
      for (long long cy = b.y0 >> shift; cy <= (b.y1 - 1) >> shift; cy++)
        for (long long cx = b.x0 >> shift; cx <= (b.x1 - 1) >> shift; cx++)
          ix->entries[fill[(size_t)cy * ix->gx + cx]++] = (uint32_t)i;
  }
  ix->rows.resize(shapes.size());
  ix->bits.resize(shapes.size());
  if (decoded_generation == generation && decoded_bits.size() == ix->bits.size()) {
    ix->bits = decoded_bits;
    ix->bits_bytes = decoded_bits_bytes;
  }
  decoded_bits.clear();
  decoded_bits_bytes = 0;
  index = ix;
  return ix;
}

std::shared_ptr<const JB2Image::ShapeRows> JB2Image::shape_rows(RenderIndex &ix, int shape) const
{
  const GBitmap *bm = shapes[shape].bitmap;
  size_t length = 0;
  const unsigned char *runs = bm->run_list(length);
  const size_t k = (size_t)(shape - shapes.lbound());
  std::lock_guard<std::mutex> hold(index_lock);
  const std::shared_ptr<const ShapeRows> &have = ix.rows[k];
  if (have && have->bitmap == bm && have->runs == runs && have->length == length)
    return have;
  auto sr = std::make_shared<ShapeRows>();
  sr->bitmap = bm;
  sr->runs = runs;
  sr->length = length;
  const int h = bm->rows(), w = bm->columns();
  // The runs hold the rows from the top; the marks go from the bottom.
  std::vector<std::vector<ShapeRows::Mark>> per_row(h);
  size_t pos = 0;
  for (int r = h - 1; r >= 0; r--) {
    int c = 0, n = 0;
    bool black = false;
    while (c < w) {
      if ((n++ & 63) == 0)
        per_row[r].push_back({(uint32_t)pos, (uint16_t)c, (uint8_t)black});
      int z = read_run(runs, length, pos);
      if (c + z > w)
        G_THROW("RLE: synchronization lost");
      c += z;
      black = !black;
    }
  }
  sr->mark_start.assign((size_t)h + 1, 0);
  size_t total = 0;
  for (int r = 0; r < h; r++) {
    sr->mark_start[r] = (uint32_t)total;
    total += per_row[r].size();
  }
  sr->mark_start[h] = (uint32_t)total;
  sr->marks.reserve(total);
  for (int r = 0; r < h; r++)
    sr->marks.insert(sr->marks.end(), per_row[r].begin(), per_row[r].end());
  ix.rows[k] = sr;
  return sr;
}

namespace {

// Sets pixels a to b (exclusive) of a row of bits.
inline void set_bits(unsigned char *row, int a, int b)
{
  const int i = a >> 3, j = (b - 1) >> 3;
  const unsigned int first = 0xffu >> (a & 7), last = (0xff00u >> (((b - 1) & 7) + 1)) & 0xffu;
  if (i == j) {
    row[i] |= (unsigned char)(first & last);
    return;
  }
  row[i] |= (unsigned char)first;
  if (j > i + 1)
    memset(row + i + 1, 0xff, (size_t)(j - i - 1));
  row[j] |= (unsigned char)last;
}

// A whole shape in bits costs an eighth of its pixels: the image keeps no
// more than this many bytes of them.
const size_t SHAPE_BITS_BUDGET = (size_t)256 << 20;
// Smaller shapes placed more than once are added from pixel copies.
const size_t SMALL_SHAPE = 1 << 16;

} // namespace

void JB2Image::compress_shapes()
{
  changed();
  // A large shape is packed into bits while its pixels are at hand, which
  // costs far less than expanding its runs again for the first rendering.
  std::vector<std::shared_ptr<const ShapeBits>> made(shapes.size());
  size_t made_bytes = 0;
  for (int i = shapes.lbound(); i <= shapes.hbound(); i++) {
    GBitmap *bm = shapes[i].bitmap;
    if (!bm)
      continue;
    std::shared_ptr<ShapeBits> sb;
    const int h = bm->rows(), w = bm->columns();
    const size_t stride = ((size_t)w + 7) / 8 + 1;
    if (!bm->is_compressed() && bm->gray_count() == 2 && (size_t)h * w > SMALL_SHAPE &&
        stride * h <= SHAPE_BITS_BUDGET - made_bytes) {
      sb = std::make_shared<ShapeBits>();
      sb->stride = stride;
      sb->bits.assign(stride * h, 0);
      const int full = w / 8;
      for (int r = 0; r < h; r++) {
        const unsigned char *row = (*bm)[r];
        unsigned char *d = sb->bits.data() + (size_t)r * stride;
        dsp::pack_bits(row, d, full);
        for (int c = 8 * full; c < w; c++)
          if (row[c])
            d[full] |= (unsigned char)(0x80 >> (c & 7));
      }
    }
    bm->compress();
    if (sb) {
      sb->bitmap = bm;
      sb->runs = bm->run_list(sb->length);
      made_bytes += stride * h;
      made[(size_t)(i - shapes.lbound())] = sb;
    }
  }
  std::lock_guard<std::mutex> hold(index_lock);
  decoded_bits = std::move(made);
  decoded_bits_bytes = made_bytes;
  decoded_generation = generation;
}

std::shared_ptr<const JB2Image::ShapeBits> JB2Image::shape_bits(RenderIndex &ix, int shape) const
{
  const GBitmap *bm = shapes[shape].bitmap;
  size_t length = 0;
  const unsigned char *runs = bm->run_list(length);
  const size_t k = (size_t)(shape - shapes.lbound());
  std::lock_guard<std::mutex> hold(index_lock);
  const std::shared_ptr<const ShapeBits> &have = ix.bits[k];
  if (have && have->bitmap == bm && have->runs == runs && have->length == length)
    return have;
  const int h = bm->rows(), w = bm->columns();
  const size_t stride = ((size_t)w + 7) / 8 + 1;
  const size_t bytes = stride * h;
  if (bytes > SHAPE_BITS_BUDGET - std::min(ix.bits_bytes, SHAPE_BITS_BUDGET))
    return 0;
  auto sb = std::make_shared<ShapeBits>();
  sb->bitmap = bm;
  sb->runs = runs;
  sb->length = length;
  sb->stride = stride;
  sb->bits.assign(bytes, 0);
  // The runs hold the rows from the top.
  size_t pos = 0;
  for (int r = h - 1; r >= 0; r--) {
    unsigned char *row = sb->bits.data() + (size_t)r * stride;
    int c = 0;
    bool black = false;
    while (c < w) {
      const int z = read_run(runs, length, pos);
      if (c + z > w)
        G_THROW("RLE: synchronization lost");
      if (black && z)
        set_bits(row, c, c + z);
      c += z;
      black = !black;
    }
  }
  ix.bits_bytes += bytes;
  ix.bits[k] = sb;
  return sb;
}

namespace {

// The bytes of 0 and 1 that the eight bits of an index stand for, the
// highest bit first.
struct BitBytes {
  unsigned char of[256][8];
  BitBytes()
  {
    for (int v = 0; v < 256; v++)
      for (int b = 0; b < 8; b++)
        of[v][b] = (unsigned char)((v >> (7 - b)) & 1);
  }
};
const BitBytes bit_bytes;

typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef uint64_t Words2 __attribute__((vector_size(16)));

// Adds pixels c0 to c0 + n of a row of bits to the n bytes at d; sums stop
// at 255.
void add_bits(unsigned char *d, const unsigned char *bits, int c0, int n)
{
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const int c = c0 + i;
    const unsigned char *s = bits + (c >> 3);
    const unsigned int v =
        (((unsigned int)s[0] << 16 | (unsigned int)s[1] << 8 | s[2]) >> (8 - (c & 7))) & 0xffff;
    if (!v)
      continue;
    // Put together in registers: a block written in halves and read whole
    // would wait for the stores.
    uint64_t lo, hi;
    memcpy(&lo, bit_bytes.of[v >> 8], 8);
    memcpy(&hi, bit_bytes.of[v & 0xff], 8);
    const Words2 e = {lo, hi};
    const Bytes16 b = (Bytes16)e;
    Bytes16 a;
    memcpy(&a, d + i, 16);
    const Bytes16 sum = a + b;
    a = sum | (Bytes16)(sum < b);
    memcpy(d + i, &a, 16);
  }
  for (; i < n; i++) {
    const int c = c0 + i;
    if ((bits[c >> 3] >> (7 - (c & 7))) & 1 && d[i] < 255)
      d[i]++;
  }
}

// Adds the part of a shape (columns c0 to c1 and rows r0 to r1 of its bits,
// placed at x, y, all at or right of and above the target's corner) into a
// target subsample times smaller: the rows that land on one target row are
// summed column by column first, then each cell's columns.
// Adds the n column counts at p to a cell; sums stop at 255.
inline void add_cell(unsigned char &cell, const unsigned char *p, int n)
{
  unsigned int sum = 0;
  for (int i = 0; i < n; i++)
    sum += p[i];
  if (sum)
    cell = (unsigned char)std::min(255u, cell + sum);
}

// The whole cells of S columns from column c on; c and tx move past them.
template <int S>
inline void add_cells(unsigned char *d, int &tx, const unsigned char *col, int &c, int c1)
{
  for (; c + S <= c1; c += S, tx++)
    add_cell(d[tx], col + c, S);
}

template <class Bits>
void add_bits_subsampled(GBitmap &target, const Bits &rows, int x, int y,
                         int subsample, int c0, int c1, int r0, int r1,
                         std::vector<unsigned char> &columns)
{
  const int n = c1 - c0;
  columns.resize((size_t)n);
  for (int r = r0; r < r1;) {
    const int ty = (y + r) / subsample;
    const int rend = std::min(r1, (ty + 1) * subsample - y);
    memset(columns.data(), 0, (size_t)n);
    for (; r < rend; r++)
      add_bits(columns.data(), rows.row(r), c0, n);
    unsigned char *d = target[ty];
    const unsigned char *col = columns.data();
    // The cell cut on the left, the whole cells, the cell cut on the right;
    // c counts from c0.
    int tx = (x + c0) / subsample;
    const int first = std::min(c1, (tx + 1) * subsample - x) - c0;
    add_cell(d[tx], col, first);
    tx++;
    int c = first;
    const int end = c1 - c0;
    switch (subsample) {
    case 2:
      add_cells<2>(d, tx, col, c, end);
      break;
    case 3:
      add_cells<3>(d, tx, col, c, end);
      break;
    case 4:
      add_cells<4>(d, tx, col, c, end);
      break;
    default:
      for (; c + subsample <= end; c += subsample, tx++)
        add_cell(d[tx], col + c, subsample);
    }
    if (c < end)
      add_cell(d[tx], col + c, end - c);
  }
}

} // namespace

namespace {

// Adds the part of a shape that lands in target (columns c0 to c1 and rows
// r0 to r1 of the shape, placed at x, y) from its row marks, a strip of
// about a million pixels at a time.
template <class Rows>
void blit_part(GBitmap &target, const Rows &sr, int x, int y, int subsample, int c0, int c1,
               int r0, int r1)
{
  const int w = c1 - c0;
  const int strip = std::max(1, (1 << 20) / std::max(1, w));
  for (int s0 = r0; s0 < r1; s0 += strip) {
    const int s1 = std::min(r1, s0 + strip);
    GBitmap part(s1 - s0, w);
    bool any = false;
    for (int r = s0; r < s1; r++) {
      // The last mark at or left of c0.
      const auto *m = sr.marks.data() + sr.mark_start[r];
      const auto *mend = sr.marks.data() + sr.mark_start[r + 1];
      const auto *at = std::upper_bound(m, mend, c0, [](int c, const typename Rows::Mark &mk) {
                         return c < (int)mk.column;
                       }) - 1;
      size_t pos = at->pos;
      int c = at->column;
      bool black = at->black;
      unsigned char *row = part[r - s0];
      while (c < c1) {
        const int z = read_run(sr.runs, sr.length, pos);
        if (black) {
          const int a = std::max(c, c0), b = std::min(c + z, c1);
          if (a < b) {
            memset(row + (a - c0), 1, (size_t)(b - a));
            any = true;
          }
        }
        c += z;
        black = !black;
      }
    }
    if (any)
      target.blit(&part, x + c0, y + s0, subsample);
  }
}

} // namespace

std::shared_ptr<JB2Image::RenderIndex> JB2Image::place(long long dx, long long dy, long long tw,
                                                       long long th, std::vector<Placement> &placed,
                                                       std::vector<int> &uses) const
{
  // What the rendering is allowed: what decoding the image was.
  const bool charged = coded_bytes >= 0 && limits.work_per_byte != UINT64_MAX;
  const uint64_t allowed =
      saturating_madd(limits.work_per_byte, (uint64_t)coded_bytes,
                      saturating_madd(limits.work_per_pixel, (uint64_t)width * (uint64_t)height, 0));
  uint64_t work = 0;
  auto charge = [&](uint64_t decisions) {
    work = work + decisions < work ? UINT64_MAX : work + decisions;
    if (charged && saturating_madd(work, UNITS_PER_DECISION, 0) > allowed)
      G_THROWF("Mask rendering demands more work than the limit of %llu units per byte of "
               "data (%llu bytes) plus %llu per page pixel",
               (unsigned long long)limits.work_per_byte, (unsigned long long)coded_bytes,
               (unsigned long long)limits.work_per_pixel);
  };
  // The placements that land in the target, and how many each shape has,
  // from the cells of the grid under the target (in page coordinates).
  uses.assign(shapes.size(), 0);
  std::shared_ptr<RenderIndex> ix = render_index();
  const long long qx0 = -dx, qy0 = -dy, qx1 = qx0 + tw, qy1 = qy0 + th;
  const int sh = ix->shift;
  const long long cx0 = std::max(0LL, qx0 >> sh), cy0 = std::max(0LL, qy0 >> sh);
  const long long cx1 = qx1 <= 0 ? -1 : std::min((long long)ix->gx - 1, (qx1 - 1) >> sh);
  const long long cy1 = qy1 <= 0 ? -1 : std::min((long long)ix->gy - 1, (qy1 - 1) >> sh);
  for (long long cy = cy0; cy <= cy1; cy++)
    for (long long cx = cx0; cx <= cx1; cx++) {
      const size_t cell = (size_t)cy * ix->gx + cx;
      for (uint32_t e = ix->cell_start[cell]; e < ix->cell_start[cell + 1]; e++) {
        const JB2Blit &blit = blits[blits.lbound() + (int)ix->entries[e]];
        const GBitmap &sb = *shapes[blit.shape_index].bitmap;
        // Each placement is taken in one cell only: that of the corner of
        // its part inside the target.
        if ((std::max<long long>(blit.left, qx0) >> sh) != cx ||
            (std::max<long long>(blit.bottom, qy0) >> sh) != cy)
          continue;
        const long long x = blit.left + dx;
        const long long y = blit.bottom + dy;
        if (x > 0x7fffffffLL || y > 0x7fffffffLL || x >= tw || y >= th ||
            x + sb.columns() <= 0 || y + sb.rows() <= 0)
          continue;
        const bool cut = x < 0 || y < 0 || x + sb.columns() > tw || y + sb.rows() > th;
        const long long cols = std::min<long long>(x + sb.columns(), tw) - std::max(x, 0LL);
        const long long rows = std::min<long long>(y + sb.rows(), th) - std::max(y, 0LL);
        charge(RECORD_WORK + (uint64_t)(cols * rows));
        placed.push_back(Placement{blit.shape_index, (int)x, (int)y, cut});
        uses[blit.shape_index - shapes.lbound()]++;
      }
    }
  return ix;
}

GP<GBitmap> JB2Image::get_bitmap(const GRect &rect, int subsample, int align, int dispy) const
{
  if (width == 0 || height == 0)
    G_THROW("Cannot create bitmap image for an unsized JB2Image object");
  if (subsample < 1)
    G_THROW("(JB2Image::get_bitmap) Illegal subsampling factor");
  if (align < 1)
    G_THROW("(JB2Image::get_bitmap) Illegal alignment");
  long long swidth = (long long)rect.xmax - rect.xmin;
  long long sheight = (long long)rect.ymax - rect.ymin;
  if (swidth < 0 || sheight < 0)
    G_THROW("(JB2Image::get_bitmap) Illegal rectangle");
  limits.check_pixels("Mask", (long)std::min(swidth, 0x7fffffffLL),
                      (long)std::min(sheight, 0x7fffffffLL));
  long long border = ((swidth + align - 1) & -(long long)align) - swidth;
  // GBitmap refuses dimensions and borders beyond 16 bits with its own message.
  GP<GBitmap> bm = new GBitmap((int)(sheight > 0x10000 ? 0x10000 : sheight),
                               (int)(swidth > 0x10000 ? 0x10000 : swidth),
                               (int)(border > 0x10000 ? 0x10000 : border));
  bm->set_grays(subsample >= 16 ? 257 : 1 + subsample * subsample);
  long long dx = -(long long)subsample * rect.xmin;
  long long dy = -(long long)subsample * rect.ymin + dispy;
  // The target in full-resolution pixels.
  const long long tw = (long long)bm->columns() * subsample;
  const long long th = (long long)bm->rows() * subsample;
  std::vector<Placement> placed;
  std::vector<int> uses;
  const std::shared_ptr<RenderIndex> ix = place(dx, dy, tw, th, placed, uses);
  // Walking runs costs more than adding rows. So small shapes placed more
  // than once are added from pixel copies kept for the whole call, and a
  // cut placement of a shape held as runs is expanded where it lands from
  // the shape's row index. Sums stop at 255, so the order of placements does
  // not matter.
  const size_t small_shape = SMALL_SHAPE;
  size_t copies_left = (size_t)64 << 20;
  std::vector<GP<GBitmap>> copy(shapes.size());
  std::vector<unsigned char> column_sums;
  for (const Placement &p : placed) {
    const GBitmap *sb = shapes[p.shape].bitmap;
    const size_t k = (size_t)(p.shape - shapes.lbound());
    if (sb->is_compressed() && (p.cut || uses[k] > 1) &&
        (size_t)sb->rows() * sb->columns() > small_shape) {
      if (const std::shared_ptr<const ShapeBits> bits = shape_bits(*ix, p.shape)) {
        const int c0 = (int)std::max(0LL, -(long long)p.x);
        const int c1 = (int)std::min<long long>(sb->columns(), tw - p.x);
        const int r0 = (int)std::max(0LL, -(long long)p.y);
        const int r1 = (int)std::min<long long>(sb->rows(), th - p.y);
        if (subsample == 1) {
          for (int r = r0; r < r1; r++)
            add_bits((*bm)[p.y + r] + p.x + c0, bits->row(r), c0, c1 - c0);
        } else {
          add_bits_subsampled(*bm, *bits, p.x, p.y, subsample, c0, c1, r0, r1, column_sums);
        }
        continue;
      }
    }
    if (sb->is_compressed() && p.cut) {
      const std::shared_ptr<const ShapeRows> sr = shape_rows(*ix, p.shape);
      const int c0 = (int)std::max(0LL, -(long long)p.x);
      const int c1 = (int)std::min<long long>(sb->columns(), tw - p.x);
      const int r0 = (int)std::max(0LL, -(long long)p.y);
      const int r1 = (int)std::min<long long>(sb->rows(), th - p.y);
      blit_part(*bm, *sr, p.x, p.y, subsample, c0, c1, r0, r1);
      continue;
    }
    if (sb->is_compressed() && uses[k] > 1) {
      GP<GBitmap> &c = copy[k];
      const size_t area = (size_t)sb->rows() * sb->columns();
      if (!c && area <= small_shape && area <= copies_left) {
        copies_left -= area;
        c = pixel_copy(*sb);
      }
      if (c)
        sb = c;
    }
    bm->blit(sb, p.x, p.y, subsample);
  }
  return bm;
}

namespace {

// ORs pixels c0 to c1 of a row of bits (the first pixel in the high bit,
// a zero byte after the row) into a packed row from its pixel x on.
void or_bits(unsigned char *d, int x, const unsigned char *s, int c0, int c1)
{
  for (int c = c0; c < c1;) {
    const int k = x & 7, n = std::min(8 - k, c1 - c);
    const unsigned int v =
        ((((unsigned int)s[c >> 3] << 8 | s[(c >> 3) + 1]) << (c & 7)) >> 8) & (0xff00u >> n);
    d[x >> 3] |= (unsigned char)(v >> k);
    c += n;
    x += n;
  }
}

} // namespace

bool JB2Image::get_pbm_rows(const GRect &rect, unsigned char *out) const
{
  if (width == 0 || height == 0)
    G_THROW("Cannot create bitmap image for an unsized JB2Image object");
  const long long swidth = (long long)rect.xmax - rect.xmin;
  const long long sheight = (long long)rect.ymax - rect.ymin;
  if (swidth < 0 || sheight < 0)
    G_THROW("(JB2Image::get_bitmap) Illegal rectangle");
  if (swidth > 0xffff || sheight > 0xffff)
    return false;
  limits.check_pixels("Mask", (long)swidth, (long)sheight);
  const int tw = (int)swidth, th = (int)sheight;
  const size_t stride = ((size_t)tw + 7) / 8;
  memset(out, 0, stride * th);
  std::vector<Placement> placed;
  std::vector<int> uses;
  const std::shared_ptr<RenderIndex> ix = place(-(long long)rect.xmin, -(long long)rect.ymin, tw, th,
                                                placed, uses);
  // Target row y (from the bottom) is row th - 1 - y of out.
  auto row = [&](int y) { return out + (size_t)(th - 1 - y) * stride; };
  std::vector<unsigned char> packed;
  for (const Placement &p : placed) {
    const GBitmap *sb = shapes[p.shape].bitmap;
    const int c0 = std::max(0, -p.x), c1 = (int)std::min<long long>(sb->columns(), (long long)tw - p.x);
    const int r0 = std::max(0, -p.y), r1 = (int)std::min<long long>(sb->rows(), (long long)th - p.y);
    if (!sb->is_compressed()) {
      // Pixels: each row packed first.
      packed.assign(((size_t)sb->columns() + 7) / 8 + 1, 0);
      for (int r = r0; r < r1; r++) {
        const unsigned char *src = (*sb)[r];
        std::fill(packed.begin(), packed.end(), 0);
        for (int c = c0; c < c1; c++)
          if (src[c])
            packed[(size_t)c >> 3] |= (unsigned char)(0x80 >> (c & 7));
        or_bits(row(p.y + r), p.x + c0, packed.data(), c0, c1);
      }
      continue;
    }
    if (!p.cut && uses[(size_t)(p.shape - shapes.lbound())] == 1) {
      // Placed once, whole: its runs walked once, the rows from the top.
      size_t length = 0, pos = 0;
      const unsigned char *runs = sb->run_list(length);
      const int w = sb->columns();
      for (int r = sb->rows() - 1; r >= 0; r--) {
        unsigned char *d = row(p.y + r);
        bool black = false;
        for (int c = 0; c < w;) {
          const int z = read_run(runs, length, pos);
          if (c + z > w)
            G_THROW("RLE: synchronization lost");
          if (black && z)
            set_bits(d, p.x + c, p.x + c + z);
          c += z;
          black = !black;
        }
      }
      continue;
    }
    if (const std::shared_ptr<const ShapeBits> bits = shape_bits(*ix, p.shape)) {
      for (int r = r0; r < r1; r++)
        or_bits(row(p.y + r), p.x + c0, bits->row(r), c0, c1);
      continue;
    }
    // No room for more bits: the runs where the shape lands, from its marks.
    const std::shared_ptr<const ShapeRows> sr = shape_rows(*ix, p.shape);
    for (int r = r0; r < r1; r++) {
      const auto *m = sr->marks.data() + sr->mark_start[r];
      const auto *mend = sr->marks.data() + sr->mark_start[r + 1];
      const auto *at = std::upper_bound(m, mend, c0, [](int c, const ShapeRows::Mark &mk) {
                         return c < (int)mk.column;
                       }) - 1;
      size_t pos = at->pos;
      int c = at->column;
      bool black = at->black;
      unsigned char *d = row(p.y + r);
      while (c < c1) {
        const int z = read_run(sr->runs, sr->length, pos);
        if (black) {
          const int a = std::max(c, c0), b = std::min(c + z, c1);
          if (a < b)
            set_bits(d, p.x + a, p.x + b);
        }
        c += z;
        black = !black;
      }
    }
  }
  return true;
}

void JB2Image::decode(ByteStream &bs)
{
  reset();
  _JB2Codec codec(bs, 0);
  codec.set_limits(limits);
  try {
    codec.code(this);
  } catch (...) {
    coded_bytes = (long long)codec.bytes_read();
    throw;
  }
  coded_bytes = (long long)codec.bytes_read();
}

void JB2Image::encode(ByteStream &bs)
{
  _JB2Codec codec(bs, 1);
  codec.code(this);
}

// ---------------------------------------------------------------- LibRect

void _JB2Codec::LibRect::compute_bounding_box(const GBitmap &bm)
{
  const int w = bm.columns();
  const int h = bm.rows();
  int t = -1, b = 0, l = 0, r = -1;
  if (w > 0 && h > 0) {
    int ymax = -1, ymin = h, xmin = w, xmax = -1;
    for (int y = 0; y < h; y++) {
      const unsigned char *row = bm[y];
      int x0 = 0;
      while (x0 < w && !row[x0])
        x0++;
      if (x0 == w)
        continue;
      int x1 = w - 1;
      while (!row[x1])
        x1--;
      if (y < ymin)
        ymin = y;
      ymax = y;
      if (x0 < xmin)
        xmin = x0;
      if (x1 > xmax)
        xmax = x1;
    }
    if (ymax >= 0) {
      t = ymax;
      b = ymin;
      l = xmin;
      r = xmax;
    }
  }
  // Shapes may be up to 65535 pixels on a side; coordinates beyond 32767 are
  // kept wrapped, as the writer of the stream kept them.
  top = wrap16(t);
  bottom = wrap16(b);
  left = wrap16(l);
  right = wrap16(r);
}

// ---------------------------------------------------------------- _JB2Codec

_JB2Codec::_JB2Codec(ByteStream &bs, int encoding_)
    : ZPCodec(bs, encoding_), encoding(encoding_ ? 1 : 0), cell_count(1),
      cell_capacity(CELLCHUNK), refinement_flag(0),
      start_seen(0), ctx_comment_byte(0), ctx_comment_length(0), ctx_record_type(0),
      ctx_match_index(0), ctx_refinement_flag(0), ctx_abs_x(0), ctx_abs_y(0),
      ctx_abs_width(0), ctx_abs_height(0), ctx_image_size(0), ctx_new_row(0),
      ctx_rel_x_same_row(0), ctx_rel_x_new_row(0), ctx_rel_y_same_row(0),
      ctx_rel_y_new_row(0), ctx_rel_width(0), ctx_rel_height(0), prev_bottom(0), prev_left(0),
      prev_right(0), row_start_bottom(0), row_start_left(0), page_columns(0), page_rows(0),
      bottom_history_pos(0), current_shape(-1), work_done(0), work_allowance(0)
{
  bottom_history[0] = bottom_history[1] = bottom_history[2] = 0;
  for (int i = 0; i < 1024; i++)
    direct_contexts[i] = 0;
  for (int i = 0; i < 2048; i++)
    refine_contexts[i] = 0;
  cell_bit.reset(static_cast<ZPContext *>(malloc(sizeof(ZPContext) * cell_capacity)));
  cell_left.reset(static_cast<unsigned int *>(malloc(sizeof(unsigned int) * cell_capacity)));
  cell_right.reset(static_cast<unsigned int *>(malloc(sizeof(unsigned int) * cell_capacity)));
  if (!cell_bit || !cell_left || !cell_right)
    throw_memory_error();
  cell_bit[0] = 0;
  cell_left[0] = cell_right[0] = 0;
}

_JB2Codec::~_JB2Codec() noexcept(false) {}

namespace {
// Enlarges the block of p to n elements; p is left as it was when that fails.
template <class T, class D> void grow(std::unique_ptr<T[], D> &p, int n)
{
  T *q = static_cast<T *>(realloc(p.get(), sizeof(T) * (size_t)n));
  if (!q)
    throw_memory_error();
  (void)p.release();
  p.reset(q);
}
} // namespace

void _JB2Codec::grow_cells()
{
  const int ncap = cell_capacity + CELLCHUNK;
  grow(cell_bit, ncap);
  grow(cell_left, ncap);
  grow(cell_right, ncap);
  cell_capacity = ncap;
}

unsigned int _JB2Codec::new_cell(unsigned int parent, int side, NumContext &ctx)
{
  bool grew = false;
  if (cell_count == cell_capacity) {
    grow_cells();
    grew = true;
  }
  const unsigned int cell = (unsigned int)cell_count++;
  cell_bit[cell] = 0;
  cell_left[cell] = cell_right[cell] = 0;
  // A link in the arrays being enlarged does not receive the new cell
  // (stored streams rely on this): the next visit makes another one.
  if (!parent)
    ctx = cell;
  else if (!grew)
    (side ? cell_right : cell_left)[parent] = cell;
  return cell;
}

template <class Coded> int _JB2Codec::code_num(int low, int high, NumContext &ctx, Coded coded)
{
  // A sign, a run of doublings, then a binary search, one cell of the tree
  // per decision; decisions that the bounds force are not coded.
  unsigned int parent = 0;
  int side = 0;
  unsigned int cell = ctx;
  int steps = 0;
  bool negative = false;
  auto decide = [&](int cutoff) __attribute__((always_inline)) {
    steps++;
    if (!cell)
      cell = new_cell(parent, side, ctx);
    const int decision =
        low >= cutoff ? 1 : high < cutoff ? 0 : coded(cell_bit[cell], cutoff, negative);
    parent = cell;
    side = decision;
    cell = decision ? cell_right[cell] : cell_left[cell];
    return decision;
  };
  negative = !decide(0);
  if (negative) {
    const int t = -low - 1;
    low = -high - 1;
    high = t;
  }
  int cutoff = 1;
  while (decide(cutoff))
    cutoff += cutoff + 1;
  int range = (cutoff + 1) / 2;
  cutoff = range == 1 ? 0 : cutoff - range / 2;
  while (range != 1) {
    const int decision = decide(cutoff);
    range /= 2;
    if (range != 1)
      cutoff += decision ? range / 2 : -(range / 2);
    else if (!decision)
      cutoff--;
  }
  work_done += (unsigned)steps;
  return negative ? -cutoff - 1 : cutoff;
}

int _JB2Codec::CodeNum(int &v, int low, int high, NumContext &ctx)
{
  if (ctx >= (unsigned int)cell_count)
    G_THROW("(JB2Codec::CodeNum) Illegal NumContext");
  if (!encoding) {
    ZPDecoder zp(*this);
    return v = code_num(low, high, ctx,
                        [&](ZPContext &c, int, bool) { return zp.decode_bit(c); });
  }
  if (v < low || v > high)
    G_THROW("(JB2Codec::CodeNum) Number is outside the bounds.");
  const int value = v;
  ZPEncoder zp(*this);
  code_num(low, high, ctx, [&](ZPContext &c, int cutoff, bool negative) {
    const int decision = (negative ? -value - 1 : value) >= cutoff ? 1 : 0;
    zp.encode_bit(decision, c);
    return decision;
  });
  return v;
}

namespace {
// The pixels of rows x columns: what decoding them costs. (The borders of
// a new shape's rows, 3 or 4 bytes, are not counted: a narrow shape takes
// at most five times its pixels.)
uint64_t pixel_rows_work(int rows, int columns)
{
  return (uint64_t)rows * (uint64_t)columns;
}

} // namespace

void _JB2Codec::charge(uint64_t decisions)
{
  if (encoding || limits.work_per_byte == UINT64_MAX) // no limit: not even the allowance
    return;
  work_done = work_done + decisions < work_done ? UINT64_MAX : work_done + decisions;
  const uint64_t bytes = bytes_read();
  if (saturating_madd(work_done, UNITS_PER_DECISION, 0) >
      saturating_madd(limits.work_per_byte, bytes, work_allowance))
    G_THROWF("Mask data demands more work than the limit of %llu units per byte of data "
             "(%llu bytes read) plus %llu per page pixel (set %s to raise it)",
             (unsigned long long)limits.work_per_byte, (unsigned long long)bytes,
             (unsigned long long)limits.work_per_pixel, limits.work_setting());
}

void _JB2Codec::charge_placement(const JB2Blit &blit, const GBitmap &bm)
{
  // The pixels of the shape that land inside the page: what rendering it
  // at full resolution costs.
  const long long x0 = blit.left, y0 = blit.bottom;
  const long long x1 = std::min(x0 + bm.columns(), (long long)page_columns);
  const long long y1 = std::min(y0 + bm.rows(), (long long)page_rows);
  charge(x1 > x0 && y1 > y0 ? (uint64_t)((x1 - x0) * (y1 - y0)) : 0);
}

void _JB2Codec::code(JB2Image *image)
{
  if (start_seen)
    G_THROW("Please use a fresh JB2Codec to code a new image");
  if (encoding)
    encode_image(image);
  else
    decode_image(image);
}

void _JB2Codec::decode_image(JB2Image *image)
{
  JB2Shape shape;
  shape.parent = -1;
  JB2Blit blit;
  blit.left = blit.bottom = 0;
  blit.shape_index = 0;
  int rectype;
  do {
    code_record(rectype, image, &shape, &blit);
  } while (rectype != END_OF_DATA && rectype != REQUIRED_DICT_OR_RESET);
  if (!start_seen)
    G_THROW("Corrupted file: No start record");
  image->compress_shapes();
}

void _JB2Codec::encode_image(JB2Image *image)
{
  const int nshapes = image->shape_count();
  if (nshapes > 0) {
    shape_to_library.resize(0, nshapes - 1);
    for (int i = 0; i < nshapes; i++)
      shape_to_library[i] = -1;
  }
  int rectype = START_OF_DATA;
  code_record(rectype, image, 0, 0);
  if (!image->comment.is_empty()) {
    rectype = PRESERVED_COMMENT;
    code_record(rectype, image, 0, 0);
  }
  const int nblits = image->blit_count();
  for (int i = 0; i < nblits; i++) {
    if (i % 64 == 0)
      Progress::point((double)i / nblits);
    JB2Blit *blit = &image->get_blit(i);
    const int s = blit->shape_index;
    JB2Shape &shape = image->get_shape(s);
    if (!has_pixels(shape))
      continue;
    if (shape_to_library[s] >= 0) {
      rectype = MATCHED_COPY;
      code_record(rectype, image, 0, blit);
      continue;
    }
    const int parent = coded_parent(image, s);
    if (parent >= 0 && shape_to_library[parent] < 0)
      encode_library_shape(image, parent);
    rectype = parent >= 0 ? MATCHED_REFINE : NEW_MARK;
    current_shape = s;
    prepare_shape(shape);
    code_record(rectype, image, &shape, blit);
  }
  rectype = END_OF_DATA;
  code_record(rectype, image, 0, 0);
}

void _JB2Codec::encode_library_shape(JB2Image *image, int shapeno)
{
  // The chain of ancestors not yet in the library, written root first.
  std::vector<int> chain;
  for (int s = shapeno; s >= 0 && shape_to_library[s] < 0; s = coded_parent(image, s)) {
    if ((int)chain.size() >= image->shape_count())
      G_THROW("(JB2Image::encode) Cyclic shape parents");
    chain.push_back(s);
  }
  for (size_t i = chain.size(); i-- > 0;) {
    JB2Shape &shape = image->get_shape(chain[i]);
    int rectype =
        coded_parent(image, chain[i]) >= 0 ? MATCHED_REFINE_LIBRARY_ONLY : NEW_MARK_LIBRARY_ONLY;
    current_shape = chain[i];
    prepare_shape(shape);
    code_record(rectype, image, &shape, 0);
  }
}

void _JB2Codec::add_library(int shapeno, const GBitmap &bm)
{
  const int libno = library_to_shape.hbound() + 1;
  widen(library_to_shape, libno);
  library_to_shape[libno] = shapeno;
  shape_to_library[shapeno] = libno;
  widen(library_rects, libno);
  library_rects[libno].compute_bounding_box(bm);
}

void _JB2Codec::code_record(int &rectype, JB2Image *image, JB2Shape *xshape, JB2Blit *xblit)
{
  GP<GBitmap> bm;
  CodeNum(rectype, START_OF_DATA, END_OF_DATA, ctx_record_type);
  charge(RECORD_WORK);

  const bool makes_shape = (rectype >= NEW_MARK && rectype <= MATCHED_REFINE_IMAGE_ONLY) ||
                           rectype == NON_MARK_DATA;
  if (makes_shape) {
    if (!encoding) {
      xshape->bitmap = new GBitmap();
      xshape->parent = rectype == NON_MARK_DATA ? -2 : -1;
    } else if (!xshape->bitmap) {
      G_THROW("(JB2Image::encode) Shape without bitmap");
    }
    bm = xshape->bitmap;
  }

  switch (rectype) {
  case START_OF_DATA: {
    int w = image->get_width();
    int h = image->get_height();
    CodeNum(w, 0, BIGPOSITIVE, ctx_image_size);
    CodeNum(h, 0, BIGPOSITIVE, ctx_image_size);
    if (!encoding) {
      limits.check_pixels("Mask", w, h);
      work_allowance =
          std::max(work_allowance, saturating_madd(limits.work_per_pixel, (uint64_t)w * h, 0));
      image->set_size(w, h);
    }
    page_columns = w;
    page_rows = h;
    prev_left = w + 1;
    prev_right = 0;
    row_start_left = 0;
    row_start_bottom = h;
    bottom_history[0] = bottom_history[1] = bottom_history[2] = h;
    bottom_history_pos = 0;
    start_seen = 1;
    int flag = refinement_flag;
    code_bit(flag, ctx_refinement_flag);
    refinement_flag = (unsigned char)flag;
    break;
  }
  case NEW_MARK:
  case NEW_MARK_LIBRARY_ONLY:
  case NEW_MARK_IMAGE_ONLY:
  case NON_MARK_DATA: {
    int w = bm->columns();
    int h = bm->rows();
    CodeNum(w, 0, BIGPOSITIVE, ctx_abs_width);
    CodeNum(h, 0, BIGPOSITIVE, ctx_abs_height);
    if (!encoding) {
      check_shape_size(h, w);
      charge(pixel_rows_work(h, w));
      bm->init(h, w, (rectype == NEW_MARK_IMAGE_ONLY || rectype == NON_MARK_DATA) ? 3 : 4);
    }
    code_bitmap_direct(*bm);
    if (rectype == NEW_MARK || rectype == NEW_MARK_IMAGE_ONLY)
      code_relative_location(xblit, bm->rows(), bm->columns());
    else if (rectype == NON_MARK_DATA)
      code_absolute_location(xblit, bm->rows(), bm->columns());
    break;
  }
  case MATCHED_REFINE:
  case MATCHED_REFINE_LIBRARY_ONLY:
  case MATCHED_REFINE_IMAGE_ONLY: {
    int libno = encoding ? shape_to_library[xshape->parent] : 0;
    CodeNum(libno, library_to_shape.lbound(), library_to_shape.hbound(), ctx_match_index);
    const int parent = library_to_shape[libno];
    if (!encoding)
      xshape->parent = parent;
    GP<GBitmap> cbm = image->get_shape(parent).bitmap;
    if (!cbm)
      G_THROW("(JB2Image::encode) Shape without bitmap");
    const LibRect &r = library_rects[libno];
    const int w = r.right - r.left + 1;
    const int h = r.top - r.bottom + 1;
    int xdiff = encoding ? (int)bm->columns() - w : 0;
    int ydiff = encoding ? (int)bm->rows() - h : 0;
    CodeNum(xdiff, BIGNEGATIVE, BIGPOSITIVE, ctx_rel_width);
    CodeNum(ydiff, BIGNEGATIVE, BIGPOSITIVE, ctx_rel_height);
    if (!encoding) {
      check_shape_size(h + ydiff, w + xdiff);
      charge(pixel_rows_work(h + ydiff, w + xdiff));
      bm->init(h + ydiff, w + xdiff, 4);
    }
    code_bitmap_refined(*bm, *cbm, libno);
    if (rectype != MATCHED_REFINE_LIBRARY_ONLY)
      code_relative_location(xblit, bm->rows(), bm->columns());
    break;
  }
  case MATCHED_COPY: {
    int libno = encoding ? shape_to_library[xblit->shape_index] : 0;
    CodeNum(libno, library_to_shape.lbound(), library_to_shape.hbound(), ctx_match_index);
    if (!encoding)
      xblit->shape_index = library_to_shape[libno];
    bm = image->get_shape(xblit->shape_index).bitmap;
    const LibRect &r = library_rects[libno];
    // The codec places the black box; the blit places the whole bitmap.
    if (encoding) {
      xblit->left = (unsigned short)(xblit->left + r.left);
      xblit->bottom = (unsigned short)(xblit->bottom + r.bottom);
    }
    code_relative_location(xblit, r.top - r.bottom + 1, r.right - r.left + 1);
    xblit->left = (unsigned short)(xblit->left - r.left);
    xblit->bottom = (unsigned short)(xblit->bottom - r.bottom);
    break;
  }
  case REQUIRED_DICT_OR_RESET:
  case END_OF_DATA:
    break;
  case PRESERVED_COMMENT: {
    int n = encoding ? image->comment.length() : 0;
    CodeNum(n, 0, BIGPOSITIVE, ctx_comment_length);
    if (encoding) {
      for (int i = 0; i < n; i++) {
        int ch = (unsigned char)image->comment[i];
        CodeNum(ch, 0, 255, ctx_comment_byte);
      }
    } else {
      image->comment.clear();
      charge((uint64_t)n);
      char *text = image->comment.resize_buffer(n);
      for (int i = 0; i < n; i++) {
        int ch = 0;
        CodeNum(ch, 0, 255, ctx_comment_byte);
        text[i] = (char)ch;
      }
      image->comment.resize_buffer(-1);
    }
    break;
  }
  default:
    G_THROW("Corrupted file: Unknown record type");
  }

  int shapeno = -1;
  if (makes_shape) {
    if (encoding) {
      shapeno = current_shape;
    } else {
      shapeno = image->append_shape(*xshape);
      widen(shape_to_library, shapeno);
      shape_to_library[shapeno] = -1;
    }
    if (rectype == NEW_MARK || rectype == NEW_MARK_LIBRARY_ONLY || rectype == MATCHED_REFINE ||
        rectype == MATCHED_REFINE_LIBRARY_ONLY)
      add_library(shapeno, *bm);
    // A shape without rows or columns has no run form: its record ends the
    // decoding, where going to runs would have refused it.
    if (!encoding && (bm->rows() == 0 || bm->columns() == 0))
      G_THROW("Uninitialized bitmap");
  }
  // A decoded shape stays in pixels until the image is done, since
  // refinements may read it again; a written one goes back to runs.
  if (makes_shape && encoding)
    bm->compress();
  if (!encoding) {
    switch (rectype) {
    case NEW_MARK:
    case NEW_MARK_IMAGE_ONLY:
    case MATCHED_REFINE:
    case MATCHED_REFINE_IMAGE_ONLY:
    case NON_MARK_DATA:
      xblit->shape_index = shapeno;
      charge_placement(*xblit, *bm);
      image->append_blit(*xblit);
      break;
    case MATCHED_COPY:
      if (bm)
        charge_placement(*xblit, *bm);
      image->append_blit(*xblit);
      break;
    }
  }
}

void _JB2Codec::code_relative_location(JB2Blit *blit, int rows, int columns)
{
  if (!start_seen)
    G_THROW("Corrupted file: No start record");
  int left = 0, bottom = 0, right = 0, top = 0;
  if (encoding) {
    left = blit->left + 1;
    bottom = blit->bottom + 1;
    right = left + columns - 1;
    top = bottom + rows - 1;
  }
  // The reader's line state is undefined until a line has been started, so
  // the first placement always starts one, also beyond the page's right edge
  // (row_start_left is 0 only then, since an encoded left is at least 1).
  int new_row = encoding ? (left < prev_left || row_start_left == 0) : 0;
  code_bit(new_row, ctx_new_row);
  if (new_row) {
    int x = wrap_sub(left, row_start_left);
    int y = wrap_sub(top, row_start_bottom);
    CodeNum(x, BIGNEGATIVE, BIGPOSITIVE, ctx_rel_x_new_row);
    CodeNum(y, BIGNEGATIVE, BIGPOSITIVE, ctx_rel_y_new_row);
    if (!encoding) {
      left = wrap_add(row_start_left, x);
      top = wrap_add(row_start_bottom, y);
      bottom = wrap_sub(top, rows - 1);
      right = wrap_add(left, columns - 1);
    }
    row_start_left = prev_left = left;
    prev_right = right;
    row_start_bottom = prev_bottom = bottom;
    bottom_history[0] = bottom_history[1] = bottom_history[2] = bottom;
    bottom_history_pos = 0;
  } else {
    int x = wrap_sub(left, prev_right);
    int y = wrap_sub(bottom, prev_bottom);
    CodeNum(x, BIGNEGATIVE, BIGPOSITIVE, ctx_rel_x_same_row);
    CodeNum(y, BIGNEGATIVE, BIGPOSITIVE, ctx_rel_y_same_row);
    if (!encoding) {
      left = wrap_add(prev_right, x);
      bottom = wrap_add(prev_bottom, y);
      right = wrap_add(left, columns - 1);
    }
    prev_left = left;
    prev_right = right;
    bottom_history_pos = bottom_history_pos == 2 ? 0 : bottom_history_pos + 1;
    bottom_history[bottom_history_pos] = bottom;
    prev_bottom = median3(bottom_history[0], bottom_history[1], bottom_history[2]);
  }
  blit->left = (unsigned short)(left - 1);
  blit->bottom = (unsigned short)(bottom - 1);
}

void _JB2Codec::code_absolute_location(JB2Blit *blit, int rows, int columns)
{
  (void)columns;
  if (!start_seen)
    G_THROW("Corrupted file: No start record");
  int left = encoding ? blit->left + 1 : 0;
  int top = encoding ? blit->bottom + rows : 0;
  CodeNum(left, 1, page_columns, ctx_abs_x);
  CodeNum(top, 1, page_rows, ctx_abs_y);
  blit->left = (unsigned short)(left - 1);
  blit->bottom = (unsigned short)(top - rows);
}

// ---------------------------------------------------------------- bitmaps

void _JB2Codec::code_bitmap_direct(GBitmap &bm)
{
  bm.ensure_border(3);
  if (bm.rows() == 0 || bm.columns() == 0)
    return;
  if (encoding)
    encode_bitmap_direct(bm);
  else
    decode_bitmap_direct(bm);
}

namespace {

// The pixels of bm coded top row first, each in the context of its ten
// neighbours above and to the left; code(context, pixel) codes one pixel
// (the decoder stores it) and returns its value. The walk of both
// directions.
template <class Code> void walk_direct(GBitmap &bm, Code code)
{
  const int dw = bm.columns();
  int dy = bm.rows() - 1;
  const unsigned char *up2 = bm[dy + 2];
  const unsigned char *up1 = bm[dy + 1];
  unsigned char *up0 = bm[dy];
  for (; dy >= 0; dy--) {
    unsigned int context = (up2[-1] << 9) | (up2[0] << 8) | (up2[1] << 7) | (up1[-2] << 6) |
                           (up1[-1] << 5) | (up1[0] << 4) | (up1[1] << 3) | (up1[2] << 2) |
                           (up0[-2] << 1) | up0[-1];
    for (int x = 0; x < dw;) {
      const int n = code(context, up0[x++]);
      context = ((context << 1) & 0x37a) | (up1[x + 2] << 2) | (up2[x + 1] << 7) | n;
    }
    up2 = up1;
    up1 = up0;
    up0 = bm[dy - 1];
  }
}

// The same for a refinement: the context of a pixel takes four neighbours
// of its own bitmap and seven of the library bitmap cbm, offset by xd, yd.
template <class Code> void walk_refined(GBitmap &bm, GBitmap &cbm, int xd, int yd, Code code)
{
  const int dw = bm.columns();
  int dy = bm.rows() - 1;
  int cy = dy + yd;
  const unsigned char *up1 = bm[dy + 1];
  unsigned char *up0 = bm[dy];
  const unsigned char *xup1 = cbm[cy + 1] + xd;
  const unsigned char *xup0 = cbm[cy] + xd;
  const unsigned char *xdn1 = cbm[cy - 1] + xd;
  for (; dy >= 0; dy--) {
    unsigned int context = (up1[-1] << 10) | (up1[0] << 9) | (up1[1] << 8) | (up0[-1] << 7) |
                           (xup1[0] << 6) | (xup0[-1] << 5) | (xup0[0] << 4) | (xup0[1] << 3) |
                           (xdn1[-1] << 2) | (xdn1[0] << 1) | xdn1[1];
    for (int x = 0; x < dw;) {
      const int n = code(context, up0[x++]);
      context = ((context << 1) & 0x636) | (up1[x + 1] << 8) | (n << 7) | (xup1[x] << 6) |
                (xup0[x + 1] << 3) | xdn1[x + 1];
    }
    up1 = up0;
    up0 = bm[dy - 1];
    cy--;
    xup1 = xup0;
    xup0 = xdn1;
    xdn1 = cbm[cy - 1] + xd;
  }
}

} // namespace

void _JB2Codec::decode_bitmap_direct(GBitmap &bm)
{
  ZPDecoder zp(*this);
  walk_direct(bm, [&](unsigned int context, unsigned char &pixel) {
    return pixel = (unsigned char)zp.decode_bit(direct_contexts[context]);
  });
}

void _JB2Codec::encode_bitmap_direct(GBitmap &bm)
{
  ZPEncoder zp(*this);
  walk_direct(bm, [&](unsigned int context, unsigned char &pixel) {
    const int n = pixel;
    zp.encode_bit(n, direct_contexts[context]);
    return n;
  });
}

void _JB2Codec::code_bitmap_refined(GBitmap &bm, GBitmap &cbm, int libno)
{
  const LibRect &r = library_rects[libno];
  const int cw = cbm.columns();
  const int dw = bm.columns();
  const int dh = bm.rows();
  // Centre the two black boxes on each other.
  const int xd = (dw / 2 - dw + 1) - ((r.right - r.left + 1) / 2 - r.right);
  const int yd = (dh / 2 - dh + 1) - ((r.top - r.bottom + 1) / 2 - r.top);
  // Every library pixel read below must lie in the row or its border.
  if (2 - xd > 65535 || 2 + dw + xd - cw > 65535)
    G_THROW("Corrupted file: Refinement alignment out of range");
  bm.ensure_border(2);
  const int border = std::max(2 - xd, 2 + dw + xd - cw);
  if (border > (int)cbm.border_size())
    charge(pixel_rows_work(cbm.rows(), cw + border));
  cbm.ensure_border(2 - xd);
  cbm.ensure_border(2 + dw + xd - cw);
  if (dw == 0 || dh == 0)
    return;
  if (encoding)
    encode_bitmap_refined(bm, cbm, xd, yd);
  else
    decode_bitmap_refined(bm, cbm, xd, yd);
}

void _JB2Codec::decode_bitmap_refined(GBitmap &bm, GBitmap &cbm, int xd, int yd)
{
  ZPDecoder zp(*this);
  walk_refined(bm, cbm, xd, yd, [&](unsigned int context, unsigned char &pixel) {
    return pixel = (unsigned char)zp.decode_bit(refine_contexts[context]);
  });
}

void _JB2Codec::encode_bitmap_refined(GBitmap &bm, GBitmap &cbm, int xd, int yd)
{
  ZPEncoder zp(*this);
  walk_refined(bm, cbm, xd, yd, [&](unsigned int context, unsigned char &pixel) {
    const int n = pixel;
    zp.encode_bit(n, refine_contexts[context]);
    return n;
  });
}
