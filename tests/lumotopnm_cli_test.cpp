// The command line of lumotopnm: usage text, option errors and their
// three-line reports, file-name handling, whole outputs under concurrent
// writers (of both programs), and geometry parsing.
#include "lumotopnm/lumotopnm.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/GException.h"
#include "lumo/lumo.h"

namespace {

// The exit status is -1 when there is none to report; err holds the whole standard error text,
// line ends included.
struct Outcome {
  int status;
  std::string err;
};

std::string program() { return std::string(LUMO_BINARY_DIR) + "/lumotopnm"; }

// Makes one shell word of any string. Inside single quotes the shell treats nothing but the
// closing quote as special, so a quote in the text closes the word, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string &s)
{
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs lumotopnm through the shell and waits for its end. Standard input defaults to /dev/null, so
// a case without an input file meets end of file at once instead of waiting on a terminal.
Outcome run(const std::vector<std::string> &args, const std::string &input = "/dev/null")
{
  // ctest runs the cases as parallel processes: one file per process.
  std::string errfile =
      testing::TempDir() + "lumotopnm_cli_err." + std::to_string(getpid()) + ".txt";
  std::string cmd = quote(program());
  for (const std::string &a : args)
    cmd += " " + quote(a);
  // The image goes to /dev/null, since the callers judge the status and the error text alone.
  cmd += " < " + quote(input) + " > /dev/null 2> " + quote(errfile);
  int rc = system(cmd.c_str());
  std::ifstream in(errfile);
  std::stringstream ss;
  ss << in.rdbuf();
  in.close();
  unlink(errfile.c_str());
  // The -1 stands for a shell ended by a signal; it cannot be mistaken for a real status, which
  // lies in 0 to 255.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ss.str()};
}

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

const char usage_head[] = "LUMOTOPNM -- Lumo decompression utility\n";
// This is compared byte for byte, so a change to the program's usage text, even in its spacing,
// has to be made here too.
const char usage_tail[] =
    "Usage: lumotopnm [options] [<lumofile> [<pnmfile>]]\n"
    "\n"
    "Options:\n"
    "  -v                  Prints various informational messages.\n"
    "  -scale N            Selects display scale (default: 100%).\n"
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
    "\n";

// The error text must start with usage_head, then hold one line whose content is free, then end
// with exactly usage_tail.
bool is_usage(const std::string &err)
{
  // The array size counts the terminating zero, so one is taken off to start the search right
  // behind the heading. For a text shorter than that, find gives npos and the result is false.
  size_t nl = err.find('\n', sizeof(usage_head) - 1);
  return err.rfind(usage_head, 0) == 0 && nl != std::string::npos &&
         err.substr(nl + 1) == usage_tail;
}

TEST(LumotopnmCli, UsageErrors)
{
  // The numeric cases cover zero, trailing text, a number too long for 64 bits, and 2147483648,
  // one more than a 32-bit int holds. The last two show that a third file name is refused whether
  // or not an option comes first.
  const std::vector<std::vector<std::string>> cases = {
      {"-0"}, {"-x"}, {"-foo"}, {"-3x"}, {"-99999999999999999999"}, {"-2147483648"},
      {"a", "b", "c"}, {"-v", "a", "b", "c"},
  };
  for (const auto &args : cases) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(is_usage(r.err)) << args[0] << "\n" << r.err;
  }
}

// The file f need not exist: an option error is expected before any attempt to open the input.
TEST(LumotopnmCli, OptionErrorsAreReported)
{
  // The cases show that -scale, -size and -N share one scaling setting, and the three rendering
  // modes another, so two different options of a group clash as well. For "-scale 100 -scale" the
  // missing argument is reported, not the duplicate.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"-scale"}, "No argument for option '-scale'"},
      {{"-size"}, "No argument for option '-size'"},
      {{"-segment"}, "No argument for option '-segment'"},
      {{"-scale", "100", "-size", "10x10", "f"}, "Duplicate scaling specification"},
      {{"-2", "-scale", "100", "f"}, "Duplicate scaling specification"},
      {{"-3", "-4", "f"}, "Duplicate scaling specification"},
      {{"-size", "10x10", "-5", "f"}, "Duplicate scaling specification"},
      {{"-scale", "100", "-scale"}, "No argument for option '-scale'"},
      {{"-black", "-black", "f"}, "Duplicate rendering mode specification"},
      {{"-foreground", "-background", "f"}, "Duplicate rendering mode specification"},
      {{"-segment", "1x1", "-segment", "2x2", "f"}, "Duplicate segment specification"},
      {{"-scale", "50%x", "f"}, "Illegal argument for option '-scale'"},
      {{"-scale", "abc", "f"}, "Illegal argument for option '-scale'"},
      {{"-size", "640x480+1+0", "f"}, "Illegal size specification"},
      {{"-size", "640X480", "f"}, "Syntax error in geometry specification"},
      {{"-segment", "0x10", "f"}, "Syntax error in geometry specification"},
  };
  for (const Case &c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    // The first line must equal the message, so text added behind it fails the test too.
    EXPECT_EQ(first_line(r.err), std::string("*** ") + c.message) << r.err;
    // Three lines: message, location with the top-level text, function.
    std::istringstream lines(r.err);
    std::string l1, l2, l3, extra;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    // The location between the parentheses is left unchecked, so moving code in the sources does
    // not break this test.
    EXPECT_EQ(l2.rfind("*** (", 0), 0u) << r.err;
    EXPECT_NE(l2.find(") Exception while executing LUMOTOPNM"), std::string::npos) << r.err;
    EXPECT_EQ(l3.rfind("*** ", 0), 0u) << r.err;
    // Reading a fourth line has to fail. The line end behind the third line does not count as
    // another line, but an extra empty line would.
    EXPECT_FALSE(std::getline(lines, extra)) << r.err;
  }
}

TEST(LumotopnmCli, MissingInputNamesTheFile)
{
  // The second name has a component of 10000 characters, far over the 255 that Linux file systems
  // commonly allow, so opening it gives ENAMETOOLONG rather than ENOENT.
  struct Case {
    std::string name;
    int error;
  } cases[] = {{"/nonexistent/page.lumo", ENOENT},
               {"/nonexistent/" + std::string(10000, 'n'), ENAMETOOLONG}};
  for (const Case &c : cases) {
    Outcome r = run({c.name});
    // Comparing inside EXPECT_TRUE and cutting the text to 200 characters keeps a failure from
    // printing the long name in full.
    EXPECT_EQ(r.status, 1);
    // The whole name is printed, however long.
    EXPECT_TRUE(first_line(r.err) == "*** Cannot open '" + c.name + "': " + strerror(c.error))
        << r.err.substr(0, 200);
  }
}

// In "-scale -5 -scale 100" the -5 is the argument of -scale, not a subsampling factor, and no
// duplicate may be reported for the second -scale. Repeating -v is accepted, and so is an option
// after a file name.
TEST(LumotopnmCli, OptionsThatAreAcceptedReachTheConversion)
{
  // These parse; the conversion then fails on the empty input, not on an option.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-"}, {"-", "-"}, {"-scale", "50%"}, {"-scale", "-5", "-scale", "100"},
      {"-size", "640x480+0+0"}, {"-segment", "100x100-20+30"}, {"-1"}, {"-12"},
      {"-v", "-v", "-black"}, {"-", "-v"},
  };
  for (const auto &args : cases) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(is_usage(r.err)) << r.err;
    // The exact failure is left open; these three words come from the option, duplicate and
    // geometry reports, so finding one means that parsing had stopped the program.
    EXPECT_EQ(r.err.find("option"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Duplicate"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("geometry"), std::string::npos) << r.err;
  }
}

// A file that cannot be opened reads as an empty string, with no error. The concurrent test relies
// on this: a moment without the file shows up as a read that matches neither result.
std::string read_all(const std::string &name)
{
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Programs started together, writing one name, while the name is read: every
// read and the file left are one whole result, and no temporary file stays.
TEST(Programs, ConcurrentWritersLeaveOneWholeResult)
{
  const std::string samples = std::string(LUMO_TEST_DATA) + "/../../samples/";
  const std::string dir = testing::TempDir() + "concurrent_" + std::to_string(getpid()) + "/";
  ASSERT_EQ(system(("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir)).c_str()), 0);
  const std::string lumotopnm = quote(program());
  const std::string pnmtolumo = quote(std::string(LUMO_BINARY_DIR) + "/pnmtolumo");
  // Two different results of each program, made one at a time first.
  const std::string commands[2][2] = {
      {lumotopnm + " -1 " + quote(samples + "compound.lumo"),
       lumotopnm + " -1 -black " + quote(samples + "compound.lumo")},
      {pnmtolumo + " -slices 90,100 " + quote(dir + "page.ppm"),
       pnmtolumo + " " + quote(dir + "page.pbm")}};
  // Both pages must be in place before the loop, because the pnmtolumo commands read them as
  // input.
  ASSERT_EQ(system((lumotopnm + " -1 " + quote(samples + "compound.lumo") + " " +
                    quote(dir + "page.ppm")).c_str()), 0);
  ASSERT_EQ(system((lumotopnm + " -1 " + quote(samples + "bilevel.lumo") + " " +
                    quote(dir + "page.pbm")).c_str()), 0);
  // Index 0 is lumotopnm and 1 is pnmtolumo; both go through the same steps in a fresh out folder.
  for (int p = 0; p < 2; p++) {
    std::string want[2];
    for (int i = 0; i < 2; i++) {
      const std::string ref = dir + "ref" + std::to_string(i);
      ASSERT_EQ(system((commands[p][i] + " " + quote(ref)).c_str()), 0);
      want[i] = read_all(ref);
      unlink(ref.c_str());
    }
    // With equal results a file mixed from the two could not be told from a whole one.
    ASSERT_NE(want[0], want[1]);
    ASSERT_EQ(system(("rm -rf " + quote(dir + "out") + " && mkdir " + quote(dir + "out")).c_str()), 0);
    const std::string out = dir + "out/result";
    // A whole result is there before the first writer starts, so the reader has no excuse for
    // finding nothing. The temporary stream is closed at the end of this statement.
    std::ofstream(out, std::ios::binary) << want[1];
    std::string cmd;
    // Four rounds of six background processes make 24 runs for a program. k % 2 alternates the two
    // commands, and wait holds back the next round until the six have ended.
    for (int round = 0; round < 4; round++) {
      cmd += "(";
      for (int k = 0; k < 6; k++)
        cmd += commands[p][k % 2] + " " + quote(out) + " & ";
      cmd += "wait); ";
    }
    // The flag is atomic because two threads use it. The plain status needs no such care: it is
    // read after join, when the writing thread has ended.
    std::atomic<bool> done(false);
    int status = -1;
    std::thread writers([&] {
      status = system(cmd.c_str());
      done = true;
    });
    int reads = 0, torn = 0;
    while (!done) {
      const std::string got = read_all(out);
      reads++;
      // The comparison yields 0 or 1, so torn counts the reads that equal neither whole result.
      torn += got != want[0] && got != want[1];
    }
    writers.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(torn, 0) << "program " << p << ": " << torn << " of " << reads << " reads saw part of a file";
    const std::string got = read_all(out);
    EXPECT_TRUE(got == want[0] || got == want[1]) << "program " << p;
    // With -A, ls also lists names that start with a dot, so a hidden temporary file would spoil
    // the comparison with the single name.
    EXPECT_EQ(system(("test \"$(ls -A " + quote(dir + "out") + ")\" = result").c_str()), 0);
  }
  EXPECT_EQ(system(("rm -rf " + quote(dir)).c_str()), 0);
}

// A signal while lumotopnm writes a large page ends it as the signal would,
// and neither a temporary file nor a part of the page is left.
TEST(Programs, SignalsWhileWritingLeaveTheOldFileAlone)
{
  const std::string page = std::string(LUMO_TEST_DATA) + "/../../samples/compound.lumo";
  const std::string dir = testing::TempDir() + "signals_" + std::to_string(getpid()) + "/";
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    ASSERT_EQ(system(("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir)).c_str()), 0);
    const std::string out = dir + "result";
    std::ofstream(out) << "old";
    const std::string prog = program(); // not in the child, which may not allocate
    const pid_t pid = fork();
    if (pid == 0) {
      // The default action of SIGQUIT writes a core file; a limit of zero, which survives exec,
      // prevents that.
      const struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      // Without a shell in between, pid is the program itself, so the signal and the wait status
      // are its own. The page has 46.8 million pixels, about 140 MB at three bytes each, which
      // leaves time to catch it writing.
      execl(prog.c_str(), prog.c_str(), "-size", "6000x7800", page.c_str(), out.c_str(),
            (char *)nullptr);
      // Reached when execl fails. Unlike exit, _exit does not flush the output buffers copied from
      // the parent or run its exit handlers.
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Until the program holds a file of the folder open for writing.
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    bool writing = false;
    // At a millisecond or more per try, the loop gives up after some 20 seconds. A program that
    // ends early, or a system without /proc, leaves writing false.
    for (int tries = 0; tries < 20000 && !writing; tries++) {
      DIR *d = opendir(fds.c_str());
      while (struct dirent *e = d ? readdir(d) : nullptr) {
        char link[4096];
        // readlink adds no terminating zero, so the string is built from the returned length; a
        // descriptor closed meanwhile gives -1 and is passed over. The links show resolved paths,
        // so dir must be absolute and free of symbolic links to match.
        const ssize_t n = readlink((fds + e->d_name).c_str(), link, sizeof link - 1);
        writing = writing || (n > 0 && std::string(link, (size_t)n).compare(0, dir.size(), dir) == 0);
      }
      if (d)
        closedir(d);
      if (!writing)
        usleep(1000);
    }
    // This must not end the test at once: the child still has to be signalled and reaped below.
    EXPECT_TRUE(writing) << "signal " << sig;
    // Until waitpid collects it, even a child that has already ended keeps its pid, so the signal
    // cannot hit another process.
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Leaving with an exit status, even 128 plus the signal number, is not enough. If the program
    // catches the signal to clean up, it must still end by that signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": status " << status;
    EXPECT_EQ(read_all(out), "old") << "signal " << sig;
    EXPECT_EQ(system(("test \"$(ls -A " + quote(dir) + ")\" = result").c_str()), 0)
        << "signal " << sig;
  }
  EXPECT_EQ(system(("rm -rf " + quote(dir)).c_str()), 0);
}

// pnmtolumo --help writes its usage on standard output and succeeds;
// --version names the library's version.
TEST(Programs, PnmtolumoHelpAndVersion)
{
  const std::string pnmtolumo = quote(std::string(LUMO_BINARY_DIR) + "/pnmtolumo");
  const std::string out = testing::TempDir() + "pnmtolumo_help_" + std::to_string(getpid());
  ASSERT_EQ(system((pnmtolumo + " --help > " + quote(out) + " 2> " + quote(out + ".err")).c_str()), 0);
  const std::string help = read_all(out);
  EXPECT_EQ(help.rfind("PNMTOLUMO -- Lumo compression utility\n", 0), 0u) << help;
  EXPECT_NE(help.find("Usage: pnmtolumo [options] <pnmfile> [<lumofile>]\n"), std::string::npos);
  EXPECT_NE(help.find("  --version"), std::string::npos);
  EXPECT_EQ(read_all(out + ".err"), "");
  ASSERT_EQ(system((pnmtolumo + " --version > " + quote(out) + " 2> " + quote(out + ".err")).c_str()), 0);
  EXPECT_EQ(read_all(out), std::string("pnmtolumo ") + lumo_version() + "\n");
  EXPECT_EQ(read_all(out + ".err"), "");
  // A usage error still goes to standard error with status 1.
  EXPECT_NE(system((pnmtolumo + " -nosuchoption > " + quote(out) + " 2> " + quote(out + ".err")).c_str()), 0);
  EXPECT_EQ(read_all(out), "");
  // The error text must begin with the same usage as --help; more may follow it.
  EXPECT_EQ(read_all(out + ".err").substr(0, help.size()), help);
  unlink(out.c_str());
  unlink((out + ".err").c_str());
}

// The three-line reports the README shows are what the programs print for
// the same command in a folder holding the files named (a text file for
// notes.txt, nothing for a missing one).
TEST(Readme, ExampleReportsAreWhatTheProgramsPrint)
{
  std::istringstream readme(read_all(std::string(LUMO_TEST_DATA) + "/../../README.md"));
  std::vector<std::vector<std::string>> reports;
  std::string line;
  bool in_report = false;
  // Neighbouring lines indented by four spaces and starting with "*** " form one report; any other
  // line ends it. The indentation is cut off before storing.
  while (std::getline(readme, line)) {
    const bool report = line.rfind("    *** ", 0) == 0;
    if (report && !in_report)
      reports.emplace_back();
    if (report)
      reports.back().push_back(line.substr(4));
    in_report = report;
  }
  // Without this, a change of the README's layout could leave no reports to check and the test
  // would still pass.
  ASSERT_GE(reports.size(), 2u);
  const std::string dir = testing::TempDir() + "readme_" + std::to_string(getpid()) + "/";
  ASSERT_EQ(system(("rm -rf " + quote(dir) + " && mkdir -p " + quote(dir)).c_str()), 0);
  for (const std::vector<std::string> &r : reports) {
    ASSERT_EQ(r.size(), 3u) << r[0];
    const size_t at = r[1].find("Exception while executing ");
    ASSERT_NE(at, std::string::npos) << r[1];
    // The searched text is 26 characters long, so the rest of the line is the program's name in
    // capitals; in lower case, LUMOTOPNM becomes the file name lumotopnm.
    std::string program = r[1].substr(at + 26);
    for (char &c : program)
      c = (char)tolower(c);
    // The input name stands between the first two quotes of the message: "Cannot open 'a.lumo'"
    // gives a.lumo.
    const size_t q = r[0].find('\'');
    const std::string name = r[0].substr(q + 1, r[0].find('\'', q + 1) - q - 1);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".txt")
      std::ofstream(dir + name) << "some notes\n";
    // The command runs inside the folder, so the program receives, and prints, the bare name as
    // the README shows it.
    const std::string cmd = "cd " + quote(dir) + " && " +
                            quote(std::string(LUMO_BINARY_DIR) + "/" + program) + " " +
                            quote(name) + " out 2> report.txt";
    EXPECT_NE(system(cmd.c_str()), 0) << cmd;
    // The function is named as g++ spells it; clang writes "(anonymous
    // namespace)" and "char *".
    std::string got = read_all(dir + "report.txt");
    // Each replacement makes the text shorter, so the inner loop comes to an end.
    for (const auto &spelling : {std::make_pair(std::string("(anonymous namespace)"), std::string("{anonymous}")),
                                 std::make_pair(std::string(" *"), std::string("*"))})
      for (size_t p; (p = got.find(spelling.first)) != std::string::npos;)
        got.replace(p, spelling.first.size(), spelling.second);
    EXPECT_EQ(got, r[0] + "\n" + r[1] + "\n" + r[2] + "\n") << cmd;
  }
  EXPECT_EQ(system(("rm -rf " + quote(dir)).c_str()), 0);
}

// geometry takes a writable string, hence the copy. The rectangle starts with values that no case
// expects as a whole, so a result left unset is noticed.
GRect parse(const char *text)
{
  std::string copy(text);
  GRect r(7, 7, 7, 7);
  geometry(&copy[0], r);
  return r;
}

TEST(Geometry, Parses)
{
  // The far edges are offset plus size: 100x100-20+30 gives xmax -20 + 100 = 80 and ymax 30 + 100
  // = 130. A missing offset counts as 0. In " 10x +20" the signed number is the height, not an
  // offset, and blanks before a number are skipped.
  struct Case {
    const char *text;
    int xmin, ymin, xmax, ymax;
  } cases[] = {
      {"640x480", 0, 0, 640, 480},       {"640x480+0+0", 0, 0, 640, 480},
      {"100x100-20+30", -20, 30, 80, 130}, {"100x100+5", 5, 0, 105, 100},
      {" 10x +20", 0, 0, 10, 20},        {"10x20-3-4", -3, -4, 7, 16},
  };
  for (const Case &c : cases) {
    GRect r = parse(c.text);
    EXPECT_EQ(r.xmin, c.xmin) << c.text;
    EXPECT_EQ(r.ymin, c.ymin) << c.text;
    EXPECT_EQ(r.xmax, c.xmax) << c.text;
    EXPECT_EQ(r.ymax, c.ymax) << c.text;
  }
}

TEST(Geometry, SyntaxErrors)
{
  // Zero and negative sizes, unfinished offsets and trailing text, even one blank, are refused. So
  // are numbers beyond int and far edges beyond it: 2147483640 + 10 is 3 over the largest 32-bit
  // int, although the offset itself fits.
  const char *cases[] = {"",         "x10",        "10",        "10X10",     "0x10",
                         "10x0",     "-5x10",      "10x10+",    "10x10+5+",  "10x10+5+6+",
                         "10x10*5",  "10x10+5x",   "10x10+5+6 ", "3000000000x10",
                         "10x10+2147483647", "10x10+1+2147483640"};
  for (const char *text : cases) {
    try {
      parse(text);
      // Reached when parse returns without throwing, which means the text was wrongly accepted.
      ADD_FAILURE() << text;
    } catch (GException &exc) {
      EXPECT_STREQ(exc.get_message(), "Syntax error in geometry specification") << text;
    }
  }
}

} // namespace
