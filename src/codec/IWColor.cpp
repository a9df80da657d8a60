// The color conversions of the wavelet codec: the encoder's BGR to YCbCr in
// scaled integers, and the decoder's YCbCr to BGR with its SSSE3 form.
#include "codec/IWColor.h"

#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__)
#include <tmmintrin.h>
#endif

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

namespace {
// Pixels [j0, w) of ycc_to_rgb one at a time.
void ycc_to_rgb_tail(const signed char *__restrict ys, const signed char *__restrict cbs,
                     const signed char *__restrict crs, unsigned char *__restrict out, int j0,
                     int w)
{
  for (int j = j0; j < w; j++) {
    const int y = ys[j], cb = cbs[j], cr = crs[j];
    const int t = cr + (cr >> 1);
    const int u = y + 128 - (cb >> 2);
    const int red = y + 128 + t;
    const int green = u - (t >> 1);
    const int blue = u + 2 * cb;
    out[3 * j] = (unsigned char)(blue < 0 ? 0 : (blue > 255 ? 255 : blue));
    out[3 * j + 1] = (unsigned char)(green < 0 ? 0 : (green > 255 ? 255 : green));
    out[3 * j + 2] = (unsigned char)(red < 0 ? 0 : (red > 255 ? 255 : red));
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define LUMO_YCC_SSSE3 1
// The byte shuffles that interleave 16 blue, green and red bytes into 48:
// output vector v takes, for its byte i, byte (16 v + i) / 3 of channel
// (16 v + i) % 3, and 0x80 (zero) from the other two.
struct YccShuffles {
  unsigned char m[3][3][16]; // [vector][channel][byte]
};
constexpr YccShuffles make_ycc_shuffles()
{
  YccShuffles s{};
  for (int v = 0; v < 3; v++)
    for (int c = 0; c < 3; c++)
      for (int i = 0; i < 16; i++) {
        const int k = 16 * v + i;
        s.m[v][c][i] = (unsigned char)(k % 3 == c ? k / 3 : 0x80);
      }
  return s;
}
constexpr YccShuffles ycc_shuffles = make_ycc_shuffles();

// 16 pixels at a time in 16-bit lanes (every value fits), saturated to
// bytes as the clamps do.
__attribute__((target("ssse3"))) int ycc_to_rgb_ssse3(const signed char *ys,
                                                        const signed char *cbs,
                                                        const signed char *crs,
                                                        unsigned char *out, int w)
{
  const __m128i c128 = _mm_set1_epi16(128);
  const __m128i *mk = reinterpret_cast<const __m128i *>(&ycc_shuffles.m[0][0][0]);
  int j = 0;
  for (; j + 16 <= w; j += 16) {
    const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(ys + j));
    const __m128i cb8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cbs + j));
    const __m128i cr8 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(crs + j));
    __m128i bgr[3][2];
    for (int h = 0; h < 2; h++) {
      const __m128i y = _mm_srai_epi16(h ? _mm_unpackhi_epi8(y8, y8) : _mm_unpacklo_epi8(y8, y8), 8);
      const __m128i cb =
          _mm_srai_epi16(h ? _mm_unpackhi_epi8(cb8, cb8) : _mm_unpacklo_epi8(cb8, cb8), 8);
      const __m128i cr =
          _mm_srai_epi16(h ? _mm_unpackhi_epi8(cr8, cr8) : _mm_unpacklo_epi8(cr8, cr8), 8);
      const __m128i t = _mm_add_epi16(cr, _mm_srai_epi16(cr, 1));
      const __m128i y1 = _mm_add_epi16(y, c128);
      const __m128i u = _mm_sub_epi16(y1, _mm_srai_epi16(cb, 2));
      bgr[0][h] = _mm_add_epi16(u, _mm_add_epi16(cb, cb));
      bgr[1][h] = _mm_sub_epi16(u, _mm_srai_epi16(t, 1));
      bgr[2][h] = _mm_add_epi16(y1, t);
    }
    __m128i ch[3];
    for (int c = 0; c < 3; c++)
      ch[c] = _mm_packus_epi16(bgr[c][0], bgr[c][1]);
    for (int v = 0; v < 3; v++) {
      const __m128i o = _mm_or_si128(
          _mm_or_si128(_mm_shuffle_epi8(ch[0], _mm_loadu_si128(mk + 3 * v)),
                       _mm_shuffle_epi8(ch[1], _mm_loadu_si128(mk + 3 * v + 1))),
          _mm_shuffle_epi8(ch[2], _mm_loadu_si128(mk + 3 * v + 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * j + 16 * v), o);
    }
  }
  return j;
}

bool have_ssse3()
{
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif
} // namespace

void ycc_to_rgb(const signed char *ys, const signed char *cbs, const signed char *crs,
                unsigned char *out, int w)
{
  int j = 0;
#ifdef LUMO_YCC_SSSE3
  if (have_ssse3())
    j = ycc_to_rgb_ssse3(ys, cbs, crs, out, w);
#endif
  ycc_to_rgb_tail(ys, cbs, crs, out, j, w);
}
