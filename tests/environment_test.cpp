// What the programs read from their environment.
#include "programs/environment.h"

#include <cstdlib>

#include <gtest/gtest.h>

TEST(ProgramEnvironment, ThreadCount) {
  struct Case {
    const char *value;
    int threads;
  } cases[] = {{"1", 1}, {"12", 12}, {"256", 256}, {"0", 0},
               {"257", 0}, {"4x", 0}, {"", 0},      {"-2", 0}};
  for (const Case &c : cases) {
    setenv("LUMO_THREADS", c.value, 1);
    EXPECT_EQ(c.threads, threads_from_environment()) << c.value;
  }
  unsetenv("LUMO_THREADS");
  EXPECT_EQ(0, threads_from_environment());
}
