// Lumo pages: the page information and annotation records, the decoded page
// with its description and classification, and the rendering of its layers.
#ifndef LUMO_LUMOIMAGE_H
#define LUMO_LUMOIMAGE_H

#include <functional>
#include <memory>
#include <mutex>

#include "core/DecodeLimits.h"
#include "core/GRect.h"
#include "core/GSmartPointer.h"
#include "core/GString.h"

class ByteStream;
class GBitmap;
class GPixmap;
class GPixmapScaler;
class IFFByteStream;
class JB2Image;
class IWPixmap;
class LumoImage;

typedef GP<GPixmap> (LumoImage::*LumoPixmapRendering)(const GRect &, int, double) const;
typedef std::function<void(const GP<GPixmap> &)> LumoPixmapBands;

// The INFO chunk: page size, format version, resolution and gamma.
class LumoInfo : public GPEnabled {
public:
  LumoInfo();
  // Reads 5 to 10 bytes; throws on a truncated chunk, a zero size or a
  // version above 21. Out-of-range gamma and resolution fall back to defaults.
  void decode(ByteStream &bs);
  // Writes the 10-byte form.
  void encode(ByteStream &bs);
  unsigned int get_memory_usage() const { return 36; }

  int width;
  int height;
  int version;
  int dpi;
  double gamma;
  unsigned char flags;
};

// The text of a page's ANTa chunks, kept uninterpreted.
class LumoAnno : public GPEnabled {
public:
  LumoAnno() {}
  // Appends the chunk's text (up to a first zero byte of each 512-byte piece).
  void decode(ByteStream &bs);
  void encode(ByteStream &bs);
  unsigned int get_memory_usage() const { return text.length() + 16; }

  GString text;
};

// Progress callbacks of LumoImage::decode; the base versions do nothing.
class LumoInterface {
public:
  virtual ~LumoInterface() = default;
  virtual void chunk_decoded(const char *chkid, const char *line);
  virtual void info_decoded();
  virtual void layer_updated();
};

// A decoded page: a FORM:LUMO page or a stand-alone FORM:PM44 / FORM:BM44.
class LumoImage : public GPEnabled {
public:
  LumoImage();
  ~LumoImage() override;
  void reset();
  // Throws GException on any failure; the layers decoded so far are kept.
  // A page or layer over the limits, or a layer that cannot fit the page,
  // is refused before it is decoded.
  void decode(ByteStream &bs, LumoInterface *notify = 0);
  // The limits decode and the renderings hold to; the defaults until set.
  void set_limits(const DecodeLimits &l) { limits = l; }
  const DecodeLimits &get_limits() const { return limits; }

  GP<LumoInfo> get_info() const { return info; }
  GP<LumoAnno> get_anno() const { return anno; }
  GP<IWPixmap> get_background() const { return background; }
  GP<JB2Image> get_mask() const { return mask; }
  GP<GPixmap> get_foreground() const { return foreground; }
  GString get_mimetype() const { return mimetype; }
  GString get_description() const { return description; }
  int get_filesize() const { return filesize; }

  // Page information, or its defaults when there is none.
  int get_width() const;
  int get_height() const;
  int get_version() const;
  int get_dpi() const;
  double get_gamma() const;

  unsigned int get_memory_usage() const;
  GString summary() const;
  // The description with its TAB-separated columns aligned.
  GString chunk_listing() const;
  // The alignment chunk_listing applies: each pass pads the text before the
  // first remaining TAB of every line to the widest such text plus two.
  static GString align_columns(const GString &text);
  bool is_legal_compound() const;
  bool is_legal_photo() const;
  bool is_legal_bilevel() const;

  // Renderings at 1/subsample of the page resolution; rect is in the
  // coordinates of the subsampled page. Null when not possible for this page.
  GP<GBitmap> get_stencil_bitmap(const GRect &rect, int subsample = 1, int align = 1) const;
  GP<GPixmap> get_background_pixmap(const GRect &rect, int subsample = 1, double gamma = 0) const;
  GP<GPixmap> get_foreground_pixmap(const GRect &rect, int subsample = 1, double gamma = 0) const;
  GP<GPixmap> get_pixmap(const GRect &rect, int subsample = 1, double gamma = 0) const;
  // Paints the foreground colors through the mask onto pm; false if it cannot.
  bool paint_foreground(const GP<GPixmap> &pm, const GRect &rect, int subsample = 1,
                        double gamma = 0) const;
  // The rendering get (get_pixmap or get_background_pixmap) of rect at
  // subsample handed to sink in bands of band_rows rows, the top band first,
  // with the pixels of the whole rendering: the background is reconstructed
  // once, then each band is made into pixels and painted just before it is
  // handed out. False, with nothing handed out, where the rendering is not
  // made that way.
  bool get_pixmap_bands(LumoPixmapRendering get, const GRect &rect, int subsample, double gamma,
                        int band_rows, const LumoPixmapBands &sink) const;

  // Scaled renderings: rect is the part wanted of the whole output page all.
  // Throw "(LumoImage::get_pixmap) Illegal target rectangles" when rect is
  // not inside all.
  GP<GBitmap> get_stencil_bitmap(const GRect &rect, const GRect &all, int align = 1) const;
  GP<GPixmap> get_background_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;
  GP<GPixmap> get_foreground_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;
  GP<GPixmap> get_pixmap(const GRect &rect, const GRect &all, double gamma = 0) const;

  // Building a page in memory (tools and tests); decode replaces all of it.
  void set_info(const GP<LumoInfo> &x) { info = x; }
  void set_anno(const GP<LumoAnno> &x) { anno = x; }
  void set_background(const GP<IWPixmap> &x) { background = x; }
  void set_mask(const GP<JB2Image> &x) { mask = x; }
  void set_foreground(const GP<GPixmap> &x) { foreground = x; }

private:
  LumoImage(const LumoImage &) = delete;
  LumoImage &operator=(const LumoImage &) = delete;
  struct Walk;
  friend class LumoPageWalk;
  void append_ratio_line();
  // get_pixmap_bands where the background is scaled: rect at subsample of
  // a background at reduction red, each band to hand_out(band, y0, top).
  bool scaled_bands(const GRect &rect, int subsample, int red, int band_rows,
                    const std::function<void(const GP<GPixmap> &, int, int)> &hand_out) const;
  // The scaler that takes the background at reduction red to subsample,
  // from its layer at the returned subsample (1 to 16).
  int background_scaler(GPixmapScaler &gs, int subsample, int red) const;

  GP<LumoInfo> info;
  GP<LumoAnno> anno;
  GP<IWPixmap> background;
  GP<JB2Image> mask;
  GP<GPixmap> foreground;
  GString mimetype;
  GString description;
  int filesize;
  DecodeLimits limits;
  // The foreground last rescaled for a rendering, with the layer it was
  // made from (held, so that its address is not reused meanwhile).
  struct ForegroundCache {
    GP<GPixmap> source;
    int wanted = 0;
    GP<GPixmap> pixmap;
  };
  mutable std::mutex cache_lock;
  mutable ForegroundCache fg_cache;
};

// A page decoded as its bytes arrive: decode's walk of the chunks, one
// chunk a call, each decoded once and in place. The caller sees to it that
// every byte a call reads has arrived (LumoStream does).
class LumoPageWalk {
public:
  explicit LumoPageWalk(const DecodeLimits &limits);
  ~LumoPageWalk();
  // Reads the file's outer chunk header; throws where decode would.
  void open(IFFByteStream &iff);
  // Decodes the next chunk of the form, or at the form's end finishes the
  // page and returns false; throws where decode would.
  bool next(IFFByteStream &iff);
  bool finished() const;
  // Chunks that changed a layer (a wavelet image's chunks, all of them).
  int layer_chunks() const;
  // Whether the page information and a layer are there.
  bool has_layer() const;
  // A new page as decode makes it from a file of the chunks so far, which
  // ends at end. It shares the layers: a chunk that would change one that
  // a page holds goes to a copy.
  GP<LumoImage> page(long end) const;

private:
  LumoPageWalk(const LumoPageWalk &) = delete;
  LumoPageWalk &operator=(const LumoPageWalk &) = delete;
  GP<LumoImage> image;
  std::unique_ptr<LumoImage::Walk> walk;
};

// The whole page rendered at scale dots per inch: each side scale * size /
// dpi, the multiplication first, truncated toward zero and at least 1.
// Throws "Cannot render at scale ..." when a side does not fit an int.
GRect scaled_page_rect(double scale, int width, int height, int dpi);

// Throws "(LumoImage::get_pixmap) Illegal target rectangles" when rect is not
// inside all, as the scaled renderings do.
void check_target(const GRect &rect, const GRect &all);

// The smallest r in 1..15 with ceil(W/r) == w and ceil(H/r) == h; 16 if none.
int compute_reduction(int W, int H, int w, int h);

// The subsampled renderings, as the scaled forms take them.
typedef GP<GBitmap> (LumoImage::*LumoBitmapRendering)(const GRect &, int, int) const;

// Renders rect of the page scaled to the output page all, through an
// integer subsampling when one fits and through a scaler otherwise.
GP<GBitmap> do_bitmap(const LumoImage &page, LumoBitmapRendering get, const GRect &rect,
                      const GRect &all, int align);
GP<GPixmap> do_pixmap(const LumoImage &page, LumoPixmapRendering get, const GRect &rect,
                      const GRect &all, double gamma);

// The same renderings handed to sink in bands of at most band_rows rows,
// the top band first, with the pixels of the whole rendering. Where the page
// is scaled, only one band of the output is held at a time. False, with
// nothing handed out, when the rendering is not possible.
typedef std::function<void(const GP<GBitmap> &)> LumoBitmapBands;
bool do_bitmap_bands(const LumoImage &page, LumoBitmapRendering get, const GRect &rect,
                     const GRect &all, int align, int band_rows, const LumoBitmapBands &sink);
// The stencil (get_stencil_bitmap, align 1) of a page rendered at full
// resolution handed to sink as the rows of a raw PBM body, (columns + 7) / 8
// bytes a row, in bands of at most band_rows rows, the top band first: the
// bytes a PBM file of do_bitmap_bands' bands holds. False, with nothing
// handed out, for another rendering or where it is not possible.
typedef std::function<void(const unsigned char *rows, int nrows, int columns)> LumoPbmBands;
bool do_pbm_bands(const LumoImage &page, const GRect &rect, const GRect &all, int band_rows,
                  const LumoPbmBands &sink);
// pixel_rows, when given, sets the bands where the whole rendering at an
// integer subsampling is made into pixels band by band.
bool do_pixmap_bands(const LumoImage &page, LumoPixmapRendering get, const GRect &rect,
                     const GRect &all, double gamma, int band_rows, const LumoPixmapBands &sink,
                     int pixel_rows = 0);

#endif
