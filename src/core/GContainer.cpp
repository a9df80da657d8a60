// Out-of-line failure paths of the array template, kept apart so that the
// inline subscript stays small.
#include "core/GContainer.h"

void garray_subscript_error()
{
  G_THROW("Illegal GArray subscript");
}

void garray_bounds_error()
{
  G_THROW("Invalid low and high bounds in GArray resize");
}
