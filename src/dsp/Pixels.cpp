// The kernels on rows of pixels and samples: wavelet samples clamped to
// bytes, color conversion and channel order, row blending, PBM packing.
#include "dsp/Dsp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef LUMO_DSP_X86
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif
#ifdef LUMO_DSP_WASM
#include <wasm_simd128.h>
#endif

namespace {

inline int clamp8(int a)
{
  int v = (a + 32) >> 6;
  return v < -128 ? -128 : (v > 127 ? 127 : v);
}

LUMO_ALWAYS_INLINE void clamp_row_body(const short *__restrict row, signed char *__restrict out,
                                       int w, int pixsep)
{
  if (pixsep == 1)
    for (int j = 0; j < w; j++)
      out[j] = (signed char)clamp8(row[j]);
  else
    for (int j = 0; j < w; j++)
      out[(size_t)j * pixsep] = (signed char)clamp8(row[j]);
}

// The samples of n GColor records (blue first) in file order (red first).
// The swap needs a byte shuffle to vectorise, which the base x86-64
// instructions lack: the SSSE3 and AVX2 forms have one.
LUMO_ALWAYS_INLINE void rgb_from_bgr_body(const unsigned char *__restrict s,
                                          unsigned char *__restrict d, int n)
{
  for (int x = 0; x < n; x++) {
    d[3 * x] = s[3 * x + 2];
    d[3 * x + 1] = s[3 * x + 1];
    d[3 * x + 2] = s[3 * x];
  }
}

LUMO_ALWAYS_INLINE void rgba_from_bgr_body(const unsigned char *__restrict s,
                                           unsigned char *__restrict d, int n, bool bgra)
{
  const int r = bgra ? 0 : 2, b = 2 - r;
  for (int x = 0; x < n; x++) {
    d[4 * x] = s[3 * x + r];
    d[4 * x + 1] = s[3 * x + 1];
    d[4 * x + 2] = s[3 * x + b];
    d[4 * x + 3] = 255;
  }
}

LUMO_ALWAYS_INLINE void gray_from_bgr_body(const unsigned char *__restrict s,
                                           unsigned char *__restrict d, int n)
{
  for (int x = 0; x < n; x++)
    d[x] = (unsigned char)((29 * s[3 * x] + 150 * s[3 * x + 1] + 77 * s[3 * x + 2] + 128) >> 8);
}

// Row a blended toward row b by f / 16, rounded: n bytes.
LUMO_ALWAYS_INLINE void mix_rows_body(const unsigned char *__restrict a,
                                      const unsigned char *__restrict b, int f,
                                      unsigned char *__restrict out, int n)
{
  for (int i = 0; i < n; i++)
    out[i] = (unsigned char)(a[i] + ((8 + f * (b[i] - a[i])) >> 4));
}

inline unsigned char mix(int a, int b, int f) { return (unsigned char)(a + ((8 + f * (b - a)) >> 4)); }

LUMO_ALWAYS_INLINE void stretch_row_body(const unsigned char *__restrict line,
                                         const int *__restrict cx,
                                         unsigned char *__restrict dest, int n)
{
  for (int x = 0; x < n; x++, dest += 3) {
    const int p = cx[x];
    const unsigned char *l = line + 3 * (p >> 4);
    const int f = p & 15;
    dest[0] = mix(l[0], l[3], f);
    dest[1] = mix(l[1], l[4], f);
    dest[2] = mix(l[2], l[5], f);
  }
}

// Eight pixels to one PBM byte, the first pixel in the high bit: the
// non-zero bytes get their high bit set, and one multiplication gathers the
// eight high bits, which land on distinct bits of the top byte.
inline unsigned char pack8(const unsigned char *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  const uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
  const uint64_t high = (((v & low7) + low7) | v) & 0x8080808080808080ULL;
  return (unsigned char)(((high >> 7) * 0x8040201008040201ULL) >> 56);
}

// Bytes [k, n) of pack_bits.
void pack_bits_tail(const unsigned char *row, unsigned char *d, int k, int n)
{
  for (; k < n; k++)
    d[k] = pack8(row + 8 * k);
}

// The weights of ycc_from_bgr: floats, whose products with 8-bit samples
// and the sums of those are exact in double, exact as well in integers
// scaled by 2^30, which the levels then are truncated from (toward zero, as
// the cast of the double was).
constexpr double unit30 = 1073741824.0;
constexpr int64_t scaled30(float c) { return (int64_t)(c * unit30); }
constexpr int64_t half30 = int64_t(1) << 29;
constexpr int64_t y_r = scaled30(0.304347992f), y_g = scaled30(0.608695984f),
                  y_b = scaled30(0.0869560018f);
constexpr int64_t cb_b = scaled30(0.521739006f), cb_g = scaled30(0.347826004f),
                  cb_r = scaled30(0.173913002f);
constexpr int64_t cr_r = scaled30(0.463768005f), cr_g = scaled30(0.405797005f),
                  cr_b = scaled30(0.0579710007f);
inline int trunc30(int64_t x) { return int(x >= 0 ? x >> 30 : -((-x) >> 30)); }

// Pixels [j0, n) of ycc_from_bgr one at a time.
void ycc_from_bgr_tail(const unsigned char *bgr, int j0, int n, signed char *__restrict ys,
                       signed char *__restrict cbs, signed char *__restrict crs)
{
  const bool color = cbs && crs;
  for (int j = j0; j < n; j++) {
    const int64_t b = bgr[3 * j], g = bgr[3 * j + 1], r = bgr[3 * j + 2];
    const int y = trunc30(y_r * r + y_g * g + y_b * b + half30);
    ys[j] = (signed char)(color ? y - 128 : 127 - y);
  }
  if (!color)
    return;
  for (int j = j0; j < n; j++) {
    const int64_t b = bgr[3 * j], g = bgr[3 * j + 1], r = bgr[3 * j + 2];
    const int cb = trunc30(cb_b * b - cb_g * g - cb_r * r + half30);
    const int cr = trunc30(cr_r * r - cr_g * g - cr_b * b + half30);
    cbs[j] = (signed char)(cb < -128 ? -128 : (cb > 127 ? 127 : cb));
    crs[j] = (signed char)(cr < -128 ? -128 : (cr > 127 ? 127 : cr));
  }
}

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

#if defined(LUMO_DSP_X86) || defined(LUMO_DSP_WASM)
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
#endif

#ifdef LUMO_DSP_X86
// The byte shuffles that take channel c of 16 pixels out of the 48 bytes:
// from input vector v, byte i takes byte 3 i + c - 16 v where that lies in
// it, and 0x80 (zero) elsewhere.
struct GrayPicks {
  alignas(16) unsigned char m[3][3][16]; // [vector][channel][byte]
};
constexpr GrayPicks make_gray_picks()
{
  GrayPicks s{};
  for (int v = 0; v < 3; v++)
    for (int c = 0; c < 3; c++)
      for (int i = 0; i < 16; i++) {
        const int k = 3 * i + c - 16 * v;
        s.m[v][c][i] = (unsigned char)(k >= 0 && k < 16 ? k : 0x80);
      }
  return s;
}
constexpr GrayPicks gray_picks = make_gray_picks();

// 16 pixels at a time in 16-bit lanes (every value fits), saturated to
// bytes as the clamps do.
LUMO_TARGET_SSSE3 int ycc_to_rgb_ssse3_part(const signed char *ys, const signed char *cbs,
                                            const signed char *crs, unsigned char *out, int w)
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

// ycc_from_bgr 16 pixels at a time, exact in 32-bit lanes: a weight c is
// 2^15 h + l (0 <= l < 2^15), so that the sum S = sum c x + 2^29 is
// 2^15 (H + 2^14) + L with H = sum h x and L = sum l x, each a pair of
// 16-bit multiply-adds; floor(S / 2^30) = (H + 2^14 + (L >> 15)) >> 15, one
// more for a negative S that is not a multiple of 2^30.
struct YccWeights {
  // Per level: (h_b, h_g), (h_r, 2^14), (l_b, l_g), (l_r, 0) as lanes.
  int32_t w[3][4];
};
constexpr int32_t lanes(int64_t lo, int64_t hi)
{
  return int32_t((uint32_t)(lo & 0xFFFF) | ((uint32_t)(hi & 0xFFFF) << 16));
}
constexpr int64_t hi15(int64_t c) { return c >= 0 ? c >> 15 : -((-c + 32767) >> 15); }
constexpr int64_t lo15(int64_t c) { return c - hi15(c) * 32768; }
constexpr YccWeights make_ycc_weights()
{
  const int64_t c[3][3] = {{y_b, y_g, y_r}, {cb_b, -cb_g, -cb_r}, {-cr_b, -cr_g, cr_r}};
  YccWeights t{};
  for (int k = 0; k < 3; k++) {
    t.w[k][0] = lanes(hi15(c[k][0]), hi15(c[k][1]));
    t.w[k][1] = lanes(hi15(c[k][2]), 16384);
    t.w[k][2] = lanes(lo15(c[k][0]), lo15(c[k][1]));
    t.w[k][3] = lanes(lo15(c[k][2]), 0);
  }
  return t;
}
constexpr YccWeights ycc_weights = make_ycc_weights();
static_assert(lo15(-cb_g) >= 0 && lo15(-cb_g) < 32768 && hi15(-cb_g) * 32768 + lo15(-cb_g) == -cb_g,
              "the split of a negative weight");

LUMO_TARGET_SSSE3 int ycc_from_bgr_ssse3_part(const unsigned char *bgr, int n, signed char *ys,
                                              signed char *cbs, signed char *crs)
{
  const bool color = cbs && crs;
  // Four pixels of 12 bytes as (blue, green) and (red, 1) pairs of 16 bits.
  const __m128i pick_bg =
      _mm_setr_epi8(0, -128, 1, -128, 3, -128, 4, -128, 6, -128, 7, -128, 9, -128, 10, -128);
  const __m128i pick_r =
      _mm_setr_epi8(2, -128, -128, -128, 5, -128, -128, -128, 8, -128, -128, -128, 11, -128, -128, -128);
  const __m128i one = _mm_set1_epi32(0x10000), low15 = _mm_set1_epi32(0x7FFF);
  const __m128i zero = _mm_setzero_si128();
  __m128i wt[3][4];
  for (int k = 0; k < 3; k++)
    for (int i = 0; i < 4; i++)
      wt[k][i] = _mm_set1_epi32(ycc_weights.w[k][i]);
  const int levels = color ? 3 : 1;
  int j = 0;
  // The last load of a round reads 4 bytes past its 16 pixels.
  for (; j + 18 <= n; j += 16) {
    __m128i bg[4], r1[4];
    for (int q = 0; q < 4; q++) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bgr + 3 * (j + 4 * q)));
      bg[q] = _mm_shuffle_epi8(v, pick_bg);
      r1[q] = _mm_or_si128(_mm_shuffle_epi8(v, pick_r), one);
    }
    signed char *const outs[3] = {ys, cbs, crs};
    for (int k = 0; k < levels; k++) {
      __m128i level[4];
      for (int q = 0; q < 4; q++) {
        const __m128i h = _mm_add_epi32(_mm_madd_epi16(bg[q], wt[k][0]), _mm_madd_epi16(r1[q], wt[k][1]));
        const __m128i l = _mm_add_epi32(_mm_madd_epi16(bg[q], wt[k][2]), _mm_madd_epi16(r1[q], wt[k][3]));
        const __m128i a = _mm_add_epi32(h, _mm_srli_epi32(l, 15));
        __m128i v = _mm_srai_epi32(a, 15);
        if (k == 0) {
          // Y: the sum is never negative.
          v = color ? _mm_sub_epi32(v, _mm_set1_epi32(128)) : _mm_sub_epi32(_mm_set1_epi32(127), v);
        } else {
          const __m128i exact =
              _mm_cmpeq_epi32(_mm_or_si128(_mm_and_si128(a, low15), _mm_and_si128(l, low15)), zero);
          v = _mm_sub_epi32(v, _mm_andnot_si128(exact, _mm_cmpgt_epi32(zero, v)));
        }
        level[q] = v;
      }
      const __m128i b16 = _mm_packs_epi16(_mm_packs_epi32(level[0], level[1]),
                                          _mm_packs_epi32(level[2], level[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(outs[k] + j), b16);
    }
  }
  return j;
}

// As the SSSE3 form, eight pixels to a 256-bit vector: four in each half,
// the halves loaded 12 bytes apart.
LUMO_TARGET_AVX2 int ycc_from_bgr_avx2_part(const unsigned char *bgr, int n, signed char *ys,
                                            signed char *cbs, signed char *crs)
{
  const bool color = cbs && crs;
  const __m256i pick_bg = _mm256_setr_epi8(0, -128, 1, -128, 3, -128, 4, -128, 6, -128, 7, -128, 9,
                                           -128, 10, -128, 0, -128, 1, -128, 3, -128, 4, -128, 6,
                                           -128, 7, -128, 9, -128, 10, -128);
  const __m256i pick_r = _mm256_setr_epi8(2, -128, -128, -128, 5, -128, -128, -128, 8, -128, -128,
                                          -128, 11, -128, -128, -128, 2, -128, -128, -128, 5, -128,
                                          -128, -128, 8, -128, -128, -128, 11, -128, -128, -128);
  const __m256i one = _mm256_set1_epi32(0x10000), low15 = _mm256_set1_epi32(0x7FFF);
  const __m256i zero = _mm256_setzero_si256();
  __m256i wt[3][4];
  for (int k = 0; k < 3; k++)
    for (int i = 0; i < 4; i++)
      wt[k][i] = _mm256_set1_epi32(ycc_weights.w[k][i]);
  const int levels = color ? 3 : 1;
  int j = 0;
  // The last load of a round reads 4 bytes past its 16 pixels.
  for (; j + 18 <= n; j += 16) {
    __m256i bg[2], r1[2];
    for (int q = 0; q < 2; q++) {
      const unsigned char *p = bgr + 3 * (j + 8 * q);
      const __m256i v = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
          _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12)), 1);
      bg[q] = _mm256_shuffle_epi8(v, pick_bg);
      r1[q] = _mm256_or_si256(_mm256_shuffle_epi8(v, pick_r), one);
    }
    signed char *const outs[3] = {ys, cbs, crs};
    for (int k = 0; k < levels; k++) {
      __m256i level[2];
      for (int q = 0; q < 2; q++) {
        const __m256i h =
            _mm256_add_epi32(_mm256_madd_epi16(bg[q], wt[k][0]), _mm256_madd_epi16(r1[q], wt[k][1]));
        const __m256i l =
            _mm256_add_epi32(_mm256_madd_epi16(bg[q], wt[k][2]), _mm256_madd_epi16(r1[q], wt[k][3]));
        const __m256i a = _mm256_add_epi32(h, _mm256_srli_epi32(l, 15));
        __m256i v = _mm256_srai_epi32(a, 15);
        if (k == 0) {
          v = color ? _mm256_sub_epi32(v, _mm256_set1_epi32(128))
                    : _mm256_sub_epi32(_mm256_set1_epi32(127), v);
        } else {
          const __m256i exact = _mm256_cmpeq_epi32(
              _mm256_or_si256(_mm256_and_si256(a, low15), _mm256_and_si256(l, low15)), zero);
          v = _mm256_sub_epi32(v, _mm256_andnot_si256(exact, _mm256_cmpgt_epi32(zero, v)));
        }
        level[q] = v;
      }
      // The halves interleave in the pack: put back in pixel order.
      const __m256i w16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(level[0], level[1]), 0xD8);
      const __m128i b16 =
          _mm_packs_epi16(_mm256_castsi256_si128(w16), _mm256_extracti128_si256(w16, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(outs[k] + j), b16);
    }
  }
  return j;
}

// Each byte with its bits in the opposite order.
struct BitReversal {
  unsigned char t[256];
  constexpr BitReversal() : t()
  {
    for (int i = 0; i < 256; i++)
      for (int b = 0; b < 8; b++)
        if (i & (1 << b))
          t[i] |= (unsigned char)(0x80 >> b);
  }
  unsigned char operator[](unsigned i) const { return t[i]; }
};
constexpr BitReversal bit_reversed;

#endif

#ifdef LUMO_DSP_WASM
// As the SSSE3 form: 16 pixels at a time in 16-bit lanes, saturated to
// bytes; a swizzle index of 16 or more gives a zero byte.
int ycc_to_rgb_simd128_part(const signed char *ys, const signed char *cbs,
                            const signed char *crs, unsigned char *out, int w)
{
  const v128_t c128 = wasm_i16x8_splat(128);
  int j = 0;
  for (; j + 16 <= w; j += 16) {
    const v128_t y8 = wasm_v128_load(ys + j);
    const v128_t cb8 = wasm_v128_load(cbs + j);
    const v128_t cr8 = wasm_v128_load(crs + j);
    v128_t bgr[3][2];
    for (int h = 0; h < 2; h++) {
      const v128_t y = h ? wasm_i16x8_extend_high_i8x16(y8) : wasm_i16x8_extend_low_i8x16(y8);
      const v128_t cb = h ? wasm_i16x8_extend_high_i8x16(cb8) : wasm_i16x8_extend_low_i8x16(cb8);
      const v128_t cr = h ? wasm_i16x8_extend_high_i8x16(cr8) : wasm_i16x8_extend_low_i8x16(cr8);
      const v128_t t = wasm_i16x8_add(cr, wasm_i16x8_shr(cr, 1));
      const v128_t y1 = wasm_i16x8_add(y, c128);
      const v128_t u = wasm_i16x8_sub(y1, wasm_i16x8_shr(cb, 2));
      bgr[0][h] = wasm_i16x8_add(u, wasm_i16x8_add(cb, cb));
      bgr[1][h] = wasm_i16x8_sub(u, wasm_i16x8_shr(t, 1));
      bgr[2][h] = wasm_i16x8_add(y1, t);
    }
    v128_t ch[3];
    for (int c = 0; c < 3; c++)
      ch[c] = wasm_u8x16_narrow_i16x8(bgr[c][0], bgr[c][1]);
    for (int v = 0; v < 3; v++) {
      const v128_t o =
          wasm_v128_or(wasm_v128_or(wasm_i8x16_swizzle(ch[0], wasm_v128_load(ycc_shuffles.m[v][0])),
                                    wasm_i8x16_swizzle(ch[1], wasm_v128_load(ycc_shuffles.m[v][1]))),
                       wasm_i8x16_swizzle(ch[2], wasm_v128_load(ycc_shuffles.m[v][2])));
      wasm_v128_store(out + 3 * j + 16 * v, o);
    }
  }
  return j;
}
#endif

// The 32 lanes of near_around in byte arithmetic of the forms the compilers
// make vector code of.
LUMO_ALWAYS_INLINE bool near_around_body(const unsigned char *__restrict table,
                                         const unsigned char *p, unsigned char t,
                                         unsigned char *nearest)
{
  const unsigned char *const r = table, *const g = table + 32, *const b = table + 64;
  const unsigned char *const lr = table + 96, *const hr = table + 128, *const lg = table + 160;
  const unsigned char *const hg = table + 192, *const lb = table + 224, *const hb = table + 256;
  const unsigned char pb = p[0], pg = p[1], pr = p[2];
  const auto apart = [](unsigned char x, unsigned char y) { return (unsigned char)(x > y ? x - y : y - x); };
  const auto most = [](unsigned char x, unsigned char y) { return x > y ? x : y; };
  unsigned char least = 255, hit = 0;
  for (int i = 0; i < 32; i++) {
    const unsigned char dm = most(apart(pr, r[i]), most(apart(pg, g[i]), apart(pb, b[i])));
    least = least < dm ? least : dm;
    hit |= (unsigned char)((dm <= t) | ((pr >= lr[i]) & (pr <= hr[i]) & (pg >= lg[i]) & (pg <= hg[i]) &
                                        (pb >= lb[i]) & (pb <= hb[i])));
  }
  *nearest = least;
  return hit != 0;
}

} // namespace

namespace dsp {

void clamp_row_plain(const short *row, signed char *out, int w, int pixsep)
{
  clamp_row_body(row, out, w, pixsep);
}

void rgb_from_bgr_plain(const unsigned char *s, unsigned char *d, int n)
{
  rgb_from_bgr_body(s, d, n);
}

void rgba_from_bgr_plain(const unsigned char *s, unsigned char *d, int n, bool bgra)
{
  rgba_from_bgr_body(s, d, n, bgra);
}

void gray_from_bgr_plain(const unsigned char *s, unsigned char *d, int n)
{
  gray_from_bgr_body(s, d, n);
}

void mix_rows_plain(const unsigned char *a, const unsigned char *b, int f, unsigned char *out,
                    int n)
{
  mix_rows_body(a, b, f, out, n);
}

void stretch_row_plain(const unsigned char *line, const int *cx, unsigned char *dest, int n)
{
  stretch_row_body(line, cx, dest, n);
}

void ycc_to_rgb_plain(const signed char *ys, const signed char *cbs, const signed char *crs,
                      unsigned char *out, int w)
{
  ycc_to_rgb_tail(ys, cbs, crs, out, 0, w);
}

void pack_bits_plain(const unsigned char *row, unsigned char *d, int n)
{
  pack_bits_tail(row, d, 0, n);
}

void ycc_from_bgr_plain(const unsigned char *bgr, int n, signed char *ys, signed char *cbs,
                        signed char *crs)
{
  ycc_from_bgr_tail(bgr, 0, n, ys, cbs, crs);
}

bool near_around_plain(const unsigned char *table, const unsigned char *p, unsigned char t,
                       unsigned char *nearest)
{
  return near_around_body(table, p, t, nearest);
}

#ifdef LUMO_DSP_X86
LUMO_TARGET_AVX2 bool near_around_avx2(const unsigned char *table, const unsigned char *p,
                                       unsigned char t, unsigned char *nearest)
{
  return near_around_body(table, p, t, nearest);
}

LUMO_TARGET_AVX2 void clamp_row_avx2(const short *row, signed char *out, int w, int pixsep)
{
  clamp_row_body(row, out, w, pixsep);
}

// Four pixels at a time from a 16-byte load, the last 4 bytes of each store
// written again with the next pixels.
LUMO_TARGET_SSSE3 void rgb_from_bgr_ssse3(const unsigned char *s, unsigned char *d, int n)
{
  const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
  int x = 0;
  for (; x + 6 <= n; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 3 * x));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 3 * x), _mm_shuffle_epi8(v, swap));
  }
  rgb_from_bgr_body(s + 3 * x, d + 3 * x, n - x);
}

// Eight pixels at a time, four in each half of the register from its own
// 16-byte load; each half's 12 bytes stored on their own, the last 4 of the
// second store written again with the next pixels.
LUMO_TARGET_AVX2 void rgb_from_bgr_avx2(const unsigned char *s, unsigned char *d, int n)
{
  const __m256i swap = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15));
  int x = 0;
  for (; x + 10 <= n; x += 8) {
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 3 * x))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 3 * x + 12)), 1);
    const __m256i px = _mm256_shuffle_epi8(v, swap);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 3 * x), _mm256_castsi256_si128(px));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + 3 * x + 12), _mm256_extracti128_si256(px, 1));
  }
  rgb_from_bgr_body(s + 3 * x, d + 3 * x, n - x);
}

LUMO_TARGET_AVX2 void mix_rows_avx2(const unsigned char *a, const unsigned char *b, int f,
                                    unsigned char *out, int n)
{
  mix_rows_body(a, b, f, out, n);
}

void ycc_from_bgr_ssse3(const unsigned char *bgr, int n, signed char *ys, signed char *cbs,
                        signed char *crs)
{
  ycc_from_bgr_tail(bgr, ycc_from_bgr_ssse3_part(bgr, n, ys, cbs, crs), n, ys, cbs, crs);
}

void ycc_from_bgr_avx2(const unsigned char *bgr, int n, signed char *ys, signed char *cbs,
                       signed char *crs)
{
  ycc_from_bgr_tail(bgr, ycc_from_bgr_avx2_part(bgr, n, ys, cbs, crs), n, ys, cbs, crs);
}

void ycc_to_rgb_ssse3(const signed char *ys, const signed char *cbs, const signed char *crs,
                      unsigned char *out, int w)
{
  ycc_to_rgb_tail(ys, cbs, crs, out, ycc_to_rgb_ssse3_part(ys, cbs, crs, out, w), w);
}

// Sixteen pixels at a time: each channel gathered from the 48 bytes by
// three byte shuffles, the weighted sum in 16-bit lanes (at most 65408).
LUMO_TARGET_SSSE3 void gray_from_bgr_ssse3(const unsigned char *s, unsigned char *d, int n)
{
  const __m128i *mk = reinterpret_cast<const __m128i *>(&gray_picks.m[0][0][0]);
  const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi16(128);
  const __m128i weight[3] = {_mm_set1_epi16(29), _mm_set1_epi16(150), _mm_set1_epi16(77)};
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    __m128i in[3];
    for (int v = 0; v < 3; v++)
      in[v] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 3 * x + 16 * v));
    __m128i lo = round, hi = round;
    for (int c = 0; c < 3; c++) {
      __m128i ch = zero;
      for (int v = 0; v < 3; v++)
        ch = _mm_or_si128(ch, _mm_shuffle_epi8(in[v], mk[3 * v + c]));
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(ch, zero), weight[c]));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(ch, zero), weight[c]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x),
                     _mm_packus_epi16(_mm_srli_epi16(lo, 8), _mm_srli_epi16(hi, 8)));
  }
  gray_from_bgr_body(s + 3 * x, d + x, n - x);
}

// As the 128-bit WebAssembly form: four pixels from one 16-byte load of
// the line when their sources lie within it, the two sides of each mix
// gathered by byte shuffles; 12 bytes of each 16 stored are the block's.
LUMO_TARGET_SSSE3 void stretch_row_ssse3(const unsigned char *line, const int *cx,
                                         unsigned char *dest, int n)
{
  // Lanes 12..15 take byte 0 (their results are rewritten by the next block).
  const __m128i spread = _mm_setr_epi8(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, 0, 0, 0, 0);
  const __m128i channel = _mm_setr_epi8(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 0, 0, 0);
  const __m128i three = _mm_set1_epi8(3), eight = _mm_set1_epi16(8);
  const __m128i fifteen = _mm_set1_epi32(15), reach = _mm_set1_epi32(3);
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 6 <= n; x += 4) {
    const int k0 = cx[x] >> 4;
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cx + x));
    const __m128i rel = _mm_sub_epi32(_mm_srai_epi32(c, 4), _mm_set1_epi32(k0));
    // Every source 0 to 3 pixels past the first, or the block goes alone.
    const __m128i out = _mm_or_si128(_mm_cmpgt_epi32(rel, reach), _mm_cmplt_epi32(rel, zero));
    if (_mm_movemask_epi8(out)) {
      stretch_row_body(line, cx + x, dest + 3 * x, 4);
      continue;
    }
    const __m128i rel3 = _mm_add_epi32(rel, _mm_add_epi32(rel, rel));
    const __m128i ia = _mm_add_epi8(_mm_shuffle_epi8(rel3, spread), channel);
    const __m128i fs = _mm_shuffle_epi8(_mm_and_si128(c, fifteen), spread);
    const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + 3 * k0));
    const __m128i va = _mm_shuffle_epi8(src, ia);
    const __m128i vb = _mm_shuffle_epi8(src, _mm_add_epi8(ia, three));
    __m128i half[2];
    for (int h = 0; h < 2; h++) {
      const __m128i a = h ? _mm_unpackhi_epi8(va, zero) : _mm_unpacklo_epi8(va, zero);
      const __m128i b = h ? _mm_unpackhi_epi8(vb, zero) : _mm_unpacklo_epi8(vb, zero);
      const __m128i f = h ? _mm_unpackhi_epi8(fs, zero) : _mm_unpacklo_epi8(fs, zero);
      const __m128i t = _mm_add_epi16(eight, _mm_mullo_epi16(f, _mm_sub_epi16(b, a)));
      half[h] = _mm_add_epi16(a, _mm_srai_epi16(t, 4));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + 3 * x), _mm_packus_epi16(half[0], half[1]));
  }
  stretch_row_body(line, cx + x, dest + 3 * x, n - x);
}

// Eight pixels at a time, four in each half of the register, each half from
// its own 16-byte load of the line (the shuffles stay in their halves); each
// half's 12 bytes stored on their own. An output byte comes from its two
// input bytes put side by side and weighed (16 - f, f) in one multiply-add:
// a + ((8 + f (b - a)) >> 4) is ((16 - f) a + f b + 8) >> 4. A half's twelve
// pairs take two registers, eight in the first and four in the second.
LUMO_TARGET_AVX2 void stretch_row_avx2(const unsigned char *line, const int *cx,
                                       unsigned char *dest, int n)
{
  // The same pattern in both halves.
#define LUMO_BOTH_HALVES(...) _mm256_broadcastsi128_si256(_mm_setr_epi8(__VA_ARGS__))
  const __m256i spread_lo = LUMO_BOTH_HALVES(0, 0, 0, 0, 0, 0, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8);
  const __m256i channel_lo = LUMO_BOTH_HALVES(0, 3, 1, 4, 2, 5, 0, 3, 1, 4, 2, 5, 0, 3, 1, 4);
  const __m256i spread_hi = LUMO_BOTH_HALVES(8, 8, 12, 12, 12, 12, 12, 12, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i channel_hi = LUMO_BOTH_HALVES(2, 5, 0, 3, 1, 4, 2, 5, 0, 0, 0, 0, 0, 0, 0, 0);
#undef LUMO_BOTH_HALVES
  const __m256i sign = _mm256_set1_epi16(0x01ff), sixteen = _mm256_set1_epi16(16);
  const __m256i eight = _mm256_set1_epi16(8);
  const __m256i fifteen = _mm256_set1_epi32(15), reach = _mm256_set1_epi32(3);
  const __m256i zero = _mm256_setzero_si256();
  int x = 0;
  for (; x + 10 <= n; x += 8) {
    const int k0 = cx[x] >> 4, k4 = cx[x + 4] >> 4;
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cx + x));
    const __m256i rel =
        _mm256_sub_epi32(_mm256_srai_epi32(c, 4), _mm256_setr_epi32(k0, k0, k0, k0, k4, k4, k4, k4));
    const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi32(rel, reach), _mm256_cmpgt_epi32(zero, rel));
    if (_mm256_movemask_epi8(out)) {
      stretch_row_body(line, cx + x, dest + 3 * x, 8);
      continue;
    }
    const __m256i rel3 = _mm256_add_epi32(rel, _mm256_add_epi32(rel, rel));
    const __m256i f = _mm256_and_si256(c, fifteen);
    const __m256i src = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(line + 3 * k0))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(line + 3 * k4)), 1);
    __m256i half[2];
    for (int h = 0; h < 2; h++) {
      const __m256i spread = h ? spread_hi : spread_lo;
      const __m256i channel = h ? channel_hi : channel_lo;
      const __m256i at = _mm256_add_epi8(_mm256_shuffle_epi8(rel3, spread), channel);
      const __m256i pairs = _mm256_shuffle_epi8(src, at);
      // (-f, f) plus (16, 0): the weights (16 - f, f).
      const __m256i fs = _mm256_shuffle_epi8(f, spread);
      const __m256i weights = _mm256_add_epi8(_mm256_sign_epi8(fs, sign), sixteen);
      half[h] = _mm256_srli_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(pairs, weights), eight), 4);
    }
    const __m256i px = _mm256_packus_epi16(half[0], half[1]);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + 3 * x), _mm256_castsi256_si128(px));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dest + 3 * x + 12), _mm256_extracti128_si256(px, 1));
  }
  stretch_row_ssse3(line, cx + x, dest + 3 * x, n - x);
}

void pack_bits_sse2(const unsigned char *row, unsigned char *d, int n)
{
  const int full = n;
  int k = 0;
  // Sixteen pixels at a time: the zero bytes as a bit mask, inverted, its
  // two bytes put in pixel order.
  const __m128i zero = _mm_setzero_si128();
  for (; k + 2 <= full; k += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + 8 * k));
    const unsigned bits = ~(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
    d[k] = bit_reversed[bits & 0xff];
    d[k + 1] = bit_reversed[(bits >> 8) & 0xff];
  }
  pack_bits_tail(row, d, k, n);
}
#endif

#ifdef LUMO_DSP_WASM
// Sixteen samples at a time when the bytes are contiguous: the addition
// saturates where the sum would not fit, a value that clamps to 127 either
// way, and the narrowing saturates as clamp8 clamps.
void clamp_row_simd128(const short *row, signed char *out, int w, int pixsep)
{
  int j = 0;
  if (pixsep == 1) {
    const v128_t c32 = wasm_i16x8_splat(32);
    for (; j + 16 <= w; j += 16) {
      const v128_t a = wasm_i16x8_shr(wasm_i16x8_add_sat(wasm_v128_load(row + j), c32), 6);
      const v128_t b = wasm_i16x8_shr(wasm_i16x8_add_sat(wasm_v128_load(row + j + 8), c32), 6);
      wasm_v128_store(out + j, wasm_i8x16_narrow_i16x8(a, b));
    }
  }
  clamp_row_body(row + j, out + (size_t)j * pixsep, w - j, pixsep);
}

// Four pixels (12 bytes) of each 16-byte load, put in order by a swizzle:
// the loads and stores stay inside the rows, the last pixels go one by one.
void rgb_from_bgr_simd128(const unsigned char *s, unsigned char *d, int n)
{
  const v128_t order = wasm_i8x16_const(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
  int x = 0;
  for (; 3 * x + 16 <= 3 * n; x += 4)
    wasm_v128_store(d + 3 * x, wasm_i8x16_swizzle(wasm_v128_load(s + 3 * x), order));
  rgb_from_bgr_body(s + 3 * x, d + 3 * x, n - x);
}

void rgba_from_bgr_simd128(const unsigned char *s, unsigned char *d, int n, bool bgra)
{
  // Index 16 gives a zero byte, where the alpha goes.
  const v128_t order = bgra ? wasm_i8x16_const(0, 1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16)
                            : wasm_i8x16_const(2, 1, 0, 16, 5, 4, 3, 16, 8, 7, 6, 16, 11, 10, 9, 16);
  const v128_t alpha = wasm_i32x4_splat((int)0xff000000u);
  int x = 0;
  for (; 3 * x + 16 <= 3 * n; x += 4)
    wasm_v128_store(d + 4 * x,
                    wasm_v128_or(wasm_i8x16_swizzle(wasm_v128_load(s + 3 * x), order), alpha));
  rgba_from_bgr_body(s + 3 * x, d + 4 * x, n - x, bgra);
}

// 16 bytes at a time in 16-bit lanes: f (b - a) fits, and so does every
// result, which lies between a and b.
void mix_rows_simd128(const unsigned char *a, const unsigned char *b, int f, unsigned char *out,
                      int n)
{
  const v128_t fs = wasm_i16x8_splat((short)f), eight = wasm_i16x8_splat(8);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const v128_t va = wasm_v128_load(a + i), vb = wasm_v128_load(b + i);
    v128_t half[2];
    for (int h = 0; h < 2; h++) {
      const v128_t x = h ? wasm_u16x8_extend_high_u8x16(va) : wasm_u16x8_extend_low_u8x16(va);
      const v128_t y = h ? wasm_u16x8_extend_high_u8x16(vb) : wasm_u16x8_extend_low_u8x16(vb);
      const v128_t t = wasm_i16x8_add(eight, wasm_i16x8_mul(fs, wasm_i16x8_sub(y, x)));
      half[h] = wasm_i16x8_add(x, wasm_i16x8_shr(t, 4));
    }
    wasm_v128_store(out + i, wasm_u8x16_narrow_i16x8(half[0], half[1]));
  }
  mix_rows_body(a + i, b + i, f, out + i, n - i);
}

// Four pixels at a time from one 16-byte load of the line, when their
// sources lie within it (one to four pixels apart: an enlargement), the two
// sides of each mix gathered by swizzles; 12 bytes of each 16 stored are
// the block's, the rest rewritten by the next block.
void stretch_row_simd128(const unsigned char *line, const int *cx, unsigned char *dest, int n)
{
  const v128_t spread = wasm_i8x16_const(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, 16, 16, 16, 16);
  const v128_t channel = wasm_i8x16_const(0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 0, 0, 0);
  const v128_t three = wasm_i8x16_splat(3), eight = wasm_i16x8_splat(8);
  const v128_t fifteen = wasm_i32x4_splat(15), reach = wasm_i32x4_splat(3);
  int x = 0;
  for (; x + 6 <= n; x += 4) {
    const int k0 = cx[x] >> 4;
    const v128_t c = wasm_v128_load(cx + x);
    const v128_t rel = wasm_i32x4_sub(wasm_i32x4_shr(c, 4), wasm_i32x4_splat(k0));
    if (!wasm_i32x4_all_true(wasm_u32x4_le(rel, reach))) {
      stretch_row_body(line, cx + x, dest + 3 * x, 4);
      continue;
    }
    const v128_t ia = wasm_i8x16_add(
        wasm_i8x16_swizzle(wasm_i32x4_mul(rel, wasm_i32x4_splat(3)), spread), channel);
    const v128_t fs = wasm_i8x16_swizzle(wasm_v128_and(c, fifteen), spread);
    const v128_t src = wasm_v128_load(line + 3 * k0);
    const v128_t va = wasm_i8x16_swizzle(src, ia);
    const v128_t vb = wasm_i8x16_swizzle(src, wasm_i8x16_add(ia, three));
    v128_t half[2];
    for (int h = 0; h < 2; h++) {
      const v128_t a = h ? wasm_u16x8_extend_high_u8x16(va) : wasm_u16x8_extend_low_u8x16(va);
      const v128_t b = h ? wasm_u16x8_extend_high_u8x16(vb) : wasm_u16x8_extend_low_u8x16(vb);
      const v128_t f = h ? wasm_u16x8_extend_high_u8x16(fs) : wasm_u16x8_extend_low_u8x16(fs);
      const v128_t t = wasm_i16x8_add(eight, wasm_i16x8_mul(f, wasm_i16x8_sub(b, a)));
      half[h] = wasm_i16x8_add(a, wasm_i16x8_shr(t, 4));
    }
    wasm_v128_store(dest + 3 * x, wasm_u8x16_narrow_i16x8(half[0], half[1]));
  }
  stretch_row_body(line, cx + x, dest + 3 * x, n - x);
}

void ycc_to_rgb_simd128(const signed char *ys, const signed char *cbs, const signed char *crs,
                        unsigned char *out, int w)
{
  ycc_to_rgb_tail(ys, cbs, crs, out, ycc_to_rgb_simd128_part(ys, cbs, crs, out, w), w);
}
#endif

} // namespace dsp
