// Entry point of lumotopnm: option parsing, file names, and the one place
// where failures are reported.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/GException.h"
#include "core/GOS.h"
#include "lumotopnm.h"
#include "programs/main.h"

// Turns the command line into the process-wide settings and starts one conversion. The run
// function consumes options from the front, shifting argc and argv so that argv[1] is the next
// unread argument, and takes what remains as file names. Negative starting values mean "not
// given": they expose repeated options here and let convert fill in the defaults once the page
// size is known. Bad values throw out of run, while unknown options and surplus file names end the
// process through usage.
double opt_scale = -1.0;
int opt_size_given = -1;
int opt_subsample = -1;
int opt_segment_given = -1;
int opt_verbose = 0;
int opt_mode = 0;
GRect full_rect;
GRect segment_rect;

namespace {

const char notice[] = "Copyright (c) 2026 The lumotopnm developers. Free software, no warranty.";

[[noreturn]] void usage()
{
  fprintf(stderr,
          "LUMOTOPNM -- Lumo decompression utility\n"
          "%s\n"
          "Usage: lumotopnm [options] [<lumofile> [<pnmfile>]]\n"
          "\n"
          "Options:\n"
          "  -v                  Prints various informational messages.\n"
          "  -scale N            Selects display scale (default: 100%%).\n"
          "  -size  WxH          Selects size of rendered image.\n"
          "  -segment WxH+X+Y    Selects which segment of the rendered image\n"
          "  -black              Only renders the stencil(s).\n"
          "  -foreground         Only renders the foreground layer.\n"
          "  -background         Only renders the background layer.\n"
          "  -N                  Subsampling factor from full resolution.\n"
          "\n"
          "The output will be a PBM, PGM or PPM file depending of its content."
          "If <pnmfile> is a single dash or omitted, the decompressed image\n"
          "is sent to the standard output.  If <lumofile> is a single dash or\n"
          "omitted, the lumo file is read from the standard input.\n"
          "\n"
          "\n",
          notice);
  exit(1);
}

// The three ways of scaling exclude each other, since each one determines full_rect.
bool scaling_given()
{
  return opt_subsample >= 0 || opt_scale >= 0.0 || opt_size_given >= 0;
}

void check_argument(int argc, const char *option)
{
  // The count includes the program name and the option itself, so a value needs at least 3.
  if (argc <= 2)
    G_THROWF("No argument for option '%s'", option);
}

void parse_scale(const char *arg)
{
  char *end;
  opt_scale = strtod(arg, &end);
  if (*end == '%')
    end++;
  if (*end)
    G_THROW("Illegal argument for option '-scale'");
}

void parse_subsample(const char *arg)
{
  // Every option run does not recognise lands here, so "-x" and "-0" both end in usage.
  if (arg[1] < '1' || arg[1] > '9')
    usage();
  char *end;
  // strtol sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
  // number.
  errno = 0;
  long n = strtol(arg + 1, &end, 10);
  if (*end || n < 0 || n > INT_MAX || errno == ERANGE)
    usage();
  if (scaling_given())
    G_THROW("Duplicate scaling specification");
  // With -3, a 300 dpi page gets scale 100 in convert, making 2550 columns 850.
  opt_subsample = int(n);
}

void run(int argc, char **argv)
{
  // A lone "-" stops the loop and stays as a file name.
  while (argc > 1 && argv[1][0] == '-' && argv[1][1]) {
    const char *opt = argv[1];
    if (!strcmp(opt, "-v")) {
      opt_verbose = 1;
    } else if (!strcmp(opt, "-scale")) {
      check_argument(argc, opt);
      if (scaling_given())
        G_THROW("Duplicate scaling specification");
      argc--, argv++;
      parse_scale(argv[1]);
    } else if (!strcmp(opt, "-size")) {
      check_argument(argc, opt);
      if (scaling_given())
        G_THROW("Duplicate scaling specification");
      argc--, argv++;
      geometry(argv[1], full_rect);
      opt_size_given = 1;
      if (full_rect.xmin != 0 || full_rect.ymin != 0)
        G_THROW("Illegal size specification");
    } else if (!strcmp(opt, "-segment")) {
      check_argument(argc, opt);
      if (opt_segment_given >= 0)
        G_THROW("Duplicate segment specification");
      argc--, argv++;
      // Whether the segment lies inside the page is checked in convert, after full_rect is final.
      geometry(argv[1], segment_rect);
      opt_segment_given = 1;
    } else if (!strcmp(opt, "-black") || !strcmp(opt, "-foreground") ||
               !strcmp(opt, "-background")) {
      if (opt_mode != 0)
        G_THROW("Duplicate rendering mode specification");
      // The second letter separates -black ('s') from -background ('b'); -foreground gives 'f'.
      opt_mode = opt[1] == 'b' && opt[2] == 'l' ? 's' : opt[1];
    } else {
      parse_subsample(opt);
    }
    argc--, argv++;
  }
  if (argc == 1)
    convert("-", "-");
  else if (argc == 2)
    convert(argv[1], "-");
  else if (argc == 3)
    convert(argv[1], argv[2]);
  else
    usage();
}

} // namespace

int main(int argc, char **argv)
{
  return program_main("Exception while executing LUMOTOPNM", run, argc, argv);
}
