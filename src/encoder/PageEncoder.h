// The encoder of Lumo files: bilevel, photo and compound pages and
// stand-alone IW44 images made from images in memory.
#ifndef LUMO_PAGEENCODER_H
#define LUMO_PAGEENCODER_H

#include <string>
#include <vector>

#include "image/GPixmap.h"
#include "core/GSmartPointer.h"

class ByteStream;
class GBitmap;

// The values the encoder's settings may take: one table for every front
// end (pnmtolumo's options, the C API), so that a value means the same in
// each.
struct SettingBounds {
  double lo, hi;
  bool below_hi; // hi itself is out
  constexpr bool admits(double v) const { return v >= lo && (below_hi ? v < hi : v <= hi); }
};
namespace encoder_bounds {
inline constexpr SettingBounds dpi{25, 6000, false};
inline constexpr SettingBounds gamma{0.35, 4.95, true}; // stored in tenths: 0.4 to 4.9
// Cumulative stopping criteria of the IW44 chunks, increasing.
inline constexpr SettingBounds slices{1, 200, false};
inline constexpr SettingBounds bytes{1, 1e9, false};
inline constexpr SettingBounds decibels{16, 60, false};
inline constexpr int chunks = 64; // values in one list at most
inline constexpr SettingBounds reduction{1, 12, false}; // bgreduce, fgreduce
// Scanned pages; 0 means not given (the encoder's own settings).
inline constexpr SettingBounds quality{1, 100, false};
} // namespace encoder_bounds

struct PageEncoderOptions {
  int dpi = 300;
  double gamma = 2.2;
  int version = 21; // of the INFO chunk
  // IW44 stopping criteria per chunk, cumulative; all empty means slices
  // 74, 89, 99.
  std::vector<int> slices;
  std::vector<int> bytes;
  std::vector<double> decibels;
  int chroma = 2; // IWPixmap::CHROMA_NORMAL
  bool refine = true;
  // Texts of ANTa chunks, written after INFO.
  std::vector<std::string> annotations;
  // Compound pages: reductions of the layers made from full-size images (a
  // layer given at a reduced size must have the reduction when _given).
  int bgreduce = 3;
  bool bgreduce_given = false;
  int fgreduce = 12;
  bool fgreduce_given = false;
  // One flat foreground color instead of colors from an image.
  bool fgcolor_given = false;
  GColor fgcolor = GColor::BLACK;
  int foreground_slices = 100;
  // Scanned pages (encode_scan): 0..100, sets the slices of the background
  // (unless slices, bytes or decibels are given) and of the foreground
  // together. A photo page made without quality_given keeps the slices of
  // encode_photo.
  int quality = 90;
  bool quality_given = false;
  // How messages name the layer images.
  std::string background_name = "image";
  std::string foreground_name = "image";
};

// One chunk as written, for reports.
struct PageChunkNote {
  std::string id;
  long size;
  std::string what;
};

class PageEncoder {
public:
  explicit PageEncoder(const PageEncoderOptions &options = PageEncoderOptions());

  // Each writes one whole file to out (a page FORM:LUMO, or FORM:PM44 /
  // FORM:BM44); throws GException on images the format cannot hold. A gray
  // image is a GBitmap of any gray count.
  void encode_bilevel(ByteStream &out, const GBitmap &page);
  // The same from the rows of a raw PBM body of columns x nrows pixels (the
  // top row first, (columns + 7) / 8 bytes a row), which are never made
  // into a bitmap.
  void encode_bilevel_pbm(ByteStream &out, const unsigned char *rows, int columns, int nrows);
  void encode_photo(ByteStream &out, const GPixmap &image);
  void encode_photo(ByteStream &out, const GBitmap &gray);
  void encode_iw44(ByteStream &out, const GPixmap &image);
  void encode_iw44(ByteStream &out, const GBitmap &gray);
  // A compound page of the mask's size: background at full size or already
  // reduced; foreground colors from foreground (full size or reduced), else
  // from a full-size background, else the flat color.
  void encode_compound(ByteStream &out, const GBitmap &mask, const GPixmap &background,
                       const GPixmap *foreground = 0);
  // A compound page from prepared layers: bg reduced by bgred, fg by fgred;
  // the hidden maps (of the layers' sizes, may be null) mark pixels whose
  // content does not matter.
  void encode_layers(ByteStream &out, const GBitmap &mask, const GPixmap &bg,
                     const GBitmap *bghidden, int bgred, const GPixmap &fg,
                     const GBitmap *fghidden, int fgred);

  // A scanned page: analysed into a compound page when it holds text or
  // line art, else a photo page; force 'c' or 'p' makes it either.
  void encode_scan(ByteStream &out, const GPixmap &page, char force = 0);
  void encode_scan(ByteStream &out, const GBitmap &gray, char force = 0);

  // The chunks of the last file written, and what kind of file it was.
  const std::vector<PageChunkNote> &notes() const { return chunk_notes; }
  const std::string &kind() const { return file_kind; }
  // For scanned pages: what the analysis decided and why, one line each.
  const std::vector<std::string> &analysis() const { return analysis_lines; }

private:
  // A new file of that kind: no analysis lines yet.
  void start(const char *kind);
  // The same with the options given: scan adapts its own copy.
  void scan(ByteStream &out, const GPixmap &page, const GBitmap *gray, char force,
            PageEncoderOptions o);
  void photo(ByteStream &out, const GPixmap &image, const PageEncoderOptions &o);
  void photo(ByteStream &out, const GBitmap &gray, const PageEncoderOptions &o);
  void layers(ByteStream &out, const GBitmap &mask, const GPixmap &bg, const GBitmap *bghidden,
              int bgred, const GPixmap &fg, const GBitmap *fghidden, int fgred,
              const PageEncoderOptions &o);

  PageEncoderOptions opts;
  std::vector<PageChunkNote> chunk_notes;
  std::string file_kind;
  std::vector<std::string> analysis_lines;
};

#endif
