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

  // Writes the file name with write: into a file of its folder that is
  // linked in, or renamed onto name, once write has returned and the data
  // is out, so that a reader sees the old file or the whole new one, never
  // a part. Where the file system has unnamed files the data goes into one,
  // so that nothing is left behind however the process ends; elsewhere into
  // a hidden temporary file. "-" (the standard output) and an existing
  // target that is not a regular file (a device, a pipe) are written
  // directly. When anything throws, name is left as it was and nothing
  // else remains. A target the caller may not write is refused ("Cannot
  // open '%s': %s"), as is one whose folder cannot take a temporary file
  // (the message names the folder); a new file that cannot be made throws
  // "Cannot open '%s': %s". A new file's permissions are those the
  // process's mask makes of 0666; a replaced one keeps its own, less the
  // set-user-ID and set-group-ID bits. No process-wide state is changed.
  static void write_file(const char *name, const std::function<void(ByteStream &)> &write);

  // For programs: SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the temporary
  // files write_file is writing, then end the process as the signal would.
  // Signals the process ignores stay ignored. Installs process-wide
  // handlers, so the library never calls it.
  static void remove_temporaries_on_signals();
  // Whether write_file may use unnamed files (on by default); off, it takes
  // the way of the file systems without them (for tests).
  static void use_unnamed_files(bool use);
};

#endif
