// The size pre-scans of the fuzz targets and the allocation ceiling that
// makes oversized requests fail as they would under a memory limit.
#include "fuzz_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

unsigned be16(const uint8_t *p) { return unsigned(p[0]) << 8 | p[1]; }

size_t be32(const uint8_t *p)
{
  return size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
}

bool too_big(unsigned w, unsigned h) { return (long long)w * h > fuzz::max_declared_pixels; }

bool is_id(const uint8_t *id, const char *name) { return memcmp(id, name, 4) == 0; }

bool is_composite(const uint8_t *id)
{
  return is_id(id, "FORM") || is_id(id, "LIST") || is_id(id, "PROP") || is_id(id, "CAT ");
}

bool is_iw44(const uint8_t *id)
{
  return is_id(id, "BG44") || is_id(id, "FG44") || is_id(id, "PM44") || is_id(id, "BM44");
}

// Walks chunk headers between pos and end (offsets into data, so that pads
// fall where the chunk reader puts them).
bool scan(const uint8_t *data, size_t pos, size_t end, int depth)
{
  while (pos + 8 <= end) {
    if (pos & 1) {
      pos++;
      continue;
    }
    if (is_id(data + pos, "QZ&X")) {
      pos += 4;
      continue;
    }
    const uint8_t *id = data + pos;
    const size_t n = be32(data + pos + 4);
    pos += 8;
    const size_t avail = n < end - pos ? n : end - pos;
    const uint8_t *body = data + pos;
    if (is_composite(id)) {
      if (avail >= 4 && depth < 64 && !scan(data, pos + 4, pos + avail, depth + 1))
        return false;
    } else if (is_iw44(id) && !fuzz::iw44_header_ok(body, avail)) {
      return false;
    }
    if (n > end - pos)
      break;
    pos += n;
  }
  return true;
}

// The ceiling holds only while a target runs, not for the fuzzer itself.
bool capped = false;

struct Capped {
  Capped() { capped = true; }
  ~Capped() { capped = false; }
};

bool over(size_t n) { return capped && n > fuzz::max_allocation; }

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

bool fuzz::iw44_header_ok(const uint8_t *body, size_t size)
{
  return size < 8 || body[0] != 0 || !too_big(be16(body + 4), be16(body + 6));
}

bool fuzz::iff_sizes_ok(const uint8_t *data, size_t size) { return scan(data, 0, size, 0); }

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
  if (capped && size && n > fuzz::max_allocation / size) {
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
