// Operating-system services: the millisecond clock, the current directory,
// the file-name helpers and whole-file writing through a renamed temporary.
#include "core/GOS.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "io/ByteStream.h"
#include "core/GException.h"

namespace {

const int max_name = 1034;

[[noreturn]] void throw_errno()
{
  int err = errno;
  G_THROWF("%s (errno = %d)", strerror(err), err);
}

// Home directory of a user; an empty name means the current user.
GString home_of(const GString &user)
{
  const struct passwd *pw = 0;
  if (user.length()) {
    pw = getpwnam(user);
  } else {
    // The process's own user: the library reads no environment variable.
    pw = getpwuid(getuid());
  }
  return pw && pw->pw_dir ? GString(pw->pw_dir) : GString();
}

void check_length(const GString &name)
{
  if (name.length() >= max_name)
    G_THROW("filename length exceeds system limits");
}

// Appends the components of rel to the absolute path abs, resolving "."
// and ".." and collapsing repeated slashes.
GString join(const GString &abs, const char *rel)
{
  GString out = abs;
  while (out.length() > 1 && out[-1] == '/')
    out = out.substr(0, out.length() - 1);
  const char *p = rel;
  while (*p) {
    while (*p == '/')
      p++;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    GString part(p, (unsigned int)(end - p));
    p = end;
    if (part.is_empty() || part == ".")
      continue;
    if (part == "..") {
      int slash = out.search_backward('/');
      out = slash > 0 ? out.substr(0, slash) : GString("/");
      continue;
    }
    if (out != "/")
      out += "/";
    out += part;
    check_length(out);
  }
  return out;
}

} // namespace

unsigned long GOS::ticks()
{
  struct timeval tv;
  if (gettimeofday(&tv, 0) < 0)
    throw_errno();
  unsigned int secs = (unsigned int)(tv.tv_sec & 0xfffff);
  return (unsigned int)(secs * 1000u + (unsigned int)(tv.tv_usec / 1000));
}

GString GOS::cwd(const char *dirname)
{
  if (dirname && chdir(dirname) < 0)
    throw_errno();
  size_t size = 1024;
  for (;;) {
    char *buf = new char[size];
    if (getcwd(buf, size)) {
      GString result;
      try {
        result = GString(buf);
      } catch (...) {
        delete[] buf;
        throw;
      }
      delete[] buf;
      return result;
    }
    int err = errno;
    delete[] buf;
    if (err != ERANGE || size > (1u << 20)) {
      errno = err;
      throw_errno();
    }
    size *= 2;
  }
}

GString GOS::basename(const char *fname, const char *suffix)
{
  if (!fname)
    return GString();
  const char *slash = strrchr(fname, '/');
  const char *base = slash ? slash + 1 : fname;
  size_t len = strlen(base);
  if (suffix) {
    if (*suffix == '.')
      suffix++;
    size_t sl = strlen(suffix);
    if (sl && len > sl && base[len - sl - 1] == '.' && !strcmp(base + len - sl, suffix))
      len -= sl + 1;
  }
  return GString(base, (unsigned int)len);
}

GString GOS::dirname(const char *fname)
{
  if (!fname)
    return GString(".");
  size_t len = strlen(fname);
  size_t i = len;
  // Skip a final slash: it does not separate a directory.
  if (i > 0)
    i--;
  while (i > 0 && fname[i - 1] != '/')
    i--;
  if (i == 0)
    return GString(fname[0] == '/' ? fname : ".");
  if (i == 1)
    return GString("/");
  return GString(fname, (unsigned int)(i - 1));
}

GString GOS::expand_name(const char *fname, const char *from)
{
  if (!fname)
    fname = "";
  const char *rest = fname;
  GString root;
  if (fname[0] == '~') {
    const char *end = strchr(fname, '/');
    if (!end)
      end = fname + strlen(fname);
    GString home = home_of(GString(fname + 1, (unsigned int)(end - fname - 1)));
    if (home.length() && home[0] == '/') {
      root = home;
      rest = end;
    }
  }
  if (root.is_empty()) {
    if (fname[0] == '/')
      root = "/";
    else if (from)
      root = expand_name(from);
    else
      root = cwd();
  }
  check_length(root);
  GString result = join(root, rest);
  check_length(result);
  return result;
}

namespace {

[[noreturn]] void throw_open_error(const char *name, int err)
{
  G_THROWF("Cannot open '%s': %s", name, strerror(err));
}

// Names of temporary files being written, for the signal handler to
// remove. A slot is 0 when free, 1 while its name is being filled in, 2
// when the handler may remove the file it names.
struct TempSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
TempSlot temp_slots[16];

const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void remove_temporaries_and_die(int sig)
{
  for (TempSlot &slot : temp_slots)
    if (slot.state.load() == 2)
      unlink(slot.path);
  // The handler was reset on entry and the signal is not blocked in it, so
  // this ends the process as the signal would have.
  raise(sig);
}

// A temporary name registered for the signal handler while it lives.
class TempName {
public:
  TempName() = default;
  TempName(const TempName &) = delete;
  TempName &operator=(const TempName &) = delete;
  ~TempName() { forget(); }

  // Registers path; the file is not made yet. Without a free slot the file
  // is left to the ordinary clean-up only.
  void set(const std::string &path)
  {
    forget();
    name = path;
    if (path.size() >= PATH_MAX)
      return;
    for (TempSlot &s : temp_slots) {
      int free_state = 0;
      if (s.state.compare_exchange_strong(free_state, 1)) {
        memcpy(s.path, path.c_str(), path.size() + 1);
        s.state.store(2);
        slot = &s;
        return;
      }
    }
  }
  // Removes the file unless it was kept, and frees the slot.
  void forget()
  {
    if (!name.empty() && !kept)
      unlink(name.c_str());
    if (slot)
      slot->state.store(0);
    slot = 0;
    name.clear();
    kept = false;
  }
  // The file has been renamed away: nothing is left to remove.
  void keep()
  {
    kept = true;
    forget();
  }
  const std::string &path() const { return name; }

private:
  std::string name;
  TempSlot *slot = 0;
  bool kept = false;
};

// A hidden name beside target: ".NAME.XXXXXX" in its folder.
std::string hidden_name(const std::string &folder, const std::string &base)
{
  static std::atomic<unsigned> counter{0};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  struct timeval tv;
  gettimeofday(&tv, 0);
  unsigned long long v = (unsigned long long)tv.tv_usec * 2654435761u ^
                         (unsigned long long)getpid() << 20 ^ (unsigned long long)tv.tv_sec ^
                         (unsigned long long)counter.fetch_add(1) * 0x9e3779b97f4a7c15ull;
  std::string suffix;
  for (int i = 0; i < 6; i++, v /= 62)
    suffix += digits[v % 62];
  return folder + "." + base + "." + suffix;
}

// Where the file system offers unnamed files, the data is written into one
// and linked in once complete, so that nothing is left behind however the
// process ends. Linking one in goes through /proc/self/fd.
std::atomic<bool> unnamed_files{true};

int open_unnamed(const std::string &folder, mode_t mode)
{
#ifdef O_TMPFILE
  if (!unnamed_files.load() || access("/proc/self/fd", X_OK) != 0)
    return -1;
  return open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#else
  (void)folder;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

bool link_unnamed(int fd, const std::string &path)
{
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

class FileCloser {
public:
  explicit FileCloser(FILE *f) : f(f) {}
  FileCloser(const FileCloser &) = delete;
  FileCloser &operator=(const FileCloser &) = delete;
  ~FileCloser()
  {
    if (f)
      fclose(f);
  }
  // Closes the file; throws when its last data could not be written.
  void close()
  {
    FILE *g = f;
    f = 0;
    if (fclose(g) != 0)
      throw_errno();
  }

private:
  FILE *f;
};

} // namespace

void GOS::use_unnamed_files(bool use) { unnamed_files.store(use); }

void GOS::remove_temporaries_on_signals()
{
  for (int sig : cleanup_signals) {
    struct sigaction old;
    if (sigaction(sig, 0, &old) != 0 || old.sa_handler == SIG_IGN)
      continue; // a signal the process was started ignoring stays ignored
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = remove_temporaries_and_die;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &act, 0);
  }
}

void GOS::write_file(const char *name, const std::function<void(ByteStream &)> &write)
{
  struct stat st;
  const bool exists = stat(name, &st) == 0;
  if (!strcmp(name, "-") || (exists && !S_ISREG(st.st_mode))) {
    StdioByteStream out(name, "wb");
    write(out);
    out.flush();
    return;
  }
  // Through a symbolic link the file it names is replaced, not the link.
  std::string target = name;
  struct stat lst;
  if (exists && lstat(name, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (!realpath(name, resolved))
      throw_open_error(name, errno);
    target = resolved;
  }
  // A file the caller may not write is refused, as a shell's redirection
  // would refuse it, although the folder would let it be replaced.
  if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    throw_open_error(name, errno);
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1);
  // A new file gets what the process's mask and the folder's default ACL
  // make of 0666 (the system applies them at creation); a replaced one the
  // permissions of the old, without its set-user-ID and set-group-ID bits.
  const mode_t create_mode = exists ? 0600 : 0666;
  TempName temp;
  int fd = open_unnamed(folder, create_mode);
  const bool unnamed = fd >= 0;
  int err = 0;
  for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
    temp.set(hidden_name(folder, base));
    fd = open(temp.path().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, create_mode);
    err = errno;
    if (fd < 0) {
      temp.keep(); // not made: nothing of ours to remove
      if (err != EEXIST)
        break;
    }
  }
  if (fd < 0) {
    if (!exists)
      throw_open_error(name, err);
    // The old file stays as it is: it is never written in place.
    G_THROWF("Cannot write '%s': the folder '%s' cannot take a temporary file (%s)", name,
             folder.empty() ? "." : folder.substr(0, folder.size() > 1 ? folder.size() - 1 : 1).c_str(),
             strerror(err));
  }
  FILE *file = 0;
  if ((exists && fchmod(fd, st.st_mode & 0777) != 0) || !(file = fdopen(fd, "wb"))) {
    err = errno;
    close(fd);
    throw_open_error(name, err);
  }
  FileCloser closer(file);
  {
    StdioByteStream out(file, "wb");
    write(out);
    out.flush();
  }
  if (fflush(file) != 0)
    throw_errno();
  if (unnamed) {
    // Linked in directly when the name is free; else beside it first, then
    // renamed over it.
    if (!exists && link_unnamed(fileno(file), target)) {
      try {
        closer.close();
      } catch (...) {
        unlink(target.c_str()); // a new file only: nothing old is lost
        throw;
      }
      return;
    }
    for (int attempt = 0;; attempt++) {
      temp.set(hidden_name(folder, base));
      if (link_unnamed(fileno(file), temp.path()))
        break;
      err = errno;
      temp.keep();
      if (err != EEXIST || attempt == 100) {
        errno = err;
        throw_errno();
      }
    }
  }
  closer.close();
  if (rename(temp.path().c_str(), target.c_str()) != 0)
    throw_errno();
  temp.keep();
}
