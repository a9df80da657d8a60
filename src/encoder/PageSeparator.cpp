// Page analysis of scanned pages: ink told from paper against a local
// background estimate, pictures and halftones kept out of the mask, and the
// three layers of a compound page made from the result. The stages run in
// order over one Analysis (see SeparationStages.h).
#include "encoder/PageSeparator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "encoder/SeparationStages.h"
#include "core/ThreadPool.h"
#include "dsp/Dsp.h"

namespace separation {

namespace {

// The cells compared with a pixel's own background cell.
struct Offset {
  int dx, dy;
};
const Offset offsets[] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1},
                          {-2, 0},  {2, 0},  {0, -2}, {0, 2},  {-3, 0}, {3, 0}, {0, -3}, {0, 3},
                          {-4, 0},  {4, 0},  {0, -4}, {0, 4},  {-2, -2}, {2, 2}, {-2, 2}, {2, -2}};

// Maximum over windows of (2r+1)^2 cells: along the rows, then along the
// columns, rows in bands on the threads.
void max_filter(Grid<int> &g, int r)
{
  Grid<int> t = g;
  ThreadPool &pool = ThreadPool::shared();
  pool.parallel_for(g.h, 16, [&](int y0, int y1) {
    for (int y = y0; y < y1; y++)
      for (int x = 0; x < g.w; x++) {
        int m = 0;
        for (int k = std::max(0, x - r); k <= std::min(g.w - 1, x + r); k++)
          m = std::max(m, g.at(k, y));
        t.at(x, y) = m;
      }
  });
  pool.parallel_for(g.h, 16, [&](int y0, int y1) {
    for (int y = y0; y < y1; y++) {
      int *out = &g.at(0, y);
      std::copy_n(&t.at(0, std::max(0, y - r)), g.w, out);
      for (int k = std::max(0, y - r) + 1; k <= std::min(g.h - 1, y + r); k++) {
        const int *in = &t.at(0, k);
        for (int x = 0; x < g.w; x++)
          out[x] = std::max(out[x], in[x]);
      }
    }
  });
}

// The paper most of the page shows: per channel the median of the flat
// cells (those whose spread is about the noise).
GColor typical_paper(const Analysis &a)
{
  // Counted: the value of rank n/2 of the n flat cells.
  size_t count[3][256] = {}, n = 0;
  for (size_t i = 0; i < a.spread.v.size(); i++)
    if (a.spread.v[i] <= 2 * a.noise + 2) {
      n++;
      for (int k = 0; k < 3; k++)
        count[k][a.plane[k].v[i]]++;
    }
  unsigned char out[3] = {255, 255, 255};
  for (int k = 0; k < 3; k++)
    if (n) {
      size_t below = 0;
      int v = 0;
      while (below + count[k][v] <= n / 2)
        below += count[k][v++];
      out[k] = (unsigned char)v;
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

// Rows y and y + 1 of rank_filter at every cell: the rows both windows
// hold in one histogram, each window's own rows (one, or none at the
// borders) in another, so that a step right costs about half the updates.
static void rank_row_pair(const Grid<unsigned char> &in, int r, int num, int den, int y,
                          Grid<unsigned char> &out)
{
  const int w = in.w, h = in.h;
  const int a0 = std::max(0, y - r), a1 = std::min(h - 1, y + r);
  const int b0 = std::max(0, y + 1 - r), b1 = std::min(h - 1, y + 1 + r);
  // Both: rows [b0, a1]; the upper window's own [a0, b0), the lower's (a1, b1].
  const int rows_a = a1 - a0 + 1, rows_b = b1 - b0 + 1;
  int both[256] = {}, own_a[256] = {}, own_b[256] = {};
  int cols = 0, ma = 0, mb = 0, below_a = 0, below_b = 0;
  const auto column = [&](int x, bool add) {
    if (add) {
      for (int yy = b0; yy <= a1; yy++) {
        const int v = in.at(x, yy);
        both[v]++;
        below_a += v < ma;
        below_b += v < mb;
      }
      for (int yy = a0; yy < b0; yy++) {
        const int v = in.at(x, yy);
        own_a[v]++;
        below_a += v < ma;
      }
      for (int yy = a1 + 1; yy <= b1; yy++) {
        const int v = in.at(x, yy);
        own_b[v]++;
        below_b += v < mb;
      }
      cols++;
    } else {
      for (int yy = b0; yy <= a1; yy++) {
        const int v = in.at(x, yy);
        both[v]--;
        below_a -= v < ma;
        below_b -= v < mb;
      }
      for (int yy = a0; yy < b0; yy++) {
        const int v = in.at(x, yy);
        own_a[v]--;
        below_a -= v < ma;
      }
      for (int yy = a1 + 1; yy <= b1; yy++) {
        const int v = in.at(x, yy);
        own_b[v]--;
        below_b -= v < mb;
      }
      cols--;
    }
  };
  const auto walk = [&](int &m, int &below, const int *own, int rows) {
    const int half = (cols * rows * num + den - 1) / den;
    while (below >= half) {
      m--;
      below -= both[m] + own[m];
    }
    while (below + both[m] + own[m] < half) {
      below += both[m] + own[m];
      m++;
    }
  };
  for (int x = 0; x <= std::min(w - 1, r); x++)
    column(x, true);
  for (int x = 0; x < w; x++) {
    if (x > 0) {
      if (x + r < w)
        column(x + r, true);
      if (x - r - 1 >= 0)
        column(x - r - 1, false);
    }
    walk(ma, below_a, own_a, rows_a);
    walk(mb, below_b, own_b, rows_b);
    out.at(x, y) = (unsigned char)ma;
    out.at(x, y + 1) = (unsigned char)mb;
  }
}

void rank_filter(const Grid<unsigned char> &in, int r, int num, int den, Grid<unsigned char> &out,
                 const std::vector<unsigned char> *need)
{
  const int w = in.w, h = in.h;
  out.init(w, h);
  if (!need) {
    // Pairs of rows in bands on the threads; a band's last row alone, if
    // odd, by the general loop below.
    ThreadPool::shared().parallel_for((h + 1) / 2, 4, [&](int pa, int pb) {
      for (int p = pa; p < pb; p++)
        if (2 * p + 1 < h)
          rank_row_pair(in, r, num, den, 2 * p, out);
    });
    if (h % 2 == 0)
      return;
    std::vector<unsigned char> last(in.v.size(), 0);
    std::fill(last.end() - w, last.end(), 1);
    Grid<unsigned char> tail;
    rank_filter(in, r, num, den, tail, &last);
    std::copy(tail.v.end() - w, tail.v.end(), out.v.end() - w);
    return;
  }
  // Over a gap of fewer cells the window slides on; past it, it is made
  // afresh (169 cells and a walk from 0 cost about what 8 steps do).
  const int gap = 8;
  // Each row starts its window afresh: rows in bands on the threads.
  ThreadPool::shared().parallel_for(h, 8, [&](int ya, int yb) {
  int hist[256];
  for (int y = ya; y < yb; y++) {
    const int y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r);
    const unsigned char *const wanted = need ? need->data() + (size_t)y * w : nullptr;
    int n = 0, m = 0, below = 0, at = -1;
    for (int x = 0; x < w; x++) {
      if (wanted && !wanted[x])
        continue;
      if (at < 0 || x - at > gap) {
        std::fill(hist, hist + 256, 0);
        n = m = below = 0;
        for (int xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); xx++)
          for (int yy = y0; yy <= y1; yy++, n++)
            hist[in.at(xx, yy)]++;
      } else
        for (int s = at + 1; s <= x; s++) {
          const int add = s + r, drop = s - r - 1;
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
      at = x;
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

void rank_reaches(const Grid<unsigned char> &in, int r, int num, int den, int level,
                  std::vector<unsigned char> &out)
{
  // The value at rank k reaches level where fewer than k cells are below
  // it: counts of those cells by sums over rectangles.
  const int w = in.w, h = in.h;
  std::vector<int> sum((size_t)(w + 1) * (h + 1), 0);
  for (int y = 0; y < h; y++) {
    const unsigned char *row = in.v.data() + (size_t)y * w;
    const int *up = sum.data() + (size_t)y * (w + 1);
    int *s = sum.data() + (size_t)(y + 1) * (w + 1), run = 0;
    for (int x = 0; x < w; x++) {
      run += row[x] < level;
      s[x + 1] = up[x + 1] + run;
    }
  }
  out.assign((size_t)w * h, 0);
  auto at = [&](int x, int y) { return sum[(size_t)y * (w + 1) + x]; };
  for (int y = 0; y < h; y++) {
    const int y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r) + 1;
    for (int x = 0; x < w; x++) {
      const int x0 = std::max(0, x - r), x1 = std::min(w - 1, x + r) + 1;
      const int n = (x1 - x0) * (y1 - y0), k = (n * num + den - 1) / den;
      out[(size_t)y * w + x] = at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0) < k;
    }
  }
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
    // Cells of one luminance may differ in color: the cell's index decides.
    auto by_lum = [&](int a, int b) { return lum(a) != lum(b) ? lum(a) < lum(b) : a < b; };
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end(),
                     by_lum);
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
                     by_lum);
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

// Of n distinct keys, how many lie below each (n a constant: the pairs are
// compared in vectors).
template <int n> static void ranks(const int *keys, int *below)
{
  for (int i = 0; i < n; i++)
    below[i] = 0;
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      below[i] += keys[i] > keys[j];
}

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
    std::vector<int> keys((size_t)cs * cs), below((size_t)cs * cs);
    std::vector<GColor> px((size_t)cs * cs);
    for (int cy = cy0; cy < cy1; cy++) {
      const int y0 = cy * cs, y1 = std::min(H, y0 + cs);
      for (int cx = 0; cx < cw; cx++) {
        const int x0 = cx * cs, x1 = std::min(W, x0 + cs);
        int n = 0;
        for (int y = y0; y < y1; y++) {
          const GColor *row = page[y];
          for (int x = x0; x < x1; x++, n++) {
            // Luminance above, the pixel's index below (cells hold at most
            // 81 x 81 pixels): no two keys are equal.
            keys[n] = (row[x].r * 77 + row[x].g * 150 + row[x].b * 29) << 13 | n;
            px[n] = row[x];
          }
        }
        // The middle pixel, and the paper between fine strokes: a light
        // pixel, not the lightest (noise).
        const int half = n / 2, high = std::max(half, n * light_rank / 8);
        int middle = -1, lit = -1;
        if (n <= 64) {
          // Small cells (all but those of pages over 640 dpi): by rank.
          if (n == 16)
            ranks<16>(keys.data(), below.data());
          else
            for (int i = 0; i < n; i++) {
              below[i] = 0;
              for (int j = 0; j < n; j++)
                below[i] += keys[i] > keys[j];
            }
          for (int i = 0; i < n; i++) {
            middle = below[i] == half ? i : middle;
            lit = below[i] == high ? i : lit;
          }
        } else {
          std::nth_element(keys.begin(), keys.begin() + half, keys.begin() + n);
          middle = keys[half] & 8191;
          std::nth_element(keys.begin() + half, keys.begin() + high, keys.begin() + n);
          lit = keys[high] & 8191;
        }
        const GColor m = px[middle], l = px[lit];
        plane[0].at(cx, cy) = m.r;
        plane[1].at(cx, cy) = m.g;
        plane[2].at(cx, cy) = m.b;
        light[0].at(cx, cy) = l.r;
        light[1].at(cx, cy) = l.g;
        light[2].at(cx, cy) = l.b;
        int dev = 0;
        for (int i = 0; i < n; i++)
          dev += std::abs(px[i].g - m.g);
        const int sp = (2 * dev + n / 2) / n;
        spread[(size_t)cy * cw + cx] = sp;
        a.spread.at(cx, cy) = (unsigned char)std::min(255, sp);
      }
    }
  });
  // The flattest fifth of the page shows the scanner's noise (twice the
  // mean deviation: about the noise's standard deviation): the spread of
  // rank quiet, counted (spreads are at most 510).
  const size_t quiet = spread.size() / a.t.quiet_part;
  std::vector<size_t> count(511);
  for (int s : spread)
    count[s]++;
  size_t below = 0;
  int noise = 0;
  while (noise < 510 && below + count[noise] <= quiet)
    below += count[noise++];
  a.noise = noise;
  a.tmin = std::max(a.t.ink_min, a.t.ink_noise * a.noise);
  a.tlow = std::max(a.t.paper_max, a.t.paper_noise * a.noise);
}

void estimate_paper(Analysis &a)
{
  // The local background: the median of the cells around, a window of 13
  // cells (strokes up to 25 pixels at 300 dpi).
  // (With the windows of the line art below: the seven filters at once.)
  Grid<unsigned char> med[3], lit[3];
  std::vector<unsigned char> busy;
  std::vector<std::function<void()>> filters;
  for (int k = 0; k < 3; k++)
    filters.push_back([&, k] { median_filter(a.plane[k], a.t.median_radius, med[k]); });
  filters.push_back([&] { rank_reaches(a.spread, a.t.median_radius, 1, 2, a.tmin * a.t.art_busy / 100, busy); });
  ThreadPool::shared().run_all(filters);
  // The light pixels' windows matter only where the cells are busy: few
  // are, outside line art.
  if (std::find(busy.begin(), busy.end(), 1) != busy.end()) {
    filters.clear();
    for (int k = 0; k < 3; k++)
      filters.push_back([&, k] { rank_filter(a.light[k], a.t.median_radius, a.t.art_rank, 4, lit[k], &busy); });
    ThreadPool::shared().run_all(filters);
  }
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
  const GColor page_paper = typical_paper(a);
  auto lum = [](const GColor &c) { return (c.r * 77 + c.g * 150 + c.b * 29) >> 8; };
  std::vector<char> &art = a.art;
  art.assign(a.paper.v.size(), 0);
  bool any = false;
  for (int cy = 0; cy < a.ch; cy++)
    for (int cx = 0; cx < a.cw; cx++) {
      if (!busy[(size_t)cy * a.cw + cx])
        continue;
      GColor l;
      l.r = lit[0].at(cx, cy);
      l.g = lit[1].at(cx, cy);
      l.b = lit[2].at(cx, cy);
      const GColor &m = a.paper.at(cx, cy);
      if (lum(l) - lum(m) >= a.t.art_gap * a.tlow / 100 && distance(l, page_paper) <= a.t.art_paper * a.tlow / 100) {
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

// The bytes of a row of colors, three a pixel.
static_assert(sizeof(GColor) == 3, "colors are packed");
static const unsigned char *bytes(const GColor *row) { return reinterpret_cast<const unsigned char *>(row); }

// most[i] becomes the larger of itself and |a[i] - b[i]|, for i below n.
static void widen_departures(const unsigned char *a, const unsigned char *b, unsigned char *most, int n)
{
  for (int i = 0; i < n; i++) {
    const unsigned char d = (unsigned char)(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    most[i] = most[i] > d ? most[i] : d;
  }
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
    // Per row of cells, the largest departure of each byte of the pixels
    // below it from its cell's background, then per cell the largest of
    // its bytes (distance is the largest over the channels).
    std::vector<GColor> own(W);
    std::vector<unsigned char> most(3 * (size_t)W);
    for (int cy = cy0; cy < cy1; cy++) {
      for (int x = 0; x < W; x++)
        own[x] = bgv[(size_t)cy * cw + x / cs];
      std::fill(most.begin(), most.end(), 0);
      for (int y = cy * cs; y < std::min(H, cy * cs + cs); y++)
        widen_departures(bytes(page[y]), bytes(own.data()), most.data(), 3 * W);
      for (int cx = 0; cx < cw; cx++) {
        unsigned char c = 0;
        for (int i = 3 * cx * cs; i < 3 * std::min(W, cx * cs + cs); i++)
          c = std::max(c, most[i]);
        cv[(size_t)cy * cw + cx] = c;
      }
    }
  });
  max_filter(a.contrast, a.t.contrast_radius);
}

namespace {

// What find_ink compares a pixel of one cell with: the backgrounds of the
// cells at the offsets, each with the box between it and the cell's own
// background widened by tlow (empty where the two are alike). 32 lanes, so
// that the tests run on vectors; the lanes past the offsets (and those of
// offsets off the page) hold the cell's own background, which decides
// nothing: the pixel already departs from it by more than tlow.
struct Around {
  enum { lanes = 32 };
  unsigned char r[lanes], g[lanes], b[lanes];
  unsigned char lr[lanes], hr[lanes], lg[lanes], hg[lanes], lb[lanes], hb[lanes];

  void init(const GColor *bg, int cw, int ch, int cx, int cy, int tlow)
  {
    const GColor &own = bg[(size_t)cy * cw + cx];
    const bool inside = cx >= 4 && cy >= 4 && cx + 4 < cw && cy + 4 < ch;
    int n = 0;
    for (const Offset &o : offsets) {
      const int nx = cx + o.dx, ny = cy + o.dy;
      if (!inside && (nx < 0 || ny < 0 || nx >= cw || ny >= ch))
        continue;
      const GColor &c = bg[(size_t)ny * cw + nx];
      r[n] = c.r, g[n] = c.g, b[n] = c.b;
      n++;
    }
    for (; n < lanes; n++)
      r[n] = own.r, g[n] = own.g, b[n] = own.b;
    const unsigned char t = (unsigned char)tlow, orr = own.r, og = own.g, ob = own.b;
    for (int i = 0; i < lanes; i++) {
      // Lanes alike to the own background get the empty box 255..0.
      const unsigned char far = (unsigned char)-(most(apart(r[i], orr), most(apart(g[i], og), apart(b[i], ob))) > t);
      lr[i] = (unsigned char)((low(least(r[i], orr), t) & far) | ~far);
      lg[i] = (unsigned char)((low(least(g[i], og), t) & far) | ~far);
      lb[i] = (unsigned char)((low(least(b[i], ob), t) & far) | ~far);
      hr[i] = (unsigned char)(high(most(r[i], orr), t) & far);
      hg[i] = (unsigned char)(high(most(g[i], og), t) & far);
      hb[i] = (unsigned char)(high(most(b[i], ob), t) & far);
    }
  }
  // Byte arithmetic in the forms the compilers make vector code of.
  static unsigned char apart(unsigned char x, unsigned char y) { return (unsigned char)(x > y ? x - y : y - x); }
  static unsigned char most(unsigned char x, unsigned char y) { return x > y ? x : y; }
  static unsigned char least(unsigned char x, unsigned char y) { return x < y ? x : y; }
  // v - t and v + t held to 0..255.
  static unsigned char low(unsigned char v, unsigned char t) { return (unsigned char)(v > t ? v - t : 0); }
  static unsigned char high(unsigned char v, unsigned char t)
  {
    return (unsigned char)(v < 255 - t ? v + t : 255);
  }

  // Whether p (departing from the own background by more than tlow, which
  // is below 255) matches a background around or lies between one and the
  // own; else d becomes the least of it and the distances to those around.
  bool edge(const GColor &p, int tlow, int &d) const
  {
    unsigned char nearest;
    const bool hit = dsp::near_around(r, &p.b, (unsigned char)tlow, &nearest);
    d = std::min(d, (int)nearest);
    return hit;
  }
};
// The table that near_around reads.
static_assert(offsetof(Around, hb) == 8 * Around::lanes && Around::lanes == 32, "lanes of the table");
static_assert(offsetof(GColor, g) == 1 && offsetof(GColor, r) == 2, "colors in blue, green, red order");

// apart[i] = |a[i] - b[i]| for i below n; whether any is above t (n a
// constant, so that the loop is one of vectors).
template <int n>
inline bool departures(const unsigned char *a, const unsigned char *b, unsigned char *apart, unsigned char t)
{
  unsigned char m = 0;
  for (int i = 0; i < n; i++) {
    apart[i] = Around::apart(a[i], b[i]);
    m = Around::most(m, apart[i]);
  }
  return m > t;
}

} // namespace

// Rows [cy0, cy1) of cells of find_ink (its values in locals of their own:
// the byte stores to the mask could otherwise change them).
static void find_ink_rows(const GPixmap &page, Analysis &a, const GColor &page_paper, GBitmap &ink,
                          int cy0, int cy1)
{
  const int W = page.columns(), H = page.rows(), cs = a.cs, cw = a.paper.w, ch = a.paper.h;
  const int tlow = a.tlow, tmin = a.tmin, edge_num = a.t.edge_num, edge_den = a.t.edge_den;
  const int core_num = a.cores ? a.t.soft_edge_num : edge_num;
  const unsigned char t8 = (unsigned char)tlow;
  const GColor *const bgv = a.paper.v.data();
  int *const midv = a.mid.v.data(), *const inkedv = a.inked.v.data();
  const int *const contrastv = a.contrast.v.data();
  // Per row of cells: each pixel's own background and cell, and the cells'
  // tables as they are first needed.
  std::vector<GColor> own(W);
  std::vector<int> cell_of(W);
  for (int x = 0; x < W; x++)
    cell_of[x] = x / cs;
  std::vector<Around> around(cw);
  std::vector<char> ready(cw);
  enum { group = 16 }; // pixels screened at once
  for (int cy = cy0; cy < cy1; cy++) {
    for (int x = 0; x < W; x++)
      own[x] = bgv[(size_t)cy * cw + cell_of[x]];
    std::fill(ready.begin(), ready.end(), 0);
    for (int y = cy * cs; y < std::min(H, cy * cs + cs); y++) {
      const GColor *row = page[y];
      unsigned char *m = ink[y];
      for (int g0 = 0; g0 < W; g0 += group) {
        const int n = std::min(W - g0, (int)group);
        // Each pixel's distance from its own background: the largest of
        // its bytes' departures.
        unsigned char apart[3 * group];
        if (n == group) {
          if (!departures<3 * group>(bytes(row + g0), bytes(&own[g0]), apart, t8))
            continue;
        } else {
          for (int i = 0; i < 3 * n; i++)
            apart[i] = Around::apart(bytes(row + g0)[i], bytes(&own[g0])[i]);
        }
        unsigned inks = 0;
        for (int k = 0; k < n; k++) {
          int d = Around::most(apart[3 * k], Around::most(apart[3 * k + 1], apart[3 * k + 2]));
          if (d <= tlow)
            continue;
          // A pixel that matches the background of a cell nearby, or lies
          // between two backgrounds, is on the edge of a flat area (the
          // median rounds corners and moves edges by a few cells), not ink:
          // the cells around, and further along the row and the column.
          const int cx = cell_of[g0 + k];
          if (!ready[cx]) {
            around[cx].init(bgv, cw, ch, cx, cy, tlow);
            ready[cx] = 1;
          }
          if (around[cx].edge(row[g0 + k], tlow, d))
            continue;
          const size_t cell = (size_t)cy * cw + cx;
          if (d <= std::max(tmin, contrastv[cell] * edge_num / edge_den)) {
            // The page's own paper where the local estimate went wrong (a
            // gap between a bar and a box, narrower than the median's
            // window) is no shade of a picture.
            if (distance(row[g0 + k], page_paper) > tlow || distance(own[g0 + k], page_paper) <= tlow)
              midv[cell]++;
          } else {
            // With soft edges the outer part of the ink is a rim for the
            // background (the cells count it as ink all the same).
            inkedv[cell]++;
            if (core_num == edge_num || d > std::max(tmin, contrastv[cell] * core_num / edge_den))
              inks |= 1u << k;
          }
        }
        for (int k = 0; inks; k++, inks >>= 1)
          if (inks & 1)
            m[g0 + k] = 1;
      }
    }
  }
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
  // Pixels within tlow of every background (a page of one flat tone with
  // its noise) are neither. Rows of cells in bands on the threads.
  if (a.tlow < 255)
    ThreadPool::shared().parallel_for(a.ch, band_of(a), [&](int cy0, int cy1) { find_ink_rows(page, a, page_paper, ink, cy0, cy1); });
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
  // Per block, the mid tones away from ink, and the cells where the
  // background itself changes (most of a block in a picture, one line of
  // cells along the edge of a box or bar). Rows of blocks on the threads.
  Grid<int> far, sloped;
  far.init(bw, bh);
  sloped.init(bw, bh);
  ThreadPool::shared().parallel_for(bh, 4, [&](int by0, int by1) {
    for (int cy = by0 * bs; cy < std::min(ch, by1 * bs); cy++)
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
    for (int cy = by0 * bs; cy < std::min(ch - 1, by1 * bs); cy++)
      for (int cx = 0; cx + 1 < cw; cx++) {
        const GColor &c = a.paper.at(cx, cy);
        if (std::max(distance(c, a.paper.at(cx + 1, cy)), distance(c, a.paper.at(cx, cy + 1))) >= t.slope)
          sloped.at(cx / bs, cy / bs)++;
      }
  });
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
  // Components one by one on the threads: the mask first (their pixels
  // never overlap), then their colors.
  ThreadPool &pool = ThreadPool::shared();
  const int ncomps = (int)found.comps.size();
  pool.parallel_for(ncomps, 256, [&](int i0, int i1) {
    for (int i = i0; i < i1; i++) {
      if (!a.keep[i])
        continue;
      const Component &c = found.comps[i];
      for (int k = c.run_begin; k < c.run_end; k++) {
        const Run &r = found.runs[k];
        memset(mask[r.y] + r.x0, 1, r.x1 - r.x0);
      }
    }
  });
  pool.parallel_for(ncomps, 64, [&](int i0, int i1) {
    for (int i = i0; i < i1; i++) {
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
  });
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
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    return a.weight[x] != a.weight[y] ? a.weight[x] > a.weight[y] : x < y;
  });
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

// How far c lies from paper towards ink, as share_distance measures it.
double share_part(const GColor &c, const GColor &paper, const GColor &ink)
{
  const double d[3] = {double(ink.r - paper.r), double(ink.g - paper.g), double(ink.b - paper.b)};
  const double v[3] = {double(c.r - paper.r), double(c.g - paper.g), double(c.b - paper.b)};
  const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  return dd > 0 ? std::clamp((v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) / dd, 1.0 / 3, 1.0) : 1.0;
}

// Per cell of the fine reduction, the mean of its mask pixels departing
// from the paper around by far_num/far_den of the most there (not the
// blurred rims), and how many they are.
void own_ink_colors(const GPixmap &page, const Analysis &a, int fine, int far_num, Grid<GColor> &own,
                    Grid<int> &weight_of)
{
  const int W = a.W, H = a.H, cs = a.cs, cw = a.cw, ch = a.ch;
  const int fw = (W + fine - 1) / fine, fh = (H + fine - 1) / fine;
  const GBitmap &mask = *a.mask;
  const int far_den = a.t.far_den;
  own.init(fw, fh);
  weight_of.init(fw, fh);
  ThreadPool::shared().parallel_for(fh, std::max(1, 64 / fine), [&](int fy0, int fy1) {
    std::vector<int> far(fw);
    std::vector<long long> sum(4 * (size_t)fw);
    // Each column's cell of the reduction and of the paper.
    std::vector<int> fine_of(W), paper_of(W);
    for (int x = 0; x < W; x++) {
      fine_of[x] = x / fine;
      paper_of[x] = std::min(cw - 1, x / cs);
    }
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
            // Most of the mask is empty: eight of its bytes at a time.
            uint64_t eight;
            while (x + 8 <= W && (memcpy(&eight, m + x, 8), eight == 0))
              x += 8;
            if (x >= W)
              break;
            if (!m[x])
              continue;
            const int fx = fine_of[x], d = distance(row[x], b[paper_of[x]]);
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
bool fine_foreground(const GPixmap &page, Analysis &a, int fine, int coarse, bool layer,
                     GP<GPixmap> &fg, GP<GBitmap> &fghidden)
{
  const int W = a.W, H = a.H, cs = a.cs, cw = a.cw, ch = a.ch;
  const int fw = (W + fine - 1) / fine, fh = (H + fine - 1) / fine;
  const Tuning &t = a.t;
  Grid<GColor> own;
  Grid<int> weight_of;
  own_ink_colors(page, a, fine, t.far_num, own, weight_of);
  // The inks: the components' colors, and those of cells that none of
  // them explains (the two lines of a component drawn in two inks). A
  // cell is explained by an ink when its color lies between the paper
  // and that ink: a blurred rim is a paler share of the same ink.
  // The inked cells, heaviest first, ties in their order: counted out
  // (a cell weighs at most fine * fine pixels).
  int heaviest = 0, inked_cells = 0;
  for (int i = 0; i < fw * fh; i++) {
    heaviest = std::max(heaviest, weight_of.v[i]);
    inked_cells += weight_of.v[i] != 0;
  }
  std::vector<int> first(heaviest + 1, 0), cells(inked_cells);
  for (int i = 0; i < fw * fh; i++)
    if (weight_of.v[i])
      first[heaviest - weight_of.v[i]]++;
  for (int k = 0, sum = 0; k <= heaviest; k++) {
    const int n = first[k];
    first[k] = sum;
    sum += n;
  }
  for (int i = 0; i < fw * fh; i++)
    if (weight_of.v[i])
      cells[first[heaviest - weight_of.v[i]]++] = i;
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
    // The nearest ink, else the one it is a paler share of, the leeway
    // shrinking with the share: a mid tone of another ink, blurred by
    // the scan, lies near the middle of a dark ink's shares and would
    // turn dark.
    int best = -1, bestd = t.snap;
    for (size_t k = 0; k < from_components; k++) {
      const int d = distance(o, inks[k]);
      if (d < bestd)
        bestd = d, best = (int)k;
    }
    if (best < 0) {
      double bestf = 1;
      for (size_t k = 0; k < from_components; k++) {
        const double f = share_distance(o, paper, inks[k]) / (t.snap * share_part(o, paper, inks[k]));
        if (f < bestf)
          bestf = f, best = (int)k;
      }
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
  if (!layer)
    return true;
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
// solids are darker than its blurred fine lines, its lines of several inks
// cross.
void component_foreground(const GPixmap &page, const Analysis &a, int fgred, GPixmap &fg)
{
  const int fw = fg.columns(), fh = fg.rows();
  Grid<int> best, winner;
  best.init(fw, fh);
  winner.init(fw, fh, -1);
  std::vector<int> count;
  const int drawing = a.dpi * a.t.drawing_dpi / 100;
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
  }
  // Cells of a drawing, and those where a component shows another ink than
  // its own (a word touching a colored rule), take their own ink's shade.
  Grid<GColor> own;
  Grid<int> weight_of;
  own_ink_colors(page, a, fgred, a.t.drawing_far, own, weight_of);
  const Tuning &t = a.t;
  for (int i = 0; i < fw * fh; i++) {
    if (winner.v[i] < 0 || !weight_of.v[i])
      continue;
    const Component &c = a.found.comps[winner.v[i]];
    const GColor &mine = a.color[winner.v[i]], &o = own.v[i];
    const GColor &paper = a.paper.at(std::min(a.cw - 1, ((i % fw) * fgred + fgred / 2) / a.cs),
                                     std::min(a.ch - 1, ((i / fw) * fgred + fgred / 2) / a.cs));
    if ((c.width() >= drawing && c.height() >= drawing) ||
        (distance(o, mine) > t.meet && share_distance(o, paper, mine) > t.meet_share &&
         share_distance(mine, paper, o) > t.meet_share))
      fg[i / fw][i % fw] = o;
  }
  std::vector<char> filled(fw * fh);
  for (int i = 0; i < fw * fh; i++)
    filled[i] = best.v[i] != 0;
  fill_from_nearest(fg, filled);
}

} // namespace

void make_foreground(const GPixmap &page, Analysis &a, int &fgred, bool free, GP<GPixmap> &fg,
                     GP<GBitmap> &fghidden, bool layer)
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
  fg = 0;
  fghidden = 0;
  if (a.st.inks > 1 && fine < coarse && fine_foreground(page, a, fine, coarse, layer, fg, fghidden)) {
    fgred = fine;
    return;
  }
  if (!layer)
    return;
  const int fw = (a.W + fgred - 1) / fgred, fh = (a.H + fgred - 1) / fgred;
  fg = new GPixmap(fh, fw, &a.ink_color);
  if (a.st.inks > 1)
    component_foreground(page, a, fgred, *fg);
}

// to[i] |= from[i] for i below n (the two apart).
static void join(unsigned char *to, const unsigned char *from, int n)
{
  for (int i = 0; i < n; i++)
    to[i] |= from[i];
}

void make_background(const GPixmap &page, const Analysis &a, int bgred, GP<GPixmap> &bg,
                     GP<GBitmap> &bghidden)
{
  // Per cell of bgred x bgred pixels, the average of the pixels that the
  // ink, grown by the blur of its edges (a square, r pixels each way), does
  // not cover; cells without such pixels are marked in bghidden. Bands of
  // rows of cells on the threads, each growing only the rows of ink it
  // reads: no page-size bitmap is made.
  const GBitmap &mask = *a.mask;
  const int w = page.columns(), h = page.rows(), red = bgred;
  // (With soft edges the rims are the background's: only the mask hides.)
  const int r = a.soft ? 0 : std::max(1, a.dpi / a.t.halo_dpi);
  const int sw = (w + red - 1) / red, sh = (h + red - 1) / red;
  const bool gaps = a.art.size() == (size_t)a.cw * a.ch;
  bg = new GPixmap(sh, sw);
  bghidden = new GBitmap(sh, sw);
  GPixmap &out = *bg;
  GBitmap &hidden = *bghidden;
  ThreadPool::shared().parallel_for(sh, std::max(1, (1 << 16) / std::max(1, w * red)), [&](int sy0, int sy1) {
    const int y0 = sy0 * red, y1 = std::min(h, sy1 * red);
    const int g0 = std::max(0, y0 - r), g1 = std::min(h, y1 + r);
    // The rows of ink grown along themselves, then per pixel row the
    // rows within r of it joined.
    std::vector<unsigned char> across((size_t)(g1 - g0) * w, 0), hide(w);
    for (int y = g0; y < g1; y++) {
      const unsigned char *in = mask[y];
      unsigned char *o = &across[(size_t)(y - g0) * w];
      for (int d = -r; d <= r; d++)
        join(o + std::max(0, -d), in + std::max(0, d), w - std::abs(d));
    }
    std::vector<long> sum(3 * (size_t)sw), gap(3 * (size_t)sw);
    std::vector<int> count(sw), gap_count(sw);
    for (int sy = sy0; sy < sy1; sy++) {
      std::fill(sum.begin(), sum.end(), 0);
      std::fill(count.begin(), count.end(), 0);
      std::fill(gap.begin(), gap.end(), 0);
      std::fill(gap_count.begin(), gap_count.end(), 0);
      for (int y = sy * red; y < std::min(h, sy * red + red); y++) {
        const int k0 = std::max(0, y - r), k1 = std::min(h - 1, y + r);
        std::copy_n(&across[(size_t)(k0 - g0) * w], w, hide.begin());
        for (int k = k0 + 1; k <= k1; k++)
          join(hide.data(), &across[(size_t)(k - g0) * w], w);
        const GColor *row = page[y];
        const unsigned char *m = hide.data();
        // In the cells of line art, the pixels under the halo but not
        // under the mask: what the cell takes where the halo hides it all.
        const unsigned char *ink = gaps ? mask[y] : 0;
        const char *art = gaps ? &a.art[(size_t)(y / a.cs) * a.cw] : 0;
        for (int sx = 0, x0 = 0; x0 < w; sx++, x0 += red)
          for (int x = x0; x < std::min(w, x0 + red); x++)
            if (!m[x]) {
              sum[3 * sx] += row[x].b;
              sum[3 * sx + 1] += row[x].g;
              sum[3 * sx + 2] += row[x].r;
              count[sx]++;
            } else if (ink && !ink[x] && art[x / a.cs]) {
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
  });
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

int PageSeparator::background_reduction(int dpi)
{
  return std::max(1, std::min(12, (dpi + 75) / 150));
}

PageSeparator::PageSeparator(int dpi, int bgred, int fgred)
    : dpi(std::max(25, dpi)), bgred(bgred), fgred(fgred)
{
}

void PageSeparator::separate(const GPixmap &page)
{
  using namespace separation;
  Analysis a(page.columns(), page.rows(), dpi);
  // The edges are soft where the background is as fine as the page's own
  // reduction or finer: at 300 dpi the rims are two or three pixels wide.
  a.soft = bgred <= background_reduction(dpi);
  a.cores = a.soft && bgred == 1;
  a.st.soft_edges = a.soft;
  sample_cells(page, a);
  estimate_paper(a);
  measure_contrast(page, a);
  find_ink(page, a);
  find_picture_regions(a);
  classify_components(a);
  color_components(page, a);
  gather_inks(a);
  // The decision reads what the stages so far found: a page without text
  // needs no background unless the caller wants one.
  a.st.coverage = (double)a.kept_pixels / ((double)a.W * a.H);
  text = decide(a.st, a.t, why);
  const bool layers = text || photo_layers;
  make_foreground(page, a, fgred, fgred_free, fg, fghidden, layers);
  mask = a.mask;
  ink = a.ink_color;
  bg = bghidden = 0;
  if (layers)
    make_background(page, a, bgred, bg, bghidden);
  st = a.st;
}
