// Fuzz target of the encoder: a bitmap or pixmap file is read and encoded
// as the encoder's entries make pages (bilevel, scanned page analysed or
// forced photo or compound, compound from a mask, stand-alone IW44); every
// file written must decode within the default limits to a page of the
// image's size, and a bilevel page to the very pixels.
//
// Input: one mode byte (bits 0-2 choose the entry, bit 3 no refinement,
// bits 4-5 the chroma mode), then the image file.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GRect.h"
#include "page/LumoImage.h"
#include "encoder/PageEncoder.h"
#include "fuzz_common.h"

namespace {

// Encoding costs per pixel what decoding does many times over; larger
// images teach the fuzzer nothing the small ones do not.
const unsigned max_image_pixels = 1 << 16;

// What the encoder writes must decode within the programs' default limits
// (not the fuzzing ones, which dense masks may pass).
GP<LumoImage> decode(MemoryByteStream &file)
{
  GP<LumoImage> page = new LumoImage;
  file.seek(0);
  try {
    page->decode(file);
  } catch (const GException &exc) {
    fprintf(stderr, "%s\n", exc.get_message());
    fuzz::fail("a file the encoder wrote does not decode");
  }
  return page;
}

void expect_size(const LumoImage &page, unsigned w, unsigned h)
{
  if ((unsigned)page.get_width() != w || (unsigned)page.get_height() != h)
    fuzz::fail("an encoded page has another size than its image");
}

// The image's black pixels (non-zero in a bilevel image, dark in a gray one).
GP<GBitmap> mask_of(const GPixmap &pm)
{
  GP<GBitmap> mask = new GBitmap(pm.rows(), pm.columns());
  for (unsigned y = 0; y < pm.rows(); y++)
    for (unsigned x = 0; x < pm.columns(); x++) {
      const GColor &c = pm[y][x];
      (*mask)[y][x] = c.r + c.g + c.b < 3 * 100;
    }
  return mask;
}

} // namespace

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  const int mode = data[0];
  GP<GBitmap> bm;
  GP<GPixmap> pm;
  try {
    StaticByteStream bs(data + 1, size - 1);
    if (size >= 3 && data[1] == 'P' && (data[2] == '3' || data[2] == '6'))
      pm = new GPixmap(bs);
    else
      bm = new GBitmap(bs);
  } catch (const GException &) {
    return 0;
  }
  const unsigned w = bm ? bm->columns() : pm->columns();
  const unsigned h = bm ? bm->rows() : pm->rows();
  if (w == 0 || h == 0 || (unsigned long)w * h > max_image_pixels)
    return 0;
  if (bm) {
    for (unsigned y = 0; y < h; y++)
      for (unsigned x = 0; x < w; x++)
        if ((*bm)[y][x] >= bm->gray_count())
          return 0;
  }

  PageEncoderOptions options;
  options.refine = !(mode & 8);
  options.chroma = (mode >> 4) & 3;
  options.slices = {20, 40};
  PageEncoder encoder(options);
  MemoryByteStream file;
  try {
    switch (mode & 7) {
    case 0:
      if (bm && bm->gray_count() == 2)
        encoder.encode_bilevel(file, *bm);
      else if (bm)
        encoder.encode_scan(file, *bm);
      else
        encoder.encode_scan(file, *pm);
      break;
    case 1:
    case 2:
      if (bm)
        encoder.encode_scan(file, *bm, (mode & 7) == 1 ? 'p' : 'c');
      else
        encoder.encode_scan(file, *pm, (mode & 7) == 1 ? 'p' : 'c');
      break;
    case 3:
      if (bm)
        encoder.encode_iw44(file, *bm);
      else
        encoder.encode_iw44(file, *pm);
      break;
    default: {
      if (!pm) {
        pm = new GPixmap(h, w);
        for (unsigned y = 0; y < h; y++)
          for (unsigned x = 0; x < w; x++) {
            const unsigned char v = bm->gray_count() == 2
                                        ? ((*bm)[y][x] ? 0 : 255)
                                        : 255 - 255 * (*bm)[y][x] / (bm->gray_count() - 1);
            (*pm)[y][x] = GColor{v, v, v};
          }
      }
      encoder.encode_compound(file, *mask_of(*pm), *pm, (mode & 7) == 5 ? pm : 0);
      break;
    }
    }
  } catch (const GException &) {
    return 0; // an image the format cannot hold
  }

  GP<LumoImage> page = decode(file);
  expect_size(*page, w, h);
  if ((mode & 7) == 0 && bm && bm->gray_count() == 2) {
    try {
      GP<GBitmap> back = page->get_stencil_bitmap(GRect(0, 0, w, h), 1);
      if (!back)
        fuzz::fail("a bilevel page has no mask");
      for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++)
          if (((*back)[y][x] != 0) != ((*bm)[y][x] != 0))
            fuzz::fail("a bilevel page decodes to other pixels than its image");
    } catch (const GException &) {
      fuzz::fail("a bilevel page the encoder wrote cannot be rendered");
    }
  }
  return 0;
}
