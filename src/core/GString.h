// Shared, reference-counted byte strings; every empty string shares one
// static representation that is never freed.
#ifndef LUMO_GSTRING_H
#define LUMO_GSTRING_H

#include <cstddef>

#include "core/GSmartPointer.h"

class GStringRep : public GPEnabled {
public:
  ~GStringRep();
  // Does nothing for the shared null representation.
  void destroy() override;
  // A new representation of n characters (zero filled); n == 0 gives null_rep().
  static GStringRep *create(int n);
  static GStringRep *null_rep();

  int size;
  char *data; // size + 1 bytes, data[size] == 0, allocated behind the record

private:
  GStringRep() : size(0), data(0) {}
  friend class GString;
};

class GString {
public:
  GString();
  GString(const char *s);
  GString(const char *s, unsigned int len);
  GString(const GString &gs, int from, unsigned int len);
  explicit GString(int n);
  explicit GString(double x);
  GString(const GString &gs) : rep(gs.rep) {}
  GString &operator=(const GString &gs)
  {
    rep = gs.rep;
    return *this;
  }
  GString &operator=(const char *s);
  void clear();

  int length() const { return rep->size; }
  bool is_empty() const { return rep->data[0] == 0; }
  operator const char *() const { return rep->data; }
  // Negative n counts from the end; throws "Illegal bound in GString subscript".
  char operator[](int n) const;

  GString substr(int from, unsigned int len) const { return GString(*this, from, len); }

  int search(const char *sub, int from = 0) const;
  int search(char c, int from = 0) const;
  int search_backward(const char *sub, int from = -1) const;
  int search_backward(char c, int from = -1) const;

  GString &operator+=(const char *s);
  GString &operator+=(char c);
  GString to_upper() const;
  GString to_lower() const;
  // printf-style formatting; the result may be of any length.
  GString &format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // A private buffer of n characters (negative: the current length); returns its text.
  char *resize_buffer(int n);
  void setat(int n, char ch);

  friend GString operator+(const GString &a, const char *b);
  friend GString operator+(const char *a, const GString &b);
  friend GString operator+(const GString &a, const GString &b);

  // Shares a representation (used by tests to observe sharing).
  GStringRep *get_rep() const { return rep; }

private:
  explicit GString(GStringRep *r) : rep(r) {}
  static GString concat(const char *a, const char *b);
  // A copy with the characters of [first, last] moved by shift.
  GString with_case_shifted(char first, char last, int shift) const;
  GP<GStringRep> rep;
};

unsigned int hash(const GString &gs);

int gstring_compare(const char *a, const char *b);
inline bool operator==(const GString &a, const char *b) { return gstring_compare(a, b) == 0; }
inline bool operator!=(const GString &a, const char *b) { return gstring_compare(a, b) != 0; }
inline bool operator<(const GString &a, const char *b) { return gstring_compare(a, b) < 0; }
inline bool operator<=(const GString &a, const char *b) { return gstring_compare(a, b) <= 0; }
inline bool operator>(const GString &a, const char *b) { return gstring_compare(a, b) > 0; }
inline bool operator>=(const GString &a, const char *b) { return gstring_compare(a, b) >= 0; }
inline bool operator==(const char *a, const GString &b) { return gstring_compare(a, b) == 0; }
inline bool operator!=(const char *a, const GString &b) { return gstring_compare(a, b) != 0; }
inline bool operator<(const char *a, const GString &b) { return gstring_compare(a, b) < 0; }
inline bool operator<=(const char *a, const GString &b) { return gstring_compare(a, b) <= 0; }
inline bool operator>(const char *a, const GString &b) { return gstring_compare(a, b) > 0; }
inline bool operator>=(const char *a, const GString &b) { return gstring_compare(a, b) >= 0; }
inline bool operator==(const GString &a, const GString &b) { return gstring_compare(a, b) == 0; }
inline bool operator!=(const GString &a, const GString &b) { return gstring_compare(a, b) != 0; }
inline bool operator<(const GString &a, const GString &b) { return gstring_compare(a, b) < 0; }
inline bool operator<=(const GString &a, const GString &b) { return gstring_compare(a, b) <= 0; }
inline bool operator>(const GString &a, const GString &b) { return gstring_compare(a, b) > 0; }
inline bool operator>=(const GString &a, const GString &b) { return gstring_compare(a, b) >= 0; }

#endif
