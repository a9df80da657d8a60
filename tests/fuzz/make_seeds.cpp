// Writes the seed files of the fuzz targets that are not whole pages: the
// Sjbz bodies and IW44 chunk sequences of the given pages, a JB2 image with
// refinements, copies and a comment, chunk trees, and bitmap and pixmap files.
// Usage: fuzz_make_seeds CORPUS_DIR PAGE...
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GString.h"
#include "io/IFFByteStream.h"
#include "codec/JB2Image.h"

namespace {

// Set once in main before the first put. The subfolders jb2, iw44, iff and pnm must already exist
// below it, as fopen creates no folders and put ends the program when a file cannot be opened.
std::string dir;

std::string bytes_of(MemoryByteStream &mem)
{
  std::string s(mem.size(), '\0');
  if (!s.empty())
    mem.read_at(&s[0], s.size(), 0);
  return s;
}

// Keys are the folder prefix followed by the content, so equal bytes are dropped within a folder
// but still written to another one, where a different target reads them.
std::set<std::string> written;

// Writes one seed file; a content already written is not repeated.
void put(const std::string &name, const std::string &data)
{
  if (!written.insert(name.substr(0, name.find('/') + 1) + data).second)
    return;
  const std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  // The result of fclose counts too: buffered bytes may reach the disk only then, and a full disk
  // would otherwise leave a short seed unnoticed.
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    exit(1);
  }
}

std::string read_file(const char *name)
{
  StdioByteStream in(name, "rb");
  MemoryByteStream mem;
  mem.copy_from(in);
  return bytes_of(mem);
}

std::string base_name(const std::string &path)
{
  // Without a slash npos + 1 wraps to 0 and the whole path is kept. The name is cut at its first
  // dot, so a/page.v2.lumo gives page.
  std::string b = path.substr(path.find_last_of('/') + 1);
  return b.substr(0, b.find('.'));
}

// The IW44 target's input: a mode byte, then each body behind its length.
std::string iw44_input(int mode, const std::vector<std::string> &bodies)
{
  std::string s(1, char(mode));
  for (const std::string &b : bodies) {
    // The length is two bytes, high byte first: a body of 300 bytes is preceded by 1 and 44. The
    // field can express at most 65535.
    s += char(b.size() >> 8);
    s += char(b.size() & 0xFF);
    s += b;
  }
  return s;
}

void split_page(const char *path)
{
  const std::string file = read_file(path);
  const std::string name = base_name(path);
  StaticByteStream bs(file.data(), file.size());
  IFFByteStream iff(bs);
  GString form;
  if (!iff.get_chunk(form))
    return;
  // Bodies stay in file order, because the chunks of one layer continue each other and are decoded
  // as a sequence.
  std::vector<std::string> bg, fg, iw;
  GString id;
  while (iff.get_chunk(id)) {
    MemoryByteStream body;
    body.copy_from(iff);
    const std::string b = bytes_of(body);
    if (id == "Sjbz")
      put("jb2/" + name + ".sjbz", b);
    else if (id == "BG44")
      bg.push_back(b);
    else if (id == "FG44")
      fg.push_back(b);
    else if (id == "PM44" || id == "BM44")
      iw.push_back(b);
    iff.close_chunk();
  }
  // Mode bytes: reduction 2 for backgrounds, 1 for foregrounds, 4 and a
  // halfway close for stand-alone files; bit 0 for the gray reader.
  if (!bg.empty())
    put("iw44/" + name + "_bg.iw", iw44_input(1 << 1, bg));
  // The reduction is stored as a power of two from bit 1 up: 0 here means 1, 1 << 1 above means 2,
  // and 2 << 1 below means 4.
  if (!fg.empty())
    put("iw44/" + name + "_fg.iw", iw44_input(0, fg));
  if (!iw.empty())
    put("iw44/" + name + ".iw", iw44_input((form == "FORM:BM44" ? 1 : 0) | 2 << 1, iw));
  // Closing halfway needs at least two chunks. The differing mode byte keeps put from dropping
  // this file as a repeat of the one before.
  if (iw.size() > 1)
    put("iw44/" + name + "_closed.iw", iw44_input(16 | (form == "FORM:BM44" ? 1 : 0), iw));
}

// A glyph-like shape: a ring of the given size.
GP<GBitmap> ring(int rows, int columns, int thickness)
{
  GP<GBitmap> bm = new GBitmap(rows, columns);
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < columns; x++) {
      // Distance to the nearest edge, 0 on the border. With thickness 2 a 9 x 7 ring keeps a white
      // hole of 5 x 3, while a shape of 3 rows has no distance above 1 and comes out solid.
      const int d = std::min(std::min(x, columns - 1 - x), std::min(y, rows - 1 - y));
      (*bm)[y][x] = d < thickness;
    }
  return bm;
}

void jb2_seeds()
{
  JB2Image image;
  image.set_size(96, 48);
  image.comment = "seed page";
  // A parent of -1 makes a shape stand alone; otherwise it is the index of an earlier shape to
  // refine, so parents must be appended first.
  JB2Shape o = {-1, ring(9, 7, 2)};
  const int s0 = image.append_shape(o);
  JB2Shape oo = {s0, ring(10, 7, 2)};
  (*oo.bitmap)[4][3] = 1;
  const int s1 = image.append_shape(oo);
  JB2Shape bar = {-1, ring(3, 20, 2)};
  const int s2 = image.append_shape(bar);
  // The same solid bar two columns wider, so that a refinement differs from its parent in width as
  // well as, above, in height.
  JB2Shape refined = {s2, ring(3, 22, 2)};
  const int s3 = image.append_shape(refined);
  // Shape number, then the two coordinates. The second coordinate stays near 36, 20 and 4, forming
  // three text-like lines, and every shape is placed at least twice. All placements fit in 96 x
  // 48.
  const int line[][3] = {{s0, 4, 36},  {s1, 13, 36}, {s0, 22, 37}, {s2, 33, 38},
                         {s0, 60, 36}, {s3, 4, 20},  {s1, 30, 20}, {s0, 40, 21},
                         {s0, 50, 19}, {s2, 70, 4},  {s3, 2, 4}};
  for (const auto &l : line)
    image.append_blit({(unsigned short)l[1], (unsigned short)l[2], l[0]});
  image.compress_shapes();
  MemoryByteStream mem;
  image.encode(mem);
  put("jb2/refinements.sjbz", bytes_of(mem));
}

std::string iff_tree(bool odd)
{
  MemoryByteStream mem;
  {
    IFFByteStream iff(mem);
    iff.put_chunk("FORM:TEST", 1);
    iff.put_chunk("ODD1");
    // Four bytes take in the terminating zero of the literal. The two variants thus differ in
    // whether this chunk has an odd length and needs padding.
    iff.writall("abc", odd ? 3 : 4);
    iff.close_chunk();
    iff.put_chunk("LIST:ITEM");
    iff.put_chunk("PROP:ITEM");
    iff.put_chunk("NAME");
    iff.writall("x", 1);
    iff.close_chunk();
    iff.close_chunk();
    iff.put_chunk("CAT :ITEM");
    iff.put_chunk("FORM:ITEM");
    iff.put_chunk("DATA");
    iff.writall("12345", 5);
    iff.close_chunk();
    iff.close_chunk();
    iff.close_chunk();
    iff.close_chunk();
    // A chunk with an empty body, after the nested groups have been closed.
    iff.put_chunk("PRO1");
    iff.close_chunk();
    iff.close_chunk();
  }
  std::string s = bytes_of(mem);
  // A magic between two top-level chunks.
  MemoryByteStream second;
  {
    IFFByteStream iff(second);
    iff.put_chunk("TAIL", 1);
    iff.writall("z", 1);
    iff.close_chunk();
  }
  // Chunks start at even offsets, so an odd total is padded before the second stream, with its own
  // magic, is appended.
  if (s.size() & 1)
    s += '\0';
  return s + bytes_of(second);
}

void iff_seeds()
{
  put("iff/tree.iff", iff_tree(true));
  put("iff/tree_even.iff", iff_tree(false));
}

void pnm_seeds()
{
  // 13 columns are no multiple of 8: each raw PBM row takes two bytes, the last with three unused
  // bits.
  GBitmap bilevel(5, 13);
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 13; x++)
      bilevel[y][x] = (x * 7 + y * 3) % 5 < 2;
  GBitmap gray(4, 6);
  // Sixteen levels allow values 0 to 15, which the modulo below respects: x = 5, y = 3 gives 34 %
  // 16 = 2.
  gray.set_grays(16);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 6; x++)
      gray[y][x] = (unsigned char)((x * 5 + y * 3) % 16);
  GPixmap color(3, 4);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 4; x++)
      color[y][x] = GColor{(unsigned char)(40 * x), (unsigned char)(90 * y), (unsigned char)(x * y * 20)};
  const struct {
    const char *name;
    std::function<void(ByteStream &)> save;
  } seeds[] = {
      {"bilevel.pbm", [&](ByteStream &bs) { bilevel.save_pbm(bs, 1); }},
      {"bilevel_text.pbm", [&](ByteStream &bs) { bilevel.save_pbm(bs, 0); }},
      {"bilevel.rle", [&](ByteStream &bs) { bilevel.save_rle(bs); }},
      {"bilevel.pgm", [&](ByteStream &bs) { bilevel.save_pgm(bs, 1); }},
      {"gray.pgm", [&](ByteStream &bs) { gray.save_pgm(bs, 1); }},
      {"gray_text.pgm", [&](ByteStream &bs) { gray.save_pgm(bs, 0); }},
      {"color.ppm", [&](ByteStream &bs) { color.save_ppm(bs, 1); }},
      {"color_text.ppm", [&](ByteStream &bs) { color.save_ppm(bs, 0); }},
  };
  for (const auto &seed : seeds) {
    MemoryByteStream mem;
    seed.save(mem);
    put(std::string("pnm/") + seed.name, bytes_of(mem));
  }
  put("pnm/comments.pgm", "P2\n# a comment line\n3 2 # after a number\n7\n0 1 2\n3 4 7\n");
  // The explicit length 6 is needed because the second sample is a zero byte, which would end a C
  // string. Two pixels of three samples each follow the header, the first sample at the maximum of
  // 15.
  put("pnm/maxval15.ppm", std::string("P6 2 1 15\n") + std::string("\x0f\x00\x07\x01\x02\x03", 6));
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "Usage: fuzz_make_seeds CORPUS_DIR PAGE...\n");
    return 1;
  }
  dir = argv[1];
  try {
    // Pages are optional; with the folder alone only the built-in seeds are written. A GException
    // from one page ends the run, leaving the files written so far.
    for (int i = 2; i < argc; i++)
      split_page(argv[i]);
    jb2_seeds();
    iff_seeds();
    pnm_seeds();
  } catch (const GException &exc) {
    exc.report();
    return 1;
  }
  return 0;
}
