// The C interface: page objects over LumoImage, rendering into caller
// buffers, encoding through PageEncoder; no exception crosses it.
#include "lumo/lumo.h"

const char *lumo_version(void)
{
  return LUMO_VERSION_STRING;
}
