// Exception objects, their report format, and the handler that reports
// allocation failures through them.
#include "core/GException.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Carries a failure as a message plus the file, line and function it came from. Each exception
// owns a malloc'd copy of its message, except for this shared text, which is recognised by address
// and never freed. A memory failure can therefore be described without allocating a message, and
// copies of the exception keep that identity.
const char GException::outofmemory[] = "Out of memory";

namespace {

// The result must not be written to, as it may be the shared constant. If the copy cannot be
// allocated, the exception turns into a memory error instead.
char *copy_message(const char *msg)
{
  if (!msg || msg == GException::outofmemory)
    return const_cast<char *>(msg);
  size_t n = strlen(msg) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (!copy)
    return const_cast<char *>(GException::outofmemory);
  memcpy(copy, msg, n);
  return copy;
}

void free_message(char *msg)
{
  if (msg && msg != GException::outofmemory)
    free(msg);
}

// The programs and the static library report exhausted memory through the
// new-handler; the shared library leaves the embedding program's handler
// alone (its C interface reports std::bad_alloc the same way).
#ifndef LUMO_SHARED_LIBRARY
std::new_handler old_handler = std::set_new_handler(throw_memory_error);
#endif

} // namespace

GException::GException() : message(0), file(0), function(0), line(0) {}

// Only the message is copied; file and function are kept as pointers and must outlive the
// exception, as the literals passed by G_THROW do.
GException::GException(const char *msg, const char *file, int line, const char *function)
    : message(copy_message(msg)), file(file), function(function), line(line)
{
}

GException::GException(const GException &exc)
    : message(copy_message(exc.message)), file(exc.file), function(exc.function),
      line(exc.line)
{
}

GException &GException::operator=(const GException &exc)
{
  // The old message is freed before exc.message is read, so self-assignment has to leave here.
  if (this == &exc)
    return *this;
  free_message(message);
  message = 0;
  file = exc.file;
  function = exc.function;
  line = exc.line;
  message = copy_message(exc.message);
  return *this;
}

GException::~GException()
{
  free_message(message);
  message = 0;
}

const char *GException::get_message() const
{
  return message ? message : "Invalid exception";
}

bool GException::is_memory_error() const
{
  // Compares addresses, so the same words passed from another string do not count.
  return message == outofmemory;
}

void GException::report(const char *msg) const
{
  // Pushes out buffered output first, so that it comes before the report.
  fflush(0);
  fprintf(stderr, "*** %s", get_message());
  if (file) {
    if (line > 0)
      fprintf(stderr, "\n*** (%s:%d)", file, line);
    else
      fprintf(stderr, "\n*** (%s)", file);
  }
  if (msg)
    fprintf(stderr, " %s", msg);
  if (function)
    fprintf(stderr, "\n*** %s", function);
  fprintf(stderr, "\n");
}

void throw_memory_error()
{
  throw GException(GException::outofmemory, __FILE_NAME__, __LINE__, "void throw_memory_error()");
}

void lumo_throw_formatted(const char *file, int line, const char *function, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // This pass only measures, and it uses up ap, hence the copy for the second pass. The count
  // leaves out the terminator: "%d" with 123 gives 3 and needs 4 bytes.
  int n = vsnprintf(0, 0, fmt, ap);
  va_end(ap);
  // When formatting fails, the raw format string serves as the message.
  if (n < 0) {
    va_end(ap2);
    throw GException(fmt, file, line, function);
  }
  char *buf = static_cast<char *>(malloc(size_t(n) + 1));
  if (!buf) {
    va_end(ap2);
    throw GException(GException::outofmemory, file, line, function);
  }
  vsnprintf(buf, size_t(n) + 1, fmt, ap2);
  va_end(ap2);
  // The exception takes its own copy, so buf can be freed before the throw leaves the function.
  GException exc(buf, file, line, function);
  free(buf);
  throw exc;
}
