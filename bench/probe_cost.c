/* For bench/probe_cost.sh: probe_cost PAGE MODE [BYTES] calls, once on the
   first BYTES bytes of PAGE (default: all), lumo_probe_memory (MODE probe)
   or lumo_page_open_memory with one thread (MODE open), and prints what it
   found. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumo/lumo.h"

int main(int argc, char **argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: probe_cost PAGE probe|open [BYTES]\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  size_t size = (size_t)ftell(f);
  rewind(f);
  unsigned char *data = malloc(size ? size : 1);
  if (!data || fread(data, 1, size, f) != size) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  fclose(f);
  if (argc > 3 && (size_t)atol(argv[3]) < size)
    size = (size_t)atol(argv[3]);
  lumo_error err;
  lumo_page_info info;
  if (!strcmp(argv[2], "probe")) {
    if (lumo_probe_memory(data, size, &info, &err) != LUMO_OK) {
      fprintf(stderr, "%s\n", err.message);
      return 1;
    }
  } else {
    lumo_decode_options o;
    lumo_decode_options_init(&o, LUMO_API_VERSION);
    o.threads = 1;
    lumo_page *page;
    if (lumo_page_open_memory(data, size, &o, &page, &err) != LUMO_OK ||
        lumo_page_get_info(page, &info, &err) != LUMO_OK) {
      fprintf(stderr, "%s\n", err.message);
      return 1;
    }
    lumo_page_close(page);
  }
  printf("%dx%d, %d dpi, gamma %.1f, kind %d, layers %u, color %d\n", info.width, info.height,
         info.dpi, info.gamma, (int)info.kind, info.layers, info.color);
  free(data);
  return 0;
}
