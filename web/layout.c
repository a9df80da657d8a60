/* Where the worker finds the fields of the C API's structs in this build:
   the structs grow with each version of the interface, so the offsets are
   the compiler's, never written out by hand. */
#include <stddef.h>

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
