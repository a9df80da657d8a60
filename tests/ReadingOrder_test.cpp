// The placement order: lines from the top of the page, left to right, with
// tall objects joining the nearest line and lone dots after the text.
#include <gtest/gtest.h>

#include <vector>

#include "encoder/ReadingOrder.h"

namespace {

BitmapComponents::Component box(int x, int y, int w, int h)
{
  return {x, y, x + w, y + h, 0, 0, (long long)w * h};
}

TEST(ReadingOrder, LinesTopDownEachLeftToRightDotsLast)
{
  // Row 0 is the bottom: the line at y = 100 is the top line.
  const std::vector<BitmapComponents::Component> comps = {
      box(50, 20, 8, 10),  // 0: lower line, second
      box(10, 101, 8, 10), // 1: upper line, first
      box(5, 60, 1, 1),    // 2: a dot between the lines
      box(10, 22, 8, 9),   // 3: lower line, first
      box(30, 99, 8, 12),  // 4: upper line, second
      box(70, 10, 6, 35),  // 5: a tall bar, nearest the lower line
  };
  const std::vector<int> order = ReadingOrder::of(comps);
  EXPECT_EQ(order, (std::vector<int>{1, 4, 3, 0, 5, 2}));
}

TEST(ReadingOrder, EmptyAndDotsOnly)
{
  EXPECT_TRUE(ReadingOrder::of({}).empty());
  const std::vector<int> order = ReadingOrder::of({box(9, 5, 1, 1), box(2, 5, 1, 1)});
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
}

// Components that tie in every key keep their own order, so that the bytes
// do not hang on the library's sort: boxes in one place (one line), then
// dots of one column in one band.
TEST(ReadingOrder, TiesInIndexOrder)
{
  std::vector<BitmapComponents::Component> comps;
  std::vector<int> expected;
  for (int k = 0; k < 80; k++) {
    comps.push_back(k < 40 ? box(10, 200, 8, 10) : box(3, k * 37 % 100, 1, 1));
    expected.push_back(k);
  }
  EXPECT_EQ(ReadingOrder::of(comps), expected);
}

} // namespace
