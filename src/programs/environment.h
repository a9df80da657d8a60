// What the programs take from their environment and hand to the library,
// which reads none: the thread count and the decoding limits.
#ifndef LUMO_PROGRAMS_ENVIRONMENT_H
#define LUMO_PROGRAMS_ENVIRONMENT_H

#include <cerrno>
#include <cstdlib>
#include "core/DecodeLimits.h"
#include "core/GException.h"

// LUMO_THREADS when it is a number from 1 to 256, else 0 (as many threads
// as the process may run).
inline int threads_from_environment()
{
  const char *env = std::getenv("LUMO_THREADS");
  if (!env || !*env)
    return 0;
  char *end = 0;
  const long v = std::strtol(env, &end, 10);
  return *end == 0 && v >= 1 && v <= 256 ? (int)v : 0;
}

// The default limits overridden by LUMO_MAX_PIXELS, LUMO_MAX_WAVELET_PIXELS
// and LUMO_MAX_WORK (whole numbers; 0 means no limit), which the limit
// messages name by default. Throws on a value that is not a whole number.
inline DecodeLimits limits_from_environment()
{
  DecodeLimits limits;
  struct {
    const char *name;
    uint64_t &value;
  } vars[] = {{"LUMO_MAX_PIXELS", limits.max_pixels},
              {"LUMO_MAX_WAVELET_PIXELS", limits.max_wavelet_pixels},
              {"LUMO_MAX_WORK", limits.work_per_byte}};
  for (auto &v : vars) {
    const char *env = std::getenv(v.name);
    if (!env || !*env)
      continue;
    char *end = 0;
    errno = 0;
    const unsigned long long n = std::strtoull(env, &end, 10);
    if (*end != 0 || errno == ERANGE || *env == '-' || *env == '+' || *env == ' ')
      G_THROWF("%s must be a whole number of 0 or more (0: no limit), not \"%s\"", v.name, env);
    v.value = n ? (uint64_t)n : UINT64_MAX;
  }
  return limits;
}

#endif
