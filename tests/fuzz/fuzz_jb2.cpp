// Fuzz target of the JB2 decoder: a raw Sjbz body is decoded and rendered
// whole and by rectangle; a fully decoded image is encoded again and must
// decode to the same page.
#include <cstdint>
#include <cstring>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "core/GRect.h"
#include "codec/JB2Image.h"
#include "fuzz_common.h"

namespace {

bool same_pixels(const GBitmap &a, const GBitmap &b)
{
  if (a.rows() != b.rows() || a.columns() != b.columns() || a.gray_count() != b.gray_count())
    return false;
  for (int y = 0; y < (int)a.rows(); y++)
    if (memcmp(a[y], b[y], a.columns()) != 0)
      return false;
  return true;
}

} // namespace

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  GP<JB2Image> image = new JB2Image;
  image->set_limits(fuzz::limits());
  bool complete = false;
  try {
    StaticByteStream in(data, size);
    image->decode(in);
    complete = true;
  } catch (const GException &) {
  }
  (void)image->get_memory_usage();
  const int w = image->get_width(), h = image->get_height();
  if (w <= 0 || h <= 0)
    return 0;

  GP<GBitmap> page;
  try {
    page = image->get_bitmap(1, 1);
    (void)image->get_bitmap(3, 4);
    const GRect rect(w / 5, h / 4, w / 5 + w / 2 + 1, h / 4 + h / 2 + 1);
    (void)image->get_bitmap(rect, 2, 1, 3);
  } catch (const GException &) {
    return 0;
  }
  if (!complete || !page)
    return 0;

  // The page must survive a round trip through the encoder.
  GP<JB2Image> again = new JB2Image;
  again->set_limits(fuzz::limits());
  try {
    MemoryByteStream mem;
    image->encode(mem);
    mem.seek(0);
    again->decode(mem);
  } catch (const GException &) {
    return 0;
  }
  if (again->get_width() != w || again->get_height() != h)
    fuzz::fail("JB2 round trip changed the page size");
  GP<GBitmap> page2 = again->get_bitmap(1, 1);
  if (!same_pixels(*page, *page2))
    fuzz::fail("JB2 round trip changed the page");
  return 0;
}
