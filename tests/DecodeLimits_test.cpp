// Decoding limits: the limit messages and what they tell the reader to set.
#include "core/DecodeLimits.h"

#include <string>

#include <gtest/gtest.h>

#include "core/GException.h"
#include "TestSupport.h"

TEST(DecodeLimits, MessagesNameTheLimitAndWhatRaisesIt) {
  DecodeLimits l;
  l.max_pixels = 100;
  l.max_wavelet_pixels = 50;
  EXPECT_NO_THROW(l.check_pixels("Mask", 10, 10));
  EXPECT_NO_THROW(l.check_wavelet_pixels("Background", 5, 10));
  EXPECT_EQ("Mask of 11 x 10 pixels is over the limit of 100 pixels (set max_pixels to raise it)",
            message_of([&] { l.check_pixels("Mask", 11, 10); }));
  EXPECT_EQ("Background of 65535 x 65535 pixels is over the limit of 50 pixels (set "
            "max_wavelet_pixels to raise it)",
            message_of([&] { l.check_wavelet_pixels("Background", 65535, 65535); }));
  l.max_pixels_name = "LUMO_MAX_PIXELS";
  EXPECT_EQ("Mask of 11 x 10 pixels is over the limit of 100 pixels (set LUMO_MAX_PIXELS to raise it)",
            message_of([&] { l.check_pixels("Mask", 11, 10); }));
}
