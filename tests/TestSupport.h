// Helpers that several unit tests share: the message of the GException a
// piece of test code throws, uniform random integers.
#ifndef LUMO_TESTSUPPORT_H
#define LUMO_TESTSUPPORT_H

#include <cstdint>
#include <random>
#include <string>

#include "../tools/Uniform.h"
#include "core/GException.h"

// Runs f and returns the message of the GException it throws, or
// "(no exception)" when it returns normally.
template <class F> std::string message_of(F f)
{
  try {
    f();
  } catch (const GException &e) {
    return e.get_message();
  }
  return "(no exception)";
}

#endif
