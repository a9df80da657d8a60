// The placement order of the mask coder: components gathered into text
// lines, so that most blits sit next to their left neighbour.
#include "encoder/ReadingOrder.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using Component = BitmapComponents::Component;

// Rows per band of lone dots.
const int dot_band = 128;

} // namespace

// Reading order: components gathered into lines (top line first), each
// line left to right, so that the codec mostly places a shape relative to
// its left neighbour. Ties go to the earlier component, so that the order
// (and the bytes) do not hang on how a library's sort leaves equal keys.
std::vector<int> ReadingOrder::of(const std::vector<Component> &comps)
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
    if (comps[a].xmin != comps[b].xmin)
      return comps[a].xmin < comps[b].xmin;
    return a < b;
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
      const int ca = lines[a].ymin + lines[a].ymax, cb = lines[b].ymin + lines[b].ymax;
      return ca != cb ? ca > cb : a < b;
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
      if (comps[a].ymax != comps[b].ymax)
        return comps[a].ymax > comps[b].ymax;
      return a < b;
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
    if (comps[a].xmin != comps[b].xmin)
      return comps[a].xmin < comps[b].xmin;
    return a < b;
  });
  order.insert(order.end(), dots.begin(), dots.end());
  return order;
}

