// photo_scene: writes a landscape picture that looks like a photograph
// (sky with clouds, hazy mountains, a lake, a grassy slope, sensor grain) as
// a PPM file, for the speed benchmark: coder speed depends on content, and
// noise or flat color would measure the wrong thing.
// Usage: photo_scene WIDTH HEIGHT OUT.ppm [SEED]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

uint32_t seed = 1;

uint32_t hash(int x, int y)
{
  uint32_t h = (uint32_t)x * 374761393u + (uint32_t)y * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

float lattice(int x, int y) { return (hash(x, y) & 0xffffff) / float(0xffffff); }

// Smooth value noise in [0, 1].
float noise(float x, float y)
{
  const int ix = (int)std::floor(x), iy = (int)std::floor(y);
  float fx = x - ix, fy = y - iy;
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  const float a = lattice(ix, iy), b = lattice(ix + 1, iy);
  const float c = lattice(ix, iy + 1), d = lattice(ix + 1, iy + 1);
  return a + (b - a) * fx + (c - a) * fy + (a - b - c + d) * fx * fy;
}

// Fractal sum of octaves: the 1/f spectrum of natural scenes.
float fbm(float x, float y, int octaves, float gain = 0.5f)
{
  float sum = 0, amp = 0.5f, norm = 0;
  for (int i = 0; i < octaves; i++) {
    sum += amp * noise(x, y);
    norm += amp;
    x = x * 2.03f + 17.1f;
    y = y * 2.01f + 3.7f;
    amp *= gain;
  }
  return sum / norm;
}

float mix(float a, float b, float t) { return a + (b - a) * t; }
float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

struct RGB {
  float r, g, b;
};

RGB mix(RGB a, RGB b, float t) { return {mix(a.r, b.r, t), mix(a.g, b.g, t), mix(a.b, b.b, t)}; }

} // namespace

int main(int argc, char **argv)
{
  if (argc < 4) {
    fprintf(stderr, "Usage: photo_scene WIDTH HEIGHT OUT.ppm [SEED]\n");
    return 1;
  }
  const int w = atoi(argv[1]), h = atoi(argv[2]);
  if (argc > 4)
    seed = (uint32_t)atoi(argv[4]);
  if (w < 1 || h < 1)
    return 1;
  const float s = 1000.0f / w; // feature scale independent of the size
  const float horizon = 0.52f * h;
  // Mountain ridges and the top of the near slope, per column.
  std::vector<float> far_ridge(w), near_ridge(w);
  for (int x = 0; x < w; x++) {
    far_ridge[x] = horizon - (0.10f + 0.22f * fbm(x * s / 300.0f, 5.0f, 9, 0.55f)) * h;
    near_ridge[x] = horizon - (0.02f + 0.08f * fbm(x * s / 180.0f, 11.0f, 8)) * h;
  }
  std::vector<unsigned char> row(3 * (size_t)w);
  FILE *out = fopen(argv[3], "wb");
  if (!out)
    return 1;
  fprintf(out, "P6\n%d %d\n255\n", w, h);
  const float lake_top = horizon, lake_bottom = 0.68f * h;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const float u = x * s, v = y * s;
      RGB c;
      // Reflections in the lake look up at the mirrored point.
      float yy = (float)y;
      const bool lake = y >= lake_top && y < lake_bottom + 0.04f * h * fbm(u / 400.0f, 2.0f, 4);
      if (lake)
        yy = 2 * lake_top - y + 6.0f * (fbm(u / 3.0f, v / 0.7f, 3) - 0.5f) * (y - lake_top) / h * 40;
      const float vv = yy * s;
      if (yy < far_ridge[x]) {
        // Sky: deep blue above, pale at the horizon, with clouds.
        const float t = clamp01(yy / horizon);
        c = mix(RGB{40, 90, 170}, RGB{190, 210, 230}, t * t);
        float cloud = fbm(u / 250.0f, vv / 110.0f, 8);
        cloud = clamp01((cloud - 0.48f) * 3.0f);
        const float shade = fbm(u / 60.0f + 9, vv / 40.0f, 6);
        c = mix(c, mix(RGB{150, 155, 165}, RGB{250, 250, 250}, shade), cloud);
      } else if (yy < near_ridge[x]) {
        // Far mountains: rock and snow behind haze.
        const float rock = fbm(u / 25.0f, vv / 12.0f, 8, 0.6f);
        const float snow = clamp01((far_ridge[x] + 0.03f * h - yy) / (0.03f * h) + 2 * rock - 1.4f);
        c = mix(RGB{60, 62, 72}, RGB{135, 120, 105}, rock);
        c = mix(c, RGB{235, 238, 245}, snow);
        const float haze = 0.15f + 0.35f * clamp01((yy - far_ridge[x]) / (0.2f * h));
        c = mix(c, RGB{175, 195, 215}, haze);
      } else {
        // The slope: grass and earth, coarser and darker towards the viewer.
        const float depth = clamp01((yy - horizon) / (h - horizon));
        const float f = 1.0f + 6.0f * depth;
        const float grass = fbm(u / (1.2f * f), vv / (0.5f * f), 7, 0.7f);
        const float patch = fbm(u / 90.0f, vv / 50.0f, 5);
        c = mix(RGB{60, 95, 35}, RGB{140, 160, 60}, grass);
        c = mix(c, RGB{110, 85, 55}, clamp01((patch - 0.55f) * 4.0f));
        const float light = 0.65f + 0.5f * fbm(u / 40.0f, vv / 25.0f, 4);
        c = {c.r * light, c.g * light, c.b * light};
        if (yy < horizon) {
          // A forest on the far shore: dark crowns with lit edges.
          const float crowns = fbm(u / 2.5f, vv / 7.0f, 6, 0.65f);
          c = mix(RGB{20, 40, 22}, RGB{95, 130, 60}, clamp01((crowns - 0.35f) * 2.5f));
        } else {
          // Flowers in the meadow: small bright cells, larger towards the viewer.
          const float cell = 3.0f + 10.0f * depth;
          const int cx = (int)(x / cell), cy = (int)(y / cell);
          const uint32_t r = hash(cx + 31337, cy);
          if ((r & 31) == 0) {
            const float dx = x / cell - cx - 0.5f, dy = y / cell - cy - 0.5f;
            if (dx * dx + dy * dy < 0.16f)
              c = (r & 64) ? RGB{240, 230, 90} : ((r & 128) ? RGB{245, 245, 240} : RGB{200, 60, 110});
          }
        }
      }
      if (lake)
        c = mix(RGB{c.r * 0.75f, c.g * 0.8f, c.b * 0.85f}, RGB{30, 50, 60}, 0.15f);
      // Sensor grain.
      const float grain = ((hash(x + 7919, y) & 0xff) + (hash(x, y + 104729) & 0xff) - 255.0f) / 30.0f;
      row[3 * x] = (unsigned char)std::lround(std::min(255.0f, std::max(0.0f, c.r + grain)));
      row[3 * x + 1] = (unsigned char)std::lround(std::min(255.0f, std::max(0.0f, c.g + grain)));
      row[3 * x + 2] = (unsigned char)std::lround(std::min(255.0f, std::max(0.0f, c.b + grain)));
    }
    fwrite(row.data(), 1, row.size(), out);
  }
  return fclose(out) == 0 ? 0 : 1;
}
