// Tests of the JB2 mask: number coding, every record type, placement,
// bitmap coding, rendering, and the behaviour on corrupted streams.
#include "codec/JB2Image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "io/ByteStream.h"
#include "core/DecodeLimits.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "core/GRect.h"
#include "TestSupport.h"
#include "codec/ZPCodec.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A plain bilevel raster, row 0 at the bottom; reads outside give 0.
struct Pix {
  int w = 0, h = 0;
  std::vector<unsigned char> p;
  Pix() {}
  Pix(int w_, int h_) : w(w_), h(h_), p((size_t)w_ * h_) {}
  int get(int x, int y) const { return x < 0 || y < 0 || x >= w || y >= h ? 0 : p[(size_t)y * w + x]; }
  // Unlike get, this checks no bounds, so callers must stay inside. Values other than 0 and 1 are
  // stored as given, which the test of non-zero pixels relies on.
  void set(int x, int y, int v) { p[(size_t)y * w + x] = (unsigned char)v; }
  bool operator==(const Pix &o) const { return w == o.w && h == o.h && p == o.p; }
};

GP<GBitmap> to_gbitmap(const Pix &px, int border = 0)
{
  GP<GBitmap> bm = new GBitmap(px.h, px.w, border);
  for (int y = 0; y < px.h; y++)
    for (int x = 0; x < px.w; x++)
      (*bm)[y][x] = (unsigned char)px.get(x, y);
  return bm;
}

// The bitmap isn't const because reading its rows can bring it out of run-length form. A caller
// that needs the runs afterwards has to compress it again.
Pix from_gbitmap(GBitmap &bm)
{
  Pix px(bm.columns(), bm.rows());
  for (int y = 0; y < px.h; y++)
    for (int x = 0; x < px.w; x++)
      px.set(x, y, bm[y][x]);
  return px;
}

// A glyph-like blob: a few random strokes in a w x h box.
Pix random_glyph(std::mt19937 &rng, int w, int h)
{
  Pix px(w, h);
  std::uniform_int_distribution<int> rx(0, w - 1), ry(0, h - 1);
  for (int s = 0; s < 3; s++) {
    int x0 = rx(rng), y0 = ry(rng), x1 = rx(rng), y1 = ry(rng);
    // The step count is at least 1, so a stroke whose ends coincide doesn't divide by zero.
    // Running i up to n includes both end points.
    int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
    for (int i = 0; i <= n; i++) {
      int x = x0 + (x1 - x0) * i / n, y = y0 + (y1 - y0) * i / n;
      px.set(x, y, 1);
      // Strokes are two pixels wide where the box leaves room on the right.
      if (x + 1 < w)
        px.set(x + 1, y, 1);
    }
  }
  return px;
}

// A copy of px with a few pixels flipped.
Pix perturb(std::mt19937 &rng, const Pix &px, int flips)
{
  Pix q = px;
  std::uniform_int_distribution<int> rx(0, px.w - 1), ry(0, px.h - 1);
  for (int i = 0; i < flips; i++) {
    int x = rx(rng), y = ry(rng);
    // The same pixel can be picked twice and flip back, so flips is an upper bound on the
    // difference. The input must hold 0 and 1 only.
    q.set(x, y, 1 - q.get(x, y));
  }
  return q;
}

struct Box {
  int top, left, right, bottom;
};

// Bounds are inclusive and start at the opposite extremes, so the first black pixel sets all four.
// A single pixel at (3, 5) gives top 5, left 3, right 3, bottom 5.
Box black_box(const Pix &px)
{
  Box b{-1, px.w, -1, px.h};
  for (int y = 0; y < px.h; y++)
    for (int x = 0; x < px.w; x++)
      if (px.get(x, y)) {
        b.top = std::max(b.top, y);
        b.right = std::max(b.right, x);
        b.left = std::min(b.left, x);
        b.bottom = std::min(b.bottom, y);
      }
  // A white raster gets a box whose width and height both come out as -1 - 0 + 1 = 0, which lets
  // the size arithmetic of refinements and copies work without a special case.
  if (b.right < 0)
    b = Box{-1, 0, -1, 0};
  return b;
}

Bytes stream_bytes(MemoryByteStream &ms)
{
  Bytes out(ms.size());
  if (!out.empty())
    ms.read_at(out.data(), out.size(), 0);
  return out;
}

Bytes encode_image(JB2Image &img)
{
  MemoryByteStream ms;
  img.encode(ms);
  return stream_bytes(ms);
}

GP<JB2Image> decode_bytes(const Bytes &data)
{
  GP<JB2Image> img = new JB2Image();
  StaticByteStream bs(data.data(), data.size());
  img->decode(bs);
  return img;
}

// Throws and returns the message.
std::string decode_error(const Bytes &data)
{
  // Relies on message_of to run the decoding and hand back the exception's text, so a test can
  // compare the exact wording.
  return message_of([&] { decode_bytes(data); });
}

// Writes Sjbz records straight through a ZP encoder, independently of the
// codec, with pixel templates assembled afresh at every pixel. It also keeps
// the image a decoder must produce from its records.
class RecordWriter {
public:
  // Each kind of number has its own root, hence its own tree of adaptive contexts. Sharing a root
  // between two kinds would mix their statistics and change the bytes. R_COUNT is only the size of
  // the table.
  enum Root {
    R_TYPE, R_SIZE, R_ABS_W, R_ABS_H, R_MATCH, R_REL_W, R_REL_H, R_SX, R_SY, R_NX, R_NY,
    R_ABS_X, R_ABS_Y, R_COMMENT_LEN, R_COMMENT_CHAR, R_COUNT
  };

  // Cell 0 is a placeholder because a link of 0 means that no cell exists yet; real cells are
  // numbered from 1.
  RecordWriter() : zp(new ZPCodec(ms, 1)), roots(R_COUNT, 0), cells(1)
  {
    direct.assign(1024, 0);
    refine.assign(2048, 0);
  }
  ~RecordWriter() { delete zp; }

  // Destroying the encoder pushes its last pending bits into the stream, so it must happen before
  // the bytes are read. No record can be written afterwards; the null pointer keeps the destructor
  // from deleting twice.
  Bytes finish()
  {
    delete zp;
    zp = 0;
    return stream_bytes(ms);
  }

  // Codes v as a walk of yes/no decisions: its sign, then a doubling cutoff until v lies below it,
  // then a bisection of that interval. For 5 in 0..11 the sign is implied, the cutoffs 1, 3, 7
  // give 1, 1, 0, and the bisection asks 5 and 6, giving 1, 0.
  void num(int v, int low, int high, Root root)
  {
    int neg = 0, cutoff = 0, phase = 1, range = -1;
    // The slot is the root (parent -1) or a link of cell parent.
    int parent = -1, side = 0;
    while (range != 1) {
      int &slot0 = parent < 0 ? roots[root] : (side ? cells[parent].right : cells[parent].left);
      if (!slot0) {
        int made = (int)cells.size();
        // Growing the vector can move the cells and leave slot0 dangling when it names a child
        // link, so the link is looked up again for the assignment and once more for the read.
        cells.push_back(Cell());
        (parent < 0 ? roots[root] : (side ? cells[parent].right : cells[parent].left)) = made;
      }
      int c = parent < 0 ? roots[root] : (side ? cells[parent].right : cells[parent].left);
      int d;
      // When the bounds already settle the question, no bit is written, yet the cell has been
      // made. Writer and decoder must both do so, or their later links would differ.
      if (low >= cutoff)
        d = 1;
      else if (high < cutoff)
        d = 0;
      else {
        d = v >= cutoff;
        zp->encode_bit(d, cells[c].ctx);
      }
      parent = c;
      side = d;
      if (phase == 1) {
        neg = !d;
        if (neg) {
          // Negative values are mirrored onto 0, 1, 2, ... by -v - 1, so -1 becomes 0. The bounds
          // are mirrored and swapped likewise, which keeps the implied decisions right.
          v = -v - 1;
          int t = -low - 1;
          low = -high - 1;
          high = t;
        }
        phase = 2;
        cutoff = 1;
      } else if (phase == 2) {
        if (d) {
          cutoff = 2 * cutoff + 1;
        } else {
          phase = 3;
          // The cutoffs run 1, 3, 7, 15. Stopping below 7 leaves the four values 3..6, so range is
          // 4 and the next question is at 7 - 2 = 5. Stopping below 1 leaves only 0, and the loop
          // ends.
          range = (cutoff + 1) / 2;
          cutoff = range == 1 ? 0 : cutoff - range / 2;
        }
      } else {
        range /= 2;
        if (range != 1)
          cutoff += d ? range / 2 : -(range / 2);
        else if (!d)
          cutoff--;
      }
    }
  }

  void record(int type) { num(type, 0, 11, R_TYPE); }

  // May be called again in mid-stream: size and line state start over, while shapes, library and
  // placements are kept.
  void start(int w, int h, int flag = 0)
  {
    record(0);
    num(w, 0, 262142, R_SIZE);
    num(h, 0, 262142, R_SIZE);
    width = w;
    height = h;
    // One past the last 1-based column, so that place opens a new line for a first box starting on
    // the page. The row state then measures from column 0 and row h.
    prev_left = w + 1;
    prev_right = 0;
    row_left = 0;
    row_bottom = h;
    hist[0] = hist[1] = hist[2] = h;
    hpos = 0;
    zp->encode_bit(flag, flag_ctx);
  }

  // Rows go from the top down, so the ten template pixels, from two rows above and the left of
  // this one, have already been coded and a decoder knows them too. Ten bits index the 1024
  // contexts; pixels must be 0 or 1, or they would spill into other bits.
  void direct_bits(const Pix &b)
  {
    for (int y = b.h - 1; y >= 0; y--)
      for (int x = 0; x < b.w; x++) {
        int c = b.get(x - 1, y + 2) << 9 | b.get(x, y + 2) << 8 | b.get(x + 1, y + 2) << 7 |
                b.get(x - 2, y + 1) << 6 | b.get(x - 1, y + 1) << 5 | b.get(x, y + 1) << 4 |
                b.get(x + 1, y + 1) << 3 | b.get(x + 2, y + 1) << 2 | b.get(x - 2, y) << 1 |
                b.get(x - 1, y);
        zp->encode_bit(b.get(x, y), direct[c]);
      }
  }

  // Pixel (x, y) of the new bitmap lies over (x + xd, y + yd) of the reference. The template takes
  // four pixels already coded here and seven of the reference, which is known completely, so it
  // may look right and below. Eleven bits index 2048 contexts.
  void refine_bits(const Pix &b, const Pix &r, int xd, int yd)
  {
    for (int y = b.h - 1; y >= 0; y--)
      for (int x = 0; x < b.w; x++) {
        int X = x + xd, Y = y + yd;
        int c = b.get(x - 1, y + 1) << 10 | b.get(x, y + 1) << 9 | b.get(x + 1, y + 1) << 8 |
                b.get(x - 1, y) << 7 | r.get(X, Y + 1) << 6 | r.get(X - 1, Y) << 5 |
                r.get(X, Y) << 4 | r.get(X + 1, Y) << 3 | r.get(X - 1, Y - 1) << 2 |
                r.get(X, Y - 1) << 1 | r.get(X + 1, Y - 1);
        zp->encode_bit(b.get(x, y), refine[c]);
      }
  }

  // Placement by raw offsets, as the decoder reads them; returns the blit.
  std::pair<int, int> place_raw(int new_row, int x, int y, int rows, int cols)
  {
    zp->encode_bit(new_row, row_ctx);
    int left, bottom;
    if (new_row) {
      num(x, -262143, 262142, R_NX);
      num(y, -262143, 262142, R_NY);
      left = row_left + x;
      // On a new line y locates the top of the box, and the bottom follows from its height: with
      // row_bottom 100, y = -3 and 10 rows, the bottom is 100 - 3 - 10 + 1 = 88.
      bottom = row_bottom + y - rows + 1;
      row_left = prev_left = left;
      prev_right = left + cols - 1;
      row_bottom = prev_bottom = bottom;
      // The first box of a line fills the whole history, so the median equals its bottom until two
      // later boxes outvote it.
      hist[0] = hist[1] = hist[2] = bottom;
      hpos = 0;
    } else {
      num(x, -262143, 262142, R_SX);
      num(y, -262143, 262142, R_SY);
      // On the same line x counts from the right edge of the previous box, and y from the median
      // bottom rather than the last one.
      left = prev_right + x;
      bottom = prev_bottom + y;
      prev_left = left;
      prev_right = left + cols - 1;
      hpos = (hpos + 1) % 3;
      hist[hpos] = bottom;
      int a = hist[0], b = hist[1], c = hist[2];
      // Median of three: for 88, 92, 98 it is max(88, min(92, 98)) = 92. One box far off the line
      // therefore doesn't shift the ones after it.
      prev_bottom = std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    // Line state is 1-based and may be negative; placements are 0-based and cut to 16 bits, so a
    // left of -1 comes back as 65534.
    return {(unsigned short)(left - 1), (unsigned short)(bottom - 1)};
  }

  // Placement of a box whose 0-based bottom-left corner is (left, bottom).
  void place(int left, int bottom, int rows, int cols)
  {
    // Converts the corner to 1-based coordinates, then starts a new line exactly when the box
    // begins left of the previous one. Tests of other choices call place_raw themselves.
    int l = left + 1, b = bottom + 1, top = b + rows - 1;
    if (l < prev_left)
      place_raw(1, l - row_left, top - row_bottom, rows, cols);
    else
      place_raw(0, l - prev_right, b - prev_bottom, rows, cols);
  }

  // Types 1, 2, 3.
  void new_symbol(int type, const Pix &b, int left = 0, int bottom = 0)
  {
    record(type);
    num(b.w, 0, 262142, R_ABS_W);
    num(b.h, 0, 262142, R_ABS_H);
    direct_bits(b);
    // Type 2 only fills the library, so it writes no placement and ignores left and bottom. Type 3
    // is the reverse: placed, but not available to later copies or refinements.
    if (type != 2)
      place(left, bottom, b.h, b.w);
    add_shape(b, -1, type != 3, type != 2, left, bottom);
  }

  // Type 8.
  void non_symbol(const Pix &b, int left, int bottom)
  {
    record(8);
    num(b.w, 0, 262142, R_ABS_W);
    num(b.h, 0, 262142, R_ABS_H);
    direct_bits(b);
    // Position is absolute: left column and top row, both 1-based and bounded by the page. The
    // line state isn't touched, so the next placement continues from the box before this one.
    num(left + 1, 1, width, R_ABS_X);
    num(bottom + b.h, 1, height, R_ABS_Y);
    // A parent of -2 marks a shape that is not a symbol, where -1 means a symbol without a
    // reference.
    add_shape(b, -2, false, true, left, bottom);
  }

  // Types 4, 5, 6; the alignment follows the centring rule unless given.
  void refined(int type, int libno, const Pix &b, int left = 0, int bottom = 0,
               const int *align = 0)
  {
    const Lib &lib = library[libno];
    const Box &r = lib.box;
    // Sizes are coded relative to the black box of the library entry, not to its bitmap. A white
    // entry has a box of size 0, so the full size is then written.
    int w = r.right - r.left + 1, h = r.top - r.bottom + 1;
    record(type);
    num(libno, 0, (int)library.size() - 1, R_MATCH);
    num(b.w - w, -262143, 262142, R_REL_W);
    num(b.h - h, -262143, 262142, R_REL_H);
    // Lines up the centres of the new bitmap and the box. For a 10 x 12 refinement of an equal box
    // with right 12 and top 16: xd = (5 - 10 + 1) - (5 - 12) = 3 and yd = (6 - 12 + 1) - (6 - 16)
    // = 5, the left and bottom of that box.
    int xd = (b.w / 2 - b.w + 1) - (w / 2 - r.right);
    int yd = (b.h / 2 - b.h + 1) - (h / 2 - r.top);
    if (align) {
      xd = align[0];
      yd = align[1];
    }
    refine_bits(b, shapes[lib.shape].bm, xd, yd);
    if (type != 5)
      place(left, bottom, b.h, b.w);
    // The shape number is passed by value, so it stays valid when add_shape grows the library and
    // leaves the reference lib dangling.
    add_shape(b, lib.shape, type != 6, type != 5, left, bottom);
  }

  // Type 7; (left, bottom) is where the whole library bitmap goes.
  void copy(int libno, int left, int bottom)
  {
    const Box &r = library[libno].box;
    record(7);
    num(libno, 0, (int)library.size() - 1, R_MATCH);
    // The stream places the black box, while the recorded placement is that of the whole bitmap. A
    // decoder therefore has to subtract the box's left and bottom again.
    place(left + r.left, bottom + r.bottom, r.top - r.bottom + 1, r.right - r.left + 1);
    blits.push_back({(unsigned short)left, (unsigned short)bottom, library[libno].shape});
  }

  void comment(const std::string &text)
  {
    record(10);
    num((int)text.size(), 0, 262142, R_COMMENT_LEN);
    // Characters are taken as unsigned char to stay within 0..255. The length is written first, so
    // a zero byte within the text is an ordinary character.
    for (unsigned char c : text)
      num(c, 0, 255, R_COMMENT_CHAR);
  }

  struct Shape {
    Pix bm;
    // Index of the shape this one refines, or -1 or -2 when there is none.
    int parent;
  };
  struct Blit {
    unsigned short left, bottom;
    int shape;
  };
  struct Lib {
    int shape;
    Box box;
  };
  std::vector<Shape> shapes;
  std::vector<Blit> blits;
  std::vector<Lib> library;
  int width = 0, height = 0;
  ZPCodec *zp;

private:
  // Shapes, library entries and placements are numbered in the order they are added, so this must
  // be called once per shape record and in stream order for the numbers to match the decoder's.
  void add_shape(const Pix &b, int parent, bool lib, bool blit, int left, int bottom)
  {
    shapes.push_back({b, parent});
    int s = (int)shapes.size() - 1;
    if (lib)
      library.push_back({s, black_box(b)});
    if (blit)
      blits.push_back({(unsigned short)left, (unsigned short)bottom, s});
  }

  // Node of the decision trees: the context of one decision and the cells that follow a 0 (left)
  // and a 1 (right). A link of 0 means the branch hasn't been visited.
  struct Cell {
    ZPContext ctx = 0;
    int left = 0, right = 0;
  };
  MemoryByteStream ms;
  std::vector<int> roots;
  std::vector<Cell> cells;
  std::vector<ZPContext> direct, refine;
  ZPContext flag_ctx = 0, row_ctx = 0;
  // State of the current text line in 1-based coordinates: edges of the last box, median bottom,
  // start of the line, and the last three bottoms in a ring indexed by hpos.
  int prev_left = 0, prev_right = 0, prev_bottom = 0, row_left = 0, row_bottom = 0;
  int hist[3] = {0, 0, 0}, hpos = 0;
};

// The decoded image holds exactly what the writer recorded.
void expect_image(JB2Image &img, const RecordWriter &w)
{
  ASSERT_EQ(img.get_width(), w.width);
  ASSERT_EQ(img.get_height(), w.height);
  // The counts must agree before the loops index both sides. A failed ASSERT leaves only this
  // function; the calling test goes on.
  ASSERT_EQ(img.shape_count(), (int)w.shapes.size());
  ASSERT_EQ(img.blit_count(), (int)w.blits.size());
  for (int i = 0; i < img.shape_count(); i++) {
    JB2Shape &s = img.get_shape(i);
    EXPECT_EQ(s.parent, w.shapes[i].parent) << "shape " << i;
    ASSERT_TRUE(s.bitmap != 0);
    // This comes before the pixels are read, because from_gbitmap may bring the bitmap out of
    // run-length form.
    EXPECT_TRUE(s.bitmap->is_compressed() || s.bitmap->rows() == 0 || s.bitmap->columns() == 0);
    EXPECT_TRUE(from_gbitmap(*s.bitmap) == w.shapes[i].bm) << "shape " << i;
  }
  for (int i = 0; i < img.blit_count(); i++) {
    const JB2Blit &b = img.get_blit(i);
    EXPECT_EQ(b.left, w.blits[i].left) << "blit " << i;
    EXPECT_EQ(b.bottom, w.blits[i].bottom) << "blit " << i;
    EXPECT_EQ(b.shape_index, w.blits[i].shape) << "blit " << i;
  }
}

// Exposes the coder's interval register, to see whether a bit was coded.
class ProbeCodec : public _JB2Codec {
public:
  ProbeCodec(ByteStream &bs, int enc) : _JB2Codec(bs, enc) {}
  uint32_t interval_register() const { return interval; }
};

Bytes zp_bits(const std::vector<int> &bits)
{
  // Each bit gets a context of its own, just as a walk through new cells does. The inner scope
  // ends the encoder, so its pending bits are in the stream before it is read.
  MemoryByteStream ms;
  {
    ZPCodec zp(ms, 1);
    std::vector<ZPContext> ctx(bits.size(), 0);
    for (size_t i = 0; i < bits.size(); i++)
      zp.encode_bit(bits[i], ctx[i]);
  }
  return stream_bytes(ms);
}

// ------------------------------------------------------------ number coding

struct NumCase {
  const char *name;
  int value, low, high;
  std::vector<int> coded; // the decisions that reach the stream, each on a new cell
  int cells;              // cells made, implied decisions included
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const NumCase &c, std::ostream *os) { *os << c.name; }

class CodeNumTest : public ::testing::TestWithParam<NumCase> {};

TEST_P(CodeNumTest, DecisionsAndCells)
{
  const NumCase &c = GetParam();
  // Encoding writes exactly the listed decisions.
  MemoryByteStream ms;
  {
    _JB2Codec enc(ms, 1);
    _JB2Codec::NumContext ctx = 0;
    int v = c.value;
    enc.CodeNum(v, c.low, c.high, ctx);
    // The count includes the reserved cell 0, hence the 1 added to the cells of the walk.
    EXPECT_EQ(enc.get_cell_count(), 1 + c.cells);
  }
  Bytes expected = zp_bits(c.coded);
  EXPECT_EQ(stream_bytes(ms), expected);
  // Decoding those decisions gives the value back.
  StaticByteStream bs(expected.data(), expected.size());
  ProbeCodec dec(bs, 0);
  _JB2Codec::NumContext ctx = 0;
  // A start value outside the bounds of all the cases shows that decoding really assigns v besides
  // returning it.
  int v = 12345;
  uint32_t a0 = dec.interval_register();
  EXPECT_EQ(dec.CodeNum(v, c.low, c.high, ctx), c.value);
  EXPECT_EQ(v, c.value);
  EXPECT_EQ(dec.get_cell_count(), 1 + c.cells);
  // With no coded decision the interval register must be untouched, which shows that implied
  // decisions read nothing.
  if (c.coded.empty()) {
    EXPECT_EQ(dec.interval_register(), a0);
  }
}

// In ElevenOfEleven the cutoffs 1, 3, 7 and 11 are real questions, while the sign and the cutoffs
// 15, 13 and 12 follow from the bounds: four bits, eight cells. In LowBoundImplied the bounds
// settle the sign and the cutoffs 1, 3, 7, 5, 4, so six cells are made and no bit is written.
INSTANTIATE_TEST_SUITE_P(
    Examples, CodeNumTest,
    ::testing::Values(NumCase{"ZeroRange", 0, 0, 0, {}, 2},
                      NumCase{"FiveOfEleven", 5, 0, 11, {1, 1, 0, 1, 0}, 6},
                      NumCase{"MinusOneWide", -1, -262143, 262142, {0, 0}, 2},
                      NumCase{"ElevenOfEleven", 11, 0, 11, {1, 1, 1, 1}, 8},
                      NumCase{"LowBoundImplied", 3, 3, 3, {}, 6}),
    [](const ::testing::TestParamInfo<NumCase> &i) { return std::string(i.param.name); });

TEST(CodeNum, RandomValuesRoundTrip)
{
  std::mt19937 rng(7);
  struct Q {
    int v, low, high, root;
  };
  std::vector<Q> qs;
  // One root goes with each pair of bounds, and the decoder must pass the same pair, since bounds
  // decide which bits exist. The range -3..-3 writes none, so its numbers come back from the
  // bounds alone.
  const int bounds[][2] = {{0, 11}, {-262143, 262142}, {1, 5000}, {0, 255}, {-3, -3}};
  for (int i = 0; i < 3000; i++) {
    int k = rng() % 5;
    std::uniform_int_distribution<int> d(bounds[k][0], bounds[k][1]);
    qs.push_back({d(rng), bounds[k][0], bounds[k][1], k});
  }
  MemoryByteStream ms;
  {
    _JB2Codec enc(ms, 1);
    _JB2Codec::NumContext roots[5] = {0, 0, 0, 0, 0};
    for (Q &q : qs)
      enc.CodeNum(q.v, q.low, q.high, roots[q.root]);
  }
  Bytes data = stream_bytes(ms);
  StaticByteStream bs(data.data(), data.size());
  _JB2Codec dec(bs, 0);
  _JB2Codec::NumContext roots[5] = {0, 0, 0, 0, 0};
  for (const Q &q : qs) {
    int v = 0;
    dec.CodeNum(v, q.low, q.high, roots[q.root]);
    ASSERT_EQ(v, q.v);
  }
}

TEST(CodeNum, OutOfBoundsWhenEncoding)
{
  MemoryByteStream ms;
  _JB2Codec enc(ms, 1);
  _JB2Codec::NumContext ctx = 0;
  int v = 12;
  try {
    enc.CodeNum(v, 0, 11, ctx);
    // Reached only if nothing was thrown. The value 12 is the first one beyond the upper bound.
    FAIL();
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_message(), "(JB2Codec::CodeNum) Number is outside the bounds.");
  }
}

// Fills cells with two-cell walks (each on its own root) up to count.
void fill_cells(_JB2Codec &c, int count)
{
  // A zero-range number on a new root makes exactly two cells. The count therefore keeps its
  // parity, and the ASSERT catches a target that can't be reached.
  while (c.get_cell_count() + 2 <= count) {
    _JB2Codec::NumContext ctx = 0;
    int v = 0;
    c.CodeNum(v, 0, 0, ctx);
  }
  ASSERT_EQ(c.get_cell_count(), count);
}

TEST(CodeNum, GrowthAtChildLinkLosesTheLink)
{
  MemoryByteStream ms;
  _JB2Codec c(ms, 1);
  EXPECT_EQ(c.get_cell_capacity(), 20000);
  // Leaves room for just one more cell, index 19999, so the new root fits and its first child
  // forces the growth.
  fill_cells(c, 19999);
  // The walk of 5 makes cells 19999 (root) and 20000 (a child link, made
  // while the arrays grow), then 20001..20004.
  _JB2Codec::NumContext ctx = 0;
  int v = 5;
  c.CodeNum(v, 0, 11, ctx);
  EXPECT_EQ(ctx, 19999u);
  // Six cells were added to 19999. The root is still found through ctx, so the second walk adds
  // the five below it, 20010, and the third adds none.
  EXPECT_EQ(c.get_cell_count(), 20005);
  EXPECT_EQ(c.get_cell_capacity(), 40000);
  // The lost link makes the second walk build the branch again below the root.
  c.CodeNum(v, 0, 11, ctx);
  EXPECT_EQ(c.get_cell_count(), 20010);
  // Now the branch is linked.
  c.CodeNum(v, 0, 11, ctx);
  EXPECT_EQ(c.get_cell_count(), 20010);
}

TEST(CodeNum, GrowthAtRootKeepsTheNumber)
{
  MemoryByteStream ms;
  _JB2Codec c(ms, 1);
  // 5 and then 4 on one root: 6 cells, then one more for the last decision.
  _JB2Codec::NumContext other = 0;
  int v = 5;
  c.CodeNum(v, 0, 11, other);
  v = 4;
  c.CodeNum(v, 0, 11, other);
  // Cell 0, six for the 5, and one for the last question of the 4, which branches off at cutoff 5
  // to cutoff 4. An even count lets pairs of cells reach 20000 exactly.
  EXPECT_EQ(c.get_cell_count(), 8);
  while (c.get_cell_count() + 2 <= 20000) {
    _JB2Codec::NumContext ctx = 0;
    v = 0;
    c.CodeNum(v, 0, 0, ctx);
  }
  ASSERT_EQ(c.get_cell_count(), 20000);
  _JB2Codec::NumContext ctx = 0;
  v = 5;
  c.CodeNum(v, 0, 11, ctx);
  // The caller holds the root number and not the arrays, so it survives the growth. The repeated
  // walk below finds each cell again and adds nothing.
  EXPECT_EQ(ctx, 20000u);
  EXPECT_EQ(c.get_cell_count(), 20006);
  c.CodeNum(v, 0, 11, ctx);
  EXPECT_EQ(c.get_cell_count(), 20006);
}

TEST(CodeNum, GrowthRuleIsSharedByBothDirections)
{
  // A long run of numbers across several growths decodes as written.
  std::mt19937 rng(3);
  std::vector<int> vals;
  for (int i = 0; i < 30000; i++)
    vals.push_back((int)(rng() % 200000) - 100000);
  MemoryByteStream ms;
  {
    _JB2Codec enc(ms, 1);
    _JB2Codec::NumContext ctx = 0;
    for (int v : vals)
      enc.CodeNum(v, -262143, 262142, ctx);
    // Shows that the run passed the second capacity step. If the decoder grew its arrays at
    // another point, its contexts would drift from the encoder's and later numbers would come out
    // wrong.
    EXPECT_GT(enc.get_cell_capacity(), 40000);
  }
  Bytes data = stream_bytes(ms);
  StaticByteStream bs(data.data(), data.size());
  _JB2Codec dec(bs, 0);
  _JB2Codec::NumContext ctx = 0;
  for (int v : vals) {
    int got = 0;
    dec.CodeNum(got, -262143, 262142, ctx);
    ASSERT_EQ(got, v);
  }
}

// ------------------------------------------------------------ records

TEST(JB2Records, EveryRecordTypeFromTheWriter)
{
  std::mt19937 rng(11);
  RecordWriter w;
  w.start(400, 300);
  w.comment("first");
  // Library numbers below follow from the record types: 1, 2, 4 and 5 add an entry, 3 and 6 don't.
  // The refinement of type 6 thus refers to entry 3, made by the type 5 before it.
  Pix a = random_glyph(rng, 12, 15), b = random_glyph(rng, 9, 11), c = random_glyph(rng, 30, 20);
  w.new_symbol(1, a, 10, 270);                        // lib 0
  w.new_symbol(2, b);                                 // lib 1
  w.new_symbol(3, c, 40, 265);                        // image only
  w.refined(4, 0, perturb(rng, a, 6), 60, 271);       // lib 2
  w.refined(5, 1, perturb(rng, b, 4));                // lib 3
  w.refined(6, 3, perturb(rng, b, 3), 90, 268);       // image only
  w.copy(1, 110, 270);
  w.copy(2, 5, 200);                                  // new line
  w.non_symbol(random_glyph(rng, 50, 40), 200, 100);
  // The length 9 is given explicitly, as the literal would otherwise end at its zero byte. All
  // nine characters are coded, and the later comment replaces "first"; the check below compares
  // only up to the zero.
  w.comment(std::string("with\0zero", 9));
  w.copy(0, 20, 200);
  w.record(9);
  GP<JB2Image> img = decode_bytes(w.finish());
  expect_image(*img, w);
  EXPECT_EQ(std::string(img->comment), "with");
}

TEST(JB2Records, EndOfDataAlternativeEndsLikeEnd)
{
  // Both end types are tried. The writer still notes the shape written after the end, so the
  // counts are compared with 1 and not through expect_image.
  for (int end : {9, 11}) {
    RecordWriter w;
    w.start(50, 50);
    w.new_symbol(1, Pix(3, 3), 5, 5);
    w.record(end);
    // Records after the end are never read.
    w.new_symbol(1, Pix(4, 4), 9, 9);
    GP<JB2Image> img = decode_bytes(w.finish());
    EXPECT_EQ(img->shape_count(), 1);
    EXPECT_EQ(img->blit_count(), 1);
  }
}

TEST(JB2Records, SecondStartResetsSizeAndLine)
{
  RecordWriter w;
  w.start(100, 80);
  Pix a(5, 5);
  a.set(2, 2, 1);
  w.new_symbol(1, a, 30, 40);
  // The copy below still finds library entry 0 and the earlier placement stays, while the page
  // becomes 120 x 90 and the line state starts again from its top.
  w.start(120, 90);
  w.copy(0, 10, 10);
  w.record(11);
  GP<JB2Image> img = decode_bytes(w.finish());
  expect_image(*img, w);
}

TEST(JB2Records, CopyPlacesTheWholeBitmap)
{
  // The library box starts at column 3, row 2 of its bitmap.
  Pix a(10, 8);
  for (int x = 3; x <= 7; x++)
    a.set(x, 2, 1);
  // This pixel sets the top of the box at row 6, so the box is columns 3..7 by rows 2..6, 5 x 5.
  a.set(5, 6, 1);
  RecordWriter w;
  w.start(100, 100);
  w.new_symbol(2, a);
  // The codec sees the box at 1-based column 41, row 31.
  w.record(7);
  w.num(0, 0, 0, RecordWriter::R_MATCH);
  // A new line takes the top row relative to the page height: 31 + 5 - 1 = 35, and 35 - 100 = -65.
  // The 0-based corner (40, 30) less the box offset (3, 2) gives the placement (37, 28).
  w.place_raw(1, 41, 31 + 5 - 1 - 100, 5, 5);
  w.record(11);
  GP<JB2Image> img = decode_bytes(w.finish());
  ASSERT_EQ(img->blit_count(), 1);
  EXPECT_EQ(img->get_blit(0).left, 40 - 3);
  EXPECT_EQ(img->get_blit(0).bottom, 30 - 2);
}

TEST(JB2Records, SameLinePlacementUsesRightEdgeAndMedian)
{
  RecordWriter w;
  w.start(200, 100);
  Pix g(10, 10);
  // Black pixels in two opposite corners make the box equal to the bitmap, so the expected
  // placements need no box offset.
  g.set(0, 0, 1);
  g.set(9, 9, 1);
  w.new_symbol(2, g);
  struct Step {
    int new_row, x, y, left, bottom; // expected 0-based blit
  };
  const Step steps[] = {
      {1, 5, -3, 4, 87},   // left 5, top 97, bottom 88; bottoms 88 88 88
      {0, 2, 4, 15, 91},   // left 14 + 2, bottom 88 + 4; bottoms 88 92 88
      {0, 1, 10, 25, 97},  // left 25 + 1, bottom 88 + 10; bottoms 88 92 98 -> 92
      {0, 0, 0, 34, 91},   // left 35, bottom 92; bottoms 92 92 98 -> 92
      {0, -3, 1, 40, 92},  // left 44 - 3, bottom 92 + 1
      {1, 2, -20, 6, 58},  // new line: left 5 + 2, top 88 - 20, bottom 59
  };
  for (const Step &s : steps) {
    w.record(7);
    w.num(0, 0, 0, RecordWriter::R_MATCH);
    w.place_raw(s.new_row, s.x, s.y, 10, 10);
  }
  w.record(11);
  GP<JB2Image> img = decode_bytes(w.finish());
  ASSERT_EQ(img->blit_count(), 6);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(img->get_blit(i).left, steps[i].left) << i;
    EXPECT_EQ(img->get_blit(i).bottom, steps[i].bottom) << i;
  }
}

TEST(JB2Records, NegativePositionsWrap)
{
  RecordWriter w;
  w.start(50, 50);
  Pix g(4, 4);
  g.set(1, 1, 1);
  w.new_symbol(2, g);
  w.record(7);
  w.num(0, 0, 0, RecordWriter::R_MATCH);
  // The 0-based column is -2, less the box's left of 1 makes -3, stored as 65533. Rendering must
  // treat that as far to the right, not as three columns left of the page.
  w.place_raw(1, -1, 0, 1, 1); // box at 1-based column -1, top row 50
  w.record(11);
  GP<JB2Image> img = decode_bytes(w.finish());
  EXPECT_EQ(img->get_blit(0).left, 65535 - 2);
  GP<GBitmap> page = img->get_bitmap();
  for (int y = 0; y < 50; y++)
    for (int x = 0; x < 50; x++)
      ASSERT_EQ((*page)[y][x], 0);
}

TEST(JB2Records, RefinementAlignmentExample)
{
  // A 20x20 library shape whose black box is 10 columns by 12 rows at
  // column 3, row 5; a same-size refinement lines up pixel (0, 0) with
  // library pixel (3, 5).
  std::mt19937 rng(5);
  Pix lib(20, 20);
  Pix inner = random_glyph(rng, 10, 12);
  for (int y = 0; y < 12; y++)
    for (int x = 0; x < 10; x++)
      lib.set(x + 3, y + 5, inner.get(x, y));
  // Two corner pixels pin the box to columns 3..12 and rows 5..16, whatever the random strokes
  // cover.
  lib.set(3, 5, 1);
  lib.set(12, 16, 1);
  RecordWriter w;
  w.start(100, 100);
  w.new_symbol(2, lib);
  // The alignment is given outright, which checks the decoder against a known answer and not
  // against the same centring formula in the writer.
  const int align[2] = {3, 5};
  Pix refined = perturb(rng, inner, 5);
  w.refined(4, 0, refined, 10, 10, align);
  w.record(11);
  Bytes data = w.finish();

  GP<JB2Image> img = new JB2Image();
  StaticByteStream bs(data.data(), data.size());
  // The codec is driven directly, since the library rectangles are read from it after decoding.
  _JB2Codec codec(bs, 0);
  codec.code(img);
  const _JB2Codec::LibRect &r = codec.get_library_rect(0);
  EXPECT_EQ(r.left, 3);
  EXPECT_EQ(r.bottom, 5);
  EXPECT_EQ(r.right, 12);
  EXPECT_EQ(r.top, 16);
  ASSERT_EQ(img->shape_count(), 2);
  EXPECT_EQ(img->get_shape(1).parent, 0);
  EXPECT_TRUE(from_gbitmap(*img->get_shape(1).bitmap) == refined);
}

TEST(JB2Records, RefinementsOfEverySizeDifference)
{
  // Refinements larger and smaller than their library box, with odd and
  // even sizes, exercise the rounding of the alignment and the borders.
  std::mt19937 rng(21);
  RecordWriter w;
  w.start(1000, 1000);
  int lib = 0;
  for (int dw = -3; dw <= 3; dw++)
    for (int dh = -3; dh <= 3; dh++) {
      Pix base = random_glyph(rng, 7 + (lib % 4), 9 + (lib % 3));
      w.new_symbol(2, base);
      Box r = black_box(base);
      int bw = r.right - r.left + 1 + dw, bh = r.top - r.bottom + 1 + dh;
      // The box can be narrower than the size difference, so the refinement is kept at one row and
      // column at least.
      Pix ref = random_glyph(rng, std::max(bw, 1), std::max(bh, 1));
      w.refined(lib % 2 ? 5 : 4, (int)w.library.size() - 1, ref, 20 * (lib % 40), 900);
      lib = (int)w.library.size();
    }
  w.record(11);
  GP<JB2Image> img = decode_bytes(w.finish());
  expect_image(*img, w);
}

TEST(JB2Records, EmptyLibraryBoxForAWhiteShape)
{
  RecordWriter w;
  w.start(60, 60);
  w.new_symbol(1, Pix(6, 4), 10, 10);
  // With a 0 x 0 box the size is coded in full, and centring gives xd = -1 and yd = -2. The
  // reference is white, so only pixels of 0 are read there.
  w.refined(4, 0, Pix(2, 3), 20, 10);
  w.copy(0, 30, 30);
  w.record(11);
  Bytes data = w.finish();
  GP<JB2Image> img = new JB2Image();
  StaticByteStream bs(data.data(), data.size());
  _JB2Codec codec(bs, 0);
  codec.code(img);
  const _JB2Codec::LibRect &r = codec.get_library_rect(0);
  // An empty box is kept as left 0, right -1 and bottom 0, top -1, so that right - left + 1 is 0.
  EXPECT_EQ(r.top, -1);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.right, -1);
  EXPECT_EQ(r.bottom, 0);
  expect_image(*img, w);
}

// ------------------------------------------------------------ encoder

// Decoded blits show the same bitmaps at the same places (the encoder may
// number shapes differently).
void expect_same_blits(JB2Image &a, JB2Image &b)
{
  ASSERT_EQ(a.blit_count(), b.blit_count());
  // Shapes are compared by their pixels through each placement's own index, since the two images
  // may number them differently.
  for (int i = 0; i < a.blit_count(); i++) {
    const JB2Blit &x = a.get_blit(i), &y = b.get_blit(i);
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.bottom, y.bottom);
    ASSERT_TRUE(from_gbitmap(*a.get_shape(x.shape_index).bitmap) ==
                from_gbitmap(*b.get_shape(y.shape_index).bitmap))
        << "blit " << i;
  }
}

GP<JB2Image> random_page(std::mt19937 &rng, int width, int height, int nglyphs, int nblits)
{
  GP<JB2Image> img = new JB2Image();
  img->set_size(width, height);
  std::vector<Pix> glyphs;
  for (int i = 0; i < nglyphs; i++) {
    JB2Shape s;
    // From the fourth glyph on, about one in three is a slightly changed copy of an earlier one. A
    // parent has a smaller number than its child, so the references can't form a cycle.
    int parent = i > 2 && rng() % 3 == 0 ? (int)(rng() % i) : -1;
    Pix px = parent >= 0 ? perturb(rng, glyphs[parent], 3)
                         : random_glyph(rng, 4 + rng() % 20, 6 + rng() % 20);
    glyphs.push_back(px);
    s.parent = parent;
    s.bitmap = to_gbitmap(px);
    img->append_shape(s);
  }
  // Lines of text: left to right, then down.
  int x = 5, y = height - 40;
  for (int i = 0; i < nblits; i++) {
    JB2Blit b;
    b.shape_index = (int)(rng() % nglyphs);
    b.left = (unsigned short)x;
    // Bottoms vary by up to four rows within a line, so the running median has something to do.
    b.bottom = (unsigned short)(y + (int)(rng() % 5));
    img->append_blit(b);
    x += glyphs[b.shape_index].w + 2;
    // Glyphs are at most 23 columns wide, so one started no later than width - 30 ends on the
    // page.
    if (x > width - 30) {
      x = 5;
      y -= 30;
    }
  }
  return img;
}

TEST(JB2Encoder, RandomPagesRoundTrip)
{
  std::mt19937 rng(1234);
  for (int round = 0; round < 4; round++) {
    GP<JB2Image> img = random_page(rng, 600 + 100 * round, 800, 40 + 20 * round, 300);
    img->comment = round % 2 ? "a comment" : "";
    Bytes data = encode_image(*img);
    GP<JB2Image> back = decode_bytes(data);
    EXPECT_EQ(back->get_width(), img->get_width());
    EXPECT_EQ(back->get_height(), img->get_height());
    EXPECT_EQ(std::string(back->comment), std::string(img->comment));
    expect_same_blits(*img, *back);
    // Shapes refined from others keep a parent that is in the image.
    for (int i = 0; i < back->shape_count(); i++) {
      int p = back->get_shape(i).parent;
      // A refined shape must come after its reference, as the decoder needs that bitmap first.
      EXPECT_TRUE(p == -1 || (p >= 0 && p < i));
    }
    // Writing the decoded image again gives the same stream.
    EXPECT_EQ(encode_image(*back), data);
  }
}

// The records the encoder must write, spelled out with the independent writer:
// start, comment, per blit a copy or (after the missing ancestors as
// library-only records) a new or refined symbol, then the end.
Bytes expected_records(JB2Image &img)
{
  RecordWriter w;
  w.start(img.get_width(), img.get_height());
  if (!img.comment.is_empty())
    w.comment(std::string(img.comment));
  // Library number of each shape, -1 until it has been written. A shape gets its number from its
  // first record, and placements after that become copies.
  std::vector<int> libno(img.shape_count(), -1);
  auto pix = [&](int s) { return from_gbitmap(*img.get_shape(s).bitmap); };
  auto next_lib = [&](int s) { libno[s] = (int)w.library.size() - 1; };
  for (int i = 0; i < img.blit_count(); i++) {
    const JB2Blit &b = img.get_blit(i);
    const int s = b.shape_index;
    if (libno[s] >= 0) {
      w.copy(libno[s], b.left, b.bottom);
      continue;
    }
    // Ancestors not yet in the library, nearest first. They are written in reverse, so each record
    // refers to an entry that exists. If shape 3 refines 2, 2 refines 1, 1 refines 0 and only 0 is
    // written, the chain is {2, 1}: 1 and 2 go out as type 5, then 3 as type 4.
    std::vector<int> chain;
    for (int p = img.get_shape(s).parent; p >= 0 && libno[p] < 0; p = img.get_shape(p).parent)
      chain.push_back(p);
    for (size_t k = chain.size(); k-- > 0;) {
      const int p = chain[k], pp = img.get_shape(p).parent;
      if (pp >= 0)
        w.refined(5, libno[pp], pix(p));
      else
        w.new_symbol(2, pix(p));
      next_lib(p);
    }
    // By now the parent has a library number, either from before or from the chain just written.
    const int p = img.get_shape(s).parent;
    if (p >= 0)
      w.refined(4, libno[p], pix(s), b.left, b.bottom);
    else
      w.new_symbol(1, pix(s), b.left, b.bottom);
    next_lib(s);
  }
  w.record(11);
  return w.finish();
}

TEST(JB2Encoder, WritesTheRecordsOfAPlainTranscription)
{
  std::mt19937 rng(4321);
  for (int round = 0; round < 3; round++) {
    GP<JB2Image> img = random_page(rng, 500 + 150 * round, 700, 30 + 15 * round, 200);
    img->comment = round == 1 ? "notes" : "";
    EXPECT_EQ(encode_image(*img), expected_records(*img)) << "round " << round;
  }
}

TEST(JB2Encoder, LibraryOnlyChainsOfParents)
{
  // Shape 3 refines 2, which refines 1, which refines 0; only 3 is placed.
  std::mt19937 rng(8);
  GP<JB2Image> img = new JB2Image();
  img->set_size(100, 100);
  Pix px = random_glyph(rng, 10, 10);
  for (int i = 0; i < 4; i++) {
    JB2Shape s;
    s.parent = i - 1;
    s.bitmap = to_gbitmap(px);
    img->append_shape(s);
    px = perturb(rng, px, 4);
  }
  // A single placement of shape 3 must pull in three library-only records, oldest first, so the
  // decoded numbers equal the ones given here.
  JB2Blit b{20, 30, 3};
  img->append_blit(b);
  GP<JB2Image> back = decode_bytes(encode_image(*img));
  ASSERT_EQ(back->shape_count(), 4);
  EXPECT_EQ(back->get_shape(0).parent, -1);
  EXPECT_EQ(back->get_shape(1).parent, 0);
  EXPECT_EQ(back->get_shape(2).parent, 1);
  EXPECT_EQ(back->get_shape(3).parent, 2);
  for (int i = 0; i < 4; i++)
    EXPECT_TRUE(from_gbitmap(*back->get_shape(i).bitmap) ==
                from_gbitmap(*img->get_shape(i).bitmap));
  expect_same_blits(*img, *back);
}

TEST(JB2Encoder, RejectsUnwritableImages)
{
  GP<JB2Image> big = new JB2Image();
  // A width of 300000 is beyond 262142, the upper bound for a size number.
  big->set_size(300000, 10);
  MemoryByteStream ms;
  EXPECT_THROW(big->encode(ms), GException);

  GP<JB2Image> cyc = new JB2Image();
  cyc->set_size(10, 10);
  JB2Shape s;
  // Shape 0 refines 1 and shape 1 refines 0, so a walk to the first ancestor would not end by
  // itself; the encoder has to notice this and throw.
  s.parent = 1;
  s.bitmap = new GBitmap(2, 2);
  cyc->append_shape(s);
  s.parent = 0;
  cyc->append_shape(s);
  JB2Blit b{0, 0, 0};
  cyc->append_blit(b);
  MemoryByteStream ms2;
  EXPECT_THROW(cyc->encode(ms2), GException);
}

TEST(JB2Encoder, ShapesWithoutPixelsAreLeftOut)
{
  // No record can carry a bitmap without rows or columns; such shapes paint
  // nothing, and a shape refined from one is written from scratch.
  std::mt19937 rng(21);
  GP<JB2Image> img = new JB2Image();
  img->set_size(60, 40);
  const Pix glyph = random_glyph(rng, 9, 11);
  JB2Shape s;
  s.parent = -1;
  s.bitmap = new GBitmap(0, 0);
  img->append_shape(s); // 0
  s.bitmap = 0;
  img->append_shape(s); // 1
  s.bitmap = new GBitmap(3, 0);
  img->append_shape(s); // 2
  s.parent = 0;
  s.bitmap = to_gbitmap(glyph);
  img->append_shape(s); // 3
  s.parent = 3;
  s.bitmap = to_gbitmap(perturb(rng, glyph, 3));
  img->append_shape(s); // 4
  // Only the third and fifth placements have pixels. Shape 4 comes first and pulls in 3, whose
  // empty parent is ignored, so 3 becomes decoded shape 0 and 4 becomes shape 1. Their columns are
  // 8 * 2 = 16 and 8 * 4 = 32.
  const int order[] = {0, 1, 4, 2, 3, 0};
  for (int i = 0; i < 6; i++)
    img->append_blit(JB2Blit{(unsigned short)(8 * i), (unsigned short)(3 + i), order[i]});
  GP<JB2Image> back = decode_bytes(encode_image(*img));
  ASSERT_EQ(back->blit_count(), 2);
  ASSERT_EQ(back->shape_count(), 2);
  EXPECT_EQ(back->get_shape(0).parent, -1);
  EXPECT_EQ(back->get_shape(1).parent, 0);
  EXPECT_TRUE(from_gbitmap(*back->get_shape(0).bitmap) == glyph);
  EXPECT_EQ(back->get_blit(0).left, 16);
  EXPECT_EQ(back->get_blit(1).left, 32);
  EXPECT_TRUE(from_gbitmap(*back->get_bitmap()) == from_gbitmap(*img->get_bitmap()));
}

TEST(JB2Encoder, WritesPixelsAsTheReaderGetsThemBack)
{
  // A rendered page holds 2 where shapes overlap: any non-zero pixel is black.
  GP<JB2Image> img = new JB2Image();
  img->set_size(40, 20);
  Pix px(5, 4), black(5, 4);
  const int values[] = {0, 1, 2, 255, 7};
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 5; x++) {
      // The pattern puts each of the five values in every row, so one pixel per row stays white
      // and four count as black.
      px.set(x, y, values[(x + 2 * y) % 5]);
      black.set(x, y, px.get(x, y) != 0);
    }
  JB2Shape s;
  s.parent = -1;
  s.bitmap = to_gbitmap(px);
  img->append_shape(s);
  img->append_blit(JB2Blit{3, 4, 0});
  img->append_blit(JB2Blit{12, 4, 0});
  GP<JB2Image> back = decode_bytes(encode_image(*img));
  ASSERT_EQ(back->shape_count(), 1);
  EXPECT_TRUE(from_gbitmap(*back->get_shape(0).bitmap) == black);
  // The source is compared as encoding left it, so its own bitmap must by now read as 0 and 1 too.
  expect_same_blits(*img, *back);
}

TEST(JB2Encoder, RunsLongerThanTheReaderHoldsFailBeforeTheirRecord)
{
  struct Case {
    int columns;
    bool writable;
  };
  // One black pixel at the right end after a white run of columns - 1.
  for (const Case c : {Case{16384, true}, Case{16385, false}}) {
    GP<JB2Image> img = new JB2Image();
    img->set_size(20000, 10);
    JB2Shape s;
    s.parent = -1;
    s.bitmap = new GBitmap(1, c.columns);
    (*s.bitmap)[0][c.columns - 1] = 1;
    img->append_shape(s);
    img->append_blit(JB2Blit{0, 2, 0});
    MemoryByteStream ms;
    // A text no exception carries, so that success and failure go through the same comparison
    // below.
    std::string message = "(no exception)";
    try {
      img->encode(ms);
    } catch (const GException &e) {
      message = e.get_message();
    }
    if (c.writable) {
      EXPECT_EQ(message, "(no exception)");
      expect_same_blits(*img, *decode_bytes(stream_bytes(ms)));
    } else {
      EXPECT_EQ(message, "RLE: run length overflow");
    }
  }
}

TEST(JB2Encoder, FirstPlacementStartsALineEvenBeyondTheRightEdge)
{
  // A same-line placement before any line would lean on a line state that
  // readers need not share.
  std::mt19937 rng(5);
  const Pix a = random_glyph(rng, 4, 3), b = random_glyph(rng, 5, 6);
  RecordWriter w;
  w.start(30, 20);
  // Spelled out by hand because place would choose otherwise: 1-based left 41 is not below
  // prev_left, which is 31 after the start of a page 30 wide, so it would write a same-line
  // placement.
  w.record(1);
  w.num(a.w, 0, 262142, RecordWriter::R_ABS_W);
  w.num(a.h, 0, 262142, RecordWriter::R_ABS_H);
  w.direct_bits(a);
  // 1-based left 41, top 6 + 3 - 1, against the start of line (0, 20).
  w.place_raw(1, 41, 8 - 20, a.h, a.w);
  // Here place agrees with the encoder: left 6 is below the 41 of the previous box, so a new line
  // begins.
  w.new_symbol(1, b, 5, 2);
  w.record(11);
  const Bytes expected = w.finish();

  GP<JB2Image> img = new JB2Image();
  img->set_size(30, 20);
  JB2Shape s;
  s.parent = -1;
  s.bitmap = to_gbitmap(a);
  img->append_shape(s);
  s.bitmap = to_gbitmap(b);
  img->append_shape(s);
  img->append_blit(JB2Blit{40, 5, 0});
  img->append_blit(JB2Blit{5, 2, 1});
  EXPECT_EQ(encode_image(*img), expected);
}

TEST(JB2Codec, RefusesASecondImage)
{
  GP<JB2Image> img = new JB2Image();
  img->set_size(10, 10);
  Bytes data = encode_image(*img);
  StaticByteStream bs(data.data(), data.size());
  _JB2Codec codec(bs, 0);
  GP<JB2Image> out = new JB2Image();
  // The first call uses up the codec's contexts and library; the second must be refused even
  // though the same image is passed in.
  codec.code(out);
  try {
    codec.code(out);
    FAIL();
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_message(), "Please use a fresh JB2Codec to code a new image");
  }
}

// ------------------------------------------------------------ hostile streams

struct BadCase {
  const char *name;
  // Writes the damaged stream. A plain function pointer suffices because the lambdas in the table
  // capture nothing.
  void (*write)(RecordWriter &);
  const char *message;
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class CorruptStreamTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(CorruptStreamTest, Throws)
{
  RecordWriter w;
  GetParam().write(w);
  // The stream is closed wherever the case stopped writing, even within a record, so the expected
  // message must come up before the decoder needs what follows.
  EXPECT_EQ(decode_error(w.finish()), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, CorruptStreamTest,
    ::testing::Values(
        BadCase{"EndWithoutStart", [](RecordWriter &w) { w.record(11); },
                "Corrupted file: No start record"},
        BadCase{"PlacementBeforeStart",
                [](RecordWriter &w) {
                  // The size and the pixels can be decoded without a page; the placement can't, as
                  // it measures from the page's edges.
                  w.new_symbol(1, Pix(2, 2));
                  w.record(11);
                },
                "Corrupted file: No start record"},
        BadCase{"AbsolutePlacementBeforeStart",
                [](RecordWriter &w) {
                  // Built by hand and stopped before the position, because the position numbers
                  // are bounded by a page size that isn't known yet.
                  w.record(8);
                  w.num(2, 0, 262142, RecordWriter::R_ABS_W);
                  w.num(2, 0, 262142, RecordWriter::R_ABS_H);
                  w.direct_bits(Pix(2, 2));
                },
                "Corrupted file: No start record"},
        BadCase{"CopyFromEmptyLibrary",
                [](RecordWriter &w) {
                  w.start(10, 10);
                  // No library number follows: its range would be 0..-1, which can't be coded.
                  w.record(7);
                },
                "Illegal GArray subscript"},
        BadCase{"ShapeWiderThan16Bits",
                [](RecordWriter &w) {
                  w.start(10, 10);
                  w.record(1);
                  w.num(70000, 0, 262142, RecordWriter::R_ABS_W);
                  w.num(1, 0, 262142, RecordWriter::R_ABS_H);
                },
                "Corrupted file: Shape size out of range"},
        BadCase{"ShapeTallerThan16Bits",
                [](RecordWriter &w) {
                  w.start(10, 10);
                  w.record(3);
                  w.num(1, 0, 262142, RecordWriter::R_ABS_W);
                  w.num(262142, 0, 262142, RecordWriter::R_ABS_H);
                },
                "Corrupted file: Shape size out of range"},
        // A shape without rows or columns still has a bordered block, which
        // the run-length form refuses when the record compresses it.
        BadCase{"ShapeWithoutColumns",
                [](RecordWriter &w) {
                  w.start(10, 10);
                  w.new_symbol(2, Pix(0, 3));
                  w.record(11);
                },
                "Uninitialized bitmap"},
        BadCase{"ImageOnlyShapeWithoutRows",
                [](RecordWriter &w) {
                  w.start(10, 10);
                  w.new_symbol(3, Pix(4, 0), 2, 2);
                  w.record(11);
                },
                "Uninitialized bitmap"},
        BadCase{"RefinementOfNegativeWidth",
                [](RecordWriter &w) {
                  w.start(10, 10);
                  Pix g(3, 3);
                  g.set(1, 1, 1);
                  w.new_symbol(2, g);
                  w.record(5);
                  w.num(0, 0, 0, RecordWriter::R_MATCH);
                  // The library box is a single pixel, so a difference of -2 asks for a width of
                  // -1.
                  w.num(-2, -262143, 262142, RecordWriter::R_REL_W);
                  w.num(0, -262143, 262142, RecordWriter::R_REL_H);
                },
                "Corrupted file: Shape size out of range"},
        BadCase{"RefinementBeyond16Bits",
                [](RecordWriter &w) {
                  w.start(10, 10);
                  Pix g(3, 3);
                  g.set(1, 1, 1);
                  w.new_symbol(2, g);
                  w.record(5);
                  w.num(0, 0, 0, RecordWriter::R_MATCH);
                  w.num(0, -262143, 262142, RecordWriter::R_REL_W);
                  // A box height of 1 plus 65535 makes 65536, the first height beyond 16 bits.
                  w.num(65535, -262143, 262142, RecordWriter::R_REL_H);
                },
                "Corrupted file: Shape size out of range"}),
    [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

TEST(JB2Hostile, LargeButRepresentableShapesDecode)
{
  // A wide library shape with black pixels up to column 32767 still works,
  // refined and copied.
  RecordWriter w;
  w.start(40000, 10);
  // (Runs stay below the longest run the run-length form holds.)
  Pix g(32768, 2);
  // Black columns every 10000 pixels keep the white runs at 9999 or less, and the pixel in column
  // 32767 sets the right edge of the box.
  for (int x = 0; x < 32768; x += 10000) {
    g.set(x, 0, 1);
    g.set(x, 1, 1);
  }
  g.set(32767, 1, 1);
  w.new_symbol(1, g, 0, 0);
  Pix r(3, 2);
  r.set(0, 0, 1);
  w.refined(4, 0, r, 10, 5);
  w.copy(0, 0, 5);
  w.record(11);
  GP<JB2Image> img = decode_bytes(w.finish());
  expect_image(*img, w);
}

TEST(JB2Hostile, LibraryBoxesBeyond32767Wrap)
{
  // Black pixels up to column 32769: the box's right edge is kept as
  // 32769 - 65536 = -32767, so the box is -32766 columns wide.
  Pix g(32770, 2);
  for (int x : {0, 16000, 32000, 32769}) {
    g.set(x, 0, 1);
    g.set(x, 1, 1);
  }
  RecordWriter w;
  w.start(60000, 100);
  w.new_symbol(2, g);
  // New line: left 0 + 11, top 100 - 5, bottom 94, right 11 - 32766 - 1.
  w.record(7);
  w.num(0, 0, 0, RecordWriter::R_MATCH);
  w.place_raw(1, 11, -5, 2, -32766);
  // Same line: left -32756 + 40000 = 7244, bottom 94, right -25523.
  w.record(7);
  w.num(0, 0, 0, RecordWriter::R_MATCH);
  w.place_raw(0, 40000, 0, 2, -32766);
  // A 3 x 2 refinement: xd = (1 - 3 + 1) - (-32766 / 2 + 32767) = -16385,
  // yd = 0; placed at left -25523 + 5, bottom 94 + 1.
  Pix r(3, 2);
  r.set(0, 0, 1);
  r.set(2, 1, 1);
  w.record(4);
  w.num(0, 0, 0, RecordWriter::R_MATCH);
  // The width is coded as a difference from the box width of -32766, so 3 + 32766 describes a
  // width of 3.
  w.num(3 + 32766, -262143, 262142, RecordWriter::R_REL_W);
  w.num(0, -262143, 262142, RecordWriter::R_REL_H);
  w.refine_bits(r, g, -16385, 0);
  // Measured from the right edge -25523, which itself comes from the negative box width. The left
  // is -25518, or -25519 counted from 0, stored as 65536 - 25519 = 40017.
  w.place_raw(0, 5, 1, 2, 3);
  w.record(11);
  Bytes data = w.finish();

  GP<JB2Image> img = new JB2Image();
  StaticByteStream bs(data.data(), data.size());
  _JB2Codec codec(bs, 0);
  codec.code(img);
  const _JB2Codec::LibRect &box = codec.get_library_rect(0);
  EXPECT_EQ(box.top, 1);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.right, -32767);
  EXPECT_EQ(box.bottom, 0);
  ASSERT_EQ(img->shape_count(), 2);
  EXPECT_EQ(img->get_shape(1).parent, 0);
  EXPECT_TRUE(from_gbitmap(*img->get_shape(1).bitmap) == r);
  ASSERT_EQ(img->blit_count(), 3);
  const int expect[3][3] = {{10, 93, 0}, {7243, 93, 0}, {65536 - 25519, 94, 1}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(img->get_blit(i).left, expect[i][0]) << i;
    EXPECT_EQ(img->get_blit(i).bottom, expect[i][1]) << i;
    EXPECT_EQ(img->get_blit(i).shape_index, expect[i][2]) << i;
  }
}

TEST(JB2Hostile, DamagedStreamsThrowOrDecode)
{
  std::mt19937 rng(99);
  GP<JB2Image> img = random_page(rng, 500, 500, 30, 120);
  Bytes good = encode_image(*img);
  int thrown = 0;
  for (int i = 0; i < 300; i++) {
    Bytes bad = good;
    int kind = i % 3;
    // A third of the streams are cut short and the others get one to eight flipped bits. Decoding
    // may succeed or throw a GException; another exception type would escape the handler and fail
    // the test.
    if (kind == 0) {
      bad.resize(rng() % bad.size());
    } else {
      int flips = 1 + rng() % 8;
      for (int k = 0; k < flips; k++)
        bad[rng() % bad.size()] ^= (unsigned char)(1 << (rng() % 8));
    }
    try {
      GP<JB2Image> out = decode_bytes(bad);
      // Damaged sizes can be huge, so only images up to 4096 a side are also rendered.
      if (out->get_width() > 0 && out->get_height() > 0 && out->get_width() <= 4096 &&
          out->get_height() <= 4096)
        out->get_bitmap(3);
    } catch (const GException &) {
      thrown++;
    }
  }
  EXPECT_GT(thrown, 0);
  // An empty stream runs out of data.
  EXPECT_THROW(decode_bytes(Bytes()), GException);
}

// ------------------------------------------------------------ rendering

GP<JB2Image> one_shape_page(int width, int height, const Pix &px,
                            const std::vector<std::pair<int, int>> &at)
{
  GP<JB2Image> img = new JB2Image();
  img->set_size(width, height);
  JB2Shape s;
  s.parent = -1;
  s.bitmap = to_gbitmap(px);
  // The shape is held in run-length form, so the rendering tests start from runs unless they read
  // its pixels first.
  s.bitmap->compress();
  img->append_shape(s);
  for (auto &p : at) {
    // Positions wrap to 16 bits, so a column of -30 becomes 65506, far to the right of these
    // pages.
    JB2Blit b{(unsigned short)p.first, (unsigned short)p.second, 0};
    img->append_blit(b);
  }
  return img;
}

// Counts of black shape pixels per cell, computed naively.
std::vector<int> naive_render(const JB2Image &img, const GRect &rect, int sub, int dispy)
{
  int w = rect.width(), h = rect.height();
  std::vector<int> out((size_t)w * h, 0);
  for (int i = 0; i < img.blit_count(); i++) {
    const JB2Blit &b = img.get_blit(i);
    // Reading pixels may bring the shape out of runs. Callers that go on to test the run-length
    // form compress it again or use a second page.
    GBitmap &bm = *img.get_shape(b.shape_index).bitmap;
    for (int y = 0; y < (int)bm.rows(); y++)
      for (int x = 0; x < (int)bm.columns(); x++) {
        if (!bm[y][x])
          continue;
        int px = b.left + x - sub * rect.xmin, py = b.bottom + y + dispy - sub * rect.ymin;
        // Negative offsets are dropped before the division, which rounds towards zero: -1 / 3 is 0
        // and would count in the first cell.
        if (px < 0 || py < 0)
          continue;
        px /= sub;
        py /= sub;
        if (px < w && py < h)
          out[(size_t)py * w + px]++;
      }
  }
  return out;
}

TEST(JB2Render, SizesGraysAndCoverage)
{
  // 100 x 50 page, subsample 3: 34 x 17 with 10 gray levels; the page
  // pixel (98, 49) lands on (32, 16).
  Pix dot(1, 1);
  dot.set(0, 0, 1);
  GP<JB2Image> img = one_shape_page(100, 50, dot, {{98, 49}});
  GP<GBitmap> bm = img->get_bitmap(3);
  EXPECT_EQ(bm->columns(), 34u);
  EXPECT_EQ(bm->rows(), 17u);
  // A cell of 3 x 3 pixels can count from 0 to 9, hence ten levels.
  EXPECT_EQ(bm->gray_count(), 10u);
  EXPECT_EQ((*bm)[16][32], 1);
  // The border fills the row up to a multiple of the alignment: 34 + 2 = 36 for 4, nothing for 1,
  // and 100 + 4 = 104 for 8.
  EXPECT_EQ(img->get_bitmap(3, 4)->border_size(), 2u);
  EXPECT_EQ(img->get_bitmap(3, 1)->border_size(), 0u);
  EXPECT_EQ(img->get_bitmap(1, 8)->border_size(), 4u);
}

struct RenderCase {
  int sub, align, dispy;
  GRect rect; // empty means the whole page
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const RenderCase &c, std::ostream *os) { *os << "sub " << c.sub << ", align " << c.align << ", dispy " << c.dispy << ", rect " << c.rect.xmin << "," << c.rect.ymin << " " << c.rect.width() << "x" << c.rect.height(); }

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, MatchesNaiveCounts)
{
  const RenderCase &c = GetParam();
  std::mt19937 rng(c.sub * 100 + c.align);
  GP<JB2Image> img = random_page(rng, 300, 220, 25, 120);
  img->compress_shapes();
  GRect rect = c.rect;
  GP<GBitmap> bm;
  if (rect.is_empty()) {
    // Partly covered cells at the right and top edge count as whole ones: 300 columns by 4 rows'
    // worth of subsampling aside, 220 rows at subsample 3 give 74.
    rect = GRect(0, 0, (300 + c.sub - 1) / c.sub, (220 + c.sub - 1) / c.sub);
    bm = img->get_bitmap(c.sub, c.align);
  } else {
    bm = img->get_bitmap(rect, c.sub, c.align, c.dispy);
  }
  ASSERT_EQ((int)bm->columns(), rect.width());
  ASSERT_EQ((int)bm->rows(), rect.height());
  EXPECT_EQ((int)bm->gray_count(), c.sub * c.sub + 1);
  EXPECT_EQ((bm->columns() + bm->border_size()) % c.align, 0u);
  // Together with the line above, this asks for the smallest border that reaches the alignment.
  EXPECT_LT((int)bm->border_size(), c.align);
  std::vector<int> want = naive_render(*img, rect, c.sub, c.dispy);
  for (int y = 0; y < rect.height(); y++)
    for (int x = 0; x < rect.width(); x++)
      ASSERT_EQ((*bm)[y][x], want[(size_t)y * rect.width() + x]) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Grid, RenderTest,
                         ::testing::Values(RenderCase{1, 1, 0, GRect()},
                                           RenderCase{2, 4, 0, GRect()},
                                           RenderCase{3, 1, 0, GRect()},
                                           RenderCase{3, 8, 0, GRect()},
                                           RenderCase{4, 2, 0, GRect()},
                                           RenderCase{1, 1, 0, GRect(10, 20, 20, 20)},
                                           RenderCase{1, 4, 7, GRect(50, 30, 101, 77)},
                                           RenderCase{3, 1, -5, GRect(7, 9, 40, 30)},
                                           RenderCase{5, 2, 3, GRect(0, 0, 61, 45)},
                                           RenderCase{2, 1, 0, GRect(-10, -10, 30, 30)}),
                         [](const ::testing::TestParamInfo<RenderCase> &info) {
                           const RenderCase &c = info.param;
                           // Test names may hold only letters, digits and underscores, so a
                           // negative shift is spelled out. The index tells cases apart that
                           // differ only in their rectangle.
                           std::string name = "Sub" + std::to_string(c.sub) + "Align" +
                                              std::to_string(c.align) + "Dispy" +
                                              (c.dispy < 0 ? "Minus" + std::to_string(-c.dispy)
                                                           : std::to_string(c.dispy));
                           if (!c.rect.is_empty())
                             name += "Rect" + std::to_string(info.index);
                           return name;
                         });

TEST(JB2Render, OverlapsAddAndRectanglesShift)
{
  Pix px(3, 2);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++)
      px.set(x, y, 1);
  // Two placements at the same spot must add up to 2, and the one at column 65535 must not wrap
  // round to column 0.
  GP<JB2Image> img = one_shape_page(60, 60, px, {{10, 20}, {10, 20}, {65535, 5}});
  GP<GBitmap> full = img->get_bitmap();
  // The level count depends on the subsampling alone; overlapping ink can still exceed it, as the
  // value 2 on the next line shows.
  EXPECT_EQ(full->gray_count(), 2u);
  EXPECT_EQ((*full)[20][10], 2);
  EXPECT_EQ((*full)[21][12], 2);
  EXPECT_EQ((*full)[5][0], 0);
  // Pixel (0, 0) of the rectangle is page pixel (10, 20).
  GP<GBitmap> part = img->get_bitmap(GRect(10, 20, 20, 20));
  EXPECT_EQ(part->columns(), 20u);
  EXPECT_EQ(part->rows(), 20u);
  EXPECT_EQ((*part)[0][0], 2);
  // The shape is two rows high, so row 2 of the rectangle is already white.
  EXPECT_EQ((*part)[2][0], 0);
  // dispy moves shapes up.
  GP<GBitmap> up = img->get_bitmap(GRect(10, 20, 20, 20), 1, 1, 3);
  EXPECT_EQ((*up)[0][0], 0);
  EXPECT_EQ((*up)[3][0], 2);
}

TEST(JB2Render, Failures)
{
  GP<JB2Image> img = new JB2Image();
  try {
    img->get_bitmap();
    FAIL();
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_message(), "Cannot create bitmap image for an unsized JB2Image object");
  }
  EXPECT_THROW(img->get_bitmap(GRect(0, 0, 5, 5)), GException);
  img->set_size(40, 40);
  try {
    // Subsampling by 16 would need 16 * 16 + 1 = 257 gray levels, one more than 256; 15 needs 226
    // and works.
    img->get_bitmap(16);
    FAIL();
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_message(), "(GBitmap::set_grays) Illegal number of gray levels");
  }
  EXPECT_NO_THROW(img->get_bitmap(15));
  EXPECT_THROW(img->get_bitmap(0), GException);
  // Shape 3 doesn't exist. The placement is accepted when appended, and the bad index comes to
  // light only when the page is rendered.
  JB2Blit b{0, 0, 3};
  img->append_blit(b);
  try {
    img->get_bitmap();
    FAIL();
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_message(), "Illegal GArray subscript");
  }
}

// ------------------------------------------------------------ the image

TEST(JB2ImageModel, ArraysResetAndMemory)
{
  GP<JB2Image> img = new JB2Image();
  EXPECT_EQ(img->get_width(), 0);
  EXPECT_EQ(img->shape_count(), 0);
  EXPECT_EQ(img->get_memory_usage(), sizeof(JB2Image));
  JB2Shape s;
  s.parent = -1;
  s.bitmap = new GBitmap(4, 5);
  EXPECT_EQ(img->append_shape(s), 0);
  s.bitmap = 0;
  EXPECT_EQ(img->append_shape(s), 1);
  JB2Blit b{1, 2, 0};
  EXPECT_EQ(img->append_blit(b), 0);
  EXPECT_EQ(img->append_blit(b), 1);
  // The second shape has no bitmap and counts only for its own record. The placements share one
  // bitmap, which counts once.
  EXPECT_EQ(img->get_memory_usage(), sizeof(JB2Image) + 2 * sizeof(JB2Shape) +
                                         2 * sizeof(JB2Blit) +
                                         img->get_shape(0).bitmap->get_memory_usage());
  img->compress_shapes();
  EXPECT_TRUE(img->get_shape(0).bitmap->is_compressed());
  EXPECT_THROW(img->get_shape(2), GException);
  EXPECT_THROW(img->get_blit(-1), GException);
  img->set_size(7, 8);
  img->reset();
  EXPECT_EQ(img->get_width(), 0);
  EXPECT_EQ(img->get_height(), 0);
  EXPECT_EQ(img->shape_count(), 0);
  EXPECT_EQ(img->blit_count(), 0);
}

TEST(JB2ImageModel, DecodeKeepsCommentUntilReplaced)
{
  GP<JB2Image> src = new JB2Image();
  src->set_size(10, 10);
  Bytes data = encode_image(*src);
  GP<JB2Image> img = new JB2Image();
  // The stream carries no comment record, as the source comment is empty, so the old text stays
  // while the size is replaced.
  img->comment = "kept";
  img->set_size(3, 3);
  StaticByteStream bs(data.data(), data.size());
  img->decode(bs);
  EXPECT_EQ(std::string(img->comment), "kept");
  EXPECT_EQ(img->get_width(), 10);
}

// ---------------------------------------------------------------- limits

// A page of one shape placed count times at (x, y), written by the encoder.
Bytes placements_page(int width, int height, const Pix &shape, int count, int x = 0, int y = 0)
{
  std::vector<std::pair<int, int>> at(count, {x, y});
  GP<JB2Image> img = one_shape_page(width, height, shape, at);
  return encode_image(*img);
}

Pix filled(int w, int h, bool stripes)
{
  Pix px(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      px.set(x, y, stripes ? x & 1 : 1);
  return px;
}

GP<JB2Image> decode_with(const Bytes &data, const DecodeLimits &limits)
{
  GP<JB2Image> img = new JB2Image();
  // Limits must be in place before decoding starts, since they are checked as the records are
  // read.
  img->set_limits(limits);
  StaticByteStream bs(data.data(), data.size());
  img->decode(bs);
  return img;
}

DecodeLimits unlimited_work()
{
  // Lifts only the allowance per byte; the other limits keep their defaults.
  DecodeLimits l;
  l.work_per_byte = UINT64_MAX;
  return l;
}

struct WorkCase {
  const char *name;
  Bytes (*make)();
  int blits_when_unlimited; // -1: not decoded without the limit either
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const WorkCase &c, std::ostream *os) { *os << c.name; }

class WorkLimitTest : public ::testing::TestWithParam<WorkCase> {};

TEST_P(WorkLimitTest, StopsWithTheLimitMessageAndDecodesWhenLifted)
{
  const WorkCase &c = GetParam();
  const Bytes data = c.make();
  const std::string m = message_of([&] { decode_with(data, DecodeLimits()); });
  // A match at position 0 means the message starts with this text. What follows varies with the
  // case, so only the hint on raising the limit is looked for separately.
  EXPECT_EQ(m.rfind("Mask data demands more work than the limit of 65536 units per byte", 0), 0u)
      << m;
  EXPECT_NE(m.find("set LUMO_MAX_WORK to raise it"), std::string::npos) << m;
  if (c.blits_when_unlimited >= 0) {
    EXPECT_EQ(decode_with(data, unlimited_work())->blit_count(), c.blits_when_unlimited);
  }
}

// The copies cover 64 x 64 x 3000, about 12.3 million pixels, with a few thousand short records.
// The large shape has 2.25 million pixels on a page of 256. Both are valid and decode once the
// limit is lifted.
INSTANTIATE_TEST_SUITE_P(
    Hostile, WorkLimitTest,
    ::testing::Values(
        // The most probable decision costs almost nothing, so the stream
        // repeats start records until the data runs out.
        WorkCase{"AllOnesBytes", [] { return Bytes(1024, 0xff); }, -1},
        // Every copy of a page-sized shape covers the whole page again.
        WorkCase{"CopiesOfAPageSizedShape",
                 [] { return placements_page(64, 64, filled(64, 64, false), 3000); }, 3000},
        // A shape far larger than its page is refused before it is made.
        WorkCase{"ShapeLargerThanThePageAllows",
                 [] { return placements_page(16, 16, filled(1500, 1500, true), 1); }, 1}),
    [](const ::testing::TestParamInfo<WorkCase> &i) { return std::string(i.param.name); });

TEST(JB2Limits, MaskSizeOverThePixelLimit)
{
  RecordWriter w;
  w.start(300, 200);
  w.record(11);
  const Bytes data = w.finish();
  DecodeLimits l;
  // 300 x 200 is exactly 60000, so the limit itself is still allowed and 59999 is the first one to
  // refuse.
  l.max_pixels = 60000;
  EXPECT_EQ(decode_with(data, l)->get_width(), 300);
  l.max_pixels = 59999;
  EXPECT_EQ(message_of([&] { decode_with(data, l); }),
            "Mask of 300 x 200 pixels is over the limit of 59999 pixels (set LUMO_MAX_PIXELS to "
            "raise it)");
  // Renderings are checked before they are allocated.
  GP<JB2Image> img = decode_bytes(data);
  l.max_pixels = 1000;
  img->set_limits(l);
  // The limit applies to the rendered size, not to the page: 40 x 25 is exactly 1000, while the
  // whole page at subsample 5 is 60 x 40 = 2400.
  EXPECT_EQ(img->get_bitmap(GRect(0, 0, 40, 25))->rows(), 25u);
  EXPECT_EQ(message_of([&] { img->get_bitmap(5); }),
            "Mask of 60 x 40 pixels is over the limit of 1000 pixels (set LUMO_MAX_PIXELS to "
            "raise it)");
}

TEST(JB2Limits, RenderingIsChargedAsDecodingWas)
{
  // A decoded mask renders within the limits it decoded under; under a
  // tighter limit its rendering stops with the rendering's message, except
  // where no placement lands. Images made in memory are not charged.
  Pix px(200, 200);
  for (int y = 0; y < px.h; y++)
    for (int x = 0; x < px.w; x += 2)
      px.set(x, y, 1);
  GP<JB2Image> made = one_shape_page(400, 400, px, {{0, 0}, {100, 100}, {200, 200}});
  const Bytes data = encode_image(*made);
  GP<JB2Image> img = decode_with(data, DecodeLimits());
  EXPECT_EQ(img->get_bitmap()->rows(), 400u);
  // Set after decoding, so only the renderings that follow are measured against it.
  DecodeLimits tight;
  tight.work_per_byte = 1;
  tight.work_per_pixel = 1;
  img->set_limits(tight);
  EXPECT_EQ(message_of([&] { img->get_bitmap(); }),
            "Mask rendering demands more work than the limit of 1 units per byte of data (" +
                std::to_string(data.size()) + " bytes) plus 1 per page pixel");
  // Rows 300 to 399 are reached only by the placement at (200, 200), which starts right of column
  // 89, so nothing lands in this rectangle.
  EXPECT_EQ(img->get_bitmap(GRect(0, 300, 90, 100))->rows(), 100u);
  // This image was never decoded, so it has no data size to be measured by, and the same tight
  // limits leave it alone.
  made->set_limits(tight);
  EXPECT_EQ(made->get_bitmap()->rows(), 400u);
}

TEST(JB2Limits, PlacementsCountOnlyInsideThePage)
{
  // Copies far outside the page cost a record each, not their pixels;
  // half inside, half their pixels.
  const Pix shape = filled(64, 64, false);
  // Column 64 is the first one past a 64-column page, so these 300 copies have no pixel inside.
  // The same copies at column 0 go over the limit.
  EXPECT_EQ(decode_with(placements_page(64, 64, shape, 300, 64, 0), DecodeLimits())->blit_count(),
            300);
  EXPECT_NE(message_of([&] { decode_with(placements_page(64, 64, shape, 300), DecodeLimits()); })
                .find("LUMO_MAX_WORK"),
            std::string::npos);
  DecodeLimits l;
  l.work_per_byte = 0x7fffffff;
  // At column 32 half of each copy lies on the page: 4096 for the shape plus 100 x 2048 makes
  // 208896 units, with up to 64 more allowed for each placement.
  const Bytes half = placements_page(64, 64, shape, 100, 32, 0);
  StaticByteStream bs(half.data(), half.size());
  _JB2Codec codec(bs, 0);
  codec.set_limits(l);
  JB2Image img;
  codec.code(&img);
  // The shape's pixels once, 32 x 64 for each placement, and a little
  // for the records' numbers.
  EXPECT_GE(codec.get_work(), 64u * 64 + 100u * 32 * 64);
  EXPECT_LT(codec.get_work(), 64u * 64 + 100u * 32 * 64 + 100u * 64);
}

TEST(JB2Limits, TextPagesStayFarInside)
{
  // Glyph-like shapes in lines of text use a small part of what the
  // default limits allow: a tenth of them suffices.
  std::mt19937 rng(99);
  GP<JB2Image> page = random_page(rng, 600, 800, 60, 500);
  const Bytes data = encode_image(*page);
  DecodeLimits l;
  // Dividing both defaults by ten leaves that margin for real text: if ordinary pages began to
  // cost far more, this test would fail before users met the limit.
  l.work_per_byte /= 10;
  l.work_per_pixel /= 10;
  EXPECT_EQ(decode_with(data, l)->blit_count(), 500);
}

struct CutCase {
  int sub;
  GRect rect;
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const CutCase &c, std::ostream *os) { *os << "sub " << c.sub << ", rect " << c.rect.xmin << "," << c.rect.ymin << " " << c.rect.width() << "x" << c.rect.height(); }

class CutPlacementTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutPlacementTest, MatchesNaiveCounts)
{
  // Placements of multi-run shapes that the target cuts on every side, and
  // some wholly inside, interleaved, shapes in run-length form.
  const CutCase &c = GetParam();
  GP<JB2Image> img = new JB2Image();
  img->set_size(200, 150);
  std::mt19937 rng(c.sub * 7 + c.rect.xmin);
  for (int i = 0; i < 3; i++) {
    JB2Shape s;
    s.parent = -1;
    Pix px = random_glyph(rng, 40 + 30 * i, 30 + 20 * i);
    // A grid of dots on top of the strokes splits the rows into many short runs.
    for (int y = 0; y < px.h; y += 3)
      for (int x = 0; x < px.w; x += 2)
        px.set(x, y, 1);
    s.bitmap = to_gbitmap(px);
    s.bitmap->compress();
    img->append_shape(s);
  }
  for (int i = 0; i < 60; i++) {
    // Positions go past the 200 x 150 page, so some placements are cut or miss it. Braces evaluate
    // from left to right, which fixes the order of the random draws.
    JB2Blit b{(unsigned short)(rng() % 220), (unsigned short)(rng() % 170), (int)(rng() % 3)};
    img->append_blit(b);
  }
  GP<GBitmap> bm = img->get_bitmap(c.rect, c.sub);
  // Checked before naive_render, which reads the pixels and may take the shapes out of runs
  // itself.
  for (int i = 0; i < img->shape_count(); i++)
    EXPECT_TRUE(img->get_shape(i).bitmap->is_compressed()) << "shape " << i << " was changed";
  const std::vector<int> want = naive_render(*img, c.rect, c.sub, 0);
  for (int y = 0; y < c.rect.height(); y++)
    for (int x = 0; x < c.rect.width(); x++)
      ASSERT_EQ((*bm)[y][x], want[(size_t)y * c.rect.width() + x]) << x << "," << y;
}

TEST(JB2Render, LargeShapeCutOnceGoesThroughItsRuns)
{
  // A shape too large for a pixel copy, cut by the target on each side in
  // turn (rows above, below, left, right of it), once per rendering.
  std::mt19937 rng(5);
  Pix px = random_glyph(rng, 420, 300);
  for (int y = 0; y < px.h; y += 2)
    for (int x = y % 7; x < px.w; x += 5)
      px.set(x, y, 1);
  GP<JB2Image> img = one_shape_page(500, 400, px, {{40, 50}});
  const GRect rects[] = {GRect(0, 0, 500, 200), GRect(0, 200, 500, 200), GRect(0, 0, 200, 400),
                         GRect(300, 0, 200, 400), GRect(100, 100, 10, 10), GRect(0, 0, 500, 400)};
  for (int sub : {1, 2, 3}) {
    for (const GRect &full : rects) {
      // Scaling can shrink a 10-pixel target to 3, and max keeps its sides at 1 or more.
      const GRect rect(full.xmin / sub, full.ymin / sub, std::max(1, full.width() / sub),
                       std::max(1, full.height() / sub));
      GP<GBitmap> bm = img->get_bitmap(rect, sub);
      ASSERT_TRUE(img->get_shape(0).bitmap->is_compressed());
      const std::vector<int> want = naive_render(*img, rect, sub, 0);
      // The naive count has read the pixels, so the shape is compressed again for the next
      // rendering to start from runs.
      img->get_shape(0).bitmap->compress();
      for (int y = 0; y < rect.height(); y++)
        for (int x = 0; x < rect.width(); x++)
          ASSERT_EQ((*bm)[y][x], want[(size_t)y * rect.width() + x])
              << "sub " << sub << " rect " << rect.xmin << "," << rect.ymin << " at " << x << ","
              << y;
    }
  }
}

TEST(JB2Render, LargeShapesPlacedOftenAddFromTheirBits)
{
  // Two shapes too large for pixel copies, of one-pixel stripes and of
  // noise, placed hundreds of times at odd columns (counts past 255), cut
  // by the page and by bands and tiles rendered from several threads at
  // once: at every subsampling each part is the same part of the naive
  // counts.
  std::mt19937 rng(11);
  Pix stripes(333, 251), noise = random_glyph(rng, 290, 270);
  for (int y = 0; y < stripes.h; y++)
    for (int x = 1; x < stripes.w; x += 2)
      stripes.set(x, y, 1);
  GP<JB2Image> img = new JB2Image();
  img->set_size(700, 500);
  for (const Pix *px : {&stripes, &noise}) {
    JB2Shape s;
    s.parent = -1;
    s.bitmap = to_gbitmap(*px);
    s.bitmap->compress();
    img->append_shape(s);
  }
  for (int i = 0; i < 450; i++) {
    // The first 300 placements fall on one spot, 150 of each shape, so a pixel black in both
    // counts to 300, beyond what a byte holds. The others are scattered, partly off the page.
    JB2Blit b{(unsigned short)(i < 300 ? 37 : rng() % 720),
              (unsigned short)(i < 300 ? 41 : rng() % 520), i % 2};
    img->append_blit(b);
  }
  for (int sub : {1, 2, 3, 5}) {
    const int w = (700 + sub - 1) / sub, h = (500 + sub - 1) / sub;
    std::vector<GRect> parts = {GRect(0, 0, w, h), GRect(3, 0, w / 3, h / 2),
                                GRect(101 / sub, 77 / sub, 256 / sub, 256 / sub),
                                GRect(w - 50 / sub, h - 50 / sub, 50 / sub, 50 / sub)};
    for (int y = 0; y < h; y += 42)
      parts.push_back(GRect(0, y, w, std::min(42, h - y)));
    std::vector<GP<GBitmap>> got(parts.size());
    std::vector<std::thread> threads;
    // Each thread writes only its own element of got, which was sized beforehand, and i is
    // captured by value because the loop goes on changing it. Results are read after the joins.
    for (size_t i = 0; i < parts.size(); i++)
      threads.emplace_back([&, i] { got[i] = img->get_bitmap(parts[i], sub); });
    for (std::thread &t : threads)
      t.join();
    // Must wait for the joins: reading pixels changes the form of the shapes the threads are
    // rendering.
    const std::vector<int> want = naive_render(*img, GRect(0, 0, w, h), sub, 0);
    // Reading the pixels brought the shapes out of runs.
    img->compress_shapes();
    for (size_t i = 0; i < parts.size(); i++)
      for (int y = 0; y < parts[i].height(); y++)
        for (int x = 0; x < parts[i].width(); x++)
          ASSERT_EQ((*got[i])[y][x],
                    std::min(255, want[(size_t)(parts[i].ymin + y) * w + parts[i].xmin + x]))
              << "sub " << sub << " part " << i << " at " << x << "," << y;
  }
}

TEST(JB2Render, BandsRenderedAtOnceFromSeveralThreads)
{
  // Pages are rendered in bands on several threads at once: each band
  // equals the same rows of the whole, and the shapes are left as they were.
  std::mt19937 rng(77);
  GP<JB2Image> img = random_page(rng, 400, 300, 30, 200);
  img->compress_shapes();
  for (int sub : {1, 3}) {
    const int w = (400 + sub - 1) / sub, h = (300 + sub - 1) / sub;
    GP<GBitmap> whole = img->get_bitmap(GRect(0, 0, w, h), sub);
    // Rounded up, so the last band is shorter: 300 rows in 8 bands give seven of 38 and one of 34.
    const int bands = 8, rows = (h + bands - 1) / bands;
    std::vector<GP<GBitmap>> band(bands);
    std::vector<std::thread> threads;
    for (int b = 0; b < bands; b++)
      threads.emplace_back([&, b] {
        const int y0 = b * rows, y1 = std::min(h, y0 + rows);
        band[b] = img->get_bitmap(GRect(0, y0, w, y1 - y0), sub);
      });
    for (std::thread &t : threads)
      t.join();
    for (int b = 0; b < bands; b++)
      for (int y = 0; y < (int)band[b]->rows(); y++)
        for (int x = 0; x < w; x++)
          ASSERT_EQ((*band[b])[y][x], (*whole)[b * rows + y][x]) << sub << " " << b << " " << x;
  }
  // No pixel of a shape was read directly here, so a shape found out of runs would have been
  // changed by the rendering.
  for (int i = 0; i < img->shape_count(); i++)
    EXPECT_TRUE(img->get_shape(i).bitmap->is_compressed()) << i;
}

TEST(JB2Render, TilesOfWideShapesMatchTheWhole)
{
  // Shapes of hundreds of runs a row, held as runs and cut by every tile
  // on every side (parts start and end between the marks kept along a
  // row); each tile equals the same part of the whole at every subsampling.
  Pix px(700, 90);
  for (int y = 0; y < px.h; y++)
    for (int x = 0; x < px.w; x++)
      px.set(x, y, (x * x + 3 * y) % 7 < 3);
  const std::vector<std::pair<int, int>> at = {{0, 0}, {150, 40}, {333, 201}, {600, 5}};
  GP<JB2Image> img = one_shape_page(1000, 300, px, at);
  // A second page of the same content serves the naive count. Its shape may leave the run-length
  // form, while the one under test stays in runs throughout.
  GP<JB2Image> naive = one_shape_page(1000, 300, px, at);
  for (int sub : {1, 2, 3}) {
    const int w = (1000 + sub - 1) / sub, h = (300 + sub - 1) / sub;
    const std::vector<int> want = naive_render(*naive, GRect(0, 0, w, h), sub, 0);
    // Besides ordinary tiles, single rows and single columns are used, so a part of a row can be
    // as short as one cell.
    for (const std::pair<int, int> &tile : {std::make_pair(37, 23), std::make_pair(w, 1),
                                            std::make_pair(1, h), std::make_pair(64, 64)})
      for (int y0 = 0; y0 < h; y0 += tile.second)
        for (int x0 = 0; x0 < w; x0 += tile.first) {
          // Tiles at the right and top edge are cut to the page, so together they cover each cell
          // once.
          const GRect r(x0, y0, std::min(tile.first, w - x0), std::min(tile.second, h - y0));
          GP<GBitmap> bm = img->get_bitmap(r, sub);
          for (int y = 0; y < r.height(); y++)
            for (int x = 0; x < r.width(); x++)
              ASSERT_EQ((*bm)[y][x], want[(size_t)(y0 + y) * w + x0 + x])
                  << "sub " << sub << " tile " << tile.first << "x" << tile.second << " at "
                  << x0 + x << "," << y0 + y;
        }
  }
  EXPECT_TRUE(img->get_shape(0).bitmap->is_compressed());
}

INSTANTIATE_TEST_SUITE_P(Grid, CutPlacementTest,
                         ::testing::Values(CutCase{1, GRect(0, 0, 200, 150)},
                                           CutCase{1, GRect(10, 10, 10, 10)},
                                           CutCase{1, GRect(60, 40, 90, 70)},
                                           CutCase{2, GRect(0, 0, 100, 75)},
                                           CutCase{3, GRect(11, 7, 30, 20)},
                                           CutCase{4, GRect(-3, -2, 60, 45)}),
                         [](const ::testing::TestParamInfo<CutCase> &i) {
                           // The index keeps names apart for cases with the same subsampling.
                           return "Sub" + std::to_string(i.param.sub) + "Rect" +
                                  std::to_string(i.index);
                         });

} // namespace

TEST(JB2Render, PbmRowsAreTheInkOfTheBitmap)
{
  // Pages whose shapes are pixels, runs placed once, runs placed often, and
  // a large shape cut by the targets; targets at odd offsets and widths,
  // cut by the page, and past it.
  std::mt19937 rng(17);
  GP<JB2Image> pixels = random_page(rng, 300, 220, 25, 120);
  GP<JB2Image> runs = random_page(rng, 300, 220, 25, 120);
  runs->compress_shapes();
  Pix big = random_glyph(rng, 420, 300);
  // The two negative coordinates wrap to positions near 65500, so those placements must leave no
  // ink in the targets.
  GP<JB2Image> large = one_shape_page(500, 400, big, {{40, 50}, {-30, 200}, {333, -7}});
  large->compress_shapes();
  const GRect rects[] = {GRect(0, 0, 300, 220), GRect(13, 7, 101, 77), GRect(-9, -5, 64, 33),
                         GRect(250, 180, 90, 60), GRect(0, 0, 500, 400), GRect(5, 0, 1, 9)};
  for (const GP<JB2Image> &img : {pixels, runs, large})
    for (const GRect &rect : rects) {
      const size_t stride = ((size_t)rect.width() + 7) / 8;
      // One byte more than the rows need is added as a sentinel. The non-zero fill also shows
      // whether white pixels are really written rather than left as they were.
      std::vector<unsigned char> got(stride * rect.height() + 1, 0x5a);
      ASSERT_TRUE(img->get_pbm_rows(rect, got.data()));
      EXPECT_EQ(got.back(), 0x5a) << "wrote past the rows";
      GP<GBitmap> want = img->get_bitmap(rect, 1);
      for (int y = 0; y < rect.height(); y++)
        for (int x = 0; x < (int)stride * 8; x++) {
          // Rows are stored from the top down, while the bitmap counts from the bottom, hence
          // height - 1 - y. Within a byte the leftmost pixel is the highest bit: x = 10 is bit 5
          // of byte 1.
          const int bit = (got[(size_t)(rect.height() - 1 - y) * stride + x / 8] >> (7 - x % 8)) & 1;
          // Bits beyond the width must be 0: a row of 101 pixels takes 13 bytes, and its last
          // three bits are padding.
          ASSERT_EQ(bit, x < rect.width() && (*want)[y][x] ? 1 : 0)
              << "rect " << rect.xmin << "," << rect.ymin << " at " << x << "," << y;
        }
    }
}
