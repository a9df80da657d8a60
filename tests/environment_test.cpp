// What the programs read from their environment: the thread count and the
// decoding limits, which then name the variables in their messages.
#include "programs/environment.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

// Each case changes a process-wide variable and calls the reader again, so these tests hold only
// if the environment is read on every call. Variables are unset at the end, or later tests in the
// same process would see them.
TEST(ProgramEnvironment, ThreadCount) {
  struct Case {
    const char *value;
    // 0 stands for a refused or absent value: 256 is accepted, while 257 gives 0 rather than being
    // cut to 256.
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

TEST(ProgramEnvironment, LimitsOverrideZeroLiftsAndMessagesNameTheVariables) {
  setenv("LUMO_MAX_PIXELS", "1000", 1);
  setenv("LUMO_MAX_WAVELET_PIXELS", "0", 1);
  setenv("LUMO_MAX_WORK", "7", 1);
  DecodeLimits l = limits_from_environment();
  EXPECT_EQ(1000u, l.max_pixels);
  // Zero becomes the largest 64-bit value, which no 64-bit count can exceed.
  EXPECT_EQ(UINT64_MAX, l.max_wavelet_pixels);
  EXPECT_EQ(7u, l.work_per_byte);
  // 100 x 11 is 1100 pixels, just over the 1000 set above.
  EXPECT_EQ("Mask of 100 x 11 pixels is over the limit of 1000 pixels (set LUMO_MAX_PIXELS to "
            "raise it)",
            message_of([&] { l.check_pixels("Mask", 100, 11); }));
  EXPECT_STREQ("LUMO_MAX_WORK", l.work_setting());
  unsetenv("LUMO_MAX_PIXELS");
  unsetenv("LUMO_MAX_WAVELET_PIXELS");
  unsetenv("LUMO_MAX_WORK");
  EXPECT_EQ(DecodeLimits().max_pixels, limits_from_environment().max_pixels);
}

TEST(ProgramEnvironment, BadLimitsAreRefusedByName) {
  // strtoull alone would accept "-1", "+5" and " 5", the first as a huge number; the last value
  // does not fit 64 bits.
  for (const char *bad : {"x", "10k", "-1", "+5", " 5", "99999999999999999999999"}) {
    setenv("LUMO_MAX_WORK", bad, 1);
    EXPECT_EQ(std::string("LUMO_MAX_WORK must be a whole number of 0 or more (0: no limit), not \"") +
                  bad + "\"",
              message_of([] { limits_from_environment(); }));
  }
  unsetenv("LUMO_MAX_WORK");
}
