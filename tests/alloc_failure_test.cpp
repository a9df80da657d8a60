// Allocation failures: while small pages of every kind are decoded and
// rendered, and while they are encoded, the k-th allocation fails, for every
// k of the run. Each run ends in a GException or std::bad_alloc (or, where
// the allocation was one the code can do without, in the same result), and
// gives back every block it took. The allocator is replaced for this test
// program only; builds under a sanitizer, which has its own, skip it.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/GException.h"
#include "encoder/PageEncoder.h"
#include "image/GBitmap.h"
#include "image/GPixmap.h"
#include "io/ByteStream.h"
#include "page/LumoImage.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMO_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define LUMO_OWN_ALLOCATOR 0
#endif
#endif
#if !defined(LUMO_OWN_ALLOCATOR) && defined(__GLIBC__)
#define LUMO_OWN_ALLOCATOR 1
#endif
#ifndef LUMO_OWN_ALLOCATOR
#define LUMO_OWN_ALLOCATOR 0
#endif

namespace {

// Blocks taken and not given back; allocations made while counting; the
// allocations left before the one that fails (negative: none fails).
std::atomic<long> live_blocks{0};
std::atomic<long> allocations{0};
std::atomic<long> fail_after{-1};
std::atomic<bool> counting{false};

[[maybe_unused]] bool fails_now()
{
  if (!counting.load(std::memory_order_relaxed))
    return false;
  allocations.fetch_add(1, std::memory_order_relaxed);
  return fail_after.fetch_sub(1, std::memory_order_relaxed) == 0;
}

} // namespace

#if LUMO_OWN_ALLOCATOR
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n)
{
  if (fails_now())
    return nullptr;
  void *p = __libc_malloc(n);
  if (p)
    live_blocks++;
  return p;
}

void *calloc(size_t n, size_t size)
{
  if (fails_now())
    return nullptr;
  void *p = __libc_calloc(n, size);
  if (p)
    live_blocks++;
  return p;
}

void *realloc(void *old, size_t n)
{
  if (!old)
    return malloc(n);
  if (!n) {
    free(old);
    return nullptr;
  }
  if (fails_now())
    return nullptr;
  return __libc_realloc(old, n);
}

void free(void *p)
{
  if (p)
    live_blocks--;
  __libc_free(p);
}

void *memalign(size_t alignment, size_t n)
{
  if (fails_now())
    return nullptr;
  void *p = __libc_memalign(alignment, n);
  if (p)
    live_blocks++;
  return p;
}

void *aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void **out, size_t alignment, size_t n)
{
  void *p = memalign(alignment, n);
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

// ---- The runs: each returns a digest of what it made.

uint64_t mix(uint64_t h, const void *data, size_t n)
{
  const unsigned char *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < n; i++)
    h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint64_t digest(uint64_t h, const GP<GPixmap> &pm)
{
  if (!pm)
    return mix(h, "none", 4);
  for (int y = 0; y < (int)pm->rows(); y++)
    h = mix(h, (*pm)[y], sizeof(GColor) * pm->columns());
  return h;
}

uint64_t digest(uint64_t h, const GP<GBitmap> &bm)
{
  if (!bm)
    return mix(h, "none", 4);
  for (int y = 0; y < (int)bm->rows(); y++)
    h = mix(h, (*bm)[y], bm->columns());
  return h;
}

// Decodes the page and renders it whole, subsampled, scaled and by layer.
uint64_t decode_and_render(const std::string &file)
{
  StaticByteStream in(file.data(), file.size());
  LumoImage page;
  page.decode(in);
  const int w = page.get_width(), h = page.get_height();
  const GRect whole(0, 0, w, h), half(0, 0, (w + 1) / 2, (h + 1) / 2);
  const GRect scaled(0, 0, w * 2 / 3 + 1, h * 2 / 3 + 1);
  uint64_t d = 0xcbf29ce484222325ull;
  d = digest(d, page.get_pixmap(whole, 1));
  d = digest(d, page.get_pixmap(half, 2));
  d = digest(d, page.get_pixmap(scaled, scaled));
  d = digest(d, page.get_stencil_bitmap(whole, 1));
  d = digest(d, page.get_stencil_bitmap(scaled, scaled));
  d = digest(d, page.get_background_pixmap(half, 2));
  d = digest(d, page.get_foreground_pixmap(whole, 1));
  return d;
}

// ---- Small pictures and the pages made of them.

const int W = 48, H = 36;

GP<GBitmap> text(int w, int h)
{
  GP<GBitmap> bm = new GBitmap(h, w);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      (*bm)[y][x] = ((x / 6 + y / 9) % 2 == 0 && x % 6 < 4 && y % 9 < 6) || (x + 2 * y) % 23 == 0;
  return bm;
}

GP<GPixmap> colors(int w, int h)
{
  GP<GPixmap> pm = new GPixmap(h, w);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      GColor &c = (*pm)[y][x];
      c.r = (unsigned char)(x * 255 / w);
      c.g = (unsigned char)(y * 255 / h);
      c.b = (unsigned char)((x * 37 + y * 11) % 256);
    }
  return pm;
}

GP<GBitmap> grays(int w, int h)
{
  GP<GBitmap> bm = new GBitmap(h, w);
  bm->set_grays(256);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      (*bm)[y][x] = (unsigned char)((x * 29 + y * 53) % 256);
  return bm;
}

struct Encoding {
  const char *name;
  std::function<void(ByteStream &)> encode;
};

PageEncoderOptions few_slices()
{
  PageEncoderOptions o;
  o.slices = {60, 80};
  return o;
}

const std::vector<Encoding> &encodings()
{
  static const GP<GBitmap> mask = text(W, H), gray = grays(W, H);
  static const GP<GPixmap> picture = colors(W, H), scan = [] {
    GP<GPixmap> pm = colors(W, H);
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        if ((*mask)[y][x])
          (*pm)[y][x] = GColor{20, 10, 30};
    return pm;
  }();
  static const std::vector<Encoding> all = {
      {"bilevel", [](ByteStream &out) { PageEncoder().encode_bilevel(out, *mask); }},
      {"photo", [](ByteStream &out) { PageEncoder(few_slices()).encode_photo(out, *picture); }},
      {"gray photo", [](ByteStream &out) { PageEncoder(few_slices()).encode_photo(out, *gray); }},
      {"color wavelet image",
       [](ByteStream &out) { PageEncoder(few_slices()).encode_iw44(out, *picture); }},
      {"gray wavelet image",
       [](ByteStream &out) { PageEncoder(few_slices()).encode_iw44(out, *gray); }},
      {"compound",
       [](ByteStream &out) { PageEncoder(few_slices()).encode_compound(out, *mask, *picture); }},
      {"scan", [](ByteStream &out) { PageEncoder(few_slices()).encode_scan(out, *scan, 'c'); }},
  };
  return all;
}

std::string encoded(const Encoding &e)
{
  MemoryByteStream mem;
  e.encode(mem);
  std::string bytes(mem.size(), '\0');
  mem.read_at(&bytes[0], bytes.size(), 0);
  return bytes;
}

// ---- The harness

// Everything on the calling thread, so that the k-th allocation is the same
// one in every run: the library's pool sizes itself from this process's CPUs.
void one_cpu()
{
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Runs f once to count its allocations, then once with each of them failing.
// f returns a digest of what it made, or throws.
void fail_each_allocation(const char *what, const std::function<uint64_t()> &f)
{
  const uint64_t want = f(); // also makes what the library keeps for later
  const long before = live_blocks.load();
  allocations = 0;
  fail_after = -1;
  counting = true;
  EXPECT_EQ(f(), want) << what;
  counting = false;
  const long n = allocations.load();
  EXPECT_EQ(live_blocks.load(), before) << what << ": a successful run keeps blocks";
  ASSERT_GT(n, 0) << what;
  int failed = 0;
  for (long k = 0; k < n; k++) {
    std::string outcome;
    fail_after = k;
    counting = true;
    try {
      if (f() != want)
        outcome = "a different result";
    } catch (const GException &) {
      failed++;
    } catch (const std::bad_alloc &) {
      failed++;
    } catch (...) {
      outcome = "another exception";
    }
    counting = false;
    fail_after = -1;
    EXPECT_EQ(outcome, "") << what << ", allocation " << k + 1 << " of " << n << " failing";
    const long kept = live_blocks.load() - before;
    EXPECT_EQ(kept, 0) << what << ", allocation " << k + 1 << " of " << n << " failing: "
                       << kept << " blocks not given back";
    if (kept != 0 || !outcome.empty())
      return; // the first fault is the one to look at
  }
  // Nearly every allocation is needed; most failures end the run.
  EXPECT_GT(failed, n / 2) << what;
  testing::Test::RecordProperty("failure_points", (int)n);
}

class AllocationFailure : public testing::TestWithParam<size_t> {
protected:
  void SetUp() override
  {
    if (!LUMO_OWN_ALLOCATOR)
      GTEST_SKIP() << "the allocator is the sanitizer's";
    one_cpu();
  }
};

TEST_P(AllocationFailure, EncodingEndsCleanly)
{
  const Encoding &e = encodings()[GetParam()];
  fail_each_allocation(e.name, [&] {
    const std::string bytes = encoded(e);
    return mix(0, bytes.data(), bytes.size());
  });
}

TEST_P(AllocationFailure, DecodingAndRenderingEndCleanly)
{
  const Encoding &e = encodings()[GetParam()];
  const std::string page = encoded(e);
  fail_each_allocation(e.name, [&] { return decode_and_render(page); });
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocationFailure, testing::Range<size_t>(0, 7),
                         [](const testing::TestParamInfo<size_t> &info) {
                           std::string n = encodings()[info.param].name;
                           for (char &c : n)
                             if (c == ' ')
                               c = '_';
                           return n;
                         });

} // namespace
