// The kernels on rows of pixels and samples: wavelet samples clamped to
// bytes, color conversion and channel order, row blending, PBM packing.
#include "dsp/Dsp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifdef LUMO_DSP_X86
#include <emmintrin.h>
#include <tmmintrin.h>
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

// Row a blended toward row b by f / 16, rounded: n bytes.
LUMO_ALWAYS_INLINE void mix_rows_body(const unsigned char *__restrict a,
                                      const unsigned char *__restrict b, int f,
                                      unsigned char *__restrict out, int n)
{
  for (int i = 0; i < n; i++)
    out[i] = (unsigned char)(a[i] + ((8 + f * (b[i] - a[i])) >> 4));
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

#ifdef LUMO_DSP_X86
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

void mix_rows_plain(const unsigned char *a, const unsigned char *b, int f, unsigned char *out,
                    int n)
{
  mix_rows_body(a, b, f, out, n);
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

#ifdef LUMO_DSP_X86
LUMO_TARGET_AVX2 void clamp_row_avx2(const short *row, signed char *out, int w, int pixsep)
{
  clamp_row_body(row, out, w, pixsep);
}

LUMO_TARGET_SSSE3 void rgb_from_bgr_ssse3(const unsigned char *s, unsigned char *d, int n)
{
  rgb_from_bgr_body(s, d, n);
}

LUMO_TARGET_AVX2 void rgb_from_bgr_avx2(const unsigned char *s, unsigned char *d, int n)
{
  rgb_from_bgr_body(s, d, n);
}

LUMO_TARGET_AVX2 void mix_rows_avx2(const unsigned char *a, const unsigned char *b, int f,
                                    unsigned char *out, int n)
{
  mix_rows_body(a, b, f, out, n);
}

void ycc_to_rgb_ssse3(const signed char *ys, const signed char *cbs, const signed char *crs,
                      unsigned char *out, int w)
{
  ycc_to_rgb_tail(ys, cbs, crs, out, ycc_to_rgb_ssse3_part(ys, cbs, crs, out, w), w);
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

} // namespace dsp
