// Operating-system services: a millisecond clock, the working directory and
// file-name helpers (expansion against a folder, base name, folder name).
#ifndef LUMO_GOS_H
#define LUMO_GOS_H

#include "GString.h"

class GOS {
public:
  // Millisecond counter; only differences are meaningful.
  static unsigned long ticks();
  static GString cwd(const char *dirname = 0);
  static GString expand_name(const char *fname, const char *from = 0);
  static GString basename(const char *fname, const char *suffix = 0);
  static GString dirname(const char *fname);
};

#endif
