// Reference-counted objects: the checks that an object still held by a smart
// pointer is never destroyed.
#include "core/GSmartPointer.h"

#include <exception>

#include "core/GException.h"

GPEnabled::~GPEnabled() noexcept(false)
{
  // While another exception unwinds the stack, a second one would end the
  // process; the first one is the failure worth reporting.
  if (ref_count && !std::uncaught_exceptions())
    G_THROW("Suspicious destruction of referenced GPEnabled object");
}

void GPEnabled::destroy()
{
  if (ref_count)
    G_THROW("Suspicious destruction of referenced GPEnabled object");
  delete this;
}
