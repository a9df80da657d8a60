// Speed of wavelet decoding: a full-page color image at full resolution and
// at the reduction that subsample 3 renders from, and a page background.
#include "codec/IWImage.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "io/ByteStream.h"
#include "image/GPixmap.h"

namespace {

// A scanned-page look: soft gradients, texture, and sharp-edged blocks.
GP<GPixmap> synthetic_page(int w, int h, unsigned seed)
{
  GP<GPixmap> pm = new GPixmap(h, w);
  // A fixed seed gives the same noise on each call, so repeated runs encode and decode the same
  // picture.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 6);
  for (int y = 0; y < h; y++) {
    GColor *row = (*pm)[y];
    for (int x = 0; x < w; x++) {
      double r = 170 + 60 * sin(x * 0.004) * cos(y * 0.003) + noise(rng);
      double g = 150 + 50 * cos(x * 0.006 + y * 0.002) + noise(rng);
      double b = 140 + 70 * sin(y * 0.005) + noise(rng);
      // Cells of 37 x 23 pixels go dark where their column and row numbers add up to a multiple of
      // 11: x = 407, y = 0 gives 11 + 0, a dark cell. Blue is left alone, so the edges show in
      // color as well as in brightness.
      if (((x / 37) + (y / 23)) % 11 == 0) {
        r *= 0.3;
        g *= 0.4;
      }
      // The noise has no bound, and converting a double outside 0 to 255 to unsigned char is
      // undefined, so the clamp comes first.
      auto clip = [](double v) { return (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v)); };
      row[x].r = clip(r);
      row[x].g = clip(g);
      row[x].b = clip(b);
    }
  }
  return pm;
}

struct Encoded {
  int width, height;
  std::vector<std::vector<unsigned char>> chunks;
  size_t total = 0;
};

// Chunks of an image encoded up to the cumulative byte budgets.
Encoded encode(int w, int h, const std::vector<int> &budgets)
{
  GP<GPixmap> src = synthetic_page(w, h, 1);
  IWPixmap iw(*src, 0, IWPixmap::CHROMA_NORMAL);
  Encoded e;
  e.width = w;
  e.height = h;
  // One encoder serves all budgets, so the chunks form a sequence and must be decoded in this
  // order.
  for (int b : budgets) {
    IWEncoderParms parms;
    parms.max_bytes = b;
    MemoryByteStream mbs;
    int more = iw.encode_chunk(mbs, parms);
    std::vector<unsigned char> v(mbs.size());
    mbs.read_at(v.data(), v.size(), 0);
    e.total += v.size();
    e.chunks.push_back(std::move(v));
    // Zero means nothing is left to encode. The chunk just made is already stored, and there may
    // be fewer chunks than budgets.
    if (!more)
      break;
  }
  iw.close_codec();
  return e;
}

const Encoded &page_image()
{
  // Encoded once, on the first call. The benchmarks take the reference before their timed loops,
  // which keeps the encoding out of the figures.
  static const Encoded e = encode(2550, 3300, {110000, 250000, 330000});
  return e;
}

const Encoded &background_image()
{
  static const Encoded e = encode(850, 1100, {25000, 45000, 60000});
  return e;
}

GP<IWPixmap> decode(const Encoded &e)
{
  GP<IWPixmap> iw = new IWPixmap();
  for (const auto &c : e.chunks) {
    MemoryByteStream mbs(c.data(), c.size());
    iw->decode_chunk(mbs);
  }
  iw->close_codec();
  return iw;
}

void report(benchmark::State &state, const Encoded &e)
{
  state.counters["bytes"] = double(e.total);
  state.counters["chunks"] = double(e.chunks.size());
}

void BM_PageDecodeFull(benchmark::State &state)
{
  const Encoded &e = page_image();
  for (auto _ : state) {
    // Each pass needs a new object, because decoding chunks builds up state in it.
    GP<IWPixmap> iw = decode(e);
    GP<GPixmap> pm = iw->get_pixmap();
    benchmark::DoNotOptimize(pm->rows());
  }
  report(state, e);
}

// Subsample 3 of a full-resolution background renders from the plane
// reduced by 2 (then scaled by the page renderer).
void BM_PageDecodeSubsample3(benchmark::State &state)
{
  const Encoded &e = page_image();
  for (auto _ : state) {
    GP<IWPixmap> iw = decode(e);
    // Halves round up so that an odd last column or row is kept: 2550 x 3300 gives 1275 x 1650,
    // and a width of 2551 would give 1276.
    GP<GPixmap> pm = iw->get_pixmap(2, GRect(0, 0, (e.width + 1) / 2, (e.height + 1) / 2));
    benchmark::DoNotOptimize(pm->rows());
  }
  report(state, e);
}

// Set against BM_PageDecodeFull, this shows how much of the time goes to rendering.
void BM_PageDecodeOnly(benchmark::State &state)
{
  const Encoded &e = page_image();
  for (auto _ : state) {
    GP<IWPixmap> iw = decode(e);
    benchmark::DoNotOptimize(iw->get_width());
  }
  report(state, e);
}

void BM_PageRenderFull(benchmark::State &state)
{
  const Encoded &e = page_image();
  // Decoded once outside the loop, so only the rendering is timed.
  GP<IWPixmap> iw = decode(e);
  for (auto _ : state) {
    GP<GPixmap> pm = iw->get_pixmap();
    benchmark::DoNotOptimize(pm->rows());
  }
}

void BM_BackgroundDecodeAndRender(benchmark::State &state)
{
  const Encoded &e = background_image();
  for (auto _ : state) {
    GP<IWPixmap> iw = decode(e);
    GP<GPixmap> pm = iw->get_pixmap(1, GRect(0, 0, e.width, e.height));
    benchmark::DoNotOptimize(pm->rows());
  }
  report(state, e);
}

// Registration runs at program start, but no page is encoded until a benchmark that uses it runs.
BENCHMARK(BM_PageDecodeFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageDecodeSubsample3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageDecodeOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageRenderFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackgroundDecodeAndRender)->Unit(benchmark::kMillisecond);

} // namespace
