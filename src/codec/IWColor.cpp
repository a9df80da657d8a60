// The color conversions of the wavelet codec: the encoder's BGR to YCbCr in
// scaled integers, and the decoder's YCbCr to BGR with its SSSE3 form.
#include "codec/IWColor.h"

#include <cstdint>

#include "dsp/Dsp.h"

namespace {
// The coefficients are floats, their products with 8-bit samples and the
// sums of those exact in double: exact as well in integers scaled by 2^30,
// which the samples' levels then are truncated from (toward zero, as the
// cast of the double was).
constexpr double unit30 = 1073741824.0;
constexpr int64_t scaled30(float c) { return (int64_t)(c * unit30); }
constexpr int64_t half30 = int64_t(1) << 29;
inline int trunc30(int64_t x) { return int(x >= 0 ? x >> 30 : -((-x) >> 30)); }
} // namespace

void rgb_to_ycc(const unsigned char *bgr, int w, signed char *__restrict ys,
                signed char *__restrict cbs, signed char *__restrict crs)
{
  constexpr int64_t yr = scaled30(0.304347992f), yg = scaled30(0.608695984f),
                    yb = scaled30(0.0869560018f);
  constexpr int64_t bb = scaled30(0.521739006f), bg = scaled30(0.347826004f),
                    br = scaled30(0.173913002f);
  constexpr int64_t rr = scaled30(0.463768005f), rg = scaled30(0.405797005f),
                    rb = scaled30(0.0579710007f);
  const bool color = cbs && crs;
  for (int j = 0; j < w; j++) {
    const int64_t b = bgr[3 * j], g = bgr[3 * j + 1], r = bgr[3 * j + 2];
    const int y = trunc30(yr * r + yg * g + yb * b + half30);
    ys[j] = (signed char)(color ? y - 128 : 127 - y);
  }
  if (!color)
    return;
  for (int j = 0; j < w; j++) {
    const int64_t b = bgr[3 * j], g = bgr[3 * j + 1], r = bgr[3 * j + 2];
    const int cb = trunc30(bb * b - bg * g - br * r + half30);
    const int cr = trunc30(rr * r - rg * g - rb * b + half30);
    cbs[j] = (signed char)(cb < -128 ? -128 : (cb > 127 ? 127 : cb));
    crs[j] = (signed char)(cr < -128 ? -128 : (cr > 127 ? 127 : cr));
  }
}

void ycc_to_rgb(const signed char *ys, const signed char *cbs, const signed char *crs,
                unsigned char *out, int w)
{
  dsp::ycc_to_rgb(ys, cbs, crs, out, w);
}
