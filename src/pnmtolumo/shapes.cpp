// The shape finder of pnmtolumo: connected components of a bilevel page,
// grouped into text lines, with identical and similar shapes matched.
#include "pnmtolumo.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "GBitmap.h"
#include "JB2Image.h"

namespace {

// A horizontal run of black pixels, x1 exclusive.
struct Run {
  int y;
  int x0;
  int x1;
};

struct Component {
  int xmin, ymin, xmax, ymax; // black box, maxima exclusive
  int run_begin, run_end;     // its runs, bottom row first
  long long pixels;
  int height() const { return ymax - ymin; }
  int width() const { return xmax - xmin; }
  // Twice the vertical centre, to stay in integers.
  int center2() const { return ymin + ymax; }
};

inline uint64_t load8(const unsigned char *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline bool has_zero_byte(uint64_t v)
{
  return ((v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL) != 0;
}

// Appends the black runs of one row.
void scan_row(const unsigned char *row, int w, int y, std::vector<Run> &runs)
{
  int x = 0;
  while (x < w) {
    while (x + 8 <= w && load8(row + x) == 0)
      x += 8;
    while (x < w && !row[x])
      x++;
    if (x >= w)
      break;
    const int x0 = x;
    while (x + 8 <= w && !has_zero_byte(load8(row + x)))
      x += 8;
    while (x < w && row[x])
      x++;
    runs.push_back({y, x0, x});
  }
}

int find_root(std::vector<int> &parent, int i)
{
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void unite(std::vector<int> &parent, int a, int b)
{
  a = find_root(parent, a);
  b = find_root(parent, b);
  if (a < b)
    parent[b] = a;
  else if (b < a)
    parent[a] = b;
}

// Labels 8-connected runs; on return runs are grouped by component.
void find_components(const GBitmap &page, std::vector<Run> &runs, std::vector<Component> &comps)
{
  const int w = page.columns(), h = page.rows();
  std::vector<Run> all;
  std::vector<int> parent;
  int prev_begin = 0, prev_end = 0;
  for (int y = 0; y < h; y++) {
    const int begin = (int)all.size();
    scan_row(page[y], w, y, all);
    const int end = (int)all.size();
    parent.resize(end);
    for (int i = begin; i < end; i++)
      parent[i] = i;
    // Runs of adjacent rows touch (8-connected) when they overlap once
    // widened by one pixel on either side.
    int j = prev_begin;
    for (int i = begin; i < end; i++) {
      while (j < prev_end && all[j].x1 < all[i].x0)
        j++;
      for (int k = j; k < prev_end && all[k].x0 <= all[i].x1; k++)
        unite(parent, i, k);
    }
    prev_begin = begin;
    prev_end = end;
  }
  const int n = (int)all.size();
  std::vector<int> label(n);
  comps.clear();
  for (int i = 0; i < n; i++) {
    const int r = find_root(parent, i);
    if (r == i) {
      label[i] = (int)comps.size();
      comps.push_back({all[i].x0, all[i].y, all[i].x1, all[i].y + 1, 0, 0, 0});
    } else {
      label[i] = label[r];
    }
    Component &c = comps[label[i]];
    c.xmin = std::min(c.xmin, all[i].x0);
    c.xmax = std::max(c.xmax, all[i].x1);
    c.ymax = all[i].y + 1;
    c.pixels += all[i].x1 - all[i].x0;
    c.run_end++;
  }
  // Counting sort of the runs by component, keeping their row order.
  int pos = 0;
  for (Component &c : comps) {
    const int count = c.run_end;
    c.run_begin = c.run_end = pos;
    pos += count;
  }
  runs.resize(n);
  for (int i = 0; i < n; i++)
    runs[comps[label[i]].run_end++] = all[i];
}

// Halftones and dithered gray areas break up into thousands of specks that
// cost a placement each; where specks crowd together they are merged into
// one shape per area, whose pixel coder learns the pattern instead.
const int speck_size = 4;   // specks fit in speck_size x speck_size
const int cell_size = 32;   // grid on which crowding is judged
const int crowded = 12;     // specks per cell that make it part of an area

void merge_specks(std::vector<Run> &runs, std::vector<Component> &comps, int w, int h)
{
  const int gw = (w + cell_size - 1) / cell_size, gh = (h + cell_size - 1) / cell_size;
  auto is_speck = [](const Component &c) {
    return c.width() <= speck_size && c.height() <= speck_size;
  };
  auto cell_of = [&](const Component &c) {
    return (size_t)(c.ymin / cell_size) * gw + c.xmin / cell_size;
  };
  std::vector<int> count((size_t)gw * gh, 0);
  bool any = false;
  for (const Component &c : comps)
    if (is_speck(c))
      any = ++count[cell_of(c)] >= crowded || any;
  if (!any)
    return;
  // Areas: 4-connected groups of crowded cells.
  std::vector<int> area((size_t)gw * gh, -1);
  int nareas = 0;
  std::vector<size_t> stack;
  for (size_t start = 0; start < area.size(); start++) {
    if (count[start] < crowded || area[start] >= 0)
      continue;
    area[start] = nareas;
    stack.push_back(start);
    while (!stack.empty()) {
      const size_t cell = stack.back();
      stack.pop_back();
      const int cx = (int)(cell % gw), cy = (int)(cell / gw);
      const int nx[4] = {cx - 1, cx + 1, cx, cx};
      const int ny[4] = {cy, cy, cy - 1, cy + 1};
      for (int k = 0; k < 4; k++) {
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= gw || ny[k] >= gh)
          continue;
        const size_t n = (size_t)ny[k] * gw + nx[k];
        if (count[n] >= crowded && area[n] < 0) {
          area[n] = nareas;
          stack.push_back(n);
        }
      }
    }
    nareas++;
  }
  std::vector<Component> kept;
  std::vector<std::vector<int>> members(nareas);
  for (int i = 0; i < (int)comps.size(); i++) {
    const Component &c = comps[i];
    const int a = is_speck(c) ? area[cell_of(c)] : -1;
    if (a >= 0)
      members[a].push_back(i);
    else
      kept.push_back(c);
  }
  // Each area becomes one component whose runs follow the others, bottom
  // row first and left to right, as the runs of any component.
  for (const std::vector<int> &m : members) {
    std::vector<Run> merged;
    Component u = comps[m[0]];
    u.pixels = 0;
    for (int i : m) {
      const Component &c = comps[i];
      merged.insert(merged.end(), runs.begin() + c.run_begin, runs.begin() + c.run_end);
      u.xmin = std::min(u.xmin, c.xmin);
      u.ymin = std::min(u.ymin, c.ymin);
      u.xmax = std::max(u.xmax, c.xmax);
      u.ymax = std::max(u.ymax, c.ymax);
      u.pixels += c.pixels;
    }
    std::sort(merged.begin(), merged.end(), [](const Run &a, const Run &b) {
      return a.y != b.y ? a.y < b.y : a.x0 < b.x0;
    });
    u.run_begin = (int)runs.size();
    runs.insert(runs.end(), merged.begin(), merged.end());
    u.run_end = (int)runs.size();
    kept.push_back(u);
  }
  comps.swap(kept);
}

// The decoder keeps shapes as runs of at most 16383 pixels, and the codec's
// black boxes in 16-bit signed numbers: larger components are cut into
// tiles of at most this size, each a shape of its own.
const int max_shape_width = 16383;
const int max_shape_height = 32767;

void split_large(std::vector<Run> &runs, std::vector<Component> &comps)
{
  const size_t n = comps.size();
  for (size_t i = 0; i < n; i++) {
    const Component c = comps[i];
    if (c.width() <= max_shape_width && c.height() <= max_shape_height)
      continue;
    const int tw = (c.width() + max_shape_width - 1) / max_shape_width;
    const int th = (c.height() + max_shape_height - 1) / max_shape_height;
    std::vector<std::vector<Run>> tiles((size_t)tw * th);
    for (int k = c.run_begin; k < c.run_end; k++) {
      const Run r = runs[k];
      const int ty = (r.y - c.ymin) / max_shape_height;
      for (int x0 = r.x0; x0 < r.x1;) {
        const int tx = (x0 - c.xmin) / max_shape_width;
        const int x1 = std::min(r.x1, c.xmin + (tx + 1) * max_shape_width);
        tiles[(size_t)ty * tw + tx].push_back({r.y, x0, x1});
        x0 = x1;
      }
    }
    bool first = true;
    for (const std::vector<Run> &t : tiles) {
      if (t.empty())
        continue;
      Component p = {t[0].x0, t[0].y, t[0].x1, t[0].y + 1, (int)runs.size(), 0, 0};
      for (const Run &r : t) {
        p.xmin = std::min(p.xmin, r.x0);
        p.xmax = std::max(p.xmax, r.x1);
        p.ymax = r.y + 1;
        p.pixels += r.x1 - r.x0;
      }
      runs.insert(runs.end(), t.begin(), t.end());
      p.run_end = (int)runs.size();
      if (first)
        comps[i] = p;
      else
        comps.push_back(p);
      first = false;
    }
  }
}

// Rows per band of lone dots.
const int dot_band = 128;

// Reading order: components gathered into lines (top line first), each
// line left to right, so that the codec mostly places a shape relative to
// its left neighbour.
std::vector<int> reading_order(const std::vector<Component> &comps)
{
  const int n = (int)comps.size();
  std::vector<int> order;
  if (!n)
    return order;
  // Lone dots (noise, mostly) would drag the typical height down to 1.
  auto is_dot = [](const Component &c) { return c.width() <= 2 && c.height() <= 2; };
  std::vector<int> heights;
  for (const Component &c : comps)
    if (!is_dot(c))
      heights.push_back(c.height());
  if (heights.empty())
    for (const Component &c : comps)
      heights.push_back(c.height());
  const int m = (int)heights.size();
  std::nth_element(heights.begin(), heights.begin() + m / 2, heights.end());
  const int median = heights[m / 2];
  // Specks and tall objects (rules, pictures) join the nearest line; the
  // others start lines or join one whose band holds their centre.
  auto is_regular = [&](const Component &c) {
    return 3 * c.height() >= median && c.height() <= 4 * median;
  };
  std::vector<int> by_top(n);
  for (int i = 0; i < n; i++)
    by_top[i] = i;
  std::sort(by_top.begin(), by_top.end(), [&](int a, int b) {
    if (comps[a].ymax != comps[b].ymax)
      return comps[a].ymax > comps[b].ymax;
    return comps[a].xmin < comps[b].xmin;
  });
  bool any_regular = false;
  for (const Component &c : comps)
    any_regular = any_regular || is_regular(c);

  struct Line {
    int ymin, ymax; // band of the line's first component
    std::vector<int> members;
  };
  std::vector<Line> lines;
  std::vector<int> active; // lines that may still gain members
  std::vector<int> others;
  std::vector<int> dots;
  for (int i : by_top) {
    const Component &c = comps[i];
    if (any_regular && is_dot(c) && 3 * c.height() < median) {
      dots.push_back(i);
      continue;
    }
    if (any_regular && !is_regular(c)) {
      others.push_back(i);
      continue;
    }
    // Lines whose band lies wholly above this component's top stay closed.
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](int l) { return lines[l].ymin >= c.ymax; }),
                 active.end());
    int joined = -1;
    for (int l : active)
      if (c.center2() >= 2 * lines[l].ymin && c.center2() < 2 * lines[l].ymax) {
        joined = l;
        break;
      }
    if (joined < 0) {
      joined = (int)lines.size();
      lines.push_back({c.ymin, c.ymax, {}});
      active.push_back(joined);
    }
    lines[joined].members.push_back(i);
  }
  if (!others.empty()) {
    // Lines by band centre, highest first, for a nearest-centre search.
    std::vector<int> by_center((int)lines.size());
    for (int l = 0; l < (int)lines.size(); l++)
      by_center[l] = l;
    std::sort(by_center.begin(), by_center.end(), [&](int a, int b) {
      return lines[a].ymin + lines[a].ymax > lines[b].ymin + lines[b].ymax;
    });
    for (int i : others) {
      const int c2 = comps[i].center2();
      // First line whose centre is not above c2.
      int lo = 0, hi = (int)by_center.size();
      while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const Line &l = lines[by_center[mid]];
        if (l.ymin + l.ymax > c2)
          lo = mid + 1;
        else
          hi = mid;
      }
      int best = -1;
      long bestd = 0;
      for (int k = lo - 1; k <= lo; k++) {
        if (k < 0 || k >= (int)by_center.size())
          continue;
        const Line &l = lines[by_center[k]];
        const long d = std::labs((long)(l.ymin + l.ymax) - c2);
        if (best < 0 || d < bestd) {
          best = by_center[k];
          bestd = d;
        }
      }
      lines[best].members.push_back(i);
    }
  }
  order.reserve(n);
  for (Line &l : lines) {
    std::sort(l.members.begin(), l.members.end(), [&](int a, int b) {
      if (comps[a].xmin != comps[b].xmin)
        return comps[a].xmin < comps[b].xmin;
      return comps[a].ymax > comps[b].ymax;
    });
    order.insert(order.end(), l.members.begin(), l.members.end());
  }
  // Lone dots (noise, mostly) follow the text in bands, left to right: a
  // dot placed among the glyphs of a line would also cost its right
  // neighbour a longer offset.
  std::sort(dots.begin(), dots.end(), [&](int a, int b) {
    const int ba = comps[a].ymax / dot_band, bb = comps[b].ymax / dot_band;
    if (ba != bb)
      return ba > bb;
    return comps[a].xmin < comps[b].xmin;
  });
  order.insert(order.end(), dots.begin(), dots.end());
  return order;
}

// A stored shape, for matching later components against it.
struct Stored {
  int comp;  // component whose pixels it holds
  int shape; // index in the image
  long long pixels;
};

uint64_t hash_component(const Component &c, const std::vector<Run> &runs)
{
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](uint64_t v) {
    h ^= v;
    h *= 1099511628211ULL;
  };
  mix((uint64_t)c.width() << 32 | (uint32_t)c.height());
  for (int i = c.run_begin; i < c.run_end; i++) {
    const Run &r = runs[i];
    mix((uint64_t)(r.y - c.ymin) << 40 | (uint64_t)(r.x0 - c.xmin) << 20 |
        (uint64_t)(r.x1 - c.xmin));
  }
  return h;
}

bool same_pixels(const Component &a, const Component &b, const std::vector<Run> &runs)
{
  if (a.width() != b.width() || a.height() != b.height() ||
      a.run_end - a.run_begin != b.run_end - b.run_begin)
    return false;
  for (int i = a.run_begin, j = b.run_begin; i < a.run_end; i++, j++) {
    const Run &r = runs[i], &s = runs[j];
    if (r.y - a.ymin != s.y - b.ymin || r.x0 - a.xmin != s.x0 - b.xmin ||
        r.x1 - a.xmin != s.x1 - b.xmin)
      return false;
  }
  return true;
}

GP<GBitmap> component_bitmap(const Component &c, const std::vector<Run> &runs)
{
  GP<GBitmap> bm = new GBitmap(c.height(), c.width());
  for (int i = c.run_begin; i < c.run_end; i++) {
    const Run &r = runs[i];
    memset((*bm)[r.y - c.ymin] + (r.x0 - c.xmin), 1, r.x1 - r.x0);
  }
  return bm;
}

// The end of the row of runs that starts at i.
int row_end(const std::vector<Run> &runs, int i, int end)
{
  const int y = runs[i].y;
  while (i < end && runs[i].y == y)
    i++;
  return i;
}

// Pixels common to two rows of runs, the second moved right by dx.
long long common(const std::vector<Run> &runs, int i, int iend, int j, int jend, int dx)
{
  long long n = 0;
  while (i < iend && j < jend) {
    const int a0 = runs[i].x0, a1 = runs[i].x1;
    const int b0 = runs[j].x0 + dx, b1 = runs[j].x1 + dx;
    n += std::max(0, std::min(a1, b1) - std::max(a0, b0));
    if (a1 < b1)
      i++;
    else
      j++;
  }
  return n;
}

long long row_pixels(const std::vector<Run> &runs, int i, int iend)
{
  long long n = 0;
  for (; i < iend; i++)
    n += runs[i].x1 - runs[i].x0;
  return n;
}

// Black/white transitions along rows and columns, the outline length that
// roughly sets the cost of coding a shape from scratch.
long long count_edges(const Component &c, const std::vector<Run> &runs)
{
  long long n = 2LL * (c.run_end - c.run_begin);
  int prev = -1, prev_end = -1;
  for (int i = c.run_begin; i < c.run_end;) {
    const int e = row_end(runs, i, c.run_end);
    const long long here = row_pixels(runs, i, e);
    if (prev >= 0 && runs[prev].y + 1 == runs[i].y)
      n += here + row_pixels(runs, prev, prev_end) - 2 * common(runs, i, e, prev, prev_end, 0);
    else
      n += here + (prev >= 0 ? row_pixels(runs, prev, prev_end) : 0);
    prev = i;
    prev_end = e;
    i = e;
  }
  return n + (prev >= 0 ? row_pixels(runs, prev, prev_end) : 0);
}

// Pixels that differ between component a and component b when the codec
// centres b's shape on a's (both are cropped to their black boxes), or a
// count of at least limit once that many are found.
long long count_differences(const Component &a, const Component &b, const std::vector<Run> &runs,
                            long long limit)
{
  const int dw = a.width(), dh = a.height();
  const int cw = b.width(), ch = b.height();
  // a's pixel (x, y) faces b's pixel (x + xd, y + yd).
  const int xd = (dw / 2 - dw + 1) - (cw / 2 - (cw - 1));
  const int yd = (dh / 2 - dh + 1) - (ch / 2 - (ch - 1));
  const int dx = a.xmin - b.xmin - xd, dy = a.ymin - b.ymin - yd;
  // Row by row, so that the count only grows.
  long long diff = 0;
  int i = a.run_begin, j = b.run_begin;
  while ((i < a.run_end || j < b.run_end) && diff < limit) {
    const int ya = i < a.run_end ? runs[i].y : INT_MAX;
    const int yb = j < b.run_end ? runs[j].y + dy : INT_MAX;
    if (ya < yb) {
      const int ie = row_end(runs, i, a.run_end);
      diff += row_pixels(runs, i, ie);
      i = ie;
    } else if (yb < ya) {
      const int je = row_end(runs, j, b.run_end);
      diff += row_pixels(runs, j, je);
      j = je;
    } else {
      const int ie = row_end(runs, i, a.run_end), je = row_end(runs, j, b.run_end);
      diff += row_pixels(runs, i, ie) + row_pixels(runs, j, je) -
              2 * common(runs, i, ie, j, je, dx);
      i = ie;
      j = je;
    }
  }
  return diff;
}

// Library sizes searched for a reference, nearest first: the same size, then
// one or two pixels more or less each way.
struct SizeStep {
  int dw, dh;
};
const SizeStep size_steps[] = {
    {0, 0},   {-1, 0},  {1, 0},   {0, -1},  {0, 1},  {-1, -1}, {1, 1},  {-1, 1}, {1, -1},
    {-2, 0},  {2, 0},   {0, -2},  {0, 2},   {-2, -1}, {2, 1},  {-1, -2}, {1, 2},  {-2, 1},
    {2, -1},  {1, -2},  {-1, 2},  {-2, -2}, {2, 2},   {-2, 2}, {2, -2}};
// Comparisons per new shape: pages of random specks would otherwise spend
// minutes on matches that save little.
const int max_compares = 24;
const int max_scan = 256;

} // namespace

GP<JB2Image> make_shapes(const GBitmap &page, bool refine, ShapeStats *stats)
{
  std::vector<Run> runs;
  std::vector<Component> comps;
  find_components(page, runs, comps);
  merge_specks(runs, comps, page.columns(), page.rows());
  split_large(runs, comps);
  const std::vector<int> order = reading_order(comps);

  GP<JB2Image> jimg = new JB2Image;
  jimg->set_size(page.columns(), page.rows());
  std::vector<Stored> stored;
  std::unordered_multimap<uint64_t, int> exact;           // pixel hash -> stored entry
  std::unordered_map<uint64_t, std::vector<int>> by_size; // (w, h) -> stored entries
  auto size_key = [](int w, int h) { return (uint64_t)(uint32_t)w << 32 | (uint32_t)h; };
  ShapeStats st;
  st.components = (int)comps.size();
  for (int ci : order) {
    const Component &c = comps[ci];
    const uint64_t hash = hash_component(c, runs);
    int shape = -1;
    for (auto range = exact.equal_range(hash); range.first != range.second; ++range.first) {
      const Stored &s = stored[range.first->second];
      if (same_pixels(c, comps[s.comp], runs)) {
        shape = s.shape;
        break;
      }
    }
    if (shape < 0) {
      JB2Shape js;
      js.parent = -1;
      if (refine) {
        // Refining costs a few bits per differing pixel and a little per
        // agreeing one; a shape from scratch costs about its outline.
        long long best_diff = count_edges(c, runs) / 4 + 1;
        int compares = 0, best = -1;
        for (const SizeStep &step : size_steps) {
          if (best_diff == 0 || compares >= max_compares)
            break;
          auto found = by_size.find(size_key(c.width() + step.dw, c.height() + step.dh));
          if (found == by_size.end())
            continue;
          // The most recent shapes of a size are the likeliest matches.
          const std::vector<int> &cands = found->second;
          const int first = std::max(0, (int)cands.size() - max_scan);
          for (int k = (int)cands.size() - 1;
               k >= first && best_diff > 0 && compares < max_compares; k--) {
            const Stored &s = stored[cands[k]];
            if (std::llabs(s.pixels - c.pixels) >= best_diff)
              continue;
            compares++;
            const long long d = count_differences(c, comps[s.comp], runs, best_diff);
            if (d < best_diff) {
              best_diff = d;
              best = s.shape;
            }
          }
        }
        if (best >= 0) {
          js.parent = best;
          st.refined++;
        }
      }
      // Kept as runs until the codec writes it, so that pages of large
      // overlapping shapes stay small in memory.
      js.bitmap = component_bitmap(c, runs);
      js.bitmap->compress();
      shape = jimg->append_shape(js);
      const int entry = (int)stored.size();
      stored.push_back({ci, shape, c.pixels});
      exact.emplace(hash, entry);
      by_size[size_key(c.width(), c.height())].push_back(entry);
      st.shapes++;
    }
    JB2Blit blit;
    blit.left = (unsigned short)c.xmin;
    blit.bottom = (unsigned short)c.ymin;
    blit.shape_index = shape;
    jimg->append_blit(blit);
  }
  if (stats)
    *stats = st;
  return jimg;
}
