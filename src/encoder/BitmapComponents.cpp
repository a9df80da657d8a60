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

inline uint64_t load8_high_first(const unsigned char *p)
{
  uint64_t v = load8(p);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The word of 64 pixels of a packed row from byte i on, the first pixel in
// the high bit; the pixels past w are white.
inline uint64_t packed_word(const unsigned char *row, int nbytes, int w, int i)
{
  uint64_t v;
  if (i + 8 <= nbytes) {
    v = load8_high_first(row + i);
  } else {
    unsigned char tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(tail, row + i, (size_t)(nbytes - i));
    v = load8_high_first(tail);
  }
  const int left = w - 8 * i;
  return left < 64 ? v & ~(~0ULL >> left) : v;
}

// The black runs of one packed row (the first pixel in the high bit),
// sixty-four pixels a step: each pixel that differs from the one on its
// left starts or ends a run, and a row's last run ends at w at the latest.
template <class Take> void packed_runs(const unsigned char *row, int w, const Take &take)
{
  const int nbytes = (w + 7) / 8;
  bool black = false;
  int x0 = 0;
  uint64_t left = 0; // the last pixel of the word before, in the high bit
  for (int i = 0; i < nbytes; i += 8) {
    const uint64_t v = packed_word(row, nbytes, w, i);
    uint64_t t = v ^ (v >> 1 | left);
    left = v << 63;
    if (!t)
      continue;
    const int base = 8 * i;
    if (black) {
      const int k = __builtin_clzll(t);
      t ^= 0x8000000000000000ULL >> k;
      take(x0, base + k);
      black = false;
    }
    while (t) {
      const int a = __builtin_clzll(t);
      t ^= 0x8000000000000000ULL >> a;
      if (!t) {
        x0 = base + a;
        black = true;
        break;
      }
      const int b = __builtin_clzll(t);
      t ^= 0x8000000000000000ULL >> b;
      take(base + a, base + b);
    }
  }
  if (black)
    take(x0, w);
}

// Set bits of v, without the library call that builds for processors
// without a count instruction make of __builtin_popcountll.
inline int bit_count(uint64_t v)
{
  v = v - ((v >> 1) & 0x5555555555555555ULL);
  v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return (int)((v * 0x0101010101010101ULL) >> 56);
}

// How many black runs a packed row holds: half its changes of color, the
// one past the last pixel counted.
int packed_run_count(const unsigned char *row, int w)
{
  const int nbytes = (w + 7) / 8;
  int changes = 0;
  uint64_t left = 0;
  for (int i = 0; i < nbytes; i += 8) {
    const uint64_t v = packed_word(row, nbytes, w, i);
    changes += bit_count(v ^ (v >> 1 | left));
    left = v << 63;
  }
  return (changes + (left ? 1 : 0)) / 2;
}

int find_root(std::vector<int> &parent, int i)
{
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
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

// The grid of bound_work, and what it takes a component to cost: each
// record some forty decisions besides the pixels of its shape and of its
// placement's box.
const int work_cell_shift = 8;
const long long record_cost = 40;

long long cost_of(const Component &c)
{
  return 2LL * c.width() * c.height() + record_cost;
}

} // namespace

namespace {

// The rows scanned in bands by the threads, scan(y0, y1, runs) appending
// the runs of rows y0 to y1, then put end to end in row order.
template <class Scan> std::vector<Run> scan_bands(int w, int h, const Scan &scan)
{
  const int grain = std::max(1, (1 << 18) / std::max(1, w));
  const int nbands = (h + grain - 1) / grain;
  std::vector<std::vector<Run>> bands(nbands);
  ThreadPool::shared().parallel_for(nbands, 1, [&](int b0, int b1) {
    for (int b = b0; b < b1; b++)
      scan(b * grain, std::min(h, (b + 1) * grain), bands[b]);
  });
  if (nbands == 1)
    return std::move(bands[0]);
  size_t n = 0;
  for (const std::vector<Run> &b : bands)
    n += b.size();
  std::vector<Run> all;
  all.reserve(n);
  for (std::vector<Run> &b : bands) {
    all.insert(all.end(), b.begin(), b.end());
    std::vector<Run>().swap(b);
  }
  return all;
}

} // namespace

void BitmapComponents::find(const GBitmap &page)
{
  const int w = page.columns(), h = page.rows();
  label(scan_bands(w, h, [&](int y0, int y1, std::vector<Run> &out) {
    for (int y = y0; y < y1; y++)
      scan_row(page[y], w, y, out);
  }));
}

void BitmapComponents::find(const unsigned char *rows, size_t stride, int w, int h)
{
  // The rows of the body go from the top; rows of the page from the bottom.
  // The runs of each band are counted first (a few bit counts a row), so
  // that the bands fill their parts of one list, on the threads where the
  // runs are many: for a page of text, starting the threads costs more.
  auto row = [&](int y) { return rows + (size_t)(h - 1 - y) * stride; };
  const int grain = std::max(1, (1 << 18) / std::max(1, w));
  const int nbands = (h + grain - 1) / grain;
  std::vector<size_t> start((size_t)nbands + 1, 0);
  for (int b = 0; b < nbands; b++) {
    size_t n = 0;
    for (int y = b * grain; y < std::min(h, (b + 1) * grain); y++)
      n += (size_t)packed_run_count(row(y), w);
    start[b + 1] = start[b] + n;
  }
  std::vector<Run> found(start[nbands]);
  auto fill = [&](int b0, int b1) {
    for (int b = b0; b < b1; b++) {
      Run *out = found.data() + start[b];
      for (int y = b * grain; y < std::min(h, (b + 1) * grain); y++)
        packed_runs(row(y), w, [&](int x0, int x1) { *out++ = Run(y, x0, x1); });
    }
  };
  if (found.size() > ((size_t)1 << 20))
    ThreadPool::shared().parallel_for(nbands, 1, fill);
  else
    fill(0, nbands);
  label(std::move(found));
}

void BitmapComponents::label(std::vector<Run> &&found)
{
  const int n = (int)found.size();
  const Run *p = found.data();
  std::vector<int> parent(n);
  for (int i = 0; i < n; i++)
    parent[i] = i;
  int prev = 0, prev_count = 0, prev_y = -2;
  for (int i = 0; i < n;) {
    const int y = p[i].y, start = i;
    while (i < n && p[i].y == y)
      i++;
    const Run *cur = p + start;
    const Run *above = p + prev;
    const int count = i - start;
    // Runs of adjacent rows touch (8-connected) when they overlap once
    // widened by one pixel on either side.
    if (prev_y == y - 1) {
      int j = 0;
      for (int k = 0; k < count; k++) {
        while (j < prev_count && above[j].x1 < cur[k].x0)
          j++;
        // The run is a root of its own until it meets the row above, and
        // its set's root is then the one it has been joined under.
        int root = start + k;
        for (int q = j; q < prev_count && above[q].x0 <= cur[k].x1; q++) {
          const int other = find_root(parent, prev + q);
          if (other < root) {
            parent[root] = other;
            root = other;
          } else if (root < other) {
            parent[other] = root;
          }
        }
      }
    }
    prev = start;
    prev_count = count;
    prev_y = y;
  }
  // Roots are the smallest of their sets, so in one pass in order each run
  // finds its root's label in place of its parent.
  comps.clear();
  for (int g = 0; g < n; g++) {
    const Run &r = p[g];
    if (parent[g] == g) {
      parent[g] = (int)comps.size();
      comps.push_back({r.x0, r.y, r.x1, r.y + 1, 0, 0, 0});
    } else {
      parent[g] = parent[parent[g]];
    }
    Component &c = comps[parent[g]];
    c.xmin = std::min(c.xmin, r.x0);
    c.xmax = std::max(c.xmax, r.x1);
    c.ymax = r.y + 1;
    c.pixels += r.x1 - r.x0;
    c.run_end++;
  }
  // Counting sort of the runs by component, keeping their row order.
  int pos = 0;
  for (Component &c : comps) {
    const int count = c.run_end;
    c.run_begin = c.run_end = pos;
    pos += count;
  }
  runs.clear();
  runs.resize(n);
  for (int g = 0; g < n; g++)
    runs[comps[parent[g]].run_end++] = p[g];
  spare = std::move(found);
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
  // The runs grow here: the list kept for bound_work would add to the peak.
  std::vector<Run>().swap(spare);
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


void BitmapComponents::bound_work(int w, int h, bool strict)
{
  // Decoders allow a mask 4 decisions (512 units of 128) for each pixel of
  // its page at their default limits, and 512 for each byte of its data:
  // pages estimated at up to half of the first (and a little more, for the
  // records of tiny pages) are left as they are.
  const long long target = strict ? 0 : 2LL * w * h + 4096;
  long long total = 0;
  for (const Component &c : comps)
    total += cost_of(c);
  if (total <= target) {
    std::vector<Run>().swap(spare);
    return;
  }
  const int sh = work_cell_shift;
  const int gw = ((std::max(w, 1) - 1) >> sh) + 1, gh = ((std::max(h, 1) - 1) >> sh) + 1;
  auto cell_at = [&](int x, int y) {
    return (size_t)std::min(gh - 1, y >> sh) * gw + std::min(gw - 1, x >> sh);
  };
  // A sparse component over several cells counts as a piece in each cell;
  // any other component is one piece, in the cell of its corner.
  struct Piece {
    int comp;
    size_t cell;
    Component box; // run_end - run_begin: how many runs
  };
  std::vector<Piece> pieces;
  pieces.reserve(comps.size());
  auto is_cut = [&](const Component &c) {
    return (c.xmin >> sh != (c.xmax - 1) >> sh || c.ymin >> sh != (c.ymax - 1) >> sh) &&
           (long long)c.width() * c.height() > 4 * c.pixels;
  };
  // Calls take(local cell, run) for each part of c's runs within one cell.
  auto each_part = [&](const Component &c, auto &&take) {
    const int cx0 = c.xmin >> sh, cy0 = c.ymin >> sh, cw = ((c.xmax - 1) >> sh) - cx0 + 1;
    for (int k = c.run_begin; k < c.run_end; k++) {
      const Run &r = runs[k];
      for (int x0 = r.x0; x0 < r.x1;) {
        const int x1 = std::min(r.x1, ((x0 >> sh) + 1) << sh);
        take(((r.y >> sh) - cy0) * cw + (x0 >> sh) - cx0, Run(r.y, x0, x1));
        x0 = x1;
      }
    }
  };
  auto local_cells = [&](const Component &c) {
    return (size_t)(((c.xmax - 1) >> sh) - (c.xmin >> sh) + 1) *
           (size_t)(((c.ymax - 1) >> sh) - (c.ymin >> sh) + 1);
  };
  std::vector<int> local; // piece of each local cell of the component at hand
  for (int i = 0; i < (int)comps.size(); i++) {
    const Component &c = comps[i];
    if (!is_cut(c)) {
      pieces.push_back({i, cell_at(c.xmin, c.ymin), c});
      continue;
    }
    local.assign(local_cells(c), -1);
    const int first = (int)pieces.size();
    const int cx0 = c.xmin >> sh, cy0 = c.ymin >> sh, cw = ((c.xmax - 1) >> sh) - cx0 + 1;
    each_part(c, [&](int l, const Run &r) {
      if (local[l] < 0) {
        local[l] = (int)pieces.size();
        const size_t cell = (size_t)(cy0 + l / cw) * gw + cx0 + l % cw;
        pieces.push_back({i, cell, Component{r.x0, r.y, r.x1, r.y + 1, 0, 0, 0}});
      }
      Component &b = pieces[local[l]].box;
      b.xmin = std::min(b.xmin, r.x0);
      b.xmax = std::max(b.xmax, r.x1);
      b.ymin = std::min(b.ymin, r.y);
      b.ymax = std::max(b.ymax, r.y + 1);
      b.pixels += r.x1 - r.x0;
      b.run_end++;
    });
    total -= cost_of(c);
    for (int k = first; k < (int)pieces.size(); k++)
      total += cost_of(pieces[k].box);
  }
  // The cells whose pieces cost most over one shape of their own, each
  // made one shape until the estimate is within the target.
  struct Cell {
    long long cost = 0;
    int xmin = INT32_MAX, ymin = INT32_MAX, xmax = 0, ymax = 0;
    int members = 0;
    int runs = 0;
    bool merged = false;
    std::vector<int> row_start; // merged: where each row's runs go
  };
  std::vector<Cell> cells((size_t)gw * gh);
  for (const Piece &p : pieces) {
    Cell &cell = cells[p.cell];
    cell.cost += cost_of(p.box);
    cell.xmin = std::min(cell.xmin, p.box.xmin);
    cell.ymin = std::min(cell.ymin, p.box.ymin);
    cell.xmax = std::max(cell.xmax, p.box.xmax);
    cell.ymax = std::max(cell.ymax, p.box.ymax);
    cell.members++;
    cell.runs += p.box.run_end - p.box.run_begin;
  }
  auto merged_cost = [](const Cell &cell) {
    return 2LL * (cell.xmax - cell.xmin) * (cell.ymax - cell.ymin) + record_cost;
  };
  std::vector<size_t> order;
  for (size_t k = 0; k < cells.size(); k++)
    if (cells[k].members > 1 && cells[k].cost > merged_cost(cells[k]))
      order.push_back(k);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return cells[a].cost - merged_cost(cells[a]) > cells[b].cost - merged_cost(cells[b]);
  });
  for (size_t k : order) {
    if (total <= target)
      break;
    cells[k].merged = true;
    total += merged_cost(cells[k]) - cells[k].cost;
  }
  // The new run list: the pieces left alone, then the merged cells, each
  // row of a merged cell counted out, then sorted left to right.
  std::vector<Component> out_comps;
  std::vector<int> fill(pieces.size(), 0);
  int pos = 0;
  for (size_t k = 0; k < pieces.size(); k++)
    if (!cells[pieces[k].cell].merged) {
      Component p = pieces[k].box;
      const int count = p.run_end - p.run_begin;
      p.run_begin = p.run_end = pos;
      fill[k] = (int)out_comps.size();
      out_comps.push_back(p);
      pos += count;
    }
  std::vector<size_t> merged_cells;
  for (size_t k = 0; k < cells.size(); k++)
    if (cells[k].merged) {
      Cell &cell = cells[k];
      cell.row_start.assign((size_t)(cell.ymax - cell.ymin) + 1, 0);
      merged_cells.push_back(k);
    }
  // Rows of the merged cells counted.
  auto for_each_run = [&](auto &&take) {
    size_t next = 0; // pieces are in component order
    for (int i = 0; i < (int)comps.size(); i++) {
      const Component &c = comps[i];
      const size_t first = next;
      while (next < pieces.size() && pieces[next].comp == i)
        next++;
      if (next - first == 1 && !is_cut(c)) {
        for (int k = c.run_begin; k < c.run_end; k++)
          take(first, runs[k]);
        continue;
      }
      local.assign(local_cells(c), -1);
      const int cx0 = c.xmin >> sh, cy0 = c.ymin >> sh, cw = ((c.xmax - 1) >> sh) - cx0 + 1;
      for (size_t k = first; k < next; k++) {
        const size_t cell = pieces[k].cell;
        local[((int)(cell / gw) - cy0) * cw + (int)(cell % gw) - cx0] = (int)k;
      }
      each_part(c, [&](int l, const Run &r) { take((size_t)local[l], r); });
    }
  };
  for_each_run([&](size_t piece, const Run &r) {
    Cell &cell = cells[pieces[piece].cell];
    if (cell.merged)
      cell.row_start[r.y - cell.ymin + 1]++;
  });
  for (size_t k : merged_cells) {
    Cell &cell = cells[k];
    for (size_t y = 1; y < cell.row_start.size(); y++)
      cell.row_start[y] += cell.row_start[y - 1];
    for (int &v : cell.row_start)
      v += pos;
    Component m = {cell.xmin, cell.ymin, cell.xmax, cell.ymax, pos, pos + cell.runs, 0};
    pos += cell.runs;
    out_comps.push_back(m);
  }
  // Into the list the runs were found in, which is as long as theirs, while
  // the pieces have no more runs than that.
  std::vector<Run> out;
  out.swap(spare);
  out.resize((size_t)pos);
  for_each_run([&](size_t piece, const Run &r) {
    Cell &cell = cells[pieces[piece].cell];
    if (cell.merged) {
      out[cell.row_start[r.y - cell.ymin]++] = r;
    } else {
      out[out_comps[fill[piece]].run_end++] = r;
    }
  });
  // row_start now holds where each row ends; the merged components' pixels.
  for (size_t j = 0; j < merged_cells.size(); j++) {
    Component &m = out_comps[out_comps.size() - merged_cells.size() + j];
    for (int k = m.run_begin, e; k < m.run_end; k = e) {
      e = k;
      while (e < m.run_end && out[e].y == out[k].y)
        e++;
      std::sort(out.begin() + k, out.begin() + e,
                [](const Run &a, const Run &b) { return a.x0 < b.x0; });
    }
    for (int k = m.run_begin; k < m.run_end; k++)
      m.pixels += out[k].x1 - out[k].x0;
  }
  runs.swap(out);
  comps.swap(out_comps);
}
