// Decoding limits: the environment variables and the limit messages.
#include "core/DecodeLimits.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/GException.h"
#include "TestSupport.h"

TEST(DecodeLimits, EnvironmentOverridesAndZeroLifts) {
  setenv("LUMO_MAX_PIXELS", "1000", 1);
  setenv("LUMO_MAX_WAVELET_PIXELS", "0", 1);
  setenv("LUMO_MAX_WORK", "7", 1);
  DecodeLimits l = DecodeLimits::from_environment();
  EXPECT_EQ(1000u, l.max_pixels);
  EXPECT_EQ(UINT64_MAX, l.max_wavelet_pixels);
  EXPECT_EQ(7u, l.work_per_byte);
  unsetenv("LUMO_MAX_PIXELS");
  unsetenv("LUMO_MAX_WAVELET_PIXELS");
  unsetenv("LUMO_MAX_WORK");
  DecodeLimits d = DecodeLimits::from_environment();
  EXPECT_EQ(DecodeLimits().max_pixels, d.max_pixels);
}

TEST(DecodeLimits, BadValuesAreRefusedByName) {
  for (const char *bad : {"x", "10k", "-1", "+5", " 5", "99999999999999999999999"}) {
    setenv("LUMO_MAX_PIXELS", bad, 1);
    std::string m = message_of([] { DecodeLimits::from_environment(); });
    EXPECT_NE(std::string::npos, m.find("LUMO_MAX_PIXELS")) << bad << ": " << m;
  }
  unsetenv("LUMO_MAX_PIXELS");
}

TEST(DecodeLimits, MessagesNameTheLimitAndTheVariable) {
  DecodeLimits l;
  l.max_pixels = 100;
  l.max_wavelet_pixels = 50;
  EXPECT_NO_THROW(l.check_pixels("Mask", 10, 10));
  EXPECT_NO_THROW(l.check_wavelet_pixels("Background", 5, 10));
  EXPECT_EQ("Mask of 11 x 10 pixels is over the limit of 100 pixels (set LUMO_MAX_PIXELS to raise it)",
            message_of([&] { l.check_pixels("Mask", 11, 10); }));
  EXPECT_EQ("Background of 65535 x 65535 pixels is over the limit of 50 pixels (set "
            "LUMO_MAX_WAVELET_PIXELS to raise it)",
            message_of([&] { l.check_wavelet_pixels("Background", 65535, 65535); }));
  // Callers of the C interface set fields of its options, not variables.
  l.named_as_options = true;
  EXPECT_EQ("Mask of 11 x 10 pixels is over the limit of 100 pixels (set max_pixels in the decode "
            "options to raise it)",
            message_of([&] { l.check_pixels("Mask", 11, 10); }));
  EXPECT_EQ("Background of 65535 x 65535 pixels is over the limit of 50 pixels (set "
            "max_wavelet_pixels in the decode options to raise it)",
            message_of([&] { l.check_wavelet_pixels("Background", 65535, 65535); }));
  EXPECT_STREQ(l.work_setting(), "work_per_byte in the decode options");
}
