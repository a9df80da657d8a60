/* render PAGE OUT: decodes a Lumo page with the installed C API and writes it
   at full resolution as lumotopnm -1 does: PBM, PGM or PPM as its content
   asks. "-" as OUT is the standard output. */
#include <lumo/lumo.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failed(const char *what, const lumo_error *err)
{
  fprintf(stderr, "render: %s: %s (%s)\n", what, err->message, lumo_status_text(err->status));
  return 1;
}

int main(int argc, char **argv)
{
  if (argc != 3) {
    fprintf(stderr, "Usage: render PAGE OUT\n");
    return 1;
  }
  lumo_error err;
  lumo_page *page;
  if (lumo_page_open_file(argv[1], NULL, &page, &err) != LUMO_OK)
    return failed(argv[1], &err);

  lumo_render_options opts;
  lumo_render_options_init(&opts, LUMO_API_VERSION);
  opts.subsample = 1;
  int width, height;
  if (lumo_page_render_size(page, &opts, &width, &height, &err) != LUMO_OK)
    return failed("size", &err);
  const size_t stride = (size_t)width * 3;
  unsigned char *rgb = malloc(stride * (size_t)height);
  if (!rgb) {
    fprintf(stderr, "render: out of memory\n");
    return 1;
  }
  lumo_rendering r;
  if (lumo_page_render(page, &opts, LUMO_PIXEL_RGB, rgb, stride, &r, &err) != LUMO_OK)
    return failed("rendering", &err);
  lumo_page_close(page);

  FILE *out = strcmp(argv[2], "-") ? fopen(argv[2], "wb") : stdout;
  if (!out) {
    perror(argv[2]);
    return 1;
  }
  if (r.content == LUMO_CONTENT_COLOR) {
    fprintf(out, "P6\n%d %d\n255\n", width, height);
    fwrite(rgb, 1, stride * (size_t)height, out);
  } else if (r.content == LUMO_CONTENT_BILEVEL) {
    /* One bit per pixel, 1 for black, rows padded to whole bytes. */
    fprintf(out, "P4\n%d %d\n", width, height);
    for (int y = 0; y < height; y++) {
      const unsigned char *row = rgb + (size_t)y * stride;
      for (int x = 0; x < width; x += 8) {
        unsigned char bits = 0;
        for (int k = 0; k < 8 && x + k < width; k++)
          if (row[3 * (x + k)] < 128)
            bits |= (unsigned char)(0x80 >> k);
        fputc(bits, out);
      }
    }
  } else {
    /* The mask's own gray levels, 0 black. */
    const int maxval = r.gray_levels - 1;
    fprintf(out, "P5\n%d %d\n%d\n", width, height, maxval);
    for (size_t i = 0; i < (size_t)width * height; i++)
      fputc((rgb[3 * i] * maxval + 127) / 255, out);
  }
  free(rgb);
  if (fflush(out) != 0 || ferror(out) || (out != stdout && fclose(out) != 0)) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}
