/* The decoding work of incremental decoding against opening whole, for
   callgrind: "whole" opens the file with lumo_page_open_memory; "stream"
   feeds it in pieces (default 4096 bytes) and takes a page at the end;
   "pages" also takes a page after every chunk that changed a layer and
   keeps them all open (so that every later background chunk goes to a
   copy); "viewer" takes such pages and closes each before feeding more.
   Usage: stream_work whole|stream|pages|viewer FILE [PIECE] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lumo/lumo.h"

int main(int argc, char **argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: %s whole|stream|pages|viewer FILE [PIECE]\n", argv[0]);
    return 2;
  }
  FILE *f = fopen(argv[2], "rb");
  if (!f) {
    perror(argv[2]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char *data = malloc(size ? size : 1);
  if (!data || fread(data, 1, size, f) != (size_t)size)
    return 1;
  fclose(f);
  const size_t piece = argc > 3 ? (size_t)atol(argv[3]) : 4096;
  const char *mode = argv[1];
  lumo_decode_options o;
  lumo_decode_options_init(&o, LUMO_API_VERSION);
  o.threads = 1;
  lumo_error err;
  lumo_page *page = NULL;
  if (!strcmp(mode, "whole")) {
    if (lumo_page_open_memory(data, size, &o, &page, &err) != LUMO_OK)
      return fprintf(stderr, "%s\n", err.message), 1;
    lumo_page_close(page);
    free(data);
    return 0;
  }
  lumo_stream *s;
  if (lumo_stream_new(&o, &s, &err) != LUMO_OK)
    return 1;
  lumo_page *kept[1024];
  int nkept = 0, seen = 0;
  for (long at = 0; at < size; at += piece) {
    const size_t n = at + piece <= (size_t)size ? piece : (size_t)(size - at);
    if (lumo_stream_feed(s, data + at, n, &err) != LUMO_OK)
      return fprintf(stderr, "%s\n", err.message), 1;
    int layers = 0;
    lumo_stream_get_state(s, &layers, NULL, &err);
    if (!strcmp(mode, "stream") || layers == seen)
      continue;
    seen = layers;
    if (lumo_stream_page(s, &page, &err) != LUMO_OK)
      continue;
    if (!strcmp(mode, "pages") && nkept < 1024)
      kept[nkept++] = page;
    else
      lumo_page_close(page);
  }
  if (lumo_stream_page(s, &page, &err) != LUMO_OK)
    return fprintf(stderr, "%s\n", err.message), 1;
  lumo_page_close(page);
  while (nkept > 0)
    lumo_page_close(kept[--nkept]);
  lumo_stream_close(s);
  free(data);
  printf("%s: %d layer chunks\n", mode, seen);
  return 0;
}
