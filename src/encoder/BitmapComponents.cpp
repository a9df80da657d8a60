// The component finder of the mask coder: 8-connected runs of a bilevel
// page, crowds of specks merged and oversized components tiled.
#include "encoder/BitmapComponents.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/GBitmap.h"
#include "core/ThreadPool.h"

namespace {

using Run = BitmapComponents::Run;
using Component = BitmapComponents::Component;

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
// Halftones and dithered gray areas break up into thousands of specks that
// cost a placement each; where specks crowd together they are merged into
// one shape per area, whose pixel coder learns the pattern instead.
const int speck_size = 4;   // specks fit in speck_size x speck_size
const int cell_size = 32;   // grid on which crowding is judged
const int crowded = 12;     // specks per cell that make it part of an area

// The decoder keeps shapes as runs of at most 16383 pixels, and the codec's
// black boxes in 16-bit signed numbers: larger components are cut into
// tiles of at most this size, each a shape of its own.
const int max_shape_width = 16383;
const int max_shape_height = 32767;

} // namespace

void BitmapComponents::find(const GBitmap &page)
{
  const int w = page.columns(), h = page.rows();
  // The rows scanned in bands by the threads, the runs then joined in order.
  const int grain = std::max(1, (1 << 18) / std::max(1, w));
  const int nbands = (h + grain - 1) / grain;
  std::vector<std::vector<Run>> bands(nbands);
  ThreadPool::shared().parallel_for(nbands, 1, [&](int b0, int b1) {
    for (int b = b0; b < b1; b++)
      for (int y = b * grain; y < std::min(h, (b + 1) * grain); y++)
        scan_row(page[y], w, y, bands[b]);
  });
  size_t total = 0;
  for (const std::vector<Run> &b : bands)
    total += b.size();
  std::vector<Run> all;
  all.reserve(total);
  for (const std::vector<Run> &b : bands)
    all.insert(all.end(), b.begin(), b.end());
  std::vector<int> parent(all.size());
  for (size_t i = 0; i < parent.size(); i++)
    parent[i] = (int)i;
  int prev_begin = 0, prev_end = 0, next = 0;
  for (int y = 0; y < h; y++) {
    const int begin = next;
    while (next < (int)all.size() && all[next].y == y)
      next++;
    const int end = next;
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

void BitmapComponents::merge_specks(int w, int h)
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

void BitmapComponents::split_large()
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

