// Entry point of pnmtolumo: options, file names, the -v report and the one
// place where failures are reported.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "core/GException.h"
#include "core/GOS.h"
#include "core/ThreadPool.h"
#include "lumo/lumo.h"
#include "pnmtolumo.h"
#include "programs/environment.h"
#include "programs/main.h"

namespace {

const char notice[] = "Copyright (c) 2026 The lumotopnm developers. Free software, no warranty.";

// The usage text: on standard error with status 1 after a usage error, on
// standard output with status 0 for --help.
[[noreturn]] void usage(FILE *to = stderr, int status = 1)
{
  // The text is a printf format whose one %s takes notice, so a percent sign added to it must be
  // doubled.
  fprintf(to,
          "PNMTOLUMO -- Lumo compression utility\n"
          "%s\n"
          "Usage: pnmtolumo [options] <pnmfile> [<lumofile>]\n"
          "       pnmtolumo [options] -mask <pbmfile> -background <pnmfile> [<lumofile>]\n"
          "\n"
          "A PBM file becomes a bilevel page. A PGM or PPM file becomes a compound\n"
          "page (text in a mask, foreground colors, background) when it holds text or\n"
          "line art, else a photo page; -compound or -photo decides instead. With\n"
          "-mask the page is compound with that mask.\n"
          "\n"
          "Options:\n"
          "  --help              Prints this text and exits.\n"
          "  --version           Prints the version and exits.\n"
          "  -v                  Prints what was made and why: chunks, sizes, shapes, time.\n"
          "  -compound           Makes a compound page of a PGM or PPM file.\n"
          "  -photo              Makes a photo page of a PGM or PPM file.\n"
          "  -quality Q          Quality of scanned pages, 1..100 (compound default 90; 0:\n"
          "                      the default).\n"
          "  -dpi N              Resolution in dots per inch (25..6000, default 300).\n"
          "  -gamma G            Gamma of the page's colors (0.4..4.9, default 2.2).\n"
          "  -refine             Codes shapes close to earlier ones as refinements (default).\n"
          "  -norefine           Codes every new shape from scratch.\n"
          "  -slices A,B,...     Cumulative slice counts of the IW44 chunks (default 74,89,99).\n"
          "  -bytes A,B,...      Cumulative byte counts of the IW44 chunks.\n"
          "  -decibel A,B,...    Quality of the IW44 chunks in decibels (16..60).\n"
          "  -chroma MODE        Color detail: none, half, normal (default) or full.\n"
          "  -iw44               Makes a stand-alone IW44 file (FORM:PM44 or FORM:BM44).\n"
          "  -anno FILE          Stores the text of FILE as the page annotation.\n"
          "  -mask FILE          Compound page: the mask, a PBM file of the page size.\n"
          "  -background FILE    Compound page: the background (default: <pnmfile>).\n"
          "  -foreground FILE    Compound page: the image that gives the foreground colors.\n"
          "  -fgcolor RRGGBB     Compound page: one foreground color, in hexadecimal.\n"
          "  -bgreduce N         Compound page: reduction of the background, 1..12 (default 3;\n"
          "                      a scan's background keeps about 150 dpi).\n"
          "  -fgreduce N         Compound page: reduction of the colors, 1..12 (default 12).\n"
          "\n"
          "If <lumofile> is a single dash or omitted, the result is sent to the\n"
          "standard output.  If <pnmfile> is a single dash or omitted, the image\n"
          "is read from the standard input.\n"
          "\n",
          notice);
  // exit does not unwind the stack, so the locals of run are not destroyed. run gets here only
  // while reading its arguments, before an input is read or the output is written.
  exit(status);
}

// Unlike usage, this throws, so a bad value is reported like a failure to read or encode. Being
// noreturn, it lets the parsers go on after a failed test without a return of their own.
[[noreturn]] void illegal(const char *option)
{
  G_THROWF("Illegal argument for option '%s'", option);
}

long parse_long(const char *arg, const SettingBounds &bounds, const char *option)
{
  // strtol sets errno on overflow but does not clear it on success, hence the reset. An empty
  // argument leaves end at arg, and trailing text as in "300x" leaves *end nonzero; both are
  // refused.
  char *end;
  errno = 0;
  const long v = strtol(arg, &end, 10);
  if (end == arg || *end || errno == ERANGE || !bounds.admits((double)v))
    illegal(option);
  return v;
}

// Checks only that the whole argument is a finite number; the caller must check the range. strtod
// itself accepts "inf" and "nan", which isfinite turns away.
double parse_double(const char *arg, const char *option)
{
  char *end;
  errno = 0;
  const double v = strtod(arg, &end);
  if (end == arg || *end || errno == ERANGE || !std::isfinite(v))
    illegal(option);
  return v;
}

// "A,B,C": increasing values, one per chunk.
std::vector<double> parse_list(const char *arg, const SettingBounds &bounds, bool integers,
                               const char *option)
{
  // For "74,89,99" the commas are found at 2 and 5, giving the items "74", "89" and "99". An empty
  // item, as in "74,,99" or after a trailing comma, reaches the number parser as an empty string
  // and is refused there.
  std::vector<double> values;
  std::string text = arg;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    const std::string item = text.substr(pos, comma == std::string::npos ? comma : comma - pos);
    const double v = integers ? (double)parse_long(item.c_str(), bounds, option)
                              : parse_double(item.c_str(), option);
    // The range test matters for decimal lists, since parse_double makes none. Equal neighbours
    // are refused too: "74,74" fails.
    if (!bounds.admits(v) || (!values.empty() && v <= values.back()))
      illegal(option);
    values.push_back(v);
    if (values.size() > (size_t)encoder_bounds::chunks)
      G_THROWF("Option '%s' takes at most %d values, one per chunk", option, encoder_bounds::chunks);
    if (comma == std::string::npos)
      break;
    pos = comma + 1;
  }
  return values;
}

GColor parse_color(const char *arg, const char *option)
{
  // A leading # is optional. The length and digit tests come before strtoul because it would also
  // take a sign, a 0x prefix or fewer digits. "FF8000" gives red 255, green 128 and blue 0, each
  // cast keeping the low eight bits.
  if (arg[0] == '#')
    arg++;
  if (strlen(arg) != 6 || strspn(arg, "0123456789abcdefABCDEF") != 6)
    illegal(option);
  const unsigned long v = strtoul(arg, 0, 16);
  GColor c;
  c.r = (unsigned char)(v >> 16);
  c.g = (unsigned char)(v >> 8);
  c.b = (unsigned char)v;
  return c;
}

void report(const char *in, const char *out, const std::string &kind,
            const std::vector<ChunkNote> &notes, long total, unsigned long ms)
{
  // The kind, then the reasons for it, one a line.
  const size_t nl = kind.find('\n');
  // The report goes to standard error, as standard output may be carrying the file made. Without a
  // newline in kind, nl is npos: substr then takes the whole string and the loop below does not
  // run.
  fprintf(stderr, "PNMTOLUMO: %s from %s\n", kind.substr(0, nl).c_str(),
          strcmp(in, "-") ? in : "standard input");
  for (size_t pos = nl; pos != std::string::npos;) {
    // pos stands on the newline before the line to print. With "a\nb\nc" it is 1, then 3. On the
    // last line next is npos, and the huge count is cut off at the end of the string.
    const size_t next = kind.find('\n', pos + 1);
    fprintf(stderr, "  %s\n", kind.substr(pos + 1, next - pos - 1).c_str());
    pos = next;
  }
  for (const ChunkNote &n : notes)
    fprintf(stderr, "  %-4s %9ld bytes  %s\n", n.id.c_str(), n.size, n.what.c_str());
  fprintf(stderr, "  file %9ld bytes to %s, made in %lu ms\n", total,
          strcmp(out, "-") ? out : "standard output", ms);
}

// Works in stages: options, checks on their combinations, file names, encoding into memory,
// writing. argc and argv are moved along as arguments are used up, so argv[1] is the next one to
// look at.
void run(int argc, char **argv)
{
  ThreadPool::Threads threads(threads_from_environment());
  Options o;
  PageEncoderOptions &e = o.enc;
  namespace b = encoder_bounds;
  // Steps onto the option's value; the step at the end of the loop then passes it. The value may
  // itself start with a dash.
  auto value = [&](const char *option) -> const char * {
    if (argc <= 2)
      G_THROWF("No argument for option '%s'", option);
    argc--, argv++;
    return argv[1];
  };
  // A lone dash is a file name, not an option, so it ends the loop, as does the first argument
  // without a dash. Options must therefore come before the file names.
  while (argc > 1 && argv[1][0] == '-' && argv[1][1]) {
    // Kept because value moves argv, while messages must still name the option.
    const char *opt = argv[1];
    if (!strcmp(opt, "--help")) {
      usage(stdout, 0);
    } else if (!strcmp(opt, "--version")) {
      printf("pnmtolumo %s\n", lumo_version());
      exit(0);
    } else if (!strcmp(opt, "-v")) {
      o.verbose = true;
    } else if (!strcmp(opt, "-dpi")) {
      e.dpi = (int)parse_long(value(opt), b::dpi, opt);
    } else if (!strcmp(opt, "-gamma")) {
      e.gamma = parse_double(value(opt), opt);
      if (!b::gamma.admits(e.gamma))
        illegal(opt);
    } else if (!strcmp(opt, "-refine")) {
      e.refine = true;
    } else if (!strcmp(opt, "-norefine")) {
      e.refine = false;
    } else if (!strcmp(opt, "-slices")) {
      // Emptied first, so that the list replaces the default or an earlier -slices instead of
      // adding to it.
      e.slices.clear();
      for (double v : parse_list(value(opt), b::slices, true, opt))
        e.slices.push_back((int)v);
    } else if (!strcmp(opt, "-bytes")) {
      e.bytes.clear();
      for (double v : parse_list(value(opt), b::bytes, true, opt))
        e.bytes.push_back((int)v);
    } else if (!strcmp(opt, "-decibel")) {
      e.decibels = parse_list(value(opt), b::decibels, false, opt);
    } else if (!strcmp(opt, "-chroma")) {
      const char *m = value(opt);
      if (!strcmp(m, "none"))
        e.chroma = 0;
      else if (!strcmp(m, "half"))
        e.chroma = 1;
      else if (!strcmp(m, "normal"))
        e.chroma = 2;
      else if (!strcmp(m, "full"))
        e.chroma = 3;
      else
        illegal(opt);
    } else if (!strcmp(opt, "-compound")) {
      o.page = 'c';
    } else if (!strcmp(opt, "-photo")) {
      o.page = 'p';
    } else if (!strcmp(opt, "-quality")) {
      // 0: the encoder's own settings, as in the C API.
      const long q = parse_long(value(opt), {0, b::quality.hi, false}, opt);
      // A 0 also undoes an earlier -quality: after "-quality 75 -quality 0" the flag is false and
      // the default number is back.
      e.quality_given = q != 0;
      e.quality = q ? (int)q : PageEncoderOptions().quality;
    } else if (!strcmp(opt, "-iw44")) {
      o.iw44 = true;
    } else if (!strcmp(opt, "-anno")) {
      o.anno = value(opt);
    } else if (!strcmp(opt, "-mask")) {
      o.mask = value(opt);
    } else if (!strcmp(opt, "-background")) {
      o.background = value(opt);
    } else if (!strcmp(opt, "-foreground")) {
      o.foreground = value(opt);
    } else if (!strcmp(opt, "-fgcolor")) {
      e.fgcolor = parse_color(value(opt), opt);
      e.fgcolor_given = true;
    } else if (!strcmp(opt, "-bgreduce")) {
      e.bgreduce = (int)parse_long(value(opt), b::reduction, opt);
      e.bgreduce_given = true;
    } else if (!strcmp(opt, "-fgreduce")) {
      e.fgreduce = (int)parse_long(value(opt), b::reduction, opt);
      e.fgreduce_given = true;
    } else {
      usage();
    }
    argc--, argv++;
  }
  const bool compound = !o.mask.empty();
  // The combinations are checked after the loop, so the order of the options does not matter.
  // Without a mask, encode_file never reads these images.
  if (!compound && (!o.background.empty() || !o.foreground.empty() || e.fgcolor_given))
    G_THROW("Options '-background', '-foreground' and '-fgcolor' need '-mask'");
  // encode_file tests the mask first, then iw44, and looks at page only when neither is set, so
  // without these checks an option would be dropped silently.
  if (o.page && (compound || o.iw44))
    G_THROW("Options '-compound' and '-photo' exclude '-mask' and '-iw44'");
  if (compound && o.iw44)
    G_THROW("Options '-iw44' and '-mask' exclude each other");
  if (e.fgcolor_given && !o.foreground.empty())
    G_THROW("Options '-foreground' and '-fgcolor' exclude each other");
  // With -background every input is named by an option: the only name left
  // is the output.
  const int inputs = compound && !o.background.empty() ? 0 : 1;
  // Allows the inputs plus one output: two names normally, one when -mask and -background are both
  // given.
  if (argc - 1 > inputs + 1)
    usage();
  const char *in = "-", *out = "-";
  if (inputs && argc > 1)
    in = argv[1];
  // The output follows the input if there is one: argv[2] normally, argv[1] when inputs is 0.
  if (argc > 1 + inputs)
    out = argv[1 + inputs];

  const unsigned long start = GOS::ticks();
  // The whole file is built in memory, so a failure to read or encode is thrown before the output
  // is touched.
  MemoryByteStream result;
  std::vector<ChunkNote> notes;
  std::string kind;
  encode_file(inputs ? in : o.background.c_str(), result, o, notes, kind);
  const unsigned long ms = GOS::ticks() - start;
  // The rewind is inside the callback, so the copy starts at the first byte whenever it is called.
  GOS::write_file(out, [&](ByteStream &file) {
    result.seek(0);
    file.copy_from(result);
  });
  if (o.verbose)
    report(inputs ? in : o.background.c_str(), out, kind, notes, result.size(), ms);
}

} // namespace

int main(int argc, char **argv)
{
  return program_main("Exception while executing PNMTOLUMO", run, argc, argv);
}
