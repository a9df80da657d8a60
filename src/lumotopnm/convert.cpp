// The conversion of one page: decode, report, choose the rendered size and
// segment, render, and write a PPM, PBM or PGM file.
#include "lumotopnm.h"

#include <algorithm>
#include <cstdio>

#include "ByteStream.h"
#include "DecodeLimits.h"
#include "GBitmap.h"
#include "GException.h"
#include "GOS.h"
#include "GPixmap.h"
#include "LumoImage.h"

void convert(const char *from, const char *to)
{
  StdioByteStream in(from, "rb");
  LumoImage page;
  page.set_limits(DecodeLimits::from_environment());
  unsigned long t0 = GOS::ticks();
  page.decode(in, 0);
  unsigned long t1 = GOS::ticks();
  if (opt_verbose) {
    fprintf(stderr, "%s", (const char *)page.chunk_listing());
    fprintf(stderr, "Decoding time:    %lu ms\n", t1 - t0);
    fprintf(stderr, "LumoImage memory: %.1f kB\n", page.get_memory_usage() * 0.0009765625);
  }

  const bool compound = page.is_legal_compound();
  const bool photo = page.is_legal_photo();
  const bool bilevel = page.is_legal_bilevel();
  if (opt_verbose) {
    if (compound)
      fprintf(stderr, "This is a legal Compound Lumo image\n");
    else if (photo)
      fprintf(stderr, "This is a legal Photo Lumo image\n");
    else if (bilevel)
      fprintf(stderr, "This is a legal Bilevel Lumo image\n");
  }
  if (!compound && !photo && !bilevel) {
    fprintf(stderr, "Warning: This is not a well formed Lumo image\n");
    if (!page.get_info())
      G_THROW("Cannot find INFO chunk. Aborting.");
  }
  const int width = page.get_width();
  const int height = page.get_height();
  const int dpi = page.get_dpi();

  if (opt_size_given < 0 && opt_scale < 0 && opt_subsample < 0)
    opt_scale = 100.0;
  if (opt_subsample > 0)
    opt_scale = (double)dpi / opt_subsample;
  if (opt_scale > 0)
    full_rect = scaled_page_rect(opt_scale, width, height, dpi);
  if (opt_segment_given < 0)
    segment_rect = full_rect;

  // What can be refused before the output is opened is refused here.
  check_target(segment_rect, full_rect);
  page.get_limits().check_pixels("Output image", segment_rect.width(), segment_rect.height());
  unsigned long t2 = GOS::ticks();
  // Bands of about a million pixels: a large output is never held whole
  // where the rendering allows it, and a band's memory is reused by the next.
  const int band_rows = std::max(1, (1 << 20) / std::max(1, segment_rect.width()));
  GOS::write_file(to, [&](ByteStream &out) {
    bool header = false;
    auto pixmap_band = [&](const GP<GPixmap> &pm) {
      if (!header)
        GPixmap::write_ppm_header(out, segment_rect.width(), segment_rect.height());
      header = true;
      pm->write_ppm_rows(out);
    };
    unsigned int grays = 0;
    auto bitmap_band = [&](const GP<GBitmap> &bm) {
      if (!grays) {
        grays = bm->gray_count();
        if (grays == 2)
          GBitmap::write_pbm_header(out, segment_rect.width(), segment_rect.height());
        else
          GBitmap::write_pgm_header(out, segment_rect.width(), segment_rect.height(), grays - 1);
      } else if (bm->gray_count() != grays) {
        G_THROW("Cannot render the requested image");
      }
      if (grays == 2)
        bm->write_pbm_rows(out);
      else
        bm->write_pgm_rows(out);
    };
    bool done = false;
    switch (opt_mode) {
    case 'f':
      done = do_pixmap_bands(page, &LumoImage::get_foreground_pixmap, segment_rect, full_rect, 0.0,
                             band_rows, pixmap_band);
      break;
    case 'b':
      done = do_pixmap_bands(page, &LumoImage::get_background_pixmap, segment_rect, full_rect, 0.0,
                             band_rows, pixmap_band);
      break;
    case 's':
      done = do_bitmap_bands(page, &LumoImage::get_stencil_bitmap, segment_rect, full_rect, 1,
                             band_rows, bitmap_band);
      break;
    default:
      done = do_pixmap_bands(page, &LumoImage::get_pixmap, segment_rect, full_rect, 0.0, band_rows,
                             pixmap_band) ||
             do_bitmap_bands(page, &LumoImage::get_stencil_bitmap, segment_rect, full_rect, 1,
                             band_rows, bitmap_band);
      break;
    }
    if (!done)
      G_THROW("Cannot render the requested image");
  });
  unsigned long t3 = GOS::ticks();
  if (opt_verbose)
    fprintf(stderr, "Rendering time:   %lu ms\n", t3 - t2);
}
