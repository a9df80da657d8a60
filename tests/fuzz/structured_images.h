// Structured bilevel pictures of the kinds that demand the most of the mask
// coder for their pixels: hatching, rules at any angle, ordered and
// diffused dithers, halftone screens and lines of text-like glyphs; each
// made from a kind and a seed, the same on every call.
#ifndef LUMO_STRUCTURED_IMAGES_H
#define LUMO_STRUCTURED_IMAGES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/GBitmap.h"
#include "image/GPixmap.h"

namespace structured {

enum Kind { HATCHING, RULES, ORDERED_DITHER, DIFFUSED_DITHER, HALFTONE, TEXT, KINDS };

inline const char *kind_name(int kind)
{
  static const char *const names[] = {"hatching", "rules",    "ordered_dither",
                                      "diffused_dither", "halftone", "text"};
  return kind >= 0 && kind < KINDS ? names[kind] : "?";
}

// A smooth gray from 0 (white) to 1 (black) over the picture.
inline double gray_at(int x, int y, int w, int h, uint32_t seed)
{
  const double fx = (seed % 7 + 1) * 3.14159 / std::max(1, w);
  const double fy = (seed % 5 + 1) * 3.14159 / std::max(1, h);
  return 0.5 + 0.45 * std::sin(x * fx + 0.7 * (seed % 3)) * std::cos(y * fy);
}

// Black pixels are 1, in a bitmap of two gray levels.
inline GP<GBitmap> picture(int kind, uint32_t seed, int w, int h)
{
  GP<GBitmap> bm = new GBitmap(h, w);
  std::mt19937 rng(seed);
  auto set = [&](int x, int y) {
    if (x >= 0 && y >= 0 && x < w && y < h)
      (*bm)[y][x] = 1;
  };
  switch (kind) {
  case HATCHING: {
    // One or two families of lines a x + b y = c (mod spacing), of any of
    // the small integer slopes, one to three pixels wide.
    const int slopes[][2] = {{1, 1}, {1, -1}, {1, 2}, {2, 1}, {1, 3}, {3, -1}, {0, 1}, {1, 0}};
    const int families = 1 + rng() % 2;
    for (int f = 0; f < families; f++) {
      const int *ab = slopes[rng() % 8];
      const int spacing = 2 + rng() % 23, width = 1 + rng() % std::min(3, spacing - 1);
      for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
          const int v = ((ab[0] * x + ab[1] * y) % spacing + spacing) % spacing;
          if (v < width)
            set(x, y);
        }
    }
    break;
  }
  case RULES: {
    // Parallel rules at an angle anywhere in the half turn, thin or thick.
    const double angle = (rng() % 3600) * 3.14159265 / 3600;
    const double spacing = 3 + rng() % 40, width = 0.5 + (rng() % 30) / 10.0;
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const double d = std::fmod(std::fabs(x * s - y * c), spacing);
        if (d < width)
          set(x, y);
      }
    break;
  }
  case ORDERED_DITHER: {
    int bayer[8][8];
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        int v = 0;
        for (int bit = 0; bit < 3; bit++) {
          const int xb = (x >> bit) & 1, yb = (y >> bit) & 1;
          v |= ((xb ^ yb) << (5 - 2 * bit)) | (yb << (4 - 2 * bit));
        }
        bayer[y][x] = v;
      }
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        if (gray_at(x, y, w, h, seed) * 64 > bayer[y & 7][x & 7] + 0.5)
          set(x, y);
    break;
  }
  case DIFFUSED_DITHER: {
    std::vector<double> err((size_t)(w + 2) * 2, 0.0);
    for (int y = 0; y < h; y++) {
      double *cur = &err[(size_t)(y & 1) * (w + 2) + 1];
      double *next = &err[(size_t)((y + 1) & 1) * (w + 2) + 1];
      std::fill(next - 1, next + w + 1, 0.0);
      for (int x = 0; x < w; x++) {
        const double v = gray_at(x, y, w, h, seed) + cur[x];
        const double out = v > 0.5 ? 1.0 : 0.0;
        if (out > 0)
          set(x, y);
        const double e = v - out;
        cur[x + 1] += e * 7 / 16;
        next[x - 1] += e * 3 / 16;
        next[x] += e * 5 / 16;
        next[x + 1] += e * 1 / 16;
      }
    }
    break;
  }
  case HALFTONE: {
    // Round dots on a screen turned by an angle, their size the gray.
    const double angle = (rng() % 90) * 3.14159265 / 180;
    const double period = 4 + rng() % 9;
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const double u = x * c + y * s, v = -x * s + y * c;
        const double du = u / period - std::floor(u / period) - 0.5;
        const double dv = v / period - std::floor(v / period) - 0.5;
        if (du * du + dv * dv < gray_at(x, y, w, h, seed) * 0.5)
          set(x, y);
      }
    break;
  }
  default: {
    // Lines of words from an alphabet of blotted glyphs, at one size.
    const int size = 10 + rng() % 30;
    std::vector<std::vector<std::pair<int, int>>> glyphs(26);
    for (auto &g : glyphs) {
      const int strokes = 1 + rng() % 3;
      for (int k = 0; k < strokes; k++) {
        double x0 = rng() % size * 0.6, y0 = rng() % size;
        const double x1 = rng() % size * 0.6, y1 = rng() % size;
        for (int t = 0; t <= 2 * size; t++) {
          const double f = t / (2.0 * size);
          const int px = (int)(x0 + (x1 - x0) * f), py = (int)(y0 + (y1 - y0) * f);
          for (int d = 0; d < 1 + size / 12; d++)
            g.push_back({px + d, py});
        }
      }
    }
    for (int top = h - size - 4; top >= 0; top -= size + size / 2) {
      int x = 8;
      while (x + size < w) {
        const int letters = 1 + rng() % 9;
        for (int l = 0; l < letters && x + size < w; l++) {
          for (const auto &p : glyphs[rng() % 26])
            set(x + p.first, top + p.second);
          x += size * 2 / 3 + 1;
        }
        x += size / 2;
      }
    }
    break;
  }
  }
  return bm;
}

// A color picture of the same pattern: inks of a few colors over a
// background of soft color, for the compound coder.
inline GP<GPixmap> color_picture(const GBitmap &pattern, uint32_t seed)
{
  const int w = pattern.columns(), h = pattern.rows();
  GP<GPixmap> pm = new GPixmap(h, w);
  const GColor inks[] = {{20, 20, 20}, {30, 40, 160}, {150, 20, 30}};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      GColor &p = (*pm)[y][x];
      if (pattern[y][x]) {
        p = inks[(x / 64 + y / 64 + seed) % 3];
      } else {
        p.r = (unsigned char)(200 + (x * 40) / std::max(1, w));
        p.g = (unsigned char)(210 + (y * 30) / std::max(1, h));
        p.b = (unsigned char)(230 - (seed % 20));
      }
    }
  return pm;
}

} // namespace structured

#endif
