// The decoding limits: their environment variables and the messages that
// name the limit a page is over and the setting that raises it.
#include "core/DecodeLimits.h"

#include <cerrno>
#include <cstdlib>

#include "core/GException.h"

namespace {
void read_variable(const char *name, uint64_t &value) {
  const char *env = std::getenv(name);
  if (!env || !*env)
    return;
  char *end = 0;
  errno = 0;
  unsigned long long v = std::strtoull(env, &end, 10);
  if (*end != 0 || errno == ERANGE || *env == '-' || *env == '+' || *env == ' ')
    G_THROWF("%s must be a whole number of 0 or more (0: no limit), not \"%s\"", name, env);
  value = v ? (uint64_t)v : UINT64_MAX;
}

void check(const char *what, long w, long h, uint64_t limit, const char *setting) {
  if (w <= 0 || h <= 0)
    return;
  if ((unsigned long long)w * (unsigned long long)h > limit)
    G_THROWF("%s of %ld x %ld pixels is over the limit of %llu pixels (set %s to raise it)",
             what, w, h, (unsigned long long)limit, setting);
}
} // namespace

DecodeLimits DecodeLimits::from_environment() {
  DecodeLimits limits;
  read_variable("LUMO_MAX_PIXELS", limits.max_pixels);
  read_variable("LUMO_MAX_WAVELET_PIXELS", limits.max_wavelet_pixels);
  read_variable("LUMO_MAX_WORK", limits.work_per_byte);
  return limits;
}

void DecodeLimits::check_pixels(const char *what, long w, long h) const {
  check(what, w, h, max_pixels, pixels_setting());
}

void DecodeLimits::check_wavelet_pixels(const char *what, long w, long h) const {
  check(what, w, h, max_wavelet_pixels, wavelet_pixels_setting());
}

const char *DecodeLimits::pixels_setting() const {
  return named_as_options ? "max_pixels in the decode options" : "LUMO_MAX_PIXELS";
}

const char *DecodeLimits::wavelet_pixels_setting() const {
  return named_as_options ? "max_wavelet_pixels in the decode options" : "LUMO_MAX_WAVELET_PIXELS";
}

const char *DecodeLimits::work_setting() const {
  return named_as_options ? "work_per_byte in the decode options" : "LUMO_MAX_WORK";
}
