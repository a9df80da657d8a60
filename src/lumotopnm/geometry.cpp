// Parsing of the WxH+X+Y geometry arguments of -size and -segment into
// rectangles, with every malformed form refused.
#include "lumotopnm.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/GException.h"

namespace {

// strtol that also refuses values an int cannot hold.
bool read_int(char *s, char **end, long &value)
{
  errno = 0;
  value = strtol(s, end, 10);
  return errno != ERANGE && value >= INT_MIN && value <= INT_MAX;
}

[[noreturn]] void syntax_error()
{
  G_THROW("Syntax error in geometry specification");
}

} // namespace

void geometry(char *spec, GRect &rect)
{
  rect.xmin = rect.ymin = 0;
  char *s = spec;
  long w, h, x = 0, y = 0;
  if (!read_int(s, &s, w) || w <= 0)
    syntax_error();
  if (*s++ != 'x')
    syntax_error();
  if (!read_int(s, &s, h) || h <= 0)
    syntax_error();
  if (*s) {
    if (*s != '+' && *s != '-')
      syntax_error();
    if (!read_int(s, &s, x))
      syntax_error();
    if (*s) {
      if (!read_int(s, &s, y) || *s)
        syntax_error();
    }
  }
  // The far corners must be representable too.
  if (x + w > INT_MAX || y + h > INT_MAX)
    syntax_error();
  rect.xmin = int(x);
  rect.ymin = int(y);
  rect.xmax = int(x + w);
  rect.ymax = int(y + h);
}
