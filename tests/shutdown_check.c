/* Decodes and renders a page on the library's workers, shuts them down and
   leaves without running the exit handlers: under valgrind, nothing of
   the threads may be left behind (run by the valgrind_after_shutdown test;
   with any second argument it skips lumo_shutdown, to show the difference). */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "lumo/lumo.h"

int main(int argc, char **argv)
{
  lumo_page *page = NULL;
  lumo_error err;
  lumo_render_options opts;
  unsigned char *pixels;
  int w, h;
  if (argc < 2 || lumo_page_open_file(argv[1], NULL, &page, &err) != LUMO_OK ||
      lumo_render_options_init(&opts, LUMO_API_VERSION) != LUMO_OK)
    return 2;
  opts.threads = 4;
  if (lumo_page_render_size(page, &opts, &w, &h, &err) != LUMO_OK)
    return 2;
  pixels = malloc((size_t)w * h * 3);
  if (!pixels || lumo_page_render(page, &opts, LUMO_PIXEL_RGB, pixels, (size_t)w * 3, NULL, &err) != LUMO_OK)
    return 2;
  free(pixels);
  lumo_page_close(page);
  if (argc < 3)
    lumo_shutdown();
  _exit(0);
}
