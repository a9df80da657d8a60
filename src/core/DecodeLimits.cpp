// The decoding limits' messages, which name the limit a page is over and the
// setting that raises it.
#include "core/DecodeLimits.h"

#include "core/GException.h"

namespace {
// A product exactly equal to limit passes; one pixel more throws.
void check(const char *what, long w, long h, uint64_t limit, const char *setting) {
  // An empty or negative size is let through here. Without this, a negative side would turn into a
  // huge unsigned number and be reported as over the limit.
  if (w <= 0 || h <= 0)
    return;
  // Widened before multiplying, since long may have 32 bits: 70000 x 70000 is 4900000000, too big
  // for it.
  if ((unsigned long long)w * (unsigned long long)h > limit)
    G_THROWF("%s of %ld x %ld pixels is over the limit of %llu pixels (set %s to raise it)",
             what, w, h, (unsigned long long)limit, setting);
}
} // namespace

void DecodeLimits::check_pixels(const char *what, long w, long h) const {
  check(what, w, h, max_pixels, pixels_setting());
}

void DecodeLimits::check_wavelet_pixels(const char *what, long w, long h) const {
  check(what, w, h, max_wavelet_pixels, wavelet_pixels_setting());
}

// Returns a string literal, which stays valid after this object is gone.
const char *DecodeLimits::pixels_setting() const {
  return named_as_options ? "max_pixels in the decode options" : "LUMO_MAX_PIXELS";
}

const char *DecodeLimits::wavelet_pixels_setting() const {
  return named_as_options ? "max_wavelet_pixels in the decode options" : "LUMO_MAX_WAVELET_PIXELS";
}

const char *DecodeLimits::work_setting() const {
  return named_as_options ? "work_per_byte in the decode options" : "LUMO_MAX_WORK";
}
