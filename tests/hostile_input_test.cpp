// The converter facing hostile input and a hostile system: tiny files that
// declare huge layers end in the out-of-memory report under a memory limit,
// a failed conversion never creates or truncates its output file, and a
// write error after opening is reported as a failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "IFFByteStream.h"
#include "JB2Image.h"
#include "LumoImage.h"
#include "fuzz/conversion_check.h"

#if defined(__SANITIZE_ADDRESS__)
#define LUMO_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMO_UNDER_ASAN 1
#endif
#endif

namespace {

using namespace conversion_check;

const std::string program = std::string(LUMO_BINARY_DIR) + "/lumotopnm";
const std::string corpus = std::string(LUMO_TEST_DATA) + "/../fuzz/corpus/convert/";

std::string temp(const std::string &name)
{
  return testing::TempDir() + "hostile_" + std::to_string(getpid()) + "_" + name;
}

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

struct Chunk {
  const char *id;
  std::string body;
};

std::string page(const char *form, const std::vector<Chunk> &chunks)
{
  MemoryByteStream mem;
  {
    IFFByteStream iff(mem);
    iff.put_chunk(form, 1);
    for (const Chunk &c : chunks) {
      iff.put_chunk(c.id);
      iff.writall(c.body.data(), c.body.size());
      iff.close_chunk();
    }
    iff.close_chunk();
  }
  std::string s(mem.size(), '\0');
  mem.read_at(&s[0], s.size(), 0);
  return s;
}

std::string info(int w, int h, int dpi)
{
  LumoInfo i;
  i.width = w;
  i.height = h;
  i.version = 21;
  i.dpi = dpi;
  MemoryByteStream mem;
  i.encode(mem);
  std::string s(mem.size(), '\0');
  mem.read_at(&s[0], s.size(), 0);
  return s;
}

// The first chunk of an IW44 image of w x h announcing no slices: the
// layer is made at its full size without a single coded decision.
std::string iw44_header(int w, int h, bool gray)
{
  const char b[] = {0, 0, char(gray ? 0x81 : 0x01), 2, char(w >> 8), char(w & 0xFF),
                    char(h >> 8), char(h & 0xFF), 0};
  return std::string(b, sizeof b);
}

std::string empty_mask(int w, int h)
{
  JB2Image image;
  image.set_size(w, h);
  MemoryByteStream mem;
  image.encode(mem);
  std::string s(mem.size(), '\0');
  mem.read_at(&s[0], s.size(), 0);
  return s;
}

TEST(MemoryExhaustion, HugeDeclaredLayersEndInOutOfMemory)
{
#ifdef LUMO_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer ends the process on a failed allocation";
#endif
  const int big = 65535;
  const struct {
    const char *name;
    std::string file;
    std::vector<std::string> options;
  } cases[] = {
      {"foreground decoded to pixels at once",
       page("FORM:LUMO", {{"INFO", info(big, big, 300)}, {"FG44", iw44_header(big, big, false)}}),
       {}},
      {"background rendered at a third",
       page("FORM:LUMO", {{"INFO", info(big, big, 300)}, {"BG44", iw44_header(big, big, false)}}),
       {}},
      {"mask rendered at full size",
       page("FORM:LUMO", {{"INFO", info(big, big, 300)}, {"Sjbz", empty_mask(big, big)}}),
       {"-1"}},
      {"stand-alone gray image at full size",
       page("FORM:BM44", {{"BM44", iw44_header(big, big, true)}}), {}},
  };
  for (const auto &c : cases) {
    const std::string in = temp("huge.lumo"), out = temp("huge.pnm");
    write_file(in, c.file);
    remove(out.c_str());
    std::vector<std::string> args = c.options;
    args.push_back(in);
    args.push_back(out);
    const Outcome r = run(program, args, 1LL << 30);
    EXPECT_TRUE(r.exited) << c.name << ": signal " << r.status;
    EXPECT_EQ(r.status, 1) << c.name;
    // Refused by a decoding limit before anything is allocated, or failing
    // cleanly where no limit applies.
    const std::string report = first_line(r.err);
    EXPECT_TRUE(report == "*** Out of memory" || report.find(" is over the limit of ") != std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_FALSE(exists(out)) << c.name;
    remove(in.c_str());
  }
}

TEST(OutputFile, FailedConversionNeitherCreatesNorTruncatesIt)
{
  const std::string corrupt = temp("corrupt.lumo");
  write_file(corrupt, read_file(corpus + "compound.lumo").substr(0, 300));
  const std::string bilevel = corpus + "bilevel.lumo";
  const struct {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"corrupt page", {corrupt}},
      {"missing input", {temp("no_such_file.lumo")}},
      {"segment outside the page", {"-segment", "50x50+1000+1000", bilevel}},
      {"nothing to render", {"-foreground", bilevel}},
  };
  for (const auto &c : cases)
    for (const bool existing : {false, true}) {
      const std::string out = temp("kept.pnm");
      remove(out.c_str());
      if (existing)
        write_file(out, "precious");
      std::vector<std::string> args = c.args;
      args.push_back(out);
      const Outcome r = run(program, args);
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(report_problem(r.err), "") << c.name << ": " << r.err;
      if (existing)
        EXPECT_EQ(read_file(out), "precious") << c.name;
      else
        EXPECT_FALSE(exists(out)) << c.name;
      remove(out.c_str());
    }
  remove(corrupt.c_str());
}

TEST(OutputFile, WriteErrorAfterOpeningIsReported)
{
  if (!exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  const struct {
    const char *name;
    std::vector<std::string> args;
    bool to_stdout;
  } cases[] = {
      {"PPM", {corpus + "compound.lumo", "/dev/full"}, false},
      {"PBM", {corpus + "bilevel.lumo", "/dev/full"}, false},
      {"PGM", {"-3", corpus + "bilevel.lumo", "/dev/full"}, false},
      {"PPM to the standard output", {corpus + "photo.lumo"}, true},
  };
  for (const auto &c : cases) {
    const Outcome r = run(program, c.args, 0, c.to_stdout ? "/dev/full" : "");
    EXPECT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(first_line(r.err), std::string("*** ") + strerror(ENOSPC)) << c.name << ": " << r.err;
  }
}

} // namespace
