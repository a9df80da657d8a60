/* What the worker needs beside the C API: where the fields of its structs
   are in this build (they grow with each version of the interface, so the
   offsets are the compiler's, never written out by hand), and RGB pixels
   spread to RGBA for a canvas when the library cannot write RGBA itself. */
#include <stddef.h>
#include <stdint.h>

#include "lumo/lumo.h"

#define FIELD(type, name) (int)offsetof(type, name)

static const int layout[] = {
  LUMO_API_VERSION,
  (int)sizeof(lumo_decode_options), FIELD(lumo_decode_options, threads),
  (int)sizeof(lumo_render_options), FIELD(lumo_render_options, layer),
  FIELD(lumo_render_options, scaling), FIELD(lumo_render_options, subsample),
  FIELD(lumo_render_options, width), FIELD(lumo_render_options, height),
  FIELD(lumo_render_options, segment), FIELD(lumo_render_options, segment_x),
  FIELD(lumo_render_options, segment_y), FIELD(lumo_render_options, segment_width),
  FIELD(lumo_render_options, segment_height), FIELD(lumo_render_options, buffer_size),
  FIELD(lumo_render_options, threads),
  (int)sizeof(lumo_page_info), FIELD(lumo_page_info, width), FIELD(lumo_page_info, height),
  FIELD(lumo_page_info, dpi), FIELD(lumo_page_info, gamma), FIELD(lumo_page_info, version),
  FIELD(lumo_page_info, kind), FIELD(lumo_page_info, layers), FIELD(lumo_page_info, color),
  (int)sizeof(lumo_rendering), FIELD(lumo_rendering, width), FIELD(lumo_rendering, height),
  FIELD(lumo_rendering, content), FIELD(lumo_rendering, gray_levels),
  FIELD(lumo_error, message),
};

/* The table above, in the order lumo-worker.js names it. */
const int *lumo_web_layout(void) { return layout; }

/* Spreads n RGB pixels at p to RGBA (alpha 255) in place: p holds 4 n
   bytes. Back to front, so that no pixel is overwritten before it moves. */
void lumo_web_rgb_to_rgba(uint8_t *p, size_t n)
{
  for (size_t i = n; i-- > 0;) {
    const uint8_t r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
    p[4 * i] = r;
    p[4 * i + 1] = g;
    p[4 * i + 2] = b;
    p[4 * i + 3] = 255;
  }
}
