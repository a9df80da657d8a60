// Round trips through pnmtolumo and lumotopnm: bilevel pages come back
// exactly, photo and compound pages within stated qualities; options, the
// standard streams, scanned pages analysed into compound or photo pages,
// byte targets, input faults and failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "page/LumoImage.h"

namespace {

// Generates synthetic pages, runs the built encoder and decoder on them as child processes through
// the shell, and judges the results by exit status, stderr text and output files. Generators draw
// a page from a fixed seed, pbm(), ppm() and pgm() turn it into a file, and the fixture's encode()
// and decode() pass files through a directory of the test's own. The LUMO_BINARY_DIR macro must
// expand to a string literal naming the directory of both programs. One test also opens the result
// in-process with LumoImage, to read page fields directly.
const std::string encoder = std::string(LUMO_BINARY_DIR) + "/pnmtolumo";
const std::string decoder = std::string(LUMO_BINARY_DIR) + "/lumotopnm";

// Makes one shell word of s. Inside single quotes the shell interprets nothing, so just the quote
// itself needs care: the string is closed, an escaped quote added, and the string reopened, which
// turns a'b into 'a'\''b'. An empty s becomes '' and so still counts as an argument.
std::string quote(const std::string &s)
{
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A file that cannot be opened reads as an empty string and reports nothing, so a caller that
// compares two files has to make sure that the reference is not empty.
std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed when the function returns, so a program started afterwards sees the whole
// file. The length comes from the string, so zero bytes in raw image data are written like the
// rest.
void write_file(const std::string &path, const std::string &data)
{
  std::ofstream out(path, std::ios::binary);
  out << data;
}

bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The exit status of the command line, or -1 if the shell itself did not exit normally, and the
// complete stderr text.
struct Outcome {
  int status;
  std::string err;
};

// Runs a shell command line; stderr is captured.
Outcome sh(const std::string &cmd)
{
  // ctest runs the cases as parallel processes: one file per process.
  const std::string errfile =
      testing::TempDir() + "pnmtolumo_test_err." + std::to_string(getpid()) + ".txt";
  // The redirection is appended to the end of cmd. In a pipeline it therefore applies to the last
  // command, which is also the one whose exit status the shell returns, so the encoder has to
  // stand last there.
  const int rc = system((cmd + " 2> " + quote(errfile)).c_str());
  // The error file is read here, before it is removed below. The -1 matches neither of the
  // statuses 0 and 1 that the tests expect, so an abnormal end cannot pass for a reported failure.
  const Outcome o = {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(errfile)};
  remove(errfile.c_str());
  return o;
}

// Quotes the program and each argument separately, so spaces and quotes in temporary paths survive
// the shell. Standard input is empty and standard output is dropped, so a program that falls back
// to them cannot hang or clutter the log; tests of the streams call sh() directly.
Outcome run(const std::string &program, const std::vector<std::string> &args)
{
  std::string cmd = quote(program);
  for (const std::string &a : args)
    cmd += " " + quote(a);
  return sh(cmd + " < /dev/null > /dev/null");
}

// Pixels top row first, as in the files; 1 is black in a bitmap.
struct Bitmap {
  int w, h;
  // One byte per pixel, w * h of them, row y starting at y * w. Packing into bits happens in
  // pbm().
  std::vector<unsigned char> px;
  // The index is computed as size_t so that large pages do not overflow int. There is no bounds
  // check: callers keep x and y inside the page.
  unsigned char &at(int x, int y) { return px[(size_t)y * w + x]; }
};

// An RGB picture, top row first, with interleaved samples: channel k of pixel (x, y) is rgb[(y * w
// + x) * 3 + k].
struct Pixmap {
  int w, h;
  std::vector<unsigned char> rgb;
};

// Builds a raw P4 file. The bilevel tests compare it byte for byte with what the decoder writes,
// so the header layout matters as much as the pixels.
std::string pbm(const Bitmap &b)
{
  std::string s = "P4\n" + std::to_string(b.w) + " " + std::to_string(b.h) + "\n";
  // Rows are padded to whole bytes, so a width of 9 takes 2 bytes. The unused bits stay zero,
  // which the byte-wise comparison relies on.
  const int rb = (b.w + 7) / 8;
  for (int y = 0; y < b.h; y++) {
    std::string row(rb, '\0');
    // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
    for (int x = 0; x < b.w; x++)
      if (b.px[(size_t)y * b.w + x])
        row[x / 8] |= (char)(0x80 >> (x % 8));
    s += row;
  }
  return s;
}

std::string ppm(const Pixmap &p)
{
  return "P6\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n" +
         std::string(p.rgb.begin(), p.rgb.end());
}

// Takes the first sample of each pixel as its gray, without weighting the channels. Tests with PGM
// input must therefore compare against the red samples of the Pixmap, not against a luminance.
std::string pgm(const Pixmap &p)
{
  std::string s = "P5\n" + std::to_string(p.w) + " " + std::to_string(p.h) + "\n255\n";
  for (size_t i = 0; i < p.rgb.size(); i += 3)
    s += (char)p.rgb[i];
  return s;
}

// The samples of a raw PPM or PGM file (header of three numbers).
std::vector<unsigned char> samples(const std::string &file, int &w, int &h, char &magic)
{
  std::istringstream in(file);
  std::string m;
  int maxval;
  in >> m >> w >> h >> maxval;
  // Skips the single blank after maxval. Formatted reading could not be used for this, because a
  // first sample that happens to equal a whitespace code would be skipped too.
  in.get();
  magic = m.size() == 2 ? m[1] : '?';
  // The read position now stands on the first sample, so the rest of the file is the body,
  // whatever the length of the header.
  const std::string body = file.substr((size_t)in.tellg());
  return std::vector<unsigned char>(body.begin(), body.end());
}

// Peak signal-to-noise ratio in decibels over all samples, with a peak of 255. If each sample is
// off by 5, the mean square error is 25 and the result is 10 * log10(65025 / 25), about 34.2 dB.
double psnr(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
  EXPECT_EQ(a.size(), b.size());
  // The EXPECT above does not leave the function, so sizes that differ must be caught again before
  // indexing. The 0 returned here also fails a positive quality bound at the caller.
  if (a.size() != b.size() || a.empty())
    return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); i++)
    se += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
  // Identical images would divide by zero, so they get the fixed value 99, above the bounds used
  // in this test program.
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// ---- Test images

Bitmap blank(int w, int h) { return {w, h, std::vector<unsigned char>((size_t)w * h, 0)}; }

// Lines of glyphs drawn from a small alphabet, so that shapes repeat; a few
// instances lose or gain a pixel, which makes them refinements.
Bitmap text_page(int w, int h, unsigned seed)
{
  // The alphabet and the layout draw from one generator, so the same size and seed give the same
  // page again. Tests use this to get the true text of a scan by a second call. The standard
  // leaves the distributions' algorithm open, so another library may draw a different page from
  // the same seed.
  std::mt19937 rng(seed);
  Bitmap page = blank(w, h);
  const int gw = 14, gh = 20;
  std::vector<Bitmap> glyphs;
  for (int g = 0; g < 40; g++) {
    Bitmap b = blank(gw, gh);
    // Start and end points stay 3 short of the cell size because the pen below is 3 by 3 pixels:
    // the largest x is 11, and 11 + 2 = 13 is the last column of a 14 pixel cell.
    std::uniform_int_distribution<int> px(0, gw - 3), py(0, gh - 3);
    for (int s = 0; s < 3; s++) {
      const int x0 = px(rng), y0 = py(rng), x1 = px(rng), y1 = py(rng);
      // Draws the stroke in 25 stamps. An end point is at most 17 pixels from the start in either
      // direction, so a step is less than a pixel and the stroke has no gaps.
      for (int t = 0; t <= 24; t++) {
        const int cx = x0 + (x1 - x0) * t / 24, cy = y0 + (y1 - y0) * t / 24;
        // Counts through the 3 by 3 pen: d % 3 is the column and d / 3 the row.
        for (int d = 0; d < 9; d++)
          b.at(cx + d % 3, cy + d / 3) = 1;
      }
    }
    glyphs.push_back(b);
  }
  // The range of pick must match the 40 glyphs made above. The value 0 of odd comes up about once
  // in 31 glyphs and selects a variant.
  std::uniform_int_distribution<int> pick(0, 39), word(2, 8), odd(0, 30);
  // Lines are 32 pixels apart and keep a margin at the bottom. A page needs more than 40 rows and
  // more than 38 columns to get any text; the 64x48 page of the failure tests holds one line.
  for (int top = 10; top + gh + 10 < h; top += gh + 12) {
    int x = 12;
    while (x + gw + 12 < w) {
      const int n = word(rng);
      // Glyphs advance by 17 pixels, so at least 3 white columns separate neighbours and they do
      // not merge into one shape. The word is cut short at the right margin.
      for (int i = 0; i < n && x + gw + 12 < w; i++, x += gw + 3) {
        Bitmap g = glyphs[pick(rng)];
        // g is a copy, so the change does not reach the alphabet. The same center pixel is flipped
        // each time, so a glyph has exactly one variant.
        if (odd(rng) == 0)
          g.at(gw / 2, gh / 2) ^= 1;
        for (int y = 0; y < gh; y++)
          for (int c = 0; c < gw; c++)
            page.at(x + c, top + y) |= g.at(c, y);
      }
      x += gw;
    }
  }
  return page;
}

// Flips randomly chosen pixels of a copy. Positions are drawn with replacement and a pixel hit
// twice turns back, so the fraction is an upper bound: 0.02 of a 301x203 page means 1222 flips.
// The bitmap must not be empty, since the largest position is size - 1.
Bitmap noisy(Bitmap b, double fraction, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pos(0, b.px.size() - 1);
  const size_t n = (size_t)std::llround(b.px.size() * fraction);
  for (size_t i = 0; i < n; i++)
    b.px[pos(rng)] ^= 1;
  return b;
}

// Blackens each pixel with a chance of percent in 100. The draws run from 0 to 99, so 100 makes
// the page entirely black, as the one-pixel case needs.
Bitmap random_bits(int w, int h, int percent, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 99);
  Bitmap b = blank(w, h);
  for (auto &p : b.px)
    p = d(rng) < percent;
  return b;
}

// One component: a frame with a grid of lines joined to it.
Bitmap one_component(int w, int h)
{
  Bitmap b = blank(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      b.at(x, y) = x < 3 || y < 3 || x >= w - 3 || y >= h - 3 || x % 37 == 0 ||
                   (x + 2 * y) % 53 == 0;
  return b;
}

// A dithered gray panel with text beside it: thousands of specks.
Bitmap halftone(int w, int h, unsigned seed)
{
  // The text is drawn first and the panel then overwrites it at its lattice points, with white as
  // well as black. Points lie 3 pixels apart, so the dots do not touch each other. At 700x500
  // there are 176 by 42 points, each black with a chance of 2 in 9.
  Bitmap b = text_page(w, h, seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 8);
  for (int y = h / 4; y < h / 2; y += 3)
    for (int x = w / 8; x < w - w / 8; x += 3)
      b.at(x, y) = d(rng) < 2;
  return b;
}

// The seed affects the grain alone; the waves and the object depend on the size. Two calls with
// the same arguments give identical pictures, which lets a test rebuild the picture that lies
// under a page's text.
Pixmap photo(int w, int h, unsigned seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-6, 6);
  Pixmap p{w, h, std::vector<unsigned char>((size_t)w * h * 3)};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // The waves keep away from the limits of a byte: red runs from 38 to 218, so even with 6
      // levels of grain the clamp below changes nothing. Larger amplitudes would start to clip and
      // alter the measured qualities.
      double r = 128 + 90 * std::sin(x / 23.0 + y / 41.0);
      double g = 128 + 80 * std::cos(x / 37.0 - y / 19.0);
      double b = 120 + 70 * std::sin((x + y) / 29.0);
      if (x > w / 3 && x < w / 2 && y > h / 4 && y < 3 * h / 4)
        r = 230, g = 200, b = 40; // a flat object with sharp edges
      unsigned char *o = &p.rgb[((size_t)y * w + x) * 3];
      // Grain is drawn per sample in the order red, green, blue, so the noise also differs between
      // the channels. Changing the order of the draws changes the whole picture.
      o[0] = (unsigned char)std::clamp((int)r + grain(rng), 0, 255);
      o[1] = (unsigned char)std::clamp((int)g + grain(rng), 0, 255);
      o[2] = (unsigned char)std::clamp((int)b + grain(rng), 0, 255);
    }
  return p;
}

// A page of colored text (the mask) over a soft picture.
void compound_page(int w, int h, Pixmap &page, Bitmap &mask)
{
  // The seeds are fixed, so the caller can get the picture without text from photo(w, h, 5).
  page = photo(w, h, 5);
  mask = text_page(w, h, 6);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (mask.at(x, y)) {
        unsigned char *o = &page.rgb[((size_t)y * w + x) * 3];
        // The ink changes color halfway down the page. That is why a single foreground color
        // scores so much lower than a foreground layer in the compound cases.
        const bool red = y < h / 2;
        o[0] = red ? 160 : 10, o[1] = 20, o[2] = red ? 20 : 120;
      }
}

// Gives each test a directory of its own and wraps the two programs. File names passed to encode()
// and decode() are relative to that directory, and tests that pass arguments to run() directly
// must apply path() themselves.
class PnmToLumo : public testing::Test {
protected:
  void SetUp() override
  {
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "_" + t->name();
    // Names of parameterized tests contain slashes, as in Pages/BilevelRoundTrip, which would
    // otherwise turn into nested directories.
    for (char &c : name)
      if (c == '/')
        c = '_';
    // Unique per process, so that builds tested side by side do not meet.
    dir = testing::TempDir() + "pnmtolumo_" + name + "." + std::to_string(getpid()) + "/";
    // Process ids recur and failed tests leave their directory behind, so an old one is cleared
    // first. A fatal failure here keeps the test body from running.
    ASSERT_EQ(system(("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir)).c_str()), 0);
  }
  void TearDown() override
  {
    // The files of a failed test stay in the temporary directory, where they can be examined.
    if (!HasFailure())
      system(("rm -rf " + quote(dir)).c_str());
  }
  // dir ends in a slash, so joining is plain concatenation.
  std::string path(const std::string &name) const { return dir + name; }

  // Encodes in with args into out.lumo; fails the test on a failure.
  void encode(const std::vector<std::string> &args, const std::string &in,
              const std::string &out = "out.lumo")
  {
    std::vector<std::string> a = args;
    // An empty name means that the caller has already put the input paths into args, as the
    // compound cases do. The output has to come last on the command line.
    if (!in.empty())
      a.push_back(path(in));
    a.push_back(path(out));
    const Outcome o = run(encoder, a);
    // ASSERT needs a void function and leaves just this one, so the calling test carries on after
    // a failed encode.
    ASSERT_EQ(o.status, 0) << o.err;
  }
  // Decodes a file with lumotopnm; returns the output file.
  std::string decode(const std::vector<std::string> &args, const std::string &in = "out.lumo")
  {
    // The output goes to one fixed file that the next call overwrites, so the contents are
    // returned. The report stays in last, and callers must look at it before decoding again.
    std::vector<std::string> a = args;
    a.push_back(path(in));
    a.push_back(path("decoded"));
    last = run(decoder, a);
    EXPECT_EQ(last.status, 0) << last.err;
    return read_file(path("decoded"));
  }

  std::string dir;
  Outcome last;
};

// ---- Bilevel pages

struct BilevelCase {
  // make is a plain function pointer, to which the lambdas without captures convert. The page is
  // thus built when its test runs, not when the table is initialized.
  const char *name;
  Bitmap (*make)();
};

// googletest finds this overload by the argument's type and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const BilevelCase &c, std::ostream *os) { *os << c.name; }

const BilevelCase bilevel_cases[] = {
    {"TextPage", [] { return text_page(850, 1100, 1); }},
    {"NoisyTextPage", [] { return noisy(text_page(850, 1100, 2), 0.0005, 3); }},
    {"VeryNoisy", [] { return noisy(text_page(301, 203, 4), 0.02, 5); }},
    {"EmptyPage", [] { return blank(640, 480); }},
    {"OneHugeComponent", [] { return one_component(1201, 907); }},
    {"AllBlack", [] {
       Bitmap b = blank(97, 61);
       std::fill(b.px.begin(), b.px.end(), 1);
       return b;
     }},
    {"RandomHalfBlack", [] { return random_bits(333, 77, 50, 7); }},
    {"RandomSparse", [] { return random_bits(257, 129, 3, 8); }},
    {"Halftone", [] { return halftone(700, 500, 9); }},
    {"OnePixelBlack", [] { return random_bits(1, 1, 100, 1); }},
    {"OnePixelWhite", [] { return blank(1, 1); }},
    {"OneRow", [] { return random_bits(1003, 1, 30, 10); }},
    {"OneColumn", [] { return random_bits(1, 517, 30, 11); }},
    {"OddSize", [] { return noisy(text_page(199, 131, 12), 0.01, 13); }},
    // Shapes are cut where runs or black boxes would pass what the codec holds.
    {"RowWiderThanARun", [] {
       // The fill covers indices 40000 to 79999, which is the middle row, black over its full
       // width. The two corner pixels touch it from above and below, so the shape spans all three
       // rows.
       Bitmap b = blank(40000, 3);
       std::fill(b.px.begin() + 40000, b.px.begin() + 80000, 1);
       b.at(0, 0) = b.at(39999, 2) = 1;
       return b;
     }},
    {"ColumnTallerThanABox", [] {
       // One black pixel per row, alternating between the two columns. Successive pixels touch
       // only at their corners, so the 33000 rows hang together by diagonal contact.
       Bitmap b = blank(2, 33000);
       for (int y = 0; y < b.h; y++)
         b.at(y % 2, y) = 1;
       return b;
     }},
};

class BilevelRoundTrip : public PnmToLumo, public testing::WithParamInterface<BilevelCase> {};

// Compares whole files, not pixels: the decoder must write the same header and zero padding bits
// as pbm(). Both ways of storing shapes have to pass, and the second round overwrites out.lumo of
// the first.
TEST_P(BilevelRoundTrip, DecodesToTheInputExactly)
{
  const Bitmap b = GetParam().make();
  const std::string input = pbm(b);
  write_file(path("in.pbm"), input);
  for (const char *refine : {"-refine", "-norefine"}) {
    SCOPED_TRACE(refine);
    encode({refine}, "in.pbm");
    EXPECT_EQ(decode({"-1"}), input);
    // This second decode is run for its report; the picture it returns is ignored.
    decode({"-v", "-1"});
    EXPECT_NE(last.err.find("This is a legal Bilevel Lumo image"), std::string::npos) << last.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, BilevelRoundTrip, testing::ValuesIn(bilevel_cases),
                         [](const testing::TestParamInfo<BilevelCase> &i) {
                           // The name becomes part of the test's name, so names within a table
                           // must be unique and consist of letters, digits and underscores.
                           return std::string(i.param.name);
                         });

// The figures of the -v report: blits, shapes, refined shapes.
void shape_figures(const std::string &report, int &blits, int &shapes, int &refined)
{
  // The figures start at -1 because the ASSERTs below leave only this helper: the caller continues
  // and would otherwise compare uninitialized values.
  blits = shapes = refined = -1;
  const size_t at = report.find("JB2 mask: ");
  ASSERT_NE(at, std::string::npos) << report;
  // sscanf returns the number of values converted, so 3 means that all figures were found. A
  // report of "JB2 mask: 2000 blits, 90 shapes (45 refined)" gives 2000, 90 and 45.
  ASSERT_EQ(sscanf(report.c_str() + at, "JB2 mask: %d blits, %d shapes (%d refined)", &blits,
                   &shapes, &refined),
            3)
      << report;
}

TEST_F(PnmToLumo, RepeatedShapesAreStoredOnceAndCloseOnesRefined)
{
  write_file(path("in.pbm"), pbm(text_page(850, 1100, 1)));
  Outcome o = run(encoder, {"-v", path("in.pbm"), path("refined.lumo")});
  ASSERT_EQ(o.status, 0) << o.err;
  int blits, shapes, refined;
  shape_figures(o.err, blits, shapes, refined);
  // 40 glyphs and their one-pixel variants, placed about 2000 times.
  EXPECT_GT(blits, 1500);
  // Since a variant differs from its glyph in one fixed pixel, 40 glyphs have at most 80 different
  // drawings. The bound leaves some room above that, yet lies far below the number of blits, so
  // storing each occurrence anew would fail.
  EXPECT_LT(shapes, 120);
  EXPECT_GT(refined, 10);
  o = run(encoder, {"-v", "-norefine", path("in.pbm"), path("plain.lumo")});
  ASSERT_EQ(o.status, 0) << o.err;
  int blits2, shapes2, refined2;
  shape_figures(o.err, blits2, shapes2, refined2);
  // Refinement changes how a shape is coded, not which shapes are found or where they are placed.
  // Both counts must therefore agree between the two runs, while the refined file has to be
  // smaller.
  EXPECT_EQ(blits2, blits);
  EXPECT_EQ(shapes2, shapes);
  EXPECT_EQ(refined2, 0);
  EXPECT_LT(read_file(path("refined.lumo")).size(), read_file(path("plain.lumo")).size());
}

TEST_F(PnmToLumo, PlainPbmReadsLikeRawPbm)
{
  const Bitmap b = noisy(text_page(120, 90, 3), 0.01, 4);
  // The plain form spells pixels as digits separated by blanks, and the comment line must be
  // skipped. The decoder writes the raw form, so the result is compared with pbm() of the same
  // bitmap.
  std::string plain = "P1\n# a comment\n" + std::to_string(b.w) + " " + std::to_string(b.h) + "\n";
  for (int y = 0; y < b.h; y++) {
    for (int x = 0; x < b.w; x++)
      plain += b.px[(size_t)y * b.w + x] ? "1 " : "0 ";
    plain += "\n";
  }
  write_file(path("in.pbm"), plain);
  encode({}, "in.pbm");
  EXPECT_EQ(decode({"-1"}), pbm(b));
}

// ---- Standard streams

TEST_F(PnmToLumo, StandardInputAndOutput)
{
  write_file(path("in.pbm"), pbm(text_page(300, 200, 5)));
  encode({}, "in.pbm", "named.lumo");
  // The file written by name is the reference for all forms below. It is checked for content
  // first, because a missing output also reads as empty and two failures would compare equal.
  const std::string named = read_file(path("named.lumo"));
  ASSERT_FALSE(named.empty());
  const std::string in = quote(path("in.pbm"));
  const std::string e = quote(encoder);
  // Input and output are each tried as omitted, as "-" and as a name, and once through a real
  // pipe, which cannot be rewound. These need sh(), since run() ties both streams to /dev/null.
  const std::vector<std::string> forms = {
      e + " < " + in + " > " + quote(path("a.lumo")),
      e + " - < " + in + " > " + quote(path("b.lumo")),
      e + " - - < " + in + " > " + quote(path("c.lumo")),
      e + " " + in + " > " + quote(path("d.lumo")),
      e + " " + in + " - > " + quote(path("e.lumo")),
      "cat " + in + " | " + e + " - " + quote(path("f.lumo")),
  };
  // Runs parallel to forms: entry i names the file that form i writes, so both lists must be
  // extended together.
  const char *names[] = {"a", "b", "c", "d", "e", "f"};
  for (size_t i = 0; i < forms.size(); i++) {
    SCOPED_TRACE(forms[i]);
    const Outcome o = sh(forms[i]);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(path(std::string(names[i]) + ".lumo")), named);
  }
}

// ---- Photo pages

struct PhotoCase {
  const char *name;
  std::vector<std::string> args;
  bool gray;         // a PGM input
  // A value of 0 turns the quality check off and has the test check instead that the output is
  // gray.
  double min_psnr;   // over all samples of the full-size rendering
  // Set a little above the requested bytes, because the target concerns the wavelet data while
  // this bound is for the whole file.
  size_t max_bytes;  // of the whole file, 0 for no bound
};

void PrintTo(const PhotoCase &c, std::ostream *os) { *os << c.name; }

// A 320x240 picture with smooth waves, grain and one sharp-edged object.
const PhotoCase photo_cases[] = {
    // The grain (up to 6 levels) is mostly dropped by the default 99 slices.
    {"DefaultSlices", {}, false, 34.0, 0},
    {"ChromaFull", {"-chroma", "full"}, false, 34.5, 0},
    {"ChromaHalf", {"-chroma", "half"}, false, 31.5, 0},
    {"ChromaNone", {"-chroma", "none"}, false, 0, 0}, // checked as gray below
    {"FewSlices", {"-slices", "60"}, false, 23.0, 0},
    {"ThreeChunks", {"-slices", "50,70,90"}, false, 32.0, 0},
    // The estimate counts luminance only; the colors lag behind it.
    {"Decibel", {"-decibel", "32"}, false, 26.0, 0},
    {"Bytes", {"-bytes", "8000"}, false, 35.0, 9000},
    {"GrayDefault", {}, true, 35.5, 0},
    {"GrayBytes", {"-bytes", "4000"}, true, 36.5, 4600},
};

class PhotoRoundTrip : public PnmToLumo, public testing::WithParamInterface<PhotoCase> {};

TEST_P(PhotoRoundTrip, DecodesWithinItsQuality)
{
  const PhotoCase &c = GetParam();
  Pixmap p = photo(320, 240, 1);
  if (c.gray)
    write_file(path("in.pgm"), pgm(p));
  else
    write_file(path("in.ppm"), ppm(p));
  encode(c.args, c.gray ? "in.pgm" : "in.ppm");
  const size_t size = read_file(path("out.lumo")).size();
  if (c.max_bytes) {
    EXPECT_LE(size, c.max_bytes);
  }
  const std::string out = decode({"-1"});
  int w = 0, h = 0;
  char magic = 0;
  std::vector<unsigned char> got = samples(out, w, h, magic);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  ASSERT_EQ(magic, '6');
  // Holds the expected samples. For gray input the first sample is spread over all three below,
  // because pgm() stored that one and the decoder is expected to answer with a color file.
  std::vector<unsigned char> want = p.rgb;
  if (c.gray) {
    // A gray page renders its gray level in all three samples.
    for (size_t i = 0; i < want.size(); i += 3)
      want[i + 1] = want[i + 2] = want[i];
  }
  // The ChromaNone case takes the other branch: its gray cannot be compared with the colored
  // input, so equality of the three channels is checked for each pixel.
  if (c.min_psnr > 0) {
    const double q = psnr(want, got);
    EXPECT_GE(q, c.min_psnr) << size << " bytes";
  } else {
    // A gray page from colors: every pixel is gray.
    for (size_t i = 0; i < got.size(); i += 3)
      ASSERT_TRUE(got[i] == got[i + 1] && got[i] == got[i + 2]) << i;
  }
  decode({"-v", "-1"});
  EXPECT_NE(last.err.find("This is a legal Photo Lumo image"), std::string::npos) << last.err;
}

INSTANTIATE_TEST_SUITE_P(Settings, PhotoRoundTrip, testing::ValuesIn(photo_cases),
                         [](const testing::TestParamInfo<PhotoCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(PnmToLumo, StandAloneWaveletFiles)
{
  Pixmap p = photo(200, 150, 2);
  write_file(path("in.ppm"), ppm(p));
  write_file(path("in.pgm"), pgm(p));
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string form;
    double min_psnr;
  };
  const Case cases[] = {
      {"in.ppm", {"-iw44"}, "FORM:PM44", 34.0},
      {"in.pgm", {"-iw44"}, "FORM:BM44", 36.0},
      {"in.ppm", {"-iw44", "-chroma", "none"}, "FORM:BM44", 36.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input + " " + c.form);
    encode(c.args, c.input);
    const std::string file = read_file(path("out.lumo"));
    // Guards the substr calls below, which need the 16 bytes of the header to be there.
    ASSERT_GE(file.size(), 16u);
    EXPECT_EQ(file.substr(0, 8), std::string("QZ&XFORM"));
    // Bytes 8 to 11 hold a length and are skipped; the form's type follows at 12. substr(5) drops
    // "FORM:" from the expected text, leaving PM44 or BM44.
    EXPECT_EQ(file.substr(12, 4), c.form.substr(5));
    int w = 0, h = 0;
    char magic = 0;
    std::vector<unsigned char> got = samples(decode({}), w, h, magic);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 150);
    std::vector<unsigned char> want = p.rgb;
    // The condition on the form makes this loop do nothing for color files. For gray ones the
    // expectation becomes gray too: from colors, the flat object (230, 200, 40) gives 70.0 + 121.7
    // + 3.5, so 195.
    for (size_t i = 0; c.form == "FORM:BM44" && i < want.size(); i += 3) {
      // The gray of a PGM file is its first sample here; from colors it is
      // the coder's luminance.
      const int y = c.input == "in.pgm"
                        ? want[i]
                        : (int)(0.304347992f * want[i] + 0.608695984f * want[i + 1] +
                                0.0869560018f * want[i + 2] + 0.5f);
      // y is computed before this line because all three samples it is made from are overwritten
      // here.
      want[i] = want[i + 1] = want[i + 2] = (unsigned char)y;
    }
    EXPECT_GE(psnr(want, got), c.min_psnr);
  }
}

// ---- Compound pages

struct CompoundCase {
  const char *name;
  std::vector<std::string> args; // "%bg" etc. stand for the prepared files
  // As in the photo cases, 0 replaces the comparison by a check that the output is gray.
  double min_psnr;               // of the full-size rendering against the page
};

void PrintTo(const CompoundCase &c, std::ostream *os) { *os << c.name; }

const CompoundCase compound_cases[] = {
    {"PageImageOnly", {"-mask", "%mask", "%page"}, 32.5},
    {"SeparateBackground", {"-mask", "%mask", "-background", "%page"}, 32.5},
    {"ReducedBackground", {"-mask", "%mask", "-background", "%bg4", "-foreground", "%page"}, 31.5},
    {"ForegroundFile", {"-mask", "%mask", "-foreground", "%page", "%page"}, 32.5},
    // One color for text that is half red, half blue.
    {"FlatColor", {"-mask", "%mask", "-fgcolor", "0a1478", "%page"}, 18.5},
    {"BackgroundFullSize", {"-mask", "%mask", "-bgreduce", "1", "%page"}, 34.5},
    {"ReductionsTwoAndSix", {"-mask", "%mask", "-bgreduce", "2", "-fgreduce", "6", "%page"}, 33.0},
    {"NoChroma", {"-mask", "%mask", "-chroma", "none", "%page"}, 0},
    {"ByDecibel", {"-mask", "%mask", "-decibel", "30", "%page"}, 23.0},
};

class CompoundRoundTrip : public PnmToLumo, public testing::WithParamInterface<CompoundCase> {};

TEST_P(CompoundRoundTrip, DecodesAndClassifiesAsCompound)
{
  const int w = 600, h = 450;
  Pixmap page;
  Bitmap mask;
  compound_page(w, h, page, mask);
  write_file(path("page.ppm"), ppm(page));
  write_file(path("mask.pbm"), pbm(mask));
  // The picture without the text, reduced by 4 beforehand to 150x113 (the
  // files run from the top row down, the cells of a page from the bottom).
  const Pixmap plain = photo(w, h, 5);
  // Sizes are rounded up, so 450 rows give 113 cells. The samples are appended in file order, so
  // the loops must run by row, column and channel.
  Pixmap bg4{(w + 3) / 4, (h + 3) / 4, {}};
  for (int y = 0; y < bg4.h; y++)
    for (int x = 0; x < bg4.w; x++)
      for (int k = 0; k < 3; k++) {
        int sum = 0, n = 0;
        const int cy = bg4.h - 1 - y; // cell row counted from the bottom
        // Cells are aligned to the bottom edge, so the incomplete one is at the top. The last file
        // row, y = 112, has cy = 0 and covers rows 446 to 449; y = 0 has cy = 112 and covers -2 to
        // 1, of which the test below keeps rows 0 and 1.
        for (int yy = h - 4 * cy - 4; yy < h - 4 * cy; yy++)
          for (int xx = 4 * x; xx < std::min(w, 4 * x + 4); xx++)
            if (yy >= 0)
              sum += plain.rgb[((size_t)yy * w + xx) * 3 + k], n++;
        // Rounds the mean to the nearest integer. n is 16 in a full cell and 8 in the top row, so
        // dividing by a fixed 16 would darken that row.
        bg4.rgb.push_back((unsigned char)((sum + n / 2) / n));
      }
  write_file(path("bg4.ppm"), ppm(bg4));

  std::vector<std::string> args;
  // Replaces placeholders by real paths, since the table is built before the test directory
  // exists. Other arguments pass through unchanged.
  for (const std::string &a : GetParam().args)
    args.push_back(a == "%mask" ? path("mask.pbm")
                   : a == "%page" ? path("page.ppm")
                   : a == "%bg4"  ? path("bg4.ppm")
                                  : a);
  encode(args, "");
  decode({"-v"});
  EXPECT_NE(last.err.find("This is a legal Compound Lumo image"), std::string::npos) << last.err;
  // The mask itself comes back exactly.
  EXPECT_EQ(decode({"-black", "-1"}), pbm(mask));
  int ow = 0, oh = 0;
  char magic = 0;
  const std::vector<unsigned char> got = samples(decode({"-1"}), ow, oh, magic);
  EXPECT_EQ(ow, w);
  EXPECT_EQ(oh, h);
  EXPECT_EQ(magic, '6');
  if (GetParam().min_psnr > 0) {
    EXPECT_GE(psnr(page.rgb, got), GetParam().min_psnr);
  } else {
    // Without chroma both layers are gray.
    for (size_t i = 0; i + 2 < got.size(); i += 3)
      ASSERT_TRUE(got[i] == got[i + 1] && got[i] == got[i + 2]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Layers, CompoundRoundTrip, testing::ValuesIn(compound_cases),
                         [](const testing::TestParamInfo<CompoundCase> &i) {
                           return std::string(i.param.name);
                         });

// ---- Page information and annotations

TEST_F(PnmToLumo, ResolutionGammaAndAnnotation)
{
  write_file(path("in.pbm"), pbm(text_page(200, 100, 3)));
  write_file(path("anno.txt"), "(background #ffffff)\n(zoom page)\n");
  encode({"-dpi", "600", "-gamma", "1.8", "-anno", path("anno.txt")}, "in.pbm");
  // Reads the file with the library instead of the decoder program, because these values are
  // fields of the page and do not show in a rendered picture.
  StdioByteStream in(path("out.lumo").c_str(), "rb");
  LumoImage page;
  page.decode(in);
  EXPECT_EQ(page.get_width(), 200);
  EXPECT_EQ(page.get_height(), 100);
  EXPECT_EQ(page.get_dpi(), 600);
  EXPECT_NEAR(page.get_gamma(), 1.8, 1e-9);
  // Fatal on purpose: the next check dereferences the annotation.
  ASSERT_TRUE(page.get_anno());
  EXPECT_EQ(std::string((const char *)page.get_anno()->text),
            "(background #ffffff)\n(zoom page)\n");
  EXPECT_TRUE(page.is_legal_bilevel());
}

// ---- Failures

struct FailureCase {
  const char *name;
  std::vector<std::string> args; // "%pbm", "%ppm", "%bad" ... stand for prepared files
  const char *message;           // expected in the first line of the report
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// Arguments starting with % are expanded to paths by the test body. A new placeholder needs a
// branch there, or it reaches the encoder literally.
const FailureCase failure_cases[] = {
    {"MissingFile", {"%dir/none.pbm", "%out"}, "Cannot open"},
    {"NotNetpbm", {"%txt", "%out"}, "is not a PBM, PGM or PPM file"},
    {"TruncatedPbm", {"%short", "%out"}, "EOF"},
    {"EmptyImage", {"%empty", "%out"}, "the image is empty (0x5)"},
    {"SixteenBitSamples", {"%deep", "%out"}, "maximum sample value 65535 is not supported"},
    {"TruncatedHeader", {"%cuthead", "%out"}, "truncated Netpbm header"},
    {"MalformedHeader", {"%badhead", "%out"}, "malformed Netpbm header"},
    {"AbsurdWidth", {"%widehead", "%out"}, "the image is too large (a header number of more than 9 digits)"},
    {"BadDpi", {"-dpi", "20", "%pbm", "%out"}, "Illegal argument for option '-dpi'"},
    {"BadGamma", {"-gamma", "9", "%pbm", "%out"}, "Illegal argument for option '-gamma'"},
    {"SlicesNotIncreasing", {"-slices", "50,40", "%ppm", "%out"},
     "Illegal argument for option '-slices'"},
    {"BadChroma", {"-chroma", "most", "%ppm", "%out"}, "Illegal argument for option '-chroma'"},
    {"BadColor", {"-mask", "%pbm", "-fgcolor", "12345g", "%ppm", "%out"},
     "Illegal argument for option '-fgcolor'"},
    {"NoValue", {"-dpi"}, "No argument for option '-dpi'"},
    {"Iw44OfBitmap", {"-iw44", "%pbm", "%out"}, "-iw44 needs a PGM or PPM image"},
    {"BackgroundWithoutMask", {"-background", "%ppm", "%pbm", "%out"}, "need '-mask'"},
    {"CompoundOfBitmap", {"-compound", "%pbm", "%out"}, "is a PBM file"},
    {"MaskAndIw44", {"-iw44", "-mask", "%pbm", "%ppm", "%out"}, "exclude each other"},
    {"MaskNotPbm", {"-mask", "%ppm", "%ppm", "%out"}, "is not a PBM file"},
    {"MaskSizeMismatch", {"-mask", "%pbm", "%otherppm", "%out"}, "a 64x48 page needs"},
    {"BitmapAsBackground", {"-mask", "%pbm", "%pbm", "%out"}, "a PGM or PPM image is needed"},
    {"WrongReduction", {"-mask", "%pbm", "-bgreduce", "3", "-background", "%ppm32", "%out"},
     "(reduced by 3)"},
};

class Failures : public PnmToLumo, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, ReportAndExitWithStatusOne)
{
  // The full set of inputs is written for each case, so that a table row needs nothing but
  // arguments and a message.
  write_file(path("in.pbm"), pbm(text_page(64, 48, 1)));
  write_file(path("in.ppm"), ppm(photo(64, 48, 1)));
  write_file(path("other.ppm"), ppm(photo(50, 40, 1)));
  // Half the size of the 64x48 page, so it is wrong for a reduction by 3, which would call for
  // 22x16.
  write_file(path("in32.ppm"), ppm(photo(32, 24, 1)));
  write_file(path("in.txt"), "hello\n");
  // The header promises 8 bytes for each of 48 rows, 384 in all, and only 3 follow.
  write_file(path("short.pbm"), "P4\n64 48\nabc");
  write_file(path("empty.pbm"), "P4\n0 5\n");
  // The body is complete: 2 by 2 pixels with 3 samples of 2 bytes are 24 bytes. The maximum value
  // is thus the one thing to object to.
  write_file(path("deep.ppm"), "P6\n2 2\n65535\n" + std::string(24, 'x'));
  write_file(path("cuthead.pgm"), "P5 20 # no more");
  write_file(path("badhead.pgm"), "P5 20 x 255\n");
  // The width is 2^32 + 5, which would turn into a harmless 5 if it were cut to 32 bits.
  write_file(path("widehead.pgm"), "P5 4294967301 2 255\n");
  std::vector<std::string> args;
  for (const std::string &a : GetParam().args) {
    std::string v = a;
    if (a == "%pbm") v = path("in.pbm");
    else if (a == "%ppm") v = path("in.ppm");
    else if (a == "%otherppm") v = path("other.ppm");
    else if (a == "%ppm32") v = path("in32.ppm");
    else if (a == "%txt") v = path("in.txt");
    else if (a == "%short") v = path("short.pbm");
    else if (a == "%empty") v = path("empty.pbm");
    else if (a == "%deep") v = path("deep.ppm");
    else if (a == "%cuthead") v = path("cuthead.pgm");
    else if (a == "%badhead") v = path("badhead.pgm");
    else if (a == "%widehead") v = path("widehead.pgm");
    else if (a == "%out") v = path("out.lumo");
    else if (a.rfind("%dir/", 0) == 0) v = dir + a.substr(5);
    args.push_back(v);
  }
  const Outcome o = run(encoder, args);
  EXPECT_EQ(o.status, 1);
  const std::string first = o.err.substr(0, o.err.find('\n'));
  // rfind with position 0 tests for a prefix: it can match only at the start of the line.
  EXPECT_EQ(first.rfind("*** ", 0), 0u) << o.err;
  EXPECT_NE(first.find(GetParam().message), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Exception while executing PNMTOLUMO"), std::string::npos) << o.err;
  // Nothing is written when the page cannot be made.
  EXPECT_FALSE(exists(path("out.lumo")));
}

INSTANTIATE_TEST_SUITE_P(Inputs, Failures, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<FailureCase> &i) {
                           return std::string(i.param.name);
                         });

TEST_F(PnmToLumo, UsageForUnknownOptionsAndExtraArguments)
{
  // An unknown option, three plain names, and two names although the background is already given
  // by option. None of the named files is created here; the usage text is expected regardless.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-frobnicate", "x.pbm"}, std::vector<std::string>{"a", "b", "c"},
        std::vector<std::string>{"-mask", "m.pbm", "-background", "b.ppm", "x", "y"}}) {
    const Outcome o = run(encoder, args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("PNMTOLUMO -- Lumo compression utility\n", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("Usage: pnmtolumo [options] <pnmfile> [<lumofile>]\n"),
              std::string::npos);
  }
}

// ---- Scanned pages: the encoder decides

// A scan of a text page: tinted paper, text in black (top), blue (middle)
// and red (bottom), softened like a scanner's optics, with a little noise.
Pixmap scan_page(int w, int h, unsigned seed)
{
  const Bitmap text = text_page(w, h, seed);
  Pixmap p{w, h, std::vector<unsigned char>((size_t)w * h * 3)};
  // One paper tint and one ink for each third of the page, chosen by 3 * y / h: at 480 rows the
  // inks change at rows 160 and 320. The test of the decoded colors repeats these values, so both
  // must change together.
  const unsigned char paper[3] = {240, 234, 218}, inks[3][3] = {{20, 20, 25}, {25, 50, 180},
                                                                 {170, 25, 25}};
  // Holds one unblurred channel at a time. The blur reads from here and writes to p, so a pixel
  // already softened does not feed into its neighbours.
  std::vector<float> plane((size_t)w * h);
  for (int k = 0; k < 3; k++) {
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        plane[(size_t)y * w + x] = text.px[(size_t)y * w + x] ? inks[3 * y / h][k] : paper[k];
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        float sum = 0;
        int n = 0;
        for (int dy = -1; dy <= 1; dy++)
          for (int dx = -1; dx <= 1; dx++) {
            const int xx = std::clamp(x + dx, 0, w - 1), yy = std::clamp(y + dy, 0, h - 1);
            // The center counts twice, which makes the weights add up to 10. A paper pixel of 240
            // beside a straight edge of ink at 20 has three ink neighbours and becomes (7 * 240 +
            // 3 * 20) / 10 = 174. At the page border the clamped coordinates repeat the outermost
            // pixels.
            sum += plane[(size_t)yy * w + xx] * (dx || dy ? 1.0f : 2.0f);
            n += dx || dy ? 1 : 2;
          }
        p.rgb[((size_t)y * w + x) * 3 + k] = (unsigned char)(sum / n + 0.5f);
      }
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-3, 3);
  // The noise is added after the blur, so it keeps its full strength from pixel to pixel.
  for (unsigned char &v : p.rgb)
    v = (unsigned char)std::clamp(v + grain(rng), 0, 255);
  return p;
}

TEST_F(PnmToLumo, TextScansBecomeCompoundPagesAndPicturesPhotoPages)
{
  const int w = 640, h = 480;
  const Pixmap page = scan_page(w, h, 31);
  write_file(path("page.ppm"), ppm(page));
  write_file(path("picture.ppm"), ppm(photo(w, h, 32)));
  write_file(path("page.pgm"), pgm(page));

  struct Case {
    std::vector<std::string> args;
    std::string in;
    const char *decided; // the -v line
    const char *legal;   // lumotopnm -v
  } cases[] = {
      {{"-v"}, "page.ppm", "compound page: ", "legal Compound"},
      {{"-v"}, "page.pgm", "compound page: ", "legal Compound"},
      {{"-v"}, "picture.ppm", "photo page: ", "legal Photo"},
      {{"-v", "-photo"}, "page.ppm", "photo page: forced by -photo", "legal Photo"},
      {{"-v", "-compound"}, "picture.ppm", "compound page: forced by -compound", "legal Compound"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in + " " + c.args.back());
    std::vector<std::string> a = c.args;
    a.push_back(path(c.in));
    a.push_back(path("out.lumo"));
    const Outcome o = run(encoder, a);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(c.decided), std::string::npos) << o.err;
    // What the analysis found, unless it was not asked.
    EXPECT_EQ(o.err.find("mask: ") != std::string::npos, c.args.back() != "-photo") << o.err;
    decode({"-v"});
    EXPECT_NE(last.err.find(c.legal), std::string::npos) << last.err;
  }
  // At the background's own reduction the edges are soft, not at a coarser
  // one; -v says so, on compound pages only.
  struct SoftCase {
    // A null bgreduce leaves the option out, so the encoder uses its own reduction.
    const char *dpi, *bgreduce;
    bool soft;
  } soft_cases[] = {{"100", nullptr, true}, {"300", nullptr, true}, {"300", "3", false}};
  for (const SoftCase &c : soft_cases)
    for (const char *in : {"page.ppm", "picture.ppm"}) {
      std::vector<std::string> a = {"-v", "-dpi", c.dpi};
      if (c.bgreduce)
        a.insert(a.end(), {"-bgreduce", c.bgreduce});
      a.insert(a.end(), {path(in), path("out.lumo")});
      const Outcome o = run(encoder, a);
      ASSERT_EQ(o.status, 0) << o.err;
      // Checked in both directions: the note must appear for the soft settings of the text page
      // and must be missing for the picture and for the coarser reduction.
      EXPECT_EQ(o.err.find("; soft edges") != std::string::npos, c.soft && std::string(in) == "page.ppm")
          << c.dpi << " " << in << ": " << o.err;
    }
  // Mostly picture with some text: both pages are made and measured, and
  // the one that looks better is kept.
  Pixmap mixed = photo(w, h, 34);
  // Copies the top quarter of the text scan over the picture: 640 * 480 / 4 pixels of 3 bytes are
  // 230400 bytes, or 120 whole rows.
  std::copy(page.rgb.begin(), page.rgb.begin() + (size_t)w * h / 4 * 3, mixed.rgb.begin());
  write_file(path("mixed.ppm"), ppm(mixed));
  const Outcome m = run(encoder, {"-v", path("mixed.ppm"), path("mixed.lumo")});
  ASSERT_EQ(m.status, 0) << m.err;
  double fc = 0, fp = 0;
  // The report gives both scores on one line. The search includes "0." to find the score and not
  // the verdict, which starts with "compound page" as well.
  const size_t at = m.err.find("compound page 0.");
  ASSERT_NE(at, std::string::npos) << m.err;
  ASSERT_EQ(sscanf(m.err.c_str() + at, "compound page %lf, photo page %lf", &fc, &fp), 2) << m.err;
  // The expected verdict is worked out from the printed scores, not fixed. The photo page must
  // lead by more than 0.01: at 0.950 against 0.955 the compound page is still kept.
  EXPECT_NE(m.err.find(fp > fc + 0.01 ? "photo page: looks better" : "compound page: "), std::string::npos)
      << m.err;
  decode({"-v"}, "mixed.lumo");
  EXPECT_NE(last.err.find(fp > fc + 0.01 ? "legal Photo" : "legal Compound"), std::string::npos) << last.err;
  // -photo is today's photo page.
  encode({"-photo"}, "page.ppm", "forced.lumo");
  // The slices are given explicitly on both sides, so that the two files can differ only through
  // the automatic decision.
  encode({"-slices", "74,89,99"}, "picture.ppm", "picture.lumo");
  encode({"-photo", "-slices", "74,89,99"}, "picture.ppm", "picture_forced.lumo");
  EXPECT_EQ(read_file(path("picture.lumo")), read_file(path("picture_forced.lumo")));
}

TEST_F(PnmToLumo, CompoundScanDecodesWithSharpTextOfItsColorsOnItsPaper)
{
  const int w = 640, h = 480;
  const Pixmap page = scan_page(w, h, 33);
  // The same size and seed as in scan_page(), so this is the exact text under the scan and serves
  // as the truth for colors and mask.
  const Bitmap text = text_page(w, h, 33);
  write_file(path("page.ppm"), ppm(page));
  encode({}, "page.ppm");
  int ow = 0, oh = 0;
  char magic = 0;
  const std::vector<unsigned char> got = samples(decode({"-1"}), ow, oh, magic);
  ASSERT_EQ(got.size(), page.rgb.size());
  // Inside the strokes (all 8 neighbours ink too) the ink's color; away from
  // the text the paper's tint; the mask holds the strokes.
  const int inks[3][3] = {{20, 20, 25}, {25, 50, 180}, {170, 25, 25}};
  double ink_err[3] = {0, 0, 0}, paper_err = 0, paper_shift[3] = {0, 0, 0};
  long ink_n[3] = {0, 0, 0}, paper_n = 0;
  // The outermost pixels are left out so that the 3 by 3 neighbourhood stays inside the page.
  for (int y = 1; y + 1 < h; y++)
    for (int x = 1; x + 1 < w; x++) {
      // Counts ink in the 3 by 3 block: 9 is the inside of a stroke and 0 clear paper. Blocks with
      // 1 to 8 lie on an edge, where the scan itself is blurred, and are not judged by color.
      int around = 0;
      for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++)
          around += text.px[(size_t)(y + dy) * w + x + dx];
      const unsigned char *g = &got[((size_t)y * w + x) * 3];
      if (around == 9) {
        const int band = 3 * y / h;
        for (int k = 0; k < 3; k++)
          ink_err[band] += std::abs(g[k] - inks[band][k]);
        ink_n[band]++;
      } else if (around == 0 && x > 20 && y > 20 && x < w - 20 && y < h - 20) {
        paper_err += std::abs(g[0] - 240) + std::abs(g[1] - 234) + std::abs(g[2] - 218);
        // Signed, unlike paper_err: noise of +3 and -3 averages to an error of 3 but to a shift of
        // 0, so what remains here is a true cast over the page.
        paper_shift[0] += g[0] - 240, paper_shift[1] += g[1] - 234, paper_shift[2] += g[2] - 218;
        paper_n++;
      }
    }
  for (int band = 0; band < 3; band++) {
    // Makes sure that the average below rests on enough pixels and does not divide by zero.
    ASSERT_GT(ink_n[band], 100);
    EXPECT_LT(ink_err[band] / ink_n[band] / 3, 20.0) << "ink " << band;
  }
  EXPECT_LT(paper_err / paper_n / 3, 6.0);
  // The paper's tint itself: no channel off on average (a page-wide cast).
  for (int k = 0; k < 3; k++)
    EXPECT_LT(std::abs(paper_shift[k] / paper_n), 3.0) << "channel " << k << ": " << paper_shift[k] / paper_n;
  // The mask: the strokes, not their soft edges, and no specks of noise.
  const std::string mask = decode({"-black", "-1"});
  int mw = 0, mh = 0;
  std::istringstream head(mask);
  std::string m;
  head >> m >> mw >> mh;
  ASSERT_EQ(m, "P4");
  // Takes the body from the end of the file, so the header's length need not be known. At 640x480
  // that is 80 * 480 = 38400 bytes.
  const std::string bits = mask.substr(mask.size() - (size_t)((mw + 7) / 8) * mh);
  long agree = 0, total = 0;
  for (int y = 0; y < mh; y++)
    for (int x = 0; x < mw; x++) {
      // Undoes the packing of pbm(): pixel 10 is in byte 1, shifted right by 5.
      const bool on = (bits[(size_t)y * ((mw + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
      agree += on == (text.px[(size_t)y * w + x] != 0);
      total++;
    }
  // On 307200 pixels this allows fewer than 3072 disagreements, which leaves room for pixels at
  // the stroke edges.
  EXPECT_GT((double)agree / total, 0.99);
}

TEST_F(PnmToLumo, QualitySetsTheSizeOfScannedPages)
{
  write_file(path("page.ppm"), ppm(scan_page(640, 480, 34)));
  write_file(path("picture.ppm"), ppm(photo(640, 480, 35)));
  for (const char *in : {"page.ppm", "picture.ppm"}) {
    // Starting from 0 also makes the first file prove that it is not empty. The qualities must be
    // listed in rising order, because each size has to exceed the one before.
    long last_size = 0;
    for (const char *q : {"10", "50", "90"}) {
      encode({"-quality", q}, in);
      const long size = (long)read_file(path("out.lumo")).size();
      EXPECT_GT(size, last_size) << in << " at " << q;
      last_size = size;
    }
  }
  const Outcome o = run(encoder, {"-quality", "101", path("page.ppm"), path("x.lumo")});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Illegal argument for option '-quality'"), std::string::npos);
  const Outcome both = run(encoder, {"-compound", "-iw44", path("page.ppm"), path("x.lumo")});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("exclude"), std::string::npos) << both.err;
  EXPECT_FALSE(exists(path("x.lumo")));
}

// Byte targets are cumulative sizes of the wavelet chunks; slices are whole,
// so a chunk ends below its target or at most 3 % above it.
TEST_F(PnmToLumo, ByteTargetsAreNotPassedByMoreThanThreePercent)
{
  write_file(path("photo.ppm"), ppm(photo(640, 480, 36)));
  write_file(path("scan.ppm"), ppm(scan_page(640, 480, 37)));
  const struct {
    const char *in;
    // The list of targets must be the last argument, since it is read back from there.
    std::vector<std::string> args;
  } cases[] = {
      {"photo.ppm", {"-bytes", "1500,4000,12000"}},
      {"photo.ppm", {"-bytes", "700"}},
      {"photo.ppm", {"-iw44", "-bytes", "2500,9000"}},
      {"photo.ppm", {"-chroma", "none", "-bytes", "3333,7777"}},
      {"scan.ppm", {"-compound", "-bytes", "900,2000"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in + (" " + c.args.back()));
    std::vector<std::string> a = c.args;
    a.insert(a.begin(), "-v");
    a.push_back(path(c.in));
    a.push_back(path("out.lumo"));
    const Outcome o = run(encoder, a);
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<long> targets;
    std::istringstream list(c.args.back());
    for (std::string t; std::getline(list, t, ',');)
      targets.push_back(std::stol(t));
    std::istringstream lines(o.err);
    long sum = 0;
    size_t chunk = 0;
    for (std::string line; std::getline(lines, line);) {
      // Reads the first two words of a report line as chunk name and size. Lines that do not start
      // with the name of a wavelet chunk are passed over.
      std::istringstream f(line);
      std::string id;
      long size = 0;
      f >> id >> size;
      if (id != "BG44" && id != "PM44" && id != "BM44")
        continue;
      // Targets are cumulative, so the running sum is compared, not the single chunk.
      sum += size;
      // Fatal, because the next line would index past the list if there were more chunks than
      // targets. Fewer chunks are accepted, but not none at all.
      ASSERT_LT(chunk, targets.size()) << o.err;
      // In whole numbers, a target of 1500 allows up to 1545. The check below it demands more than
      // a third, 500, so that an almost empty chunk does not pass.
      EXPECT_LE(sum, targets[chunk] * 103 / 100) << o.err;
      EXPECT_GT(sum, targets[chunk] / 3) << o.err;
      chunk++;
    }
    EXPECT_GT(chunk, 0u) << o.err;
  }
}

// ---- Input faults

// An endless input (the header, if any, then zeros) ends at once: either the
// header is refused before any body is read, or the body is read by its
// declared size and the rest is left unread.
TEST_F(PnmToLumo, EndlessInputIsJudgedByItsHeader)
{
  // 65535 squared is about 4.29 thousand million pixels, well over the limit quoted in the
  // expected message.
  write_file(path("huge.pgm"), "P5 65535 65535 255\n");
  write_file(path("small.pgm"), "P5\n# a comment\n40 30\n255\n");
  write_file(path("small.pbm"), "P4 40 30\n");
  struct Case {
    std::string head; // "" for no header at all
    int status;
    const char *message;
  } cases[] = {
      {"", 1, "is not a PBM, PGM or PPM file"},
      {"huge.pgm", 1, "is over the limit of 600000000 pixels (set LUMO_MAX_PIXELS"},
      {"small.pgm", 0, ""},
      {"small.pbm", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.head);
    // Removes the result of the case before, so that the check for the file at the end speaks of
    // this case alone.
    remove(path("out.lumo").c_str());
    const std::string feed =
        c.head.empty() ? "cat /dev/zero" : "cat " + quote(path(c.head)) + " /dev/zero";
    // The feed does not end by itself: the test finishes because the encoder stops reading and the
    // writing cat then meets a closed pipe. The status is the encoder's, as the last command of
    // the pipeline.
    const Outcome o = sh("env -u LUMO_MAX_PIXELS " + feed + " | " + quote(encoder) + " - " +
                         quote(path("out.lumo")));
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(exists(path("out.lumo")), c.status == 0);
  }
}

// Comments go wherever netpbm takes them: after the magic, between and right
// after the numbers, after maxval (then the comment's newline is the blank
// before the raw body); the samples read are the same.
TEST_F(PnmToLumo, HeaderCommentsWhereverNetpbmTakesThem)
{
  // Six bytes that fit three formats: 3x2 gray samples, two RGB pixels, and, cut to four bytes,
  // two rows of a bitmap 9 pixels wide.
  const std::string body = std::string("\x10\x80\xf0\x20\x40\x60", 6);
  const std::string headers[] = {
      "P5\n3 2\n255\n",
      "P5#c\n3 2 255\n",
      "P5 3#width\n2#height\n255\n",
      "P5\n#one\n#two\n3\t2\r255\n",
      "P5 3 2 255#maxval\n",
      "P5 3 2 # comment\n 255#c\r",
  };
  std::string reference;
  for (const std::string &h : headers) {
    SCOPED_TRACE(h);
    write_file(path("in.pgm"), h + body);
    encode({"-slices", "99"}, "in.pgm");
    const std::string out = read_file(path("out.lumo"));
    // The first header, which has no comments, supplies the reference for the others.
    if (reference.empty())
      reference = out;
    EXPECT_EQ(out, reference);
  }
  // The same for a color image and a bitmap.
  write_file(path("a.ppm"), "P6 1 2 255\n" + body);
  write_file(path("b.ppm"), "P6 1#w\n2 255#m\n" + body);
  encode({}, "a.ppm", "a.lumo");
  encode({}, "b.ppm", "b.lumo");
  EXPECT_EQ(read_file(path("a.lumo")), read_file(path("b.lumo")));
  write_file(path("a.pbm"), "P4 9 2\n" + body.substr(0, 4));
  write_file(path("b.pbm"), "P4#c\n9#c\n2#c\n" + body.substr(0, 4));
  encode({}, "a.pbm", "a.lumo");
  encode({}, "b.pbm", "b.lumo");
  EXPECT_EQ(read_file(path("a.lumo")), read_file(path("b.lumo")));
}

TEST_F(PnmToLumo, ListsSayHowManyValuesTheyTake)
{
  write_file(path("in.ppm"), ppm(photo(32, 24, 1)));
  std::string list;
  // Exactly 64 rising values, the longest list that must still be accepted.
  for (int i = 1; i <= 64; i++)
    list += (i > 1 ? "," : "") + std::to_string(i);
  encode({"-slices", list}, "in.ppm");
  for (const char *option : {"-slices", "-bytes", "-decibel"}) {
    std::string longer;
    // The longer lists rise as well, so the count is what is wrong with them. Decibel values start
    // at 16.5 and go up by halves to 48.5, and are told apart by the first letter of the option.
    for (int i = 1; i <= 65; i++)
      longer += (i > 1 ? "," : "") +
                (option[1] == 'd' ? std::to_string(16 + i * 0.5) : std::to_string(i));
    const Outcome o = run(encoder, {option, longer, path("in.ppm"), path("x.lumo")});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(std::string("Option '") + option + "' takes at most 64 values"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(exists(path("x.lumo")));
  }
}

} // namespace
