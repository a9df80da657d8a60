// Integer rectangles with exclusive upper corners, and the exact rational
// mapping between two rectangles.
#ifndef LUMO_GRECT_H
#define LUMO_GRECT_H

class GRect {
public:
  GRect() : xmin(0), ymin(0), xmax(0), ymax(0) {}
  GRect(int x, int y, unsigned int w = 0, unsigned int h = 0)
      : xmin(x), ymin(y), xmax(int((unsigned int)x + w)), ymax(int((unsigned int)y + h))
  {
  }
  // Corners may come from a file; a span beyond int wraps instead of overflowing.
  int width() const { return int((unsigned int)xmax - (unsigned int)xmin); }
  int height() const { return int((unsigned int)ymax - (unsigned int)ymin); }
  bool is_empty() const { return xmin >= xmax || ymin >= ymax; }
  bool contains(int x, int y) const { return x >= xmin && x < xmax && y >= ymin && y < ymax; }
  // Area as a 64-bit count, 0 when empty.
  long long area() const
  {
    return is_empty() ? 0 : ((long long)xmax - xmin) * ((long long)ymax - ymin);
  }
  void clear() { xmin = ymin = xmax = ymax = 0; }
  // The intersection; false (and all fields 0) when it is empty.
  bool intersect(const GRect &r1, const GRect &r2);
  bool translate(int dx, int dy);
  bool inflate(int dx, int dy);
  friend bool operator==(const GRect &r1, const GRect &r2);
  friend bool operator!=(const GRect &r1, const GRect &r2) { return !(r1 == r2); }

  int xmin, ymin, xmax, ymax;
};

class GRectMapper {
public:
  struct GRatio {
    GRatio() : p(0), q(1) {}
    // Throws "Division by zero" when q is 0.
    GRatio(int p, int q);
    int p, q;
  };

  GRectMapper();
  void clear();
  void set_input(const GRect &rect);
  void set_output(const GRect &rect);
  void rotate(int count = 1);
  void mirror_x();
  void mirror_y();
  void precalc();
  void map(int &x, int &y);
  void unmap(int &x, int &y);
  void map(GRect &rect);
  void unmap(GRect &rect);
  GRect get_input() const;
  GRect get_output() const { return rect_to; }

private:
  GRect rect_from;
  GRect rect_to;
  int code;
  GRatio ratio_x;
  GRatio ratio_y;
};

// n * p/q and n / (p/q) with the truncating half-divisor rounding.
int operator*(int n, const GRectMapper::GRatio &r);
int operator/(int n, const GRectMapper::GRatio &r);

#endif
