// The frame of each program's main: its temporary files removed on a fatal
// signal, and a GException reported as what it was executing, exit status 1.
#ifndef LUMO_PROGRAMS_MAIN_H
#define LUMO_PROGRAMS_MAIN_H

#include <cstdlib>

#include "core/GException.h"
#include "core/GOS.h"

inline int program_main(const char *executing, void (*run)(int, char **), int argc, char **argv)
{
  GOS::remove_temporaries_on_signals();
  try {
    run(argc, argv);
  } catch (GException &exc) {
    exc.report(executing);
    exit(1);
  }
  return 0;
}

#endif
