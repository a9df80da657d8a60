// The decoding limits' messages, which name the limit a page is over and
// how to raise it.
#include "core/DecodeLimits.h"

#include "core/GException.h"

namespace {
void check(const char *what, long w, long h, uint64_t limit, const char *name) {
  if (w <= 0 || h <= 0)
    return;
  if ((unsigned long long)w * (unsigned long long)h > limit)
    G_THROWF("%s of %ld x %ld pixels is over the limit of %llu pixels (set %s to raise it)",
             what, w, h, (unsigned long long)limit, name);
}
} // namespace

void DecodeLimits::check_pixels(const char *what, long w, long h) const {
  check(what, w, h, max_pixels, max_pixels_name);
}

void DecodeLimits::check_wavelet_pixels(const char *what, long w, long h) const {
  check(what, w, h, max_wavelet_pixels, max_wavelet_pixels_name);
}
