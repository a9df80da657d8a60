// Exception copying rules, the failure report format, formatted messages and
// the out-of-memory handler.
#include "core/GException.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Capture has to start before report runs, because only what reaches stderr between the two calls
// is returned.
std::string report_of(const GException &exc, const char *msg)
{
  testing::internal::CaptureStderr();
  exc.report(msg);
  return testing::internal::GetCapturedStderr();
}

TEST(GException, ReportFormats)
{
  // Null pointers stand for absent parts. A line number of zero or less is left out, as in
  // "(F.cpp)" for -3, and without a file the caller's text joins the message line, as in "*** M
  // tail".
  struct Case {
    const char *message, *file;
    int line;
    const char *function, *msg, *expected;
  } cases[] = {
      {"Bad thing", "ByteStream.cpp", 42, "void f(int)", "Exception while executing LUMOTOPNM",
       "*** Bad thing\n*** (ByteStream.cpp:42) Exception while executing LUMOTOPNM\n*** void f(int)\n"},
      {0, 0, 0, 0, 0, "*** Invalid exception\n"},
      {"M", "F.cpp", 0, 0, 0, "*** M\n*** (F.cpp)\n"},
      {"M", "F.cpp", -3, "g()", "tail", "*** M\n*** (F.cpp) tail\n*** g()\n"},
      {"M", 0, 7, 0, "tail", "*** M tail\n"},
  };
  for (const Case &c : cases) {
    GException exc(c.message, c.file, c.line, c.function);
    EXPECT_EQ(report_of(exc, c.msg), c.expected) << (c.message ? c.message : "(null)");
  }
}

TEST(GException, MessagesAreCopiedExceptTheSharedMemoryText)
{
  char text[] = "changing";
  GException a(text, "f", 1, "fn");
  // Changing the buffer after construction shows that the exception holds its own text and doesn't
  // depend on the caller's storage.
  text[0] = 'X';
  EXPECT_STREQ(a.get_message(), "changing");
  EXPECT_NE(a.get_message(), text);

  GException oom(GException::outofmemory, "f", 1, "fn");
  // EXPECT_EQ on character pointers compares addresses, so this demands the shared text itself and
  // not an equal copy.
  EXPECT_EQ(oom.get_message(), GException::outofmemory);
  EXPECT_TRUE(oom.is_memory_error());
  GException copy(oom);
  EXPECT_EQ(copy.get_message(), GException::outofmemory);
  GException assigned;
  assigned = a;
  EXPECT_STREQ(assigned.get_message(), "changing");
  EXPECT_NE(assigned.get_message(), a.get_message());
  assigned = oom;
  EXPECT_EQ(assigned.get_message(), GException::outofmemory);
  // The reference makes this an assignment to itself, which must leave the message, place and
  // function intact.
  GException &same = assigned;
  assigned = same;
  EXPECT_EQ(assigned.get_message(), GException::outofmemory);
  EXPECT_EQ(assigned.get_line(), 1);
  EXPECT_STREQ(assigned.get_file(), "f");
  EXPECT_STREQ(assigned.get_function(), "fn");
}

TEST(GException, ThrowMacroRecordsPlace)
{
  try {
    G_THROW("Boom");
    FAIL();
  } catch (GException &exc) {
    EXPECT_STREQ(exc.get_message(), "Boom");
    EXPECT_STREQ(exc.get_file(), "GException_test.cpp");
    EXPECT_GT(exc.get_line(), 0);
    // The recorded name is the whole signature, so the test searches it for TestBody, the method
    // gtest makes from a test.
    EXPECT_NE(std::string(exc.get_function()).find("TestBody"), std::string::npos);
  }
}

TEST(GException, FormattedMessagesOfAnyLength)
{
  // The name is far longer than a typical fixed buffer, so a cut message would show.
  std::string name(10000, 'n');
  try {
    G_THROWF("Cannot open '%s': %s", name.c_str(), "No such file or directory");
    FAIL();
  } catch (GException &exc) {
    EXPECT_EQ(std::string(exc.get_message()),
              "Cannot open '" + name + "': No such file or directory");
  }
}

TEST(GException, AllocationFailureBecomesOutOfMemory)
{
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer ends the process on a failed allocation";
#endif
  try {
    // volatile keeps the compiler from eliding the allocation.
    volatile size_t huge = size_t(1) << 62;
    char *volatile p = new char[huge];
    delete[] p;
    FAIL();
  } catch (GException &exc) {
    EXPECT_TRUE(exc.is_memory_error());
    EXPECT_STREQ(exc.get_message(), "Out of memory");
    // The function name proves that the handler threw this.
    EXPECT_STREQ(exc.get_function(), "void throw_memory_error()");
  }
}

} // namespace
