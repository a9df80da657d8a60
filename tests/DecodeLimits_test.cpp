// Decoding limits: the limit messages and the setting they name.
#include "core/DecodeLimits.h"

#include <string>

#include <gtest/gtest.h>

#include "core/GException.h"
#include "TestSupport.h"

// A size is refused when width times height is above the limit: 10 x 10 = 100 equals max_pixels
// and passes, 11 x 10 = 110 does not. The 65535 x 65535 case has the product 4294836225, which as
// a signed 32-bit number would be -131071 and would slip under a limit of 50.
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
  // With named_as_options set, the sizes and limits give the same refusals as above, and just the
  // setting named in the parentheses changes.
  EXPECT_EQ("Mask of 11 x 10 pixels is over the limit of 100 pixels (set max_pixels in the decode "
            "options to raise it)",
            message_of([&] { l.check_pixels("Mask", 11, 10); }));
  EXPECT_EQ("Background of 65535 x 65535 pixels is over the limit of 50 pixels (set "
            "max_wavelet_pixels in the decode options to raise it)",
            message_of([&] { l.check_wavelet_pixels("Background", 65535, 65535); }));
  EXPECT_STREQ(l.work_setting(), "work_per_byte in the decode options");
}
