// The file makers of pnmtolumo: Netpbm input, and bilevel, photo, compound
// and stand-alone IW44 output through the library's encoders.
#include "pnmtolumo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"
#include "GPixmap.h"
#include "IFFByteStream.h"
#include "IWImage.h"
#include "JB2Image.h"
#include "LumoImage.h"

namespace {

// Lumo pages written here carry the newest version the decoder reads.
const int page_version = 21;
// Slices of the foreground colors, sent in one chunk.
const int foreground_slices = 100;

std::string display_name(const char *name)
{
  return strcmp(name, "-") ? std::string("'") + name + "'" : std::string("standard input");
}

// A Netpbm image: a bitmap for PBM (two levels) and PGM files, a pixmap
// for PPM files.
struct Image {
  char kind = 0; // 'b' bilevel, 'g' gray, 'c' color
  GP<GBitmap> bm;
  GP<GPixmap> pm;
  int width() const { return bm ? (int)bm->columns() : (int)pm->columns(); }
  int height() const { return bm ? (int)bm->rows() : (int)pm->rows(); }
};

// The header numbers of a Netpbm file held in mem, read ahead of the
// library's readers so that unsupported files get a plain message.
void check_header(MemoryByteStream &mem, char magic, const std::string &name)
{
  const int fields = (magic == '1' || magic == '4') ? 2 : 3;
  char c = 0;
  mem.seek(2);
  unsigned long values[3] = {0, 0, 0};
  for (int i = 0; i < fields; i++) {
    // Blanks and comments, then digits.
    for (;;) {
      if (mem.read(&c, 1) != 1)
        G_THROWF("%s: truncated Netpbm header", name.c_str());
      if (c == '#') {
        while (mem.read(&c, 1) == 1 && c != '\n' && c != '\r') {
        }
        continue;
      }
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
        break;
    }
    if (c < '0' || c > '9')
      G_THROWF("%s: malformed Netpbm header", name.c_str());
    unsigned long v = 0;
    while (c >= '0' && c <= '9') {
      if (v < 1000000)
        v = v * 10 + (unsigned long)(c - '0');
      if (mem.read(&c, 1) != 1)
        break;
    }
    values[i] = v;
  }
  if (values[0] == 0 || values[1] == 0)
    G_THROWF("%s: the image is empty (%lux%lu)", name.c_str(), values[0], values[1]);
  if (values[0] > 65535 || values[1] > 65535)
    G_THROWF("%s: the image is too large (%lux%lu; at most 65535 pixels each way)",
             name.c_str(), values[0], values[1]);
  if (fields == 3 && (values[2] < 1 || values[2] > 255))
    G_THROWF("%s: maximum sample value %lu is not supported (1 to 255)", name.c_str(),
             values[2]);
  mem.seek(0);
}

Image read_image(const char *filename)
{
  const std::string name = display_name(filename);
  MemoryByteStream mem;
  {
    StdioByteStream file(filename, "rb");
    mem.copy_from(file);
  }
  mem.seek(0);
  char magic[2] = {0, 0};
  mem.read_fully(magic, 2);
  Image img;
  if (magic[0] == 'P' && (magic[1] == '1' || magic[1] == '4'))
    img.kind = 'b';
  else if (magic[0] == 'P' && (magic[1] == '2' || magic[1] == '5'))
    img.kind = 'g';
  else if (magic[0] == 'P' && (magic[1] == '3' || magic[1] == '6'))
    img.kind = 'c';
  else
    G_THROWF("%s is not a PBM, PGM or PPM file", name.c_str());
  check_header(mem, magic[1], name);
  if (img.kind == 'c')
    img.pm = new GPixmap(mem);
  else
    img.bm = new GBitmap(mem);
  return img;
}

// The image as colors (a gray map through its gray ramp).
GP<GPixmap> as_pixmap(const Image &img, const char *filename)
{
  if (img.kind == 'b')
    G_THROWF("%s is a PBM file; a PGM or PPM image is needed", display_name(filename).c_str());
  return img.pm ? img.pm : GP<GPixmap>(new GPixmap(*img.bm));
}

// The luminance the wavelet coder computes, as a 256-level darkness map.
GP<GBitmap> gray_of(const GPixmap &pm)
{
  const int w = pm.columns(), h = pm.rows();
  GP<GBitmap> bm = new GBitmap(h, w);
  for (int y = 0; y < h; y++) {
    const GColor *row = pm[y];
    unsigned char *out = (*bm)[y];
    for (int x = 0; x < w; x++) {
      const int lum =
          (int)(0.304347992f * row[x].r + 0.608695984f * row[x].g + 0.0869560018f * row[x].b +
                0.5f);
      out[x] = (unsigned char)(255 - std::min(255, std::max(0, lum)));
    }
  }
  bm->set_grays(256);
  return bm;
}

int reduction(int W, int H, int w, int h)
{
  for (int r = 1; r < 16; r++)
    if ((W + r - 1) / r == w && (H + r - 1) / r == h)
      return r;
  return 16;
}

// The stopping criteria of each IW44 chunk.
std::vector<IWEncoderParms> chunk_parms(const Options &o)
{
  std::vector<int> slices = o.slices;
  if (slices.empty() && o.bytes.empty() && o.decibels.empty())
    slices = {74, 89, 99};
  const size_t n = std::max({slices.size(), o.bytes.size(), o.decibels.size()});
  std::vector<IWEncoderParms> parms(n);
  for (size_t i = 0; i < n; i++) {
    if (i < slices.size())
      parms[i].max_slices = slices[i];
    if (i < o.bytes.size())
      parms[i].max_bytes = o.bytes[i];
    if (i < o.decibels.size())
      parms[i].target_db = (float)o.decibels[i];
  }
  return parms;
}

// Writes chunks into an IFF stream over mem and keeps notes of their sizes.
class Writer {
public:
  Writer(IFFByteStream &iff, MemoryByteStream &mem, std::vector<ChunkNote> &notes)
      : iff(iff), mem(mem), notes(notes)
  {
  }
  void open(const char *id)
  {
    iff.put_chunk(id);
    current = id;
    start = iff.tell();
  }
  void close(const std::string &what)
  {
    const long size = iff.tell() - start;
    iff.close_chunk();
    notes.push_back({current, size, what});
  }
  // Byte i of the data of the chunk being written.
  int peek(int i)
  {
    unsigned char c = 0;
    mem.read_at(&c, 1, (int)start + i);
    return c;
  }
  IFFByteStream &stream() { return iff; }

private:
  IFFByteStream &iff;
  MemoryByteStream &mem;
  std::vector<ChunkNote> &notes;
  std::string current;
  long start = 0;
};

std::string format(const char *fmt, int a, int b = 0, int c = 0, int d = 0)
{
  char buf[160];
  snprintf(buf, sizeof buf, fmt, a, b, c, d);
  return buf;
}

std::string describe(const char *kind, int width, int height)
{
  return std::string("IW44 ") + kind + format(" %dx%d", width, height);
}

void put_info(Writer &w, int width, int height, const Options &o)
{
  LumoInfo info;
  info.width = width;
  info.height = height;
  info.version = page_version;
  info.dpi = o.dpi;
  info.gamma = o.gamma;
  w.open("INFO");
  info.encode(w.stream());
  w.close(format("page %dx%d, %d dpi", width, height, o.dpi));
}

void put_anno(Writer &w, const Options &o)
{
  if (o.anno.empty())
    return;
  MemoryByteStream text;
  {
    StdioByteStream file(o.anno.c_str(), "rb");
    text.copy_from(file);
  }
  text.seek(0);
  w.open("ANTa");
  w.stream().copy_from(text);
  w.close("annotation");
}

void put_mask(Writer &w, const GBitmap &bm, const Options &o)
{
  ShapeStats st;
  GP<JB2Image> jimg = make_shapes(bm, o.refine, &st);
  w.open("Sjbz");
  jimg->encode(w.stream());
  w.close(format("JB2 mask: %d blits, %d shapes (%d refined)", st.components, st.shapes,
                 st.refined));
}

// Sends the chunks first..last-1 of id while the coder has slices left; the
// first chunk of an image describes the image as what.
template <class IW>
void put_wavelet_chunks(Writer &w, const char *id, IW &iw, const std::vector<IWEncoderParms> &parms,
                        size_t first, size_t last, bool &more, const std::string &what)
{
  for (size_t i = first; i < last && more; i++) {
    w.open(id);
    more = iw.encode_chunk(w.stream(), parms[i]) != 0;
    // The chunk's header: serial number, then the slices it holds.
    const int serial = w.peek(0), slices = w.peek(1);
    w.close(serial ? format("part %d, %d slices", serial + 1, slices)
                   : what + format(", %d slices", slices));
  }
}

template <class IW>
void put_all_wavelet_chunks(Writer &w, const char *id, IW &iw, const Options &o,
                            const std::string &what)
{
  const std::vector<IWEncoderParms> parms = chunk_parms(o);
  bool more = true;
  put_wavelet_chunks(w, id, iw, parms, 0, parms.size(), more, what);
  iw.close_codec();
}

// Per cell of red x red pixels, pixels of img whose mask value differs from
// keep take the average of the cell's other pixels, so that a reduction of
// the result averages only the kept ones; cells without kept pixels are
// marked in hidden (at the reduced size).
GP<GPixmap> fill_cells(const GPixmap &img, const GBitmap &mask, int red, bool keep,
                       GP<GBitmap> &hidden)
{
  const int w = img.columns(), h = img.rows();
  const int sw = (w + red - 1) / red, sh = (h + red - 1) / red;
  GP<GPixmap> out = new GPixmap(img);
  hidden = new GBitmap(sh, sw);
  std::vector<long> sum(3 * (size_t)sw);
  std::vector<int> count(sw);
  for (int sy = 0; sy < sh; sy++) {
    const int y0 = sy * red, y1 = std::min(h, y0 + red);
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(count.begin(), count.end(), 0);
    for (int y = y0; y < y1; y++) {
      const GColor *row = img[y];
      const unsigned char *mrow = mask[y];
      for (int x = 0; x < w; x++)
        if ((mrow[x] != 0) == keep) {
          const int sx = x / red;
          sum[3 * sx] += row[x].b;
          sum[3 * sx + 1] += row[x].g;
          sum[3 * sx + 2] += row[x].r;
          count[sx]++;
        }
    }
    unsigned char *hrow = (*hidden)[sy];
    for (int sx = 0; sx < sw; sx++)
      hrow[sx] = count[sx] == 0;
    for (int y = y0; y < y1; y++) {
      GColor *row = (*out)[y];
      const unsigned char *mrow = mask[y];
      for (int x = 0; x < w; x++) {
        const int sx = x / red, n = count[sx];
        if ((mrow[x] != 0) != keep && n) {
          row[x].b = (unsigned char)((sum[3 * sx] + n / 2) / n);
          row[x].g = (unsigned char)((sum[3 * sx + 1] + n / 2) / n);
          row[x].r = (unsigned char)((sum[3 * sx + 2] + n / 2) / n);
        }
      }
    }
  }
  return out;
}

// A layer of a compound page at reduction red: taken as it is when already
// reduced, else reduced from the full page size keeping the pixels whose mask
// value is keep. Sets hidden to the cells whose content does not matter.
GP<GPixmap> make_layer(const GPixmap &img, const GBitmap &mask, int &red, bool red_given,
                       bool keep, GP<GBitmap> &hidden, const char *what, const char *filename)
{
  const int W = mask.columns(), H = mask.rows();
  const int w = img.columns(), h = img.rows();
  hidden = 0;
  if (w == W && h == H) {
    if (red == 1) {
      // Full resolution: the pixels themselves are the cells.
      GP<GBitmap> inverse = new GBitmap(H, W);
      for (int y = 0; y < H; y++) {
        const unsigned char *m = mask[y];
        unsigned char *o = (*inverse)[y];
        for (int x = 0; x < W; x++)
          o[x] = (m[x] != 0) != keep;
      }
      hidden = inverse;
      return GP<GPixmap>(new GPixmap(img));
    }
    GP<GPixmap> filled = fill_cells(img, mask, red, keep, hidden);
    GP<GPixmap> out = new GPixmap;
    out->downsample(filled, red);
    return out;
  }
  const int r = reduction(W, H, w, h);
  if (r > 12 || (red_given && r != red))
    G_THROWF("The %s %s is %dx%d; a %dx%d page needs %dx%d (full size) or %dx%d (reduced by %d)",
             what, display_name(filename).c_str(), w, h, W, H, W, H, (W + red - 1) / red,
             (H + red - 1) / red, red);
  red = r;
  return GP<GPixmap>(new GPixmap(img));
}

void make_bilevel(Writer &w, const Image &img, const Options &o)
{
  put_info(w, img.width(), img.height(), o);
  put_anno(w, o);
  put_mask(w, *img.bm, o);
}

void make_photo(Writer &w, const Image &img, const Options &o)
{
  put_info(w, img.width(), img.height(), o);
  put_anno(w, o);
  if (img.kind == 'g') {
    IWBitmap iw(*img.bm);
    put_all_wavelet_chunks(w, "BG44", iw, o, describe("gray", img.width(), img.height()));
  } else {
    IWPixmap iw(*img.pm, 0, o.chroma);
    put_all_wavelet_chunks(w, "BG44", iw, o,
                           describe(o.chroma ? "color" : "gray", img.width(), img.height()));
  }
}

void make_iw44(Writer &w, const Image &img, const Options &o, std::string &kind)
{
  // A file of its own: the form with the magic.
  IFFByteStream &iff = w.stream();
  if (img.kind == 'g' || o.chroma == 0) {
    kind = "IW44 gray image (FORM:BM44)";
    iff.put_chunk("FORM:BM44", 1);
    IWBitmap iw(img.kind == 'g' ? *img.bm : *gray_of(*img.pm));
    put_all_wavelet_chunks(w, "BM44", iw, o, describe("gray", img.width(), img.height()));
  } else {
    kind = "IW44 color image (FORM:PM44)";
    iff.put_chunk("FORM:PM44", 1);
    IWPixmap iw(*img.pm, 0, o.chroma);
    put_all_wavelet_chunks(w, "PM44", iw, o, describe("color", img.width(), img.height()));
  }
  iff.close_chunk();
}

void make_compound(Writer &w, const char *in, const Options &o)
{
  const Image mask_img = read_image(o.mask.c_str());
  if (mask_img.kind != 'b')
    G_THROWF("The mask %s is not a PBM file", display_name(o.mask.c_str()).c_str());
  const GBitmap &mask = *mask_img.bm;
  const int W = mask.columns(), H = mask.rows();

  const char *bgname = o.background.empty() ? in : o.background.c_str();
  const Image bg_img = read_image(bgname);
  GP<GPixmap> bgsrc = as_pixmap(bg_img, bgname);
  int bgred = o.bgreduce;
  GP<GBitmap> bghidden;
  GP<GPixmap> bg = make_layer(*bgsrc, mask, bgred, o.bgreduce_given, false, bghidden,
                              "background", bgname);

  int fgred = o.fgreduce;
  GP<GPixmap> fg;
  GP<GBitmap> fghidden;
  const bool full_bg = (int)bgsrc->columns() == W && (int)bgsrc->rows() == H;
  if (o.fgcolor_given || (o.foreground.empty() && !full_bg)) {
    // One flat color; black when nothing else gives the colors.
    const int fw = (W + fgred - 1) / fgred, fh = (H + fgred - 1) / fgred;
    fg = new GPixmap(fh, fw, &o.fgcolor);
  } else if (!o.foreground.empty()) {
    const Image fg_img = read_image(o.foreground.c_str());
    GP<GPixmap> fgsrc = as_pixmap(fg_img, o.foreground.c_str());
    fg = make_layer(*fgsrc, mask, fgred, o.fgreduce_given, true, fghidden, "foreground",
                    o.foreground.c_str());
  } else {
    fg = make_layer(*bgsrc, mask, fgred, o.fgreduce_given, true, fghidden, "foreground", bgname);
  }

  put_info(w, W, H, o);
  put_anno(w, o);
  put_mask(w, mask, o);
  // The first background chunk, the foreground colors, then the rest of the
  // background, in the order a progressive viewer wants them.
  IWPixmap bgiw(*bg, bghidden, o.chroma);
  IWPixmap fgiw(*fg, fghidden, o.chroma);
  const std::vector<IWEncoderParms> parms = chunk_parms(o);
  bool more = true;
  const std::string bgwhat =
      describe(o.chroma ? "color" : "gray", bg->columns(), bg->rows()) +
      format(" background (reduced by %d)", bgred);
  put_wavelet_chunks(w, "BG44", bgiw, parms, 0, 1, more, bgwhat);
  IWEncoderParms fgparms;
  fgparms.max_slices = foreground_slices;
  w.open("FG44");
  fgiw.encode_chunk(w.stream(), fgparms);
  w.close(describe(o.chroma ? "color" : "gray", fg->columns(), fg->rows()) +
          format(" foreground (reduced by %d), %d slices", fgred, w.peek(1)));
  fgiw.close_codec();
  put_wavelet_chunks(w, "BG44", bgiw, parms, 1, parms.size(), more, bgwhat);
  bgiw.close_codec();
}

} // namespace

void encode_file(const char *in, MemoryByteStream &out, const Options &o,
                 std::vector<ChunkNote> &notes, std::string &kind)
{
  IFFByteStream iff(out);
  Writer w(iff, out, notes);
  if (!o.mask.empty()) {
    kind = "compound page";
    iff.put_chunk("FORM:LUMO", 1);
    make_compound(w, in, o);
    iff.close_chunk();
    return;
  }
  const Image img = read_image(in);
  if (o.iw44) {
    if (img.kind == 'b')
      G_THROWF("%s is a PBM file; -iw44 needs a PGM or PPM image", display_name(in).c_str());
    make_iw44(w, img, o, kind);
    return;
  }
  iff.put_chunk("FORM:LUMO", 1);
  if (img.kind == 'b') {
    kind = "bilevel page";
    make_bilevel(w, img, o);
  } else {
    kind = "photo page";
    make_photo(w, img, o);
  }
  iff.close_chunk();
}
