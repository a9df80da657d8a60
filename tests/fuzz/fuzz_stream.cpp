// Fuzz target of incremental decoding: a file fed to LumoStream in pieces
// (their size from the input's length) must fail with the message of
// decoding it whole, or end with the page decoding it whole gives (same
// listing); pages taken along the way, kept while later chunks arrive,
// render; a stream that neither fails nor ends is a file decoding whole
// cannot take either.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/GException.h"
#include "core/GRect.h"
#include "image/GBitmap.h"
#include "image/GPixmap.h"
#include "io/ByteStream.h"
#include "page/LumoImage.h"
#include "page/LumoStream.h"
#include "fuzz_common.h"

namespace {

// Renders a little of the page, as a viewer would show it.
void glance(const LumoImage &page)
{
  const int w = page.get_width(), h = page.get_height();
  if (w < 1 || h < 1)
    return;
  const GRect all(0, 0, std::max(1, w / 8), std::max(1, h / 8));
  if (!page.get_pixmap(all, all, 0.0))
    page.get_stencil_bitmap(all, all, 1);
}

} // namespace

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  std::string whole_failure;
  GString listing;
  {
    LumoImage page;
    page.set_limits(fuzz::limits());
    try {
      StaticByteStream file(data, size);
      page.decode(file, 0);
      listing = page.chunk_listing();
    } catch (const GException &e) {
      whole_failure = e.get_message();
    }
  }
  const size_t piece = 1 + size % 61;
  LumoStream stream(fuzz::limits());
  GP<LumoImage> kept;
  int layers = 0;
  try {
    for (size_t at = 0; at < size; at += piece) {
      stream.feed(data + at, std::min(piece, size - at));
      if (stream.layer_chunks() != layers) {
        layers = stream.layer_chunks();
        kept = stream.page();
        if (!kept)
          fuzz::fail("no page after a layer chunk");
        glance(*kept);
      }
    }
  } catch (const GException &e) {
    if (whole_failure.empty())
      fuzz::fail("the stream fails where decoding whole does not");
    if (whole_failure != e.get_message())
      fuzz::fail("the stream fails with another message");
    return 0;
  }
  if (!stream.finished()) {
    if (whole_failure.empty())
      fuzz::fail("the stream waits for more where decoding whole ends");
    return 0;
  }
  if (!whole_failure.empty())
    fuzz::fail("the stream ends where decoding whole fails");
  GP<LumoImage> page = stream.page();
  if (!page || page->chunk_listing() != listing)
    fuzz::fail("the stream's page is not the whole page");
  if (kept)
    glance(*kept);
  glance(*page);
  return 0;
}
