// Fuzz target of the encoder on structured pictures: a page is painted with
// rectangles of hatching, rules, dithers, halftones and text, encoded as a
// bilevel page or as the mask of a color page, and must decode at the
// default limits to the very pixels of its mask. An encoder that refuses
// such a page is a finding too.
//
// Input: width and height bytes (16 + 2 n pixels), a mode byte (bit 0 a
// color page, bit 1 no refinement), then six bytes per rectangle: kind,
// seed (2), left, bottom (in 2-pixel steps) and size (in 4-pixel steps).
#include <cstdint>
#include <string>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "codec/JB2Image.h"
#include "page/LumoImage.h"
#include "encoder/PageEncoder.h"
#include "fuzz_common.h"
#include "structured_images.h"

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  if (size < 3)
    return 0;
  const int w = 16 + 2 * data[0], h = 16 + 2 * data[1], mode = data[2];
  GBitmap page(h, w);
  for (size_t k = 3; k + 6 <= size && k < 3 + 6 * 8; k += 6) {
    const uint8_t *r = data + k;
    const int kind = r[0] % structured::KINDS;
    const uint32_t seed = r[1] | r[2] << 8;
    const int x0 = 2 * r[3] % w, y0 = 2 * r[4] % h;
    const int side = 4 + 4 * r[5];
    const int rw = std::min(side, w - x0), rh = std::min(side, h - y0);
    GP<GBitmap> part = structured::picture(kind, seed, rw, rh);
    for (int y = 0; y < rh; y++)
      for (int x = 0; x < rw; x++)
        if ((*part)[y][x])
          page[y0 + y][x0 + x] = 1;
  }
  PageEncoderOptions options;
  options.refine = !(mode & 2);
  options.slices = {20, 40};
  PageEncoder encoder(options);
  MemoryByteStream file;
  try {
    if (mode & 1)
      encoder.encode_compound(file, page, *structured::color_picture(page, mode));
    else
      encoder.encode_bilevel(file, page);
  } catch (const GException &exc) {
    fuzz::fail((std::string("the encoder refused a structured page: ") + exc.get_message()).c_str());
  }
  GP<LumoImage> back = new LumoImage;
  GP<GBitmap> mask;
  try {
    file.seek(0);
    back->decode(file);
    if (back->get_mask())
      mask = back->get_mask()->get_bitmap();
  } catch (const GException &) {
    fuzz::fail("a structured page the encoder wrote does not decode at the default limits");
  }
  if (!mask || (int)mask->columns() != w || (int)mask->rows() != h)
    fuzz::fail("a structured page decodes without its mask");
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (((*mask)[y][x] != 0) != (page[y][x] != 0))
        fuzz::fail("a structured page decodes to other pixels than its picture");
  return 0;
}
