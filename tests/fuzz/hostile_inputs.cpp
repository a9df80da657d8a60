// The hostile inputs: coded streams that cost almost nothing per decision,
// placements of huge shapes, layers that declare huge planes, and encoder
// input whose header promises more than the stream holds.
#include "hostile_inputs.h"

#include <stdexcept>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "io/IFFByteStream.h"
#include "codec/JB2Image.h"
#include "page/LumoImage.h"
#include "encoder/PageEncoder.h"

namespace hostile {

namespace {

std::string bytes_of(MemoryByteStream &mem)
{
  std::string s(mem.size(), '\0');
  if (!s.empty())
    mem.read_at(&s[0], s.size(), 0);
  return s;
}

// Where every coder decision is the more probable one: 0xFF bytes keep the
// decoder's code value above any threshold, so each decision costs a
// fraction of a bit once its context has adapted.
std::string cheap_decisions(size_t n) { return std::string(n, '\xff'); }

std::string jb2_body(JB2Image &image)
{
  MemoryByteStream mem;
  image.encode(mem);
  return bytes_of(mem);
}

// A shape of 1-pixel vertical stripes: the longest run list a shape of
// that size can have.
GP<GBitmap> stripes(int size)
{
  GP<GBitmap> bm = new GBitmap(size, size);
  for (int y = 0; y < size; y++) {
    unsigned char *row = (*bm)[y];
    for (int x = 0; x < size; x += 2)
      row[x] = 1;
  }
  return bm;
}

// One shape of size x size placed count times at the page's bottom-left
// corner, on a page much smaller than the shape.
std::string copies(int page_size, int size, int count)
{
  JB2Image image;
  image.set_size(page_size, page_size);
  const int shape = image.append_shape({-1, stripes(size)});
  for (int i = 0; i < count; i++)
    image.append_blit({0, 0, shape});
  image.compress_shapes();
  return jb2_body(image);
}

// A compound page of 4 x 3 whose 1 x 1 foreground, one flat color without
// chroma, codes all its slices without a single byte of data.
std::string foreground_without_coded_bytes()
{
  PageEncoderOptions options;
  options.chroma = 0;
  options.slices = {20, 40};
  options.foreground_slices = 96;
  PageEncoder encoder(options);
  GBitmap mask(3, 4);
  const GColor white = {255, 255, 255}, ink = {156, 68, 236};
  GPixmap bg(1, 2, &white), fg(1, 1, &ink);
  MemoryByteStream mem;
  encoder.encode_layers(mem, mask, bg, 0, 3, fg, 0, 12);
  return bytes_of(mem);
}

std::string empty_mask(int w, int h)
{
  JB2Image image;
  image.set_size(w, h);
  return jb2_body(image);
}

// The fuzz_iw44 target's form: a mode byte, each body behind a 2-byte length.
std::string iw44_target_input(int mode, const std::string &body)
{
  std::string s(1, char(mode));
  s += char(body.size() >> 8);
  s += char(body.size() & 0xFF);
  return s + body;
}

} // namespace

std::string page(const char *form, const std::vector<Chunk> &chunks)
{
  MemoryByteStream mem;
  {
    IFFByteStream iff(mem);
    iff.put_chunk(form, 1);
    for (const Chunk &c : chunks) {
      iff.put_chunk(c.id);
      iff.writall(c.body.data(), c.body.size());
      iff.close_chunk();
    }
    iff.close_chunk();
  }
  return bytes_of(mem);
}

std::string info(int width, int height, int dpi)
{
  LumoInfo i;
  i.width = width;
  i.height = height;
  i.version = 21;
  i.dpi = dpi;
  MemoryByteStream mem;
  i.encode(mem);
  return bytes_of(mem);
}

std::string iw44_first_chunk(int width, int height, bool color, int slices,
                             const std::string &data)
{
  // serial, slices; major (bit 7: gray), minor; width, height; chroma delay 0.
  const char h[] = {0,
                    char(slices),
                    char(color ? 0x01 : 0x81),
                    2,
                    char(width >> 8),
                    char(width & 0xFF),
                    char(height >> 8),
                    char(height & 0xFF),
                    0};
  return std::string(h, sizeof h) + data;
}

std::vector<Input> make_inputs()
{
  std::vector<Input> in;
  const auto add = [&](const std::string &path, const std::string &data) {
    in.push_back({path, data});
  };
  const auto mask_page = [](int w, int h, const std::string &sjbz) {
    return page("FORM:LUMO", {{"INFO", info(w, h)}, {"Sjbz", sjbz}});
  };

  // Masks whose records cost nearly nothing: start-of-image records again
  // and again until the data runs out.
  for (const int kb : {1, 8, 64}) {
    const std::string name = "sjbz_ff_" + std::to_string(kb) + "k";
    const std::string body = cheap_decisions(kb << 10);
    add("convert/" + name + ".lumo", mask_page(2550, 3300, body));
    add("jb2/" + name + ".sjbz", body);
  }

  // Copies of one huge shape on a small page: each placement is clipped to
  // almost nothing of the shape.
  const struct {
    const char *name;
    int size, count;
  } placements[] = {
      {"copies_4096_x100", 4096, 100},
      {"copies_4096_x1000", 4096, 1000},
      {"copies_4096_x10000", 4096, 10000},
      {"copies_1024_x100001", 1024, 100001},
  };
  for (const auto &p : placements) {
    const std::string body = copies(256, p.size, p.count);
    add(std::string("convert/") + p.name + ".lumo", mask_page(256, 256, body));
    add(std::string("jb2/") + p.name + ".sjbz", body);
  }

  // Two copies of a shape of 16383 x 16383 stripes on a page of 24494 x 24494
  // at 100 dpi, which renders at full size in many bands (or tiles), each
  // cutting both copies.
  {
    JB2Image image;
    image.set_size(24494, 24494);
    const int shape = image.append_shape({-1, stripes(16383)});
    image.append_blit({0, 0, shape});
    image.append_blit({8111, 8111, shape});
    image.compress_shapes();
    add("convert/stripes_16383_x2_page_24494.lumo",
        page("FORM:LUMO", {{"INFO", info(24494, 24494, 100)}, {"Sjbz", jb2_body(image)}}));
    // As many copies as the work limit lets the page hold, overlapping.
    for (int k = 2; k < 7; k++)
      image.append_blit({(unsigned short)(1351 * k), (unsigned short)(1351 * k), shape});
    add("convert/stripes_16383_x7_page_24494.lumo",
        page("FORM:LUMO", {{"INFO", info(24494, 24494, 100)}, {"Sjbz", jb2_body(image)}}));
    // The same at 300 dpi, which renders a third of the size by default.
    add("convert/stripes_16383_x7_page_24494_300dpi.lumo",
        page("FORM:LUMO", {{"INFO", info(24494, 24494, 300)}, {"Sjbz", jb2_body(image)}}));
  }
  // A one-pixel shape placed again and again at the same place of a large
  // page: placements cost almost no data.
  {
    JB2Image image;
    image.set_size(24494, 24494);
    GP<GBitmap> dot = new GBitmap(1, 1);
    (*dot)[0][0] = 1;
    const int shape = image.append_shape({-1, dot});
    for (int i = 0; i < 4000000; i++)
      image.append_blit({12000, 12000, shape});
    image.compress_shapes();
    add("convert/dot_x4000000_page_24494.lumo",
        page("FORM:LUMO", {{"INFO", info(24494, 24494, 100)}, {"Sjbz", jb2_body(image)}}));
  }

  // Wavelet layers declaring huge planes, with data enough for a slice.
  const std::string bg = iw44_first_chunk(65535, 65535, true, 1, cheap_decisions(1024));
  add("convert/bg44_65535.lumo", page("FORM:LUMO", {{"INFO", info(65535, 65535)}, {"BG44", bg}}));
  add("iw44/bg44_65535.iw", iw44_target_input(0, bg));
  // Inside every pixel limit: a page of 20000 x 20000 whose background, at a
  // third, is one slice of cheap decisions.
  const std::string third = iw44_first_chunk(6667, 6667, true, 1, cheap_decisions(1024));
  add("convert/bg44_third_of_20000.lumo",
      page("FORM:LUMO", {{"INFO", info(20000, 20000)}, {"BG44", third}}));
  // The largest page the output limit lets a library caller render whole
  // at 1:1 (24494 x 24494, 600 million pixels), with wavelet layers of one
  // slice: a background at a half (at the wavelet limit) and at a twelfth,
  // compound pages with either layer or both at a half over an empty mask,
  // and a background in 250 chunks of one slice each.
  {
    const int P = 24494, half = (P + 1) / 2, twelfth = (P + 11) / 12;
    const auto layer = [](int size, size_t bytes) {
      return iw44_first_chunk(size, size, true, 1, cheap_decisions(bytes));
    };
    add("convert/bg44_half_of_24494.lumo",
        page("FORM:LUMO", {{"INFO", info(P, P)}, {"BG44", layer(half, 1024)}}));
    add("convert/bg44_twelfth_of_24494.lumo",
        page("FORM:LUMO", {{"INFO", info(P, P)}, {"BG44", layer(twelfth, 1024)}}));
    add("convert/compound_fg_half_24494.lumo",
        page("FORM:LUMO", {{"INFO", info(P, P)}, {"Sjbz", empty_mask(P, P)},
                           {"FG44", layer(half, 512)}, {"BG44", layer(twelfth, 512)}}));
    add("convert/compound_bg_half_24494.lumo",
        page("FORM:LUMO", {{"INFO", info(P, P)}, {"Sjbz", empty_mask(P, P)},
                           {"FG44", layer(twelfth, 512)}, {"BG44", layer(half, 512)}}));
    add("convert/compound_both_half_24494.lumo",
        page("FORM:LUMO", {{"INFO", info(P, P)}, {"Sjbz", empty_mask(P, P)},
                           {"FG44", layer(half, 512)}, {"BG44", layer(half, 512)}}));
    std::vector<Chunk> chunks = {{"INFO", info(P, P)}, {"BG44", layer(twelfth, 16)}};
    for (int k = 1; k < 250; k++) {
      // Serial k, one slice, a few bytes.
      const char head[] = {char(k), 1};
      chunks.push_back({"BG44", std::string(head, 2) + cheap_decisions(4)});
    }
    add("convert/bg44_250_chunks_24494.lumo", page("FORM:LUMO", chunks));
  }
  for (const int size : {32768, 16384}) {
    const std::string name = "pm44_" + std::to_string(size);
    const std::string pm = iw44_first_chunk(size, size, true, 1, cheap_decisions(64));
    add("convert/" + name + ".pm44", page("FORM:PM44", {{"PM44", pm}}));
    add("iw44/" + name + ".iw", iw44_target_input(0, pm));
  }
  const std::string fg = iw44_first_chunk(32768, 32768, true, 1, cheap_decisions(64));
  add("convert/fg44_32768_small_page.lumo",
      page("FORM:LUMO", {{"INFO", info(100, 100)}, {"FG44", fg}}));
  add("iw44/fg44_32768.iw", iw44_target_input(0, fg));

  // A legitimate page of the encoder's making, not of huge cost: a limit
  // on work per byte must not refuse a chunk the encoder wrote no bytes for.
  add("convert/fg44_no_coded_bytes.lumo", foreground_without_coded_bytes());

  // A legitimate page that is merely huge.
  add("convert/empty_mask_65535.lumo", mask_page(65535, 65535, empty_mask(65535, 65535)));

  // Encoder input: headers promising huge or long bodies. The *_then_zeros
  // files are meant to be followed by an endless stream of zero bytes.
  add("pnm/huge_gray_then_zeros.pgm", "P5\n65535 65535\n255\n");
  add("pnm/huge_bilevel_then_zeros.pbm", "P4\n65535 65535\n");
  add("pnm/gray_2000_then_zeros.pgm", "P5\n2000 2000\n255\n");
  add("pnm/short_body.pbm", "P4\n4000 4000\n" + std::string(100, '\0'));
  add("pnm/short_body.ppm", "P6\n4000 4000\n255\n" + std::string(100, '\x80'));
  return in;
}

std::string input(const std::string &path)
{
  static const std::vector<Input> all = make_inputs();
  for (const Input &i : all)
    if (i.path == path)
      return i.data;
  throw std::out_of_range("no hostile input " + path);
}

} // namespace hostile
