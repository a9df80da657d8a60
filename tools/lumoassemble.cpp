// lumoassemble: makes Lumo pages (bilevel, photo, compound) and stand-alone
// IW44 files from Netpbm images with the library's encoders.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"
#include "GPixmap.h"
#include "GRect.h"
#include "IFFByteStream.h"
#include "IWImage.h"
#include "JB2Image.h"
#include "LumoImage.h"

namespace {

const char usage_text[] =
    "Usage: lumoassemble MODE ARGS [options]\n"
    "\n"
    "Modes:\n"
    "  bilevel  IN.pbm OUT      page with a JB2 mask\n"
    "  photo    IN.ppm|pgm OUT  page with an IW44 background at full resolution\n"
    "  compound IN.ppm OUT      page with mask, background and foreground colors\n"
    "  pm44     IN.ppm|pgm OUT  stand-alone color IW44 file (FORM:PM44)\n"
    "  bm44     IN.pgm|ppm OUT  stand-alone gray IW44 file (FORM:BM44)\n"
    "  synth    WxH OUT.ppm OUT.pbm  synthetic document image and its text mask\n"
    "\n"
    "Options:\n"
    "  --dpi N          page resolution (default 300)\n"
    "  --gamma G        page gamma (default 2.2)\n"
    "  --version V      page format version (default 21)\n"
    "  --anno TEXT      adds an ANTa chunk with TEXT after INFO (repeatable)\n"
    "  --unknown ID     adds a chunk with identifier ID at the end (repeatable)\n"
    "  --slices A,B,..  cumulative slice counts of the IW44 chunks (default 74,89,99)\n"
    "  --mask M.pbm     compound: the mask (default: pixels darker than --threshold)\n"
    "  --threshold T    compound: luminance threshold of the default mask (default 128)\n"
    "  --bg-red N       compound: background reduction 1..12 (default 3)\n"
    "  --fg-red N       compound: foreground reduction 1..12 (default 12)\n"
    "  --fg-slices N    compound: slices of the foreground chunk (default 100)\n"
    "  --chroma MODE    none, half, normal or full (default normal)\n"
    "  --seed N         synth: random seed (default 1)\n"
    "  --photo          synth: a picture without text (the mask stays white)\n";

[[noreturn]] void usage()
{
  fputs(usage_text, stderr);
  exit(1);
}

struct Options {
  int dpi = 300;
  double gamma = 2.2;
  int version = 21;
  std::vector<std::string> annos;
  std::vector<std::string> unknowns;
  std::vector<int> slices = {74, 89, 99};
  std::string mask;
  int threshold = 128;
  int bg_red = 3;
  int fg_red = 12;
  int fg_slices = 100;
  int chroma = IWPixmap::CHROMA_NORMAL;
  unsigned seed = 1;
  bool photo = false;
};

int to_int(const char *s, int lo, int hi, const char *what)
{
  char *end;
  long v = strtol(s, &end, 10);
  if (end == s || *end || v < lo || v > hi)
    G_THROWF("Illegal value for %s: '%s'", what, s);
  return (int)v;
}

// ---- Netpbm input

// Reads a PPM, PGM or PBM file; a gray or bilevel file is returned as a
// bitmap in bm, a color one as a pixmap in pm.
void read_pnm(const char *name, GP<GPixmap> &pm, GP<GBitmap> &bm)
{
  char magic[2] = {0, 0};
  {
    StdioByteStream probe(name, "rb");
    probe.read_fully(magic, 2);
  }
  StdioByteStream in(name, "rb");
  if (magic[0] == 'P' && (magic[1] == '3' || magic[1] == '6'))
    pm = new GPixmap(in);
  else
    bm = new GBitmap(in);
}

GP<GPixmap> read_pixmap(const char *name)
{
  GP<GPixmap> pm;
  GP<GBitmap> bm;
  read_pnm(name, pm, bm);
  if (!pm)
    pm = new GPixmap(*bm);
  return pm;
}

// A bilevel view of a bitmap: 1 where the pixel is darker than mid-gray.
GP<GBitmap> read_bilevel(const char *name)
{
  GP<GPixmap> pm;
  GP<GBitmap> bm;
  read_pnm(name, pm, bm);
  if (pm)
    G_THROWF("'%s' is a color image; a PBM or PGM file is expected", name);
  if (bm->gray_count() > 2)
    bm->threshold_grays((bm->gray_count() - 1) / 2);
  return bm;
}

int luminance(const GColor &p) { return (77 * p.r + 150 * p.g + 29 * p.b) >> 8; }

// ---- JB2 mask from a bilevel bitmap

// Every 8-connected black component becomes a shape cropped to its box;
// components with identical pixels share one shape. Blits follow reading
// order (top line first, left to right).
GP<JB2Image> make_jb2(const GBitmap &src)
{
  const int w = src.columns(), h = src.rows();
  GP<JB2Image> jimg = new JB2Image;
  jimg->set_size(w, h);
  std::vector<int> label((size_t)w * h, 0);
  auto black = [&](int x, int y) { return src[y][x] != 0; };
  struct Comp {
    GRect box;
    int id;
  };
  std::vector<Comp> comps;
  std::vector<std::pair<int, int>> stack;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      if (!black(x, y) || label[(size_t)y * w + x])
        continue;
      const int id = (int)comps.size() + 1;
      GRect box(x, y, 1, 1);
      label[(size_t)y * w + x] = id;
      stack.push_back({x, y});
      while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        box.xmin = std::min(box.xmin, cx);
        box.xmax = std::max(box.xmax, cx + 1);
        box.ymin = std::min(box.ymin, cy);
        box.ymax = std::max(box.ymax, cy + 1);
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            const int nx = cx + dx, ny = cy + dy;
            if (nx < 0 || ny < 0 || nx >= w || ny >= h)
              continue;
            int &l = label[(size_t)ny * w + nx];
            if (!l && black(nx, ny)) {
              l = id;
              stack.push_back({nx, ny});
            }
          }
      }
      comps.push_back({box, id});
    }
  std::sort(comps.begin(), comps.end(), [](const Comp &a, const Comp &b) {
    if (a.box.ymax != b.box.ymax)
      return a.box.ymax > b.box.ymax;
    return a.box.xmin < b.box.xmin;
  });
  std::unordered_map<std::string, int> shapes;
  for (const Comp &c : comps) {
    const int cw = c.box.width(), ch = c.box.height();
    std::string key((const char *)&cw, sizeof(cw));
    key.append((const char *)&ch, sizeof(ch));
    GP<GBitmap> bm = new GBitmap(ch, cw);
    for (int y = 0; y < ch; y++) {
      unsigned char *row = (*bm)[y];
      const int *lrow = &label[(size_t)(y + c.box.ymin) * w + c.box.xmin];
      for (int x = 0; x < cw; x++)
        row[x] = lrow[x] == c.id;
      key.append((const char *)row, cw);
    }
    auto found = shapes.find(key);
    int index;
    if (found != shapes.end()) {
      index = found->second;
    } else {
      JB2Shape shape;
      shape.parent = -1;
      shape.bitmap = bm;
      index = jimg->append_shape(shape);
      shapes.emplace(key, index);
    }
    JB2Blit blit;
    blit.left = (unsigned short)c.box.xmin;
    blit.bottom = (unsigned short)c.box.ymin;
    blit.shape_index = index;
    jimg->append_blit(blit);
  }
  return jimg;
}

// ---- Chunk writers

void put_info(IFFByteStream &iff, int w, int h, const Options &o)
{
  LumoInfo info;
  info.width = w;
  info.height = h;
  info.dpi = o.dpi;
  info.gamma = o.gamma;
  info.version = o.version;
  iff.put_chunk("INFO");
  info.encode(iff);
  iff.close_chunk();
}

void put_annos(IFFByteStream &iff, const Options &o)
{
  for (const std::string &a : o.annos) {
    iff.put_chunk("ANTa");
    iff.writall(a.data(), a.size());
    iff.close_chunk();
  }
}

void put_unknowns(IFFByteStream &iff, const Options &o)
{
  for (const std::string &id : o.unknowns) {
    if (id.size() != 4 || IFFByteStream::classify_id(id.c_str()) != 0)
      G_THROWF("Illegal chunk identifier '%s'", id.c_str());
    iff.put_chunk(id.c_str());
    iff.writall("not a layer", 11);
    iff.close_chunk();
  }
}

void put_jb2(IFFByteStream &iff, JB2Image &jimg)
{
  iff.put_chunk("Sjbz");
  jimg.encode(iff);
  iff.close_chunk();
}

// One chunk per cumulative slice count, until the coder has nothing more.
void put_iw44_chunks(IFFByteStream &iff, const char *id, IWPixmap &iw,
                     const std::vector<int> &slices)
{
  for (int s : slices) {
    IWEncoderParms parms;
    parms.max_slices = s;
    iff.put_chunk(id);
    int more = iw.encode_chunk(iff, parms);
    iff.close_chunk();
    if (!more)
      break;
  }
  iw.close_codec();
}

// ---- Page makers

void make_bilevel(const char *in, const char *out, const Options &o)
{
  GP<GBitmap> bm = read_bilevel(in);
  GP<JB2Image> jimg = make_jb2(*bm);
  StdioByteStream file(out, "wb");
  IFFByteStream iff(file);
  iff.put_chunk("FORM:LUMO", 1);
  put_info(iff, bm->columns(), bm->rows(), o);
  put_annos(iff, o);
  put_jb2(iff, *jimg);
  put_unknowns(iff, o);
}

void make_photo(const char *in, const char *out, const Options &o)
{
  GP<GPixmap> pm;
  GP<GBitmap> bm;
  read_pnm(in, pm, bm);
  int mode = o.chroma;
  if (!pm) {
    pm = new GPixmap(*bm);
    mode = IWPixmap::CHROMA_NONE;
  }
  IWPixmap iw(*pm, 0, mode);
  StdioByteStream file(out, "wb");
  IFFByteStream iff(file);
  iff.put_chunk("FORM:LUMO", 1);
  put_info(iff, pm->columns(), pm->rows(), o);
  put_annos(iff, o);
  put_iw44_chunks(iff, "BG44", iw, o.slices);
  put_unknowns(iff, o);
}

// Averages the pixels of each red x red cell that are (fg) or are not (bg)
// under the mask; cells without such pixels are marked in hidden.
GP<GPixmap> separate(const GPixmap &img, const GBitmap &mask, int red, bool fg, GP<GBitmap> &hidden)
{
  const int w = img.columns(), h = img.rows();
  const int sw = (w + red - 1) / red, sh = (h + red - 1) / red;
  GP<GPixmap> out = new GPixmap(sh, sw);
  hidden = new GBitmap(sh, sw);
  std::vector<long> sum(3 * (size_t)sw);
  std::vector<int> count(sw);
  for (int sy = 0; sy < sh; sy++) {
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(count.begin(), count.end(), 0);
    for (int y = sy * red; y < std::min(h, sy * red + red); y++) {
      const GColor *row = img[y];
      const unsigned char *mrow = mask[y];
      for (int x = 0; x < w; x++)
        if ((mrow[x] != 0) == fg) {
          const int sx = x / red;
          sum[3 * sx] += row[x].b;
          sum[3 * sx + 1] += row[x].g;
          sum[3 * sx + 2] += row[x].r;
          count[sx]++;
        }
    }
    GColor *orow = (*out)[sy];
    unsigned char *hrow = (*hidden)[sy];
    for (int sx = 0; sx < sw; sx++) {
      const int n = count[sx];
      if (n) {
        orow[sx].b = (unsigned char)((sum[3 * sx] + n / 2) / n);
        orow[sx].g = (unsigned char)((sum[3 * sx + 1] + n / 2) / n);
        orow[sx].r = (unsigned char)((sum[3 * sx + 2] + n / 2) / n);
      } else {
        orow[sx] = fg ? GColor::BLACK : GColor::WHITE;
        hrow[sx] = 1;
      }
    }
  }
  return out;
}

void make_compound(const char *in, const char *out, const Options &o)
{
  GP<GPixmap> img = read_pixmap(in);
  const int w = img->columns(), h = img->rows();
  GP<GBitmap> mask;
  if (!o.mask.empty()) {
    mask = read_bilevel(o.mask.c_str());
    if ((int)mask->columns() != w || (int)mask->rows() != h)
      G_THROWF("The mask is %dx%d, the image %dx%d", mask->columns(), mask->rows(), w, h);
  } else {
    mask = new GBitmap(h, w);
    for (int y = 0; y < h; y++) {
      const GColor *row = (*img)[y];
      unsigned char *mrow = (*mask)[y];
      for (int x = 0; x < w; x++)
        mrow[x] = luminance(row[x]) < o.threshold;
    }
  }
  GP<JB2Image> jimg = make_jb2(*mask);
  GP<GBitmap> bghidden, fghidden;
  GP<GPixmap> bg = separate(*img, *mask, o.bg_red, false, bghidden);
  GP<GPixmap> fg = separate(*img, *mask, o.fg_red, true, fghidden);
  IWPixmap bgiw(*bg, bghidden, o.chroma);
  IWPixmap fgiw(*fg, fghidden, o.chroma);

  StdioByteStream file(out, "wb");
  IFFByteStream iff(file);
  iff.put_chunk("FORM:LUMO", 1);
  put_info(iff, w, h, o);
  put_annos(iff, o);
  put_jb2(iff, *jimg);
  // The first background chunk, the foreground, then the refinements of the
  // background, in the order a progressive viewer wants them.
  size_t next = 0;
  bool more = true;
  auto put_bg = [&]() {
    IWEncoderParms p;
    p.max_slices = o.slices[next++];
    iff.put_chunk("BG44");
    more = bgiw.encode_chunk(iff, p) != 0;
    iff.close_chunk();
  };
  put_bg();
  iff.put_chunk("FG44");
  IWEncoderParms parms;
  parms.max_slices = o.fg_slices;
  fgiw.encode_chunk(iff, parms);
  iff.close_chunk();
  fgiw.close_codec();
  while (more && next < o.slices.size())
    put_bg();
  bgiw.close_codec();
  put_unknowns(iff, o);
}

void make_iw44(const char *in, const char *out, const Options &o, bool color)
{
  GP<GPixmap> pm;
  GP<GBitmap> bm;
  read_pnm(in, pm, bm);
  std::vector<IWEncoderParms> parms(o.slices.size());
  for (size_t i = 0; i < o.slices.size(); i++)
    parms[i].max_slices = o.slices[i];
  StdioByteStream file(out, "wb");
  IFFByteStream iff(file);
  if (color) {
    if (!pm)
      pm = new GPixmap(*bm);
    IWPixmap iw(*pm, 0, o.chroma);
    iw.encode_iff(iff, (int)parms.size(), parms.data());
  } else {
    if (pm) {
      bm = new GBitmap(pm->rows(), pm->columns());
      for (unsigned y = 0; y < pm->rows(); y++)
        for (unsigned x = 0; x < pm->columns(); x++)
          (*bm)[y][x] = (unsigned char)(255 - luminance((*pm)[y][x]));
      bm->set_grays(256);
    }
    IWBitmap iw(*bm);
    iw.encode_iff(iff, (int)parms.size(), parms.data());
  }
}

// ---- Synthetic pages

// A document-like color image: a soft background, a picture panel and
// lines of colored glyphs drawn from a small alphabet (so that shapes repeat);
// the mask marks the glyph pixels.
void make_synth(const char *size, const char *out_ppm, const char *out_pbm, const Options &o)
{
  int w, h;
  char x;
  if (sscanf(size, "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 1 || h < 1 || w > 65535 ||
      h > 65535)
    G_THROWF("Illegal size '%s'", size);
  std::mt19937 rng(o.seed);
  GP<GPixmap> img = new GPixmap(h, w);
  GP<GBitmap> mask = new GBitmap(h, w);
  const double fx = 6.2831853 / w, fy = 6.2831853 / h;
  for (int y = 0; y < h; y++) {
    GColor *row = (*img)[y];
    for (int xx = 0; xx < w; xx++) {
      row[xx].r = (unsigned char)(230 + 20 * std::sin(xx * fx));
      row[xx].g = (unsigned char)(225 + 25 * std::cos(y * fy));
      row[xx].b = (unsigned char)(215 + 30 * std::sin((xx + y) * fx * 0.5));
    }
  }
  // The picture panel: smooth color waves.
  const int px0 = w / 10, px1 = o.photo ? w - w / 10 : w / 2;
  const int py0 = o.photo ? h / 10 : h / 2, py1 = h - h / 10;
  for (int y = py0; y < py1; y++) {
    GColor *row = (*img)[y];
    for (int xx = px0; xx < px1; xx++) {
      const double u = (xx - px0) * 12.0 / w, v = (y - py0) * 12.0 / h;
      row[xx].r = (unsigned char)(128 + 120 * std::sin(u + 0.7 * v));
      row[xx].g = (unsigned char)(128 + 110 * std::sin(1.3 * u - v + 1.0));
      row[xx].b = (unsigned char)(128 + 100 * std::cos(0.5 * u + 1.7 * v));
    }
  }
  if (!o.photo) {
    // An alphabet of 48 glyphs, each a few random strokes.
    const int gh = std::max(6, w / 120), gw = std::max(4, gh * 2 / 3);
    std::vector<std::vector<unsigned char>> glyphs(48);
    std::uniform_int_distribution<int> gx(0, gw - 1), gy(0, gh - 1);
    const int pen = std::max(1, gh / 8);
    for (auto &g : glyphs) {
      g.assign((size_t)gw * gh, 0);
      for (int s = 0; s < 3; s++) {
        int x0 = gx(rng), y0 = gy(rng), x1 = gx(rng), y1 = gy(rng);
        for (int t = 0; t <= 32; t++) {
          const int cx = x0 + (x1 - x0) * t / 32, cy = y0 + (y1 - y0) * t / 32;
          for (int dy = 0; dy < pen; dy++)
            for (int dx = 0; dx < pen; dx++)
              if (cx + dx < gw && cy + dy < gh)
                g[(size_t)(cy + dy) * gw + cx + dx] = 1;
        }
      }
    }
    static const GColor inks[] = {{20, 20, 20}, {120, 30, 10}, {10, 10, 160}, {30, 110, 20}};
    std::uniform_int_distribution<int> pick(0, 47), ink(0, 3), wordlen(2, 9);
    const int line_step = gh * 2;
    GColor color = inks[0];
    int line = 0;
    for (int top = h - h / 20; top - gh >= h / 20; top -= line_step, line++) {
      // One ink per paragraph of six lines.
      if (line % 6 == 0)
        color = inks[ink(rng)];
      int xx = w / 12;
      const bool in_panel_rows = top > py0 && top - gh < py1;
      while (xx + gw < w - w / 12) {
        const int n = wordlen(rng);
        for (int i = 0; i < n && xx + gw < w - w / 12; i++, xx += gw + pen) {
          if (in_panel_rows && xx + gw > px0 && xx < px1)
            continue;
          const auto &g = glyphs[pick(rng)];
          for (int y = 0; y < gh; y++)
            for (int c = 0; c < gw; c++)
              if (g[(size_t)y * gw + c]) {
                const int yy = top - 1 - y;
                (*img)[yy][xx + c] = color;
                (*mask)[yy][xx + c] = 1;
              }
        }
        xx += gw;
      }
    }
  }
  {
    StdioByteStream out(out_ppm, "wb");
    img->save_ppm(out, 1);
  }
  StdioByteStream out(out_pbm, "wb");
  mask->save_pbm(out, 1);
}

} // namespace

int main(int argc, char **argv)
{
  try {
    if (argc < 2)
      usage();
    const std::string mode = argv[1];
    std::vector<const char *> args;
    Options o;
    for (int i = 2; i < argc; i++) {
      const std::string a = argv[i];
      auto value = [&]() -> const char * {
        if (i + 1 >= argc)
          G_THROWF("No argument for option '%s'", a.c_str());
        return argv[++i];
      };
      if (a == "--dpi")
        o.dpi = to_int(value(), 1, 65535, "--dpi");
      else if (a == "--gamma")
        o.gamma = atof(value());
      else if (a == "--version")
        o.version = to_int(value(), 0, 65535, "--version");
      else if (a == "--anno")
        o.annos.push_back(value());
      else if (a == "--unknown")
        o.unknowns.push_back(value());
      else if (a == "--slices") {
        o.slices.clear();
        std::string list = value();
        size_t pos = 0;
        while (pos <= list.size()) {
          size_t end = std::min(list.find(',', pos), list.size());
          o.slices.push_back(to_int(list.substr(pos, end - pos).c_str(), 1, 10000, "--slices"));
          pos = end + 1;
        }
      } else if (a == "--mask")
        o.mask = value();
      else if (a == "--threshold")
        o.threshold = to_int(value(), 0, 256, "--threshold");
      else if (a == "--bg-red")
        o.bg_red = to_int(value(), 1, 12, "--bg-red");
      else if (a == "--fg-red")
        o.fg_red = to_int(value(), 1, 12, "--fg-red");
      else if (a == "--fg-slices")
        o.fg_slices = to_int(value(), 1, 10000, "--fg-slices");
      else if (a == "--chroma") {
        const std::string c = value();
        if (c == "none")
          o.chroma = IWPixmap::CHROMA_NONE;
        else if (c == "half")
          o.chroma = IWPixmap::CHROMA_HALF;
        else if (c == "normal")
          o.chroma = IWPixmap::CHROMA_NORMAL;
        else if (c == "full")
          o.chroma = IWPixmap::CHROMA_FULL;
        else
          usage();
      } else if (a == "--seed")
        o.seed = (unsigned)to_int(value(), 0, 0x7fffffff, "--seed");
      else if (a == "--photo")
        o.photo = true;
      else if (a.size() > 1 && a[0] == '-' && a[1] == '-')
        usage();
      else
        args.push_back(argv[i]);
    }
    if (mode == "synth") {
      if (args.size() != 3)
        usage();
      make_synth(args[0], args[1], args[2], o);
      return 0;
    }
    if (args.size() != 2)
      usage();
    if (mode == "bilevel")
      make_bilevel(args[0], args[1], o);
    else if (mode == "photo")
      make_photo(args[0], args[1], o);
    else if (mode == "compound")
      make_compound(args[0], args[1], o);
    else if (mode == "pm44")
      make_iw44(args[0], args[1], o, true);
    else if (mode == "bm44")
      make_iw44(args[0], args[1], o, false);
    else
      usage();
  } catch (const GException &ex) {
    ex.report("Exception while executing LUMOASSEMBLE");
    return 1;
  }
  return 0;
}
