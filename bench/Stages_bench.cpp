// The pixel stages of a photo page at each thread count: decoding its
// chunks, rendering it whole and at a third, converting the rendering to
// PPM rows, and encoding the picture again. The fastest of the repetitions
// is the figure to read on a busy machine. The page is the file named by
// LUMO_BENCH_PAGE (bench/threads.sh makes one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/IWImage.h"
#include "core/ThreadPool.h"
#include "encoder/PageEncoder.h"
#include "image/GPixmap.h"
#include "io/ByteStream.h"
#include "page/LumoImage.h"

namespace {

const std::vector<unsigned char> &page_bytes()
{
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> v;
    const char *path = getenv("LUMO_BENCH_PAGE");
    FILE *f = path ? fopen(path, "rb") : 0;
    if (!f) {
      fprintf(stderr, "set LUMO_BENCH_PAGE to a photo page\n");
      exit(1);
    }
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
  }();
  return bytes;
}

GP<LumoImage> decoded()
{
  const std::vector<unsigned char> &b = page_bytes();
  StaticByteStream in(b.data(), b.size());
  GP<LumoImage> page = new LumoImage;
  page->decode(in);
  return page;
}

GRect whole(const LumoImage &page) { return GRect(0, 0, page.get_width(), page.get_height()); }

void BM_Decode(benchmark::State &state)
{
  ThreadPool::Threads threads((int)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(decoded()->get_width());
}

void BM_RenderWhole(benchmark::State &state)
{
  const GP<LumoImage> page = decoded();
  ThreadPool::Threads threads((int)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(page->get_pixmap(whole(*page), whole(*page))->rows());
}

// The two parts of a whole rendering: the planes rebuilt, and their
// samples made into pixels.
void BM_Planes(benchmark::State &state)
{
  const GP<IWPixmap> bg = decoded()->get_background();
  const GRect all(0, 0, bg->get_width(), bg->get_height());
  ThreadPool::Threads threads((int)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(bg->get_planes(1, all)->rows());
}

void BM_PlanesToPixels(benchmark::State &state)
{
  const GP<IWPixmap> bg = decoded()->get_background();
  const GP<GPixmap> planes = bg->get_planes(1, GRect(0, 0, bg->get_width(), bg->get_height()));
  ThreadPool::Threads threads((int)state.range(0));
  for (auto _ : state) {
    // Converted in place: each run converts again what the last made,
    // the same work on other values.
    bg->planes_to_pixels(*planes, 0, planes->rows());
    benchmark::DoNotOptimize(planes->rows());
  }
}

void BM_RenderThird(benchmark::State &state)
{
  const GP<LumoImage> page = decoded();
  const GRect third(0, 0, (page->get_width() + 2) / 3, (page->get_height() + 2) / 3);
  ThreadPool::Threads threads((int)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(page->get_pixmap(third, third)->rows());
}

void BM_PpmRows(benchmark::State &state)
{
  const GP<LumoImage> page = decoded();
  const GP<GPixmap> pm = page->get_pixmap(whole(*page), whole(*page));
  std::vector<unsigned char> out((size_t)pm->rows() * pm->columns() * 3);
  ThreadPool::Threads threads((int)state.range(0));
  for (auto _ : state) {
    pm->get_ppm_rows(pm->rows() - 1, pm->rows(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Encode(benchmark::State &state)
{
  const GP<LumoImage> page = decoded();
  const GP<GPixmap> pm = page->get_pixmap(whole(*page), whole(*page));
  ThreadPool::Threads threads((int)state.range(0));
  for (auto _ : state) {
    PageEncoder enc{PageEncoderOptions()};
    MemoryByteStream out;
    enc.encode_photo(out, *pm);
    benchmark::DoNotOptimize(out.size());
  }
}

double fastest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void counts(benchmark::internal::Benchmark *b)
{
  for (int n : {1, 2, 3, 4, 6, 8, 12, 15})
    b->Arg(n);
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", fastest);
}

} // namespace

BENCHMARK(BM_Decode)->Apply(counts);
BENCHMARK(BM_RenderWhole)->Apply(counts);
BENCHMARK(BM_Planes)->Apply(counts);
BENCHMARK(BM_PlanesToPixels)->Apply(counts);
BENCHMARK(BM_RenderThird)->Apply(counts);
BENCHMARK(BM_PpmRows)->Apply(counts);
BENCHMARK(BM_Encode)->Apply(counts);
