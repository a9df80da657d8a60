// Fuzz target of the IW44 decoder: a sequence of chunk bodies is fed to an
// IWPixmap or an IWBitmap with decode_chunk, and the image is rendered whole
// and by rectangle at a power-of-two reduction.
//
// Input: one mode byte (bit 0: IWBitmap; bits 1-3: the reduction is 2 to the
// power of their value modulo 6; bit 4: close the codec halfway), then the
// chunk bodies, each preceded by its length in two bytes, high byte first.
#include <cstdint>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GRect.h"
#include "codec/IWImage.h"
#include "fuzz_common.h"

namespace {

struct Body {
  const uint8_t *data;
  size_t size;
};

template <class Image> void decode(Image &image, const std::vector<Body> &bodies, bool close_halfway)
{
  image.set_limits(fuzz::limits());
  for (size_t i = 0; i < bodies.size(); i++) {
    if (close_halfway && i == bodies.size() / 2)
      image.close_codec();
    try {
      StaticByteStream bs(bodies[i].data, bodies[i].size);
      image.decode_chunk(bs);
    } catch (const GException &) {
      // A failing chunk leaves the image as it was; the next may still fit.
    }
  }
  (void)image.get_memory_usage();
  (void)image.get_percent_memory();
}

template <class F> void attempt(F f)
{
  try {
    f();
  } catch (const GException &) {
  }
}

GRect part(int w, int h, int subsample)
{
  const int dw = (w + subsample - 1) / subsample, dh = (h + subsample - 1) / subsample;
  return GRect(dw / 3, dh / 4, dw / 3 + (dw + 1) / 2, dh / 4 + (dh + 1) / 2);
}

} // namespace

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const int mode = data[0];
  const int subsample = 1 << (((mode >> 1) & 7) % 6);
  std::vector<Body> bodies;
  for (size_t pos = 1; pos < size;) {
    size_t n = pos + 1 < size ? size_t(data[pos]) << 8 | data[pos + 1] : 0;
    pos += 2;
    if (pos > size)
      pos = size;
    if (n > size - pos)
      n = size - pos;
    bodies.push_back({data + pos, n});
    pos += n;
  }

  const bool close_halfway = mode & 16;
  if (mode & 1) {
    GP<IWBitmap> image = new IWBitmap;
    decode(*image, bodies, close_halfway);
    attempt([&] { (void)image->get_bitmap(); });
    attempt([&] {
      (void)image->get_bitmap(subsample, part(image->get_width(), image->get_height(), subsample));
    });
  } else {
    GP<IWPixmap> image = new IWPixmap;
    decode(*image, bodies, close_halfway);
    attempt([&] { (void)image->get_pixmap(); });
    attempt([&] {
      (void)image->get_pixmap(subsample, part(image->get_width(), image->get_height(), subsample));
    });
  }
  return 0;
}
