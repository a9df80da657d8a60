// The converter end to end: pages made by lumoassemble are converted by the
// built program; sizes, formats and pixels are checked against the page
// rendered in process, outputs are read back with netpbm, and malformed
// pages fail with their report and leave no output file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GRect.h"
#include "io/IFFByteStream.h"
#include "page/LumoImage.h"

namespace {

// A quote inside the text closes the quoted word, adds an escaped quote and opens the word again,
// so paths and option values reach the program unchanged.
std::string quote(const std::string &s)
{
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The folder of this process's outputs.
std::string dir;

// The pages the Convert tests read, made once into the build tree: CTest runs
// ConvertPages.Make first (a fixture), and a test process that finds no pages
// makes them itself.
const std::string pages = std::string(LUMO_BINARY_DIR) + "/tests/convert_pages/";

std::string program(const char *name) { return std::string(LUMO_BINARY_DIR) + "/" + name; }

// Gives the command's exit status, or -1 when the shell did not exit normally, so a caller
// expecting 0 or 1 fails in that case.
int shell(const std::string &cmd)
{
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A missing file reads as an empty string, so callers that must tell the two apart use exists or
// check the size.
std::string read_file(const std::string &name)
{
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The stream is closed on return, so a program started next sees all
// the bytes.
void write_file(const std::string &name, const std::string &data)
{
  std::ofstream out(name, std::ios::binary);
  out << data;
}

bool exists(const std::string &name)
{
  struct stat st;
  return stat(name.c_str(), &st) == 0;
}

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

// Both tools have to be found on the path, since the test that asks uses the two of them.
bool have_netpbm() { return shell("command -v pamfile > /dev/null 2>&1 && command -v pamtopnm > /dev/null 2>&1") == 0; }

struct Outcome {
  int status;
  std::string err;
};

// Runs lumotopnm; stdout goes to /dev/null unless the arguments redirect it.
Outcome convert(const std::vector<std::string> &args, const std::string &tail = "> /dev/null")
{
  // The folder is set up by the Convert fixture, so convert is for its tests. Each run overwrites
  // this file, which is fine as a process converts one page at a time.
  const std::string errfile = dir + "stderr.txt";
  std::string cmd = quote(program("lumotopnm"));
  for (const std::string &a : args)
    cmd += " " + quote(a);
  // The tail goes to the shell as it stands, so that it can redirect input and output; a caller
  // has to quote file names in it.
  cmd += " " + tail + " 2> " + quote(errfile);
  const int status = shell(cmd);
  return {status, read_file(errfile)};
}

// ---- Chunk surgery on page files

struct Chunk {
  // The name and content of one chunk, without its header, so that tests can drop, reorder or
  // alter chunks and let iff_file write fresh headers.
  std::string id;
  std::string body;
};

// Takes a page file apart. The first get_chunk enters the enclosing form, whose name is returned
// through form; the following calls step through the chunks inside it, in file order.
std::vector<Chunk> chunks_of(const std::string &file, std::string &form)
{
  StaticByteStream bs(file.data(), file.size());
  IFFByteStream iff(bs);
  GString id;
  iff.get_chunk(id);
  form = (const char *)id;
  std::vector<Chunk> chunks;
  while (iff.get_chunk(id)) {
    std::string body;
    char buf[4096];
    size_t n;
    // A chunk can be larger than the buffer, so it is read piece by piece until read returns 0.
    while ((n = iff.read(buf, sizeof buf)) > 0)
      body.append(buf, n);
    chunks.push_back({(const char *)id, body});
    iff.close_chunk();
  }
  return chunks;
}

// The reverse of chunks_of: puts the chunks, in the order given, into one form. An empty list
// makes a form with nothing in it, which the failure tests use.
std::string iff_file(const std::string &form, const std::vector<Chunk> &chunks)
{
  MemoryByteStream mem;
  {
    // The form chunk is still open after the loop. Ending this block destroys iff, and so finishes
    // the writing, before mem is measured and read.
    IFFByteStream iff(mem);
    iff.put_chunk(form.c_str(), 1);
    for (const Chunk &c : chunks) {
      iff.put_chunk(c.id.c_str());
      iff.writall(c.body.data(), c.body.size());
      iff.close_chunk();
    }
  }
  std::string s(mem.size(), '\0');
  mem.read_at(&s[0], s.size(), 0);
  return s;
}

// Returns the first chunk with that name; the compound page has several called BG44. The reference
// points into the vector passed in and lasts no longer than its elements. A missing name throws,
// which fails the test.
const Chunk &find(const std::vector<Chunk> &chunks, const char *id)
{
  for (const Chunk &c : chunks)
    if (c.id == id)
      return c;
  throw std::runtime_error(std::string("no chunk ") + id);
}

// ---- Fixtures

std::string fixture(const char *name) { return pages + name; }

// The arguments are already shell text, so names in them must come quoted. A failed assertion
// leaves this function alone: make_pages records it and carries on with the next page.
void assemble(const std::string &args)
{
  ASSERT_EQ(shell(quote(program("lumoassemble")) + " " + args), 0) << args;
}

// A bilevel PBM with a frame and a few bars, any size.
void write_bars(const std::string &name, int w, int h)
{
  // GBitmap takes the rows first, then the columns.
  GBitmap bm(h, w);
  // The frame is 3 pixels wide. Bars fall where both divisions pick their band: columns 40 to 79,
  // 160 to 199 and so on, crossed with rows 50 to 74, 150 to 174 and so on.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      bm[y][x] = x < 3 || y < 3 || x >= w - 3 || y >= h - 3 || ((x / 40) % 3 == 1 && (y / 25) % 4 == 2);
  // The file is complete once out is destroyed on return, before lumoassemble is started on it.
  StdioByteStream out(name.c_str(), "wb");
  bm.save_pbm(out, 1);
}

// Makes the pages in a folder of its own, renamed into place, so that a
// reader never finds half of them.
void make_pages()
{
  // The trailing slash is cut off to make a sibling name such as convert_pages.tmp123/. Being next
  // to the final folder, it can be renamed there in one step, and the pid keeps processes apart.
  const std::string tmp = pages.substr(0, pages.size() - 1) + ".tmp" + std::to_string(getpid()) + "/";
  shell("rm -rf " + quote(tmp) + " && mkdir -p " + quote(tmp));
  // The folder is quoted once and plain file names are appended; the shell joins the two parts
  // into one word.
  const std::string d = quote(tmp);
  // The order matters: synth writes the picture and the mask that the compound and bilevel
  // commands read. The fixed seed makes repeated runs start from the same page.
  assemble("synth 600x900 " + d + "s.ppm " + d + "s.pbm --seed 7");
  assemble("compound " + d + "s.ppm " + d + "compound.lumo --mask " + d +
           "s.pbm --anno '(note)' --unknown XTRA");
  // The same page with other layer reductions, 4 for the background and 6 for the foreground, so
  // that the same output sizes need different scaling steps.
  assemble("compound " + d + "s.ppm " + d + "compound46.lumo --mask " + d +
           "s.pbm --bg-red 4 --fg-red 6 --slices 60,90");
  assemble("bilevel " + d + "s.pbm " + d + "bilevel.lumo");
  // A second, smaller source of 300 x 200 for the photo pages; it is stored as two page files and
  // two stand-alone images.
  assemble("synth 300x200 " + d + "p.ppm " + d + "p.pbm --photo --seed 3");
  assemble("photo " + d + "p.ppm " + d + "photo.lumo --dpi 150");
  assemble("photo " + d + "p.ppm " + d + "gray.lumo --chroma none");
  assemble("pm44 " + d + "p.ppm " + d + "photo.pm44");
  assemble("bm44 " + d + "p.ppm " + d + "photo.bm44");
  // 2550 x 3300 pixels are 8.5 x 11 inches at 300 dpi.
  write_bars(tmp + "big.pbm", 2550, 3300);
  assemble("bilevel " + d + "big.pbm " + d + "big.lumo");
  write_bars(tmp + "tall.pbm", 100, 2800);
  assemble("bilevel " + d + "tall.pbm " + d + "tall.lumo");
  // Another process may have been quicker: its pages are the same.
  if (rename(tmp.substr(0, tmp.size() - 1).c_str(), pages.substr(0, pages.size() - 1).c_str()) != 0)
    shell("rm -rf " + quote(tmp));
}

TEST(ConvertPages, Make)
{
  // The old folder has to go first: rename does not replace a folder with files in it, and the new
  // pages would be thrown away.
  shell("rm -rf " + quote(pages));
  make_pages();
  EXPECT_TRUE(exists(pages + "tall.lumo"));
}

// Gives the tests finished pages to read and a folder of their own to write in. Both are set up
// once per process, not per test, so tests run in one process share dir and reuse file names in
// it.
class Convert : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // One page can stand for the set, because the folder appears under its final name by a rename
    // after the last page was made.
    if (!exists(pages + "tall.lumo"))
      make_pages();
    // One folder per process for the outputs: CTest runs the tests of this
    // file in parallel.
    dir = testing::TempDir() + "lumotopnm_e2e_" + std::to_string(getpid()) + "/";
    shell("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir));
  }
  static void TearDownTestSuite() { shell("rm -rf " + quote(dir)); }
};

// Fills the page the caller owns and returns its address; no new object is made.
LumoImage *load(const std::string &file, LumoImage &page)
{
  StdioByteStream in(file.c_str(), "rb");
  page.decode(in);
  return &page;
}

// What the program should write, rendered in process.
struct Expect {
  // One of the two is set, depending on what the page and mode yield. If both are null,
  // check_output fails.
  GP<GPixmap> pm;
  GP<GBitmap> bm;
};

// The mode is 'f' for the foreground, 'b' for the background, 's' for the mask, and 0 for the
// whole page. In the last case a page that gives no composite falls back to its mask, as the
// program is expected to do.
Expect render(const LumoImage &page, char mode, const GRect &seg, const GRect &full)
{
  Expect e;
  if (mode == 'f')
    e.pm = page.get_foreground_pixmap(seg, full, 0.0);
  else if (mode == 'b')
    e.pm = page.get_background_pixmap(seg, full, 0.0);
  else if (mode == 's')
    e.bm = page.get_stencil_bitmap(seg, full, 1);
  else if (!(e.pm = page.get_pixmap(seg, full, 0.0)))
    e.bm = page.get_stencil_bitmap(seg, full, 1);
  return e;
}

// Checks the written file: its magic, size and pixels.
void check_output(const std::string &out, const Expect &e)
{
  // The raw bytes are needed for the magic number, because the image classes used below hand back
  // pixels, not the format they came from.
  const std::string data = read_file(out);
  ASSERT_GE(data.size(), 2u);
  StdioByteStream in(out.c_str(), "rb");
  int w, h;
  if (e.pm) {
    ASSERT_EQ(data.substr(0, 2), "P6");
    GPixmap got(in);
    w = got.columns();
    h = got.rows();
    ASSERT_EQ(got.columns(), e.pm->columns());
    ASSERT_EQ(got.rows(), e.pm->rows());
    // Whole rows are compared at three bytes per pixel, so a failure names the row but not the
    // column.
    for (int y = 0; y < h; y++)
      ASSERT_EQ(memcmp(got[y], (*e.pm)[y], 3 * w), 0) << "row " << y;

  } else {
    ASSERT_TRUE(e.bm);
    // Two gray levels mean a mask at full resolution, written as P4 with one bit per pixel. More
    // levels, as after subsampling, are written as P5.
    const bool pbm = e.bm->gray_count() == 2;
    ASSERT_EQ(data.substr(0, 2), pbm ? "P4" : "P5");
    GBitmap got(in);
    w = got.columns();
    h = got.rows();
    ASSERT_EQ(got.columns(), e.bm->columns());
    ASSERT_EQ(got.rows(), e.bm->rows());
    ASSERT_EQ(got.gray_count(), e.bm->gray_count());
    // P4 keeps no more than black or white, so the expected value is reduced to zero or not zero
    // first. For P5 the levels must agree exactly.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        ASSERT_EQ(got[y][x], pbm ? ((*e.bm)[y][x] != 0) : (*e.bm)[y][x]) << x << "," << y;

  }
}

// The rectangles are given as left edge, lower bound of y, width and height. The segment is placed
// within full, that is in pixels of the rendered page and not of the stored one.
struct Case {
  const char *fixture;
  std::vector<std::string> opts;
  GRect full;    // the whole rendered page
  GRect segment; // empty: the whole page
  char mode;
};

// Names the failing case in the test log, for example "compound.lumo -scale 150".
std::string describe(const Case &c)
{
  std::string s = c.fixture;
  for (const std::string &o : c.opts)
    s += " " + o;
  return s;
}

// Converts the page with the program, then decodes and renders it here and compares the two. The
// library serves both sides, so this checks the program's options, sizes and writing, not the
// decoder's own correctness.
void run_case(const Case &c)
{
  SCOPED_TRACE(describe(c));
  const std::string out = dir + "out.pnm";
  // A file left by the case before could otherwise be taken for this one's output.
  remove(out.c_str());
  std::vector<std::string> args = c.opts;
  args.push_back(fixture(c.fixture));
  args.push_back(out);
  Outcome r = convert(args);
  ASSERT_EQ(r.status, 0) << r.err;
  LumoImage page;
  load(fixture(c.fixture), page);
  const GRect seg = c.segment.is_empty() ? c.full : c.segment;
  check_output(out, render(page, c.mode, seg, c.full));
}

// The full rectangle the program derives from a display scale.
GRect scaled(double scale, int w, int h, int dpi)
{
  // The product is divided by the resolution and then cut, not rounded: scale 12.5 on 900 rows at
  // 300 dpi gives 37.5, so 37. A side that comes out as 0 is raised to one pixel.
  int W = (int)(scale * w / dpi), H = (int)(scale * h / dpi);
  return GRect(0, 0, W < 1 ? 1 : W, H < 1 ? 1 : H);
}

} // namespace

TEST_F(Convert, OutputSizesOfTheExamples)
{
  // Without options the scale is 100, so 2550 columns at 300 dpi give 850, the same as -3. Scale 1
  // makes 600 x 900 into 2 x 3. Scale 0.01 gives fractions of a pixel, which become 1 x 1.
  const Case cases[] = {
      // 2550 x 3300 at 300 dpi.
      {"big.lumo", {}, GRect(0, 0, 850, 1100), GRect(), 0},
      {"big.lumo", {"-3"}, GRect(0, 0, 850, 1100), GRect(), 0},
      {"big.lumo", {"-scale", "150"}, GRect(0, 0, 1275, 1650), GRect(), 0},
      {"big.lumo", {"-1"}, GRect(0, 0, 2550, 3300), GRect(), 0},
      // 2800 rows: -7 gives 399 (300/7 is rounded to a double first), -3 gives 933.
      {"tall.lumo", {"-7"}, GRect(0, 0, 14, 399), GRect(), 0},
      {"tall.lumo", {"-3"}, GRect(0, 0, 33, 933), GRect(), 0},
      // A scale that makes less than a pixel still renders one.
      {"compound.lumo", {"-scale", "0.01"}, GRect(0, 0, 1, 1), GRect(), 0},
      {"compound.lumo", {"-scale", "1"}, GRect(0, 0, 2, 3), GRect(), 0},
  };
  for (const Case &c : cases)
    run_case(c);
}

TEST_F(Convert, RenderingModesAndPageKinds)
{
  // The compound and bilevel pages are 600 x 900 at 300 dpi: c200 is their size at the default
  // scale and c600 their size with -1.
  const GRect c200(0, 0, 200, 300), c600(0, 0, 600, 900);
  // The gray page was made without a dpi option and counts as 300 dpi: 200 rows become 66.7, cut
  // to 66. For the stand-alone images at 100 dpi, scale 37 gives 300 * 0.37 = 111 by 74.
  const Case cases[] = {
      {"compound.lumo", {}, c200, GRect(), 0},
      {"compound.lumo", {"-black"}, c200, GRect(), 's'},
      {"compound.lumo", {"-black", "-1"}, c600, GRect(), 's'},
      {"compound.lumo", {"-foreground"}, c200, GRect(), 'f'},
      {"compound.lumo", {"-background"}, c200, GRect(), 'b'},
      {"compound.lumo", {"-foreground", "-1"}, c600, GRect(), 'f'},
      {"compound.lumo", {"-background", "-scale", "150"}, GRect(0, 0, 300, 450), GRect(), 'b'},
      {"compound46.lumo", {}, c200, GRect(), 0},
      {"compound46.lumo", {"-2"}, GRect(0, 0, 300, 450), GRect(), 0},
      {"bilevel.lumo", {}, c200, GRect(), 0},
      {"bilevel.lumo", {"-1"}, c600, GRect(), 0},
      {"bilevel.lumo", {"-black", "-2"}, GRect(0, 0, 300, 450), GRect(), 's'},
      // A photo page at 150 dpi renders at 100/150 of its size by default.
      {"photo.lumo", {}, GRect(0, 0, 200, 133), GRect(), 0},
      {"photo.lumo", {"-1"}, GRect(0, 0, 300, 200), GRect(), 0},
      {"photo.lumo", {"-background", "-1"}, GRect(0, 0, 300, 200), GRect(), 'b'},
      {"gray.lumo", {}, GRect(0, 0, 100, 66), GRect(), 0},
      // Stand-alone wavelet images count 100 dpi: full size by default.
      {"photo.pm44", {}, GRect(0, 0, 300, 200), GRect(), 0},
      {"photo.bm44", {}, GRect(0, 0, 300, 200), GRect(), 0},
      {"photo.pm44", {"-2"}, GRect(0, 0, 150, 100), GRect(), 0},
      {"photo.bm44", {"-scale", "37"}, GRect(0, 0, 111, 74), GRect(), 0},
  };
  for (const Case &c : cases)
    run_case(c);
}

// -N for every factor the renderer handles directly, and beyond: the
// background takes its direct, 4:3 and scaler paths (reduction 3: -3, -6, -12
// direct, -4 by 4:3, others scaled), the foreground (reduction 12) is
// replicated (-4, -6, -12) or rescaled first (-5, -7 ... -11, -15, -16).
TEST_F(Convert, SubsamplingFactors)
{
  // Three pages with 14 factors, plus two layer modes for one page, make 70 conversions.
  for (const char *f : {"compound.lumo", "compound46.lumo", "bilevel.lumo"})
    for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16}) {
      // The expected size is worked out from the scale 300 / n: for n = 7, 600 x 900 becomes 85.7
      // x 128.6 and is cut to 85 x 128.
      const GRect full = scaled(300.0 / n, 600, 900, 300);
      run_case({f, {"-" + std::to_string(n)}, full, GRect(), 0});
      // The layer modes run on the page whose reductions are described above. The bilevel page
      // could not take part, as asking for its background is an error.
      if (std::string(f) == "compound.lumo") {
        run_case({f, {"-background", "-" + std::to_string(n)}, full, GRect(), 'b'});
        run_case({f, {"-foreground", "-" + std::to_string(n)}, full, GRect(), 'f'});
      }
    }
}

TEST_F(Convert, ScaleAndSize)
{
  // The percent sign changes nothing: 50% gives 100 x 150, half of the 200 x 300 at scale 100.
  // Scales above 300 enlarge this page. With -size the two directions scale independently, so
  // 640x480 distorts an upright page.
  const Case cases[] = {
      {"compound.lumo", {"-scale", "50%"}, GRect(0, 0, 100, 150), GRect(), 0},
      {"compound.lumo", {"-scale", "72"}, scaled(72, 600, 900, 300), GRect(), 0},
      {"compound.lumo", {"-scale", "150"}, GRect(0, 0, 300, 450), GRect(), 0},
      {"compound.lumo", {"-scale", "300"}, GRect(0, 0, 600, 900), GRect(), 0},
      {"compound.lumo", {"-scale", "450"}, GRect(0, 0, 900, 1350), GRect(), 0},
      {"compound.lumo", {"-scale", "12.5"}, scaled(12.5, 600, 900, 300), GRect(), 0},
      // -size: 200 x 300 is subsampling by 3, 201 x 300 needs the scaler.
      {"compound.lumo", {"-size", "200x300"}, GRect(0, 0, 200, 300), GRect(), 0},
      {"compound.lumo", {"-size", "201x300"}, GRect(0, 0, 201, 300), GRect(), 0},
      {"compound.lumo", {"-size", "640x480"}, GRect(0, 0, 640, 480), GRect(), 0},
      {"bilevel.lumo", {"-size", "201x300"}, GRect(0, 0, 201, 300), GRect(), 0},
      {"bilevel.lumo", {"-size", "200x300"}, GRect(0, 0, 200, 300), GRect(), 0},
      {"photo.pm44", {"-size", "33x77"}, GRect(0, 0, 33, 77), GRect(), 0},
  };
  for (const Case &c : cases)
    run_case(c);
}

TEST_F(Convert, Segments)
{
  const GRect full(0, 0, 200, 300);
  // Several segments end exactly on the far edges, such as 190 + 10 = 200 and 290 + 10 = 300, the
  // furthest that is still accepted. The offsets count in the scaled page, so one beyond 200 x 300
  // needs -1, and the order of -segment and the scaling option does not matter.
  const Case cases[] = {
      {"compound.lumo", {"-segment", "50x60+10+20"}, full, GRect(10, 20, 50, 60), 0},
      {"compound.lumo", {"-segment", "200x300"}, full, full, 0},
      {"compound.lumo", {"-segment", "10x10+190+290"}, full, GRect(190, 290, 10, 10), 0},
      {"compound.lumo", {"-segment", "200x1+0+0"}, full, GRect(0, 0, 200, 1), 0},
      {"compound.lumo", {"-segment", "1x300+199+0"}, full, GRect(199, 0, 1, 300), 0},
      {"compound.lumo", {"-segment", "64x64+100+100", "-size", "201x300"}, GRect(0, 0, 201, 300),
       GRect(100, 100, 64, 64), 0},
      {"compound.lumo", {"-segment", "100x100+500+800", "-1"}, GRect(0, 0, 600, 900),
       GRect(500, 800, 100, 100), 0},
      {"compound.lumo", {"-segment", "40x40+3+5", "-foreground", "-5"}, GRect(0, 0, 120, 180),
       GRect(3, 5, 40, 40), 'f'},
      {"compound.lumo", {"-segment", "40x40+110+185", "-background", "-4"}, GRect(0, 0, 150, 225),
       GRect(110, 185, 40, 40), 'b'},
      {"bilevel.lumo", {"-segment", "30x20+170+280"}, full, GRect(170, 280, 30, 20), 0},
      {"photo.pm44", {"-segment", "30x20+270+180"}, GRect(0, 0, 300, 200), GRect(270, 180, 30, 20), 0},
  };
  for (const Case &c : cases)
    run_case(c);
}

// netpbm reads what the converter writes: the type, rawness and size it
// reports, and a conversion through it.
TEST_F(Convert, OutputsReadBackWithNetpbm)
{
  if (!have_netpbm())
    GTEST_SKIP() << "netpbm (pamfile, pamtopnm) is not installed";
  // The last argument is a page name. The type follows the rendering: the mask is PBM at full size
  // but PGM once it is scaled, and the gray wavelet images still come out as PPM.
  struct Case {
    std::vector<std::string> args;
    const char *type;
    int width, height;
  } cases[] = {
      {{"compound.lumo"}, "PPM", 200, 300},
      {{"-black", "-1", "compound.lumo"}, "PBM", 600, 900},
      {{"-black", "-3", "compound.lumo"}, "PGM", 200, 300},
      {{"-1", "bilevel.lumo"}, "PBM", 600, 900},
      {{"-size", "201x300", "bilevel.lumo"}, "PGM", 201, 300},
      {{"-segment", "30x20+270+180", "photo.pm44"}, "PPM", 30, 20},
      {{"photo.bm44"}, "PPM", 300, 200},
      {{"-scale", "0.01", "gray.lumo"}, "PPM", 1, 1},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    // The bare page name becomes its full path; the output name is added after it.
    args.back() = fixture(args.back().c_str());
    const std::string out = dir + "netpbm.pnm";
    args.push_back(out);
    SCOPED_TRACE(args[args.size() - 2]);
    ASSERT_EQ(convert(args).status, 0);
    const std::string info = dir + "pamfile.txt";
    ASSERT_EQ(shell("pamfile -machine " + quote(out) + " > " + quote(info)), 0);
    std::istringstream fields(read_file(info));
    std::string name, kind, raw;
    int w = 0, h = 0;
    // The stream splits at blanks, so the temporary folder's name must not contain one, or the
    // fields would shift.
    fields >> name >> kind >> raw >> w >> h;
    EXPECT_EQ(kind, c.type);
    EXPECT_EQ(raw, "RAW");
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_EQ(shell("pamtopnm " + quote(out) + " > /dev/null 2>&1"), 0);
  }
}

TEST_F(Convert, VerboseReport)
{
  // The verdict names the kind of page; a stand-alone wavelet image is reported as a photo, like
  // the photo page.
  struct V {
    const char *fixture;
    const char *verdict;
  } pages[] = {{"compound.lumo", "This is a legal Compound Lumo image"},
               {"bilevel.lumo", "This is a legal Bilevel Lumo image"},
               {"photo.lumo", "This is a legal Photo Lumo image"},
               {"photo.pm44", "This is a legal Photo Lumo image"}};
  for (const V &v : pages) {
    SCOPED_TRACE(v.fixture);
    Outcome r = convert({"-v", fixture(v.fixture), dir + "v.pnm"});
    ASSERT_EQ(r.status, 0) << r.err;
    LumoImage page;
    load(fixture(v.fixture), page);
    // The listing made here must open the report unchanged; the lines behind it are then read one
    // by one in their fixed order.
    const std::string listing = (const char *)page.chunk_listing();
    ASSERT_EQ(r.err.substr(0, listing.size()), listing);
    std::istringstream rest(r.err.substr(listing.size()));
    std::string line;
    unsigned long ms;
    char tail[8];
    std::getline(rest, line);
    // The times vary, so they are parsed and not compared. sscanf does not count plain text that
    // matches, so the final letter is read into tail: a result of 2 proves that both the number
    // and something after the m were there.
    EXPECT_EQ(sscanf(line.c_str(), "Decoding time:    %lu m%1s", &ms, tail), 2) << line;
    std::getline(rest, line);
    char memory[64];
    // The size is taken right after decoding, before anything is rendered, which is where the
    // program's line stands too. It is expected to agree to a tenth of a kB.
    snprintf(memory, sizeof memory, "LumoImage memory: %.1f kB", page.get_memory_usage() / 1024.0);
    EXPECT_EQ(line, memory);
    std::getline(rest, line);
    EXPECT_EQ(line, v.verdict);
    std::getline(rest, line);
    EXPECT_EQ(sscanf(line.c_str(), "Rendering time:   %lu m%1s", &ms, tail), 2) << line;
    EXPECT_FALSE(std::getline(rest, line)) << line;
  }
  // The listing of the compound page, aligned.
  Outcome r = convert({"-v", fixture("compound.lumo"), dir + "v.pnm"});
  // A fixed text is checked here as well, because comparing with chunk_listing alone would miss a
  // change in the listing itself.
  EXPECT_EQ(r.err.find("LUMO Image (600x900) version 21:\n\n 0.0 Kb"), 0u) << r.err;
  EXPECT_NE(r.err.find("'ANTa'  Page annotation.\n"), std::string::npos);
  EXPECT_NE(r.err.find("'XTRA'  Unknown chunk (Ignored).\n"), std::string::npos);
  EXPECT_NE(r.err.find("'Sjbz'  JB2 foreground mask (600x900)\n"), std::string::npos);
  // The sizes show the layer reductions: 600 / 3 = 200 for the background and 600 / 12 = 50 for
  // the foreground colors.
  EXPECT_NE(r.err.find("'BG44'  IW44 background (200x300)\n"), std::string::npos);
  EXPECT_NE(r.err.find("'FG44'  IW44 foreground colors (50x75)\n"), std::string::npos);
  EXPECT_NE(r.err.find("'BG44'  IW44 background (part 3).\n"), std::string::npos);
  EXPECT_NE(r.err.find("\nCompression ratio: "), std::string::npos);
  // Without -v nothing is printed.
  EXPECT_EQ(convert({fixture("compound.lumo"), dir + "v.pnm"}).err, "");
}

TEST_F(Convert, PageThatIsNotWellFormed)
{
  // A mask and a background but no foreground colors: no composite, so the
  // mask is written; the warning comes with and without -v.
  std::string form;
  // The page is taken apart, every FG44 chunk is left out, and the rest is put back in its old
  // order.
  std::vector<Chunk> chunks = chunks_of(read_file(fixture("compound.lumo")), form);
  std::vector<Chunk> nofg;
  for (const Chunk &c : chunks)
    if (c.id != "FG44")
      nofg.push_back(c);
  write_file(dir + "nofg.lumo", iff_file(form, nofg));
  Outcome quiet = convert({dir + "nofg.lumo", dir + "nofg.pnm"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "Warning: This is not a well formed Lumo image\n");
  LumoImage page;
  load(dir + "nofg.lumo", page);
  const GRect full(0, 0, 200, 300);
  // Mode 0 makes render try the composite first and then take the mask, the same fallback that is
  // expected of the program.
  check_output(dir + "nofg.pnm", render(page, 0, full, full));
  Outcome verbose = convert({"-v", dir + "nofg.lumo", dir + "nofg.pnm"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_NE(verbose.err.find("LumoImage memory: "), std::string::npos);
  // The warning has to stand between the memory and the rendering lines, where a good page has its
  // verdict.
  EXPECT_NE(verbose.err.find(" kB\nWarning: This is not a well formed Lumo image\nRendering time:"),
            std::string::npos)
      << verbose.err;
}

TEST_F(Convert, StandardInputAndOutput)
{
  const std::string file = dir + "std.ppm";
  // With no names at all the page comes from standard input and the image goes to standard output;
  // the tail supplies both files.
  Outcome r = convert({}, "< " + quote(fixture("compound.lumo")) + " > " + quote(file));
  ASSERT_EQ(r.status, 0) << r.err;
  Outcome named = convert({fixture("compound.lumo"), dir + "named.ppm"});
  ASSERT_EQ(named.status, 0);
  EXPECT_EQ(read_file(file), read_file(dir + "named.ppm"));
  r = convert({"-", "-"}, "< " + quote(fixture("bilevel.lumo")) + " > " + quote(file));
  ASSERT_EQ(r.status, 0) << r.err;
  // At the default scale this mask is reduced by 3 and so has gray levels, hence P5 and not P4.
  EXPECT_EQ(read_file(file).substr(0, 2), "P5");
}

TEST_F(Convert, FailuresLeaveNoOutputFile)
{
  std::string form;
  const std::vector<Chunk> chunks = chunks_of(read_file(fixture("compound.lumo")), form);
  // These are copies, so the cases can cut and patch them freely. The BG44 taken is the first of
  // several, which carries the layer's headers.
  const Chunk info = find(chunks, "INFO"), sjbz = find(chunks, "Sjbz"), bg = find(chunks, "BG44"),
              fg = find(chunks, "FG44");
  const std::string whole = read_file(fixture("compound.lumo"));
  // The inputs are all written while the table below is being filled, before the first conversion,
  // so each needs a name of its own.
  int files = 0;
  // Writes the bytes to a file of their own and names it.
  auto bad = [&](const std::string &bytes) {
    const std::string name = dir + "bad" + std::to_string(files++) + ".lumo";
    write_file(name, bytes);
    return name;
  };
  auto page = [&](const std::vector<Chunk> &c) { return bad(iff_file("FORM:LUMO", c)); };
  const std::string compound = fixture("compound.lumo");
  // The offset of the foreground chunk's name. Cutting 6 bytes further on keeps the 4-byte name
  // and half of the 4-byte length.
  const size_t fg_header = whole.find("FG44");
  // The report is the beginning of the first error line. Most inputs change one thing in a good
  // page: INFO starts with the width, and the bytes 02 59 make it 601 while the mask stays 600
  // wide. Option cases go just past a limit, as 195 + 10 = 205 does in a page 200 wide; scale 1e12
  // gives 600 * 1e12 / 300 = 2e12 columns.
  struct Failure {
    const char *name;
    std::string input;
    std::vector<std::string> opts;
    const char *report;
  } cases[] = {
      {"empty file", bad(""), {}, "*** EOF"},
      {"text file", bad("hello world, this is no page\n"), {}, "*** Lumora decoder: a LUMO or IW44 image was expected"},
      {"other form", bad(iff_file("FORM:ABCD", {info})), {}, "*** Lumora decoder: a LUMO or IW44 image was expected"},
      {"empty form", page({}), {}, "*** Lumo Decoder: Corrupted data (Missing INFO chunk)"},
      {"missing INFO", page({sjbz, bg, fg}), {}, "*** LumoDecoder:: Corrupted file (Does not start with INFO chunk)"},
      {"INFO not first", page({sjbz, info, bg, fg}), {}, "*** LumoDecoder:: Corrupted file (Does not start with INFO chunk)"},
      {"two INFO", page({info, info}), {}, "*** Lumo Decoder: Corrupted file (Duplicate INFO chunk)"},
      {"two masks", page({info, sjbz, bg, sjbz}), {}, "*** Lumo Decoder: Corrupted data (Duplicate FGxx chunk)"},
      {"two foregrounds", page({info, sjbz, fg, bg, fg}), {}, "*** Lumo Decoder: Corrupted data (Duplicate foreground layer)"},
      {"second background kind", page({info, bg, {"BGjp", "x"}}), {}, "*** Lumo Decoder: Corrupted data (Duplicate background layer)"},
      {"truncated INFO", page({{"INFO", info.body.substr(0, 4)}}), {}, "*** Lumo Decoder: Corrupted file (truncated INFO chunk)"},
      {"cut in the mask", bad(whole.substr(0, 300)), {}, "*** EOF"},
      {"cut in a chunk header", bad(whole.substr(0, fg_header + 6)), {}, "*** EOF"},
      {"corrupted mask", page({info, {"Sjbz", std::string(4, '\0')}}), {}, "*** Corrupted file: No start record"},
      {"corrupted background", page({info, sjbz, {"BG44", bg.body.substr(0, 2) + "\x02" + bg.body.substr(3)}, fg}), {},
       "*** (IWPixmap::decode_chunk) File has been compressed with an incompatible IWCodec"},
      {"cut background header", page({info, sjbz, {"BG44", bg.body.substr(0, 5)}, fg}), {},
       "*** (IWPixmap::decode_chunk) Cannot read tertiary header"},
      {"corrupted foreground", page({info, sjbz, bg, {"FG44", "\x01" + fg.body.substr(1)}}), {},
       "*** (IWPixmap::decode_chunk) Chunk does not bear expected serial number"},
      {"foreground of a newer codec", page({info, sjbz, bg, {"FG44", fg.body.substr(0, 3) + "\x03" + fg.body.substr(4)}}), {},
       "*** (IWPixmap::decode_chunk) File has been compressed with a more recent IWCodec"},
      {"mask of the wrong size", page({{"INFO", std::string("\x02\x59", 2) + info.body.substr(2)}, sjbz}), {},
       "Warning: This is not a well formed Lumo image"},
      {"segment outside", compound, {"-segment", "10x10+195+0"}, "*** (LumoImage::get_pixmap) Illegal target rectangles"},
      {"segment below", compound, {"-segment", "10x10+0-1"}, "*** (LumoImage::get_pixmap) Illegal target rectangles"},
      {"scale 0", compound, {"-scale", "0"}, "*** (LumoImage::get_pixmap) Illegal target rectangles"},
      {"huge scale", compound, {"-scale", "1e12"},
       "*** Cannot render at scale 1e+12: the rendered page would be 2000000000000x3000000000000 pixels"},
      {"infinite scale", compound, {"-scale", "inf"},
       "*** Cannot render at scale inf: the rendered page would be infxinf pixels"},
      {"output over the pixel limit", compound, {"-scale", "1e6"},
       "*** Output image of 2000000 x 3000000 pixels is over the limit of 600000000 pixels (set "
       "LUMO_MAX_PIXELS to raise it)"},
      {"background of a bilevel page", fixture("bilevel.lumo"), {"-background"},
       "*** Cannot render the requested image"},
      {"foreground of a photo page", fixture("photo.lumo"), {"-foreground"},
       "*** Cannot render the requested image"},
      {"mask of a photo page", fixture("photo.pm44"), {"-black"},
       "*** Cannot render the requested image"},
  };
  // Each case runs twice with the same arguments, first with no file under the output name and
  // then with one whose content must survive.
  for (const Failure &f : cases) {
    SCOPED_TRACE(f.name);
    const std::string out = dir + "never.pnm";
    remove(out.c_str());
    std::vector<std::string> args = f.opts;
    args.push_back(f.input);
    args.push_back(out);
    Outcome r = convert(args);
    EXPECT_EQ(r.status, 1);
    // Comparing just the length of the expected report allows more text behind it on the line.
    EXPECT_EQ(first_line(r.err).substr(0, strlen(f.report)), f.report) << r.err;
    EXPECT_FALSE(exists(out));
    // An existing file of that name is not touched either.
    write_file(out, "keep");
    EXPECT_EQ(convert(args).status, 1);
    EXPECT_EQ(read_file(out), "keep");
  }
}

// Rows are written by a thread of their own while the next ones are made: a
// failing write still ends the conversion with its report, whatever the
// rendering path, thread count or the size of the output.
TEST_F(Convert, WriteFailuresAreReported)
{
  // On Linux each write to this device fails with "no space left", which gives a full disk without
  // filling one.
  if (!exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  // The outputs range from about 180 kB for the default, 200 x 300 pixels of three bytes, to about
  // 35 MB for 3000 x 3900, so the failure can come during the writing or near its end.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-1"}, {"-size", "3000x3900"}, {"-black"}, {"-background", "-2"}};
  for (const std::vector<std::string> &opts : cases)
    for (const char *threads : {"1", "4"}) {
      std::string args;
      for (const std::string &o : opts)
        args += " " + quote(o);
      SCOPED_TRACE(args + " with " + threads + " threads");
      const std::string err = dir + "full.err";
      // An assignment in front of the command sets the variable for this one run and leaves the
      // test's own environment alone.
      EXPECT_EQ(shell(std::string("LUMO_THREADS=") + threads + " " + quote(program("lumotopnm")) +
                      args + " " + quote(fixture("compound.lumo")) + " /dev/full 2> " + quote(err)),
                1);
      EXPECT_EQ(first_line(read_file(err)), "*** No space left on device");
    }
}

// The output is written in bands of rows and made on the shared thread
// pool: outputs of several bands, scaled up and down, in every mode, are the
// same bytes for every thread count.
TEST_F(Convert, SameBytesForEveryThreadCount)
{
  // The smallest output, scale 37, is 74 x 111 pixels, or some 24 kB. The last case cuts a tall
  // segment out of an enlarged page, so the bands do not start at the page's edge.
  const std::vector<std::vector<std::string>> cases = {
      {"-size", "3000x3900"}, {"-1"}, {"-scale", "37"}, {"-black", "-size", "5000x1000"},
      {"-foreground", "-size", "2500x1700"}, {"-background", "-3"}, {"-segment", "900x3000+50+20", "-size", "2000x4000"}};
  for (const std::vector<std::string> &opts : cases) {
    std::string args;
    for (const std::string &o : opts)
      args += " " + quote(o);
    SCOPED_TRACE(args);
    std::string first;
    for (const char *threads : {"1", "2", "7"}) {
      const std::string out = dir + "threads.pnm";
      // The status is asserted because a failed run would leave the file of the thread count
      // before it, which would then compare as equal.
      ASSERT_EQ(shell(std::string("LUMO_THREADS=") + threads + " " + quote(program("lumotopnm")) +
                      args + " " + quote(fixture("compound.lumo")) + " " + quote(out)),
                0);
      const std::string bytes = read_file(out);
      // The run with one thread supplies the bytes that the runs with 2 and 7 threads are held
      // against.
      if (first.empty())
        first = bytes;
      // A plain truth test keeps a mismatch from printing megabytes of image data.
      EXPECT_TRUE(bytes == first) << threads << " threads";
    }
    // Empty outputs would agree with one another too; this makes sure that real images were
    // compared.
    EXPECT_GT(first.size(), 1000u);
  }
}
