// String representations and their sharing, substring, search, building
// and formatting operations.
#include "core/GString.h"

#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/GException.h"

namespace {

// The shared empty representation lives in static storage and is never
// destructed, so strings that outlive other statics stay valid.
alignas(GStringRep) unsigned char null_storage[sizeof(GStringRep) + 1];

// Turns a byte count into the int that representations store. The limit leaves room for the record
// and the terminator, so the block total computed in create() also stays within INT_MAX.
int checked_length(size_t n)
{
  if (n > size_t(INT_MAX) - sizeof(GStringRep) - 1)
    throw_memory_error();
  return int(n);
}

// The start of a search, counted from the end when negative; false when it
// lies outside a string of `size` characters.
bool resolve_start(int &from, int size)
{
  // With size 5, -1 becomes 4, while -6 stays negative and is refused. For an empty string every
  // start is refused, so searches in it give -1.
  if (from < 0)
    from += size;
  return from >= 0 && from < size;
}

} // namespace

GStringRep::~GStringRep() {}

void GStringRep::destroy()
{
  // The count of the shared empty representation can fall to 0 and rise again many times, so
  // reaching 0 must leave it intact.
  if (this == null_rep())
    return;
  // The text lives in the same block, so the block is released unsized.
  this->~GStringRep();
  ::operator delete(static_cast<void *>(this));
}

GStringRep *GStringRep::null_rep()
{
  // Built on first use, so a string constructed during static initialisation already finds it; the
  // language runs this initialiser once even when threads race to it.
  static GStringRep *rep = [] {
    GStringRep *r = new (null_storage) GStringRep();
    r->data = reinterpret_cast<char *>(null_storage + sizeof(GStringRep));
    r->data[0] = 0;
    return r;
  }();
  return rep;
}

GStringRep *GStringRep::create(int n)
{
  if (n <= 0)
    return null_rep();
  size_t total = sizeof(GStringRep) + size_t(n) + 1;
  void *block = ::operator new(total);
  GStringRep *r = new (block) GStringRep();
  r->size = n;
  r->data = static_cast<char *>(block) + sizeof(GStringRep);
  // The zero fill also writes data[n], so callers copy in their n characters and need not add a
  // terminator.
  memset(r->data, 0, size_t(n) + 1);
  return r;
}

GString::GString() : rep(GStringRep::null_rep()) {}

GString::GString(const char *s) : rep(GStringRep::null_rep())
{
  if (s && *s) {
    int n = checked_length(strlen(s));
    GStringRep *r = GStringRep::create(n);
    memcpy(r->data, s, size_t(n));
    rep = r;
  }
}

GString::GString(const char *s, unsigned int len) : rep(GStringRep::null_rep())
{
  if (s && len) {
    // strnlen reads at most len bytes, so s needs no terminator within them; an earlier zero byte
    // ends the text.
    int n = checked_length(strnlen(s, len));
    if (n > 0) {
      GStringRep *r = GStringRep::create(n);
      memcpy(r->data, s, size_t(n));
      rep = r;
    }
  }
}

GString::GString(const GString &gs, int from, unsigned int len) : rep(GStringRep::null_rep())
{
  int size = gs.length();
  if (from < 0)
    from += size;
  // A start out of range on either side gives an empty string instead of being moved to the
  // nearest end. For "abcdef", from -2 with len 10 becomes 4 and len is cut to 2, giving "ef";
  // from -9 gives "".
  if (from < 0 || from >= size)
    from = size;
  if (len > (unsigned int)(size - from))
    len = (unsigned int)(size - from);
  if (len)
    *this = GString(gs.rep->data + from, len);
}

GString::GString(int n) : rep(GStringRep::null_rep())
{
  format("%d", n);
}

GString::GString(double x) : rep(GStringRep::null_rep())
{
  format("%f", x);
}

GString &GString::operator=(const char *s)
{
  // The text is copied before the old representation is let go, so s may point into this string.
  return *this = GString(s);
}

void GString::clear()
{
  rep = GStringRep::null_rep();
}

char GString::operator[](int n) const
{
  int size = rep->size;
  if (n < 0)
    n += size;
  if (n < 0 || n >= size)
    G_THROW("Illegal bound in GString subscript");
  return rep->data[n];
}

int GString::search(const char *sub, int from) const
{
  if (!resolve_start(from, rep->size) || !sub)
    return -1;
  const char *hit = strstr(rep->data + from, sub);
  return hit ? int(hit - rep->data) : -1;
}

int GString::search(char c, int from) const
{
  if (!resolve_start(from, rep->size))
    return -1;
  const char *hit = strchr(rep->data + from, c);
  return hit ? int(hit - rep->data) : -1;
}

// Scans forward and keeps the last hit that starts at or before from; the hit itself may reach
// past it. In "abcabc", "abc" from -1 (index 5) hits 0, then 3, and returns 3. Stepping by one
// character also finds overlapping hits.
int GString::search_backward(const char *sub, int from) const
{
  if (!resolve_start(from, rep->size))
    return -1;
  int found = -1;
  for (int p = search(sub, 0); p >= 0 && p <= from; p = search(sub, p + 1))
    found = p;
  return found;
}

int GString::search_backward(char c, int from) const
{
  if (!resolve_start(from, rep->size))
    return -1;
  int found = -1;
  for (int p = search(c, 0); p >= 0 && p <= from; p = search(c, p + 1))
    found = p;
  return found;
}

GString GString::concat(const char *a, const char *b)
{
  size_t la = a ? strlen(a) : 0;
  size_t lb = b ? strlen(b) : 0;
  if (la + lb == 0)
    return GString();
  int n = checked_length(la + lb);
  GStringRep *r = GStringRep::create(n);
  if (la)
    memcpy(r->data, a, la);
  if (lb)
    memcpy(r->data + la, b, lb);
  return GString(r);
}

GString &GString::operator+=(const char *s)
{
  return *this = concat(rep->data, s);
}

GString &GString::operator+=(char c)
{
  // Index length() makes setat() append; a zero character there changes nothing.
  setat(length(), c);
  return *this;
}

GString GString::with_case_shifted(char first, char last, int shift) const
{
  int n = rep->size;
  if (n == 0)
    return *this;
  GStringRep *r = GStringRep::create(n);
  for (int i = 0; i < n; i++) {
    char c = rep->data[i];
    r->data[i] = (c >= first && c <= last) ? char(c + shift) : c;
  }
  return GString(r);
}

GString GString::to_upper() const { return with_case_shifted('a', 'z', -32); }

GString GString::to_lower() const { return with_case_shifted('A', 'Z', 32); }

GString &GString::format(const char *fmt, ...)
{
  char small[4096];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf consumes ap, so a second pass over the arguments needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof(small), fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    G_THROW("Illegal format in GString::format");
  }
  // n excludes the terminator: 4095 characters still fit, 4096 take the long path.
  if (size_t(n) < sizeof(small)) {
    va_end(again);
    return *this = GString(small);
  }
  // Long results get a buffer of their own size.
  checked_length(size_t(n));
  char *big = new char[size_t(n) + 1];
  vsnprintf(big, size_t(n) + 1, fmt, again);
  va_end(again);
  GString result;
  try {
    result = GString(big);
  } catch (...) {
    delete[] big;
    throw;
  }
  delete[] big;
  return *this = result;
}

// Always moves the text to a new representation, so other holders of the old one keep theirs
// unchanged. A negative n measures up to the first zero byte, not size: after resize_buffer(10)
// and writing "abc", resize_buffer(-1) sets the length to 3. For a result of length 0 the returned
// text is the shared empty one and must not be written.
char *GString::resize_buffer(int n)
{
  if (n < 0)
    n = int(strlen(rep->data));
  GStringRep *r = GStringRep::create(n);
  if (n > 0)
    strncpy(r->data, rep->data, size_t(n));
  rep = r;
  return rep->data;
}

void GString::setat(int n, char ch)
{
  int size = rep->size;
  if (n < 0)
    n += size;
  if (n < 0)
    G_THROW("Subscript too small in GString::setat");
  if (n > size)
    G_THROW("Subscript too large in GString::setat");
  if (n == size) {
    if (ch) {
      resize_buffer(size + 1);
      rep->data[n] = ch;
    }
    return;
  }
  // Emptying switches to the shared representation, leaving the old text untouched for other
  // holders.
  if (ch == 0 && n == 0) {
    rep = GStringRep::null_rep();
    return;
  }
  // Copy on write: another handle holds this text, so the change goes to a copy.
  if (rep->get_count() > 1) {
    GStringRep *r = GStringRep::create(size);
    memcpy(r->data, rep->data, size_t(size));
    rep = r;
  }
  rep->data[n] = ch;
  // A zero character cuts the string there, keeping data[size] == 0: setat(2, 0) on "hello" leaves
  // "he".
  if (ch == 0)
    rep->size = n;
}

GString operator+(const GString &a, const char *b)
{
  return GString::concat(a, b);
}

GString operator+(const char *a, const GString &b)
{
  return GString::concat(a, b);
}

GString operator+(const GString &a, const GString &b)
{
  return GString::concat(a, b);
}

unsigned int hash(const GString &gs)
{
  unsigned int h = 0;
  // Stops at the first zero byte, as gstring_compare() does, so strings that compare equal hash
  // equal. "ab" gives (97 << 6) ^ 98 = 6178.
  for (const char *s = gs; *s; s++)
    h = (h << 6) ^ (unsigned char)*s;
  return h;
}

int gstring_compare(const char *a, const char *b)
{
  // Null compares equal to the empty string, for all the comparison operators built on this.
  return strcmp(a ? a : "", b ? b : "");
}
