// The encoder of Lumo files: chunk by chunk through the library's JB2 and
// IW44 coders, with the layers of compound pages reduced around the mask.
#include "encoder/PageEncoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "core/Progress.h"
#include "io/IFFByteStream.h"
#include "codec/IWImage.h"
#include "codec/JB2Image.h"
#include "page/LumoImage.h"
#include "encoder/PageSeparator.h"
#include "encoder/BitmapComponents.h"
#include "encoder/ShapeMatcher.h"
#include "core/ThreadPool.h"

namespace {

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
std::vector<IWEncoderParms> chunk_parms(const PageEncoderOptions &o)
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
  Writer(MemoryByteStream &mem, std::vector<PageChunkNote> &notes)
      : iff(mem), mem(mem), notes(notes)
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
  long last_size() const { return notes.back().size; }
  // Byte i of the data of the chunk being written.
  int peek(int i)
  {
    unsigned char c = 0;
    mem.read_at(&c, 1, (int)start + i);
    return c;
  }
  IFFByteStream &stream() { return iff; }

private:
  IFFByteStream iff;
  MemoryByteStream &mem;
  std::vector<PageChunkNote> &notes;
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

void put_info(Writer &w, int width, int height, const PageEncoderOptions &o)
{
  LumoInfo info;
  info.width = width;
  info.height = height;
  info.version = o.version;
  info.dpi = o.dpi;
  info.gamma = o.gamma;
  w.open("INFO");
  info.encode(w.stream());
  w.close(format("page %dx%d, %d dpi", width, height, o.dpi));
}

void put_anno(Writer &w, const PageEncoderOptions &o)
{
  for (const std::string &text : o.annotations) {
    w.open("ANTa");
    w.stream().writall(text.data(), text.size());
    w.close("annotation");
  }
}

// The mask as an Sjbz body that readers at their default limits take: read
// back under them, and coded again with the work bounded as tightly as the
// page allows when the first coding does not fit.
// find gives the components of the page, for each coding.
std::vector<char> mask_body(const std::function<void(BitmapComponents &)> &find, int columns,
                            int rows, const PageEncoderOptions &o, ShapeStats &st)
{
  static const char work_message[] = "Mask data demands more work";
  for (const bool strict : {false, true}) {
    BitmapComponents found;
    find(found);
    GP<JB2Image> jimg =
        ShapeMatcher::make_shapes(std::move(found), columns, rows, o.refine, &st, strict);
    MemoryByteStream body;
    jimg->encode(body);
    std::vector<char> bytes(body.size());
    if (!bytes.empty())
      body.read_at(bytes.data(), bytes.size(), 0);
    JB2Image back;
    MemoryByteStream in(bytes.data(), bytes.size());
    try {
      back.decode(in);
      return bytes;
    } catch (const GException &exc) {
      // Only the work limit calls for another coding.
      if (exc.is_memory_error() || strncmp(exc.get_message(), work_message, strlen(work_message)))
        throw;
      if (strict)
        G_THROWF("The mask of this page cannot be coded within what decoders allow at their "
                 "default limits (%s)",
                 exc.get_message());
    }
  }
  return {};
}

void put_mask(Writer &w, const std::function<void(BitmapComponents &)> &find, int columns,
              int rows, const PageEncoderOptions &o)
{
  ShapeStats st;
  const std::vector<char> bytes = mask_body(find, columns, rows, o, st);
  w.open("Sjbz");
  w.stream().writall(bytes.data(), bytes.size());
  w.close(format("JB2 mask: %d blits, %d shapes (%d refined)", st.components, st.shapes,
                 st.refined));
}

void put_mask(Writer &w, const GBitmap &bm, const PageEncoderOptions &o)
{
  put_mask(w, [&](BitmapComponents &found) { found.find(bm); }, bm.columns(), bm.rows(), o);
}

// A wavelet coder with what it has sent, and a way to make a fresh coder of
// the same image for trials. A trial coder that coded the chunk sent takes
// the first one's place (iw), and is kept in own.
template <class IW> struct Layer {
  Layer(IW &iw, std::function<std::unique_ptr<IW>()> make) : iw(&iw), make(std::move(make)) {}
  IW *iw;
  std::unique_ptr<IW> own;
  std::function<std::unique_ptr<IW>()> make;
  std::vector<int> slices; // cumulative slices after each chunk sent
  long bytes = 0;          // chunk data sent
};

// The next chunk of l, coded into chunk by the criteria p, except that a
// byte target is met by whole slices and passed by at most 3 % (the coder
// checks the size before each slice, and one slice of fine detail can be a
// third of the file); returns what encode_chunk returned. The coder itself
// tries first: when its chunk is within the bound, that is the chunk.
// Else a fresh coder replays the chunks sent and tries one slice fewer,
// and so on; the one that fits takes the coder's place.
template <class IW> int fitted_chunk(Layer<IW> &l, const IWEncoderParms &p, std::vector<char> &chunk)
{
  // The chunk coded by c into chunk; encode_chunk's value.
  auto code = [&chunk](IW &c, const IWEncoderParms &q) {
    MemoryByteStream mem;
    const int more = c.encode_chunk(mem, q);
    chunk.resize(mem.size());
    if (!chunk.empty())
      mem.read_at(chunk.data(), chunk.size(), 0);
    return more;
  };
  int more = code(*l.iw, p);
  if (p.max_bytes <= 0)
    return more;
  const int done = l.slices.empty() ? 0 : l.slices.back();
  const long limit = p.max_bytes + p.max_bytes * 3L / 100;
  for (;;) {
    const int got = chunk.size() > 1 ? (unsigned char)chunk[1] : 0;
    if (got == 0 || l.bytes + (long)chunk.size() <= limit || got == 1)
      return more;
    IWEncoderParms q;
    q.max_slices = done + got - 1;
    std::unique_ptr<IW> t = l.make();
    MemoryByteStream sink;
    for (int n : l.slices) {
      IWEncoderParms r;
      r.max_slices = n;
      t->encode_chunk(sink, r);
    }
    more = code(*t, q);
    l.own = std::move(t);
    l.iw = l.own.get();
  }
}

// Sends the chunks first..last-1 of id while the coder has slices left; the
// first chunk of an image describes the image as what.
template <class IW>
void put_wavelet_chunks(Writer &w, const char *id, Layer<IW> &l,
                        const std::vector<IWEncoderParms> &parms, size_t first, size_t last,
                        bool &more, const std::string &what)
{
  for (size_t i = first; i < last && more; i++) {
    std::vector<char> chunk;
    more = fitted_chunk(l, parms[i], chunk) != 0;
    w.open(id);
    w.stream().writall(chunk.data(), chunk.size());
    // The chunk's header: serial number, then the slices it holds.
    const int serial = w.peek(0), slices = w.peek(1);
    w.close(serial ? format("part %d, %d slices", serial + 1, slices)
                   : what + format(", %d slices", slices));
    l.slices.push_back((l.slices.empty() ? 0 : l.slices.back()) + slices);
    l.bytes += w.last_size();
    Progress::point(double(i + 1 - first) / double(last - first));
  }
}

// All the chunks of one image, made by make, as the options ask.
template <class IW>
void put_image(Writer &w, const char *id, const PageEncoderOptions &o,
               const std::function<std::unique_ptr<IW>()> &make, const std::string &what)
{
  std::unique_ptr<IW> iw = make();
  Layer<IW> l(*iw, make);
  const std::vector<IWEncoderParms> parms = chunk_parms(o);
  bool more = true;
  put_wavelet_chunks(w, id, l, parms, 0, parms.size(), more, what);
  l.iw->close_codec();
}

// Rows [sy0, sy1) of the cells of fill_cells (its sizes in locals of
// their own).
void fill_cell_rows(const GPixmap &img, const GBitmap &mask, int red, bool keep, GPixmap &out,
                    GBitmap &hidden, int sy0, int sy1)
{
  const int w = img.columns(), h = img.rows(), sw = hidden.columns();
  std::vector<long> sum(3 * (size_t)sw);
  std::vector<int> count(sw);
  for (int sy = sy0; sy < sy1; sy++) {
    const int y0 = sy * red, y1 = std::min(h, y0 + red);
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(count.begin(), count.end(), 0);
    for (int y = y0; y < y1; y++) {
      const GColor *row = img[y];
      const unsigned char *mrow = mask[y];
      for (int sx = 0, x0 = 0; x0 < w; sx++, x0 += red)
        for (int x = x0; x < std::min(w, x0 + red); x++)
          if ((mrow[x] != 0) == keep) {
            sum[3 * sx] += row[x].b;
            sum[3 * sx + 1] += row[x].g;
            sum[3 * sx + 2] += row[x].r;
            count[sx]++;
          }
    }
    unsigned char *hrow = hidden[sy];
    for (int sx = 0; sx < sw; sx++)
      hrow[sx] = count[sx] == 0;
    for (int y = y0; y < y1; y++) {
      GColor *row = out[y];
      const unsigned char *mrow = mask[y];
      for (int sx = 0, x0 = 0; x0 < w; sx++, x0 += red) {
        const int n = count[sx];
        if (!n)
          continue;
        for (int x = x0; x < std::min(w, x0 + red); x++)
          if ((mrow[x] != 0) != keep) {
            row[x].b = (unsigned char)((sum[3 * sx] + n / 2) / n);
            row[x].g = (unsigned char)((sum[3 * sx + 1] + n / 2) / n);
            row[x].r = (unsigned char)((sum[3 * sx + 2] + n / 2) / n);
          }
      }
    }
  }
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
  GPixmap &o = *out;
  GBitmap &hid = *hidden;
  // Rows of cells are independent: bands of them on the threads.
  ThreadPool::shared().parallel_for(sh, std::max(1, (1 << 16) / std::max(1, w * red)),
                                    [&](int sy0, int sy1) { fill_cell_rows(img, mask, red, keep, o, hid, sy0, sy1); });
  return out;
}

// A layer of a compound page at reduction red: taken as it is when already
// reduced, else reduced from the full page size keeping the pixels whose mask
// value is keep. Sets hidden to the cells whose content does not matter.
GP<GPixmap> make_layer(const GPixmap &img, const GBitmap &mask, int &red, bool red_given,
                       bool keep, GP<GBitmap> &hidden, const char *what, const std::string &name)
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
  // On a small page several reductions give one size, and a reader takes
  // the smallest of them.
  if (red_given && r != red && r <= 12 && w == (W + red - 1) / red && h == (H + red - 1) / red)
    G_THROWF("The %s %s is %dx%d, which a %dx%d page takes as reduced by %d, not by %d", what,
             name.c_str(), w, h, W, H, r, red);
  if (r > 12 || (red_given && r != red))
    G_THROWF("The %s %s is %dx%d; a %dx%d page needs %dx%d (full size) or %dx%d (reduced by %d)",
             what, name.c_str(), w, h, W, H, W, H, (W + red - 1) / red, (H + red - 1) / red, red);
  red = r;
  return GP<GPixmap>(new GPixmap(img));
}

const char *color_kind(int chroma) { return chroma ? "color" : "gray"; }

// Slices fewer for a background with soft edges (see soft_edges): at full
// resolution, and at a reduction of 2 or more (with fewer there, the rims
// spread a gray over the paper next to the text).
const int soft_slices = 16, soft_slices_reduced = 6;

// The background chunks of a scanned page for a quality: three chunks, a
// progressive start and two refinements.
std::vector<int> quality_slices(int q)
{
  const int last = 40 + (q * 3 + 2) / 5;
  return {std::max(1, last - 20), std::max(2, last - 10), last};
}

std::string percent(const char *what, double fraction)
{
  char buf[100];
  snprintf(buf, sizeof buf, "%s %.2f%%", what, 100 * fraction);
  return buf;
}

// Writes one file of the form to out, made in memory first (nothing is
// written on a failure); fn adds the chunks.
template <class F>
void write_form(ByteStream &out, const char *form, std::vector<PageChunkNote> &notes, F fn)
{
  notes.clear();
  MemoryByteStream mem;
  {
    Writer w(mem, notes);
    w.stream().put_chunk(form, 1);
    fn(w);
    w.stream().close_chunk();
  }
  mem.seek(0);
  out.copy_from(mem);
}

// How alike two luminance planes of w x h look: the mean SSIM over windows
// of 8 x 8 (the structural similarity of luminance).
double ssim(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b, int w, int h)
{
  const double c1 = 6.5025, c2 = 58.5225; // (0.01 * 255)^2, (0.03 * 255)^2
  // Each window on the threads, by rows of windows; their sum in order.
  const int rows = h / 8, cols = w / 8;
  std::vector<double> each((size_t)rows * cols);
  ThreadPool::shared().parallel_for(rows, 8, [&](int r0, int r1) {
    for (int r = r0; r < r1; r++)
      for (int c = 0; c < cols; c++) {
        const int y0 = 8 * r, x0 = 8 * c;
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (int y = y0; y < y0 + 8; y++)
          for (int x = x0; x < x0 + 8; x++) {
            const double u = a[(size_t)y * w + x], v = b[(size_t)y * w + x];
            sa += u, sb += v, saa += u * u, sbb += v * v, sab += u * v;
          }
        const double ma = sa / 64, mb = sb / 64;
        const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cov = sab / 64 - ma * mb;
        each[(size_t)r * cols + c] =
            (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      }
  });
  double total = 0;
  for (double v : each)
    total += v;
  const int n = rows * cols;
  return n ? total / n : 1;
}

// The luminance of pm at half resolution (2 x 2 means), w x h of it.
std::vector<unsigned char> half_luminance(const GPixmap &pm, int w, int h)
{
  std::vector<unsigned char> out((size_t)w * h);
  const int pw = pm.columns(), ph = pm.rows();
  ThreadPool::shared().parallel_for(h, 64, [&](int y0, int y1) {
    for (int y = y0; y < y1; y++)
      for (int x = 0; x < w; x++) {
        int sum = 0, n = 0;
        for (int yy = 2 * y; yy < std::min(ph, 2 * y + 2); yy++)
          for (int xx = 2 * x; xx < std::min(pw, 2 * x + 2); xx++) {
            const GColor &c = pm[yy][xx];
            sum += c.r * 77 + c.g * 150 + c.b * 29, n++;
          }
        out[(size_t)y * w + x] = (unsigned char)(n ? (sum / n + 128) >> 8 : 0);
      }
  });
  return out;
}

// How faithful the page in data is to the scan, as decoded and rendered.
double fidelity(const GPixmap &scan, const std::vector<unsigned char> &scan_half, MemoryByteStream &data)
{
  const int w = (scan.columns() + 1) / 2, h = (scan.rows() + 1) / 2;
  std::vector<char> bytes(data.size());
  data.read_at(bytes.data(), bytes.size(), 0);
  StaticByteStream in(bytes.data(), bytes.size());
  LumoImage page;
  page.decode(in);
  GP<GPixmap> pm = page.get_pixmap(GRect(0, 0, (scan.columns() + 1) / 2, (scan.rows() + 1) / 2), 2);
  if (!pm)
    return 0;
  // The rendering at subsample 2 is of the page's own half size.
  std::vector<unsigned char> got((size_t)w * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const GColor &c = (*pm)[std::min(y, (int)pm->rows() - 1)][std::min(x, (int)pm->columns() - 1)];
      got[(size_t)y * w + x] = (unsigned char)((c.r * 77 + c.g * 150 + c.b * 29 + 128) >> 8);
    }
  return ssim(scan_half, got, w, h);
}

void copy_stream(MemoryByteStream &from, ByteStream &to)
{
  std::vector<char> bytes(from.size());
  from.read_at(bytes.data(), bytes.size(), 0);
  to.write(bytes.data(), bytes.size());
}


} // namespace

PageEncoder::PageEncoder(const PageEncoderOptions &options) : opts(options) {}

void PageEncoder::encode_scan(ByteStream &out, const GPixmap &page, char force)
{
  scan(out, page, 0, force, opts);
}

void PageEncoder::encode_scan(ByteStream &out, const GBitmap &gray, char force)
{
  PageEncoderOptions o = opts;
  o.chroma = 0;
  scan(out, GPixmap(gray), &gray, force, o);
}

void PageEncoder::scan(ByteStream &out, const GPixmap &page, const GBitmap *gray, char force,
                       PageEncoderOptions opts)
{
  const bool explicit_chunks = !opts.slices.empty() || !opts.bytes.empty() || !opts.decibels.empty();
  std::vector<std::string> lines;
  {
    if (force == 'p') {
      lines.push_back("photo page: forced by -photo");
      if (opts.quality_given && !explicit_chunks)
        opts.slices = quality_slices(opts.quality);
      if (gray)
        photo(out, *gray, opts);
      else
        photo(out, page, opts);
    } else {
      // The background keeps about 150 dpi whatever the scan's resolution,
      // unless the caller chose its reduction.
      const int bgred = opts.bgreduce_given ? opts.bgreduce : PageSeparator::background_reduction(opts.dpi);
      PageSeparator sep(opts.dpi, bgred, opts.fgreduce);
      sep.choose_fgreduce(!opts.fgreduce_given);
      // Only a compound page codes the layers.
      sep.layers_without_text(force == 'c');
      {
        // The analysis takes about as long as the coding of a compound page.
        Progress::Span analysis(0, 0.4);
        sep.separate(page);
      }
      Progress::Span coding(0.4, 1);
      const SeparationStats &s = sep.stats();
      const bool compound = force == 'c' || sep.has_text();
      lines.push_back(std::string(compound ? "compound page: " : "photo page: ") +
                      (force == 'c' ? "forced by -compound; " : "") + sep.reason());
      lines.push_back(format("mask: %d of %d ink components kept; dropped: %d specks, ",
                             s.kept, s.components, s.specks) +
                      format("%d in pictures, %d solid areas; ", s.in_pictures, s.solid) +
                      percent("coverage", s.coverage));
      lines.push_back(format("background: %d picture regions, ", s.picture_regions) +
                      percent("area", s.picture_area) +
                      (s.inks == 1 ? "; one ink color" : s.inks ? format("; %d ink colors", s.inks) : "") +
                      (compound && s.soft_edges ? "; soft edges" : ""));
      if (!explicit_chunks)
        // Paper, boxes and bars need as many slices as pictures: with fewer,
        // their colors come out a few levels off (a greenish or bluish
        // tint over the whole page).
        opts.slices = quality_slices(opts.quality);
      if (compound && s.soft_edges && !explicit_chunks)
        // The rims of the strokes are the background's: with the slices of
        // its quality it would take about twice the bytes.
        for (int &n : opts.slices)
          n = std::max(1, n - (bgred == 1 ? soft_slices : soft_slices_reduced));
      if (compound) {
        // Ink colors need little detail: fewer slices at lower qualities.
        opts.foreground_slices = 60 + opts.quality * 2 / 5;
        if (s.inks == 1) {
          // One flat color costs nothing and shows no blotches.
          const GColor c = sep.ink;
          sep.fg = new GPixmap(sep.fg->rows(), sep.fg->columns(), &c);
          sep.fghidden = 0;
        }
        if (force == 'c' || s.picture_area < 0.2 || explicit_chunks) {
          layers(out, *sep.mask, *sep.bg, sep.bghidden, bgred, *sep.fg, sep.fghidden,
                 sep.fg_reduction(), opts);
        } else {
          // Pictures take much of the page: the compound page is kept only
          // where it looks at least as good as a photo page of its bytes.
          MemoryByteStream as_compound, as_photo;
          layers(as_compound, *sep.mask, *sep.bg, sep.bghidden, bgred, *sep.fg,
                 sep.fghidden, sep.fg_reduction(), opts);
          const std::vector<PageChunkNote> compound_notes = chunk_notes;
          const int bytes = as_compound.size();
          PageEncoderOptions trial = opts;
          trial.slices.clear();
          trial.bytes = {bytes / 3, bytes * 2 / 3, bytes - 64};
          // The compound page measured while the photo page is made.
          const int w = (page.columns() + 1) / 2, h = (page.rows() + 1) / 2;
          std::vector<unsigned char> half;
          double fc = 0;
          ThreadPool::Task measure = ThreadPool::shared().post([&] {
            half = half_luminance(page, w, h);
            fc = fidelity(page, half, as_compound);
          });
          if (gray)
            photo(as_photo, *gray, trial);
          else
            photo(as_photo, page, trial);
          measure.wait();
          const double fp = fidelity(page, half, as_photo);
          const bool photo = fp > fc + 0.01;
          char buf[160];
          snprintf(buf, sizeof buf, "measured (SSIM of luminance): compound page %.3f, photo page %.3f of %d bytes",
                   fc, fp, as_photo.size());
          lines.push_back(buf);
          if (photo) {
            lines[0] = "photo page: looks better than the compound page; " + sep.reason();
            copy_stream(as_photo, out);
          } else {
            chunk_notes = compound_notes;
            file_kind = "compound page";
            copy_stream(as_compound, out);
          }
        }
      } else {
        if (!opts.quality_given && !explicit_chunks)
          opts.slices.clear(); // today's photo settings
        if (gray)
          photo(out, *gray, opts);
        else
          photo(out, page, opts);
      }
    }
  }
  analysis_lines = lines;
}

void PageEncoder::start(const char *kind)
{
  file_kind = kind;
  analysis_lines.clear();
}

void PageEncoder::encode_bilevel(ByteStream &out, const GBitmap &page)
{
  start("bilevel page");
  write_form(out, "FORM:LUMO", chunk_notes, [&](Writer &w) {
    put_info(w, page.columns(), page.rows(), opts);
    put_anno(w, opts);
    put_mask(w, page, opts);
  });
}

void PageEncoder::encode_bilevel_pbm(ByteStream &out, const unsigned char *rows, int columns,
                                     int nrows)
{
  start("bilevel page");
  write_form(out, "FORM:LUMO", chunk_notes, [&](Writer &w) {
    put_info(w, columns, nrows, opts);
    put_anno(w, opts);
    put_mask(
        w,
        [&](BitmapComponents &found) { found.find(rows, ((size_t)columns + 7) / 8, columns, nrows); },
        columns, nrows, opts);
  });
}

void PageEncoder::encode_photo(ByteStream &out, const GPixmap &image)
{
  photo(out, image, opts);
}

void PageEncoder::encode_photo(ByteStream &out, const GBitmap &gray)
{
  photo(out, gray, opts);
}

void PageEncoder::photo(ByteStream &out, const GPixmap &image, const PageEncoderOptions &opts)
{
  start("photo page");
  write_form(out, "FORM:LUMO", chunk_notes, [&](Writer &w) {
    put_info(w, image.columns(), image.rows(), opts);
    put_anno(w, opts);
    put_image<IWPixmap>(w, "BG44", opts,
                        [&] { return std::make_unique<IWPixmap>(image, nullptr, opts.chroma); },
                        describe(color_kind(opts.chroma), image.columns(), image.rows()));
  });
}

void PageEncoder::photo(ByteStream &out, const GBitmap &gray, const PageEncoderOptions &opts)
{
  start("photo page");
  write_form(out, "FORM:LUMO", chunk_notes, [&](Writer &w) {
    put_info(w, gray.columns(), gray.rows(), opts);
    put_anno(w, opts);
    put_image<IWBitmap>(w, "BG44", opts, [&] { return std::make_unique<IWBitmap>(gray); },
                        describe("gray", gray.columns(), gray.rows()));
  });
}

void PageEncoder::encode_iw44(ByteStream &out, const GPixmap &image)
{
  if (opts.chroma == 0) {
    encode_iw44(out, *gray_of(image));
    return;
  }
  start("IW44 color image (FORM:PM44)");
  write_form(out, "FORM:PM44", chunk_notes, [&](Writer &w) {
    put_image<IWPixmap>(w, "PM44", opts,
                        [&] { return std::make_unique<IWPixmap>(image, nullptr, opts.chroma); },
                        describe("color", image.columns(), image.rows()));
  });
}

void PageEncoder::encode_iw44(ByteStream &out, const GBitmap &gray)
{
  start("IW44 gray image (FORM:BM44)");
  write_form(out, "FORM:BM44", chunk_notes, [&](Writer &w) {
    put_image<IWBitmap>(w, "BM44", opts, [&] { return std::make_unique<IWBitmap>(gray); },
                        describe("gray", gray.columns(), gray.rows()));
  });
}

void PageEncoder::encode_compound(ByteStream &out, const GBitmap &mask, const GPixmap &background,
                                  const GPixmap *foreground)
{
  const int W = mask.columns(), H = mask.rows();
  int bgred = opts.bgreduce;
  GP<GBitmap> bghidden;
  GP<GPixmap> bg = make_layer(background, mask, bgred, opts.bgreduce_given, false, bghidden,
                              "background", opts.background_name);
  int fgred = opts.fgreduce;
  GP<GPixmap> fg;
  GP<GBitmap> fghidden;
  const bool full_bg = (int)background.columns() == W && (int)background.rows() == H;
  if (opts.fgcolor_given || (!foreground && !full_bg)) {
    // One flat color; black when nothing else gives the colors.
    const int fw = (W + fgred - 1) / fgred, fh = (H + fgred - 1) / fgred;
    fg = new GPixmap(fh, fw, &opts.fgcolor);
  } else {
    fg = make_layer(foreground ? *foreground : background, mask, fgred, opts.fgreduce_given, true,
                    fghidden, "foreground",
                    foreground ? opts.foreground_name : opts.background_name);
  }
  encode_layers(out, mask, *bg, bghidden, bgred, *fg, fghidden, fgred);
}

void PageEncoder::encode_layers(ByteStream &out, const GBitmap &mask, const GPixmap &bg,
                                const GBitmap *bghidden, int bgred, const GPixmap &fg,
                                const GBitmap *fghidden, int fgred)
{
  layers(out, mask, bg, bghidden, bgred, fg, fghidden, fgred, opts);
}

void PageEncoder::layers(ByteStream &out, const GBitmap &mask, const GPixmap &bg,
                         const GBitmap *bghidden, int bgred, const GPixmap &fg,
                         const GBitmap *fghidden, int fgred, const PageEncoderOptions &opts)
{
  start("compound page");
  write_form(out, "FORM:LUMO", chunk_notes, [&](Writer &w) {
    put_info(w, mask.columns(), mask.rows(), opts);
    put_anno(w, opts);
    {
      Progress::Span shapes(0, 0.4);
      put_mask(w, mask, opts);
    }
    // The first background chunk, the foreground colors, then the rest of
    // the background, in the order a progressive viewer wants them.
    IWPixmap bgiw(bg, bghidden, opts.chroma);
    IWPixmap fgiw(fg, fghidden, opts.chroma);
    const std::vector<IWEncoderParms> parms = chunk_parms(opts);
    bool more = true;
    const std::string bgwhat = describe(color_kind(opts.chroma), bg.columns(), bg.rows()) +
                               format(" background (reduced by %d)", bgred);
    Layer<IWPixmap> l(bgiw, [&] { return std::make_unique<IWPixmap>(bg, bghidden, opts.chroma); });
    {
      Progress::Span first(0.4, 0.6);
      put_wavelet_chunks(w, "BG44", l, parms, 0, 1, more, bgwhat);
    }
    Progress::point(0.6);
    IWEncoderParms fgparms;
    fgparms.max_slices = opts.foreground_slices;
    w.open("FG44");
    fgiw.encode_chunk(w.stream(), fgparms);
    w.close(describe(color_kind(opts.chroma), fg.columns(), fg.rows()) +
            format(" foreground (reduced by %d), %d slices", fgred, w.peek(1)));
    fgiw.close_codec();
    Progress::point(0.7);
    Progress::Span rest(0.7, 1);
    put_wavelet_chunks(w, "BG44", l, parms, 1, parms.size(), more, bgwhat);
    l.iw->close_codec();
  });
}
