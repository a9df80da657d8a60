// Reference-counted objects: the checks on destruction.
#include "GSmartPointer.h"

#include "GException.h"

// Both paths throw while ref_count is nonzero; destroy() tests it before delete, so the object is
// still whole.
GPEnabled::~GPEnabled() noexcept(false)
{
  if (ref_count)
    G_THROW("Suspicious destruction of referenced GPEnabled object");
}

void GPEnabled::destroy()
{
  if (ref_count)
    G_THROW("Suspicious destruction of referenced GPEnabled object");
  delete this;
}
