// The shape matcher of the mask coder: components stored once per distinct
// shape, close ones coded as refinements of an earlier shape.
#include "encoder/ShapeMatcher.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "encoder/BitmapComponents.h"
#include "image/GBitmap.h"
#include "codec/JB2Image.h"
#include "encoder/ReadingOrder.h"

namespace {

using Run = BitmapComponents::Run;
using Component = BitmapComponents::Component;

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

GP<JB2Image> ShapeMatcher::make_shapes(const GBitmap &page, bool refine, ShapeStats *stats,
                                       bool strict)
{
  BitmapComponents found;
  found.find(page);
  return make_shapes(std::move(found), page.columns(), page.rows(), refine, stats, strict);
}

GP<JB2Image> ShapeMatcher::make_shapes(BitmapComponents found, int columns, int rows,
                                       bool refine, ShapeStats *stats, bool strict)
{
  found.merge_specks(columns, rows);
  found.bound_work(columns, rows, strict);
  found.split_large();
  const std::vector<Run> &runs = found.runs;
  const std::vector<Component> &comps = found.comps;
  const std::vector<int> order = ReadingOrder::of(comps);

  GP<JB2Image> jimg = new JB2Image;
  jimg->set_size(columns, rows);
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
