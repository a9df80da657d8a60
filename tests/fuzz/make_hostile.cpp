// Writes the hostile inputs (hostile_inputs.h) under OUTDIR: convert/,
// jb2/, iw44/ and pnm/, one file each.
// Usage: make_hostile OUTDIR
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/GException.h"
#include "hostile_inputs.h"

int main(int argc, char **argv)
{
  if (argc != 2) {
    fprintf(stderr, "Usage: make_hostile OUTDIR\n");
    return 1;
  }
  const std::string dir = argv[1];
  try {
    for (const hostile::Input &i : hostile::make_inputs()) {
      const std::string path = dir + "/" + i.path;
      mkdir(dir.c_str(), 0755);
      mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
      FILE *f = fopen(path.c_str(), "wb");
      if (!f || fwrite(i.data.data(), 1, i.data.size(), f) != i.data.size() || fclose(f) != 0) {
        fprintf(stderr, "make_hostile: cannot write %s\n", path.c_str());
        return 1;
      }
    }
  } catch (const GException &exc) {
    exc.report();
    return 1;
  }
  return 0;
}
