// What the programs take from their environment and hand to the library,
// which reads none.
#ifndef LUMO_PROGRAMS_ENVIRONMENT_H
#define LUMO_PROGRAMS_ENVIRONMENT_H

#include <cstdlib>

// LUMO_THREADS when it is a number from 1 to 256, else 0 (as many threads
// as the process may run).
inline int threads_from_environment()
{
  const char *env = std::getenv("LUMO_THREADS");
  if (!env || !*env)
    return 0;
  char *end = 0;
  const long v = std::strtol(env, &end, 10);
  return *end == 0 && v >= 1 && v <= 256 ? (int)v : 0;
}

#endif
