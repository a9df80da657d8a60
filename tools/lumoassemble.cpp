// lumoassemble: draws synthetic document pages and makes Lumo files from
// Netpbm images through the library's page encoder, with test-only extras.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GString.h"
#include "io/IFFByteStream.h"
#include "codec/IWImage.h"
#include "encoder/PageEncoder.h"
#include "Uniform.h"

namespace {

// Turns the command line into an Options record and runs the one mode it names. The encoding modes
// read Netpbm images, let PageEncoder build the file in a memory stream and hand that stream to
// write_file, where the extra chunks are added. The synth mode bypasses the encoder: it paints an
// image and its mask in layers, with background, panel, drawing, text and scan effects in that
// order, and takes its random numbers from one seeded generator. Failures raised as GException end
// up in main, while misuse of the command line leaves through usage.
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
    "  --mask M.pbm     compound: the mask (default: the encoder's page analysis)\n"
    "  --bg-red N       compound: background reduction 1..12 (default 3)\n"
    "  --fg-red N       compound: foreground reduction 1..12 (default 12)\n"
    "  --fg-slices N    compound: slices of the foreground chunk (default 100)\n"
    "  --chroma MODE    none, half, normal or full (default normal)\n"
    "  --seed N         synth: random seed (default 1)\n"
    "  --photo          synth: a picture without text (the mask stays white)\n"
    "  --glyph N        synth: glyph height in pixels (default width/120, at least 6)\n"
    "  --art            synth: a hatched drawing beside the picture (not in the mask)\n"
    "  --scan           synth: blurred and noised like a scan, paper darker to one corner\n";

// Exits with status 1, the same status main returns for an exception. Being noreturn, it lets
// callers use it as the last branch of a chain without a return after it.
[[noreturn]] void usage()
{
  fputs(usage_text, stderr);
  exit(1);
}

// These defaults are repeated in usage_text, so the two have to change together. An empty mask
// means that the encoder separates the page itself.
struct Options {
  int dpi = 300;
  double gamma = 2.2;
  int version = 21;
  std::vector<std::string> annos;
  std::vector<std::string> unknowns;
  std::vector<int> slices = {74, 89, 99};
  std::string mask;
  int bg_red = 3;
  int fg_red = 12;
  int fg_slices = 100;
  int chroma = IWPixmap::CHROMA_NORMAL;
  unsigned seed = 1;
  bool photo = false;
  // Zero cannot be given on the command line, where --glyph starts at 3, so it marks a height
  // still to be derived from the page width.
  int glyph = 0;
  bool art = false;
  bool scan = false;
};

// The whole string must be a decimal number: end == s catches an empty or non-numeric argument,
// and *end catches a tail, as in "300dpi". Both bounds are inclusive and are ints, so the final
// cast loses nothing.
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
    // The probe consumes the two magic bytes, so it lives in its own scope and the file is opened
    // afresh below; the image readers then see it from its first byte.
    StdioByteStream probe(name, "rb");
    probe.read_fully(magic, 2);
  }
  StdioByteStream in(name, "rb");
  // Just one of pm and bm gets set, and callers that start with both null test pm to learn whether
  // the file was color. Whatever is not P3 or P6 goes to the GBitmap reader.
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
  // A gray or bilevel input is converted, so callers get a pixmap for either kind of file.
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
  // With 256 grays the threshold passed is 255 / 2 = 127. An image of two grays is already bilevel
  // and is left as it is.
  if (bm->gray_count() > 2)
    bm->threshold_grays((bm->gray_count() - 1) / 2);
  return bm;
}

// ---- Pages through the library's encoder

PageEncoderOptions encoder_options(const Options &o)
{
  PageEncoderOptions p;
  p.dpi = o.dpi;
  p.gamma = o.gamma;
  p.version = o.version;
  p.slices = o.slices;
  p.chroma = o.chroma;
  p.annotations = o.annos;
  p.bgreduce = o.bg_red;
  // Both reductions are flagged as given even when the user named none, so this tool's defaults of
  // 3 and 12 reach the encoder as explicit choices.
  p.bgreduce_given = true;
  p.fgreduce = o.fg_red;
  p.fgreduce_given = true;
  p.foreground_slices = o.fg_slices;
  return p;
}

// Writes the file made in page to out, with the --unknown chunks added at
// the end of its form.
void write_file(MemoryByteStream &page, const char *out, const Options &o)
{
  StdioByteStream file(out, "wb");
  // The encoder has just written to this stream, so it must be rewound before anything is read
  // from it.
  page.seek(0);
  // With no extra chunks the encoder's bytes are copied unchanged, without a pass through the IFF
  // parser.
  if (o.unknowns.empty()) {
    file.copy_from(page);
    return;
  }
  // An IFF form stores its length ahead of its contents, so chunks cannot simply be appended to
  // the finished file. The form is opened again and rewritten chunk by chunk, and stays open until
  // the extras are in.
  IFFByteStream in(page);
  IFFByteStream iff(file);
  GString id;
  in.get_chunk(id);
  iff.put_chunk(id, 1);
  while (in.get_chunk(id)) {
    iff.put_chunk(id);
    iff.copy_from(in);
    iff.close_chunk();
    in.close_chunk();
  }
  for (const std::string &u : o.unknowns) {
    // An identifier needs four characters and class 0 from classify_id. Repeating one is allowed
    // and adds another chunk.
    if (u.size() != 4 || IFFByteStream::classify_id(u.c_str()) != 0)
      G_THROWF("Illegal chunk identifier '%s'", u.c_str());
    iff.put_chunk(u.c_str());
    // The payload is the 11 characters of the text, without the terminating zero.
    iff.writall("not a layer", 11);
    iff.close_chunk();
  }
  // Closes the outer form, which must come after the extras so that its length covers them.
  iff.close_chunk();
}

void make_bilevel(const char *in, const char *out, const Options &o)
{
  GP<GBitmap> bm = read_bilevel(in);
  MemoryByteStream page;
  PageEncoder(encoder_options(o)).encode_bilevel(page, *bm);
  write_file(page, out, o);
}

void make_photo(const char *in, const char *out, const Options &o)
{
  GP<GPixmap> pm;
  GP<GBitmap> bm;
  read_pnm(in, pm, bm);
  MemoryByteStream page;
  PageEncoder enc(encoder_options(o));
  if (pm)
    enc.encode_photo(page, *pm);
  else
    enc.encode_photo(page, *bm);
  write_file(page, out, o);
}

void make_compound(const char *in, const char *out, const Options &o)
{
  GP<GPixmap> img = read_pixmap(in);
  const int w = img->columns(), h = img->rows();
  MemoryByteStream page;
  PageEncoder enc(encoder_options(o));
  // Without a mask file the encoder derives the mask from the image; with one, that step is
  // bypassed and the given mask decides.
  if (o.mask.empty()) {
    enc.encode_scan(page, *img, 'c');
  } else {
    GP<GBitmap> mask = read_bilevel(o.mask.c_str());
    // The mask is applied to the image pixel by pixel, so the sizes must agree exactly; nothing is
    // scaled to fit.
    if ((int)mask->columns() != w || (int)mask->rows() != h)
      G_THROWF("The mask is %dx%d, the image %dx%d", mask->columns(), mask->rows(), w, h);
    enc.encode_compound(page, *mask, *img);
  }
  write_file(page, out, o);
}

void make_iw44(const char *in, const char *out, const Options &o, bool color)
{
  GP<GPixmap> pm;
  GP<GBitmap> bm;
  read_pnm(in, pm, bm);
  PageEncoderOptions p = encoder_options(o);
  // Color input is accepted for a gray file too: it still goes in as a pixmap, but with its chroma
  // turned off.
  if (!color)
    p.chroma = IWPixmap::CHROMA_NONE;
  PageEncoder enc(p);
  MemoryByteStream file;
  // A gray image has to become a pixmap here, or the bitmap overload below would be chosen for a
  // color file.
  if (color && !pm)
    pm = new GPixmap(*bm);
  if (pm)
    enc.encode_iw44(file, *pm);
  else
    enc.encode_iw44(file, *bm);
  write_file(file, out, o);
}

// ---- Synthetic pages

// A document-like color image: a soft background, a picture panel and
// lines of colored glyphs drawn from a small alphabet (so that shapes repeat);
// the mask marks the glyph pixels.
void make_synth(const char *size, const char *out_ppm, const char *out_pbm, const Options &o)
{
  int w, h;
  char x;
  // All three fields must be read and the separator must be a small x: "640x480" gives w = 640 and
  // h = 480, while "640X480" is refused.
  if (sscanf(size, "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 1 || h < 1 || w > 65535 ||
      h > 65535)
    G_THROWF("Illegal size '%s'", size);
  // Glyph shapes, text and scan noise draw from this generator one after another. Adding, removing
  // or reordering a draw changes everything drawn after it for the same seed.
  std::mt19937 rng(o.seed);
  GP<GPixmap> img = new GPixmap(h, w);
  GP<GBitmap> mask = new GBitmap(h, w);
  // One full sine period across the width and one across the height. The amplitudes below keep red
  // in 210..250, green in 200..250 and blue in 185..245, so the casts cannot wrap.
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
  // Rows count from the bottom. A 1000x800 page without --photo gets its panel in columns 100..499
  // and rows 400..719, the upper left; with --photo it covers columns 100..899 and rows 80..719.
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
  // The drawing: dark hatching of two slopes with a frame, right of the panel.
  const int ax0 = std::min(w, px1 + w / 20), ax1 = std::max(ax0, w - w / 12);
  // The clamps above keep ax0 <= ax1 <= w. At width 1000 the drawing spans columns 550..916, but
  // with --photo both bounds become 950, so the strip is empty and nothing is drawn.
  if (o.art) {
    // The lower limit of 3 keeps gaps between the strokes on narrow pages; a step of 1 would fill
    // the area solid.
    const int step = std::max(3, w / 100);
    for (int y = py0; y < py1; y++) {
      GColor *row = (*img)[y];
      for (int xx = ax0; xx < ax1; xx++) {
        const bool frame = y < py0 + 2 || y >= py1 - 2 || xx < ax0 + 2 || xx >= ax1 - 2;
        // Coordinates are relative to the drawing's corner. Since v stays below h, adding h in the
        // second slope's test keeps the dividend positive.
        const int u = xx - ax0, v = y - py0;
        // Cross-hatched in the left half, single strokes in the right.
        const bool hatch =
            (u + v) % step == 0 || (xx < (ax0 + ax1) / 2 && (u + h - v) % (2 * step) == 0);
        if (frame || hatch)
          row[xx] = GColor{40, 30, 25};
      }
    }
  }
  if (!o.photo) {
    // An alphabet of 48 glyphs, each a few random strokes.
    const int gh = o.glyph ? o.glyph : std::max(6, w / 120), gw = std::max(4, gh * 2 / 3);
    // A cell is gw * gh bytes, stored row by row with row 0 at the top. At width 1200 the default
    // glyph is 10 high and 6 wide.
    std::vector<std::vector<unsigned char>> glyphs(48);
    const Uniform gx(0, gw - 1), gy(0, gh - 1);
    const int pen = std::max(1, gh / 8);
    for (auto &g : glyphs) {
      g.assign((size_t)gw * gh, 0);
      for (int s = 0; s < 3; s++) {
        // Declarators in one declaration are evaluated left to right, so the four draws have a
        // fixed order. As arguments of one call their order would be unspecified.
        int x0 = gx(rng), y0 = gy(rng), x1 = gx(rng), y1 = gy(rng);
        // Both ends are included, giving 33 dabs per stroke. Neighboring dabs lie at most about gh
        // / 32 apart, less than the pen's width of about gh / 8 and at least 1, so strokes have no
        // gaps at any glyph size.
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
    // The bounds are inclusive and serve as indices: 47 follows from the 48 glyphs and 3 from the
    // four inks.
    const Uniform pick(0, 47), ink(0, 3), wordlen(2, 9);
    const int line_step = gh * 2;
    GColor color = inks[0];
    int line = 0;
    // top is one past the highest row of the line. With h = 800 and gh = 10 the first line fills
    // rows 750..759 and the next 730..739; the loop ends before a line would enter the bottom
    // margin of h / 20.
    for (int top = h - h / 20; top - gh >= h / 20; top -= line_step, line++) {
      // One ink per paragraph of six lines.
      if (line % 6 == 0)
        color = inks[ink(rng)];
      int xx = w / 12;
      // True when the line's rows top - gh .. top - 1 overlap the panel's rows; only then are
      // columns left out below.
      const bool in_panel_rows = top > py0 && top - gh < py1;
      while (xx + gw < w - w / 12) {
        const int n = wordlen(rng);
        // The right margin is tested for each glyph as well, so the last word is cut short there.
        for (int i = 0; i < n && xx + gw < w - w / 12; i++, xx += gw + pen) {
          // A skipped glyph still advances xx through the loop's increment but draws nothing from
          // the generator. With --art the blocked columns run on to ax1, so the gap between panel
          // and drawing stays free of text too.
          if (in_panel_rows && xx + gw > px0 && xx < (o.art ? ax1 : px1))
            continue;
          const auto &g = glyphs[pick(rng)];
          for (int y = 0; y < gh; y++)
            for (int c = 0; c < gw; c++)
              if (g[(size_t)y * gw + c]) {
                // Glyph row 0 belongs at the top while image rows count upward, hence the
                // reversal. Image and mask are set together, so the mask matches the inked pixels
                // exactly.
                const int yy = top - 1 - y;
                (*img)[yy][xx + c] = color;
                (*mask)[yy][xx + c] = 1;
              }
        }
        // The space between words, on top of the pen-wide gap already added after the last glyph.
        xx += gw;
      }
    }
  }
  if (o.scan) {
    // A scanner's blur (1 2 1 both ways), a paper darker toward the top
    // right, and noise of a few levels.
    GP<GPixmap> sharp = new GPixmap(*img);
    // The blur reads from the untouched copy; reading from img would mix in neighbors already
    // blurred and shaded. The mask is not altered by this stage and keeps its sharp edges.
    const Uniform noise(-4, 4);
    for (int y = 0; y < h; y++)
      for (int xx = 0; xx < w; xx++) {
        int sum[3] = {0, 0, 0};
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            // Coordinates outside the page are clamped, which repeats the border pixels. Nine
            // samples are therefore summed everywhere, and the fixed divisor holds at the edges
            // too.
            const GColor &c = (*sharp)[std::min(h - 1, std::max(0, y + dy))][std::min(w - 1, std::max(0, xx + dx))];
            // The weight is 4 at the center, 2 beside it and 1 at the corners, 16 in total, which
            // is the divisor used below.
            const int k = (2 - std::abs(dx)) * (2 - std::abs(dy));
            sum[0] += k * c.r, sum[1] += k * c.g, sum[2] += k * c.b;
          }
        // Grows from 0 at the bottom left toward the top right: at 1000x800 the last pixel gets 12
        // * 1798 / 1800 = 11.
        const int shade = 12 * (xx + y) / (w + h);
        GColor &c = (*img)[y][xx];
        unsigned char *ch[3] = {&c.r, &c.g, &c.b};
        // Each channel gets its own noise draw, in the order red, green, blue. The clamp comes
        // before the cast because shade and noise can carry a value outside 0..255.
        for (int i = 0; i < 3; i++)
          *ch[i] = (unsigned char)std::min(255, std::max(0, sum[i] / 16 - shade + noise(rng)));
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
    // Options and file names may be mixed after the mode. A word that begins with two dashes and
    // matches no option ends in usage; other words are collected in order as the mode's arguments.
    for (int i = 2; i < argc; i++) {
      const std::string a = argv[i];
      // Captures i by reference and advances it, so the loop does not see the option's argument
      // again. It must be called just once per option.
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
        // The given list replaces the defaults, and a later --slices replaces an earlier one.
        o.slices.clear();
        std::string list = value();
        size_t pos = 0;
        while (pos <= list.size()) {
          // A missing comma yields npos, which is cut to the list's length. For "74,89,99" the
          // pieces start at 0, 3 and 6, and pos = 9 ends the loop. An empty piece, as after a
          // trailing comma, is rejected by to_int.
          size_t end = std::min(list.find(',', pos), list.size());
          o.slices.push_back(to_int(list.substr(pos, end - pos).c_str(), 1, 10000, "--slices"));
          pos = end + 1;
        }
      } else if (a == "--mask")
        o.mask = value();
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
      else if (a == "--glyph")
        o.glyph = to_int(value(), 3, 1000, "--glyph");
      else if (a == "--art")
        o.art = true;
      else if (a == "--scan")
        o.scan = true;
      else if (a.size() > 1 && a[0] == '-' && a[1] == '-')
        usage();
      else
        args.push_back(argv[i]);
    }
    // Handled first because synth takes three arguments, where every other mode needs exactly two.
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
