/* The C API call that lumo.Page.render makes, for bench/python_bench.py:
   python_render PAGE COUNT opens PAGE and renders it COUNT times at full
   size into an RGB buffer (COUNT 0: only opens it), on one thread. */
#include <stdio.h>
#include <stdlib.h>

#include "lumo/lumo.h"

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "usage: python_render PAGE COUNT\n");
    return 2;
  }
  lumo_error err;
  lumo_page *page;
  lumo_decode_options d;
  lumo_decode_options_init(&d, LUMO_API_VERSION);
  d.threads = 1;
  if (lumo_page_open_file(argv[1], &d, &page, &err) != LUMO_OK) {
    fprintf(stderr, "%s\n", err.message);
    return 1;
  }
  const int count = atoi(argv[2]);
  for (int i = 0; i < count; i++) {
    lumo_render_options o;
    lumo_render_options_init(&o, LUMO_API_VERSION);
    o.threads = 1;
    int w, h;
    if (lumo_page_render_size(page, &o, &w, &h, &err) != LUMO_OK)
      break;
    unsigned char *rgb = malloc((size_t)w * h * 3);
    if (!rgb || lumo_page_render(page, &o, LUMO_PIXEL_RGB, rgb, (size_t)w * 3, NULL, &err) != LUMO_OK) {
      fprintf(stderr, "%s\n", rgb ? err.message : "out of memory");
      return 1;
    }
    free(rgb);
  }
  lumo_page_close(page);
  return 0;
}
