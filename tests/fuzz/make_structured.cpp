// Writes structured bilevel pictures as PBM files, for measuring the
// encoder and the decoder's limits on dense legitimate content:
//   make_structured KIND SEED WxH OUT.pbm    (KIND of structured_images.h)
//   make_structured diagonals PERIOD WxH OUT.pbm   (x + y = 0 mod PERIOD)
//   make_structured hatch IN.pbm OUT.pbm     (IN with a 1000 x 1000 square
//                                             of 45-degree lines 20 apart)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io/ByteStream.h"
#include "core/GException.h"
#include "structured_images.h"

namespace {

void save(GBitmap &bm, const char *path)
{
  StdioByteStream out(path, "wb");
  bm.save_pbm(out);
}

bool size_of(const char *s, int &w, int &h) { return sscanf(s, "%dx%d", &w, &h) == 2; }

} // namespace

int main(int argc, char **argv)
{
  try {
    int w = 0, h = 0;
    if (argc == 5 && !strcmp(argv[1], "diagonals") && size_of(argv[3], w, h)) {
      const int period = atoi(argv[2]);
      GBitmap bm(h, w);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
          bm[y][x] = (x + y) % period == 0;
      save(bm, argv[4]);
      return 0;
    }
    if (argc == 4 && !strcmp(argv[1], "hatch")) {
      StdioByteStream in(argv[2], "rb");
      GBitmap bm(in);
      for (int y = 0; y < 1000; y++)
        for (int x = 0; x < 1000; x++)
          if (y + 1200 < (int)bm.rows() && x + 800 < (int)bm.columns())
            bm[bm.rows() - 1 - (y + 1200)][x + 800] = (x + y) % 20 == 0;
      save(bm, argv[3]);
      return 0;
    }
    if (argc == 5 && size_of(argv[3], w, h)) {
      for (int k = 0; k < structured::KINDS; k++)
        if (!strcmp(argv[1], structured::kind_name(k))) {
          GP<GBitmap> bm = structured::picture(k, (uint32_t)atol(argv[2]), w, h);
          save(*bm, argv[4]);
          return 0;
        }
    }
  } catch (const GException &exc) {
    fprintf(stderr, "make_structured: %s\n", exc.get_message());
    return 1;
  }
  fprintf(stderr, "usage: make_structured KIND SEED WxH OUT.pbm | diagonals PERIOD WxH OUT.pbm | "
                  "hatch IN.pbm OUT.pbm\n");
  return 2;
}
