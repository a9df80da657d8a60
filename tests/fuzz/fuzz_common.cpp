// The decoding limits of the fuzz targets and the allocation ceiling that
// makes oversized requests fail as they would under a memory limit.
#include "fuzz_common.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The ceiling holds only while a target runs, not for the fuzzer itself.
bool capped = false;

struct Capped {
  Capped() { capped = true; }
  ~Capped() { capped = false; }
};

bool over(size_t n)
{
#ifndef LUMO_FUZZ_UNLIMITED
  if (capped && n > fuzz::max_limited_request) {
    char what[96];
    snprintf(what, sizeof what, "an allocation of %zu bytes under the decoding limits", n);
    fuzz::fail(what);
  }
#endif
  return capped && n > fuzz::max_allocation;
}

void *allocate(size_t n)
{
  if (n == 0)
    n = 1;
  for (;;) {
    void *p = over(n) ? 0 : malloc(n);
    if (p)
      return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler)
      throw std::bad_alloc();
    handler();
  }
}

} // namespace

DecodeLimits fuzz::limits()
{
  // The work limits follow the defaults, whatever units they are set in.
  DecodeLimits l;
  l.max_pixels = 1 << 22;
  l.max_wavelet_pixels = 1 << 18;
  l.work_per_byte /= 16;
  l.work_per_pixel /= 4;
  return l;
}

void fuzz::fail(const char *what)
{
  fprintf(stderr, "fuzz property failed: %s\n", what);
  fflush(stderr);
  abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  Capped during;
  return fuzz::test_one_input(data, size);
}

// The allocation ceiling. Requests above it go to the new-handler, which
// the library installs to throw its "Out of memory" exception; the library's
// malloc, calloc and realloc calls are routed here by the linker (--wrap)
// and return null above it, as under a memory limit.
extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t n);

void *__wrap_malloc(size_t n)
{
  if (over(n)) {
    errno = ENOMEM;
    return 0;
  }
  return __real_malloc(n);
}

void *__wrap_calloc(size_t n, size_t size)
{
  if (over(size && n > SIZE_MAX / size ? SIZE_MAX : n * size)) {
    errno = ENOMEM;
    return 0;
  }
  return __real_calloc(n, size);
}

void *__wrap_realloc(void *p, size_t n)
{
  if (over(n)) {
    errno = ENOMEM;
    return 0;
  }
  return __real_realloc(p, n);
}
}

void *operator new(size_t n) { return allocate(n); }
void *operator new[](size_t n) { return allocate(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
  try {
    return allocate(n);
  } catch (...) {
    return 0;
  }
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
  try {
    return allocate(n);
  } catch (...) {
    return 0;
  }
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
