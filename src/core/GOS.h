// Operating-system services: a millisecond clock, the working directory and
// file-name helpers (expansion against a folder, base name, folder name),
// and the writing of a whole file in one step.
#ifndef LUMO_GOS_H
#define LUMO_GOS_H

#include <functional>

#include "core/GString.h"

class ByteStream;

class GOS {
public:
  // Millisecond counter; only differences are meaningful.
  static unsigned long ticks();
  static GString cwd(const char *dirname = 0);
  static GString expand_name(const char *fname, const char *from = 0);
  static GString basename(const char *fname, const char *suffix = 0);
  static GString dirname(const char *fname);

  // Writes the file name with write: into a temporary file in its folder,
  // renamed onto name once write has returned and the data is out, so that
  // a reader sees the old file or the whole new one, never a part. "-" (the
  // standard output) and an existing target that is not a regular file (a
  // device, a pipe) are written directly. When anything throws, the
  // temporary file is removed and name is left as it was; a temporary file
  // that cannot be made throws "Cannot open '%s': %s" for name, except that
  // an existing file one may write in a folder one may not is written in place.
  static void write_file(const char *name, const std::function<void(ByteStream &)> &write);
};

#endif
