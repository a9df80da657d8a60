// Speed of the JB2 mask: decoding a dense synthetic text page and rendering
// it at full resolution and at subsample 3.
#include "codec/JB2Image.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GRect.h"

namespace {

const int PAGE_WIDTH = 2550;
const int PAGE_HEIGHT = 3300;

// A letter-like glyph: a few thick strokes in its box.
GP<GBitmap> make_glyph(std::mt19937 &rng, int w, int h)
{
  GP<GBitmap> bm = new GBitmap(h, w);
  std::uniform_int_distribution<int> rx(0, w - 1), ry(0, h - 1);
  int strokes = 2 + rng() % 3;
  for (int s = 0; s < strokes; s++) {
    int x0 = rx(rng), y0 = ry(rng), x1 = rx(rng), y1 = ry(rng);
    int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
    for (int i = 0; i <= n; i++) {
      int x = x0 + (x1 - x0) * i / n, y = y0 + (y1 - y0) * i / n;
      for (int dy = 0; dy < 3 && y + dy < h; dy++)
        for (int dx = 0; dx < 3 && x + dx < w; dx++)
          (*bm)[y + dy][x + dx] = 1;
    }
  }
  return bm;
}

// The same glyph with some edge pixels flipped, as a scanner would vary it.
GP<GBitmap> vary_glyph(std::mt19937 &rng, GBitmap &src)
{
  GP<GBitmap> bm = new GBitmap(src, 0);
  const int w = bm->columns(), h = bm->rows();
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      int v = src[y][x];
      bool edge = (x > 0 && src[y][x - 1] != v) || (x + 1 < w && src[y][x + 1] != v) ||
                  (src[y - 1][x] != v) || (src[y + 1][x] != v);
      if (edge && rng() % 8 == 0)
        (*bm)[y][x] = (unsigned char)(1 - v);
    }
  return bm;
}

struct Page {
  std::vector<unsigned char> data;
  GP<JB2Image> image;
  int glyphs = 0;
  int refined = 0;
};

Page &page()
{
  static Page p;
  if (p.image)
    return p;
  std::mt19937 rng(2550);
  GP<JB2Image> img = new JB2Image();
  img->set_size(PAGE_WIDTH, PAGE_HEIGHT);
  const int nbase = 90;
  std::vector<int> widths;
  for (int i = 0; i < nbase; i++) {
    JB2Shape s;
    s.parent = -1;
    int w = 12 + rng() % 16, h = 20 + rng() % 12;
    s.bitmap = make_glyph(rng, w, h);
    img->append_shape(s);
    widths.push_back(w);
  }
  // Lines of text across the page; a third of the glyphs are refined
  // variants of a dictionary glyph, the rest exact repeats.
  for (int y = PAGE_HEIGHT - 150; y > 150; y -= 42) {
    int x = 150;
    while (x < PAGE_WIDTH - 180) {
      int g = rng() % nbase;
      int shape = g;
      if (rng() % 3 == 0) {
        JB2Shape s;
        s.parent = g;
        s.bitmap = vary_glyph(rng, *img->get_shape(g).bitmap);
        shape = img->append_shape(s);
        p.refined++;
      }
      JB2Blit b;
      b.left = (unsigned short)x;
      b.bottom = (unsigned short)(y - (int)(rng() % 3));
      b.shape_index = shape;
      img->append_blit(b);
      p.glyphs++;
      x += widths[g] + 3;
      if (rng() % 6 == 0)
        x += 14; // word gap
    }
  }
  MemoryByteStream ms;
  img->encode(ms);
  p.data.resize(ms.size());
  ms.read_at(p.data.data(), p.data.size(), 0);
  p.image = new JB2Image();
  StaticByteStream bs(p.data.data(), p.data.size());
  p.image->decode(bs);
  return p;
}

void BM_DecodeTextPage(benchmark::State &state)
{
  Page &p = page();
  for (auto _ : state) {
    GP<JB2Image> img = new JB2Image();
    StaticByteStream bs(p.data.data(), p.data.size());
    img->decode(bs);
    benchmark::DoNotOptimize(img->blit_count());
  }
  state.counters["glyphs"] = p.glyphs;
  state.counters["refined"] = p.refined;
  state.counters["shapes"] = p.image->shape_count();
  state.counters["bytes"] = (double)p.data.size();
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)p.data.size());
}
BENCHMARK(BM_DecodeTextPage)->Unit(benchmark::kMillisecond);

void BM_RenderTextPage(benchmark::State &state)
{
  Page &p = page();
  const int subsample = (int)state.range(0);
  for (auto _ : state) {
    GP<GBitmap> bm = p.image->get_bitmap(subsample);
    benchmark::DoNotOptimize(bm->rows());
  }
}
BENCHMARK(BM_RenderTextPage)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// As the program renders a page: bands of about a million pixels.
void BM_RenderTextPageInBands(benchmark::State &state)
{
  Page &p = page();
  const int rows = (int)state.range(0);
  for (auto _ : state) {
    for (int y = 0; y < PAGE_HEIGHT; y += rows) {
      GP<GBitmap> bm =
          p.image->get_bitmap(GRect(0, y, PAGE_WIDTH, std::min(rows, PAGE_HEIGHT - y)), 1);
      benchmark::DoNotOptimize(bm->rows());
    }
  }
}
BENCHMARK(BM_RenderTextPageInBands)->Arg(411)->Arg(64)->Unit(benchmark::kMillisecond);

// One shape of 4000 x 4000 vertical stripes (2000 runs a row) on a page of
// 1000 x 1000, rendered in bands and as a small segment: the cost follows
// what lands in the target, not the shape.
void BM_RenderLargeCutShape(benchmark::State &state)
{
  static GP<JB2Image> img;
  if (!img) {
    img = new JB2Image();
    img->set_size(1000, 1000);
    JB2Shape s;
    s.parent = -1;
    s.bitmap = new GBitmap(4000, 4000);
    for (int y = 0; y < 4000; y++)
      for (int x = 0; x < 4000; x += 2)
        (*s.bitmap)[y][x] = 1;
    s.bitmap->compress();
    img->append_shape(s);
    JB2Blit b{0, 0, 0};
    img->append_blit(b);
  }
  const int rows = (int)state.range(0);
  for (auto _ : state) {
    for (int y = 0; y < 1000; y += rows) {
      GP<GBitmap> bm = img->get_bitmap(GRect(0, y, rows == 10 ? 10 : 1000, rows), 1);
      benchmark::DoNotOptimize(bm->rows());
    }
  }
}
BENCHMARK(BM_RenderLargeCutShape)->Arg(1000)->Arg(100)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_EncodeTextPage(benchmark::State &state)
{
  Page &p = page();
  for (auto _ : state) {
    MemoryByteStream ms;
    p.image->encode(ms);
    benchmark::DoNotOptimize(ms.size());
  }
}
BENCHMARK(BM_EncodeTextPage)->Unit(benchmark::kMillisecond);

} // namespace
