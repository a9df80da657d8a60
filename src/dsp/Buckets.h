// The masks of a bucket's 16 coefficients that the slice coders take per
// bucket, inline: the SSE2 form (every x86-64 processor has SSE2) where the
// library is compiled for it, the plain form otherwise; both are here.
#ifndef LUMO_BUCKETS_H
#define LUMO_BUCKETS_H

#include "dsp/Dsp.h"

#ifdef LUMO_DSP_SSE2
#include <emmintrin.h>
#endif

namespace dsp {

// Bit i set where p[i] != 0.
inline unsigned nonzero_mask_plain(const short *p)
{
  unsigned m = 0;
  for (int i = 0; i < 16; i++)
    m |= (unsigned)(p[i] != 0) << i;
  return m;
}

// Bit i set where |p[i]| >= t[i], for 1 <= t[i] <= 0x7FFF.
inline unsigned at_least_mask_plain(const short *p, const short *t)
{
  unsigned m = 0;
  for (int i = 0; i < 16; i++) {
    const int v = p[i] < 0 ? -p[i] : p[i];
    m |= (unsigned)(v >= t[i]) << i;
  }
  return m;
}

// Bit i set where |p[i]|, at most 0x7FFF, has a bit of t[i] set.
inline unsigned bits_mask_plain(const short *p, const short *t)
{
  unsigned m = 0;
  for (int i = 0; i < 16; i++) {
    const int v = p[i] < 0 ? -p[i] : p[i];
    m |= (unsigned)(((v > 0x7FFF ? 0x7FFF : v) & t[i]) != 0) << i;
  }
  return m;
}

#ifdef LUMO_DSP_SSE2
inline unsigned bits_mask_sse2(const short *p, const short *t)
{
  const __m128i zero = _mm_setzero_si128();
  __m128i half[2];
  for (int h = 0; h < 2; h++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8 * h));
    // -v saturates: -32768 gives 0x7FFF.
    const __m128i mag = _mm_max_epi16(v, _mm_subs_epi16(zero, v));
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + 8 * h));
    half[h] = _mm_cmpeq_epi16(_mm_and_si128(mag, bits), zero);
  }
  return ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(half[0], half[1])) & 0xFFFFu;
}

inline unsigned nonzero_mask_sse2(const short *p)
{
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), zero);
  const __m128i hi =
      _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8)), zero);
  return ~(unsigned)_mm_movemask_epi8(_mm_packs_epi16(lo, hi)) & 0xFFFFu;
}

inline unsigned at_least_mask_sse2(const short *p, const short *t)
{
  const __m128i zero = _mm_setzero_si128();
  __m128i half[2];
  for (int h = 0; h < 2; h++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8 * h));
    const __m128i sign = _mm_srai_epi16(v, 15);
    // |v| as an unsigned 16-bit value (0x8000 for -32768).
    const __m128i mag = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
    const __m128i lim = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + 8 * h));
    half[h] = _mm_cmpeq_epi16(_mm_subs_epu16(lim, mag), zero);
  }
  return (unsigned)_mm_movemask_epi8(_mm_packs_epi16(half[0], half[1])) & 0xFFFFu;
}

inline unsigned nonzero_mask(const short *p) { return nonzero_mask_sse2(p); }
inline unsigned at_least_mask(const short *p, const short *t) { return at_least_mask_sse2(p, t); }
inline unsigned bits_mask(const short *p, const short *t) { return bits_mask_sse2(p, t); }
#else
inline unsigned nonzero_mask(const short *p) { return nonzero_mask_plain(p); }
inline unsigned at_least_mask(const short *p, const short *t) { return at_least_mask_plain(p, t); }
inline unsigned bits_mask(const short *p, const short *t) { return bits_mask_plain(p, t); }
#endif

} // namespace dsp

#endif
