// Times a page through the C API at the default limits: opened, rendered
// whole at the default subsampling into one gray buffer, then again as
// tiles of SIZE x SIZE pixels (each its own rendering call). Prints
// "open S whole S tiles S N buffer M" (seconds, N tiles, the whole
// rendering's buffer in MB, which the caller holds) or the first failure.
// Usage: render_tiles FILE [SIZE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lumo/lumo.h"

namespace {

double now()
{
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int fail(const char *what, const lumo_error &err)
{
  printf("%s: %s\n", what, err.message);
  return 1;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: render_tiles FILE [SIZE]\n");
    return 2;
  }
  const int size = argc > 2 ? atoi(argv[2]) : 256;
  lumo_error err;
  lumo_page *page = nullptr;
  double t0 = now();
  if (lumo_page_open_file(argv[1], nullptr, &page, &err) != LUMO_OK)
    return fail("open", err);
  const double open_s = now() - t0;
  int w = 0, h = 0;
  if (lumo_page_render_size(page, nullptr, &w, &h, &err) != LUMO_OK)
    return fail("size", err);
  t0 = now();
  {
    std::vector<unsigned char> all((size_t)w * h);
    if (lumo_page_render(page, nullptr, LUMO_PIXEL_GRAY, all.data(), (size_t)w, nullptr, &err) !=
        LUMO_OK)
      return fail("whole", err);
  }
  const double whole_s = now() - t0;
  std::vector<unsigned char> tile((size_t)size * size);
  long tiles = 0;
  t0 = now();
  for (int y = 0; y < h; y += size)
    for (int x = 0; x < w; x += size) {
      lumo_render_options o;
      lumo_render_options_init(&o, LUMO_API_VERSION);
      o.segment = 1;
      o.segment_x = x;
      o.segment_y = y;
      o.segment_width = w - x < size ? w - x : size;
      o.segment_height = h - y < size ? h - y : size;
      if (lumo_page_render(page, &o, LUMO_PIXEL_GRAY, tile.data(), (size_t)size, nullptr, &err) !=
          LUMO_OK)
        return fail("tile", err);
      tiles++;
    }
  const double tiles_s = now() - t0;
  printf("open %.3f whole %.3f tiles %.3f %ld buffer %.0f\n", open_s, whole_s, tiles_s, tiles,
         (double)w * h / (1 << 20));
  lumo_page_close(page);
  return 0;
}
