// Tests of the bounded array: block growth, reuse of slots, negative
// bounds, subscript checks and element lifetimes.
#include "core/GContainer.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "core/GException.h"
#include "core/GSmartPointer.h"
#include "TestSupport.h"

namespace {

TEST(GArrayTest, DefaultIsEmpty)
{
  GArray<int> a;
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.lbound(), 0);
  // An empty array has its high bound one below its low bound, so the size, hbound - lbound + 1,
  // comes out as 0.
  EXPECT_EQ(a.hbound(), -1);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_FALSE(a.first_position().is_valid());
}

TEST(GArrayTest, GrowthFromEmptyDoublesInSteps)
{
  GArray<unsigned char> a(0, 3);
  // The range 0..-1 is empty, so data() must report null even though the array held four elements
  // before.
  a.resize(0, -1);
  EXPECT_EQ(a.data(), nullptr);
  a.resize(0, 9);
  EXPECT_EQ(a.get_first_slot(), 0);
  EXPECT_EQ(a.get_last_slot(), 16);
  EXPECT_EQ(a.size(), 10);
}

struct GrowthCase {
  int lo1, hi1, lo2, hi2; // first and second resize
  // Slots delimit the allocated block, both ends inclusive, and may reach beyond the bounds set by
  // the second resize.
  int first_slot, last_slot;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// GrowthCase. Without it a failing case is shown as raw bytes.
void PrintTo(const GrowthCase &c, std::ostream *os)
{
  *os << c.lo1 << ".." << c.hi1 << " then " << c.lo2 << ".." << c.hi2;
}

class GArrayGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GArrayGrowth, SlotRange)
{
  const GrowthCase &c = GetParam();
  GArray<int> a;
  // This first resize fixes where the block starts and how large it is, and the second one grows
  // from there. In the 5..30 case, 5..5 is extended by 8, 8 and 16 slots to reach 5..37.
  a.resize(c.lo1, c.hi1);
  a.resize(c.lo2, c.hi2);
  EXPECT_EQ(a.get_first_slot(), c.first_slot);
  EXPECT_EQ(a.get_last_slot(), c.last_slot);
  EXPECT_EQ(a.lbound(), c.lo2);
  EXPECT_EQ(a.hbound(), c.hi2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GArrayGrowth,
    ::testing::Values(
        // 0..0 -> 0..8 -> 0..16
        GrowthCase{0, 0, 0, 9, 0, 16},
        // fits: no growth
        GrowthCase{0, 9, 2, 12, 0, 16},
        // one side only: the low side grows by the extent
        GrowthCase{0, 9, -1, 9, -16, 16},
        // from 5..5, upwards 5..13 then 5..21 then 5..37
        GrowthCase{5, 5, 5, 30, 5, 37},
        // negative bounds from scratch
        GrowthCase{-3, -3, -3, 3, -3, 5},
        // the increment is capped at 32768
        GrowthCase{0, 40000, 0, 70000, 0, 32768 * 3}));

// The elements are single bytes here but the cap matches the int case above, so the increment is
// counted in elements, not bytes.
TEST(GArrayTest, IncrementCapped)
{
  GArray<unsigned char> a;
  a.resize(0, 0);
  a.resize(0, 100000);
  // 0 -> 8 -> 16 -> 32 -> ... -> 32768 -> 65536 -> 98304 -> 131072
  EXPECT_EQ(a.get_last_slot(), 131072);
}

TEST(GArrayTest, ShrinkKeepsBlockAndSlots)
{
  GArray<int> a(0, 9);
  for (int i = 0; i <= 9; i++)
    a[i] = 100 + i;
  int *block = a.data();
  a.resize(0, 4);
  EXPECT_EQ(a.data(), block);
  // Growing back inside the block reuses the slots without copying; plain
  // elements keep what the slot held.
  a.resize(0, 9);
  EXPECT_EQ(a.data(), block);
  EXPECT_EQ(a[7], 107);
  EXPECT_EQ(a[4], 104);
}

TEST(GArrayTest, MovingLowBoundWithinBlock)
{
  GArray<int> a(0, 15);
  int *block = a.data();
  a.resize(3, 10);
  // data() points at the element for the low bound, not at the first slot, so raising the bound
  // from 0 to 3 moves it three elements within the same block.
  EXPECT_EQ(a.data(), block + 3);
  EXPECT_EQ(a.size(), 8);
}

TEST(GArrayTest, NegativeBoundsZeroFilled)
{
  GArray<int> a;
  a.resize(-3, 3);
  EXPECT_EQ(a.size(), 7);
  for (int i = -3; i <= 3; i++)
    EXPECT_EQ(a[i], 0);
  a[-3] = 1;
  a[3] = 2;
  EXPECT_EQ(a.data()[0], 1);
  // Raw offsets are the subscript minus the low bound: 3 - (-3) = 6.
  EXPECT_EQ(a.data()[6], 2);
}

TEST(GArrayTest, GrowthCopiesElements)
{
  GArray<int> a(0, 2);
  a[0] = 1;
  a[1] = 2;
  a[2] = 3;
  // This grows the block on both sides, so old values must be copied by subscript rather than by
  // offset, and the new slots must read as zero.
  a.resize(-20, 40);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 2);
  EXPECT_EQ(a[2], 3);
  EXPECT_EQ(a[-20], 0);
  EXPECT_EQ(a[40], 0);
}

TEST(GArrayTest, EmptyRangeAnywhere)
{
  GArray<int> a(0, 3);
  // A high bound exactly one below the low bound is a legal empty range at any place; 5..3 in the
  // next test is not.
  a.resize(5, 4);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.lbound(), 5);
  EXPECT_EQ(a.hbound(), 4);
  EXPECT_EQ(a.data(), nullptr);
}

TEST(GArrayTest, BadBoundsLeaveArrayUnchanged)
{
  GArray<int> a(0, 3);
  a[2] = 9;
  EXPECT_EQ(message_of([&] { a.resize(5, 3); }), "Invalid low and high bounds in GArray resize");
  // The bounds must be checked before any member changes, so the old range and contents survive
  // the exception.
  EXPECT_EQ(a.size(), 4);
  EXPECT_EQ(a[2], 9);
}

TEST(GArrayTest, SubscriptsOutsideBoundsThrow)
{
  GArray<int> a(-2, 5);
  const GArray<int> &ca = a;
  // The block has room past the high bound, but the bound decides.
  ASSERT_GT(a.get_last_slot(), 5);
  // The values -3 and 6 lie just outside -2..5. The block spans -2..6, so 6 has a slot and only
  // the check against the bound rejects it.
  for (int n : {-3, 6, 1000, -1000}) {
    EXPECT_EQ(message_of([&] { a[n] = 1; }), "Illegal GArray subscript") << n;
    EXPECT_EQ(message_of([&] { (void)ca[n]; }), "Illegal GArray subscript") << n;
  }
  GArray<int> empty;
  EXPECT_EQ(message_of([&] { (void)empty[0]; }), "Illegal GArray subscript");
}

TEST(GArrayTest, BoundsAtTheEndsOfInt)
{
  GArray<int> a;
  // A full step of 8 slots upwards would overflow int here, so growth has to stop at INT_MAX.
  a.resize(INT_MAX - 2, INT_MAX);
  a[INT_MAX] = 5;
  EXPECT_EQ(a[INT_MAX], 5);
  EXPECT_EQ(a.size(), 3);
  EXPECT_LE(a.get_first_slot(), INT_MAX - 2);
  EXPECT_EQ(message_of([&] { (void)a[INT_MIN]; }), "Illegal GArray subscript");
  GArray<int> b;
  b.resize(INT_MIN + 1, INT_MIN + 3);
  // Growing one slot down has the same limit at the other end: the block may start no lower than
  // INT_MIN.
  b.resize(INT_MIN, INT_MIN + 3);
  b[INT_MIN] = 6;
  EXPECT_EQ(b[INT_MIN], 6);
  EXPECT_EQ(b.get_first_slot(), INT_MIN);
}

TEST(GArrayTest, CopyAndAssign)
{
  GArray<int> a(-1, 1);
  a[-1] = 4;
  a[1] = 6;
  GArray<int> b(a);
  EXPECT_EQ(b.lbound(), -1);
  EXPECT_EQ(b[-1], 4);
  EXPECT_EQ(b[1], 6);
  // Writing to the copy must leave the source alone, which shows that the two do not share a
  // block.
  b[1] = 0;
  EXPECT_EQ(a[1], 6);
  GArray<int> c(0, 50);
  // Assignment takes over the source's bounds as well as its values, so 0..50 becomes -1..1.
  c = a;
  EXPECT_EQ(c.size(), 3);
  EXPECT_EQ(c[-1], 4);
  GArray<int> &alias = c; // self-assignment, through a reference
  c = alias;
  EXPECT_EQ(c[-1], 4);
}

TEST(GArrayTest, PositionsWalkTheBounds)
{
  GArray<int> a(2, 4);
  a[2] = 20;
  a[3] = 30;
  a[4] = 40;
  int sum = 0, steps = 0;
  for (ContainerPosition p = a.first_position(); p.is_valid(); a.next_position(p)) {
    sum += a.at_position(p);
    steps++;
  }
  EXPECT_EQ(sum, 90);
  EXPECT_EQ(steps, 3);
  ContainerPosition p = a.last_position();
  EXPECT_EQ(p.index, 4);
  a.previous_position(p);
  EXPECT_EQ(*a.element_at(p), 30);
  GArray<int> other(2, 4);
  // The position came from another array. Equal bounds and a valid index do not make it usable
  // here: element_at gives null, and next_position below invalidates it.
  EXPECT_EQ(other.element_at(p), nullptr);
  other.next_position(p);
  EXPECT_FALSE(p.is_valid());
}

// Counts live instances through the caller's counter, which must outlive every node.
struct Node : GPEnabled {
  explicit Node(int *alive) : alive(alive) { ++*alive; }
  ~Node() { --*alive; }
  int *alive;
};

struct Holder {
  int parent = -1;
  GP<Node> node;
};

TEST(GArrayTest, SmartPointerElementsReleased)
{
  int alive = 0;
  {
    GArray<Holder> a(0, 1);
    a[0].node = new Node(&alive);
    a[1].node = a[0].node;
    // The count shows how many array elements hold the node. After the growth below it must still
    // be 2: a missed destructor in the old block would leave it at 4.
    EXPECT_EQ(a[0].node->get_count(), 2);
    a.resize(0, 500); // copies into a new block
    EXPECT_EQ(a[0].node->get_count(), 2);
    EXPECT_EQ(alive, 1);
    a.resize(0, 0); // drops element 1 in place
    EXPECT_EQ(a[0].node->get_count(), 1);
    // The copied array holds its own reference. When the scope ends both arrays release theirs,
    // and the node is deleted with the last one.
    GArray<Holder> b(a);
    EXPECT_EQ(a[0].node->get_count(), 2);
  }
  EXPECT_EQ(alive, 0);
}

TEST(GArrayTest, SeededRandomResizes)
{
  // A reference model of the valid range and contents checked after each
  // random resize.
  srand(12345);
  GArray<int> a;
  int lo = 0, hi = -1;
  std::vector<int> model;
  for (int step = 0; step < 400; step++) {
    int nlo = rand() % 200 - 100;
    // The high bound runs from nlo - 1 to nlo + 148, so sizes go from 0, the empty range, to 149.
    int nhi = nlo + rand() % 150 - 1;
    std::vector<int> next(size_t(nhi - nlo + 1), -1);
    a.resize(nlo, nhi);
    for (int i = nlo; i <= nhi; i++) {
      // Only subscripts inside both the old and new ranges have a defined value to compare. Others
      // may hold zero or a leftover from a reused slot, so they are just overwritten.
      if (i >= lo && i <= hi) {
        EXPECT_EQ(a[i], model[size_t(i - lo)]);
      }
      a[i] = rand();
      next[size_t(i - nlo)] = a[i];
    }
    lo = nlo;
    hi = nhi;
    model = next;
    ASSERT_LE(a.get_first_slot(), lo);
    // An empty range needs no slots, so the upper end is checked only when there are elements.
    if (a.size()) {
      ASSERT_GE(a.get_last_slot(), hi);
    }
  }
}

} // namespace
