// Probing a page: its chunks are walked by their headers, and only the
// page information and the first bytes of a wavelet layer are read.
#include "page/LumoProbe.h"

#include <climits>
#include <cstring>

#include "core/GException.h"
#include "core/GString.h"
#include "io/ByteStream.h"
#include "io/IFFByteStream.h"

namespace {

// The bytes at hand, telling whether a read wanted more than there is.
class PrefixStream : public StaticByteStream {
public:
  PrefixStream(const void *data, size_t size) : StaticByteStream(data, size) {}
  size_t read(void *buffer, size_t size) override
  {
    const size_t n = StaticByteStream::read(buffer, size);
    if (n < size)
      ran_out = true;
    return n;
  }
  bool ran_out = false;
};

// The size and color the header of a first wavelet chunk declares, read
// from the open chunk; the checks of the decoder and the page walk.
LumoProbe::Layer first_header(IFFByteStream &iff, const char *what, const GP<LumoInfo> &page)
{
  unsigned char b[9] = {0};
  const size_t n = iff.read_fully(b, sizeof(b));
  if (n < 8 || b[0] != 0 || (b[2] & 0x7f) != 1 || b[3] > 2 || (b[3] > 1 && n < 9))
    G_THROWF("Lumo Decoder: Corrupted data (the %s does not start with a wavelet header)", what);
  LumoProbe::Layer layer;
  layer.present = true;
  layer.width = (b[4] << 8) | b[5];
  layer.height = (b[6] << 8) | b[7];
  layer.color = (b[2] & 0x80) == 0;
  if (page && compute_reduction(page->width, page->height, layer.width, layer.height) > 12)
    G_THROWF("Lumo Decoder: Corrupted data (%s of %dx%d does not fit the page of %dx%d)", what,
             layer.width, layer.height, page->width, page->height);
  return layer;
}

} // namespace

void LumoProbe::read(const void *data, size_t size)
{
  *this = LumoProbe();
  // The headers are at the start: a larger buffer is cut where the
  // decoder's streams end.
  if (size > INT_MAX)
    size = INT_MAX;
  // Known not to be a page as soon as its first chunk is not a FORM.
  const char *p = static_cast<const char *>(data);
  size_t skip = 0;
  while (size - skip >= 4 && !memcmp(p + skip, "QZ&X", 4))
    skip += 4;
  if (size - skip >= 4 && memcmp(p + skip, "FORM", 4))
    G_THROW("Lumora decoder: a LUMO or IW44 image was expected");
  PrefixStream bs(data, size);
  IFFByteStream iff(bs);
  GString chkid;
  try {
    if (!iff.get_chunk(chkid))
      G_THROW("EOF");
    if (chkid == "FORM:PM44" || chkid == "FORM:BM44")
      wavelet_image = true;
    else if (chkid != "FORM:LUMO")
      G_THROW("Lumora decoder: a LUMO or IW44 image was expected");
    for (;;) {
      // Stop where the next chunk header is not all there.
      const long at = iff.tell();
      if (at + (at & 1) + 8 > (long)size)
        break;
      int chunk_size;
      if (!iff.next_chunk(chkid, chunk_size))
        break;
      // A chunk not all there yet: neither are the ones after it.
      if (iff.tell() + (long)chunk_size > (long)size)
        break;
      if (wavelet_image) {
        if ((chkid == "PM44" || chkid == "BM44") && !info) {
          background = first_header(iff, "wavelet image", 0);
          info = new LumoInfo;
          info->width = background.width;
          info->height = background.height;
          info->dpi = 100;
        }
      } else if (!info && chkid != "INFO") {
        G_THROW("LumoDecoder:: Corrupted file (Does not start with INFO chunk)");
      } else if (chkid == "INFO") {
        if (info)
          G_THROW("Lumo Decoder: Corrupted file (Duplicate INFO chunk)");
        GP<LumoInfo> i = new LumoInfo;
        i->decode(iff);
        info = i;
      } else if (chkid == "Sjbz") {
        mask = true;
      } else if (chkid == "BG44" && !background.present) {
        background = first_header(iff, "background layer", info);
      } else if (chkid == "FG44" && !foreground.present) {
        foreground = first_header(iff, "foreground layer", info);
      }
      iff.close_chunk();
    }
  } catch (const GException &e) {
    // Bytes that end inside a header are a page still arriving.
    if (!bs.ran_out || e.is_memory_error())
      throw;
  }
}

bool LumoProbe::is_legal_compound() const
{
  if (!info || info->width <= 0 || info->height <= 0 || !mask || !background.present ||
      !foreground.present)
    return false;
  const int W = info->width, H = info->height;
  const int bgred = compute_reduction(W, H, background.width, background.height);
  const int fgred = compute_reduction(W, H, foreground.width, foreground.height);
  return bgred >= 1 && bgred <= 12 && fgred >= 1 && fgred <= 12;
}

bool LumoProbe::is_legal_photo() const
{
  return info && info->width > 0 && info->height > 0 && background.present &&
         background.width == info->width && background.height == info->height && !mask &&
         !foreground.present;
}

bool LumoProbe::is_legal_bilevel() const
{
  return info && info->width > 0 && info->height > 0 && mask && !background.present &&
         !foreground.present;
}
