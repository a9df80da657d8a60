// Rectangle set operations and the exact rational mapper between two
// rectangles (quarter turns, mirrors and per-axis scale).
#include "core/GRect.h"

#include "core/GException.h"

namespace {

// Coordinates may come from a file, so sums wrap instead of overflowing.
int wrap_add(int a, int b)
{
  // Unsigned arithmetic wraps by definition: 2147483647 + 1 becomes -2147483648.
  return int((unsigned int)a + (unsigned int)b);
}

int wrap_sub(int a, int b)
{
  return int((unsigned int)a - (unsigned int)b);
}

// The remainder loop takes 300 and 200 to 200 and 100, then to 100 and 0, giving 100. If one
// argument is 0 the result is the other's absolute value.
long long gcd(long long a, long long b)
{
  if (a < 0)
    a = -a;
  if (b < 0)
    b = -b;
  while (b) {
    long long t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// n * p/q and n / (p/q), each division truncating toward zero.
long long mul_ratio(long long n, const GRectMapper::GRatio &r)
{
  // Adding half the divisor rounds positive values to nearest, but truncation treats negative ones
  // differently: with 1/3, 8 gives (8 + 1) / 3 = 3 and -8 gives (-8 + 1) / 3 = -2. The product is
  // formed in 128 bits because it can exceed 64.
  return (long long)(((__int128)n * r.p + r.q / 2) / r.q);
}

long long div_ratio(long long n, const GRectMapper::GRatio &r)
{
  if (r.p == 0)
    G_THROW("Division by zero");
  return (long long)(((__int128)n * r.q + r.p / 2) / r.p);
}

// The result of a set operation: an empty rectangle is stored as all zeros.
bool keep_nonempty(GRect &r)
{
  if (r.is_empty()) {
    r.clear();
    return false;
  }
  return true;
}

// Mapped corners may have traded places; the minima come first again.
void order_corners(GRect &r)
{
  if (r.xmin >= r.xmax) {
    int t = r.xmin;
    r.xmin = r.xmax;
    r.xmax = t;
  }
  if (r.ymin >= r.ymax) {
    int t = r.ymin;
    r.ymin = r.ymax;
    r.ymax = t;
  }
}

void swap_xy(GRect &r)
{
  int t = r.xmin;
  r.xmin = r.ymin;
  r.ymin = t;
  t = r.xmax;
  r.xmax = r.ymax;
  r.ymax = t;
}

} // namespace

bool GRect::intersect(const GRect &r1, const GRect &r2)
{
  // The results go through locals because this object may itself be r1 or r2. Upper corners are
  // exclusive, so 0..10 and 10..20 meet in the empty 10..10.
  int nxmin = r1.xmin > r2.xmin ? r1.xmin : r2.xmin;
  int nymin = r1.ymin > r2.ymin ? r1.ymin : r2.ymin;
  int nxmax = r1.xmax < r2.xmax ? r1.xmax : r2.xmax;
  int nymax = r1.ymax < r2.ymax ? r1.ymax : r2.ymax;
  xmin = nxmin;
  ymin = nymin;
  xmax = nxmax;
  ymax = nymax;
  return keep_nonempty(*this);
}

// If only the upper corner wraps past the int range, the rectangle becomes empty and is cleared.
bool GRect::translate(int dx, int dy)
{
  xmin = wrap_add(xmin, dx);
  xmax = wrap_add(xmax, dx);
  ymin = wrap_add(ymin, dy);
  ymax = wrap_add(ymax, dy);
  return keep_nonempty(*this);
}

// Negative amounts shrink: 0..10 with dx = -5 becomes 5..5, which is empty and so cleared.
bool GRect::inflate(int dx, int dy)
{
  xmin = wrap_sub(xmin, dx);
  xmax = wrap_add(xmax, dx);
  ymin = wrap_sub(ymin, dy);
  ymax = wrap_add(ymax, dy);
  return keep_nonempty(*this);
}

bool operator==(const GRect &r1, const GRect &r2)
{
  // Empty rectangles are all equal, whatever their fields hold.
  bool e1 = r1.is_empty(), e2 = r2.is_empty();
  if (e1 || e2)
    return e1 && e2;
  return r1.xmin == r2.xmin && r1.ymin == r2.ymin && r1.xmax == r2.xmax && r1.ymax == r2.ymax;
}

// Stored in lowest terms with the sign in p: 4/-6 becomes -2/3, and zero is always 0/1.
GRectMapper::GRatio::GRatio(int p, int q) : p(0), q(1)
{
  if (q == 0)
    G_THROW("Division by zero");
  if (p == 0)
    return;
  long long np = p, nq = q;
  if (nq < 0) {
    np = -np;
    nq = -nq;
  }
  long long g = gcd(np, nq);
  this->p = int(np / g);
  this->q = int(nq / g);
}

int operator*(int n, const GRectMapper::GRatio &r)
{
  return int(mul_ratio(n, r));
}

int operator/(int n, const GRectMapper::GRatio &r)
{
  return int(div_ratio(n, r));
}

GRectMapper::GRectMapper() : rect_from(0, 0, 1, 1), rect_to(0, 0, 1, 1), code(0) {}

void GRectMapper::clear()
{
  rect_from = GRect(0, 0, 1, 1);
  rect_to = GRect(0, 0, 1, 1);
  code = 0;
  // A ratio with p == 0 means not yet computed; map and unmap then call precalc.
  ratio_x = GRatio();
  ratio_y = GRatio();
}

void GRectMapper::set_input(const GRect &rect)
{
  if (rect.is_empty())
    G_THROW("Illegal empty rect in GRectMapper::set_input");
  rect_from = rect;
  // rect_from is held with its axes already exchanged while bit 4 is set, so a 100 by 50 input is
  // stored as 50 by 100; get_input turns it back.
  if (code & 4)
    swap_xy(rect_from);
  ratio_x = GRatio();
  ratio_y = GRatio();
}

void GRectMapper::set_output(const GRect &rect)
{
  if (rect.is_empty())
    G_THROW("Illegal empty rect in GRectMapper::set_output");
  rect_to = rect;
  ratio_x = GRatio();
  ratio_y = GRatio();
}

GRect GRectMapper::get_input() const
{
  GRect r = rect_from;
  if (code & 4)
    swap_xy(r);
  return r;
}

// In code, bit 1 mirrors x, bit 2 mirrors y and bit 4 exchanges the axes before the mirrors.
// Single turns from 0 therefore run through 5, 3, 6 and back to 0. The mask makes -1 the same as
// 3.
void GRectMapper::rotate(int count)
{
  int oldcode = code;
  switch (count & 3) {
  case 1:
    code ^= (code & 4) ? 6 : 5;
    break;
  case 2:
    code ^= 3;
    break;
  case 3:
    code ^= (code & 4) ? 5 : 6;
    break;
  default:
    break;
  }
  // When the axis exchange is toggled, each output side is scaled from the other input side, so
  // the stored input and the ratios must follow.
  if ((oldcode ^ code) & 4) {
    swap_xy(rect_from);
    ratio_x = GRatio();
    ratio_y = GRatio();
  }
}

// Mirroring stays within rect_from and changes no side length, so the ratios remain valid.
void GRectMapper::mirror_x()
{
  code ^= 1;
}

void GRectMapper::mirror_y()
{
  code ^= 2;
}

void GRectMapper::precalc()
{
  if (rect_to.is_empty() || rect_from.is_empty())
    G_THROW("Illegal empty rectangles in GRectMapper::[un]map");
  // Output side over input side: 200 mapped to 100 gives 1/2.
  GRatio rx(wrap_sub(rect_to.xmax, rect_to.xmin), wrap_sub(rect_from.xmax, rect_from.xmin));
  GRatio ry(wrap_sub(rect_to.ymax, rect_to.ymin), wrap_sub(rect_from.ymax, rect_from.ymin));
  ratio_x = rx;
  ratio_y = ry;
}

void GRectMapper::map(int &x, int &y)
{
  if (ratio_x.p == 0 || ratio_y.p == 0)
    precalc();
  long long mx = x, my = y;
  if (code & 4) {
    long long t = mx;
    mx = my;
    my = t;
  }
  // Mirrors edges, taking xmin to xmax. With input 0..100, output 0..50 and x = 10, this gives 90,
  // which scales to 45.
  if (code & 1)
    mx = (long long)rect_from.xmin + rect_from.xmax - mx;
  if (code & 2)
    my = (long long)rect_from.ymin + rect_from.ymax - my;
  x = int(rect_to.xmin + mul_ratio(mx - rect_from.xmin, ratio_x));
  y = int(rect_to.ymin + mul_ratio(my - rect_from.ymin, ratio_y));
}

void GRectMapper::unmap(int &x, int &y)
{
  if (ratio_x.p == 0 || ratio_y.p == 0)
    precalc();
  // Undoes map in reverse order: scale, mirrors, then axis exchange. Rounding can keep a point
  // from returning: at ratio 1/2 with both origins 0, 5 maps to 3 and comes back as 6.
  long long mx = rect_from.xmin + div_ratio((long long)x - rect_to.xmin, ratio_x);
  long long my = rect_from.ymin + div_ratio((long long)y - rect_to.ymin, ratio_y);
  if (code & 1)
    mx = (long long)rect_from.xmin + rect_from.xmax - mx;
  if (code & 2)
    my = (long long)rect_from.ymin + rect_from.ymax - my;
  if (code & 4) {
    long long t = mx;
    mx = my;
    my = t;
  }
  x = int(mx);
  y = int(my);
}

// A mirrored 0..10 in 0..100 arrives as 100..90 at equal scale, hence the reordering. A small
// rectangle can round to an empty one: at 1/4, 0..1 becomes 0..0.
void GRectMapper::map(GRect &rect)
{
  map(rect.xmin, rect.ymin);
  map(rect.xmax, rect.ymax);
  order_corners(rect);
}

void GRectMapper::unmap(GRect &rect)
{
  unmap(rect.xmin, rect.ymin);
  unmap(rect.xmax, rect.ymax);
  order_corners(rect);
}
