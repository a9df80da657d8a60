// The color conversions of the wavelet codec, both as the selected kernel
// forms (dsp/Pixels.cpp).
#include "codec/IWColor.h"

#include "dsp/Dsp.h"

void rgb_to_ycc(const unsigned char *bgr, int w, signed char *ys, signed char *cbs,
                signed char *crs)
{
  dsp::ycc_from_bgr(bgr, w, ys, cbs, crs);
}

void ycc_to_rgb(const signed char *ys, const signed char *cbs, const signed char *crs,
                unsigned char *out, int w)
{
  dsp::ycc_to_rgb(ys, cbs, crs, out, w);
}
