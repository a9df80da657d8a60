// Intrusive reference counting: objects derived from GPEnabled are shared
// through GP<T> handles and destroy themselves when the last one lets go.
#ifndef LUMO_GSMARTPOINTER_H
#define LUMO_GSMARTPOINTER_H

#include <atomic>

class GPEnabled {
public:
  GPEnabled() : ref_count(0) {}
  GPEnabled(const GPEnabled &) : ref_count(0) {}
  GPEnabled &operator=(const GPEnabled &) { return *this; }
  // Throws when the object is still held by a GP.
  virtual ~GPEnabled() noexcept(false);
  // Called when the count reaches 0; deletes the object.
  virtual void destroy();
  int get_count() const { return ref_count.load(std::memory_order_acquire); }

private:
  friend class GPBase;
  // Atomic: threads rendering one page share its layers through handles.
  std::atomic<int> ref_count;
};

// The untyped implementation shared by every GP<T>.
class GPBase {
public:
  GPBase() : ptr(0) {}
  GPBase(GPEnabled *p) : ptr(p)
  {
    if (ptr)
      ptr->ref_count.fetch_add(1, std::memory_order_relaxed);
  }
  GPBase(const GPBase &sptr) : ptr(sptr.ptr)
  {
    if (ptr)
      ptr->ref_count.fetch_add(1, std::memory_order_relaxed);
  }
  ~GPBase() noexcept(false)
  {
    GPEnabled *old = ptr;
    ptr = 0;
    release(old);
  }
  GPBase &assign(GPEnabled *nptr)
  {
    if (nptr)
      nptr->ref_count.fetch_add(1, std::memory_order_relaxed);
    GPEnabled *old = ptr;
    ptr = nptr;
    release(old);
    return *this;
  }
  GPBase &operator=(const GPBase &obj) { return assign(obj.ptr); }
  GPEnabled *get() const { return ptr; }

protected:
  static void release(GPEnabled *p)
  {
    if (p && p->ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
      p->destroy();
  }
  GPEnabled *ptr;
};

template <class TYPE> class GP : protected GPBase {
public:
  GP() {}
  GP(TYPE *p) : GPBase(static_cast<GPEnabled *>(p)) {}
  GP(const GP<TYPE> &sptr) : GPBase(sptr) {}
  // Conversion from a handle to a derived class.
  template <class T2> GP(const GP<T2> &sptr) : GPBase(static_cast<GPEnabled *>((T2 *)sptr)) {}
  GP<TYPE> &operator=(TYPE *p)
  {
    assign(static_cast<GPEnabled *>(p));
    return *this;
  }
  GP<TYPE> &operator=(const GP<TYPE> &sptr)
  {
    assign(sptr.ptr);
    return *this;
  }
  operator TYPE *() const { return static_cast<TYPE *>(ptr); }
  TYPE *operator->() const { return static_cast<TYPE *>(ptr); }
  TYPE &operator*() const { return *static_cast<TYPE *>(ptr); }
  bool operator!() const { return !ptr; }
  bool operator==(const TYPE *p) const { return ptr == static_cast<const GPEnabled *>(p); }
  bool operator!=(const TYPE *p) const { return ptr != static_cast<const GPEnabled *>(p); }
  bool operator==(const GP<TYPE> &p) const { return ptr == p.ptr; }
  bool operator!=(const GP<TYPE> &p) const { return ptr != p.ptr; }
};

#endif
