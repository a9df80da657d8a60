// The kernels of the lifting transform: the vertical steps of a level on
// whole rows, the horizontal steps of lattice rows, and lattice packing.
#include "dsp/Dsp.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#ifdef LUMO_DSP_SSE2
#include <emmintrin.h>
#endif
#ifdef LUMO_DSP_WASM
#include <wasm_simd128.h>
#endif

namespace {

inline short wrap16(int v) { return short(v); }

// Vertical lifting of every lattice column x = 0, s, ... < w at once, row by
// row; per column it is exactly forward_filter / backward_filter on
// b = x, e = x + h * rowsize, step s * rowsize. With unit the columns are
// contiguous (s = 1) and the loops over them vectorise.
template <int sign, bool unit>
LUMO_ALWAYS_INLINE void columns_predict(short *p, int w, int h, int rowsize, int s, int i0, int i1)
{
  const int s2 = s + s, dx = unit ? 1 : s;
  // Rows s + 2s i for i in [i0, i1): each from rows of the other parity.
  const long long rend = std::min<long long>(h, s + (long long)s2 * std::min(i1, (h + s2) / s2));
  for (int r = s + s2 * i0; r < rend; r += s2) {
    short *__restrict q = p + (size_t)r * rowsize;
    const short *__restrict m1 = q - (size_t)s * rowsize;
    if (r + s >= h) {
      for (int x = 0; x < w; x += dx)
        q[x] = wrap16(q[x] - sign * m1[x]);
    } else if (r == s || r + 3 * s >= h) {
      const short *__restrict p1 = q + (size_t)s * rowsize;
      for (int x = 0; x < w; x += dx)
        q[x] = wrap16(q[x] - sign * ((m1[x] + p1[x] + 1) >> 1));
    } else {
      const short *__restrict p1 = q + (size_t)s * rowsize;
      const short *__restrict m3 = q - (size_t)3 * s * rowsize;
      const short *__restrict p3 = q + (size_t)3 * s * rowsize;
      for (int x = 0; x < w; x += dx)
        q[x] = wrap16(q[x] - sign * ((9 * (m1[x] + p1[x]) - (m3[x] + p3[x]) + 8) >> 4));
    }
  }
}

template <int sign, bool unit>
LUMO_ALWAYS_INLINE void columns_update(short *p, int w, int h, int rowsize, int s, int i0, int i1)
{
  const int s2 = s + s, dx = unit ? 1 : s;
  // Rows 2s i for i in [i0, i1).
  const long long vend = std::min<long long>(h, (long long)s2 * std::min(i1, (h + s2) / s2));
  for (int v = s2 * i0; v < vend; v += s2) {
    short *__restrict q = p + (size_t)v * rowsize;
    const short *m1 = v - s >= 0 ? q - (size_t)s * rowsize : 0;
    const short *m3 = v - 3 * s >= 0 ? q - (size_t)3 * s * rowsize : 0;
    const short *p1 = v + s < h ? q + (size_t)s * rowsize : 0;
    const short *p3 = v + 3 * s < h ? q + (size_t)3 * s * rowsize : 0;
    if (m1 && m3 && p1 && p3) {
      const short *__restrict a1 = m1, *__restrict b1 = p1, *__restrict a3 = m3,
                               *__restrict b3 = p3;
      for (int x = 0; x < w; x += dx)
        q[x] = wrap16(q[x] + sign * ((9 * (a1[x] + b1[x]) - (a3[x] + b3[x]) + 16) >> 5));
    } else {
      for (int x = 0; x < w; x += dx) {
        int d1 = (m1 ? m1[x] : 0) + (p1 ? p1[x] : 0);
        int d3 = (m3 ? m3[x] : 0) + (p3 ? p3[x] : 0);
        q[x] = wrap16(q[x] + sign * ((9 * d1 - d3 + 16) >> 5));
      }
    }
  }
}


// One lifting step on the lattice samples p[0], p[s], ... below w, in two
// contiguous halves so that the loops vectorise: the even samples and the
// odd ones (two zeros on either side). ev holds (n + 1) / 2 cells, od
// n / 2 + 4, for the n samples of the line.
template <int sign>
LUMO_ALWAYS_INLINE void lift_line(short *p, int w, int s, short *__restrict ev, short *od)
{
  if (w <= 0)
    return;
  const int n = (w + s - 1) / s, ne = (n + 1) >> 1, no = n >> 1;
  short *__restrict o = od + 2;
  if (s == 1) {
    for (int i = 0; i < no; i++) {
      ev[i] = p[2 * i];
      o[i] = p[2 * i + 1];
    }
    if (ne > no)
      ev[no] = p[2 * no];
  } else {
    for (int i = 0; i < ne; i++)
      ev[i] = p[(size_t)2 * i * s];
    for (int i = 0; i < no; i++)
      o[i] = p[(size_t)(2 * i + 1) * s];
  }
  o[-2] = o[-1] = o[no] = o[no + 1] = 0;

  // The odd samples: the prediction from the even ones, subtracted (sign 1,
  // after the update) or added back (sign -1, before it).
  const auto predict = [&] {
    if (no < 1)
      return;
    o[0] = wrap16(o[0] - sign * (ne >= 2 ? (ev[0] + ev[1] + 1) >> 1 : ev[0]));
    int i = 1;
    for (; i + 2 < ne; i++)
      o[i] = wrap16(o[i] - sign * ((9 * (ev[i] + ev[i + 1]) - (ev[i - 1] + ev[i + 2]) + 8) >> 4));
    for (; i < no; i++)
      o[i] = wrap16(o[i] - sign * (i + 1 < ne ? (ev[i] + ev[i + 1] + 1) >> 1 : ev[i]));
  };
  // The even samples from the odd ones (0 outside the line), added (sign 1)
  // or subtracted (sign -1).
  const auto update = [&] {
    for (int i = 0; i < ne; i++)
      ev[i] = wrap16(ev[i] + sign * ((9 * (o[i - 1] + o[i]) - (o[i - 2] + o[i + 1]) + 16) >> 5));
  };
  if (sign > 0) {
    predict();
    update();
  } else {
    update();
    predict();
  }

  if (s == 1) {
    for (int i = 0; i < no; i++) {
      p[2 * i] = ev[i];
      p[2 * i + 1] = o[i];
    }
    if (ne > no)
      p[2 * no] = ev[no];
  } else {
    for (int i = 0; i < ne; i++)
      p[(size_t)2 * i * s] = ev[i];
    for (int i = 0; i < no; i++)
      p[(size_t)(2 * i + 1) * s] = o[i];
  }
}

#ifdef LUMO_DSP_WASM
// The low 16 bits of (9 (a + b) - (c + d) + round) >> shift in each lane,
// computed in 32 bits as the plain form does.
template <int round, int shift>
inline v128_t lift_term(v128_t a, v128_t b, v128_t c, v128_t d)
{
  v128_t half[2];
  for (int h = 0; h < 2; h++) {
    const auto wide = [h](v128_t v) {
      return h ? wasm_i32x4_extend_high_i16x8(v) : wasm_i32x4_extend_low_i16x8(v);
    };
    const v128_t s1 = wasm_i32x4_add(wide(a), wide(b));
    const v128_t s3 = wasm_i32x4_add(wide(c), wide(d));
    const v128_t x = wasm_i32x4_add(wasm_i32x4_sub(wasm_i32x4_add(wasm_i32x4_shl(s1, 3), s1), s3),
                                    wasm_i32x4_splat(round));
    half[h] = wasm_i32x4_shr(x, shift);
  }
  return wasm_i16x8_shuffle(half[0], half[1], 0, 2, 4, 6, 8, 10, 12, 14);
}

inline v128_t load8(const short *p) { return wasm_v128_load(p); }

// lift_line for contiguous lines (s = 1), eight samples of each half at a
// time, the ends as there.
template <int sign> void lift_line_simd128(short *p, int w, short *__restrict ev, short *od)
{
  if (w <= 0)
    return;
  const int n = w, ne = (n + 1) >> 1, no = n >> 1;
  short *__restrict o = od + 2;
  int i = 0;
  for (; i + 8 <= no; i += 8) {
    const v128_t a = load8(p + 2 * i), b = load8(p + 2 * i + 8);
    wasm_v128_store(ev + i, wasm_i16x8_shuffle(a, b, 0, 2, 4, 6, 8, 10, 12, 14));
    wasm_v128_store(o + i, wasm_i16x8_shuffle(a, b, 1, 3, 5, 7, 9, 11, 13, 15));
  }
  for (; i < no; i++) {
    ev[i] = p[2 * i];
    o[i] = p[2 * i + 1];
  }
  if (ne > no)
    ev[no] = p[2 * no];
  o[-2] = o[-1] = o[no] = o[no + 1] = 0;

  const auto predict = [&] {
    if (no < 1)
      return;
    o[0] = wrap16(o[0] - sign * (ne >= 2 ? (ev[0] + ev[1] + 1) >> 1 : ev[0]));
    int i = 1;
    for (; i + 10 <= ne; i += 8) {
      const v128_t t = lift_term<8, 4>(load8(ev + i), load8(ev + i + 1), load8(ev + i - 1),
                                       load8(ev + i + 2));
      const v128_t v = load8(o + i);
      wasm_v128_store(o + i, sign > 0 ? wasm_i16x8_sub(v, t) : wasm_i16x8_add(v, t));
    }
    for (; i + 2 < ne; i++)
      o[i] = wrap16(o[i] - sign * ((9 * (ev[i] + ev[i + 1]) - (ev[i - 1] + ev[i + 2]) + 8) >> 4));
    for (; i < no; i++)
      o[i] = wrap16(o[i] - sign * (i + 1 < ne ? (ev[i] + ev[i + 1] + 1) >> 1 : ev[i]));
  };
  const auto update = [&] {
    int i = 0;
    for (; i + 8 <= ne; i += 8) {
      const v128_t t = lift_term<16, 5>(load8(o + i - 1), load8(o + i), load8(o + i - 2),
                                        load8(o + i + 1));
      const v128_t v = load8(ev + i);
      wasm_v128_store(ev + i, sign > 0 ? wasm_i16x8_add(v, t) : wasm_i16x8_sub(v, t));
    }
    for (; i < ne; i++)
      ev[i] = wrap16(ev[i] + sign * ((9 * (o[i - 1] + o[i]) - (o[i - 2] + o[i + 1]) + 16) >> 5));
  };
  if (sign > 0) {
    predict();
    update();
  } else {
    update();
    predict();
  }

  for (i = 0; i + 8 <= no; i += 8) {
    const v128_t e = load8(ev + i), d = load8(o + i);
    wasm_v128_store(p + 2 * i, wasm_i16x8_shuffle(e, d, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(p + 2 * i + 8, wasm_i16x8_shuffle(e, d, 4, 12, 5, 13, 6, 14, 7, 15));
  }
  for (; i < no; i++) {
    p[2 * i] = ev[i];
    p[2 * i + 1] = o[i];
  }
  if (ne > no)
    p[2 * no] = ev[no];
}

// columns_predict and columns_update for contiguous columns (s = 1): the
// rows with all four neighbours eight columns at a time.
template <int sign> void columns_predict_simd128(short *p, int w, int h, int rowsize, int i0, int i1)
{
  const long long rend = std::min<long long>(h, 1 + 2LL * std::min(i1, (h + 2) / 2));
  for (int r = 1 + 2 * i0; r < rend; r += 2) {
    short *__restrict q = p + (size_t)r * rowsize;
    const short *__restrict m1 = q - (size_t)rowsize;
    if (r + 1 >= h || r == 1 || r + 3 >= h) {
      columns_predict<sign, true>(p, w, h, rowsize, 1, (r - 1) / 2, (r - 1) / 2 + 1);
      continue;
    }
    const short *__restrict p1 = q + (size_t)rowsize;
    const short *__restrict m3 = q - (size_t)3 * rowsize;
    const short *__restrict p3 = q + (size_t)3 * rowsize;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      const v128_t t = lift_term<8, 4>(load8(m1 + x), load8(p1 + x), load8(m3 + x), load8(p3 + x));
      const v128_t v = load8(q + x);
      wasm_v128_store(q + x, sign > 0 ? wasm_i16x8_sub(v, t) : wasm_i16x8_add(v, t));
    }
    for (; x < w; x++)
      q[x] = wrap16(q[x] - sign * ((9 * (m1[x] + p1[x]) - (m3[x] + p3[x]) + 8) >> 4));
  }
}

template <int sign> void columns_update_simd128(short *p, int w, int h, int rowsize, int i0, int i1)
{
  const long long vend = std::min<long long>(h, 2LL * std::min(i1, (h + 2) / 2));
  for (int v = 2 * i0; v < vend; v += 2) {
    if (v - 3 < 0 || v + 3 >= h) {
      columns_update<sign, true>(p, w, h, rowsize, 1, v / 2, v / 2 + 1);
      continue;
    }
    short *__restrict q = p + (size_t)v * rowsize;
    const short *__restrict a1 = q - (size_t)rowsize, *__restrict b1 = q + (size_t)rowsize;
    const short *__restrict a3 = q - (size_t)3 * rowsize, *__restrict b3 = q + (size_t)3 * rowsize;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
      const v128_t t = lift_term<16, 5>(load8(a1 + x), load8(b1 + x), load8(a3 + x), load8(b3 + x));
      const v128_t c = load8(q + x);
      wasm_v128_store(q + x, sign > 0 ? wasm_i16x8_add(c, t) : wasm_i16x8_sub(c, t));
    }
    for (; x < w; x++)
      q[x] = wrap16(q[x] + sign * ((9 * (a1[x] + b1[x]) - (a3[x] + b3[x]) + 16) >> 5));
  }
}
#endif

// The bodies of the kernels, taken into each form whole.
LUMO_ALWAYS_INLINE void column_step_body(int sign, bool update, short *p, int w, int h,
                                         int rowsize, int s, int i0, int i1)
{
  if (sign > 0) {
    if (update)
      s == 1 ? columns_update<1, true>(p, w, h, rowsize, 1, i0, i1)
             : columns_update<1, false>(p, w, h, rowsize, s, i0, i1);
    else
      s == 1 ? columns_predict<1, true>(p, w, h, rowsize, 1, i0, i1)
             : columns_predict<1, false>(p, w, h, rowsize, s, i0, i1);
  } else {
    if (update)
      s == 1 ? columns_update<-1, true>(p, w, h, rowsize, 1, i0, i1)
             : columns_update<-1, false>(p, w, h, rowsize, s, i0, i1);
    else
      s == 1 ? columns_predict<-1, true>(p, w, h, rowsize, 1, i0, i1)
             : columns_predict<-1, false>(p, w, h, rowsize, s, i0, i1);
  }
}

LUMO_ALWAYS_INLINE void lift_rows_body(int sign, short *p, int w, int s, int rowsize, int r0,
                                       int r1, short *ev, short *od)
{
  for (int r = r0; r < r1; r++) {
    short *line = p + (size_t)r * s * rowsize;
    if (sign > 0)
      lift_line<1>(line, w, s, ev, od);
    else
      lift_line<-1>(line, w, s, ev, od);
  }
}

LUMO_ALWAYS_INLINE void move_lattice_row_body(short *__restrict row, short *__restrict packed,
                                              int w, int pw, int s, bool back)
{
  if (s == 2 && back) {
    // The odd samples stored as they are: whole pairs vectorise.
    for (int j = 0; j < w / 2; j++) {
      const short odd = row[2 * j + 1];
      row[2 * j] = packed[j];
      row[2 * j + 1] = odd;
    }
    if (w & 1)
      row[w - 1] = packed[pw - 1];
  } else if (s == 2) {
    for (int j = 0; j < pw; j++)
      packed[j] = row[2 * j];
  } else if (back) {
    for (int j = 0; j < pw; j++)
      row[(size_t)j * s] = packed[j];
  } else {
    for (int j = 0; j < pw; j++)
      packed[j] = row[(size_t)j * s];
  }
}

} // namespace

namespace dsp {

void column_step_plain(int sign, bool update, short *p, int w, int h, int rowsize, int s, int i0,
                       int i1)
{
  column_step_body(sign, update, p, w, h, rowsize, s, i0, i1);
}

void lift_rows_plain(int sign, short *p, int w, int s, int rowsize, int r0, int r1, short *ev,
                     short *od)
{
  lift_rows_body(sign, p, w, s, rowsize, r0, r1, ev, od);
}

void buckets_from_block_plain(const short *src, int rowsize, short *const *buckets, int nbuckets)
{
  for (int b = 0; b < nbuckets; b++)
    for (int i = 0; i < 16; i++) {
      const int n = 16 * b + i;
      int row = 0, col = 0;
      for (int k = 0; k < 5; k++) {
        col += ((n >> (2 * k)) & 1) << (4 - k);
        row += ((n >> (2 * k + 1)) & 1) << (4 - k);
      }
      buckets[b][i] = src[(size_t)row * rowsize + col];
    }
}

#ifdef LUMO_DSP_SSE2
// The block as 8 x 8 tiles: tile row 16 e + 8 f, column 16 a + 8 d holds
// coefficient i = a + 2 e + 4 d + 8 f of the bucket that its place (r, c)
// in the tile gives. So row r of the 16 tiles, as 16 vectors of 8 in the
// order of i, transposed in two 8 x 8 halves, gives the 8 buckets of that
// row of places whole.
void buckets_from_block_sse2(const short *src, int rowsize, short *const *buckets, int nbuckets)
{
  for (int r = 0; r < 8; r++) {
    __m128i m[16];
    for (int i = 0; i < 16; i++) {
      const int row = r + 16 * ((i >> 1) & 1) + 8 * (i >> 3), col = 16 * (i & 1) + 8 * ((i >> 2) & 1);
      m[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + (size_t)row * rowsize + col));
    }
    __m128i t[16];
    for (int h = 0; h < 2; h++) {
      const __m128i *a = m + 8 * h;
      __m128i p[8], q[8];
      for (int k = 0; k < 4; k++) {
        p[2 * k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);
        p[2 * k + 1] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]);
      }
      for (int k = 0; k < 2; k++) {
        q[4 * k] = _mm_unpacklo_epi32(p[4 * k], p[4 * k + 2]);
        q[4 * k + 1] = _mm_unpackhi_epi32(p[4 * k], p[4 * k + 2]);
        q[4 * k + 2] = _mm_unpacklo_epi32(p[4 * k + 1], p[4 * k + 3]);
        q[4 * k + 3] = _mm_unpackhi_epi32(p[4 * k + 1], p[4 * k + 3]);
      }
      // Column c of the tile row: q[c / 2] and q[4 + c / 2], halves by c % 2.
      for (int c = 0; c < 8; c += 2) {
        t[8 * h + c] = _mm_unpacklo_epi64(q[c / 2], q[4 + c / 2]);
        t[8 * h + c + 1] = _mm_unpackhi_epi64(q[c / 2], q[4 + c / 2]);
      }
    }
    for (int c = 0; c < 8; c++) {
      const int b = ((c >> 2) & 1) | ((r >> 2) & 1) << 1 | ((c >> 1) & 1) << 2 | ((r >> 1) & 1) << 3 |
                    (c & 1) << 4 | (r & 1) << 5;
      if (b >= nbuckets)
        continue;
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets[b]), t[c]);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(buckets[b] + 8), t[8 + c]);
    }
  }
}
#endif

void move_lattice_row_plain(short *row, short *packed, int w, int pw, int s, bool back)
{
  move_lattice_row_body(row, packed, w, pw, s, back);
}

#ifdef LUMO_DSP_X86
LUMO_TARGET_AVX2 void column_step_avx2(int sign, bool update, short *p, int w, int h,
                                       int rowsize, int s, int i0, int i1)
{
  column_step_body(sign, update, p, w, h, rowsize, s, i0, i1);
}

LUMO_TARGET_AVX2 void lift_rows_avx2(int sign, short *p, int w, int s, int rowsize, int r0,
                                     int r1, short *ev, short *od)
{
  lift_rows_body(sign, p, w, s, rowsize, r0, r1, ev, od);
}

LUMO_TARGET_AVX2 void move_lattice_row_avx2(short *row, short *packed, int w, int pw, int s,
                                            bool back)
{
  move_lattice_row_body(row, packed, w, pw, s, back);
}
#endif

#ifdef LUMO_DSP_WASM
void column_step_simd128(int sign, bool update, short *p, int w, int h, int rowsize, int s,
                         int i0, int i1)
{
  if (s != 1)
    column_step_body(sign, update, p, w, h, rowsize, s, i0, i1);
  else if (sign > 0)
    update ? columns_update_simd128<1>(p, w, h, rowsize, i0, i1)
           : columns_predict_simd128<1>(p, w, h, rowsize, i0, i1);
  else
    update ? columns_update_simd128<-1>(p, w, h, rowsize, i0, i1)
           : columns_predict_simd128<-1>(p, w, h, rowsize, i0, i1);
}

void lift_rows_simd128(int sign, short *p, int w, int s, int rowsize, int r0, int r1, short *ev,
                       short *od)
{
  if (s != 1) {
    lift_rows_body(sign, p, w, s, rowsize, r0, r1, ev, od);
    return;
  }
  for (int r = r0; r < r1; r++) {
    short *line = p + (size_t)r * rowsize;
    if (sign > 0)
      lift_line_simd128<1>(line, w, ev, od);
    else
      lift_line_simd128<-1>(line, w, ev, od);
  }
}
#endif

} // namespace dsp
