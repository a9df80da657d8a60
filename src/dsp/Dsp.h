// The library's vector kernels, each beside its plain form: a pointer that
// holds the plain form until the library has loaded, then the fastest form
// this processor runs (Dsp.cpp chooses once, at load).
#ifndef LUMO_DSP_H
#define LUMO_DSP_H

// LUMO_PLAIN_KERNELS (a build option) leaves out every form but the plain
// ones, and the SSE2 code of the inline kernels with them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(LUMO_PLAIN_KERNELS)
#define LUMO_DSP_X86 1
#define LUMO_TARGET_SSSE3 __attribute__((target("ssse3")))
#define LUMO_TARGET_AVX2 __attribute__((target("avx2")))
#endif
#if defined(__SSE2__) && !defined(LUMO_PLAIN_KERNELS)
#define LUMO_DSP_SSE2 1
#endif
// WebAssembly has no run-time test of its instructions: a module built with
// 128-bit SIMD (-msimd128) only loads where they run, so its forms are
// chosen whenever they are built.
#if defined(__wasm_simd128__) && !defined(LUMO_PLAIN_KERNELS)
#define LUMO_DSP_WASM 1
#endif

// For the bodies that each form takes in whole: a call would run the plain
// code.
#if defined(__GNUC__)
#define LUMO_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define LUMO_ALWAYS_INLINE inline
#endif

namespace dsp {

// The instruction sets of the forms.
enum Isa { PLAIN, SSE2, SSSE3, AVX2, SIMD128 };
bool cpu_runs(Isa isa);
const char *isa_name(Isa isa);

// One form of a kernel; a list of forms ends with a null fn.
template <class F> struct Form {
  Isa isa;
  F fn;
};

// ---- The lifting transform (Lifting.cpp)

// One vertical step of a level of lattice step s (the update, or else the
// prediction; sign 1 forward, -1 backward) on its lattice rows [i0, i1) of
// that parity, every column x = 0, s, ... < w at once.
typedef void (*ColumnStep)(int sign, bool update, short *p, int w, int h, int rowsize, int s,
                           int i0, int i1);
// Both horizontal steps of lattice rows [r0, r1) of step s, each line of w
// samples; ev and od hold (n + 1) / 2 + 1 and n / 2 + 4 cells for the n
// lattice samples of a line.
typedef void (*LiftRows)(int sign, short *p, int w, int s, int rowsize, int r0, int r1,
                         short *ev, short *od);
// The pw samples row[0], row[s], ... below w packed into packed, or (back)
// put back; s = 2 back writes whole pairs, the odd sample as it was.
typedef void (*MoveLatticeRow)(short *row, short *packed, int w, int pw, int s, bool back);

// The coefficients of a 32 x 32 block at src (rows rowsize apart) into
// its buckets of 16: coefficient i of bucket b < nbuckets (n = 16 b + i) is
// at column 16 n0 + 8 n2 + 4 n4 + 2 n6 + n8 and row 16 n1 + 8 n3 + 4 n5 +
// 2 n7 + n9 of the block, nk bit k of n.
typedef void (*BucketsFromBlock)(const short *src, int rowsize, short *const *buckets,
                                 int nbuckets);

// ---- Rows of pixels and samples (Pixels.cpp)

// out[j * pixsep] = wavelet sample row[j] rounded to a signed byte.
typedef void (*ClampRow)(const short *row, signed char *out, int w, int pixsep);
// n pixels from blue, green, red order to red, green, blue.
typedef void (*RgbFromBgr)(const unsigned char *s, unsigned char *d, int n);
// n pixels from blue, green, red order to four bytes each, alpha 255 last:
// red first, or with bgra blue first.
typedef void (*RgbaFromBgr)(const unsigned char *s, unsigned char *d, int n, bool bgra);
// n pixels from blue, green, red order to their luminance,
// (77 red + 150 green + 29 blue + 128) / 256.
typedef void (*GrayFromBgr)(const unsigned char *s, unsigned char *d, int n);
// out[i] = a[i] + (8 + f (b[i] - a[i])) / 16 rounded down, 0 <= f < 16.
typedef void (*MixRows)(const unsigned char *a, const unsigned char *b, int f,
                        unsigned char *out, int n);
// n pixels of 3 bytes stretched from a line: dest pixel i is the line's
// pixel cx[i] / 16 moved cx[i] % 16 sixteenths toward the next, byte by byte
// as mix_rows. Any form may read the line up to 16 bytes past the last pixel
// it mixes.
typedef void (*StretchRow)(const unsigned char *line, const int *cx, unsigned char *dest, int n);
// w pixels (blue, green, red) from signed Y, Cb and Cr; out apart from them.
typedef void (*YccToRgb)(const signed char *ys, const signed char *cbs, const signed char *crs,
                         unsigned char *out, int w);
// The encoder's color conversion of n pixels (blue, green, red) to signed
// Y, Cb and Cr; without cbs and crs, gray levels, dark high (127 - Y).
typedef void (*YccFromBgr)(const unsigned char *bgr, int n, signed char *ys, signed char *cbs,
                           signed char *crs);
// n PBM bytes from 8 n pixels (non-zero = black), the first in the high bit.
typedef void (*PackBits)(const unsigned char *row, unsigned char *d, int n);

// ---- The page analysis (Pixels.cpp)

// Whether the pixel p (blue, green, red) lies within t of one of 32 colors
// or inside one of 32 boxes; *nearest becomes its least distance (largest
// byte difference) to the colors. table: 32 bytes each of the colors' red,
// green and blue, then of the boxes' low red, high red, low green, high
// green, low blue and high blue.
typedef bool (*NearAround)(const unsigned char *table, const unsigned char *p, unsigned char t,
                           unsigned char *nearest);

extern ColumnStep column_step;
extern LiftRows lift_rows;
extern MoveLatticeRow move_lattice_row;
extern BucketsFromBlock buckets_from_block;
extern ClampRow clamp_row;
extern RgbFromBgr rgb_from_bgr;
extern RgbaFromBgr rgba_from_bgr;
extern GrayFromBgr gray_from_bgr;
extern MixRows mix_rows;
extern StretchRow stretch_row;
extern YccToRgb ycc_to_rgb;
extern YccFromBgr ycc_from_bgr;
extern PackBits pack_bits;
extern NearAround near_around;

// Every form built into the library, plain first, fastest last.
extern const Form<ColumnStep> column_step_forms[];
extern const Form<LiftRows> lift_rows_forms[];
extern const Form<MoveLatticeRow> move_lattice_row_forms[];
extern const Form<BucketsFromBlock> buckets_from_block_forms[];
extern const Form<ClampRow> clamp_row_forms[];
extern const Form<RgbFromBgr> rgb_from_bgr_forms[];
extern const Form<RgbaFromBgr> rgba_from_bgr_forms[];
extern const Form<GrayFromBgr> gray_from_bgr_forms[];
extern const Form<MixRows> mix_rows_forms[];
extern const Form<StretchRow> stretch_row_forms[];
extern const Form<YccToRgb> ycc_to_rgb_forms[];
extern const Form<YccFromBgr> ycc_from_bgr_forms[];
extern const Form<PackBits> pack_bits_forms[];
extern const Form<NearAround> near_around_forms[];

// The forms themselves.
void column_step_plain(int sign, bool update, short *p, int w, int h, int rowsize, int s, int i0,
                       int i1);
void lift_rows_plain(int sign, short *p, int w, int s, int rowsize, int r0, int r1, short *ev,
                     short *od);
void move_lattice_row_plain(short *row, short *packed, int w, int pw, int s, bool back);
void buckets_from_block_plain(const short *src, int rowsize, short *const *buckets, int nbuckets);
void clamp_row_plain(const short *row, signed char *out, int w, int pixsep);
void rgb_from_bgr_plain(const unsigned char *s, unsigned char *d, int n);
void rgba_from_bgr_plain(const unsigned char *s, unsigned char *d, int n, bool bgra);
void gray_from_bgr_plain(const unsigned char *s, unsigned char *d, int n);
void mix_rows_plain(const unsigned char *a, const unsigned char *b, int f, unsigned char *out,
                    int n);
void stretch_row_plain(const unsigned char *line, const int *cx, unsigned char *dest, int n);
void ycc_to_rgb_plain(const signed char *ys, const signed char *cbs, const signed char *crs,
                      unsigned char *out, int w);
void pack_bits_plain(const unsigned char *row, unsigned char *d, int n);
void ycc_from_bgr_plain(const unsigned char *bgr, int n, signed char *ys, signed char *cbs,
                        signed char *crs);
bool near_around_plain(const unsigned char *table, const unsigned char *p, unsigned char t,
                       unsigned char *nearest);
#ifdef LUMO_DSP_SSE2
void buckets_from_block_sse2(const short *src, int rowsize, short *const *buckets, int nbuckets);
#endif
#ifdef LUMO_DSP_X86
void column_step_avx2(int sign, bool update, short *p, int w, int h, int rowsize, int s, int i0,
                      int i1);
void lift_rows_avx2(int sign, short *p, int w, int s, int rowsize, int r0, int r1, short *ev,
                    short *od);
void move_lattice_row_avx2(short *row, short *packed, int w, int pw, int s, bool back);
void clamp_row_avx2(const short *row, signed char *out, int w, int pixsep);
void rgb_from_bgr_ssse3(const unsigned char *s, unsigned char *d, int n);
void rgb_from_bgr_avx2(const unsigned char *s, unsigned char *d, int n);
void gray_from_bgr_ssse3(const unsigned char *s, unsigned char *d, int n);
void mix_rows_avx2(const unsigned char *a, const unsigned char *b, int f, unsigned char *out,
                   int n);
void stretch_row_ssse3(const unsigned char *line, const int *cx, unsigned char *dest, int n);
void stretch_row_avx2(const unsigned char *line, const int *cx, unsigned char *dest, int n);
void ycc_to_rgb_ssse3(const signed char *ys, const signed char *cbs, const signed char *crs,
                      unsigned char *out, int w);
void pack_bits_sse2(const unsigned char *row, unsigned char *d, int n);
void ycc_from_bgr_ssse3(const unsigned char *bgr, int n, signed char *ys, signed char *cbs,
                        signed char *crs);
void ycc_from_bgr_avx2(const unsigned char *bgr, int n, signed char *ys, signed char *cbs,
                       signed char *crs);
bool near_around_avx2(const unsigned char *table, const unsigned char *p, unsigned char t,
                      unsigned char *nearest);
#endif
#ifdef LUMO_DSP_WASM
void column_step_simd128(int sign, bool update, short *p, int w, int h, int rowsize, int s,
                         int i0, int i1);
void lift_rows_simd128(int sign, short *p, int w, int s, int rowsize, int r0, int r1, short *ev,
                       short *od);
void clamp_row_simd128(const short *row, signed char *out, int w, int pixsep);
void rgb_from_bgr_simd128(const unsigned char *s, unsigned char *d, int n);
void rgba_from_bgr_simd128(const unsigned char *s, unsigned char *d, int n, bool bgra);
void mix_rows_simd128(const unsigned char *a, const unsigned char *b, int f, unsigned char *out,
                      int n);
void stretch_row_simd128(const unsigned char *line, const int *cx, unsigned char *dest, int n);
void ycc_to_rgb_simd128(const signed char *ys, const signed char *cbs, const signed char *crs,
                        unsigned char *out, int w);
#endif

} // namespace dsp

#endif
