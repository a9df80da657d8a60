// Plain driver of a fuzz target for builds without libFuzzer: runs the
// target once on every file named, or found in a folder named, in order.
// -timeout=N (seconds, as libFuzzer's) fails the run on an input that takes
// longer, naming it.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

bool read_file(const std::string &name, std::vector<uint8_t> &data)
{
  FILE *f = fopen(name.c_str(), "rb");
  if (!f)
    return false;
  data.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    data.insert(data.end(), buf, buf + n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

void collect(const std::string &path, std::vector<std::string> &files)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    printf("%s: not found, skipped\n", path.c_str());
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    files.push_back(path);
    return;
  }
  std::vector<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string &n : names)
    collect(path + "/" + n, files);
}

char current[4096];

void over_time(int)
{
  static const char what[] = "fuzz runner: time limit exceeded on ";
  (void)!write(2, what, sizeof what - 1);
  (void)!write(2, current, strlen(current));
  (void)!write(2, "\n", 1);
  _exit(70);
}

} // namespace

int main(int argc, char **argv)
{
  std::vector<std::string> files;
  unsigned timeout = 0;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "-timeout=", 9) == 0)
      timeout = (unsigned)atoi(argv[i] + 9);
    else
      collect(argv[i], files);
  }
  signal(SIGALRM, over_time);
  std::vector<uint8_t> data;
  for (const std::string &name : files) {
    if (!read_file(name, data)) {
      fprintf(stderr, "%s: cannot read\n", name.c_str());
      return 1;
    }
    printf("%s (%zu bytes)\n", name.c_str(), data.size());
    fflush(stdout);
    // A copy of exactly the file's size, so that a read past the end is caught.
    std::vector<uint8_t> exact(data);
    snprintf(current, sizeof current, "%s", name.c_str());
    alarm(timeout);
    LLVMFuzzerTestOneInput(exact.empty() ? 0 : exact.data(), exact.size());
    alarm(0);
  }
  printf("%zu inputs replayed\n", files.size());
  return 0;
}
