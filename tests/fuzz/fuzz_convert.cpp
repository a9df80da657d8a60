// Fuzz target of the converter's road: a page file is probed, decoded (from
// a file, or from a stream that cannot seek, as the standard input) and
// rendered in every mode the converter offers, at subsamplings 1 and 3, at
// one scaled size and for one segment, and each result is written as the
// converter does.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GRect.h"
#include "page/LumoImage.h"
#include "page/LumoProbe.h"
#include "fuzz_common.h"

namespace {

// A stream that cannot position itself, as the standard input: chunks
// left unread are skipped by reading.
class Sequential : public ByteStream {
public:
  Sequential(const uint8_t *data, size_t size) : data(data), size(size), pos(0) {}
  size_t read(void *buffer, size_t n) override
  {
    if (n > size - pos)
      n = size - pos;
    if (n)
      memcpy(buffer, data + pos, n);
    pos += n;
    return n;
  }
  size_t write(const void *, size_t) override { G_THROW("Sequential stream is read-only"); }
  long tell() override { return long(pos); }

private:
  const uint8_t *data;
  size_t size;
  size_t pos;
};

// The converter's whole-page rectangle at a display scale in dots per inch.
GRect at_scale(const LumoImage &page, double scale)
{
  const double w = scale * page.get_width() / page.get_dpi();
  const double h = scale * page.get_height() / page.get_dpi();
  const int iw = int(w), ih = int(h);
  return GRect(0, 0, iw < 1 ? 1 : iw, ih < 1 ? 1 : ih);
}

void write(const GP<GPixmap> &pm, const GP<GBitmap> &bm)
{
  MemoryByteStream out;
  if (pm)
    pm->save_ppm(out, 1);
  else if (bm && bm->gray_count() == 2)
    bm->save_pbm(out, 1);
  else if (bm)
    bm->save_pgm(out, 1);
}

// Each rendering on its own, as each run of the converter makes one.
void render(const LumoImage &page, const GRect &seg, const GRect &all)
{
  try {
    GP<GPixmap> pm = page.get_pixmap(seg, all, 0.0);
    GP<GBitmap> bm;
    if (!pm)
      bm = page.get_stencil_bitmap(seg, all, 1);
    write(pm, bm);
  } catch (const GException &) {
  }
  try {
    write(0, page.get_stencil_bitmap(seg, all, 1));
  } catch (const GException &) {
  }
  try {
    write(page.get_foreground_pixmap(seg, all, 0.0), 0);
  } catch (const GException &) {
  }
  try {
    write(page.get_background_pixmap(seg, all, 0.0), 0);
  } catch (const GException &) {
  }
}

#ifdef LUMO_LIBFUZZER
struct Chunk {
  std::string id;
  std::string body;
};

unsigned be32(const uint8_t *p) { return unsigned(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void put32(std::string &s, size_t v)
{
  for (int shift = 24; shift >= 0; shift -= 8)
    s += char((v >> shift) & 0xFF);
}

// The outer form's type and its chunks; false unless data is one form of
// well-delimited chunks (inner forms stay whole bodies).
bool parse(const uint8_t *data, size_t size, std::string &type, std::vector<Chunk> &chunks)
{
  size_t pos = size >= 4 && memcmp(data, "QZ&X", 4) == 0 ? 4 : 0;
  if (size < pos + 12 || memcmp(data + pos, "FORM", 4) != 0)
    return false;
  const size_t end = pos + 8 + be32(data + pos + 4);
  if (end > size)
    return false;
  type.assign((const char *)data + pos + 8, 4);
  for (pos += 12; pos + 8 <= end;) {
    const size_t n = be32(data + pos + 4);
    if (n > end - pos - 8)
      return false;
    chunks.push_back({std::string((const char *)data + pos, 4),
                      std::string((const char *)data + pos + 8, n)});
    pos += 8 + n + (n & 1);
  }
  return true;
}

std::string serialize(const std::string &type, const std::vector<Chunk> &chunks)
{
  std::string body = type;
  for (const Chunk &c : chunks) {
    body += c.id;
    put32(body, c.body.size());
    body += c.body;
    if (c.body.size() & 1)
      body += '\0';
  }
  if (!chunks.empty() && (chunks.back().body.size() & 1))
    body.pop_back();
  std::string file = "QZ&XFORM";
  put32(file, body.size());
  return file + body;
}
#endif

} // namespace

#ifdef LUMO_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

// Mutates one chunk of the page, or the chunk list, and writes the sizes
// again, so that most mutants reach the layer decoders and the renderer
// instead of failing in the chunk structure; a quarter of the time the
// whole file is mutated as bytes.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed)
{
  std::minstd_rand rng(seed);
  std::string type;
  std::vector<Chunk> chunks;
  if (rng() % 4 == 0 || !parse(data, size, type, chunks) || chunks.empty())
    return LLVMFuzzerMutate(data, size, max_size);
  static const char *const ids[] = {"INFO", "ANTa", "Sjbz", "BG44", "FG44", "PM44", "BM44",
                                    "Smmr", "BG2k", "FGjp"};
  const size_t i = rng() % chunks.size(), j = rng() % chunks.size();
  switch (rng() % 12) {
  case 0:
    chunks.insert(chunks.begin() + i, chunks[j]);
    break;
  case 1:
    chunks.erase(chunks.begin() + i);
    break;
  case 2:
    std::swap(chunks[i], chunks[j]);
    break;
  case 3:
    chunks[i].id = ids[rng() % (sizeof ids / sizeof *ids)];
    break;
  default: {
    std::string &b = chunks[i].body;
    const size_t n = b.size();
    b.resize(2 * n + 16);
    b.resize(LLVMFuzzerMutate((uint8_t *)&b[0], n, b.size()));
    break;
  }
  }
  const std::string file = serialize(type, chunks);
  if (file.size() > max_size)
    return LLVMFuzzerMutate(data, size, max_size);
  memcpy(data, file.data(), file.size());
  return file.size();
}
#endif

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  // The probe reads the same bytes by their headers, and any start of them.
  LumoProbe probe;
  bool probed = false;
  try {
    LumoProbe start;
    start.read(data, size / 2);
    probe.read(data, size);
    probed = probe.info != 0;
  } catch (const GException &) {
  }
  LumoImage page;
  page.set_limits(fuzz::limits());
  try {
    // Odd sizes are read as from the standard input.
    StaticByteStream file(data, size);
    Sequential pipe(data, size);
    page.decode(size & 1 ? (ByteStream &)pipe : (ByteStream &)file, 0);
    (void)page.chunk_listing();
    (void)page.summary();
    (void)page.get_memory_usage();
  } catch (const GException &) {
    return 0;
  }
  (void)page.is_legal_compound();
  (void)page.is_legal_photo();
  (void)page.is_legal_bilevel();
  if (!page.get_info())
    return 0;
  // A page that decodes has the size its headers declare.
  if (probed && (probe.info->width != page.get_width() || probe.info->height != page.get_height()))
    __builtin_trap();

  const GRect full = at_scale(page, page.get_dpi());
  const GRect third = at_scale(page, page.get_dpi() / 3.0);
  const GRect sized(0, 0, full.width() * 2 / 5 + 1, full.height() * 3 / 7 + 1);
  const GRect segment(full.width() / 4, full.height() / 3, full.width() / 4 + full.width() / 2 + 1,
                      full.height() / 3 + full.height() / 2 + 1);
  render(page, full, full);
  render(page, third, third);
  render(page, sized, sized);
  if (segment.xmax <= full.xmax && segment.ymax <= full.ymax)
    render(page, segment, full);
  return 0;
}
