// What the fuzz targets share: the bounds on declared sizes, the pre-scans
// that apply them before decoding, and the entry every target defines.
#ifndef LUMO_FUZZ_COMMON_H
#define LUMO_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

// An input holding an IW44 layer of more pixels than this (the first chunk
// of an IW44 image declares its size) is skipped before decoding: its
// slices would visit every block of a huge plane, so that fuzzing would
// measure decoding time rather than explore logic. The product itself does
// not skip such files. Every other size (pages, masks, shapes, bitmap files)
// is bounded by the allocation ceiling below.
const long long max_declared_pixels = 1LL << 18;

// While a target runs, a single allocation above this fails the way it
// fails under a memory limit (operator new calls the new-handler, malloc
// returns null), so that sizes known only while decoding (JB2 pages and
// shapes) stay bounded too.
const size_t max_allocation = size_t(2) << 20;

// False when a serial-0 IW44 chunk body declares more than the bound.
bool iw44_header_ok(const uint8_t *body, size_t size);
// False when an IW44 chunk of the IFF tree in data declares more than the
// bound; malformed structure is left for the decoder to judge.
bool iff_sizes_ok(const uint8_t *data, size_t size);

// The target proper; the libFuzzer entry (fuzz_common.cpp) runs it with the
// allocation ceiling in force.
int test_one_input(const uint8_t *data, size_t size);

// A finding of a property check (not a crash of the product's own making).
[[noreturn]] void fail(const char *what);

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
