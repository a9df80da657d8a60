// Mutated pages through the converter: every truncation of each fixture
// page and seeded random byte changes, under several option sets, end in a
// well-formed image or in a reported failure that leaves no output file;
// the kept crash inputs go through the built program the same way.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/GException.h"
#include "core/GRect.h"
#include "fuzz/conversion_check.h"
#include "lumotopnm.h"

// The converter's settings, which its main() defines.
double opt_scale = -1.0;
// In the options whose default is -1, that value means "not given". The tests call convert() in
// this process, so settings reach it through these globals instead of a command line.
int opt_size_given = -1;
int opt_subsample = -1;
int opt_segment_given = -1;
int opt_verbose = 0;
int opt_mode = 0;
GRect full_rect;
GRect segment_rect;

namespace {

using namespace conversion_check;

const std::string corpus = std::string(LUMO_TEST_DATA) + "/../fuzz/corpus/convert/";
const std::string crashers = std::string(LUMO_TEST_DATA) + "/crashers/convert/";
const std::string program = std::string(LUMO_BINARY_DIR) + "/lumotopnm";

// One choice of options in two forms: args goes to the built program, the other fields go through
// apply() into the globals. Both forms must describe the same options, or the in-process tests and
// the program tests cover different things.
struct OptionSet {
  std::vector<std::string> args;
  int subsample;
  // A size_w of 0 means no size was asked for; apply() looks at the width alone.
  int size_w, size_h;
  GRect segment;
  int mode;
};

// The first entry must stay free of options, because SampledTruncationsAndChanges takes
// option_sets[0] for the intact page that has to convert.
const std::vector<OptionSet> option_sets = {
    {{}, -1, 0, 0, GRect(), 0},
    {{"-3"}, 3, 0, 0, GRect(), 0},
    {{"-size", "101x77", "-foreground"}, -1, 101, 77, GRect(), 'f'},
    {{"-segment", "40x30+10+5", "-background"}, -1, 0, 0, GRect(10, 5, 50, 35), 'b'},
    {{"-2", "-black"}, 2, 0, 0, GRect(), 's'},
};

void apply(const OptionSet &o)
{
  // Everything goes back to its default first, since the globals outlive a conversion and a size
  // or segment from the previous set would otherwise carry over.
  opt_scale = -1.0;
  opt_size_given = opt_subsample = opt_segment_given = -1;
  opt_verbose = 0;
  opt_mode = o.mode;
  full_rect = segment_rect = GRect();
  if (o.subsample > 0)
    opt_subsample = o.subsample;
  if (o.size_w > 0) {
    opt_size_given = 1;
    full_rect = GRect(0, 0, o.size_w, o.size_h);
  }
  if (!o.segment.is_empty()) {
    opt_segment_given = 1;
    segment_rect = o.segment;
  }
}

// Standard error goes nowhere while it lives (the converter warns about
// every malformed page).
class QuietStderr {
public:
  QuietStderr() : saved(dup(2))
  {
    // Flushed before the switch so that text already buffered still reaches the real standard
    // error; the destructor flushes before switching back so that muted text doesn't.
    fflush(stderr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr()
  {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }

private:
  int saved;
};

// A malformed image counts under both images and problems, so problems is not a third outcome
// beside images and failures.
struct Tally {
  int conversions = 0;
  int images = 0;
  int failures = 0;
  int problems = 0;
};

// One conversion in process; a problem is reported with what was converted.
void convert_once(const std::string &data, const OptionSet &o, const std::string &what, Tally &tally)
{
  const std::string dir = testing::TempDir();
  // The process id keeps test processes that run at the same time from overwriting each other's
  // files.
  const std::string in = dir + "mutation_in." + std::to_string(getpid());
  const std::string out = dir + "mutation_out." + std::to_string(getpid()) + ".pnm";
  write_file(in, data);
  // A file left from an earlier run would look like output of this conversion, and a proper
  // failure would then be reported as a problem.
  remove(out.c_str());
  apply(o);
  tally.conversions++;
  std::string problem;
  try {
    convert(in.c_str(), out.c_str());
    tally.images++;
    problem = pnm_problem(read_file(out));
  } catch (const GException &exc) {
    tally.failures++;
    if (exists(out))
      problem = std::string("output file left after \"") + exc.get_message() + "\"";
  }
  remove(out.c_str());
  remove(in.c_str());
  // Only the first ten problems are described, but the count goes on rising, and report() fails
  // the test on the total.
  if (!problem.empty() && ++tally.problems <= 10) {
    std::string args;
    for (const std::string &a : o.args)
      args += " " + a;
    ADD_FAILURE() << what << " with options '" << args << "': " << problem;
  }
}

void report(const char *name, const char *kind, int inputs, const Tally &tally)
{
  printf("%s: %d %s, %d conversions: %d images, %d reported failures\n", name, inputs, kind,
         tally.conversions, tally.images, tally.failures);
  testing::Test::RecordProperty("conversions", tally.conversions);
  EXPECT_EQ(tally.problems, 0);
}

std::string fixture(const std::string &name)
{
  // A fixture that can't be read fails the test without stopping it: the truncation loop then has
  // nothing to do, and mutate() returns empty data unchanged.
  std::string data = read_file(corpus + name);
  EXPECT_FALSE(data.empty()) << "missing fixture " << corpus + name;
  return data;
}

// Up to four changes: a random byte, a flipped bit, or an extreme value.
std::string mutate(const std::string &data, std::mt19937 &rng)
{
  std::string m = data;
  // Gives 1 to 4 changes. They may hit the same position or write the value already there, so a
  // mutant can equal its source; its length stays the same.
  const int changes = 1 + int(rng() % 4);
  for (int i = 0; i < changes && !m.empty(); i++) {
    const size_t pos = rng() % m.size();
    // Of ten kinds, 0 to 4 write a random byte, 5 to 7 flip one bit, 8 writes 0 and 9 writes 0xFF.
    const unsigned kind = rng() % 10;
    if (kind < 5)
      m[pos] = char(rng());
    else if (kind < 8)
      m[pos] = char(m[pos] ^ (1 << (rng() % 8)));
    else
      m[pos] = char(kind == 8 ? 0 : 0xFF);
  }
  return m;
}

const char *const fixtures[] = {"compound.lumo", "bilevel.lumo", "photo.lumo", "photo.pm44",
                                "gray.bm44"};

class Mutations : public testing::TestWithParam<const char *> {};

TEST_P(Mutations, EveryTruncation)
{
  const std::string data = fixture(GetParam());
  Tally tally;
  QuietStderr quiet;
  // Starts with the empty file and stops one byte short of the whole page. A page of 1000 bytes
  // makes 5000 conversions with five option sets.
  for (size_t n = 0; n < data.size(); n++)
    for (const OptionSet &o : option_sets)
      convert_once(data.substr(0, n), o, "first " + std::to_string(n) + " bytes", tally);
  report(GetParam(), "truncations", (int)data.size(), tally);
}

TEST_P(Mutations, RandomByteChanges)
{
  const std::string data = fixture(GetParam());
  // The fixed seed gives the same mutants on each run of an unchanged fixture. To recreate mutant
  // 17, the 17 before it must be drawn first, as they share one generator.
  std::mt19937 rng(20260 + (unsigned)data.size());
  Tally tally;
  QuietStderr quiet;
  const int mutants = 600;
  for (int i = 0; i < mutants; i++) {
    // Drawn outside the inner loop, so each option set gets the same bytes.
    const std::string m = mutate(data, rng);
    for (const OptionSet &o : option_sets)
      convert_once(m, o, "mutant " + std::to_string(i), tally);
  }
  report(GetParam(), "mutants", mutants, tally);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Mutations, testing::ValuesIn(fixtures),
                         [](const testing::TestParamInfo<const char *> &info) {
                           std::string n = info.param;
                           // Google Test doesn't accept a dot in a test name, so "photo.pm44"
                           // becomes "photo_pm44".
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// One run of the built program: exit 0 with an image, or 1 with a report
// and no output file; never a signal. With from_pipe the page comes through
// the standard input, from a pipe that cannot seek.
std::string program_problem(const std::string &data, const OptionSet &o, bool from_pipe = false,
                            int *status = 0)
{
  const std::string dir = testing::TempDir();
  const std::string in = dir + "mutation_prog_in." + std::to_string(getpid());
  const std::string out = dir + "mutation_prog_out." + std::to_string(getpid()) + ".pnm";
  write_file(in, data);
  remove(out.c_str());
  std::vector<std::string> args = o.args;
  args.push_back(from_pipe ? "-" : in);
  args.push_back(out);
  Outcome r;
  if (from_pipe) {
    const std::string fifo = in + ".fifo";
    // mkfifo() fails if the name already exists.
    remove(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0)
      return "cannot make a pipe";
    // The writer feeds the pipe while the program reads it.
    const pid_t writer = fork();
    if (writer == 0) {
      // Plain calls: the child of a process with threads may not allocate.
      const int fd = open(fifo.c_str(), O_WRONLY);
      for (size_t at = 0; fd >= 0 && at < data.size();) {
        // A pipe may take fewer bytes than offered, so the loop advances by what was really
        // written.
        const ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n <= 0)
          break;
        at += n;
      }
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // parent.
      _exit(0);
    }
    r = run(program, args, 0, "", fifo);
    // The program may end without reading everything, or without opening the pipe at all, which
    // leaves the writer blocked; waitpid() would then never return. Killing a writer that has
    // already finished does no harm, as it isn't reaped until the next line.
    kill(writer, SIGKILL);
    waitpid(writer, 0, 0);
    remove(fifo.c_str());
  } else {
    r = run(program, args);
  }
  // A run ended by a signal gives -1, so it can't be mistaken for an exit status.
  if (status)
    *status = r.exited ? r.status : -1;
  std::string problem;
  if (!r.exited)
    problem = "ended by signal " + std::to_string(r.status);
  else if (r.status == 0)
    problem = !exists(out) ? "no output file" : pnm_problem(read_file(out));
  else if (r.status != 1)
    problem = "exit status " + std::to_string(r.status);
  else if (!(problem = report_problem(r.err)).empty())
    problem += ": " + r.err.substr(0, 300);
  else if (exists(out))
    problem = "output file left after a failure";
  // A sanitizer message counts as a problem even when the exit status and output file look right.
  if (problem.empty() && r.err.find("Sanitizer") != std::string::npos)
    problem = "sanitizer report: " + r.err.substr(0, 300);
  remove(out.c_str());
  remove(in.c_str());
  return problem;
}

TEST(MutationsThroughProgram, SampledTruncationsAndChanges)
{
  std::mt19937 rng(7);
  int runs = 0;
  for (const char *name : fixtures) {
    const std::string data = fixture(name);
    int status = -1;
    EXPECT_EQ(program_problem(data, option_sets[0], true, &status), "") << name;
    // program_problem() also accepts a cleanly reported failure, so the intact page needs this
    // separate check that it was converted.
    EXPECT_EQ(status, 0) << name << " through a pipe";
    for (int i = 0; i < 12; i++) {
      // The counter runs on across fixtures: after twelve rounds with five sets, the second
      // fixture starts at set 2, which varies the pairing.
      const OptionSet &o = option_sets[runs++ % option_sets.size()];
      // For 1200 bytes the cuts fall at 0, 100 and so on up to 1100. Cuts 0, 3, 6 and 9 go through
      // a pipe, as do mutants 1, 4, 7 and 10.
      const size_t n = data.size() * i / 12;
      EXPECT_EQ(program_problem(data.substr(0, n), o, i % 3 == 0), "") << name << " cut at " << n;
      EXPECT_EQ(program_problem(mutate(data, rng), o, i % 3 == 1), "") << name << " mutant " << i;
    }
  }
}

std::vector<std::string> crasher_files()
{
  std::vector<std::string> names;
  // A folder that can't be opened gives an empty list, which makes the replay test skip, not fail.
  if (DIR *d = opendir(crashers.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(crashers + e->d_name);
    closedir(d);
  }
  // readdir() promises no order; sorting keeps the replay order stable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Crashers, ReplayThroughProgram)
{
  const std::vector<std::string> files = crasher_files();
  if (files.empty())
    GTEST_SKIP() << "no kept crash inputs of the converter";
  for (const std::string &name : files)
    for (const OptionSet &o : option_sets)
      EXPECT_EQ(program_problem(read_file(name), o), "") << name;
}

} // namespace
