// The IW44 wavelet codec: coefficient planes and their lifting transform,
// progressive slice coding, and the gray and color images built on them.
#ifndef LUMO_IWIMAGE_H
#define LUMO_IWIMAGE_H

#include <array>
#include <cstddef>
#include <vector>

#include "core/DecodeLimits.h"
#include "core/GRect.h"
#include "core/GSmartPointer.h"
#include "codec/ZPCodec.h"

class ByteStream;
class IFFByteStream;
class GBitmap;
class GPixmap;

// ---- Lifting transform (16-bit values, 32-bit arithmetic, wrap on store) ----

// One lifting step along the line p[z], p[z+s], ... below index e; b is the
// index of the line's first sample. Throw when b > e.
void forward_filter(short *p, int b, int e, int z, int s);
void backward_filter(short *p, int b, int e, int z, int s);
// Scales begin, 2*begin, ... below end.
void forward_transform(short *p, int w, int h, int rowsize, int begin, int end);
// Scales begin/2, begin/4, ... not below end.
void backward_transform(short *p, int w, int h, int rowsize, int begin, int end);
// The same in room, backward_transform_room cells that it may use.
size_t backward_transform_room(int w, int h, int begin, int end);
void backward_transform(short *p, int w, int h, int rowsize, int begin, int end, short *room);

// One row of w pixels (blue, green, red bytes) from the rows of Y, Cb and
// Cr as signed bytes; out must not overlap the inputs.
void ycc_to_rgb(const signed char *ys, const signed char *cbs, const signed char *crs,
                unsigned char *out, int w);

// The encoder's color conversion of one row of w pixels (blue, green, red
// bytes) to signed Y, Cb and Cr; without cbs and crs, gray levels, dark
// high (127 - Y). The levels of the coefficients in floating point, rounded.
void rgb_to_ycc(const unsigned char *bgr, int w, signed char *ys, signed char *cbs,
                signed char *crs);

// Block-relative position (row * 32 + column) of each of the 1024 coefficients:
// bits 0, 2, 4, 6, 8 of n add 16, 8, 4, 2, 1 to the column, bits 1, 3, 5, 7, 9
// the same to the row.
constexpr std::array<short, 1024> make_zigzag_position()
{
  std::array<short, 1024> t{};
  for (int n = 0; n < 1024; n++) {
    int row = 0, col = 0;
    for (int k = 0; k < 5; k++) {
      col += ((n >> (2 * k)) & 1) << (4 - k);
      row += ((n >> (2 * k + 1)) & 1) << (4 - k);
    }
    t[n] = short(row * 32 + col);
  }
  return t;
}
inline constexpr std::array<short, 1024> zigzag_position = make_zigzag_position();

// ---- One plane of coefficients ----

class _IWMap {
public:
  struct Block {
    // Null, or a table of 16 bucket pointers; a bucket is null or 16 coefficients.
    short **tables[4];
    short *bucket(int b) const
    {
      short **t = tables[b >> 4];
      return t ? t[b & 15] : 0;
    }
  };

  _IWMap(int w, int h);
  ~_IWMap();

  // Zeroed cells from the pool; never freed one by one.
  short *alloc_coeffs(int n);
  short **alloc_table(int n);
  // The bucket b of blk, allocating its table and itself when missing.
  short *alloc_bucket(Block &blk, int b);

  // Builds every coefficient from signed samples; msk8 (non-zero = hidden)
  // may be null; half only matters with a mask. Only the first nbuckets
  // buckets of a block are kept (16 drops the finer bands).
  void create(const signed char *img8, int rowsize, const signed char *msk8 = 0,
              int mskrowsize = 0, int half = 0, int nbuckets = 64);
  // create() in steps, for several planes at once: allocate_dense() (in
  // storage, malloc'd and taken over, of bwidth x bheight cells if given),
  // then the coefficients of the transformed work array (bwidth x bheight)
  // stored blocks [k0, k1) at a time, on any threads.
  void allocate_dense(int nbuckets, short *storage = 0);
  void store_blocks(const short *work, int k0, int k1);
  // The whole plane; out[i * rowsize + j * pixsep].
  void image(signed char *img8, int rowsize, int pixsep, int fast);
  // rect of the plane reduced by subsample (1, 2, 4, 8, 16 or 32).
  void image(int subsample, const GRect &rect, signed char *img8, int rowsize, int pixsep = 1,
             int fast = 0);
  // Work space of image, uninitialised and grown as needed: the planes of an
  // image rendered one after the other share one.
  class Scratch {
  public:
    Scratch() = default;
    ~Scratch();
    short *cells(size_t n);
    void swap(Scratch &other);

  private:
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    short *p = 0;
    size_t size = 0;
  };
  void image(signed char *img8, int rowsize, int pixsep, int fast, Scratch &work);
  // The cells that the first form takes of work.
  size_t image_cells(int fast) const;
  void image(int subsample, const GRect &rect, signed char *img8, int rowsize, int pixsep,
             int fast, Scratch &work);

  // The failures of the rectangle form of image; returns the number of levels.
  int check_image(int subsample, const GRect &rect) const;

  int get_memory_usage() const;
  int count_buckets() const;
  int get_pool_chunks() const { return nchunks; }
  // Gives back the storage made ready for buckets not made yet: once an
  // image is decoded.
  void release_spare();

  Block *blocks;
  int width;
  int height;
  int bwidth;
  int bheight;
  int nblocks;
  // Maps made by create() hold their buckets here, bucket b of block k at
  // dense_offset(b, k, nblocks): a band's buckets side by side per block,
  // so that a slice reads one stream. The first dense_buckets of a block
  // are there, the rest absent. Null for maps built bucket by bucket.
  short *dense;
  int dense_buckets;
  static size_t dense_offset(int b, int k, int nblocks)
  {
    const int nb = b < 4 ? 1 : (b < 16 ? 4 : 16), fb = b & -nb;
    return ((size_t)fb * nblocks + (size_t)k * nb + (b - fb)) * 16;
  }

private:
  _IWMap(const _IWMap &) = delete;
  _IWMap &operator=(const _IWMap &) = delete;
  // Reserves c cells of the 4080-cell accounting and returns real storage of
  // bytes bytes aligned on align (the cell count sets when a chunk opens and
  // the memory figure).
  void *pool_alloc(int cells, int bytes, int align);
  struct PoolSlabs;
  PoolSlabs *slabs;
  int pool_top;
  int nchunks;
  short **dense_tables;
};

// ---- Slice coder of one plane (both directions) ----

class _IWCodec {
public:
  enum { SKIPPED = 1, SIGNIFICANT = 2, NEWLY_SIGNIFICANT = 4, UNDECIDED = 8 };

  _IWCodec(_IWMap &map, int encoding);
  ~_IWCodec();

  // Codes the next slice; 1 while more may follow, 0 once the image is complete.
  int code_slice(ZPCodec &zp);
  // Encoder: code_slice in steps. begin_slice: whether the next slice walks
  // the blocks; record_blocks: the decisions of blocks [k0, k1) appended to
  // out (they depend on the maps only, and each block's walk changes only
  // that block's coded buckets, so ranges and planes may be walked in
  // parallel); end_slice: on to the next slice, returning code_slice's
  // result; emit: recorded decisions coded, in order.
  bool begin_slice();
  void record_blocks(int k0, int k1, std::vector<unsigned char> &out);
  int end_slice();
  void emit(ZPCodec &zp, const std::vector<unsigned char> &decisions);
  // Buckets the next slice visits (0 when it codes nothing): its cost.
  uint64_t next_slice_work() const;
  // The blocks of the current slice, decoded.
  void decode_blocks(ZPCodec &zp, int fbucket, int nbucket);

  int halve_thresholds();
  // Encoder only: quality of the coded_map so far, in decibels.
  float estimate_decibel(float frac);

  _IWMap &map;
  _IWMap *coded_map;
  int encoding;
  int band;
  int plane;
  int band_thres[10];
  int lo_thres[16];
  unsigned char coef_state[256];
  unsigned char bucket_state[16];
  ZPContext ctx_start[32];
  ZPContext ctx_bucket[10][8];
  ZPContext ctx_refine;
  ZPContext ctx_band;

  // First bucket and bucket count of the ten bands.
  static const int band_buckets[10][2];

private:
  _IWCodec(const _IWCodec &) = delete;
  _IWCodec &operator=(const _IWCodec &) = delete;
  bool next_slice_codes() const;
  bool is_empty_slice();
  int next_band();

  // The recorded decisions: a context number and the bit in bit 7.
  enum { CTX_REFINE = 112, CTX_BAND = 113, CTX_RAW = 127 };
  std::vector<unsigned char> log;

  // Encoder: the map's coefficients in the dense layout (the map's own, or
  // a copy), the coded values in the same layout with a bit per coded
  // bucket of each block, and the coded map's tables, which point into them.
  const short *source;
  int source_buckets;
  std::vector<short> source_copy;
  short *coded;
  std::vector<uint64_t> present;
  short **coded_tables;
};

// What the slices of one decoded image have cost so far, and may cost.
struct _IWWork {
  uint64_t done = 0;      // buckets visited
  uint64_t bytes = 0;     // coded bytes of the finished chunks
  uint64_t allowance = 0; // free of the data: set by the image's size
};

// ---- Images ----

// Stopping criteria of one encoded chunk (0 = no limit).
struct IWEncoderParms {
  int max_slices = 0;
  int max_bytes = 0;
  float target_db = 0;
};

// The messages of one image class's chunk coding, in the order of its checks.
struct _IWMessages;

// What IWPixmap and IWBitmap share: the planes, their coders and the chunk
// coding in both directions, one path for both (a gray image has no chroma
// planes). chroma: the class codes color.
template <bool chroma> class _IWImage : public GPEnabled {
public:
  // Bounds for the images decoded from here on.
  void set_limits(const DecodeLimits &l) { limits = l; }
  const DecodeLimits &get_limits() const { return limits; }
  // Drops the coders; the planes stay renderable.
  void close_codec();

  int get_width() const { return ymap ? ymap->width : 0; }
  int get_height() const { return ymap ? ymap->height : 0; }
  int get_serial() const { return next_serial; }
  int get_percent_memory() const;
  const _IWMap *get_ymap() const { return ymap; }

protected:
  _IWImage();
  ~_IWImage() override;
  // Decodes one chunk body; returns the slices announced so far.
  int decode_chunk(ByteStream &bs, const _IWMessages &msg);
  // Writes one chunk body; 1 while more slices can follow.
  int encode_chunk(ByteStream &bs, const IWEncoderParms &parms, const _IWMessages &msg);
  void delete_maps();
  void set_dbfrac(float frac, const _IWMessages &msg);

  int chroma_delay;
  int chroma_half;
  float dbfrac;
  _IWMap *ymap;
  _IWMap *cbmap;
  _IWMap *crmap;
  _IWCodec *ycodec;
  _IWCodec *cbcodec;
  _IWCodec *crcodec;
  int slices_done;
  int next_serial;
  int bytes_done;
  DecodeLimits limits;
  _IWWork work;

private:
  _IWImage(const _IWImage &) = delete;
  _IWImage &operator=(const _IWImage &) = delete;
};

class IWPixmap : public _IWImage<true> {
public:
  enum { CHROMA_NONE = 0, CHROMA_HALF = 1, CHROMA_NORMAL = 2, CHROMA_FULL = 3 };

  IWPixmap();
  // Encoder: planes from pm; mask (same size, non-zero = hidden) may be null.
  IWPixmap(const GPixmap &pm, const GBitmap *mask = 0, int mode = CHROMA_NORMAL);
  void init(const GPixmap &pm, const GBitmap *mask = 0, int mode = CHROMA_NORMAL);

  // Decodes one chunk body; returns the slices announced so far.
  int decode_chunk(ByteStream &bs);
  void decode_iff(IFFByteStream &iff, int maxchunks = 999);
  // A copy of an image being decoded, its coders included: it goes on with
  // the later chunks while this one stays as it is.
  GP<IWPixmap> copy() const;

  // Null when nothing was decoded.
  GP<GPixmap> get_pixmap();
  GP<GPixmap> get_pixmap(int subsample, const GRect &rect);
  // get_pixmap(subsample, rect) in two steps, so that the rows can be made
  // into pixels and used band by band: the planes reconstructed into the
  // rows (null when nothing was decoded), then rows [y0, y1) turned into
  // the pixels of get_pixmap in place.
  GP<GPixmap> get_planes(int subsample, const GRect &rect);
  void planes_to_pixels(GPixmap &pm, int y0, int y1) const;

  int get_memory_usage() const;
  void parm_dbfrac(float frac);
  // Stores delay >= 0 unless the codec is open; returns the delay in force.
  int parm_crcbdelay(int delay);

  // Writes one chunk body; 1 while more slices can follow.
  int encode_chunk(ByteStream &bs, const IWEncoderParms &parms);
  void encode_iff(IFFByteStream &iff, int nchunks, const IWEncoderParms *parms);

  // Internal state, readable for the page decoder's listing and for tests.
  int get_chroma_delay() const { return chroma_delay; }
  int get_chroma_half() const { return chroma_half; }
  int is_color() const { return cbmap && crmap && chroma_delay >= 0; }
  const _IWMap *get_cbmap() const { return cbmap; }
  const _IWMap *get_crmap() const { return crmap; }

private:
  GP<GPixmap> render(int whole, int subsample, const GRect &rect);
  GP<GPixmap> render_planes(int whole, int subsample, const GRect &rect);
};

class IWBitmap : public _IWImage<false> {
public:
  IWBitmap();
  // Encoder: the plane from bm's gray levels; mask may be null.
  IWBitmap(const GBitmap &bm, const GBitmap *mask = 0);
  void init(const GBitmap &bm, const GBitmap *mask = 0);

  int decode_chunk(ByteStream &bs);
  void decode_iff(IFFByteStream &iff, int maxchunks = 999);

  // 256 gray levels; null when nothing was decoded.
  GP<GBitmap> get_bitmap();
  GP<GBitmap> get_bitmap(int subsample, const GRect &rect);

  int get_memory_usage() const;
  void parm_dbfrac(float frac);

  int encode_chunk(ByteStream &bs, const IWEncoderParms &parms);
  void encode_iff(IFFByteStream &iff, int nchunks, const IWEncoderParms *parms);

private:
  GP<GBitmap> render(int whole, int subsample, const GRect &rect);
};

#endif
