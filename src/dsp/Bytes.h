// Scanning rows of bytes, inline for the loops that look at every pixel: the
// build's vector form (SSE2 on x86-64, 128-bit SIMD in WebAssembly), else
// the plain one, eight bytes a word.
#ifndef LUMO_BYTES_H
#define LUMO_BYTES_H

#include "dsp/Dsp.h"

#include <cstdint>
#include <cstring>

#ifdef LUMO_DSP_SSE2
#include <emmintrin.h>
#endif
#ifdef LUMO_DSP_WASM
#include <wasm_simd128.h>
#endif

namespace dsp {

// How many of the n bytes at p, from the first, are zero.
inline int zero_prefix_plain(const unsigned char *p, int n)
{
  int i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    memcpy(&v, p + i, 8);
    if (v)
      return i + __builtin_ctzll(v) / 8;
  }
#endif
  while (i < n && !p[i])
    i++;
  return i;
}

#if defined(LUMO_DSP_SSE2)
inline int zero_prefix(const unsigned char *p, int n)
{
  const __m128i zero = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    const unsigned set = ~(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xFFFFu;
    if (set)
      return i + __builtin_ctz(set);
  }
  return i + zero_prefix_plain(p + i, n - i);
}
#elif defined(LUMO_DSP_WASM)
inline int zero_prefix(const unsigned char *p, int n)
{
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const v128_t v = wasm_v128_load(p + i);
    if (wasm_v128_any_true(v))
      return i + __builtin_ctz((unsigned)wasm_i8x16_bitmask(wasm_i8x16_ne(v, wasm_i8x16_splat(0))));
  }
  return i + zero_prefix_plain(p + i, n - i);
}
#else
inline int zero_prefix(const unsigned char *p, int n) { return zero_prefix_plain(p, n); }
#endif

} // namespace dsp

#endif
