// The gray wavelet image: its plane from a bitmap's gray levels, and
// rendered back into a 256-level bitmap, whole or by rectangle.
#include "codec/IWImage.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "codec/IWShared.h"
#include "core/GException.h"
#include "core/ThreadPool.h"
#include "image/GBitmap.h"
#include "io/IFFByteStream.h"

using namespace iw44;

namespace {
const _IWMessages bitmap_messages = IW_MESSAGES("IWBitmap");
} // namespace

namespace {
// Signed samples to gray levels 0..255, in place.
void to_gray_levels(unsigned char *__restrict p, int w)
{
  // The byte wraps: a sample of -128 is stored as 128 and becomes 256, cut to 0, while 127 becomes
  // 255.
  for (int j = 0; j < w; j++)
    p[j] = (unsigned char)(p[j] + 128);
}
} // namespace

// ---------------------------------------------------------------------------
// IWBitmap

IWBitmap::IWBitmap() {}

IWBitmap::IWBitmap(const GBitmap &bm, const GBitmap *mask) : IWBitmap() { init(bm, mask); }

int IWBitmap::get_memory_usage() const { return 36 + (ymap ? ymap->get_memory_usage() : 0); }

void IWBitmap::parm_dbfrac(float frac) { set_dbfrac(frac, bitmap_messages); }

int IWBitmap::decode_chunk(ByteStream &bs) { return _IWImage::decode_chunk(bs, bitmap_messages); }

void IWBitmap::decode_iff(IFFByteStream &iff, int maxchunks)
{
  if (ycodec)
    G_THROW("(IWBitmap::decode_iff)  Codec has been left open");
  GString chkid;
  iff.get_chunk(chkid);
  if (chkid != "FORM:BM44")
    G_THROW("(IWBitmap::decode_iff) File is corrupted (cannot read FORM.BM44)");
  decode_form_chunks(*this, iff, maxchunks, "BM44");
  close_codec();
}

GP<GBitmap> IWBitmap::get_bitmap() { return render(1, 1, GRect()); }

GP<GBitmap> IWBitmap::get_bitmap(int subsample, const GRect &rect)
{
  return render(0, subsample, rect);
}

// Gives a null pointer while there is no plane. With whole set, subsample and rect are ignored and
// the plane gives the size; otherwise rect does.
GP<GBitmap> IWBitmap::render(int whole, int subsample, const GRect &rect)
{
  if (!ymap)
    return GP<GBitmap>();
  int w = ymap->width, h = ymap->height;
  if (!whole) {
    ymap->check_image(subsample, rect);
    w = rect.width();
    h = rect.height();
  }
  GP<GBitmap> bm = new GBitmap(h, w, 0);
  // An empty bitmap has no row 0 to point at, and a width of 0 would divide by zero below.
  if (w > 0 && h > 0) {
    // The plane writes its signed samples straight into the bitmap's bytes, and the loop below
    // converts them in place, so no second buffer is needed.
    signed char *base = reinterpret_cast<signed char *>((*bm)[0]);
    const int rowsize = bm->row_size();
    if (whole)
      ymap->image(base, rowsize, 1, 0);
    else
      ymap->image(subsample, rect, base, rowsize, 1, 0);
    // Rows wider than band_samples make the quotient 0, hence the minimum of one row.
    ThreadPool::shared().parallel_for(h, std::max(1, band_samples / w), [&](int i0, int i1) {
      for (int i = i0; i < i1; i++)
        to_gray_levels((*bm)[i], w);
    });
  }
  bm->set_grays(256);
  return bm;
}

void IWBitmap::init(const GBitmap &bm, const GBitmap *mask)
{
  // The codec holds a reference to its map, so it goes before the maps do.
  close_codec();
  delete_maps();
  const int w = bm.columns(), h = bm.rows();
  const signed char *msk8;
  int mskrowsize;
  if (!mask_rows(mask, w, h, msk8, mskrowsize))
    G_THROW("(IWBitmap::init) Mask and image sizes differ");
  const int g = bm.gray_count();
  // A single gray level would otherwise divide by zero.
  const int gm1 = g > 1 ? g - 1 : 1;
  signed char table[256];
  // Spreads the levels over 0..255, then shifts them to signed. With 16 levels, level 5 gives 85,
  // stored as -43; a byte past the last level, such as 20, gives 340, held at 255 and stored as
  // 127.
  for (int i = 0; i < 256; i++) {
    int v = 255 * i / gm1;
    table[i] = (signed char)((v < 0 ? 0 : (v > 255 ? 255 : v)) - 128);
  }
  const size_t n = (size_t)w * h;
  std::vector<signed char> buf(n ? n : 1);
  // A bitmap without columns or rows has no rows to read.
  for (int i = 0; i < h && w > 0; i++) {
    const unsigned char *row = bm[i];
    for (int j = 0; j < w; j++)
      buf[(size_t)i * w + j] = table[row[j]];
  }
  // Held locally until create returns: if it throws, the new map is freed and ymap stays as
  // delete_maps left it.
  std::unique_ptr<_IWMap> y(new _IWMap(w, h));
  y->create(buf.data(), w, msk8, mskrowsize, 0);
  ymap = std::move(y);
}

int IWBitmap::encode_chunk(ByteStream &bs, const IWEncoderParms &parms)
{
  return _IWImage::encode_chunk(bs, parms, bitmap_messages);
}

void IWBitmap::encode_iff(IFFByteStream &iff, int nchunks, const IWEncoderParms *parms)
{
  if (ycodec)
    G_THROW("(IWBitmap::encode_iff) Codec has been left open");
  encode_form(*this, iff, "FORM:BM44", "BM44", nchunks, parms);
  close_codec();
}
