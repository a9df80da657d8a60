// Operating-system services: the millisecond clock, the current directory,
// the file-name helpers and whole-file writing through a renamed temporary.
#include "core/GOS.h"

#include <cerrno>
#include <climits>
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

// Removes the temporary file unless it was renamed into place.
struct TempFile {
  std::string path;
  FILE *file = 0;
  bool done = false;
  ~TempFile()
  {
    if (file)
      fclose(file);
    if (!done)
      unlink(path.c_str());
  }
};

} // namespace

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
  const size_t slash = target.rfind('/');
  TempFile tmp;
  tmp.path = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
             target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
  const int fd = mkstemp(&tmp.path[0]);
  if (fd < 0) {
    const int err = errno;
    tmp.done = true;
    // A file one may write in a folder one may not: written in place, as
    // before there were temporary files.
    if (err == EACCES && exists && access(target.c_str(), W_OK) == 0) {
      StdioByteStream out(target.c_str(), "wb");
      write(out);
      out.flush();
      return;
    }
    throw_open_error(name, err);
  }
  // The permissions a newly created file would get, or those of the file replaced.
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0 || !(tmp.file = fdopen(fd, "wb"))) {
    const int err = errno;
    close(fd);
    throw_open_error(name, err);
  }
  {
    StdioByteStream out(tmp.file, "wb");
    write(out);
    out.flush();
  }
  FILE *f = tmp.file;
  tmp.file = 0;
  if (fclose(f) != 0)
    throw_errno();
  if (rename(tmp.path.c_str(), target.c_str()) != 0)
    throw_errno();
  tmp.done = true;
}
