// Growable arrays over an arbitrary closed index range, with every
// subscript checked against the bounds.
#ifndef LUMO_GCONTAINER_H
#define LUMO_GCONTAINER_H

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/GException.h"

// Stores elements in one malloc'd block addressed by an index range that may start anywhere, and
// walks them through positions that pair a container with an index. Constructors, assignment,
// empty and the destructor all go through resize, which creates and destroys the elements. It
// keeps two ranges, the slots the block can hold and the bounds inside them, and only slots within
// the bounds hold constructed elements. Growing past the slots replaces the block, so references
// and data() pointers taken earlier are dead afterwards.
class GContainerBase;

struct ContainerPosition {
  const GContainerBase *cont;
  int index;
  // GArray neither reads nor changes this; it steps by index alone.
  int aux;
  ContainerPosition(const GContainerBase *c = 0, int i = 0) : cont(c), index(i), aux(0) {}
  bool is_valid() const { return cont != 0; }
};

class GContainerBase {
public:
  virtual ~GContainerBase() {}
  virtual int size() const = 0;
  virtual ContainerPosition first_position() const = 0;
  virtual ContainerPosition last_position() const = 0;
  virtual void next_position(ContainerPosition &pos) const = 0;
  virtual void previous_position(ContainerPosition &pos) const = 0;
  virtual ContainerPosition first() const { return first_position(); }
  virtual ContainerPosition last() const { return last_position(); }
};

template <class T> class GContainer : public GContainerBase {
public:
  // The pointer is not tested, so pos must be one for which element_at does not return null.
  virtual T &at_position(const ContainerPosition &pos) const { return *element_at(pos); }
  // Null when pos does not belong to this container or lies outside the bounds.
  virtual T *element_at(const ContainerPosition &pos) const = 0;
};

// Neither may return: the subscript operators go straight on to the storage access after the call.
[[noreturn]] void garray_subscript_error();
[[noreturn]] void garray_bounds_error();

template <class T> class GArray : public GContainer<T> {
public:
  GArray() : storage(0), first_slot(0), last_slot(-1), low_bound(0), high_bound(-1) {}
  explicit GArray(int hi) : GArray() { resize(0, hi); }
  GArray(int lo, int hi) : GArray() { resize(lo, hi); }
  // Delegating to GArray() completes the object first, so the destructor still runs if resize or
  // an element assignment throws.
  GArray(const GArray &other) : GArray()
  {
    if (other.size()) {
      resize(other.low_bound, other.high_bound);
      for (long i = low_bound; i <= high_bound; i++)
        (*this)[i] = other[i];
    } else {
      // No block is needed, but the bounds are kept: a copy of an empty 5..4 array also has
      // lbound() 5.
      first_slot = low_bound = other.low_bound;
      last_slot = high_bound = other.high_bound;
    }
  }
  GArray &operator=(const GArray &other)
  {
    // Without this test empty() would destroy the very elements about to be copied.
    if (this != &other) {
      empty();
      if (other.size()) {
        resize(other.low_bound, other.high_bound);
        for (long i = low_bound; i <= high_bound; i++)
          (*this)[i] = other[i];
      }
    }
    return *this;
  }
  ~GArray() { empty(); }

  int size() const override { return high_bound - low_bound + 1; }
  int lbound() const { return low_bound; }
  int hbound() const { return high_bound; }
  // The index range the allocated block could hold without growing.
  int get_first_slot() const { return first_slot; }
  int get_last_slot() const { return last_slot; }
  void resize(int hi) { resize(0, hi); }
  void resize(int lo, int hi);
  void empty() { resize(0, -1); }

  T &operator[](int n)
  {
    // An empty array has high_bound one below low_bound, so no n passes both tests.
    if (n < low_bound || n > high_bound)
      garray_subscript_error();
    return storage[n - first_slot];
  }
  const T &operator[](int n) const
  {
    if (n < low_bound || n > high_bound)
      garray_subscript_error();
    return storage[n - first_slot];
  }
  // Unchecked access to the element block for hot loops (null when empty).
  T *data() { return size() > 0 ? storage + (low_bound - first_slot) : 0; }
  // data()[0] is the element at lbound(), which need not be index 0.
  const T *data() const { return size() > 0 ? storage + (low_bound - first_slot) : 0; }

  ContainerPosition first_position() const override
  {
    return ContainerPosition(size() > 0 ? this : 0, low_bound);
  }
  ContainerPosition last_position() const override
  {
    return ContainerPosition(size() > 0 ? this : 0, high_bound);
  }
  void next_position(ContainerPosition &pos) const override
  {
    // Stepping past high_bound clears cont, which ends a loop on is_valid(); the lower test
    // catches a position left below the bounds by a resize.
    if (pos.cont != this || ++pos.index > high_bound || pos.index < low_bound)
      pos.cont = 0;
  }
  void previous_position(ContainerPosition &pos) const override
  {
    if (pos.cont != this || --pos.index < low_bound || pos.index > high_bound)
      pos.cont = 0;
  }
  T *element_at(const ContainerPosition &pos) const override
  {
    if (pos.cont != this || pos.index < low_bound || pos.index > high_bound)
      return 0;
    return storage + (pos.index - first_slot);
  }

private:
  // Owned by the array and null exactly when it is empty.
  T *storage;
  int first_slot;
  int last_slot;
  int low_bound;
  int high_bound;
};

template <class T> void GArray<T>::resize(int lo, int hi)
{
  // An empty range is written hi = lo - 1: resize(5, 4) gives 0 and is accepted, resize(5, 3)
  // gives -1 and throws.
  long n = long(hi) - long(lo) + 1;
  if (n < 0)
    garray_bounds_error();
  // size() and every slot offset must stay within int.
  if (n > INT_MAX)
    throw_memory_error();
  if (n == 0) {
    for (long i = low_bound; i <= high_bound; i++)
      storage[i - first_slot].~T();
    free(storage);
    storage = 0;
    first_slot = low_bound = lo;
    last_slot = high_bound = hi;
    return;
  }
  // The new range fits the block, so elements in both ranges stay where they are. With slots 0..9
  // and bounds 2..5, resize(4, 7) destroys 2 and 3, then constructs 6 and 7.
  if (storage && first_slot <= lo && hi <= last_slot) {
    for (long i = lo; i < low_bound && i <= hi; i++)
      new (storage + (i - first_slot)) T;
    for (long i = low_bound; i < lo && i <= high_bound; i++)
      storage[i - first_slot].~T();
    for (long i = (long(high_bound) + 1 > lo ? long(high_bound) + 1 : long(lo)); i <= hi; i++)
      new (storage + (i - first_slot)) T;
    for (long i = (long(hi) + 1 > low_bound ? long(hi) + 1 : long(low_bound)); i <= high_bound; i++)
      storage[i - first_slot].~T();
    low_bound = lo;
    high_bound = hi;
    return;
  }
  long nfirst = first_slot, nlast = last_slot;
  // An empty array has no slots to extend, so growth starts from the single slot lo.
  if (nfirst > nlast)
    nfirst = nlast = lo;
  while (nfirst > lo) {
    long e = nlast - nfirst;
    nfirst -= e < 8 ? 8 : (e > 32768 ? 32768 : e);
  }
  // Each step adds the current span, held between 8 and 32768, so repeated small growth seldom
  // reallocates. From empty, resize(0, 9) goes 0, 8, 16 and allocates slots 0..16.
  while (nlast < hi) {
    long e = nlast - nfirst;
    nlast += e < 8 ? 8 : (e > 32768 ? 32768 : e);
  }
  if (nfirst < INT_MIN || nlast > INT_MAX || nlast - nfirst + 1 > INT_MAX) {
    nfirst = lo;
    nlast = hi;
  }
  size_t slots = size_t(nlast - nfirst + 1);
  if (slots > ((size_t)-1) / sizeof(T))
    throw_memory_error();
  T *nstorage = static_cast<T *>(malloc(slots * sizeof(T)));
  if (!nstorage)
    throw_memory_error();
  memset((void *)nstorage, 0, slots * sizeof(T));
  // Survivors are copied, not moved bytewise, and the old block stays intact until all copies
  // exist.
  for (long i = lo; i <= hi; i++) {
    if (i >= low_bound && i <= high_bound)
      new (nstorage + (i - nfirst)) T(storage[i - first_slot]);
    else
      new (nstorage + (i - nfirst)) T;
  }
  for (long i = low_bound; i <= high_bound; i++)
    storage[i - first_slot].~T();
  free(storage);
  storage = nstorage;
  first_slot = int(nfirst);
  last_slot = int(nlast);
  low_bound = lo;
  high_bound = hi;
}

#endif
