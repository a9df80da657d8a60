// The bilevel mask of a page as shapes and placements, and the codec that
// reads and writes it as an Sjbz chunk body.
#ifndef LUMO_JB2IMAGE_H
#define LUMO_JB2IMAGE_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "core/DecodeLimits.h"
#include "image/GBitmap.h"
#include "core/GContainer.h"
#include "core/GRect.h"
#include "core/GSmartPointer.h"
#include "core/GString.h"
#include "codec/ZPCodec.h"

class ByteStream;

// One dictionary entry: a small bilevel bitmap (may be null).
struct JB2Shape {
  int parent; // shape refined from, -1 coded from scratch, -2 non-symbol data
  GP<GBitmap> bitmap;
};

// One placement: the shape's bottom-left pixel lands on (left, bottom).
// Positions computed negative are stored wrapped.
struct JB2Blit {
  unsigned short left;
  unsigned short bottom;
  int shape_index;
};

class JB2Image : public GPEnabled {
public:
  JB2Image();

  // Replaces width, height, shapes and blits from an Sjbz body; the comment
  // stays unless the stream carries one. Throws GException on corrupt data
  // and on a page or a demand of work over the limits, leaving what was
  // decoded so far.
  void decode(ByteStream &bs);
  // Writes the image as an Sjbz body. Blits of shapes without pixels (null
  // bitmap, no rows or no columns) paint nothing and are left out; written
  // shapes go to run-length form (non-zero pixels are black), and a run
  // longer than 16383 pixels, which no reader holds, throws.
  void encode(ByteStream &bs);

  void reset();
  // Bounds for decode(): the page's pixel count and the work its records may
  // demand. Kept as a copy; the default is DecodeLimits().
  void set_limits(const DecodeLimits &l) { limits = l; }
  const DecodeLimits &get_limits() const { return limits; }
  void set_size(int w, int h)
  {
    changed();
    width = w;
    height = h;
  }
  int get_width() const { return width; }
  int get_height() const { return height; }
  int shape_count() const { return shapes.size(); }
  int blit_count() const { return blits.size(); }
  // Throw "Illegal GArray subscript" for an index outside the array. A
  // reference from the non-const forms is not to be kept over a rendering.
  JB2Shape &get_shape(int i)
  {
    changed();
    return shapes[i];
  }
  const JB2Shape &get_shape(int i) const { return shapes[i]; }
  JB2Blit &get_blit(int i)
  {
    changed();
    return blits[i];
  }
  const JB2Blit &get_blit(int i) const { return blits[i]; }
  // Return the new index; the bitmap reference is shared.
  int append_shape(const JB2Shape &shape);
  int append_blit(const JB2Blit &blit);
  // Every shape bitmap goes to run-length form; a large one also leaves a
  // bit copy for renderings at full resolution.
  void compress_shapes();
  unsigned long get_memory_usage() const;

  // Renderings over the pixel limit throw before they are made. A decoded
  // image's rendering is charged as its decoding was (the pixels of the
  // placements that land in the target, and each placement), against the
  // same limits and allowance; any part renders exactly as the same part of
  // the whole. A shape cut by the target is expanded only where it lands,
  // from a row index kept with the image, so bands and tiles of a page do
  // not each pay for the whole shape; a large shape placed cut or more than
  // once is expanded once into bits kept with the image, and its rows are
  // added from them sixteen pixels at a time (subsampled: the rows of a
  // target row first, then the columns of each cell).
  // The whole page at 1/subsample resolution, gray levels subsample^2 + 1,
  // each pixel counting the black shape pixels of its cell. align (a power
  // of two) pads columns + border to a multiple of it.
  GP<GBitmap> get_bitmap(int subsample = 1, int align = 1) const;
  // rect is in subsampled page coordinates; dispy shifts every shape up by
  // that many full-resolution pixels.
  GP<GBitmap> get_bitmap(const GRect &rect, int subsample = 1, int align = 1,
                         int dispy = 0) const;
  // rect at full resolution as the rows of a raw PBM body into out, the top
  // row first, (width + 7) / 8 bytes a row: black where get_bitmap(rect)
  // counts a shape pixel. Refused and charged as get_bitmap is; false,
  // with nothing done, where that would make a bitmap of more than 65535
  // rows or columns.
  bool get_pbm_rows(const GRect &rect, unsigned char *out) const;

  GString comment;

private:
  struct RenderIndex;
  struct ShapeRows;
  struct ShapeBits;
  // A placement that lands in a rendering's target: its corner there.
  struct Placement {
    int shape;
    int x, y;
    bool cut;
  };
  // The placements that land in a target of tw x th full-resolution pixels
  // whose corner is at (-dx, -dy) on the page, each charged, and how many
  // each shape has; the render index they came from.
  std::shared_ptr<RenderIndex> place(long long dx, long long dy, long long tw, long long th,
                                     std::vector<Placement> &placed, std::vector<int> &uses) const;
  // Every change drops what the renderings keep.
  void changed() { generation++; }
  std::shared_ptr<RenderIndex> render_index() const;
  std::shared_ptr<const ShapeRows> shape_rows(RenderIndex &index, int shape) const;
  // Null once the index holds as many expanded shapes as it may.
  std::shared_ptr<const ShapeBits> shape_bits(RenderIndex &index, int shape) const;

  int width;
  int height;
  GArray<JB2Shape> shapes;
  GArray<JB2Blit> blits;
  DecodeLimits limits;
  // Bytes of the chunk the image was decoded from, or -1 for an image not
  // decoded, whose renderings are not charged.
  long long coded_bytes;
  unsigned long generation;
  mutable std::mutex index_lock;
  mutable std::shared_ptr<RenderIndex> index;
  // Bit copies of the large shapes made as they went to runs, for the
  // first render index of the same generation (under index_lock).
  mutable std::vector<std::shared_ptr<const ShapeBits>> decoded_bits;
  mutable size_t decoded_bits_bytes = 0;
  unsigned long decoded_generation = 0;
};

// The JB2 record coder over a ZP stream, in one direction fixed at
// construction. Serves one image.
class _JB2Codec : public ZPCodec {
public:
  // The root of one number tree; 0 until its first cell is made.
  typedef unsigned int NumContext;

  // Bounding box of the black pixels of a library shape, inclusive, in the
  // shape's own pixel coordinates; an all-white shape has top -1, left 0,
  // right -1, bottom 0. Coordinates above 32767 wrap.
  struct LibRect {
    short top, left, right, bottom;
    void compute_bounding_box(const GBitmap &bm);
  };

  _JB2Codec(ByteStream &bs, int encoding);
  ~_JB2Codec() noexcept(false);

  // Decodes (or encodes) one whole image; refuses a second run.
  void code(JB2Image *image);
  // Decoding: the page size and the work the records may demand, which is
  // work_per_byte for each byte of coded data read plus work_per_pixel for
  // each pixel of the page. The work is counted in coder decisions, decoded
  // shape pixels and pixels of placements inside the page, each worth 128
  // units of the limits; past the limit, decoding stops with a message that
  // names it.
  void set_limits(const DecodeLimits &l) { limits = l; }
  // Decisions and pixels so far.
  uint64_t get_work() const { return work_done; }

  // One record; rectype receives (or gives) the record type.
  void code_record(int &rectype, JB2Image *image, JB2Shape *shape, JB2Blit *blit);
  // One number within [low, high] on the tree rooted at ctx: decoded into v
  // (and returned), or, when encoding, taken from v.
  int CodeNum(int &v, int low, int high, NumContext &ctx);
  void code_relative_location(JB2Blit *blit, int rows, int columns);
  void code_absolute_location(JB2Blit *blit, int rows, int columns);
  void code_bitmap_direct(GBitmap &bm);
  // bm is the new bitmap, cbm the library bitmap of library index libno.
  void code_bitmap_refined(GBitmap &bm, GBitmap &cbm, int libno);

  // Observers for tests and tools.
  int get_cell_count() const { return cell_count; }
  int get_cell_capacity() const { return cell_capacity; }
  const LibRect &get_library_rect(int libno) const { return library_rects[libno]; }
  int library_size() const { return library_to_shape.size(); }

private:
  _JB2Codec(const _JB2Codec &) = delete;
  _JB2Codec &operator=(const _JB2Codec &) = delete;

  void code_bit(int &bit, ZPContext &ctx)
  {
    if (encoding)
      encode_bit(bit, ctx);
    else
      bit = decode_bit(ctx);
  }
  // A new cell for the slot followed: the root (parent 0) or a link of parent.
  unsigned int new_cell(unsigned int parent, int side, NumContext &ctx);
  // CodeNum's walk of the tree; coded(context, cutoff, negative) codes one
  // decision that the bounds leave open.
  template <class Coded> int code_num(int low, int high, NumContext &ctx, Coded coded);
  void grow_cells();
  void decode_bitmap_direct(GBitmap &bm);
  void encode_bitmap_direct(GBitmap &bm);
  void decode_bitmap_refined(GBitmap &bm, GBitmap &cbm, int xd, int yd);
  void encode_bitmap_refined(GBitmap &bm, GBitmap &cbm, int xd, int yd);
  void decode_image(JB2Image *image);
  void encode_image(JB2Image *image);
  void encode_library_shape(JB2Image *image, int shapeno);
  void add_library(int shapeno, const GBitmap &bm);
  // Adds to the work done and throws when it is over what is allowed.
  void charge(uint64_t decisions);
  void charge_placement(const JB2Blit &blit, const GBitmap &bm);

  int encoding;
  int cell_count;
  int cell_capacity;
  // Blocks of malloc, so that they grow in place where they can.
  struct Free {
    void operator()(void *p) const { free(p); }
  };
  std::unique_ptr<ZPContext[], Free> cell_bit;
  std::unique_ptr<unsigned int[], Free> cell_left;
  std::unique_ptr<unsigned int[], Free> cell_right;
  unsigned char refinement_flag;
  unsigned char start_seen;
  NumContext ctx_comment_byte;
  NumContext ctx_comment_length;
  NumContext ctx_record_type;
  NumContext ctx_match_index;
  ZPContext ctx_refinement_flag;
  GArray<int> shape_to_library;
  GArray<int> library_to_shape;
  NumContext ctx_abs_x, ctx_abs_y;
  NumContext ctx_abs_width, ctx_abs_height;
  NumContext ctx_image_size;
  ZPContext ctx_new_row;
  NumContext ctx_rel_x_same_row, ctx_rel_x_new_row;
  NumContext ctx_rel_y_same_row, ctx_rel_y_new_row;
  NumContext ctx_rel_width, ctx_rel_height;
  int prev_bottom;
  int prev_left, prev_right;
  int row_start_bottom, row_start_left;
  int page_columns, page_rows;
  int bottom_history[3];
  int bottom_history_pos;
  ZPContext direct_contexts[1024];
  ZPContext refine_contexts[2048];
  GArray<LibRect> library_rects;
  // Encoding: index in the image of the shape the current record writes.
  int current_shape;
  DecodeLimits limits;
  uint64_t work_done;
  // What the largest page size announced allows on top of the data.
  uint64_t work_allowance;
};

#endif
