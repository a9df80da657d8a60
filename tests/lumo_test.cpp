// Tests of the C interface: page kinds and layers, renderings compared byte
// for byte with lumotopnm's output (composite and layers, subsampled, scaled,
// sized, segments), buffers and strides, errors on corrupt data and bad
// arguments, limits, several threads rendering one page, and the encoders
// against pnmtolumo.
#include "lumo/lumo.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Test names append a bare file name to this path, so the slash at its end has to stay.
// LUMO_TEST_DATA comes from the build and names the test data directory; the samples are reached
// from it by going up two levels.
const std::string samples = std::string(LUMO_TEST_DATA) + "/../../samples/";

// Reads the file in binary mode so that no byte is translated. A file that cannot be opened gives
// an empty string and no error of its own, so a caller who must tell a missing file from an empty
// one has to check the result. run_program relies on this: a program that wrote no file looks like
// one that failed.
std::string read_file(const std::string &name)
{
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes one shell word of any text by putting it in single quotes. Inside these the shell treats
// every character literally except the quote itself, which is written by closing the string,
// adding an escaped quote and opening it again: a'b becomes 'a'\''b'.
std::string quote(const std::string &s)
{
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The process id keeps test processes that run at the same time from writing over each other's
// files. Within one process the same name gives the same path, so files that live at the same time
// need different names.
std::string scratch(const std::string &name)
{
  return testing::TempDir() + "lumo_test_" + std::to_string(getpid()) + "_" + name;
}

// Runs a program of the build with arguments and returns what it writes to
// its output file (empty when it fails).
std::string run_program(const char *program, const std::string &args)
{
  const std::string out = scratch("program.out");
  // A file left from an earlier call would otherwise be read as this program's output if the
  // program wrote nothing.
  unlink(out.c_str());
  // The arguments go in unquoted so that the shell splits them into options; callers therefore
  // pass file names through quote themselves. The output file is the last argument, which is the
  // place both converters expect it.
  const std::string cmd = quote(std::string(LUMO_BINARY_DIR) + "/" + program) + " " + args + " " +
                          quote(out) + " 2> /dev/null";
  // The result is a wait status, not an exit code: WIFEXITED has to hold before WEXITSTATUS means
  // anything. A program ended by a signal thus counts as failed, as does one with a nonzero exit
  // code.
  const int rc = system(cmd.c_str());
  std::string data = WIFEXITED(rc) && WEXITSTATUS(rc) == 0 ? read_file(out) : std::string();
  unlink(out.c_str());
  return data;
}

// Holds a page for the length of a scope and closes it at the end, also when an ASSERT returns
// from the test early. A constructor cannot use the ASSERT macros, so a failed opening is recorded
// but the test runs on; a test that would then go astray checks the page member itself.
struct Page {
  lumo_page *page = 0;
  explicit Page(const std::string &file)
  {
    lumo_error err;
    EXPECT_EQ(lumo_page_open_file(file.c_str(), 0, &page, &err), LUMO_OK) << err.message;
  }
  ~Page() { lumo_page_close(page); }
};

// Compares two binary strings and reports sizes and an offset instead of printing the data, which
// would be unreadable for an image. When one string is the start of the other, the offset is the
// shorter length: 3 bytes against 4 with the same beginning differ first at 3.
testing::AssertionResult same_bytes(const std::string &got, const std::string &want)
{
  if (got == want)
    return testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i])
    i++;
  return testing::AssertionFailure() << got.size() << " bytes, " << want.size()
                                     << " wanted; first difference at " << i;
}

// A rendering as lumotopnm writes it: PBM, PGM or PPM after its content.
std::string as_pnm(const lumo_rendering &r, const std::vector<unsigned char> &rgb)
{
  char head[64];
  std::string out;
  const int w = r.width, h = r.height;
  // The pixels are expected as RGB without gaps between rows, as render lays them out, so a color
  // image is the header followed by the whole buffer.
  if (r.content == LUMO_CONTENT_COLOR) {
    snprintf(head, sizeof(head), "P6\n%d %d\n255\n", w, h);
    return head + std::string(rgb.begin(), rgb.end());
  }
  if (r.content == LUMO_CONTENT_BILEVEL) {
    snprintf(head, sizeof(head), "P4\n%d %d\n", w, h);
    out = head;
    for (int y = 0; y < h; y++) {
      // Each PBM row fills whole bytes, so the width is rounded up: 1275 pixels take 160 bytes.
      // The bits left over at the end stay 0 because the row starts out cleared.
      std::string row((w + 7) / 8, '\0');
      // In PBM a set bit is black and the leftmost pixel is the highest bit. A dark pixel at x =
      // 10 sets bit 0x80 >> 2 = 0x20 of byte 1.
      for (int x = 0; x < w; x++)
        if (rgb[3 * ((size_t)y * w + x)] < 128)
          row[x >> 3] |= (char)(0x80 >> (x & 7));
      out += row;
    }
    return out;
  }
  // The largest sample of a gray rendering is one below its number of levels, so the file keeps
  // those levels although the buffer holds them spread over 0 to 255.
  const int maxval = r.gray_levels - 1;
  snprintf(head, sizeof(head), "P5\n%d %d\n%d\n", w, h, maxval);
  out = head;
  // Turns a byte back into its level, rounding to the nearest. With a maximum of 4, the byte 191
  // gives (764 + 127) / 255 = 3; without the 127 it would fall to 2. One channel is enough since a
  // gray pixel has the same value in all three.
  for (size_t i = 0; i < (size_t)w * h; i++)
    out += (char)((rgb[3 * i] * maxval + 127) / 255);
  return out;
}

// Renders a page into a buffer of just the right size: it asks for the size first, then renders
// with rows packed together, and checks that both calls agree on width and height. The value of
// the format serves as the number of bytes a pixel, which holds for gray (1) and RGB (3), the two
// formats passed here. Failures are recorded with EXPECT because a function that returns a value
// cannot use ASSERT.
lumo_rendering render(const lumo_page *page, const lumo_render_options &o,
                      std::vector<unsigned char> &pixels, lumo_pixel_format format = LUMO_PIXEL_RGB)
{
  int w = 0, h = 0;
  lumo_error err;
  lumo_rendering r{};
  EXPECT_EQ(lumo_page_render_size(page, &o, &w, &h, &err), LUMO_OK) << err.message;
  // Clears what an earlier rendering left in a reused vector, so that old pixels cannot pass for
  // new ones.
  pixels.assign((size_t)w * h * format, 0);
  EXPECT_EQ(lumo_page_render(page, &o, format, pixels.data(), (size_t)w * format, &r, &err), LUMO_OK)
      << err.message;
  EXPECT_EQ(r.width, w);
  EXPECT_EQ(r.height, h);
  return r;
}

// The starting point of the render tests: the library fills in the defaults and the version of the
// struct, and a test then changes the fields it is about. A struct whose version was not set this
// way is refused.
lumo_render_options options()
{
  lumo_render_options o;
  EXPECT_EQ(lumo_render_options_init(&o, LUMO_API_VERSION), LUMO_OK);
  return o;
}

// Checks what the library reports about each sample before anything is rendered. Both ways of
// opening must give the same facts, so each row of the table is tested on two pages.
TEST(LumoApi, KindsAndLayersOfTheSamples)
{
  // The layers are a set of bits, and the compound page is the one sample that has all three. The
  // color field is about the page's data: gray.bm44 counts as not colored although its rendering
  // comes out with color content.
  struct Case {
    const char *file;
    lumo_page_kind kind;
    unsigned layers;
    int color;
    int width, height, dpi;
  } cases[] = {
      {"bilevel.lumo", LUMO_KIND_BILEVEL, LUMO_LAYER_MASK, 0, 1275, 1650, 150},
      {"photo.lumo", LUMO_KIND_PHOTO, LUMO_LAYER_BACKGROUND, 1, 640, 480, 100},
      {"compound.lumo", LUMO_KIND_COMPOUND,
       LUMO_LAYER_MASK | LUMO_LAYER_BACKGROUND | LUMO_LAYER_FOREGROUND, 1, 1275, 1650, 150},
      {"photo.pm44", LUMO_KIND_WAVELET, LUMO_LAYER_BACKGROUND, 1, 640, 480, 100},
      {"gray.bm44", LUMO_KIND_WAVELET, LUMO_LAYER_BACKGROUND, 0, 640, 480, 100},
  };
  for (const Case &c : cases) {
    // From a file and from memory alike.
    const std::string bytes = read_file(samples + c.file);
    // Index 0 is the page opened from the file and index 1 the one opened from memory; the loop
    // below closes each after its checks.
    lumo_page *pages[2] = {0, 0};
    lumo_error err;
    ASSERT_EQ(lumo_page_open_file((samples + c.file).c_str(), 0, &pages[0], &err), LUMO_OK)
        << err.message;
    ASSERT_EQ(lumo_page_open_memory(bytes.data(), bytes.size(), 0, &pages[1], &err), LUMO_OK)
        << err.message;
    for (lumo_page *p : pages) {
      lumo_page_info info;
      ASSERT_EQ(lumo_page_get_info(p, &info, &err), LUMO_OK);
      EXPECT_EQ(info.kind, c.kind) << c.file;
      EXPECT_EQ(info.layers, c.layers) << c.file;
      EXPECT_EQ(info.color, c.color) << c.file;
      EXPECT_EQ(info.width, c.width) << c.file;
      EXPECT_EQ(info.height, c.height) << c.file;
      EXPECT_EQ(info.dpi, c.dpi) << c.file;
      lumo_page_close(p);
    }
  }
}

// Every page, layer and geometry against the converter's bytes.
TEST(LumoApi, RenderingsEqualTheConverterOutput)
{
  // One way of sizing the output, said twice: args for the converter's command line and the other
  // fields for the render options. Both halves of a row must describe the same picture or the
  // comparison fails. In rows with a segment, args holds a %d for the y offset, which is known
  // only once the page's rendered height is.
  struct Geometry {
    const char *args;
    lumo_scaling scaling;
    int subsample;
    double dpi;
    int width, height;
    int segment[4]; // x, y from the top, width, height; width 0: none
  } geometries[] = {
      {"-1", LUMO_SCALE_SUBSAMPLE, 1, 0, 0, 0, {0, 0, 0, 0}},
      {"-3", LUMO_SCALE_SUBSAMPLE, 3, 0, 0, 0, {0, 0, 0, 0}},
      {"-7", LUMO_SCALE_SUBSAMPLE, 7, 0, 0, 0, {0, 0, 0, 0}},
      {"-scale 72", LUMO_SCALE_DPI, 0, 72, 0, 0, {0, 0, 0, 0}},
      {"-size 333x222", LUMO_SCALE_SIZE, 0, 0, 333, 222, {0, 0, 0, 0}},
      {"-2 -segment 100x60+30+%d", LUMO_SCALE_SUBSAMPLE, 2, 0, 0, 0, {30, 40, 100, 60}},
      {"-size 300x200 -segment 50x70+250+%d", LUMO_SCALE_SIZE, 0, 0, 300, 200, {250, 0, 50, 70}},
  };
  // The same pairing for the layers: the converter's option and the value for the library. The
  // composite needs no option.
  struct Layer {
    const char *args;
    lumo_layer layer;
  } layers[] = {{"", LUMO_RENDER_COMPOSITE},
                {"-black", LUMO_RENDER_MASK},
                {"-foreground", LUMO_RENDER_FOREGROUND},
                {"-background", LUMO_RENDER_BACKGROUND}};
  const char *files[] = {"compound.lumo", "bilevel.lumo", "photo.lumo", "photo.pm44", "gray.bm44"};
  for (const char *file : files) {
    // The page is opened once for each file and serves all layers and geometries, so the test also
    // shows that one rendering does not change the next.
    Page page(samples + file);
    ASSERT_TRUE(page.page);
    for (const Layer &l : layers) {
      // The layers one by one on the compound page; the composite elsewhere.
      if (l.layer != LUMO_RENDER_COMPOSITE && strcmp(file, "compound.lumo"))
        continue;
      for (const Geometry &g : geometries) {
        lumo_render_options o = options();
        o.layer = l.layer;
        o.scaling = g.scaling;
        o.subsample = g.subsample;
        o.dpi = g.dpi;
        o.width = g.width;
        o.height = g.height;
        char args[128];
        // Rows without a segment hold no percent sign and are complete here. For the others this
        // text is replaced below.
        snprintf(args, sizeof(args), "%s", g.args);
        if (g.segment[2]) {
          o.segment = 1;
          o.segment_x = g.segment[0];
          o.segment_y = g.segment[1];
          o.segment_width = g.segment[2];
          o.segment_height = g.segment[3];
          // The converter counts y from the bottom of the rendered page.
          o.segment = 0;
          // The segment is switched off while the size is asked, so that fh is the height of the
          // whole rendered page and not of the segment.
          int fw = 0, fh = 0;
          ASSERT_EQ(lumo_page_render_size(page.page, &o, &fw, &fh, 0), LUMO_OK);
          o.segment = 1;
          // Turns the distance from the top into one from the bottom. For the 300x200 page with a
          // segment 70 high at y = 0 this is 200 - 0 - 70 = 130, so the converter gets -segment
          // 50x70+250+130.
          snprintf(args, sizeof(args), g.args, fh - g.segment[1] - g.segment[3]);
        }
        const std::string what = std::string(file) + " " + l.args + " " + args;
        SCOPED_TRACE(what);
        std::vector<unsigned char> rgb;
        const lumo_rendering r = render(page.page, o, rgb);
        const std::string want =
            run_program("lumotopnm", std::string(l.args) + " " + args + " " + quote(samples + file));
        // An empty string means that the converter failed. Stopping here reports that plainly
        // instead of as a difference in the bytes.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(same_bytes(as_pnm(r, rgb), want));
      }
    }
  }
}

// Checks the layout of the caller's buffer: gray against RGB, rows set further apart than their
// pixels, and the way a mask appears in RGB.
TEST(LumoApi, BufferFormatsAndStrides)
{
  Page page(samples + "compound.lumo");
  lumo_render_options o = options();
  std::vector<unsigned char> rgb, gray;
  // Gray is the luminance of the colors, at full size (the background
  // scaled band by band) and reduced.
  for (int subsample : {1, 4}) {
    o.subsample = subsample;
    render(page.page, o, rgb);
    render(page.page, o, gray, LUMO_PIXEL_GRAY);
    // The loop below indexes the RGB buffer by three times the gray index, so the sizes have to
    // match before it starts.
    ASSERT_EQ(rgb.size(), 3 * gray.size());
    for (size_t i = 0; i < gray.size(); i++) {
      // The weights add up to 256, so dividing by 256 keeps the full range, and 128 rounds to the
      // nearest. White gives (255 * 256 + 128) >> 8 = 255, and pure red (77 * 255 + 128) >> 8 =
      // 77. The library's integer result must be the same to the last unit.
      const unsigned want =
          (77 * rgb[3 * i] + 150 * rgb[3 * i + 1] + 29 * rgb[3 * i + 2] + 128) >> 8;
      ASSERT_EQ(gray[i], want) << subsample << " " << i;
    }
  }
  // The options still hold the subsampling of 4 from the last round of the loop; this rendering is
  // the reference for the wider stride.
  const lumo_rendering r = render(page.page, o, rgb);
  // A wider stride: the same rows, the bytes between them untouched.
  const size_t stride = (size_t)r.width * 3 + 5;
  // Every byte starts as 0xA5, so a write into the gap after a row shows up as a changed value.
  std::vector<unsigned char> wide(stride * r.height, 0xA5);
  ASSERT_EQ(lumo_page_render(page.page, &o, LUMO_PIXEL_RGB, wide.data(), stride, 0, 0), LUMO_OK);
  for (int y = 0; y < r.height; y++) {
    ASSERT_EQ(memcmp(&wide[y * stride], &rgb[(size_t)y * r.width * 3], (size_t)r.width * 3), 0) << y;
    // The five bytes from the end of the pixels to the next row, which belong to the caller.
    for (size_t k = (size_t)r.width * 3; k < stride; k++)
      ASSERT_EQ(wide[y * stride + k], 0xA5);
  }
  // A mask in an RGB buffer repeats its gray; bilevel pixels are 0 or 255.
  o.layer = LUMO_RENDER_MASK;
  o.subsample = 1;
  const lumo_rendering m = render(page.page, o, rgb);
  EXPECT_EQ(m.content, LUMO_CONTENT_BILEVEL);
  EXPECT_EQ(m.gray_levels, 2);
  // Counting the black pixels keeps an all-white rendering from passing, since that would meet
  // both checks in the loop.
  size_t black = 0;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    ASSERT_TRUE(rgb[i] == 0 || rgb[i] == 255);
    ASSERT_TRUE(rgb[i + 1] == rgb[i] && rgb[i + 2] == rgb[i]);
    black += rgb[i] == 0;
  }
  EXPECT_GT(black, 0u);
}

// Feeds damaged data to the library. Data that cannot be opened must give a data error, a message
// and a null page; data that still opens must end its rendering with success or a proper data
// error.
TEST(LumoApi, CorruptDataFailsWithTheLibraryMessage)
{
  const std::string whole = read_file(samples + "compound.lumo");
  std::string flipped = whole;
  // The first 200 bytes stay as they were, so the damage begins past the start of the file.
  // Inverting a byte changes it whatever its value.
  for (size_t i = 200; i < flipped.size(); i += 97)
    flipped[i] = (char)~flipped[i];
  // An empty message matches any text, for cases in which it is enough that some message is given.
  struct Case {
    const char *name;
    std::string data;
    const char *message; // the start of it
  } cases[] = {
      {"empty", "", "EOF"},
      {"text", "hello world, this is no page", ""},
      {"cut in the mask", whole.substr(0, 300), "EOF"},
      {"cut in the header", whole.substr(0, 10), "EOF"},
      {"bytes flipped", flipped, ""},
  };
  for (const Case &c : cases) {
    lumo_page *page = (lumo_page *)&c; // overwritten with null on failure
    lumo_error err;
    const lumo_status s = lumo_page_open_memory(c.data.data(), c.data.size(), 0, &page, &err);
    if (s == LUMO_OK) {
      // Damage past the header may decode; rendering then fails or works, never crashes.
      std::vector<unsigned char> px;
      lumo_render_options o = options();
      o.subsample = 3;
      int w, h;
      if (lumo_page_render_size(page, &o, &w, &h, &err) == LUMO_OK) {
        px.resize((size_t)w * h * 3);
        const lumo_status rs = lumo_page_render(page, &o, LUMO_PIXEL_RGB, px.data(), (size_t)w * 3, 0, &err);
        EXPECT_TRUE(rs == LUMO_OK || (rs == LUMO_ERROR_DATA && err.message[0])) << c.name;
      }
      lumo_page_close(page);
      // The flipped bytes are the one case that may open. If an empty, cut or text input got this
      // far, this check would fail and name it.
      EXPECT_STREQ(c.name, "bytes flipped");
      continue;
    }
    EXPECT_EQ(s, LUMO_ERROR_DATA) << c.name;
    EXPECT_EQ(err.status, s) << c.name;
    EXPECT_EQ(page, nullptr) << c.name;
    EXPECT_NE(err.message[0], 0) << c.name;
    // Searching backwards from position 0 tests only the start of the string, so the result is 0
    // when the message begins with the wanted text and npos otherwise. An empty text is found at
    // 0.
    EXPECT_EQ(std::string(err.message).rfind(c.message, 0), 0u) << c.name << ": " << err.message;
    // Without an error record the status is the same.
    EXPECT_EQ(lumo_page_open_memory(c.data.data(), c.data.size(), 0, &page, 0), s);
  }
  lumo_page *page = 0;
  lumo_error err;
  // A file that cannot be opened is an input failure and not bad data, and its message carries the
  // path and the system's reason.
  EXPECT_EQ(lumo_page_open_file("/nonexistent/page.lumo", 0, &page, &err), LUMO_ERROR_IO);
  EXPECT_STREQ(err.message, "Cannot open '/nonexistent/page.lumo': No such file or directory");
}

// Checks that each wrong option is refused with its own status and text, and that a layer the page
// lacks is reported as unavailable rather than as a bad argument.
TEST(LumoApi, BadArgumentsAndMissingLayers)
{
  Page page(samples + "bilevel.lumo");
  // Large enough for the whole 1275 x 1650 page in RGB, so the refusals cannot come from a lack of
  // room.
  std::vector<unsigned char> px(3000 * 3000 * 3);
  lumo_error err;
  // Each case changes fresh default options. The lambdas capture nothing, which lets them turn
  // into plain function pointers.
  struct Case {
    const char *name;
    void (*change)(lumo_render_options &);
    lumo_status status;
    const char *message;
  } cases[] = {
      {"subsample 0", [](lumo_render_options &o) { o.subsample = 0; }, LUMO_ERROR_ARGUMENT,
       "The subsampling factor must be 1 or more"},
      {"dpi 0", [](lumo_render_options &o) { o.scaling = LUMO_SCALE_DPI; }, LUMO_ERROR_ARGUMENT,
       "The resolution must be above 0"},
      {"size 0", [](lumo_render_options &o) { o.scaling = LUMO_SCALE_SIZE; }, LUMO_ERROR_ARGUMENT,
       "The size must be 1 by 1 pixels or more"},
      {"segment past the page",
       [](lumo_render_options &o) {
         // At half size the 1275 pixels of the page become about 638, so a segment from 600 to 700
         // runs over the right edge although it starts inside.
         o.subsample = 2;
         o.segment = 1;
         o.segment_x = 600;
         o.segment_width = 100;
         o.segment_height = 10;
       },
       LUMO_ERROR_ARGUMENT, "The segment is not inside the rendered page"},
      {"unknown layer", [](lumo_render_options &o) { o.layer = (lumo_layer)9; }, LUMO_ERROR_ARGUMENT,
       "Unknown layer"},
      {"old struct", [](lumo_render_options &o) { o.api_version = 0; }, LUMO_ERROR_ARGUMENT,
       "Unknown version of lumo_render_options (use lumo_render_options_init)"},
      {"no background", [](lumo_render_options &o) { o.layer = LUMO_RENDER_BACKGROUND; },
       LUMO_ERROR_UNAVAILABLE, "Cannot render the requested image"},
      {"no foreground", [](lumo_render_options &o) { o.layer = LUMO_RENDER_FOREGROUND; },
       LUMO_ERROR_UNAVAILABLE, "Cannot render the requested image"},
  };
  for (const Case &c : cases) {
    // New options for each case keep one case's change from causing the next one's error.
    lumo_render_options o = options();
    c.change(o);
    EXPECT_EQ(lumo_page_render(page.page, &o, LUMO_PIXEL_GRAY, px.data(), 3000, 0, &err), c.status)
        << c.name;
    EXPECT_STREQ(err.message, c.message) << c.name;
  }
  lumo_render_options o = options();
  // One byte less than a row of 1275 RGB pixels: 3824 where 3825 are needed. Such rows would
  // overlap, so the stride is refused.
  EXPECT_EQ(lumo_page_render(page.page, &o, LUMO_PIXEL_RGB, px.data(), 1275 * 3 - 1, 0, &err),
            LUMO_ERROR_ARGUMENT);
  // The value 2 lies between the gray and the RGB format and names no format.
  EXPECT_EQ(lumo_page_render(page.page, &o, (lumo_pixel_format)2, px.data(), 9000, 0, &err),
            LUMO_ERROR_ARGUMENT);
  // A null page and, in the next call, a null pixel buffer are reported as bad arguments.
  EXPECT_EQ(lumo_page_render(0, &o, LUMO_PIXEL_RGB, px.data(), 9000, 0, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_EQ(lumo_page_render(page.page, &o, LUMO_PIXEL_RGB, 0, 9000, 0, &err), LUMO_ERROR_ARGUMENT);
  // A version newer than the header's is refused, since the library cannot know what fields such a
  // struct would have.
  EXPECT_EQ(lumo_render_options_init(&o, LUMO_API_VERSION + 1), LUMO_ERROR_ARGUMENT);
  lumo_page_info info;
  EXPECT_EQ(lumo_page_get_info(0, &info, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_STREQ(lumo_status_text(LUMO_ERROR_DATA), "bad data");
}

// Checks that the limits come from the options struct alone, that going over one gives a data
// error whose text says which field to raise, and that the output size is bound by them as well as
// the page.
TEST(LumoApi, LimitsAreParameters)
{
  const std::string bytes = read_file(samples + "compound.lumo");
  lumo_decode_options limits;
  ASSERT_EQ(lumo_decode_options_init(&limits, LUMO_API_VERSION), LUMO_OK);
  // The environment is not read.
  setenv("LUMO_MAX_PIXELS", "1000", 1);
  lumo_page *page = 0;
  lumo_error err;
  // The page has 1275 * 1650 = 2103750 pixels. If the library took the limit of 1000 from the
  // environment, this opening would fail.
  EXPECT_EQ(lumo_page_open_memory(bytes.data(), bytes.size(), &limits, &page, &err), LUMO_OK)
      << err.message;
  // Removed at once because the environment belongs to the whole process and is passed on to the
  // programs that later tests start.
  unsetenv("LUMO_MAX_PIXELS");
  lumo_page_close(page);
  // Now the limit is set where it counts, below the 2103750 pixels of the page.
  limits.max_pixels = 1000000;
  EXPECT_EQ(lumo_page_open_memory(bytes.data(), bytes.size(), &limits, &page, &err), LUMO_ERROR_DATA);
  EXPECT_NE(std::string(err.message).find("over the limit of 1000000 pixels (set max_pixels in the "
                                          "decode options to raise it)"),
            std::string::npos)
      << err.message;
  // The messages name the options' fields, not the programs' variables.
  lumo_decode_options work;
  lumo_decode_options_init(&work, LUMO_API_VERSION);
  // The tightest whole number of units a byte, so that even the plain bilevel page goes over it.
  work.work_per_byte = 1;
  const std::string mask = read_file(samples + "bilevel.lumo");
  EXPECT_EQ(lumo_page_open_memory(mask.data(), mask.size(), &work, &page, &err), LUMO_ERROR_DATA);
  EXPECT_NE(std::string(err.message).find("(set work_per_byte in the decode options to raise it)"),
            std::string::npos)
      << err.message;
  // The output is bounded too: the page opens, the full size does not render.
  limits.max_pixels = 1275 * 1650;
  // The limit equals the number of pixels exactly, and the page must open: a size at the limit is
  // still allowed.
  ASSERT_EQ(lumo_page_open_memory(bytes.data(), bytes.size(), &limits, &page, &err), LUMO_OK)
      << err.message;
  lumo_render_options o = options();
  o.scaling = LUMO_SCALE_SIZE;
  // 2000 * 2000 = 4000000 pixels are more than the 2103750 allowed. The refusal comes already when
  // the size is asked, before a caller would set aside the memory.
  o.width = 2000;
  o.height = 2000;
  int w, h;
  EXPECT_EQ(lumo_page_render_size(page, &o, &w, &h, &err), LUMO_ERROR_DATA);
  EXPECT_NE(std::string(err.message).find("Output image"), std::string::npos) << err.message;
  lumo_page_close(page);
}

// Renders every set of options once before the threads start, then lets eight threads render them
// all from the same page and compares each result with the first. State shared through the page
// and changed by a rendering would show as different bytes.
TEST(LumoApi, ThreadsRenderingOnePageGetTheSameBytes)
{
  Page page(samples + "compound.lumo");
  // Every layer, at subsamplings that rescale the foreground colors (5, 7)
  // and that do not (2, 3), and at sizes that go through the scalers.
  std::vector<lumo_render_options> opts;
  // Four layers with four subsamplings and one fixed size each make 20 sets of options.
  for (int k = 0; k < 4; k++) {
    lumo_render_options o = options();
    o.layer = (lumo_layer)k;
    for (int sub : {2, 3, 5, 7}) {
      o.subsample = sub;
      opts.push_back(o);
    }
    // The subsampling keeps its last value of 7 here but is not used, because the scaling now goes
    // by width and height. The width differs by layer, from 301 to 304.
    o.scaling = LUMO_SCALE_SIZE;
    o.width = 301 + k;
    o.height = 402;
    opts.push_back(o);
  }
  std::vector<std::vector<unsigned char>> want(opts.size());
  for (size_t i = 0; i < opts.size(); i++)
    render(page.page, opts[i], want[i]);
  const int threads = 8;
  // One counter for each thread, so no two threads write to the same one and no lock is needed.
  // They are read after the joins, and the checks are made on the main thread.
  std::vector<int> mismatches(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      for (int round = 0; round < 2; round++)
        for (size_t j = 0; j < opts.size(); j++) {
          // Each thread starts at another place in the list, so different layers and sizes are
          // rendered at the same moment: at first thread 0 renders set 0 while thread 3 renders
          // set 3.
          const size_t i = (j + t) % opts.size();
          std::vector<unsigned char> got(want[i].size());
          int w, h;
          // The order of the conditions matters: w is set by the first call and used as the stride
          // by the second. Any failure counts as a mismatch, just like wrong bytes.
          if (lumo_page_render_size(page.page, &opts[i], &w, &h, 0) != LUMO_OK ||
              lumo_page_render(page.page, &opts[i], LUMO_PIXEL_RGB, got.data(), (size_t)w * 3, 0, 0) !=
                  LUMO_OK ||
              got != want[i])
            mismatches[t]++;
        }
    });
  for (std::thread &t : pool)
    t.join();
  for (int t = 0; t < threads; t++)
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---- Encoding

// A PNM file's pixels as a lumo_image (the header is the converter's).
struct Pixels {
  // Owns the samples. The image below points into this vector, so the object has to outlive every
  // call that uses its image, and the vector must not change size after the constructor.
  std::vector<unsigned char> data;
  lumo_image image{};
  explicit Pixels(const std::string &pnm)
  {
    // The maximum stays 1 for PBM, whose header has no such number.
    int w = 0, h = 0, maxval = 1, n = 0;
    char kind = pnm[1];
    // %n stores how many characters the header took, which is where the samples begin after one
    // more byte. In the second format %*c skips the kind's digit without storing it.
    if (kind == '4')
      sscanf(pnm.c_str(), "P4 %d %d%n", &w, &h, &n);
    else
      sscanf(pnm.c_str(), "P%*c %d %d %d%n", &w, &h, &maxval, &n);
    // Steps over the single white space after the header. It is not matched in the format because
    // a blank there would also swallow samples that look like white space. For a header of P5, 640
    // 480 and 255 on three lines, n is 14 and the samples start at 15.
    n++;
    const int channels = kind == '6' ? 3 : 1;
    data.resize((size_t)w * h * channels);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w * channels; x++) {
        // PBM packs eight pixels in a byte with the first in the highest bit, and each row starts
        // on a new byte. Pixel 10 is in byte 1, shifted down by 7 - 2 = 5. A set bit is black,
        // hence 0 for it and 255 otherwise. PGM and PPM samples are copied as they are.
        if (kind == '4')
          data[(size_t)y * w + x] = (pnm[n + y * ((w + 7) / 8) + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        else
          data[(size_t)y * w * channels + x] = (unsigned char)pnm[n + (size_t)y * w * channels + x];
      }
    image = {data.data(), w, h, (size_t)w * channels, channels == 3 ? LUMO_PIXEL_RGB : LUMO_PIXEL_GRAY};
  }
};

// What encode (given the output places) makes.
template <class F> std::string encode(F encode)
{
  // Null and 0 at the start. As a failed encoder leaves them so, the code below then makes an
  // empty string, and the failure itself has already been recorded by the check.
  void *data = 0;
  size_t size = 0;
  lumo_error err;
  EXPECT_EQ(encode(&data, &size, &err), LUMO_OK) << err.message;
  // The bytes are copied before lumo_free gives the library's block back, so callers need not care
  // who owns it.
  std::string out(data ? static_cast<const char *>(data) : "", size);
  lumo_free(data);
  return out;
}

// The encoders give pnmtolumo's bytes for the same images and settings.
TEST(LumoApi, EncodersMakeWhatPnmtolumoMakes)
{
  // The programs read files while the library reads memory, so every picture exists twice: as a
  // scratch file and as a Pixels object made from the same bytes.
  const std::string mask_file = scratch("mask.pbm"), page_file = scratch("page.ppm"),
                    gray_file = scratch("page.pgm"), anno_file = scratch("anno.txt");
  const std::string mask_pnm = run_program("lumotopnm", "-1 " + quote(samples + "bilevel.lumo"));
  // This half-size rendering of the compound page is used further down as the scanned page. The
  // file named page_file gets the photo instead.
  const std::string page_pnm = run_program("lumotopnm", "-2 " + quote(samples + "compound.lumo"));
  const std::string photo_pnm = run_program("lumotopnm", quote(samples + "photo.lumo"));
  const std::string gray_pnm = run_program("lumotopnm", "-1 " + quote(samples + "gray.bm44"));
  std::ofstream(mask_file, std::ios::binary) << mask_pnm;
  std::ofstream(page_file, std::ios::binary) << photo_pnm;
  std::ofstream(anno_file, std::ios::binary) << "(an annotation)";
  // gray.bm44 renders as PPM: make a PGM of its red samples.
  Pixels gray_rgb(gray_pnm);
  // Writes a PGM by hand from every third byte of the RGB samples. That loses nothing, because the
  // three channels of a gray page are equal.
  std::string pgm = "P5\n" + std::to_string(gray_rgb.image.width) + " " +
                    std::to_string(gray_rgb.image.height) + "\n255\n";
  for (size_t i = 0; i < gray_rgb.data.size(); i += 3)
    pgm += (char)gray_rgb.data[i];
  std::ofstream(gray_file, std::ios::binary) << pgm;
  // These hold the samples for all the calls below, so they are made once here and stay alive to
  // the end of the test.
  Pixels mask(mask_pnm), photo(photo_pnm), gray(pgm);
  // A compound page of the photo's size: the mask cut from the bilevel page.
  std::string small_mask = "P4\n640 480\n";
  // The search from position 3 skips the newline after P4 and finds the one that ends the header.
  // A row of the 1275 pixel wide page takes 160 bytes; its first 80 are the left 640 pixels. The
  // rows taken are 300 to 779, which gives 480 of them.
  for (int y = 0; y < 480; y++)
    small_mask += mask_pnm.substr(mask_pnm.find('\n', 3) + 1 + (size_t)(y + 300) * 160, 80);
  const std::string small_mask_file = scratch("small.pbm");
  std::ofstream(small_mask_file, std::ios::binary) << small_mask;
  Pixels cmask(small_mask);

  lumo_encode_options o;
  ASSERT_EQ(lumo_encode_options_init(&o, LUMO_API_VERSION), LUMO_OK);
  // Default options against the program run without any option.
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_bilevel(&mask.image, &o, d, n, e); }),
            run_program("pnmtolumo", quote(mask_file))));
  // Here the options are a null pointer, which has to mean the defaults as well. The number after
  // the image chooses the kind of file: 0 matches the program's -photo and 1 its -iw44.
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_photo(&photo.image, 0, 0, d, n, e); }),
            run_program("pnmtolumo", "-photo " + quote(page_file))));
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_photo(&gray.image, 1, 0, d, n, e); }),
            run_program("pnmtolumo", "-iw44 " + quote(gray_file))));
  // Each group of settings starts from a copy of the defaults, so that nothing set for one
  // comparison leaks into the next.
  lumo_encode_options p = o;
  // The options hold pointers to these arrays, not copies, so the arrays must exist until the
  // encoder has returned. Their length is passed apart, in slice_count and decibel_count.
  const int slices[] = {50, 80};
  const double decibels[] = {30, 40};
  p.dpi = 150;
  p.gamma = 1.8;
  p.slices = slices;
  p.slice_count = 2;
  p.decibels = decibels;
  p.decibel_count = 2;
  p.chroma = LUMO_CHROMA_HALF;
  p.annotation = "(an annotation)";
  // The command line repeats the settings above one by one. The annotation goes to the library as
  // text and to the program as a file with the same text.
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_photo(&photo.image, 1, &p, d, n, e); }),
            run_program("pnmtolumo", "-dpi 150 -gamma 1.8 -slices 50,80 -decibel 30,40 -chroma half "
                                     "-iw44 -anno " + quote(anno_file) + " " + quote(page_file))));
  p = o;
  p.refine = 0;
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_bilevel(&mask.image, &p, d, n, e); }),
            run_program("pnmtolumo", "-norefine " + quote(mask_file))));
  // No foreground image is given, so the encoder works from the mask and the background picture
  // alone; with it must agree the program run without -foreground.
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_compound(&cmask.image, &photo.image, 0, &o, d, n, e); }),
            run_program("pnmtolumo", "-mask " + quote(small_mask_file) + " " + quote(page_file))));
  p = o;
  p.bgreduce = 2;
  p.use_fgcolor = 1;
  // The same hexadecimal digits as in the program's -fgcolor 000080, so both have to read the
  // color in the same order of channels.
  p.fgcolor = 0x000080;
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_compound(&cmask.image, &photo.image, 0, &p, d, n, e); }),
            run_program("pnmtolumo", "-bgreduce 2 -fgcolor 000080 -mask " + quote(small_mask_file) +
                                         " " + quote(page_file))));
  // The photo serves as foreground and background at once, to exercise the third image without
  // another file.
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) {
                           return lumo_encode_compound(&cmask.image, &photo.image, &photo.image, &o, d, n, e);
                         }),
            run_program("pnmtolumo", "-mask " + quote(small_mask_file) + " -foreground " +
                                         quote(page_file) + " " + quote(page_file))));
  // Scanned pages: analysed, or forced either way, with a quality.
  Pixels scan(page_pnm);
  const std::string scan_file = scratch("scan.ppm");
  std::ofstream(scan_file, std::ios::binary) << page_pnm;
  // The first and the last row set the same values in the library, while the program is run once
  // without -quality and once with -quality 0. Both must match, so 0 has to mean the default
  // there.
  struct Scan {
    int kind;
    int quality;
    const char *args;
  } scans[] = {{LUMO_SCAN_ANALYSE, 0, ""},
               {LUMO_SCAN_COMPOUND, 0, "-compound "},
               {LUMO_SCAN_PHOTO, 0, "-photo "},
               {LUMO_SCAN_ANALYSE, 40, "-quality 40 "},
               {LUMO_SCAN_ANALYSE, 0, "-quality 0 "}};
  for (const Scan &sc : scans) {
    p = o;
    p.quality = sc.quality;
    EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) {
                             return lumo_encode_scan(&scan.image, sc.kind, &p, d, n, e);
                           }),
                           run_program("pnmtolumo", std::string(sc.args) + quote(scan_file))))
        << sc.args;
  }
  // The gray image scanned as a photo page.
  EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) {
                           return lumo_encode_scan(&gray.image, LUMO_SCAN_PHOTO, &o, d, n, e);
                         }),
                         run_program("pnmtolumo", "-photo " + quote(gray_file))));
  // The settings' bounds are one table: at and past each edge the program
  // and the library agree.
  static const int s200[] = {200}, s201[] = {201};
  // Static because the lambdas in the table capture nothing and can still name static objects. It
  // also keeps the arrays alive while the options point to them.
  static const double d60[] = {60}, d61[] = {61};
  // The table does not say which values are allowed. Each row only has to get the same verdict
  // from the library and the program, and the values come in pairs such as 200 and 201 that lie on
  // both sides of a bound.
  struct Edge {
    const char *args;
    void (*set)(lumo_encode_options &);
  } edges[] = {
      {"-dpi 25", [](lumo_encode_options &e) { e.dpi = 25; }},
      {"-dpi 24", [](lumo_encode_options &e) { e.dpi = 24; }},
      {"-dpi 6001", [](lumo_encode_options &e) { e.dpi = 6001; }},
      {"-gamma 4.9", [](lumo_encode_options &e) { e.gamma = 4.9; }},
      {"-gamma 4.95", [](lumo_encode_options &e) { e.gamma = 4.95; }},
      {"-gamma 0.34", [](lumo_encode_options &e) { e.gamma = 0.34; }},
      {"-slices 200", [](lumo_encode_options &e) { e.slices = s200, e.slice_count = 1; }},
      {"-slices 201", [](lumo_encode_options &e) { e.slices = s201, e.slice_count = 1; }},
      {"-decibel 60", [](lumo_encode_options &e) { e.decibels = d60, e.decibel_count = 1; }},
      {"-decibel 61", [](lumo_encode_options &e) { e.decibels = d61, e.decibel_count = 1; }},
      {"-bgreduce 12", [](lumo_encode_options &e) { e.bgreduce = 12; }},
      {"-bgreduce 13", [](lumo_encode_options &e) { e.bgreduce = 13; }},
      {"-quality 100", [](lumo_encode_options &e) { e.quality = 100; }},
      {"-quality 101", [](lumo_encode_options &e) { e.quality = 101; }},
      {"-quality -1", [](lumo_encode_options &e) { e.quality = -1; }},
  };
  for (const Edge &edge : edges) {
    p = o;
    edge.set(p);
    void *d = 0;
    size_t n = 0;
    lumo_error e;
    const lumo_status st = lumo_encode_scan(&gray.image, LUMO_SCAN_PHOTO, &p, &d, &n, &e);
    const std::string program = run_program("pnmtolumo", std::string(edge.args) + " -photo " + quote(gray_file));
    // The program's refusal shows as an empty output. If one side accepted the value and the other
    // did not, the two bounds have drifted apart.
    EXPECT_EQ(st == LUMO_OK, !program.empty()) << edge.args;
    if (st == LUMO_OK) {
      // An accepted value has to give the same bytes too, not just the same verdict.
      EXPECT_EQ(std::string((const char *)d, n), program) << edge.args;
      lumo_free(d);
    }
  }
  // The files are removed at the end because the comparisons above read them again and again. The
  // output of each program run has already been removed by run_program.
  unlink(scan_file.c_str());
  for (const std::string &f : {mask_file, page_file, gray_file, anno_file, small_mask_file})
    unlink(f.c_str());
}

// Samples of a PGM or PPM file whose maximum is below 255, as pnmtolumo
// reads them: gray keeps its levels, colors are spread over 0..255.
TEST(LumoApi, SamplesBelowASmallerMaximumAsPnmtolumoReadsThem)
{
  // Provides real picture content at half size; its samples are reduced to the smaller maximum
  // below.
  Pixels photo(run_program("lumotopnm", "-2 " + quote(samples + "photo.lumo")));
  const int w = photo.image.width, h = photo.image.height;
  for (const int maxval : {7, 100}) {
    for (const bool color : {true, false}) {
      const int channels = color ? 3 : 1;
      std::string pnm = std::string(color ? "P6\n" : "P5\n") + std::to_string(w) + " " +
                        std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
      // Within this block the name hides the constant with the directory of the sample files, so
      // no sample file can be opened by that name here.
      std::vector<unsigned char> samples((size_t)w * h * channels);
      // Scales each sample down to the smaller maximum and stores it in the image and in the file
      // at once, so both hold the same numbers. With a maximum of 7, 255 gives 7 and 128 gives 896
      // / 255 = 3. The gray picture takes the middle channel of each RGB pixel.
      for (size_t i = 0; i < samples.size(); i++)
        pnm += (char)(samples[i] = (unsigned char)(photo.data[color ? i : 3 * i + 1] * maxval / 255));
      const std::string file = scratch("small-maximum.pnm");
      std::ofstream(file, std::ios::binary) << pnm;
      const lumo_image img = {samples.data(), w, h, (size_t)w * channels,
                              color ? LUMO_PIXEL_RGB : LUMO_PIXEL_GRAY};
      lumo_encode_options o;
      lumo_encode_options_init(&o, LUMO_API_VERSION);
      // The file states its maximum in the header; the library has to be told through this field,
      // or it would take the small numbers as very dark samples out of 255.
      o.maxval = maxval;
      // The option string is chosen by the truth of kind, which works because the analysing kind
      // is 0 and the compound kind is not.
      for (const int kind : {LUMO_SCAN_ANALYSE, LUMO_SCAN_COMPOUND})
        EXPECT_TRUE(same_bytes(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_scan(&img, kind, &o, d, n, e); }),
                               run_program("pnmtolumo", std::string(kind ? "-compound " : "") + quote(file))))
            << maxval << (color ? " color" : " gray") << " kind " << kind;
    }
  }
}

// Checks the text for each wrong encoder setting. The image itself is valid in the loop, so the
// error can come from nothing but the changed field.
TEST(LumoApi, EncoderErrors)
{
  unsigned char px[16 * 8] = {0};
  const lumo_image img = {px, 16, 8, 16, LUMO_PIXEL_GRAY};
  // Both outputs start with values that are neither null nor 0, so the checks on them further down
  // have something to detect.
  void *data = (void *)px;
  size_t size = 7;
  lumo_error err;
  lumo_encode_options o;
  lumo_encode_options_init(&o, LUMO_API_VERSION);
  // Slice counts have to rise; 80 followed by 50 breaks that although each number is within its
  // range.
  const int down[] = {80, 50};
  // The array is handed to the change function as a parameter, because a lambda that becomes a
  // plain function pointer cannot capture it.
  struct Case {
    const char *name;
    void (*change)(lumo_encode_options &, const int *);
    const char *message;
  } cases[] = {
      {"dpi", [](lumo_encode_options &p, const int *) { p.dpi = 10; },
       "The resolution must be 25 to 6000 dpi"},
      {"gamma", [](lumo_encode_options &p, const int *) { p.gamma = 5; }, "The gamma must be 0.4 to 4.9"},
      {"slices", [](lumo_encode_options &p, const int *d) { p.slices = d, p.slice_count = 2; },
       "The slice counts must increase from 1 to 200"},
      {"chroma", [](lumo_encode_options &p, const int *) { p.chroma = (lumo_chroma)7; },
       "Unknown chroma mode"},
      {"reduction", [](lumo_encode_options &p, const int *) { p.bgreduce = 13; },
       "The reductions must be 1 to 12 (0: the default)"},
      {"version", [](lumo_encode_options &p, const int *) { p.api_version = 99; },
       "Unknown version of lumo_encode_options (use lumo_encode_options_init)"},
      {"maxval", [](lumo_encode_options &p, const int *) { p.maxval = 256; },
       "The sample maximum must be 1 to 255 (0: 255)"},
  };
  for (const Case &c : cases) {
    lumo_encode_options p = o;
    c.change(p, down);
    EXPECT_EQ(lumo_encode_photo(&img, 0, &p, &data, &size, &err), LUMO_ERROR_ARGUMENT) << c.name;
    EXPECT_STREQ(err.message, c.message) << c.name;
  }
  lumo_image bad = img;
  // One byte less than the 16 gray pixels of a row.
  bad.stride = 15;
  EXPECT_EQ(lumo_encode_bilevel(&bad, 0, &data, &size, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_STREQ(err.message, "Bad size or stride of the mask image");
  // A background that is neither the page's size nor a reduction of it.
  const lumo_image odd = {px, 5, 5, 16, LUMO_PIXEL_GRAY};
  // The stride of 16 is wide enough for 5 pixels, so it is the size that is refused: 8 rows reduce
  // to 8, then 4, then fewer, and so never to 5. The status is bad data here and not a bad
  // argument.
  EXPECT_EQ(lumo_encode_compound(&img, &odd, 0, 0, &data, &size, &err), LUMO_ERROR_DATA);
  EXPECT_NE(err.message[0], 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

// The options structs as a program built against version 1 of the header
// has them.
struct decode_options_v1 {
  // These three structs are a frozen record of an old layout. They have to stay as they are when
  // the library's structs grow, since the tests below use their sizes and offsets as the old
  // callers' ones.
  uint32_t api_version;
  uint64_t max_pixels, max_wavelet_pixels, work_per_byte;
};
struct render_options_v1 {
  uint32_t api_version;
  int layer, scaling, subsample;
  double dpi;
  int width, height;
  int segment, segment_x, segment_y, segment_width, segment_height;
};
struct encode_options_v1 {
  uint32_t api_version;
  int dpi;
  double gamma;
  int refine;
  const int *slices;
  int slice_count;
  const int *bytes;
  int byte_count;
  const double *decibels;
  int decibel_count;
  int chroma;
  const char *annotation;
  int bgreduce, fgreduce;
  int use_fgcolor;
  uint32_t fgcolor;
  int quality;
};
// If a field were inserted before the last one of version 1, or one before it changed its size,
// this offset would move and the library would read old callers' structs at the wrong places. The
// build stops instead. New fields therefore go after those of version 1.
static_assert(offsetof(lumo_decode_options, work_per_byte) == offsetof(decode_options_v1, work_per_byte), "");
static_assert(offsetof(lumo_render_options, segment_height) == offsetof(render_options_v1, segment_height), "");
static_assert(offsetof(lumo_encode_options, quality) == offsetof(encode_options_v1, quality), "");

// A struct of version 1 in a block of its own size, so that the address
// sanitizer sees any byte touched past it; init(1) writes none past it.
template <class V1, class T> struct OldStruct {
  // Made before the constructor's body runs, so the memcpy there has a place to write to. It is
  // shorter than a T, which means that callers may use just the fields of version 1 and must pass
  // the object by reference: a copy of a whole T would read past the block.
  void *block = malloc(sizeof(V1));
  T *get() { return static_cast<T *>(block); }
  explicit OldStruct(lumo_status (*init)(T *, int))
  {
    // The init function first runs on a full-size buffer filled with 0xEE. Whatever it wrote past
    // the old struct's size would replace that pattern, and the loop reports the exact byte.
    std::vector<unsigned char> room(sizeof(T), 0xEE);
    EXPECT_EQ(init(reinterpret_cast<T *>(room.data()), 1), LUMO_OK);
    for (size_t i = sizeof(V1); i < room.size(); i++)
      EXPECT_EQ(room[i], 0xEE) << i;
    EXPECT_EQ(reinterpret_cast<T *>(room.data())->api_version, 1u);
    // Just the old struct's part is copied, which includes the version 1 that init has stored.
    memcpy(block, room.data(), sizeof(V1));
  }
  ~OldStruct() { free(block); }
};

// Runs the decoder, the renderer and an encoder with structs of the old size and expects the same
// results as with current ones, then checks that unknown versions are turned away.
TEST(LumoApi, VersionOneCallersKeepWorking)
{
  const std::string bytes = read_file(samples + "compound.lumo");
  OldStruct<decode_options_v1, lumo_decode_options> limits(lumo_decode_options_init);
  OldStruct<render_options_v1, lumo_render_options> old(lumo_render_options_init);
  old.get()->subsample = 4;
  lumo_page *page = 0;
  lumo_error err;
  ASSERT_EQ(lumo_page_open_memory(bytes.data(), bytes.size(), limits.get(), &page, &err), LUMO_OK)
      << err.message;
  lumo_render_options o = options();
  o.subsample = 4;
  std::vector<unsigned char> want, got;
  render(page, o, want);
  // The old struct is bound to a reference and handed on as a pointer, so no byte past its end is
  // touched on the way to the library.
  render(page, *old.get(), got);
  EXPECT_EQ(got, want);
  // A later field is not read from a struct of version 1.
  int w, h;
  ASSERT_EQ(lumo_page_render_size(page, &o, &w, &h, &err), LUMO_OK);
  // One byte is too little for any such rendering. With the current version the field counts and
  // the call is refused; a few lines on, the same struct marked as version 1 renders, which proves
  // that the field was not looked at.
  o.buffer_size = 1;
  EXPECT_EQ(lumo_page_render(page, &o, LUMO_PIXEL_RGB, got.data(), (size_t)w * 3, 0, &err),
            LUMO_ERROR_ARGUMENT);
  o.api_version = 1;
  EXPECT_EQ(lumo_page_render(page, &o, LUMO_PIXEL_RGB, got.data(), (size_t)w * 3, 0, &err), LUMO_OK)
      << err.message;
  lumo_page_close(page);

  unsigned char px[64 * 32];
  // Gives the small picture changing gray values; the product wraps at 256, so pixel 37 has 259 -
  // 256 = 3.
  for (size_t i = 0; i < sizeof(px); i++)
    px[i] = (unsigned char)(i * 7);
  const lumo_image img = {px, 64, 32, 64, LUMO_PIXEL_GRAY};
  OldStruct<encode_options_v1, lumo_encode_options> enc(lumo_encode_options_init);
  lumo_encode_options current;
  lumo_encode_options_init(&current, LUMO_API_VERSION);
  EXPECT_EQ(encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_photo(&img, 1, enc.get(), d, n, e); }),
            encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_photo(&img, 1, &current, d, n, e); }));

  // Versions other than 1 and 2 are refused, as arguments, by every call.
  for (int v : {0, 3, -1}) {
    lumo_decode_options d;
    EXPECT_EQ(lumo_decode_options_init(&d, v), LUMO_ERROR_ARGUMENT) << v;
    // The struct is made valid first and only then gets the wrong version, so nothing else in it
    // can be the reason for the refusal. The version -1 is stored as the largest 32-bit number.
    lumo_decode_options_init(&d, LUMO_API_VERSION);
    d.api_version = (uint32_t)v;
    EXPECT_EQ(lumo_page_open_memory(bytes.data(), bytes.size(), &d, &page, &err), LUMO_ERROR_ARGUMENT) << v;
    EXPECT_STREQ(err.message, "Unknown version of lumo_decode_options (use lumo_decode_options_init)");
    // The variable still held the address of the page closed above, so this also checks that a
    // refused opening replaces it by null.
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(lumo_page_open_file((samples + "compound.lumo").c_str(), &d, &page, &err), LUMO_ERROR_ARGUMENT) << v;
  }
}

// What a progress callback heard, and the call (from 1) at which it asks
// to stop (0: never).
struct Heard {
  // Every fraction in the order heard; its length is also the number of calls, which listen
  // compares with stop_at.
  std::vector<double> done;
  // Once set it stays set, so a single call from another thread is enough to fail the test.
  bool other_thread = false;
  int stop_at = 0;
  // Taken when the object is made, so a Heard has to be created on the thread that then calls the
  // library.
  std::thread::id caller = std::this_thread::get_id();
};

// The progress callback of the tests; user is the Heard it writes to. With stop_at = 3 the first
// two calls return 0 and the third asks to stop. It would go on asking if called again, and the
// longer list would then show that the library did not stop at once.
int listen(void *user, double done)
{
  Heard &h = *static_cast<Heard *>(user);
  h.done.push_back(done);
  h.other_thread |= std::this_thread::get_id() != h.caller;
  return h.stop_at && (int)h.done.size() >= h.stop_at;
}

// The first check returns from this function alone, so that front and back are not used on an
// empty list; the calling test goes on. The last fraction must be exactly 1, not just close to it.
void expect_progress(const Heard &h)
{
  ASSERT_FALSE(h.done.empty());
  EXPECT_FALSE(h.other_thread);
  EXPECT_GE(h.done.front(), 0.0);
  EXPECT_EQ(h.done.back(), 1.0);
  for (size_t i = 1; i < h.done.size(); i++)
    EXPECT_LE(h.done[i - 1], h.done[i]);
}

// Renderings with a progress callback: the same bytes, the fraction heard
// on the calling thread from 0 to 1, never decreasing. A nonzero return
// stops the rendering with LUMO_ERROR_CANCELLED and is the last call; the
// page then renders as before.
TEST(LumoApi, RenderProgressAndCancel)
{
  for (const char *name : {"compound.lumo", "photo.lumo"}) {
    SCOPED_TRACE(name);
    Page p(samples + name);
    for (int layer : {LUMO_RENDER_COMPOSITE, LUMO_RENDER_MASK, LUMO_RENDER_BACKGROUND}) {
      for (int scaling : {LUMO_SCALE_SUBSAMPLE, LUMO_SCALE_SIZE}) {
        lumo_render_options o = options();
        o.layer = layer;
        o.scaling = scaling;
        // The size counts only when the scaling goes by size; with subsampling the default factor
        // applies and these two fields have no effect.
        o.width = 1777;
        o.height = 2333;
        std::vector<unsigned char> want, got;
        lumo_error err;
        int w = 0, h = 0;
        ASSERT_EQ(lumo_page_render_size(p.page, &o, &w, &h, &err), LUMO_OK);
        want.assign((size_t)w * h * 3, 0);
        const lumo_status plain = lumo_page_render(p.page, &o, LUMO_PIXEL_RGB, want.data(), (size_t)w * 3, 0, &err);
        // Asking for the size succeeds even for a layer that the page lacks, so its absence shows
        // only here, in the plain rendering.
        if (plain != LUMO_OK)
          continue; // a layer the page does not have
        Heard heard;
        o.progress = listen;
        o.progress_user = &heard;
        // Cleared before each rendering, so that equal bytes must come from this call and not from
        // the one before.
        got.assign(want.size(), 0);
        ASSERT_EQ(lumo_page_render(p.page, &o, LUMO_PIXEL_RGB, got.data(), (size_t)w * 3, 0, &err), LUMO_OK);
        EXPECT_TRUE(got == want);
        expect_progress(heard);
        // Asked at the first call, the rendering writes nothing; later, it
        // stops unless the request answered the call that says it is done.
        for (int stop_at : {1, 3}) {
          Heard stop;
          stop.stop_at = stop_at;
          o.progress_user = &stop;
          got.assign(want.size(), 0);
          const lumo_status st = lumo_page_render(p.page, &o, LUMO_PIXEL_RGB, got.data(), (size_t)w * 3, 0, &err);
          // With a stop at the first call the buffer still has to be all zeros, which is what it
          // was filled with.
          if (stop_at == 1) {
            EXPECT_EQ(st, LUMO_ERROR_CANCELLED);
            EXPECT_EQ(got, std::vector<unsigned char>(want.size(), 0));
          }
          // Which branch is right depends on how many calls a rendering makes. One with fewer than
          // three, or whose third call already reports 1, ends normally; otherwise the third call
          // must be the last one.
          if (st == LUMO_ERROR_CANCELLED) {
            EXPECT_STREQ(err.message, "Cancelled by the caller");
            EXPECT_EQ(stop.done.size(), (size_t)stop_at);
          } else {
            EXPECT_EQ(st, LUMO_OK);
            EXPECT_LE(stop.done.size(), (size_t)stop_at);
            EXPECT_EQ(stop.done.back(), 1.0);
          }
        }
        EXPECT_STREQ(lumo_status_text(LUMO_ERROR_CANCELLED), "cancelled");
        // After the stopped renderings the same page is rendered once more without a callback, to
        // show that stopping left nothing half done in it.
        o.progress = 0;
        got.assign(want.size(), 0);
        ASSERT_EQ(lumo_page_render(p.page, &o, LUMO_PIXEL_RGB, got.data(), (size_t)w * 3, 0, &err), LUMO_OK);
        EXPECT_TRUE(got == want);
      }
    }
  }
}

// Encoders with a progress callback: the same bytes, the fraction from 0
// to 1; stopped, LUMO_ERROR_CANCELLED and no data.
TEST(LumoApi, EncodeProgressAndCancel)
{
  Pixels page(run_program("lumotopnm", "-2 " + quote(samples + "compound.lumo")));
  for (int kind : {LUMO_SCAN_ANALYSE, LUMO_SCAN_PHOTO}) {
    SCOPED_TRACE(kind);
    lumo_encode_options o;
    lumo_encode_options_init(&o, LUMO_API_VERSION);
    // The options are captured by reference, so the callback set further down takes effect in the
    // later calls of this same lambda.
    const auto scan = [&](void **d, size_t *n, lumo_error *e) {
      return lumo_encode_scan(&page.image, kind, &o, d, n, e);
    };
    const std::string want = encode(scan);
    Heard heard;
    o.progress = listen;
    o.progress_user = &heard;
    EXPECT_EQ(encode(scan), want);
    expect_progress(heard);
    // At least three calls are needed for the next part: a stop at the second one then falls
    // before the end of the work.
    EXPECT_GE(heard.done.size(), 3u);
    Heard stop;
    stop.stop_at = 2;
    o.progress_user = &stop;
    // Not null and not 0 beforehand, so that the checks below show the encoder itself cleared
    // them.
    void *data = &stop;
    size_t size = 1;
    lumo_error err;
    EXPECT_EQ(lumo_encode_scan(&page.image, kind, &o, &data, &size, &err), LUMO_ERROR_CANCELLED);
    EXPECT_STREQ(err.message, "Cancelled by the caller");
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    // The call that asked to stop was the last one.
    EXPECT_EQ(stop.done.size(), 2u);
  }
}

// lumo_page_render_size refuses, as arguments, what lumo_page_render
// refuses, with the same message.
TEST(LumoApi, RenderSizeRefusesWhatRenderRefuses)
{
  Page page(samples + "compound.lumo");
  // Room for 65536 gray pixels and more, so neither the buffer nor the stride can be what is
  // refused.
  std::vector<unsigned char> px(65536 * 4);
  // In the last case the page measures 1275 / 150 = 8.5 by 1650 / 150 = 11 inches, and at 1e12 dpi
  // that makes the 8500000000000 by 11000000000000 pixels of the message, far more than an int
  // holds. The size has to be checked before it is converted.
  struct Case {
    const char *name;
    void (*change)(lumo_render_options &);
    const char *message;
  } cases[] = {
      {"layer -1", [](lumo_render_options &o) { o.layer = -1; }, "Unknown layer"},
      {"layer 7", [](lumo_render_options &o) { o.layer = 7; }, "Unknown layer"},
      {"65536 wide",
       [](lumo_render_options &o) { o.scaling = LUMO_SCALE_SIZE, o.width = 65536, o.height = 1; },
       "The rendering must be at most 65535 pixels wide and 65535 high (render a segment)"},
      {"65536 high",
       [](lumo_render_options &o) { o.scaling = LUMO_SCALE_SIZE, o.width = 1, o.height = 65536; },
       "The rendering must be at most 65535 pixels wide and 65535 high (render a segment)"},
      {"scale past an int", [](lumo_render_options &o) { o.scaling = LUMO_SCALE_DPI, o.dpi = 1e12; },
       "Cannot render at scale 1e+12: the rendered page would be 8500000000000x11000000000000 pixels"},
  };
  for (const Case &c : cases) {
    lumo_render_options o = options();
    c.change(o);
    int w = -5, h = -5;
    lumo_error err;
    // Both functions get the same options and must give the same status and text, so a caller who
    // asks for the size first learns of the mistake there.
    EXPECT_EQ(lumo_page_render_size(page.page, &o, &w, &h, &err), LUMO_ERROR_ARGUMENT) << c.name;
    EXPECT_STREQ(err.message, c.message) << c.name;
    EXPECT_EQ(lumo_page_render(page.page, &o, LUMO_PIXEL_GRAY, px.data(), 65536, 0, &err),
              LUMO_ERROR_ARGUMENT)
        << c.name;
    EXPECT_STREQ(err.message, c.message) << c.name;
  }
  // The largest size, and a small segment of a page larger than that.
  lumo_render_options o = options();
  o.scaling = LUMO_SCALE_SIZE;
  // The largest width allowed, one below the 65536 refused above.
  o.width = 65535;
  o.height = 1;
  EXPECT_EQ(lumo_page_render(page.page, &o, LUMO_PIXEL_GRAY, px.data(), 65535, 0, 0), LUMO_OK);
  o.scaling = LUMO_SCALE_DPI;
  // At this resolution the page would be 255000 by 330000 pixels. That is allowed since the limit
  // of 65535 is on what is rendered, here 16 by 16, and the segment may even begin at x = 100000.
  o.dpi = 30000;
  o.segment = 1;
  o.segment_x = 100000;
  o.segment_y = 7;
  o.segment_width = 16;
  o.segment_height = 16;
  EXPECT_EQ(lumo_page_render(page.page, &o, LUMO_PIXEL_GRAY, px.data(), 16, 0, 0), LUMO_OK);
}

TEST(LumoApi, StatusTextOfAnyValue)
{
  // The order of the texts is the numeric order of the status values from 0 to 5, so it pins down
  // those numbers as well as the words.
  const char *named[] = {"ok", "bad argument", "bad data", "out of memory", "input or output failure",
                         "nothing to render"};
  for (int s = 0; s < 6; s++)
    EXPECT_STREQ(lumo_status_text(s), named[s]) << s;
  // Values below, just outside and far outside the known range still give a text and not a null
  // pointer.
  for (int s : {-1, 99, 1 << 30})
    EXPECT_STREQ(lumo_status_text(s), "unknown status") << s;
}

// Every failing encoder call leaves *data NULL and *size 0, whatever failed.
TEST(LumoApi, EncodersClearTheirOutputOnEveryFailure)
{
  unsigned char px[16 * 8] = {0};
  const lumo_image img = {px, 16, 8, 16, LUMO_PIXEL_GRAY};
  // One byte too narrow for a row of 16 gray pixels.
  const lumo_image narrow = {px, 16, 8, 15, LUMO_PIXEL_GRAY};
  const lumo_image odd = {px, 5, 5, 16, LUMO_PIXEL_GRAY};
  lumo_encode_options fg;
  lumo_encode_options_init(&fg, LUMO_API_VERSION);
  // The color is set together with a foreground image in one of the cases below; the two exclude
  // each other.
  fg.use_fgcolor = 1;
  // A struct of an unknown version holding nothing past its version: none
  // of its other fields may be read.
  uint32_t *unknown = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
  *unknown = 0;
  // Only the four bytes of the version stand behind this pointer, so reading any later field would
  // go past the block.
  const lumo_encode_options *short_opts = reinterpret_cast<const lumo_encode_options *>(unknown);
  // The calls are held in std::function because these lambdas capture the images, which a plain
  // function pointer does not allow.
  struct Case {
    const char *name;
    std::function<lumo_status(void **, size_t *, lumo_error *)> call;
    lumo_status status;
  } cases[] = {
      {"bad stride", [&](void **d, size_t *n, lumo_error *e) { return lumo_encode_bilevel(&narrow, 0, d, n, e); },
       LUMO_ERROR_ARGUMENT},
      {"no image", [&](void **d, size_t *n, lumo_error *e) { return lumo_encode_photo(0, 0, 0, d, n, e); },
       LUMO_ERROR_ARGUMENT},
      {"unknown kind", [&](void **d, size_t *n, lumo_error *e) { return lumo_encode_scan(&img, 9, 0, d, n, e); },
       LUMO_ERROR_ARGUMENT},
      {"foreground and fgcolor",
       [&](void **d, size_t *n, lumo_error *e) { return lumo_encode_compound(&img, &img, &img, &fg, d, n, e); },
       LUMO_ERROR_ARGUMENT},
      {"short struct of an unknown version",
       [&](void **d, size_t *n, lumo_error *e) {
         // A foreground image is passed on purpose. The check against a foreground color has to
         // read use_fgcolor, which this short struct does not have, so the version must be checked
         // before it.
         return lumo_encode_compound(&img, &img, &img, short_opts, d, n, e);
       },
       LUMO_ERROR_ARGUMENT},
      {"background of no reduction",
       [&](void **d, size_t *n, lumo_error *e) { return lumo_encode_compound(&img, &odd, 0, 0, d, n, e); },
       LUMO_ERROR_DATA},
  };
  for (const Case &c : cases) {
    // Starts as a valid address and a size of 7, so an encoder that returned early without
    // touching them would be caught.
    void *data = px;
    size_t size = 7;
    lumo_error err;
    EXPECT_EQ(c.call(&data, &size, &err), c.status) << c.name;
    EXPECT_EQ(err.status, c.status) << c.name;
    EXPECT_EQ(data, nullptr) << c.name;
    EXPECT_EQ(size, 0u) << c.name;
  }
  free(unknown);
}

// The annotation stored by the encoder comes back as stored; a page
// without one has an empty text.
TEST(LumoApi, AnnotationsReadBack)
{
  unsigned char px[32 * 16];
  // Three black pixels and then twelve white ones, repeated, which gives the mask some content to
  // encode.
  for (size_t i = 0; i < sizeof(px); i++)
    px[i] = (i / 3) % 5 ? 255 : 0;
  const lumo_image img = {px, 32, 16, 32, LUMO_PIXEL_GRAY};
  // Quotes, brackets and a line break are in the text so that a change to any of them in storing
  // would show.
  const char *const note = "(metadata (Title \"A page\"))\n(maparea \"\" \"a note\" (rect 1 2 3 4))";
  // The cast gives both list elements the same type, without which the list would not compile. The
  // null stands for a page without an annotation.
  for (const char *stored : {note, (const char *)0}) {
    lumo_encode_options o;
    lumo_encode_options_init(&o, LUMO_API_VERSION);
    o.annotation = stored;
    const std::string file = encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_bilevel(&img, &o, d, n, e); });
    lumo_page *page = 0;
    ASSERT_EQ(lumo_page_open_memory(file.data(), file.size(), 0, &page, 0), LUMO_OK);
    const char *text = 0;
    size_t size = 99;
    lumo_error err;
    ASSERT_EQ(lumo_page_get_annotation(page, &text, &size, &err), LUMO_OK) << err.message;
    EXPECT_EQ(std::string(text, size), stored ? stored : "");
    // The text ends with a zero that the size does not count. The check also needs a pointer that
    // is not null, even when the text is empty.
    EXPECT_EQ(text[size], 0);
    // The size may be left out, since the zero marks the end; the next call shows that the text
    // may not.
    EXPECT_EQ(lumo_page_get_annotation(page, &text, 0, 0), LUMO_OK);
    EXPECT_EQ(lumo_page_get_annotation(page, 0, &size, &err), LUMO_ERROR_ARGUMENT);
    lumo_page_close(page);
  }
  const char *text;
  EXPECT_EQ(lumo_page_get_annotation(0, &text, 0, 0), LUMO_ERROR_ARGUMENT);
}

// RGBA and BGRA renderings are the RGB rendering in their byte order with
// alpha 255, for every page of the digest guard and the samples, every layer
// and a reduced rendering (gray levels of the mask); a request RGB refuses
// they refuse the same way. The last row needs no more than its pixels.
TEST(LumoApi, RgbaAndBgraAreRgbWithOpaqueAlpha)
{
  std::vector<std::string> files;
  for (const char *f : {"bilevel.lumo", "compound.lumo", "photo.lumo", "gray.bm44", "photo.pm44"})
    files.push_back(samples + f);
  const std::string dir = std::string(LUMO_TEST_DATA) + "/digests/pages/";
  for (const char *f : {"bilevel_300x200.lumo", "compound_300x200_fg.lumo", "compound_301x199_flat.lumo",
                        "compound_300x200_asm.lumo", "photo_257x191_gamma.lumo", "gray_33x17.lumo",
                        "bm44_257x191.bm44", "pm44_33x17.pm44", "photo_1x1.lumo", "bilevel_1x1.lumo",
                        "cut_compound_no_fg.lumo"})
    files.push_back(dir + f);
  int compared = 0;
  for (const std::string &file : files) {
    lumo_page *page = 0;
    // A page that does not open is passed over. The count at the end of the test keeps this from
    // hiding a wrong path.
    if (lumo_page_open_file(file.c_str(), 0, &page, 0) != LUMO_OK)
      continue;
    // Goes through the layers by number, which relies on their values following each other from
    // the composite to the background.
    for (int layer = LUMO_RENDER_COMPOSITE; layer <= LUMO_RENDER_BACKGROUND; layer++)
      for (int subsample : {1, 3}) {
        lumo_render_options o = options();
        o.layer = layer;
        o.subsample = subsample;
        int w = 0, h = 0;
        ASSERT_EQ(lumo_page_render_size(page, &o, &w, &h, 0), LUMO_OK);
        std::vector<unsigned char> rgb((size_t)w * h * 3);
        lumo_rendering want{}, got{};
        // The status is kept and not checked, because a page may lack the layer. The four-byte
        // formats below then have to fail with the same status.
        const lumo_status s = lumo_page_render(page, &o, LUMO_PIXEL_RGB, rgb.data(), (size_t)w * 3, &want, 0);
        for (int format : {LUMO_PIXEL_RGBA, LUMO_PIXEL_BGRA}) {
          // Rows 5 bytes apart past the pixels, the buffer ending with the last pixel.
          const size_t stride = (size_t)w * 4 + 5;
          // The last row is counted without its gap. A rendering 33 by 17 has a stride of 137,
          // which makes 137 * 16 + 132 = 2324 bytes, five fewer than 17 full strides.
          o.buffer_size = stride * (h - 1) + (size_t)w * 4;
          std::vector<unsigned char> four(o.buffer_size, 0xA5);
          ASSERT_EQ(lumo_page_render(page, &o, format, four.data(), stride, &got, 0), s) << file;
          if (s != LUMO_OK)
            continue;
          EXPECT_EQ(got.content, want.content);
          EXPECT_EQ(got.gray_levels, want.gray_levels);
          // Red is byte 0 in RGBA and byte 2 in BGRA, so blue is at 2 - red in both, while green
          // and alpha keep their places.
          const int red = format == LUMO_PIXEL_RGBA ? 0 : 2;
          for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
              const unsigned char *p = &four[y * stride + (size_t)x * 4];
              const unsigned char *q = &rgb[((size_t)y * w + x) * 3];
              ASSERT_TRUE(p[red] == q[0] && p[1] == q[1] && p[2 - red] == q[2] && p[3] == 255)
                  << file << " layer " << layer << " format " << format << " at " << x << "," << y;
            }
          // The gaps between the rows must still hold the pattern. The last row is left out
          // because the buffer ends with its last pixel.
          for (int y = 0; y + 1 < h; y++)
            for (size_t k = (size_t)w * 4; k < stride; k++)
              ASSERT_EQ(four[y * stride + k], 0xA5);
          compared++;
        }
      }
    lumo_page_close(page);
  }
  // Sixteen files with four layers, two subsamplings and two formats give at most 256 comparisons.
  // Missing layers and unopened pages lower that, and this floor makes sure that enough of them
  // took place.
  EXPECT_GE(compared, 60);
}

// Images of four bytes a pixel encode as the same colors in RGB, whatever
// their alpha.
TEST(LumoApi, EncodersTakeRgbaAndBgra)
{
  const int w = 48, h = 40;
  std::vector<unsigned char> rgb((size_t)w * h * 3), rgba((size_t)w * h * 4), bgra(rgba.size());
  // Writes the same colors three times, in RGB, RGBA and BGRA. The alpha differs from pixel to
  // pixel and between the two formats, so an encoder that let it into the colors would give
  // different bytes.
  for (int i = 0; i < w * h; i++) {
    const unsigned char r = (unsigned char)(i * 7), g = (unsigned char)(i / w * 5), b = (unsigned char)(i % 3 ? 250 : 10);
    const unsigned char c[3] = {r, g, b};
    memcpy(&rgb[3 * (size_t)i], c, 3);
    const unsigned char four[4] = {r, g, b, (unsigned char)(i * 13)}, swapped[4] = {b, g, r, (unsigned char)i};
    memcpy(&rgba[4 * (size_t)i], four, 4);
    memcpy(&bgra[4 * (size_t)i], swapped, 4);
  }
  const lumo_image images[] = {{rgb.data(), w, h, (size_t)w * 3, LUMO_PIXEL_RGB},
                               {rgba.data(), w, h, (size_t)w * 4, LUMO_PIXEL_RGBA},
                               {bgra.data(), w, h, (size_t)w * 4, LUMO_PIXEL_BGRA}};
  std::string want[3];
  for (const lumo_image &img : images) {
    const std::string got[3] = {
        encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_photo(&img, 0, 0, d, n, e); }),
        encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_bilevel(&img, 0, d, n, e); }),
        encode([&](void **d, size_t *n, lumo_error *e) { return lumo_encode_compound(&img, &img, 0, 0, d, n, e); })};
    for (int k = 0; k < 3; k++) {
      // The first image is the RGB one, and its three files become the reference for the other two
      // formats.
      if (&img == images)
        want[k] = got[k];
      EXPECT_FALSE(got[k].empty());
      EXPECT_TRUE(same_bytes(got[k], want[k])) << img.format << " " << k;
    }
  }
  // A row of 48 pixels takes 192 bytes and the stride is 191, so the check has to count four bytes
  // a pixel for this format.
  const lumo_image short_stride = {rgba.data(), w, h, (size_t)w * 4 - 1, LUMO_PIXEL_BGRA};
  void *data;
  size_t size;
  EXPECT_EQ(lumo_encode_photo(&short_stride, 0, 0, &data, &size, 0), LUMO_ERROR_ARGUMENT);
}

} // namespace

TEST(LumoApi, EncodedHatchingOnATextPageOpensAndRendersAtTheDefaultLimits)
{
  // A text page holding a 1000 x 1000 square of 45-degree lines 20 pixels
  // apart, made into a bilevel page and opened, both at the defaults; the
  // rendering gives back every pixel.
  const int w = 2550, h = 3300;
  std::vector<unsigned char> gray((size_t)w * h, 255);
  // The seed is fixed and the standard lays down this generator's output, so the page is the same
  // on every run.
  std::mt19937 rng(4);
  for (int top = 40; top + 30 < h; top += 45)
    for (int x = 30; x + 20 < w; x += 24)
      if (rng() % 7)
        for (int y = top; y < top + 28; y++)
          gray[(size_t)y * w + x + (y * 5 + x) % 17] = 0;
  // Overwrites the marks in the square from (800, 1100) to (1799, 2099). The sum x + y is constant
  // along a diagonal, so every twentieth one comes out black.
  for (int y = 1100; y < 2100; y++)
    for (int x = 800; x < 1800; x++)
      gray[(size_t)y * w + x] = (x + y) % 20 == 0 ? 0 : 255;
  const lumo_image mask = {gray.data(), w, h, (size_t)w, LUMO_PIXEL_GRAY};
  void *data = nullptr;
  size_t size = 0;
  lumo_error err;
  ASSERT_EQ(lumo_encode_bilevel(&mask, nullptr, &data, &size, &err), LUMO_OK) << err.message;
  lumo_page *page = nullptr;
  const lumo_status opened = lumo_page_open_memory(data, size, nullptr, &page, &err);
  // Freed before the status is checked, so a failed opening does not leak it. The page is rendered
  // afterwards, which means that it must not depend on the bytes it was opened from.
  lumo_free(data);
  ASSERT_EQ(opened, LUMO_OK) << err.message;
  std::vector<unsigned char> back((size_t)w * h);
  // Null options stand for the defaults, which give the page at full size.
  ASSERT_EQ(lumo_page_render(page, nullptr, LUMO_PIXEL_GRAY, back.data(), (size_t)w, nullptr, &err),
            LUMO_OK)
      << err.message;
  lumo_page_close(page);
  // Compared as a truth value, so that a failure does not try to print more than eight million
  // pixels. Every value is 0 or 255, so the bilevel file can hold the page without loss.
  EXPECT_TRUE(back == gray);
}

// ---- Threads

// Threads of the process now.
int tasks()
{
  // On Linux this directory has one entry for each thread, named by its number. Names that start
  // with a dot are the directory's own entries and do not count. If it cannot be opened the result
  // is 0.
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The count once it holds still: a joined thread can stay listed for a
// moment after the join returns, longer on a loaded machine.
int settled_tasks()
{
  int n = tasks();
  // Waits for ten equal readings in a row, 5 milliseconds apart, so about 50 milliseconds without
  // change. Any change starts the count again, and after 400 readings, some two seconds, the
  // latest number is returned as it is.
  for (int same = 0, tries = 0; same < 10 && tries < 400; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int now = tasks();
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

// Decodes (whole and as a stream), renders and encodes the compound sample
// with the thread count given; the rendering and the encoded file.
std::string decode_render_encode(int threads)
{
  const std::string bytes = read_file(samples + "compound.lumo");
  lumo_decode_options d;
  EXPECT_EQ(lumo_decode_options_init(&d, LUMO_API_VERSION), LUMO_OK);
  // The same thread count goes into the decoding, rendering and encoding options, because each of
  // the three steps has its own setting.
  d.threads = threads;
  lumo_page *page = 0;
  lumo_error err;
  EXPECT_EQ(lumo_page_open_memory(bytes.data(), bytes.size(), &d, &page, &err), LUMO_OK)
      << err.message;
  lumo_stream *stream = 0;
  EXPECT_EQ(lumo_stream_new(&d, &stream, &err), LUMO_OK) << err.message;
  EXPECT_EQ(lumo_stream_feed(stream, bytes.data(), bytes.size(), &err), LUMO_OK) << err.message;
  lumo_page *streamed = 0;
  EXPECT_EQ(lumo_stream_page(stream, &streamed, &err), LUMO_OK) << err.message;
  // The stream is closed before its page is rendered, so the page has to live on without it.
  lumo_stream_close(stream);
  lumo_render_options r = options();
  r.threads = threads;
  std::vector<unsigned char> rgb, again;
  const lumo_rendering info = render(page, r, rgb);
  render(streamed, r, again);
  // The page decoded from a stream must give the same pixels as the one decoded whole.
  EXPECT_TRUE(rgb == again);
  lumo_page_close(page);
  lumo_page_close(streamed);
  lumo_encode_options e;
  EXPECT_EQ(lumo_encode_options_init(&e, LUMO_API_VERSION), LUMO_OK);
  e.threads = threads;
  // Uses the rendering as the image to encode, without copying it, so rgb must stay unchanged
  // until the encoder is done.
  const lumo_image image = {rgb.data(), info.width, info.height, (size_t)info.width * 3,
                            LUMO_PIXEL_RGB};
  const std::string file = encode([&](void **data, size_t *size, lumo_error *error) {
    return lumo_encode_scan(&image, LUMO_SCAN_COMPOUND, &e, data, size, error);
  });
  // Pixels and file are joined in one string, so a single comparison covers the whole chain.
  return std::string(rgb.begin(), rgb.end()) + file;
}

TEST(LumoApi, OneThreadStartsNoThreadAndShutdownJoinsTheWorkers)
{
  lumo_shutdown(); // the workers of earlier tests in this process
  // The caller, and a sanitizer's own thread where there is one (started
  // with the first thread).
  std::thread([] {}).join();
  // The number of threads that the later counts are measured against; the library has no workers
  // at this point.
  const int base = settled_tasks();
  ASSERT_LE(base, 2);
  // Watched all along, so that a thread started and ended within a call
  // shows too: the watcher is the only one more.
  std::atomic<bool> done{false};
  // Atomic, like the flag, because the watcher writes it while the main thread works. Only the
  // watcher changes it, so reading and then storing the larger value loses nothing.
  std::atomic<int> most{0};
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most.load(), tasks());
      // The short pause sets how fine the watch is: a thread that lives for less than that between
      // two readings may not be counted.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // Run with one thread while the watcher counts; its result is also the reference for the runs
  // with more threads.
  const std::string one = decode_render_encode(1);
  done = true;
  watcher.join();
  // The base and the watcher itself. One more would mean that the library started a thread
  // although told to use one.
  EXPECT_EQ(most.load(), base + 1);
  EXPECT_EQ(settled_tasks(), base);
  // The workers that more threads start stay until shut down; the bytes
  // are the same.
  EXPECT_TRUE(same_bytes(decode_render_encode(4), one));
  // Shows that the run with four threads really left workers behind; without this the check after
  // the shutdown would prove nothing.
  EXPECT_GT(tasks(), base);
  lumo_shutdown();
  EXPECT_EQ(settled_tasks(), base);
  // Runs after a shutdown, so the library must be able to start again by itself. A thread count of
  // 0, the default, has to give the same bytes too.
  EXPECT_TRUE(same_bytes(decode_render_encode(0), one));
  lumo_shutdown();
  EXPECT_EQ(settled_tasks(), base);
}

// Checks each options struct that has a thread count. Zero is the default set by the init
// functions and is accepted, while anything below it is a bad argument for opening, streaming,
// rendering and encoding alike.
TEST(LumoApi, NegativeThreadCountsAreRefused)
{
  const std::string bytes = read_file(samples + "bilevel.lumo");
  lumo_decode_options d;
  ASSERT_EQ(lumo_decode_options_init(&d, LUMO_API_VERSION), LUMO_OK);
  EXPECT_EQ(d.threads, 0);
  d.threads = -1;
  lumo_page *page = 0;
  lumo_stream *stream = 0;
  lumo_error err;
  EXPECT_EQ(lumo_page_open_memory(bytes.data(), bytes.size(), &d, &page, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_STREQ(err.message, "threads must be 0 or more");
  EXPECT_EQ(lumo_stream_new(&d, &stream, &err), LUMO_ERROR_ARGUMENT);
  Page p(samples + "bilevel.lumo");
  lumo_render_options r = options();
  r.threads = -2;
  // Three bytes are far too few for the page, so the call must be refused before any pixel is
  // written.
  unsigned char pixel[3];
  EXPECT_EQ(lumo_page_render(p.page, &r, LUMO_PIXEL_RGB, pixel, 3, 0, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_STREQ(err.message, "threads must be 0 or more");
  lumo_encode_options e;
  ASSERT_EQ(lumo_encode_options_init(&e, LUMO_API_VERSION), LUMO_OK);
  e.threads = -1;
  const lumo_image image = {pixel, 1, 1, 3, LUMO_PIXEL_RGB};
  void *data = 0;
  size_t size = 0;
  EXPECT_EQ(lumo_encode_photo(&image, 0, &e, &data, &size, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_STREQ(err.message, "threads must be 0 or more");
}

// Compares the listing with what the converter prints, and checks the convention for the buffer:
// the length is reported without the closing zero, whatever room was given.
TEST(LumoApi, ChunkListingAsTheConverterPrintsIt)
{
  for (const char *file : {"compound.lumo", "bilevel.lumo", "photo.lumo", "photo.pm44"}) {
    SCOPED_TRACE(file);
    Page page(samples + file);
    size_t length = 0;
    lumo_error err;
    // With no buffer and a size of 0 the call just reports the length, which is then used to make
    // the buffer.
    ASSERT_EQ(lumo_page_get_chunk_listing(page.page, 0, 0, &length, &err), LUMO_OK);
    // One byte more than the length for the closing zero. The filling with x makes sure that the
    // zero found at the end was written by the call.
    std::string text(length + 1, 'x');
    ASSERT_EQ(lumo_page_get_chunk_listing(page.page, &text[0], text.size(), &length, &err), LUMO_OK);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    // What lumotopnm -v prints before its timings.
    const std::string log = scratch("listing.txt");
    // The picture goes to /dev/null because only the listing matters, and the converter writes
    // that to its error output. run_program cannot be used here, as it throws this output away.
    const std::string cmd = quote(std::string(LUMO_BINARY_DIR) + "/lumotopnm") + " -v " +
                            quote(samples + file) + " /dev/null 2> " + quote(log);
    ASSERT_EQ(system(cmd.c_str()), 0);
    const std::string printed = read_file(log);
    unlink(log.c_str());
    // Guards against two empty texts that would compare as equal.
    EXPECT_GT(text.size(), 40u);
    EXPECT_EQ(printed.substr(0, printed.find("Decoding time:")), text);
    // A short buffer takes the start of the text, ended by a zero.
    char start[8];
    // Eight bytes hold seven characters and the zero. The length still gives the whole text, so a
    // caller can see that it was cut and how much room it needs.
    ASSERT_EQ(lumo_page_get_chunk_listing(page.page, start, sizeof(start), &length, &err), LUMO_OK);
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(std::string(start), text.substr(0, 7));
  }
  Page page(samples + "bilevel.lumo");
  lumo_error err;
  // A null buffer is allowed with a size of 0 only; with a size of 4 it is a bad argument.
  EXPECT_EQ(lumo_page_get_chunk_listing(page.page, 0, 4, 0, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_EQ(lumo_page_get_chunk_listing(0, 0, 0, 0, &err), LUMO_ERROR_ARGUMENT);
}
