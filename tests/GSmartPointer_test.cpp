// Tests of reference counting: sharing, release order, self-assignment and
// the check against destroying an object that is still held.
#include "core/GSmartPointer.h"

#include <gtest/gtest.h>

#include "core/GException.h"

namespace {

// Every constructor adds one to an external int and the destructor subtracts one, so a test can
// still read the number of live objects after a handle has deleted one. The copy constructor is
// written out because an implicit one would skip the increment and leave the number too low. The
// int must outlive the objects.
struct Counted : GPEnabled {
  explicit Counted(int *alive) : alive(alive) { ++*alive; }
  Counted(const Counted &o) : GPEnabled(o), alive(o.alive) { ++*alive; }
  ~Counted() { --*alive; }
  int *alive;
};

struct Derived : Counted {
  using Counted::Counted;
  int value = 7;
};

TEST(GPTest, NewObjectStartsAtZero)
{
  int alive = 0;
  Counted *c = new Counted(&alive);
  EXPECT_EQ(c->get_count(), 0);
  GP<Counted> p = c;
  EXPECT_EQ(c->get_count(), 1);
  {
    GP<Counted> q = p;
    EXPECT_EQ(c->get_count(), 2);
    EXPECT_TRUE(q == p);
  }
  EXPECT_EQ(c->get_count(), 1);
  EXPECT_EQ(alive, 1);
  // Dropping the last reference deletes the object, so c dangles from here on and only alive may
  // be read.
  p = (Counted *)0;
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(!p);
}

TEST(GPTest, SelfAssignmentKeepsObject)
{
  int alive = 0;
  GP<Counted> p = new Counted(&alive);
  GP<Counted> &same = p;
  // The count is 1, so releasing the old target before holding the new one would delete the very
  // object being assigned.
  p = same;
  EXPECT_EQ(p->get_count(), 1);
  p = (Counted *)p;
  EXPECT_EQ(p->get_count(), 1);
  EXPECT_EQ(alive, 1);
}

TEST(GPTest, ReassignmentReleasesOldObject)
{
  int alive = 0;
  GP<Counted> p = new Counted(&alive);
  GP<Counted> q = new Counted(&alive);
  EXPECT_EQ(alive, 2);
  p = q;
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(q->get_count(), 2);
}

TEST(GPTest, HandleToDerivedConverts)
{
  int alive = 0;
  GP<Derived> d = new Derived(&alive);
  // Both handles share the count stored in the object, so b alone keeps it alive once d is
  // cleared.
  GP<Counted> b = d;
  EXPECT_EQ(d->get_count(), 2);
  EXPECT_EQ(static_cast<Derived *>((Counted *)b)->value, 7);
  d = (Derived *)0;
  EXPECT_EQ(alive, 1);
  b = (Counted *)0;
  EXPECT_EQ(alive, 0);
}

TEST(GPTest, LocalObjectWithoutHandleDiesNormally)
{
  int alive = 0;
  {
    Counted local(&alive);
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(GPTest, DestroyingHeldObjectThrows)
{
  int alive = 0;
  alignas(Counted) unsigned char storage[sizeof(Counted)];
  Counted *obj = new (storage) Counted(&alive);
  // The handle is never released: its object is gone.
  alignas(GP<Counted>) unsigned char hold[sizeof(GP<Counted>)];
  new (hold) GP<Counted>(obj);
  try {
    // The body of ~Counted runs before the base destructor, so alive is already 0 when the
    // exception arrives.
    obj->~Counted();
    FAIL() << "no exception";
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_message(), "Suspicious destruction of referenced GPEnabled object");
  }
  EXPECT_EQ(alive, 0);
}

// A held object that dies while another exception unwinds the stack must
// not end the process: the first exception reaches its handler.
TEST(GPTest, DestroyingHeldObjectDuringUnwindingKeepsFirstException)
{
  int alive = 0;
  alignas(GP<Counted>) unsigned char hold[sizeof(GP<Counted>)];
  try {
    Counted local(&alive);
    // An ordinary handle declared here would be destroyed before local and drop the count to 0.
    // Raw storage runs no destructor, so local dies with a count of 1.
    new (hold) GP<Counted>(&local);
    G_THROW("first failure");
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_message(), "first failure");
  }
  EXPECT_EQ(alive, 0);
}

TEST(GPTest, DestroyWithCountThrows)
{
  int alive = 0;
  Counted *obj = new Counted(&alive);
  GP<Counted> p = obj;
  try {
    // The refused call leaves the object intact, and p still releases it at the end of the test.
    obj->destroy();
    FAIL() << "no exception";
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_message(), "Suspicious destruction of referenced GPEnabled object");
  }
  EXPECT_EQ(alive, 1);
}

TEST(GPTest, CopyOfObjectStartsUnreferenced)
{
  int alive = 0;
  GP<Counted> p = new Counted(&alive);
  // A copied count of 1 would make the destruction of this local throw, as no handle refers to it.
  Counted copy(*p);
  EXPECT_EQ(copy.get_count(), 0);
}

} // namespace
