/* progressive PAGE PREFIX: feeds a Lumo page to the incremental decoder in
   pieces of 4 KB, as a download brings it, and each time a piece completes
   layer chunks writes the page as it stands then, at full resolution:
   PREFIX-1.ppm, PREFIX-2.ppm, ... Once the last layer chunk is there, the
   page is the whole page. */
#include <lumo/lumo.h>

#include <stdio.h>
#include <stdlib.h>

static int failed(const char *what, const lumo_error *err)
{
  fprintf(stderr, "progressive: %s: %s (%s)\n", what, err->message,
          lumo_status_text(err->status));
  return 1;
}

/* Writes the page as it stands into PREFIX-n.ppm. */
static int write_page(const lumo_page *page, const char *prefix, int n)
{
  lumo_error err;
  lumo_render_options opts;
  lumo_render_options_init(&opts, LUMO_API_VERSION);
  int width, height;
  if (lumo_page_render_size(page, &opts, &width, &height, &err) != LUMO_OK)
    return failed("size", &err);
  const size_t stride = (size_t)width * 3;
  unsigned char *rgb = malloc(stride * (size_t)height);
  if (!rgb) {
    fprintf(stderr, "progressive: out of memory\n");
    return 1;
  }
  opts.buffer_size = stride * (size_t)height;
  if (lumo_page_render(page, &opts, LUMO_PIXEL_RGB, rgb, stride, NULL, &err) != LUMO_OK) {
    free(rgb);
    return failed("rendering", &err);
  }
  char name[4096];
  snprintf(name, sizeof(name), "%s-%d.ppm", prefix, n);
  FILE *out = fopen(name, "wb");
  if (!out) {
    perror(name);
    free(rgb);
    return 1;
  }
  fprintf(out, "P6\n%d %d\n255\n", width, height);
  fwrite(rgb, 1, stride * (size_t)height, out);
  free(rgb);
  if (ferror(out) || fclose(out) != 0) {
    perror(name);
    return 1;
  }
  return 0;
}

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "Usage: progressive PAGE PREFIX\n");
    return 1;
  }
  FILE *in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  lumo_error err;
  lumo_stream *stream;
  if (lumo_stream_new(NULL, &stream, &err) != LUMO_OK)
    return failed("stream", &err);
  unsigned char piece[4096];
  size_t n;
  int seen = 0, files = 0, complete = 0;
  while (!complete && (n = fread(piece, 1, sizeof(piece), in)) > 0) {
    int layer_chunks;
    if (lumo_stream_feed(stream, piece, n, &err) != LUMO_OK ||
        lumo_stream_get_state(stream, &layer_chunks, &complete, &err) != LUMO_OK)
      return failed(argv[1], &err);
    /* A piece may bring several chunks: the page shows them all. */
    if (layer_chunks == seen)
      continue;
    seen = layer_chunks;
    lumo_page *page;
    if (lumo_stream_page(stream, &page, &err) != LUMO_OK)
      return failed("page", &err);
    const int status = write_page(page, argv[2], ++files);
    lumo_page_close(page);
    if (status)
      return status;
  }
  if (ferror(in)) {
    perror(argv[1]);
    return 1;
  }
  fclose(in);
  lumo_stream_close(stream);
  if (!complete) {
    fprintf(stderr, "progressive: %s: the page is cut short\n", argv[1]);
    return 1;
  }
  return 0;
}
