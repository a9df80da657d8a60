// Fuzz target of the bitmap and pixmap file readers (PBM, PGM, RLE, PPM):
// what is read is written in every form that can hold it and read back,
// which must give the same pixels.
#include <cstdint>
#include <cstring>
#include <string>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "fuzz_common.h"

namespace {

// The gray counts must agree too, so equal pixel bytes under another gray count are a difference.
// Rows are compared one at a time over columns() bytes only, which leaves out whatever lies
// between rows in memory.
bool same(const GBitmap &a, const GBitmap &b)
{
  // This has to come first: the loop below takes its bounds from a alone and would read past a
  // smaller b.
  if (a.rows() != b.rows() || a.columns() != b.columns() || a.gray_count() != b.gray_count())
    return false;
  for (int y = 0; y < (int)a.rows(); y++)
    if (memcmp(a[y], b[y], a.columns()) != 0)
      return false;
  return true;
}

bool same(const GPixmap &a, const GPixmap &b)
{
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return false;
  for (int y = 0; y < (int)a.rows(); y++)
    if (memcmp(a[y], b[y], a.columns() * sizeof(GColor)) != 0)
      return false;
  return true;
}

// Pixel values all below the gray count: what the writers can represent.
bool in_range(const GBitmap &bm)
{
  for (int y = 0; y < (int)bm.rows(); y++)
    for (unsigned x = 0; x < bm.columns(); x++)
      if (bm[y][x] >= bm.gray_count())
        return false;
  return true;
}

// An exception from save or from reading back is not caught here; it reaches the handler in
// bitmap(), which reports it as a failure.
template <class Save> void round_trip(const GBitmap &bm, Save save)
{
  MemoryByteStream mem;
  save(mem);
  // Saving leaves the position at the end, where the reader would find nothing.
  mem.seek(0);
  GBitmap back(mem);
  if (!same(bm, back))
    fuzz::fail("a bitmap written and read back differs");
}

void bitmap(const uint8_t *data, size_t size)
{
  GP<GBitmap> bm;
  try {
    StaticByteStream bs(data, size);
    bm = new GBitmap(bs);
  } catch (const GException &) {
    return;
  }
  // An empty image passes in_range, whose loops never run, so its dimensions are tested
  // separately.
  if (!in_range(*bm) || bm->rows() == 0 || bm->columns() == 0)
    return;
  try {
    // PBM and RLE hold two levels only. The PGM trips below run for these images as well, and must
    // bring back a gray count of 2.
    if (bm->gray_count() == 2) {
      round_trip(*bm, [&](ByteStream &out) { bm->save_pbm(out, 1); });
      round_trip(*bm, [&](ByteStream &out) { bm->save_pbm(out, 0); });
      round_trip(*bm, [&](ByteStream &out) { bm->save_rle(out); });
    }
    round_trip(*bm, [&](ByteStream &out) { bm->save_pgm(out, 1); });
    round_trip(*bm, [&](ByteStream &out) { bm->save_pgm(out, 0); });
  } catch (const GException &) {
    fuzz::fail("a bitmap that was read cannot be written and read back");
  }
}

void pixmap(const uint8_t *data, size_t size)
{
  GP<GPixmap> pm;
  try {
    StaticByteStream bs(data, size);
    pm = new GPixmap(bs);
  } catch (const GException &) {
    return;
  }
  if (pm->rows() == 0 || pm->columns() == 0)
    return;
  for (int raw = 0; raw < 2; raw++) {
    try {
      MemoryByteStream mem;
      pm->save_ppm(mem, raw);
      mem.seek(0);
      GPixmap back(mem);
      if (!same(*pm, back))
        fuzz::fail("a pixmap written and read back differs");
    } catch (const GException &) {
      fuzz::fail("a pixmap that was read cannot be written and read back");
    }
  }
}

} // namespace

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  // Both readers get the same bytes; one refusing them just returns, so the other still runs.
  bitmap(data, size);
  pixmap(data, size);
  return 0;
}
