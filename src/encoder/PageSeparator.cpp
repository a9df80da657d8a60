// Page analysis of scanned pages: ink told from paper against a local
// background estimate, pictures and halftones kept out of the mask, and the
// three layers of a compound page made from the result. The stages run in
// order over one Analysis (see SeparationStages.h).
#include "encoder/PageSeparator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "encoder/SeparationStages.h"
#include "core/ThreadPool.h"

namespace separation {

namespace {

// The cells compared with a pixel's own background cell.
struct Offset {
  int dx, dy;
};
const Offset offsets[] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1},
                          {-2, 0},  {2, 0},  {0, -2}, {0, 2},  {-3, 0}, {3, 0}, {0, -3}, {0, 3},
                          {-4, 0},  {4, 0},  {0, -4}, {0, 4},  {-2, -2}, {2, 2}, {-2, 2}, {2, -2}};

// Whether p lies in the box spanned by a and b, widened by tol.
inline bool between(const GColor &p, const GColor &a, const GColor &b, int tol)
{
  return p.r >= std::min(a.r, b.r) - tol && p.r <= std::max(a.r, b.r) + tol &&
         p.g >= std::min(a.g, b.g) - tol && p.g <= std::max(a.g, b.g) + tol &&
         p.b >= std::min(a.b, b.b) - tol && p.b <= std::max(a.b, b.b) + tol;
}

// Maximum over windows of (2r+1)^2 cells.
void max_filter(Grid<int> &g, int r)
{
  Grid<int> t = g;
  for (int y = 0; y < g.h; y++)
    for (int x = 0; x < g.w; x++) {
      int m = 0;
      for (int k = std::max(0, x - r); k <= std::min(g.w - 1, x + r); k++)
        m = std::max(m, g.at(k, y));
      t.at(x, y) = m;
    }
  for (int y = 0; y < g.h; y++)
    for (int x = 0; x < g.w; x++) {
      int m = 0;
      for (int k = std::max(0, y - r); k <= std::min(g.h - 1, y + r); k++)
        m = std::max(m, t.at(x, k));
      g.at(x, y) = m;
    }
}

// The mask grown by r pixels each way (a square), as 0/1 bytes.
GP<GBitmap> grow(const GBitmap &mask, int r)
{
  const int w = mask.columns(), h = mask.rows();
  GBitmap rows(h, w);
  ThreadPool &pool = ThreadPool::shared();
  // Along the rows, rows in bands; then along the columns, columns in bands.
  pool.parallel_for(h, std::max(1, (1 << 16) / std::max(1, w)), [&](int y0, int y1) {
    for (int y = y0; y < y1; y++) {
      const unsigned char *in = mask[y];
      unsigned char *out = rows[y];
      int last = -1000000; // last ink column seen
      for (int x = 0; x < w + r; x++) {
        if (x < w && in[x])
          last = x;
        if (x - r >= 0 && x - r < w && x - last <= 2 * r)
          out[x - r] = 1;
      }
    }
  });
  GP<GBitmap> out = new GBitmap(h, w);
  pool.parallel_for(w, 256, [&](int x0, int x1) {
    std::vector<int> last(x1 - x0, -1000000);
    for (int y = 0; y < h + r; y++) {
      if (y < h) {
        const unsigned char *in = rows[y];
        for (int x = x0; x < x1; x++)
          if (in[x])
            last[x - x0] = y;
      }
      const int oy = y - r;
      if (oy < 0 || oy >= h)
        continue;
      unsigned char *o = (*out)[oy];
      for (int x = x0; x < x1; x++)
        o[x] = y - last[x - x0] <= 2 * r;
    }
  });
  return out;
}

// Pixels under the halo but not under the mask, in the cells of line art:
// what reduce_unhidden takes where the halo hides a whole cell.
struct Gaps {
  const GBitmap *mask;
  const std::vector<char> &art;
  int cs, cw;
};

// Rows [sy0, sy1) of reduce_unhidden (its sizes in locals of their own).
void reduce_rows(const GPixmap &img, const GBitmap &hide, const Gaps *gaps, int red, GPixmap &out,
                 GBitmap &hidden, int sy0, int sy1)
{
  const int w = img.columns(), h = img.rows(), sw = out.columns();
  std::vector<long> sum(3 * (size_t)sw), gap(3 * (size_t)sw);
  std::vector<int> count(sw), gap_count(sw);
  for (int sy = sy0; sy < sy1; sy++) {
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(count.begin(), count.end(), 0);
    std::fill(gap.begin(), gap.end(), 0);
    std::fill(gap_count.begin(), gap_count.end(), 0);
    for (int y = sy * red; y < std::min(h, sy * red + red); y++) {
      const GColor *row = img[y];
      const unsigned char *m = hide[y];
      const unsigned char *ink = gaps ? (*gaps->mask)[y] : 0;
      const char *art = gaps ? &gaps->art[(size_t)(y / gaps->cs) * gaps->cw] : 0;
      for (int sx = 0, x0 = 0; x0 < w; sx++, x0 += red)
        for (int x = x0; x < std::min(w, x0 + red); x++)
          if (!m[x]) {
            sum[3 * sx] += row[x].b;
            sum[3 * sx + 1] += row[x].g;
            sum[3 * sx + 2] += row[x].r;
            count[sx]++;
          } else if (ink && !ink[x] && art[x / gaps->cs]) {
            gap[3 * sx] += row[x].b;
            gap[3 * sx + 1] += row[x].g;
            gap[3 * sx + 2] += row[x].r;
            gap_count[sx]++;
          }
    }
    GColor *o = out[sy];
    unsigned char *hrow = hidden[sy];
    for (int sx = 0; sx < sw; sx++) {
      int n = count[sx];
      if (!n && gap_count[sx]) {
        // Dense line art: the halo hides the whole cell, but what shows
        // between the lines is this shade, not the paper further away.
        n = gap_count[sx];
        std::copy(&gap[3 * sx], &gap[3 * sx] + 3, &sum[3 * sx]);
      }
      if (!n) {
        hrow[sx] = 1;
        o[sx] = GColor::WHITE;
        continue;
      }
      o[sx].b = (unsigned char)((sum[3 * sx] + n / 2) / n);
      o[sx].g = (unsigned char)((sum[3 * sx + 1] + n / 2) / n);
      o[sx].r = (unsigned char)((sum[3 * sx + 2] + n / 2) / n);
    }
  }
}

// Per cell of red x red pixels, the average of the pixels whose hide value
// is 0; cells without such pixels are marked in hidden.
GP<GPixmap> reduce_unhidden(const GPixmap &img, const GBitmap &hide, const Gaps *gaps, int red,
                            GP<GBitmap> &hidden)
{
  const int w = img.columns(), h = img.rows();
  const int sw = (w + red - 1) / red, sh = (h + red - 1) / red;
  GP<GPixmap> out = new GPixmap(sh, sw);
  hidden = new GBitmap(sh, sw);
  GPixmap &o = *out;
  GBitmap &hid = *hidden;
  ThreadPool::shared().parallel_for(sh, std::max(1, (1 << 16) / std::max(1, w * red)),
                                    [&](int sy0, int sy1) { reduce_rows(img, hide, gaps, red, o, hid, sy0, sy1); });
  return out;
}
// The paper most of the page shows: per channel the median of the flat
// cells (those whose spread is about the noise).
GColor typical_paper(const Analysis &a)
{
  std::vector<unsigned char> v[3];
  for (size_t i = 0; i < a.spread.v.size(); i++)
    if (a.spread.v[i] <= 2 * a.noise + 2)
      for (int k = 0; k < 3; k++)
        v[k].push_back(a.plane[k].v[i]);
  unsigned char out[3] = {255, 255, 255};
  for (int k = 0; k < 3; k++)
    if (!v[k].empty()) {
      std::nth_element(v[k].begin(), v[k].begin() + v[k].size() / 2, v[k].end());
      out[k] = v[k][v[k].size() / 2];
    }
  GColor c;
  c.r = out[0], c.g = out[1], c.b = out[2];
  return c;
}

// Cells not marked in own take the color of the nearest marked one.
void fill_grid_from_nearest(Grid<GColor> &g, std::vector<char> own)
{
  std::vector<int> queue;
  for (int i = 0; i < g.w * g.h; i++)
    if (own[i])
      queue.push_back(i);
  for (size_t q = 0; q < queue.size(); q++) {
    const int i = queue[q], x = i % g.w, y = i / g.w;
    const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
    for (int k = 0; k < 4; k++) {
      if (nx[k] < 0 || ny[k] < 0 || nx[k] >= g.w || ny[k] >= g.h)
        continue;
      const int j = ny[k] * g.w + nx[k];
      if (own[j])
        continue;
      own[j] = 1;
      g.v[j] = g.v[i];
      queue.push_back(j);
    }
  }
}
} // namespace

int distance(const GColor &a, const GColor &b)
{
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

int share_distance(const GColor &c, const GColor &paper, const GColor &ink)
{
  const double d[3] = {double(ink.r - paper.r), double(ink.g - paper.g), double(ink.b - paper.b)};
  const double v[3] = {double(c.r - paper.r), double(c.g - paper.g), double(c.b - paper.b)};
  const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double t = dd > 0 ? std::clamp((v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / dd, 1.0 / 3, 1.0) : 1.0;
  double worst = 0;
  for (int k = 0; k < 3; k++)
    worst = std::max(worst, std::abs(v[k] - t * d[k]));
  return (int)(worst + 0.5);
}

GColor Cluster::color() const
{
  GColor c;
  c.r = (unsigned char)(r / n + 0.5);
  c.g = (unsigned char)(g / n + 0.5);
  c.b = (unsigned char)(b / n + 0.5);
  return c;
}

// Running median of one 8-bit plane over windows of (2r+1)^2 cells, clipped
// at the borders: keeps large flat areas (paper, bars, boxes) and drops
// whatever is thinner than the window, strokes of either polarity.
void median_filter(const Grid<unsigned char> &in, int r, Grid<unsigned char> &out)
{
  rank_filter(in, r, 1, 2, out);
}

void rank_filter(const Grid<unsigned char> &in, int r, int num, int den, Grid<unsigned char> &out)
{
  const int w = in.w, h = in.h;
  out.init(w, h);
  // Each row starts its window afresh: rows in bands on the threads.
  ThreadPool::shared().parallel_for(h, 8, [&](int ya, int yb) {
  int hist[256];
  for (int y = ya; y < yb; y++) {
    const int y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r);
    std::fill(hist, hist + 256, 0);
    int n = 0;
    for (int x = 0; x <= std::min(w - 1, r); x++)
      for (int yy = y0; yy <= y1; yy++, n++)
        hist[in.at(x, yy)]++;
    int m = 0, below = 0;
    for (int x = 0; x < w; x++) {
      if (x > 0) {
        const int add = x + r, drop = x - r - 1;
        if (add < w)
          for (int yy = y0; yy <= y1; yy++, n++) {
            const int v = in.at(add, yy);
            hist[v]++;
            below += v < m;
          }
        if (drop >= 0)
          for (int yy = y0; yy <= y1; yy++, n--) {
            const int v = in.at(drop, yy);
            hist[v]--;
            below -= v < m;
          }
      }
      const int half = (n * num + den - 1) / den;
      while (below >= half)
        below -= hist[--m];
      while (below + hist[m] < half)
        below += hist[m++];
      out.at(x, y) = (unsigned char)m;
    }
  }
  });
}

// Components that stand in rows of text: four or more of similar height
// side by side, their middles on one line, the gaps between them under
// twice their height. Photographs' fragments seldom line up so.
std::vector<char> in_text_lines(const std::vector<Component> &comps, const std::vector<char> &keep,
                                int dpi, const Tuning &t)
{
  const int n = (int)comps.size();
  const int hmin = std::max(t.row_height_min, dpi / t.row_height_dpi), hmax = t.row_height_max * dpi;
  const int cell = std::max(t.row_cell_min, dpi / t.row_cell_dpi);
  int gw = 1, gh = 1;
  for (const Component &c : comps) {
    gw = std::max(gw, c.xmax / cell + 1);
    gh = std::max(gh, c.ymax / cell + 1);
  }
  std::vector<std::vector<int>> grid((size_t)gw * gh);
  auto usable = [&](int i) { return keep[i] && comps[i].height() >= hmin && comps[i].height() <= hmax; };
  for (int i = 0; i < n; i++)
    if (usable(i))
      grid[(size_t)(comps[i].ymin / cell) * gw + comps[i].xmin / cell].push_back(i);
  std::vector<int> parent(n);
  for (int i = 0; i < n; i++)
    parent[i] = i;
  auto root = [&](int i) {
    while (parent[i] != i)
      i = parent[i] = parent[parent[i]];
    return i;
  };
  for (int a = 0; a < n; a++) {
    if (!usable(a))
      continue;
    const Component &ca = comps[a];
    const int h = ca.height();
    const int x0 = ca.xmin / cell, x1 = std::min(gw - 1, (ca.xmax + t.row_gap * h) / cell);
    const int y0 = std::max(0, (ca.ymin - h) / cell), y1 = std::min(gh - 1, (ca.ymax + h) / cell);
    for (int gy = y0; gy <= y1; gy++)
      for (int gx = x0; gx <= x1; gx++)
        for (int b : grid[(size_t)gy * gw + gx]) {
          const Component &cb = comps[b];
          if (b == a || cb.xmin <= ca.xmin)
            continue;
          const int hb = cb.height(), big = std::max(h, hb);
          if (t.row_ratio_den * big > t.row_ratio_num * std::min(h, hb))
            continue;
          if (std::abs(ca.center2() - cb.center2()) > big)
            continue;
          const int gap = cb.xmin - ca.xmax;
          if (gap < -big / 3 || gap > t.row_gap * big)
            continue;
          parent[root(a)] = root(b);
        }
  }
  std::vector<int> size(n, 0);
  for (int i = 0; i < n; i++)
    if (usable(i))
      size[root(i)]++;
  std::vector<char> member(n, 0);
  for (int i = 0; i < n; i++)
    member[i] = usable(i) && size[root(i)] >= t.row_members;
  return member;
}


void fill_islands(Grid<GColor> &paper, int island, const Tuning &t, int solid, int dark,
                  const std::vector<char> *art)
{
  const int cw = paper.w, ch = paper.h;
  Grid<int> label;
  label.init(cw, ch, -1);
  std::vector<int> cells, stack, ring;
  int next = 0;
  for (int start = 0; start < cw * ch; start++) {
    if (label.v[start] >= 0)
      continue;
    cells.clear();
    label.v[start] = next;
    bool border = false;
    int x0 = start % cw, x1 = x0, y0 = start / cw, y1 = y0;
    auto within = [&] { return x1 - x0 < solid && y1 - y0 < solid; };
    const bool whole = flood_fill(
        cw, ch, start, stack,
        [&](int i, int j) {
          if (label.v[j] >= 0 || distance(paper.v[i], paper.v[j]) > t.island_alike)
            return false;
          label.v[j] = next;
          return true;
        },
        [&](int i) {
          cells.push_back(i);
          const int x = i % cw, y = i / cw;
          border = border || x == 0 || y == 0 || x == cw - 1 || y == ch - 1;
          x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
          return (int)cells.size() <= island || within();
        });
    const bool big = (int)cells.size() > island;
    if (!whole || border || (big && !within())) {
      // Large: a flat area. Its remaining cells are labelled as they come.
      for (int i : stack)
        label.v[i] = -1;
      next++;
      continue;
    }
    // The middle color of the cells around the island.
    ring.clear();
    for (int i : cells) {
      const int x = i % cw, y = i / cw;
      const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
      for (int k = 0; k < 4; k++) {
        const int j = ny[k] * cw + nx[k];
        if (label.v[j] != next)
          ring.push_back(j);
      }
    }
    auto lum = [&](int j) { return paper.v[j].r * 77 + paper.v[j].g * 150 + paper.v[j].b * 29; };
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end(),
                     [&](int a, int b) { return lum(a) < lum(b); });
    const GColor around = paper.v[ring[ring.size() / 2]];
    // A large one only when it is much darker: a solid of ink in a
    // drawing, not a tinted box.
    if (big && lum(ring[ring.size() / 2]) - lum(start) < dark * 256) {
      next++;
      continue;
    }
    // Only inside one background: an island between two (at a corner or
    // in a narrow gap) keeps its own.
    // (A large one: the ring around is lighter nearly all round, whatever
    // its shades.)
    size_t alike = 0, drawn = 0;
    for (int j : ring) {
      alike += big ? lum(j) - lum(start) >= dark * 128 : distance(paper.v[j], around) <= t.island_alike;
      drawn += art && (*art)[j];
    }
    // ... and in a drawing: a dark box on plain paper stays the background.
    if (big && drawn * 100 < ring.size() * t.solid_drawn) {
      next++;
      continue;
    }
    if (alike * 100 < ring.size() * t.island_ring) {
      next++;
      continue;
    }
    if (!big) {
      for (int i : cells)
        paper.v[i] = around;
      next++;
      continue;
    }
    // A solid: the paper is the light side of the ring (its middle is
    // still the median's gray along the edges), and so is that gray for a
    // window's width around.
    const size_t top = ring.size() * 7 / 8;
    std::nth_element(ring.begin() + ring.size() / 2, ring.begin() + top, ring.end(),
                     [&](int a, int b) { return lum(a) < lum(b); });
    const GColor light = paper.v[ring[top]];
    const int light_lum = lum(ring[top]);
    std::vector<int> depth(paper.v.size(), -1), queue;
    for (int i : cells) {
      paper.v[i] = light;
      depth[i] = 0;
      queue.push_back(i);
    }
    for (size_t q = 0; q < queue.size(); q++) {
      const int i = queue[q], x = i % cw, y = i / cw;
      if (depth[i] >= t.median_radius)
        continue;
      const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
      for (int k = 0; k < 4; k++) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= cw || ny[k] >= ch)
          continue;
        const int j = ny[k] * cw + nx[k];
        if (depth[j] >= 0)
          continue;
        depth[j] = depth[i] + 1;
        queue.push_back(j);
        if (light_lum - lum(j) >= dark * 128)
          paper.v[j] = light;
      }
    }
    next++;
  }
}

void fill_from_nearest(GPixmap &layer, std::vector<char> filled)
{
  const int w = layer.columns(), h = layer.rows();
  std::vector<int> queue;
  for (int i = 0; i < w * h; i++)
    if (filled[i])
      queue.push_back(i);
  for (size_t q = 0; q < queue.size(); q++) {
    const int i = queue[q], x = i % w, y = i / w;
    const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
    for (int k = 0; k < 4; k++) {
      if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h)
        continue;
      const int j = ny[k] * w + nx[k];
      if (filled[j])
        continue;
      filled[j] = 1;
      layer[ny[k]][nx[k]] = layer[y][x];
      queue.push_back(j);
    }
  }
}

Analysis::Analysis(int width, int height, int dpi, const Tuning &tuning)
    : t(tuning), W(width), H(height), dpi(dpi)
{
  // Sizes judged by, for 300 dpi and scaled: cells of 4 pixels, blocks of
  // 32 pixels.
  // (at most 81: sample_cells packs a pixel's index in 13 bits)
  cs = std::min(81, std::max(2, (dpi + t.cell_round) / t.cell_dpi));
  cw = (W + cs - 1) / cs;
  ch = (H + cs - 1) / cs;
  bs = t.block_cells;
  bw = (cw + bs - 1) / bs;
  bh = (ch + bs - 1) / bs;
  block = bs * cs;
}

// Rows of cells (and the pixels under them) in bands on the threads: each
// band writes its own cells only.
static int band_of(const Analysis &a) { return std::max(1, 64 / a.cs); }

void sample_cells(const GPixmap &page, Analysis &a)
{
  // Per cell its middle pixel by luminance (paper unless ink covers most of
  // the cell, whatever the polarity), and the spread around it.
  Grid<unsigned char> *const plane = a.plane, *const light = a.light;
  for (int k = 0; k < 3; k++) {
    plane[k].init(a.cw, a.ch);
    light[k].init(a.cw, a.ch);
  }
  a.spread.init(a.cw, a.ch);
  const int light_rank = a.t.light_rank;
  std::vector<int> spread((size_t)a.cw * a.ch);
  ThreadPool::shared().parallel_for(a.ch, band_of(a), [&](int cy0, int cy1) {
    const int W = page.columns(), H = page.rows(), cs = a.cs, cw = plane[0].w;
    std::vector<int> keys;
    std::vector<GColor> px;
    for (int cy = cy0; cy < cy1; cy++) {
      const int y0 = cy * cs, y1 = std::min(H, y0 + cs);
      for (int cx = 0; cx < cw; cx++) {
        const int x0 = cx * cs, x1 = std::min(W, x0 + cs);
        keys.clear();
        px.clear();
        for (int y = y0; y < y1; y++) {
          const GColor *row = page[y];
          for (int x = x0; x < x1; x++) {
            // Luminance above, the pixel's index below (cells hold at most
            // 81 x 81 pixels).
            keys.push_back((row[x].r * 77 + row[x].g * 150 + row[x].b * 29) << 13 |
                           (int)px.size());
            px.push_back(row[x]);
          }
        }
        const size_t half = keys.size() / 2;
        std::nth_element(keys.begin(), keys.begin() + half, keys.end());
        const GColor m = px[keys[half] & 8191];
        plane[0].at(cx, cy) = m.r;
        plane[1].at(cx, cy) = m.g;
        plane[2].at(cx, cy) = m.b;
        // The paper between fine strokes: a light pixel, not the lightest
        // (noise).
        const size_t high = std::max(half, keys.size() * light_rank / 8);
        std::nth_element(keys.begin() + half, keys.begin() + high, keys.end());
        const GColor l = px[keys[high] & 8191];
        light[0].at(cx, cy) = l.r;
        light[1].at(cx, cy) = l.g;
        light[2].at(cx, cy) = l.b;
        int dev = 0;
        for (const GColor &p : px)
          dev += std::abs(p.g - m.g);
        const int sp = (2 * dev + (int)px.size() / 2) / (int)px.size();
        spread[(size_t)cy * cw + cx] = sp;
        a.spread.at(cx, cy) = (unsigned char)std::min(255, sp);
      }
    }
  });
  // The flattest fifth of the page shows the scanner's noise (twice the
  // mean deviation: about the noise's standard deviation).
  const size_t quiet = spread.size() / a.t.quiet_part;
  std::nth_element(spread.begin(), spread.begin() + quiet, spread.end());
  a.noise = spread[quiet];
  a.tmin = std::max(a.t.ink_min, a.t.ink_noise * a.noise);
  a.tlow = std::max(a.t.paper_max, a.t.paper_noise * a.noise);
}

void estimate_paper(Analysis &a)
{
  // The local background: the median of the cells around, a window of 13
  // cells (strokes up to 25 pixels at 300 dpi).
  Grid<unsigned char> med[3];
  for (int k = 0; k < 3; k++)
    median_filter(a.plane[k], a.t.median_radius, med[k]);
  a.paper.init(a.cw, a.ch);
  for (int cy = 0; cy < a.ch; cy++)
    for (int cx = 0; cx < a.cw; cx++) {
      GColor &c = a.paper.at(cx, cy);
      c.r = med[0].at(cx, cy);
      c.g = med[1].at(cx, cy);
      c.b = med[2].at(cx, cy);
    }
  // Line art: where fine strokes of ink cover the window (hatching, an
  // engraving), the median is their gray, not the paper. There nearly every
  // cell is busy, and the light pixels between the strokes are the page's
  // paper; those cells take the paper of the nearest cells outside.
  Grid<unsigned char> busy, lit[3];
  median_filter(a.spread, a.t.median_radius, busy);
  for (int k = 0; k < 3; k++)
    rank_filter(a.light[k], a.t.median_radius, a.t.art_rank, 4, lit[k]);
  const GColor page_paper = typical_paper(a);
  auto lum = [](const GColor &c) { return (c.r * 77 + c.g * 150 + c.b * 29) >> 8; };
  std::vector<char> &art = a.art;
  art.assign(a.paper.v.size(), 0);
  bool any = false;
  for (int cy = 0; cy < a.ch; cy++)
    for (int cx = 0; cx < a.cw; cx++) {
      GColor l;
      l.r = lit[0].at(cx, cy);
      l.g = lit[1].at(cx, cy);
      l.b = lit[2].at(cx, cy);
      const GColor &m = a.paper.at(cx, cy);
      if (busy.at(cx, cy) >= a.tmin * a.t.art_busy / 100 && lum(l) - lum(m) >= a.t.art_gap * a.tlow / 100 &&
          distance(l, page_paper) <= a.t.art_paper * a.tlow / 100) {
        art[(size_t)cy * a.cw + cx] = 1;
        any = true;
      }
    }
  if (any) {
    // From paper, not from the gray around a solid or a dense patch.
    const int near = a.t.art_paper * a.tlow / 100;
    std::vector<char> paper_like(art.size());
    for (size_t i = 0; i < art.size(); i++)
      paper_like[i] = !art[i] && distance(a.paper.v[i], page_paper) <= near;
    Grid<GColor> around = a.paper;
    if (std::find(paper_like.begin(), paper_like.end(), 1) == paper_like.end())
      std::fill(around.v.begin(), around.v.end(), page_paper);
    else
      fill_grid_from_nearest(around, paper_like);
    for (size_t i = 0; i < art.size(); i++)
      if (art[i])
        a.paper.v[i] = around.v[i];
  }
  // Islands: small patches of one background inside another are the middles
  // of thick strokes, where the window saw more ink than paper; they take the
  // background around them.
  const int side = a.dpi / a.t.island_dpi / a.cs;
  fill_islands(a.paper, side * side, a.t, a.dpi * a.t.solid_island / 100 / a.cs, a.tmin, &art);
}

void measure_contrast(const GPixmap &page, Analysis &a)
{
  // The largest departure from the background nearby; ink is what departs
  // by more than about half of it, so that the mask follows the middle of a
  // blurred edge, not its halo.
  a.contrast.init(a.cw, a.ch);
  ThreadPool::shared().parallel_for(a.ch, band_of(a), [&](int cy0, int cy1) {
    const int W = page.columns(), H = page.rows(), cs = a.cs, cw = a.paper.w;
    const GColor *const bgv = a.paper.v.data();
    int *const cv = a.contrast.v.data();
    for (int y = cy0 * cs; y < std::min(H, cy1 * cs); y++) {
      const GColor *row = page[y];
      const int cy = y / cs;
      for (int x = 0; x < W; x++) {
        const int cx = x / cs;
        int &c = cv[(size_t)cy * cw + cx];
        c = std::max(c, distance(row[x], bgv[(size_t)cy * cw + cx]));
      }
    }
  });
  max_filter(a.contrast, a.t.contrast_radius);
}

void find_ink(const GPixmap &page, Analysis &a)
{
  // The ink, and per cell the pixels between paper and ink. Around text
  // these are the edges of the ink; away from any ink they are the shades of
  // a picture.
  a.mid.init(a.cw, a.ch);
  a.inked.init(a.cw, a.ch);
  a.ink = new GBitmap(a.H, a.W);
  GBitmap &ink = *a.ink;
  const GColor page_paper = typical_paper(a);
  ThreadPool::shared().parallel_for(a.ch, band_of(a), [&](int cy0, int cy1) {
  // In locals: the byte stores to the mask could otherwise change them.
  const int W = page.columns(), H = page.rows(), cs = a.cs, cw = a.paper.w, ch = a.paper.h;
  const int tlow = a.tlow, tmin = a.tmin, edge_num = a.t.edge_num, edge_den = a.t.edge_den;
  const int core_num = a.soft ? a.t.soft_edge_num : edge_num;
  const GColor *const bgv = a.paper.v.data();
  int *const midv = a.mid.v.data(), *const inkedv = a.inked.v.data();
  const int *const contrastv = a.contrast.v.data();
  for (int y = cy0 * cs; y < std::min(H, cy1 * cs); y++) {
    const GColor *row = page[y];
    unsigned char *m = ink[y];
    const int cy = y / cs;
    for (int x = 0; x < W; x++) {
      const int cx = x / cs;
      const GColor &p = row[x], &own = bgv[(size_t)cy * cw + cx];
      int d = distance(p, own);
      if (d <= tlow)
        continue;
      // A pixel that matches the background of a cell nearby, or lies
      // between two backgrounds, is on the edge of a flat area (the median
      // rounds corners and moves edges by a few cells), not ink: the cells
      // around, and further along the row and the column.
      bool edge = false;
      for (const Offset &o : offsets) {
        const int nx = cx + o.dx, ny = cy + o.dy;
        if (nx < 0 || ny < 0 || nx >= cw || ny >= ch)
          continue;
        const GColor &c = bgv[(size_t)ny * cw + nx];
        d = std::min(d, distance(p, c));
        if (d <= tlow || (distance(c, own) > tlow && between(p, own, c, tlow))) {
          edge = true;
          break;
        }
      }
      if (edge || d <= tlow)
        continue;
      const int contrast = contrastv[(size_t)cy * cw + cx];
      const int thr = std::max(tmin, contrast * edge_num / edge_den);
      if (d <= thr) {
        // The page's own paper where the local estimate went wrong (a gap
        // between a bar and a box, narrower than the median's window) is
        // no shade of a picture.
        if (distance(p, page_paper) > tlow || distance(own, page_paper) <= tlow)
          midv[(size_t)cy * cw + cx]++;
      } else {
        // With soft edges the outer part of the ink is a rim for the
        // background (the cells count it as ink all the same).
        inkedv[(size_t)cy * cw + cx]++;
        if (core_num == edge_num || d > std::max(tmin, contrast * core_num / edge_den))
          m[x] = 1;
      }
    }
  }
  });
  a.found.find(ink);
  a.st.components = (int)a.found.comps.size();
}

void find_picture_regions(Analysis &a)
{
  // Crowds of specks (halftones) and busy blocks (photos) make picture
  // regions.
  const int W = a.W, H = a.H, cw = a.cw, ch = a.ch, bs = a.bs, bw = a.bw, bh = a.bh;
  const int block = a.block;
  const Tuning &t = a.t;
  const int speck = std::max(2, a.dpi / t.speck_dpi);
  Grid<int> specks;
  specks.init(bw, bh);
  for (const Component &c : a.found.comps)
    if (c.width() <= speck && c.height() <= speck && c.pixels >= t.speck_pixels)
      specks.at(c.xmin / block, c.ymin / block)++;
  Grid<int> far;
  far.init(bw, bh);
  for (int cy = 0; cy < ch; cy++)
    for (int cx = 0; cx < cw; cx++) {
      if (!a.mid.at(cx, cy))
        continue;
      bool near = false;
      for (int ny = std::max(0, cy - t.near_ink); ny <= std::min(ch - 1, cy + t.near_ink) && !near; ny++)
        for (int nx = std::max(0, cx - t.near_ink); nx <= std::min(cw - 1, cx + t.near_ink); nx++)
          near = near || a.inked.at(nx, ny) > 0;
      if (!near)
        far.at(cx / bs, cy / bs) += a.mid.at(cx, cy);
    }
  // Cells where the background itself changes: most of a block in a
  // picture, one line of cells along the edge of a box or bar.
  Grid<int> sloped;
  sloped.init(bw, bh);
  for (int cy = 0; cy + 1 < ch; cy++)
    for (int cx = 0; cx + 1 < cw; cx++) {
      const GColor &c = a.paper.at(cx, cy);
      if (std::max(distance(c, a.paper.at(cx + 1, cy)), distance(c, a.paper.at(cx, cy + 1))) >= t.slope)
        sloped.at(cx / bs, cy / bs)++;
    }
  Grid<unsigned char> busy;
  busy.init(bw, bh);
  for (int by = 0; by < bh; by++)
    for (int bx = 0; bx < bw; bx++) {
      const int px = std::min(block, W - bx * block) * std::min(block, H - by * block);
      busy.at(bx, by) = far.at(bx, by) * t.busy_far > px || specks.at(bx, by) >= t.busy_specks ||
                        sloped.at(bx, by) * 100 > t.busy_sloped * bs * bs;
    }
  // Regions: busy blocks, the quiet ones mostly surrounded by them (a patch
  // of sky), and their neighbours that show a little of a picture (the edge
  // of a photo), but not the paper and text around it; large enough to be
  // pictures.
  Grid<int> &region = a.region;
  region.init(bw, bh, -1);
  Grid<unsigned char> grown = busy;
  for (int by = 0; by < bh; by++)
    for (int bx = 0; bx < bw; bx++) {
      int n = 0;
      for (int ny = std::max(0, by - 1); ny <= std::min(bh - 1, by + 1); ny++)
        for (int nx = std::max(0, bx - 1); nx <= std::min(bw - 1, bx + 1); nx++)
          n += busy.at(nx, ny);
      const int px = std::min(block, W - bx * block) * std::min(block, H - by * block);
      const bool some = sloped.at(bx, by) >= t.grow_sloped || far.at(bx, by) * t.grow_far > px ||
                        specks.at(bx, by) >= t.grow_specks;
      if (n >= t.grow_busy || (n >= 1 && some))
        grown.at(bx, by) = 1;
    }
  std::vector<int> stack, cells;
  long picture_blocks = 0;
  for (int start = 0; start < bw * bh; start++) {
    if (!grown.v[start] || region.v[start] != -1)
      continue;
    cells.clear();
    int nbusy = 0, bx0 = bw, bx1 = -1, by0 = bh, by1 = -1;
    region.v[start] = -2;
    flood_fill(
        bw, bh, start, stack,
        [&](int, int j) {
          if (!grown.v[j] || region.v[j] != -1)
            return false;
          region.v[j] = -2;
          return true;
        },
        [&](int i) {
          cells.push_back(i);
          if (busy.v[i]) {
            const int bx = i % bw, by = i / bw;
            nbusy++;
            bx0 = std::min(bx0, bx), bx1 = std::max(bx1, bx);
            by0 = std::min(by0, by), by1 = std::max(by1, by);
          }
          return true;
        });
    // A picture spans blocks both ways; a line of busy blocks is the edge
    // of a flat area or a gap too narrow for the median.
    const int id = nbusy >= t.picture_busy && bx1 > bx0 && by1 > by0 ? a.st.picture_regions++ : -3;
    for (int i : cells)
      region.v[i] = id;
    if (id >= 0)
      picture_blocks += (long)cells.size();
  }
  a.st.picture_area = std::min(1.0, (double)picture_blocks * block * block / ((double)W * H));
}

void classify_components(Analysis &a)
{
  // Which components are ink: not specks, not parts of pictures, not solid
  // areas (those stay smoother in the background).
  const int dpi = a.dpi, block = a.block, bw = a.bw, bh = a.bh;
  const std::vector<Component> &comps = a.found.comps;
  SeparationStats &st = a.st;
  const Tuning &t = a.t;
  const int min_pixels = std::max(2, t.min_pixels * dpi * dpi / (300 * 300));
  const int solid = dpi / t.solid_dpi;
  a.keep.assign(comps.size(), 0);
  a.kept_pixels = 0;
  // Long and narrow, or long and sparse: a rule, a stroke of a drawing.
  auto is_line = [&](const Component &c) {
    const int big = std::max(c.width(), c.height()), small = std::min(c.width(), c.height());
    return big >= dpi / t.line_dpi &&
           (small * t.line_ratio <= big || c.pixels * 100 < (long long)t.line_fill * c.width() * c.height());
  };
  for (size_t i = 0; i < comps.size(); i++) {
    const Component &c = comps[i];
    if (c.pixels < min_pixels) {
      st.specks++;
      continue;
    }
    if (c.width() >= solid && c.height() >= solid &&
        c.pixels * 100 > (long long)t.solid_fill * c.width() * c.height()) {
      st.solid++;
      continue;
    }
    long long inside = 0;
    for (int k = c.run_begin; k < c.run_end; k++) {
      const Run &r = a.found.runs[k];
      const int by = r.y / block;
      for (int bx = r.x0 / block; bx <= (r.x1 - 1) / block; bx++)
        if (a.region.at(bx, by) >= 0)
          inside += std::min(r.x1, (bx + 1) * block) - std::max(r.x0, bx * block);
    }
    if (inside * 100 > t.picture_part * c.pixels) {
      st.in_pictures++;
      continue;
    }
    a.keep[i] = 1;
    st.kept++;
    a.kept_pixels += c.pixels;
  }

  // Text lines and line art: what is neither, beside a picture, is a
  // fragment of the picture (an eye, a fold), not ink.
  const std::vector<char> lined = in_text_lines(comps, a.keep, dpi, t);
  for (size_t i = 0; i < comps.size(); i++) {
    if (!a.keep[i])
      continue;
    const Component &c = comps[i];
    const bool thin = is_line(c);
    st.in_lines += lined[i];
    st.line_art += thin;
    if (lined[i] || thin)
      continue;
    bool near_picture = false;
    const int bx0 = std::max(0, c.xmin / block - 1), bx1 = std::min(bw - 1, (c.xmax - 1) / block + 1);
    const int by0 = std::max(0, c.ymin / block - 1), by1 = std::min(bh - 1, (c.ymax - 1) / block + 1);
    for (int by = by0; by <= by1 && !near_picture; by++)
      for (int bx = bx0; bx <= bx1; bx++)
        near_picture = near_picture || a.region.at(bx, by) >= 0;
    if (near_picture) {
      a.keep[i] = 0;
      st.kept--;
      st.in_pictures++;
      a.kept_pixels -= c.pixels;
    }
  }
}

void color_components(const GPixmap &page, Analysis &a)
{
  // The mask of the kept components, and a robust color for each: the
  // mean of its inner pixels, or of its darkest half when it is all edge.
  const int W = a.W, H = a.H, cs = a.cs, cw = a.cw, ch = a.ch;
  const BitmapComponents &found = a.found;
  a.mask = new GBitmap(H, W);
  GBitmap &mask = *a.mask;
  a.color.assign(found.comps.size(), GColor());
  a.weight.assign(found.comps.size(), 0);
  for (size_t i = 0; i < found.comps.size(); i++) {
    if (!a.keep[i])
      continue;
    const Component &c = found.comps[i];
    for (int k = c.run_begin; k < c.run_end; k++) {
      const Run &r = found.runs[k];
      memset(mask[r.y] + r.x0, 1, r.x1 - r.x0);
    }
  }
  for (size_t i = 0; i < found.comps.size(); i++) {
    if (!a.keep[i])
      continue;
    const Component &c = found.comps[i];
    long long s[3] = {0, 0, 0}, n = 0, e[3] = {0, 0, 0}, en = 0;
    for (int k = c.run_begin; k < c.run_end; k++) {
      const Run &r = found.runs[k];
      const GColor *row = page[r.y];
      const unsigned char *up = r.y + 1 < H ? mask[r.y + 1] : 0;
      const unsigned char *down = r.y > 0 ? mask[r.y - 1] : 0;
      for (int x = r.x0; x < r.x1; x++) {
        const GColor &p = row[x];
        if (x > r.x0 && x + 1 < r.x1 && up && down && up[x] && down[x]) {
          s[0] += p.r, s[1] += p.g, s[2] += p.b, n++;
        } else {
          e[0] += p.r, e[1] += p.g, e[2] += p.b, en++;
        }
      }
    }
    if (n < a.t.inner_min) {
      // All edge: the pixels farthest from the background hold the ink.
      const GColor &b = a.paper.at(std::min(cw - 1, (c.xmin + c.xmax) / 2 / cs),
                                   std::min(ch - 1, (c.ymin + c.ymax) / 2 / cs));
      int best = 0;
      for (int k = c.run_begin; k < c.run_end; k++) {
        const Run &r = found.runs[k];
        for (int x = r.x0; x < r.x1; x++)
          best = std::max(best, distance(page[r.y][x], b));
      }
      s[0] = s[1] = s[2] = n = 0;
      for (int k = c.run_begin; k < c.run_end; k++) {
        const Run &r = found.runs[k];
        for (int x = r.x0; x < r.x1; x++) {
          const GColor &p = page[r.y][x];
          if (distance(p, b) * a.t.far_den >= best * a.t.far_num)
            s[0] += p.r, s[1] += p.g, s[2] += p.b, n++;
        }
      }
    }
    a.color[i].r = (unsigned char)(s[0] / n);
    a.color[i].g = (unsigned char)(s[1] / n);
    a.color[i].b = (unsigned char)(s[2] / n);
    a.weight[i] = c.pixels;
  }
}

void gather_inks(Analysis &a)
{
  // Component colors gathered into a few clusters (the heaviest first), so
  // that one ink comes out as one color, not a noisy spread.
  const size_t n = a.found.comps.size();
  std::vector<int> order;
  for (size_t i = 0; i < n; i++)
    if (a.keep[i])
      order.push_back((int)i);
  std::sort(order.begin(), order.end(), [&](int x, int y) { return a.weight[x] > a.weight[y]; });
  std::vector<Cluster> &clusters = a.clusters;
  clusters.clear();
  std::vector<int> member(n, -1);
  for (int i : order) {
    int best = -1, bestd = a.t.cluster;
    for (size_t k = 0; k < clusters.size(); k++) {
      const int d = distance(a.color[i], clusters[k].color());
      if (d < bestd) {
        bestd = d;
        best = (int)k;
      }
    }
    if (best < 0) {
      best = (int)clusters.size();
      clusters.push_back({0, 0, 0, 0});
    }
    Cluster &c = clusters[best];
    c.r += (double)a.color[i].r * a.weight[i];
    c.g += (double)a.color[i].g * a.weight[i];
    c.b += (double)a.color[i].b * a.weight[i];
    c.n += a.weight[i];
    member[i] = best;
  }
  for (int i : order)
    a.color[i] = clusters[member[i]].color();
  a.st.inks = 0;
  // A page without ink still gets a defined (black) foreground.
  a.ink_color = GColor::BLACK;
  if (!clusters.empty()) {
    // One ink when the heaviest holds nearly all ink.
    const Cluster *top = &clusters[0];
    for (const Cluster &c : clusters)
      if (c.n > top->n)
        top = &c;
    a.ink_color = top->color();
    a.st.inks = top->n * 100 >= a.kept_pixels * a.t.one_ink ? 1 : (int)clusters.size();
  }
}

namespace {

// Per cell of the fine reduction, the mean of its mask pixels farthest
// from the paper around (not the blurred rims), and how many they are.
void own_ink_colors(const GPixmap &page, const Analysis &a, int fine, Grid<GColor> &own,
                    Grid<int> &weight_of)
{
  const int W = a.W, H = a.H, cs = a.cs, cw = a.cw, ch = a.ch;
  const int fw = (W + fine - 1) / fine, fh = (H + fine - 1) / fine;
  const GBitmap &mask = *a.mask;
  const int far_num = a.t.far_num, far_den = a.t.far_den;
  own.init(fw, fh);
  weight_of.init(fw, fh);
  ThreadPool::shared().parallel_for(fh, std::max(1, 64 / fine), [&](int fy0, int fy1) {
    std::vector<int> far(fw);
    std::vector<long long> sum(4 * (size_t)fw);
    for (int fy = fy0; fy < fy1; fy++) {
      const int y0 = fy * fine, y1 = std::min(H, y0 + fine);
      std::fill(far.begin(), far.end(), 0);
      std::fill(sum.begin(), sum.end(), 0);
      for (int pass = 0; pass < 2; pass++)
        for (int y = y0; y < y1; y++) {
          const GColor *row = page[y];
          const unsigned char *m = mask[y];
          const GColor *b = &a.paper.v[(size_t)std::min(ch - 1, y / cs) * cw];
          for (int x = 0; x < W; x++) {
            if (!m[x])
              continue;
            const int fx = x / fine, d = distance(row[x], b[std::min(cw - 1, x / cs)]);
            if (pass == 0) {
              far[fx] = std::max(far[fx], d);
            } else if (d * far_den >= far[fx] * far_num) {
              long long *t = &sum[4 * (size_t)fx];
              t[0] += row[x].r, t[1] += row[x].g, t[2] += row[x].b, t[3]++;
            }
          }
        }
      for (int fx = 0; fx < fw; fx++) {
        const long long *t = &sum[4 * (size_t)fx];
        if (!t[3])
          continue;
        GColor &c = own.at(fx, fy);
        c.r = (unsigned char)(t[0] / t[3]);
        c.g = (unsigned char)(t[1] / t[3]);
        c.b = (unsigned char)(t[2] / t[3]);
        weight_of.at(fx, fy) = (int)t[3];
      }
    }
  });
}

// The fine foreground when inks meet within many cells of the coarse one;
// false (and nothing made) otherwise.
bool fine_foreground(const GPixmap &page, Analysis &a, int fine, int coarse, GP<GPixmap> &fg,
                     GP<GBitmap> &fghidden)
{
  const int W = a.W, H = a.H, cs = a.cs, cw = a.cw, ch = a.ch;
  const int fw = (W + fine - 1) / fine, fh = (H + fine - 1) / fine;
  const Tuning &t = a.t;
  Grid<GColor> own;
  Grid<int> weight_of;
  own_ink_colors(page, a, fine, own, weight_of);
  // The inks: the components' colors, and those of cells that none of
  // them explains (the two lines of a component drawn in two inks). A
  // cell is explained by an ink when its color lies between the paper
  // and that ink: a blurred rim is a paler share of the same ink.
  std::vector<int> cells;
  for (int i = 0; i < fw * fh; i++)
    if (weight_of.v[i])
      cells.push_back(i);
  std::sort(cells.begin(), cells.end(), [&](int x, int y) {
    return weight_of.v[x] != weight_of.v[y] ? weight_of.v[x] > weight_of.v[y] : x < y;
  });
  std::vector<GColor> inks;
  for (const Cluster &c : a.clusters)
    inks.push_back(c.color());
  const size_t from_components = inks.size();
  std::vector<Cluster> extra;
  std::vector<int> which(fw * fh, -1);
  for (int i : cells) {
    const int x = i % fw, y = i / fw;
    const GColor &paper = a.paper.at(std::min(cw - 1, (x * fine + fine / 2) / cs),
                                     std::min(ch - 1, (y * fine + fine / 2) / cs));
    const GColor &o = own.v[i];
    // The nearest ink, else the one it is a paler share of.
    int best = -1, bestd = t.snap;
    for (size_t k = 0; k < from_components; k++) {
      const int d = distance(o, inks[k]);
      if (d < bestd)
        bestd = d, best = (int)k;
    }
    if (best < 0)
      for (size_t k = 0; k < from_components; k++) {
        const int d = share_distance(o, paper, inks[k]);
        if (d < bestd)
          bestd = d, best = (int)k;
      }
    if (best < 0) {
      int bestx = -1, bestxd = t.extra_cluster;
      for (size_t k = 0; k < extra.size(); k++) {
        const int d = distance(o, extra[k].color());
        if (d < bestxd)
          bestxd = d, bestx = (int)k;
      }
      if (bestx < 0) {
        bestx = (int)extra.size();
        extra.push_back({0, 0, 0, 0});
      }
      Cluster &c = extra[bestx];
      c.r += (double)o.r * weight_of.v[i], c.g += (double)o.g * weight_of.v[i];
      c.b += (double)o.b * weight_of.v[i], c.n += weight_of.v[i];
      best = (int)(from_components + bestx);
    }
    which[i] = best;
  }
  for (const Cluster &c : extra)
    inks.push_back(c.color());
  // Cells of the default reduction where two inks meet: when few, the
  // default reduction serves.
  const int cw2 = (W + coarse - 1) / coarse, ch2 = (H + coarse - 1) / coarse;
  std::vector<std::vector<long long>> votes((size_t)cw2 * ch2);
  for (int i : cells) {
    std::vector<long long> &v = votes[(size_t)(i / fw * fine / coarse) * cw2 + i % fw * fine / coarse];
    v.resize(inks.size());
    v[which[i]] += weight_of.v[i];
  }
  long inked = 0, mixed = 0;
  std::vector<int> pick(votes.size(), -1);
  for (size_t k = 0; k < votes.size(); k++) {
    const std::vector<long long> &v = votes[k];
    if (v.empty())
      continue;
    inked++;
    long long total = 0, other = 0;
    for (size_t c = 0; c < v.size(); c++) {
      total += v[c];
      if (pick[k] < 0 || v[c] > v[pick[k]])
        pick[k] = (int)c;
    }
    // Inks of nearly one color, or one a paler share of the other (thin
    // strokes of one ink), may share a cell.
    const GColor &top = inks[pick[k]];
    const GColor &paper = a.paper.at(std::min(cw - 1, ((int)(k % cw2) * coarse + coarse / 2) / cs),
                                     std::min(ch - 1, ((int)(k / cw2) * coarse + coarse / 2) / cs));
    for (size_t c = 0; c < v.size(); c++)
      if (v[c] && distance(inks[c], top) > t.meet && share_distance(inks[c], paper, top) > t.meet_share &&
          share_distance(top, paper, inks[c]) > t.meet_share)
        other += v[c];
    mixed += other * t.meet_part > total;
  }
  if (mixed * 100 < inked * t.meet_cells)
    return false;
  a.st.inks = (int)inks.size();
  fg = new GPixmap(fh, fw, &a.ink_color);
  fghidden = new GBitmap(fh, fw);
  std::vector<char> filled(fw * fh, 0);
  for (int i = 0; i < fw * fh; i++)
    if (which[i] >= 0) {
      (*fg)[i / fw][i % fw] = inks[which[i]];
      filled[i] = 1;
    } else {
      (*fghidden)[i / fw][i % fw] = 1;
    }
  fill_from_nearest(*fg, filled);
  return true;
}

// Per cell of the reduction, the color of the component with most pixels
// there, so that neighbouring inks do not mix. A drawing (a component
// larger than drawing_dpi both ways) takes its own ink's shade per cell: its
// solids are darker than its blurred fine lines.
void component_foreground(const GPixmap &page, const Analysis &a, int fgred, GPixmap &fg)
{
  const int fw = fg.columns(), fh = fg.rows();
  Grid<int> best, winner;
  best.init(fw, fh);
  winner.init(fw, fh, -1);
  std::vector<int> count;
  const int drawing = a.dpi * a.t.drawing_dpi / 100;
  bool drawn = false;
  for (size_t i = 0; i < a.found.comps.size(); i++) {
    if (!a.keep[i])
      continue;
    const Component &c = a.found.comps[i];
    const int x0 = c.xmin / fgred, y0 = c.ymin / fgred;
    const int nw = (c.xmax - 1) / fgred - x0 + 1, nh = (c.ymax - 1) / fgred - y0 + 1;
    count.assign((size_t)nw * nh, 0);
    for (int k = c.run_begin; k < c.run_end; k++) {
      const Run &r = a.found.runs[k];
      const int cy = r.y / fgred - y0;
      for (int fx = r.x0 / fgred; fx <= (r.x1 - 1) / fgred; fx++)
        count[(size_t)cy * nw + fx - x0] +=
            std::min(r.x1, (fx + 1) * fgred) - std::max(r.x0, fx * fgred);
    }
    for (int cy = 0; cy < nh; cy++)
      for (int cx = 0; cx < nw; cx++) {
        const int n = count[(size_t)cy * nw + cx];
        if (n > best.at(x0 + cx, y0 + cy)) {
          best.at(x0 + cx, y0 + cy) = n;
          winner.at(x0 + cx, y0 + cy) = (int)i;
          fg[y0 + cy][x0 + cx] = a.color[i];
        }
      }
    drawn = drawn || (c.width() >= drawing && c.height() >= drawing);
  }
  if (drawn) {
    Grid<GColor> own;
    Grid<int> weight_of;
    own_ink_colors(page, a, fgred, own, weight_of);
    for (int i = 0; i < fw * fh; i++) {
      if (winner.v[i] < 0 || !weight_of.v[i])
        continue;
      const Component &c = a.found.comps[winner.v[i]];
      if (c.width() >= drawing && c.height() >= drawing)
        fg[i / fw][i % fw] = own.v[i];
    }
  }
  std::vector<char> filled(fw * fh);
  for (int i = 0; i < fw * fh; i++)
    filled[i] = best.v[i] != 0;
  fill_from_nearest(fg, filled);
}

} // namespace

void make_foreground(const GPixmap &page, Analysis &a, int &fgred, bool free, GP<GPixmap> &fg,
                     GP<GBitmap> &fghidden)
{
  // With one ink, that color. With several, per cell of the reduction the
  // color of the component with most pixels there; but where inks meet
  // within such cells (touching lines of two inks), a finer reduction
  // unless the caller chose one, each cell taking the color of its own ink
  // pixels snapped to the page's inks, and the cells without ink left to
  // the coder (masked). Cells without ink take the color of the nearest
  // inked cell: the decoder interpolates between cells, so an ink's
  // neighbours must not bring another color to its edges.
  const int coarse = fgred;
  const int fine = free && a.st.inks > 1 ? std::max(2, std::min(coarse, a.dpi / a.t.fine_dpi)) : fgred;
  fghidden = 0;
  if (a.st.inks > 1 && fine < coarse && fine_foreground(page, a, fine, coarse, fg, fghidden)) {
    fgred = fine;
    return;
  }
  const int fw = (a.W + fgred - 1) / fgred, fh = (a.H + fgred - 1) / fgred;
  fg = new GPixmap(fh, fw, &a.ink_color);
  if (a.st.inks > 1)
    component_foreground(page, a, fgred, *fg);
}

void make_background(const GPixmap &page, const Analysis &a, int bgred, GP<GPixmap> &bg,
                     GP<GBitmap> &bghidden)
{
  // What the ink, grown by the blur of its edges, does not cover.
  GP<GBitmap> hide = a.soft ? a.mask : grow(*a.mask, std::max(1, a.dpi / a.t.halo_dpi));
  const Gaps gaps = {a.mask, a.art, a.cs, a.cw};
  bg = reduce_unhidden(page, *hide, a.art.size() == (size_t)a.cw * a.ch ? &gaps : nullptr, bgred, bghidden);
}

bool decide(const SeparationStats &st, const Tuning &t, std::string &why)
{
  char buf[200];
  bool text;
  if (st.kept < t.text_min) {
    text = false;
    snprintf(buf, sizeof buf, "%s", st.components ? "no text found" : "nothing but paper");
  } else if (st.picture_area > t.picture_page && st.kept < t.picture_text) {
    text = false;
    snprintf(buf, sizeof buf, "pictures cover %.0f%% of the page and hold %d text components",
             100 * st.picture_area, st.kept);
  } else if (st.line_art < t.art_min && (st.in_lines < t.rows_min || st.in_lines * t.rows_part < st.kept)) {
    // Ink that stands in no rows of text and draws no lines: the texture of
    // a photograph.
    text = false;
    snprintf(buf, sizeof buf, "no rows of text: %d of %d components in rows, %d lines drawn",
             st.in_lines, st.kept, st.line_art);
  } else {
    text = true;
    snprintf(buf, sizeof buf, "%d text components cover %.1f%% of the page", st.kept,
             100 * st.coverage);
  }
  why = buf;
  return text;
}

} // namespace separation

PageSeparator::PageSeparator(int dpi, int bgred, int fgred)
    : dpi(std::max(25, dpi)), bgred(bgred), fgred(fgred)
{
}

void PageSeparator::separate(const GPixmap &page)
{
  using namespace separation;
  Analysis a(page.columns(), page.rows(), dpi);
  a.soft = bgred == 1;
  a.st.soft_edges = a.soft;
  sample_cells(page, a);
  estimate_paper(a);
  measure_contrast(page, a);
  find_ink(page, a);
  find_picture_regions(a);
  classify_components(a);
  color_components(page, a);
  gather_inks(a);
  make_foreground(page, a, fgred, fgred_free, fg, fghidden);
  mask = a.mask;
  ink = a.ink_color;
  make_background(page, a, bgred, bg, bghidden);
  a.st.coverage = (double)a.kept_pixels / ((double)a.W * a.H);
  st = a.st;
  text = decide(st, a.t, why);
}
