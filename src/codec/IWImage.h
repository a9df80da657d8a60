// The IW44 wavelet codec: coefficient planes and their lifting transform,
// progressive slice coding, and the gray and color images built on them.
#ifndef LUMO_IWIMAGE_H
#define LUMO_IWIMAGE_H

#include <cstdint>

#include "codec/IWCodec.h"
#include "codec/IWColor.h"
#include "codec/IWMap.h"
#include "codec/IWTransform.h"
#include "core/DecodeLimits.h"
#include "core/GRect.h"
#include "core/GSmartPointer.h"
#include "codec/ZPCodec.h"

class ByteStream;
class IFFByteStream;
class GBitmap;
class GPixmap;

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
  const _IWMap *get_ymap() const { return ymap.get(); }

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
  std::unique_ptr<_IWMap> ymap;
  std::unique_ptr<_IWMap> cbmap;
  std::unique_ptr<_IWMap> crmap;
  std::unique_ptr<_IWCodec> ycodec;
  std::unique_ptr<_IWCodec> cbcodec;
  std::unique_ptr<_IWCodec> crcodec;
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
  const _IWMap *get_cbmap() const { return cbmap.get(); }
  const _IWMap *get_crmap() const { return crmap.get(); }

  // get_pixmap() band by band, without the image's raster in memory: the
  // coarse levels of the planes reconstructed once, then any rows made from
  // them and the finest coefficients. The image must not change meanwhile.
  class Bands {
  public:
    explicit Bands(IWPixmap &image);
    ~Bands();
    // Nothing was decoded.
    bool empty() const { return nplanes == 0; }
    // Rows [y0, y1) of get_pixmap() into rows 0, 1, ... of out, which has
    // at least y1 - y0 rows of the image's width; parts of a few dozen rows
    // go to the threads.
    void pixels(int y0, int y1, GPixmap &out);

  private:
    Bands(const Bands &) = delete;
    Bands &operator=(const Bands &) = delete;
    const IWPixmap &image;
    int nplanes;
    _IWMap::Scratch work[3];
    const short *coarse[3];
    struct Lines;
    std::unique_ptr<Lines> lines;
  };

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
