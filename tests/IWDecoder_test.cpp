// Tests of slice decoding: the decoder against a plain decoding written
// straight from the slice rules.
#include "codec/IWImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "io/IFFByteStream.h"
#include "IWTestSupport.h"
#include "TestSupport.h"

namespace {

// Both decoders read the same bytes through coders of their own and must agree slice by slice on
// the exception text, then on coefficients, allocated buckets and pool chunks. Even rounds decode
// streams the encoder wrote, odd rounds random bytes.
TEST(IWCodec, DecoderMatchesPlainTranscription)
{
  std::mt19937 rng(77);
  for (int round = 0; round < 12; round++) {
    const int w = 1 + int(rng() % 90), h = 1 + int(rng() % 90);
    std::vector<unsigned char> data;
    if (round % 2) {
      // Random bytes, some biased toward 0 or 1 bits.
      data.resize(200 + rng() % 3000);
      // ANDing two random bytes leaves a bit set one time in four, ORing them three times in four,
      // so odd rounds alternate between the two biases.
      for (auto &b : data)
        b = (unsigned char)(round % 4 == 1 ? rng() & rng() : rng() | rng());
    } else {
      _IWMap src(w, h);
      fill_random(src, round, 20000);
      _IWCodec enc(src, 1);
      MemoryByteStream mbs;
      {
        ZPCodec zp(mbs, 1);
        // The loop needs no body: a zero return ends the schedule. The coder's scope closes before
        // bytes_of reads the stream, so anything its destructor writes is included.
        while (enc.code_slice(zp)) {
        }
      }
      data = bytes_of(mbs);
    }
    _IWMap map(w, h);
    _IWCodec dec(map, 0);
    PlainSliceDecoder plain(map.nblocks);
    StaticByteStream s1(data.data(), data.size()), s2(data.data(), data.size());
    ZPCodec zp1(s1, 0), zp2(s2, 0);
    for (int n = 0; n < 210; n++) {
      const std::string e1 = message_of([&] { dec.code_slice(zp1); });
      const std::string e2 = message_of([&] { plain.slice(zp2); });
      ASSERT_EQ(e1, e2) << "round " << round << " slice " << n;
      // The full comparison runs every seventh slice, and after an exception, since the loop then
      // ends.
      if (n % 7 == 0 || e1 != "(no exception)") {
        for (int k = 0; k < map.nblocks; k++)
          for (int b = 0; b < 64; b++) {
            const short *p = map.blocks[k].bucket(b);
            // A missing bucket reads as zeros below, so allocation is compared separately.
            ASSERT_EQ(p != 0, plain.bucket_alloc[64 * k + b] != 0) << round << " " << n;
            for (int i = 0; i < 16; i++)
              ASSERT_EQ(p ? p[i] : 0, plain.coef[1024 * k + 16 * b + i])
                  << "round " << round << " slice " << n << " coefficient " << 16 * b + i;
          }
        ASSERT_EQ(map.get_pool_chunks(), plain.chunks);
      }
      if (e1 != "(no exception)")
        break;
    }
    EXPECT_EQ(dec.plane, plain.plane);
  }
}

} // namespace
