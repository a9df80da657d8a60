// What the fuzz targets share: the decoding limits they set, the allocation
// ceiling, and the entry every target defines.
#ifndef LUMO_FUZZ_COMMON_H
#define LUMO_FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>

#include "core/DecodeLimits.h"

namespace fuzz {

// The decoding limits every target sets, far below the programs' defaults
// so that a costly input ends in the limit's exception within milliseconds
// instead of taking the fuzzer's time (or its per-input time limit, which
// fails the run). Nothing is skipped: inputs declaring huge sizes reach the
// decoders, which must refuse them before the work is done. The seeds and
// the samples that fit the pixel limits decode within them.
DecodeLimits limits();

// While a target runs, a single allocation above this fails the way it
// fails under a memory limit (operator new calls the new-handler, malloc
// returns null), so that sizes no limit covers stay bounded too.
const size_t max_allocation = size_t(2) << 20;

// Under those limits no decoder has a use for a single block this large
// (a layer of the most pixels allowed takes 12 MiB): a request above it is
// a finding, a decoder that allocates before it checks its limits, rather
// than a failure to survive. Not in fuzz_pnm and fuzz_encode, whose image
// readers take no limits (LUMO_FUZZ_UNLIMITED).
const size_t max_limited_request = size_t(64) << 20;

// The target proper; the libFuzzer entry (fuzz_common.cpp) runs it with the
// allocation ceiling in force.
int test_one_input(const uint8_t *data, size_t size);

// A finding of a property check (not a crash of the product's own making).
[[noreturn]] void fail(const char *what);

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
