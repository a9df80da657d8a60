// The choice of every kernel's form, once, as the library loads: the plain
// form is in place from the start, a faster one the processor runs over it.
#include "dsp/Dsp.h"

namespace dsp {

// Answers for this build as well as this processor: a set whose case is compiled out falls to the
// default and counts as not runnable. In a WebAssembly build AVX2 gives false without any test,
// and PLAIN gives true in every build, so a list that opens with it always has a form to offer.
bool cpu_runs(Isa isa)
{
  switch (isa) {
  case PLAIN:
    return true;
#ifdef LUMO_DSP_X86
  case SSE2:
    // Fills the feature data that __builtin_cpu_supports reads. The first calls come from a static
    // constructor, so this does not rely on another constructor having done it; repeating it is
    // harmless.
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
  case SSSE3:
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
  case AVX2:
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#endif
#ifdef LUMO_DSP_WASM
  case SIMD128:
    return true;
#endif
  default:
    return false;
  }
}

// Unlike cpu_runs, this has no build conditions: each set has its name even where its forms are
// not built. The result is a string literal, so the caller must not free it.
const char *isa_name(Isa isa)
{
  switch (isa) {
  case PLAIN:
    return "plain";
  case SSE2:
    return "sse2";
  case SSSE3:
    return "ssse3";
  case AVX2:
    return "avx2";
  case SIMD128:
    return "simd128";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "?";
}

// These initial values are function addresses, set before any constructor runs. A kernel called
// from another file's static constructor, ahead of choose_at_load, therefore reaches the plain
// form and not a null pointer.
ColumnStep column_step = column_step_plain;
LiftRows lift_rows = lift_rows_plain;
MoveLatticeRow move_lattice_row = move_lattice_row_plain;
BucketsFromBlock buckets_from_block = buckets_from_block_plain;
ClampRow clamp_row = clamp_row_plain;
RgbFromBgr rgb_from_bgr = rgb_from_bgr_plain;
RgbaFromBgr rgba_from_bgr = rgba_from_bgr_plain;
GrayFromBgr gray_from_bgr = gray_from_bgr_plain;
MixRows mix_rows = mix_rows_plain;
StretchRow stretch_row = stretch_row_plain;
YccToRgb ycc_to_rgb = ycc_to_rgb_plain;
YccFromBgr ycc_from_bgr = ycc_from_bgr_plain;
PackBits pack_bits = pack_bits_plain;
NearAround near_around = near_around_plain;

// Order matters in this list and those below: choose keeps the last entry that runs, so a slower
// form placed after a faster one would win. The closing entry is recognised by its null fn alone;
// its PLAIN is not looked at.
const Form<ColumnStep> column_step_forms[] = {{PLAIN, column_step_plain},
#ifdef LUMO_DSP_X86
                                              {AVX2, column_step_avx2},
#endif
#ifdef LUMO_DSP_WASM
                                              {SIMD128, column_step_simd128},
#endif
                                              {PLAIN, nullptr}};
const Form<LiftRows> lift_rows_forms[] = {{PLAIN, lift_rows_plain},
#ifdef LUMO_DSP_X86
                                          {AVX2, lift_rows_avx2},
#endif
#ifdef LUMO_DSP_WASM
                                          {SIMD128, lift_rows_simd128},
#endif
                                          {PLAIN, nullptr}};
// With no SIMD128 entry, a WebAssembly build keeps the plain form here.
const Form<MoveLatticeRow> move_lattice_row_forms[] = {{PLAIN, move_lattice_row_plain},
#ifdef LUMO_DSP_X86
                                                       {AVX2, move_lattice_row_avx2},
#endif
                                                       {PLAIN, nullptr}};
// The condition is the one that guards the SSE2 form's declaration and definition; a different one
// could name a function that is not built.
const Form<BucketsFromBlock> buckets_from_block_forms[] = {{PLAIN, buckets_from_block_plain},
#ifdef LUMO_DSP_SSE2
                                                           {SSE2, buckets_from_block_sse2},
#endif
                                                           {PLAIN, nullptr}};
const Form<ClampRow> clamp_row_forms[] = {{PLAIN, clamp_row_plain},
#ifdef LUMO_DSP_X86
                                          {AVX2, clamp_row_avx2},
#endif
#ifdef LUMO_DSP_WASM
                                          {SIMD128, clamp_row_simd128},
#endif
                                          {PLAIN, nullptr}};
// On a processor with SSSE3 but no AVX2, choose takes the plain form, replaces it with the SSSE3
// one, passes over AVX2 and stops at the null fn, leaving SSSE3. With AVX2 as well, the third
// entry replaces the second.
const Form<RgbFromBgr> rgb_from_bgr_forms[] = {{PLAIN, rgb_from_bgr_plain},
#ifdef LUMO_DSP_X86
                                               {SSSE3, rgb_from_bgr_ssse3},
                                               {AVX2, rgb_from_bgr_avx2},
#endif
#ifdef LUMO_DSP_WASM
                                               {SIMD128, rgb_from_bgr_simd128},
#endif
                                               {PLAIN, nullptr}};
const Form<RgbaFromBgr> rgba_from_bgr_forms[] = {{PLAIN, rgba_from_bgr_plain},
#ifdef LUMO_DSP_WASM
                                                 {SIMD128, rgba_from_bgr_simd128},
#endif
                                                 {PLAIN, nullptr}};
// SSSE3 is the top form here, so a processor with AVX2 uses it too.
const Form<GrayFromBgr> gray_from_bgr_forms[] = {{PLAIN, gray_from_bgr_plain},
#ifdef LUMO_DSP_X86
                                                 {SSSE3, gray_from_bgr_ssse3},
#endif
                                                 {PLAIN, nullptr}};
const Form<MixRows> mix_rows_forms[] = {{PLAIN, mix_rows_plain},
#ifdef LUMO_DSP_X86
                                        {AVX2, mix_rows_avx2},
#endif
#ifdef LUMO_DSP_WASM
                                        {SIMD128, mix_rows_simd128},
#endif
                                        {PLAIN, nullptr}};
const Form<StretchRow> stretch_row_forms[] = {{PLAIN, stretch_row_plain},
#ifdef LUMO_DSP_X86
                                              {SSSE3, stretch_row_ssse3},
                                              {AVX2, stretch_row_avx2},
#endif
#ifdef LUMO_DSP_WASM
                                              {SIMD128, stretch_row_simd128},
#endif
                                              {PLAIN, nullptr}};
const Form<YccToRgb> ycc_to_rgb_forms[] = {{PLAIN, ycc_to_rgb_plain},
#ifdef LUMO_DSP_X86
                                           {SSSE3, ycc_to_rgb_ssse3},
#endif
#ifdef LUMO_DSP_WASM
                                           {SIMD128, ycc_to_rgb_simd128},
#endif
                                           {PLAIN, nullptr}};
const Form<YccFromBgr> ycc_from_bgr_forms[] = {{PLAIN, ycc_from_bgr_plain},
#ifdef LUMO_DSP_X86
                                               {SSSE3, ycc_from_bgr_ssse3},
                                               {AVX2, ycc_from_bgr_avx2},
#endif
                                               {PLAIN, nullptr}};
const Form<PackBits> pack_bits_forms[] = {{PLAIN, pack_bits_plain},
#ifdef LUMO_DSP_X86
                                          {SSE2, pack_bits_sse2},
#endif
                                          {PLAIN, nullptr}};
// There is no step between plain and AVX2: a processor that stops at SSSE3 stays on the plain
// form.
const Form<NearAround> near_around_forms[] = {{PLAIN, near_around_plain},
#ifdef LUMO_DSP_X86
                                              {AVX2, near_around_avx2},
#endif
                                              {PLAIN, nullptr}};

} // namespace dsp

namespace {

// The last form of the list that the processor runs.
template <class F> void choose(F &kernel, const dsp::Form<F> *forms)
{
  // Runs on to the null fn instead of stopping at the first match, each runnable form overwriting
  // the one before. If none runs, kernel keeps the value it had.
  for (; forms->fn; forms++)
    if (dsp::cpu_runs(forms->isa))
      kernel = forms->fn;
}

// Before main, and before any thread of the library's: the pointers are
// written once, while nothing reads them yet.
struct ChooseAtLoad {
  // A new kernel needs its pointer, its list and a line here. Without the line it still compiles
  // and works, but stays on the plain form. The lines do not depend on each other, so their order
  // is free.
  ChooseAtLoad()
  {
    choose(dsp::column_step, dsp::column_step_forms);
    choose(dsp::lift_rows, dsp::lift_rows_forms);
    choose(dsp::move_lattice_row, dsp::move_lattice_row_forms);
    choose(dsp::buckets_from_block, dsp::buckets_from_block_forms);
    choose(dsp::clamp_row, dsp::clamp_row_forms);
    choose(dsp::rgb_from_bgr, dsp::rgb_from_bgr_forms);
    choose(dsp::rgba_from_bgr, dsp::rgba_from_bgr_forms);
    choose(dsp::gray_from_bgr, dsp::gray_from_bgr_forms);
    choose(dsp::mix_rows, dsp::mix_rows_forms);
    choose(dsp::stretch_row, dsp::stretch_row_forms);
    choose(dsp::ycc_to_rgb, dsp::ycc_to_rgb_forms);
    choose(dsp::ycc_from_bgr, dsp::ycc_from_bgr_forms);
    choose(dsp::pack_bits, dsp::pack_bits_forms);
    choose(dsp::near_around, dsp::near_around_forms);
  }
} choose_at_load;

} // namespace
