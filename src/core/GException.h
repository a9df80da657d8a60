// The one exception type of the library and the report printed for it;
// also the allocation-failure handler that turns exhausted memory into one.
#ifndef LUMO_GEXCEPTION_H
#define LUMO_GEXCEPTION_H

class GException {
public:
  GException();
  // message is copied unless null or the shared out-of-memory text.
  GException(const char *message, const char *file, int line, const char *function);
  GException(const GException &exc);
  GException &operator=(const GException &exc);
  virtual ~GException();

  // "Invalid exception" when no message was given.
  const char *get_message() const;
  const char *get_file() const { return file; }
  int get_line() const { return line; }
  const char *get_function() const { return function; }

  // Prints the three-line failure report to stderr, msg ending the location line.
  void report(const char *msg = 0) const;

  // True when the message is the shared "Out of memory" text itself.
  bool is_memory_error() const;

  static const char outofmemory[];

private:
  char *message;
  const char *file;
  const char *function;
  int line;
};

// Installed as the new-handler at start-up; throws the out-of-memory exception.
void throw_memory_error();

#define G_THROW(msg) throw GException((msg), __FILE_NAME__, __LINE__, __PRETTY_FUNCTION__)

// Formats a message of any length and throws it.
#define G_THROWF(...) lumo_throw_formatted(__FILE_NAME__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

[[noreturn]] void lumo_throw_formatted(const char *file, int line, const char *function,
                                       const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#endif
