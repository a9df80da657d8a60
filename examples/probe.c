/* probe PAGE...: describes each page from its chunk headers, without
   decoding it, in one line:
     NAME: WIDTHxHEIGHT, DPI dpi, KIND, layers LAYERS[, color]
   LAYERS are M (mask), B (background) and F (foreground colors). A start
   of the file would do as well, as long as it holds the page information:
   the layers are then those whose first chunk it holds. */
#include <lumo/lumo.h>

#include <stdio.h>
#include <stdlib.h>

static const char *kind_name(lumo_page_kind kind)
{
  switch (kind) {
  case LUMO_KIND_BILEVEL:
    return "bilevel page";
  case LUMO_KIND_PHOTO:
    return "photo page";
  case LUMO_KIND_COMPOUND:
    return "compound page";
  case LUMO_KIND_WAVELET:
    return "wavelet image";
  default:
    return "other page";
  }
}

static int probe(const char *name)
{
  FILE *f = fopen(name, "rb");
  if (!f) {
    perror(name);
    return 1;
  }
  size_t have = 0, room = 0;
  unsigned char *data = NULL;
  for (;;) {
    if (have == room) {
      room = room ? 2 * room : 65536;
      unsigned char *more = realloc(data, room);
      if (!more) {
        fprintf(stderr, "probe: out of memory\n");
        free(data);
        fclose(f);
        return 1;
      }
      data = more;
    }
    const size_t n = fread(data + have, 1, room - have, f);
    if (n == 0)
      break;
    have += n;
  }
  const int read_failed = ferror(f);
  fclose(f);
  if (read_failed) {
    perror(name);
    free(data);
    return 1;
  }
  lumo_page_info info;
  lumo_error err;
  const lumo_status s = lumo_probe_memory(data, have, &info, &err);
  free(data);
  if (s != LUMO_OK) {
    fprintf(stderr, "probe: %s: %s (%s)\n", name, err.message, lumo_status_text(s));
    return 1;
  }
  printf("%s: %dx%d, %d dpi, %s, layers %s%s%s%s\n", name, info.width, info.height, info.dpi,
         kind_name(info.kind), info.layers & LUMO_LAYER_MASK ? "M" : "",
         info.layers & LUMO_LAYER_BACKGROUND ? "B" : "",
         info.layers & LUMO_LAYER_FOREGROUND ? "F" : "", info.color ? ", color" : "");
  return 0;
}

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "Usage: probe PAGE...\n");
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; i++)
    status |= probe(argv[i]);
  return status;
}
