// Fuzz target of the converter's road: a page file is decoded and rendered
// in every mode the converter offers, at subsamplings 1 and 3, at one scaled
// size and for one segment, and each result is written as the converter does.
#include <cstdint>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"
#include "GPixmap.h"
#include "GRect.h"
#include "LumoImage.h"
#include "fuzz_common.h"

namespace {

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

} // namespace

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  if (!fuzz::iff_sizes_ok(data, size))
    return 0;
  LumoImage page;
  try {
    StaticByteStream in(data, size);
    page.decode(in, 0);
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
