// The programs facing hostile input and a hostile system: small files of
// huge cost end fast in the limit's message or in the right image, huge
// legitimate pages decode as before once the limits are raised, a failed
// conversion never creates or truncates its output file, and a write error
// after opening is reported as a failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "bounded_run.h"
#include "fuzz/conversion_check.h"
#include "hostile_inputs.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMO_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define LUMO_UNDER_SANITIZER 1
#endif
#endif

namespace {

using namespace conversion_check;

const std::string binaries = std::string(LUMO_BINARY_DIR) + "/";
const std::string program = binaries + "lumotopnm";
const std::string corpus = std::string(LUMO_TEST_DATA) + "/../fuzz/corpus/convert/";
const std::string samples = std::string(LUMO_TEST_DATA) + "/../../samples/";

std::string temp(const std::string &name)
{
  return testing::TempDir() + "hostile_" + std::to_string(getpid()) + "_" + name;
}

std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

const std::vector<std::string> no_limits = {"LUMO_MAX_PIXELS=0", "LUMO_MAX_WAVELET_PIXELS=0",
                                            "LUMO_MAX_WORK=0"};

// ---- The inputs of huge cost ----

enum class Expect {
  Limit,       // exit 1, the message names the limit's variable
  Refused,     // exit 1 with a report, but not for want of memory
  Image,       // exit 0 with the image of the given digest or pattern
  LimitOrImage // either of the two
};

struct CostCase {
  const char *name;
  const char *program;
  // A path of hostile_inputs.h, "samples/NAME" or a file name from "/".
  std::string input;
  std::vector<std::string> options;
  Expect expect;
  // For an image: FNV-1a digest and size of the whole output, or (empty
  // digest) a check of its first bytes, empty when right.
  std::string digest;
  uint64_t bytes;
  std::string (*check)(const std::string &head);
  // Limits raised: the environment of the run.
  std::vector<std::string> env = {};
  // Heavy runs (large legitimate outputs) stay out of the sanitizer builds.
  bool heavy = false;
};

// The stripes shape of the copies, placed on the whole page, at full size:
// every column of even index black.
std::string stripes_page(const std::string &head)
{
  const std::string header = "P4\n256 256\n";
  if (head != header + std::string(256 * 32, '\xaa'))
    return "not the page of stripes: " + head.substr(0, 24);
  return "";
}

std::string lumo_file(const std::string &head)
{
  return head.compare(0, 8, "QZ&XFORM") == 0 ? "" : "no Lumo file: " + head.substr(0, 16);
}


std::vector<CostCase> cost_cases()
{
  return {
      {"MaskOfCheapDecisions1k", "lumotopnm", "convert/sjbz_ff_1k.lumo", {}, Expect::Limit, "", 0,
       nullptr},
      {"MaskOfCheapDecisions8k", "lumotopnm", "convert/sjbz_ff_8k.lumo", {}, Expect::Limit, "", 0,
       nullptr},
      {"MaskOfCheapDecisions64k", "lumotopnm", "convert/sjbz_ff_64k.lumo", {}, Expect::Limit, "",
       0, nullptr},
      {"HugeShapeCopied100", "lumotopnm", "convert/copies_4096_x100.lumo", {"-1"},
       Expect::LimitOrImage, "", 0, stripes_page},
      {"HugeShapeCopied1000", "lumotopnm", "convert/copies_4096_x1000.lumo", {"-1"},
       Expect::LimitOrImage, "", 0, stripes_page},
      {"HugeShapeCopied10000", "lumotopnm", "convert/copies_4096_x10000.lumo", {"-1"},
       Expect::LimitOrImage, "", 0, stripes_page},
      {"HugeShapeCopied1000InASegment", "lumotopnm", "convert/copies_4096_x1000.lumo",
       {"-segment", "10x10+0+0"}, Expect::LimitOrImage, "938128ebfac70453", 111, nullptr},
      {"LargeShapeCopied100001", "lumotopnm", "convert/copies_1024_x100001.lumo", {"-1"},
       Expect::LimitOrImage, "", 0, stripes_page},
      // Two copies of a large shape on a page rendered in hundreds of bands:
      // each band expands only its part of them.
      {"LargeShapeTwiceOnAPageOfManyBands", "lumotopnm",
       "convert/stripes_16383_x2_page_24494.lumo", {}, Expect::Image, "1ca9d8341f6b2d5f",
       75000643, nullptr, {}, true},
      // Seven copies of it, each added from one expansion of the shape.
      {"LargeShapeSevenTimesOnAPageOfManyBands", "lumotopnm",
       "convert/stripes_16383_x7_page_24494.lumo", {}, Expect::Image, "ca7dc2497fd3c81e",
       75000643, nullptr, {}, true},
      {"LargeShapeSevenTimesAtAThirdOfTheSize", "lumotopnm",
       "convert/stripes_16383_x7_page_24494_300dpi.lumo", {}, Expect::Image, "83eb0d24e2e7180c",
       66650911, nullptr, {}, true},
      {"DotPlacedFourMillionTimes", "lumotopnm", "convert/dot_x4000000_page_24494.lumo", {},
       Expect::Image, "45973fd1a0aacfdf", 75000643, nullptr, {}, true},
      {"BackgroundOf65535Squared", "lumotopnm", "convert/bg44_65535.lumo", {}, Expect::Limit, "",
       0, nullptr},
      {"BackgroundAtAThirdOfA20000SquaredPage", "lumotopnm",
       "convert/bg44_third_of_20000.lumo", {}, Expect::Image, "27f6b9e9268f9f03", 133306685,
       nullptr},
      // The largest page the output limit allows, with wavelet layers of
      // one slice at a half and at a twelfth, and in 250 chunks (one flat
      // color, 8164 x 8164 at the default scale).
      {"BackgroundAtAHalfOfA24494SquaredPage", "lumotopnm", "convert/bg44_half_of_24494.lumo",
       {}, Expect::Image, "67bf466744208515", 199952705, nullptr, {}, true},
      {"BackgroundAtATwelfthOfA24494SquaredPage", "lumotopnm",
       "convert/bg44_twelfth_of_24494.lumo", {}, Expect::Image, "67bf466744208515", 199952705,
       nullptr, {}, true},
      {"BackgroundIn250Chunks", "lumotopnm", "convert/bg44_250_chunks_24494.lumo", {},
       Expect::Image, "67bf466744208515", 199952705, nullptr, {}, true},
      {"CompoundWithAForegroundAtAHalf", "lumotopnm", "convert/compound_fg_half_24494.lumo", {},
       Expect::Image, "67bf466744208515", 199952705, nullptr, {}, true},
      {"CompoundWithABackgroundAtAHalf", "lumotopnm", "convert/compound_bg_half_24494.lumo", {},
       Expect::Image, "67bf466744208515", 199952705, nullptr, {}, true},
      {"CompoundWithBothLayersAtAHalf", "lumotopnm", "convert/compound_both_half_24494.lumo", {},
       Expect::Image, "67bf466744208515", 199952705, nullptr, {}, true},
      {"ForegroundWithoutCodedBytes", "lumotopnm", "convert/fg44_no_coded_bytes.lumo", {},
       Expect::Image, "601d6398bf10a06a", 14, nullptr},
      {"WaveletImageOf32768Squared", "lumotopnm", "convert/pm44_32768.pm44", {}, Expect::Limit,
       "", 0, nullptr},
      {"WaveletImageOf16384Squared", "lumotopnm", "convert/pm44_16384.pm44", {}, Expect::Limit,
       "", 0, nullptr},
      {"ForegroundOf32768SquaredOnASmallPage", "lumotopnm",
       "convert/fg44_32768_small_page.lumo", {}, Expect::Refused, "", 0, nullptr},
      {"EmptyMaskOf65535Squared", "lumotopnm", "convert/empty_mask_65535.lumo", {}, Expect::Limit,
       "", 0, nullptr},
      {"EmptyMaskOf65535SquaredAtFullSize", "lumotopnm", "convert/empty_mask_65535.lumo", {"-1"},
       Expect::Limit, "", 0, nullptr},
      {"SampleAt65535Squared", "lumotopnm", "samples/compound.lumo", {"-size", "65535x65535"},
       Expect::Limit, "", 0, nullptr},
      {"EncoderInputOfZeros", "pnmtolumo", "/dev/zero", {}, Expect::Refused, "", 0, nullptr},
      {"EncoderHugeGrayHeaderThenZeros", "pnmtolumo", "pnm/huge_gray_then_zeros.pgm", {},
       Expect::Limit, "", 0, nullptr},
      {"EncoderHugeBilevelHeaderThenZeros", "pnmtolumo", "pnm/huge_bilevel_then_zeros.pbm", {},
       Expect::Limit, "", 0, nullptr},
      {"EncoderReadsTheDeclaredBodyOnly", "pnmtolumo", "pnm/gray_2000_then_zeros.pgm", {},
       Expect::Image, "", 0, lumo_file},
      {"EncoderShortBilevelBody", "pnmtolumo", "pnm/short_body.pbm", {}, Expect::Refused, "", 0,
       nullptr},
      {"EncoderShortColorBody", "pnmtolumo", "pnm/short_body.ppm", {}, Expect::Refused, "", 0,
       nullptr},

      // With the work limit lifted a placement costs what it paints.
      {"RaisedHugeShapeCopied10000", "lumotopnm", "convert/copies_4096_x10000.lumo", {"-1"},
       Expect::Image, "", 0, stripes_page, {"LUMO_MAX_WORK=0"}},
      {"RaisedHugeShapeCopied1000InASegment", "lumotopnm", "convert/copies_4096_x1000.lumo",
       {"-segment", "10x10+0+0"}, Expect::Image, "3acf4e34fe2159ff", 111, nullptr,
       {"LUMO_MAX_WORK=0"}},
      {"RaisedLargeShapeCopied100001", "lumotopnm", "convert/copies_1024_x100001.lumo", {"-1"},
       Expect::Image, "", 0, stripes_page, {"LUMO_MAX_WORK=0"}},

      // Legitimate and huge: with the limits raised (or inside them) the
      // bytes are those the converter has always written.
      {"RaisedWaveletImageOf16384Squared", "lumotopnm", "convert/pm44_16384.pm44", {},
       Expect::Image, "b5540e2d8c84a253", 805306387, nullptr, no_limits, true},
      {"RaisedEmptyMaskOf65535Squared", "lumotopnm", "convert/empty_mask_65535.lumo", {},
       Expect::Image, "1f445d025139a280", 477204042, nullptr, no_limits, true},
      {"RaisedEmptyMaskOf65535SquaredAtFullSize", "lumotopnm", "convert/empty_mask_65535.lumo",
       {"-1"}, Expect::Image, "60f8de7c7d047f83", 536862735, nullptr, no_limits, true},
      {"SampleAt20000Squared", "lumotopnm", "samples/compound.lumo", {"-size", "20000x20000"},
       Expect::Image, "d365af1fc72d98f5", 1200000019, nullptr, {}, true},
  };
}

void PrintTo(const CostCase &c, std::ostream *os) { *os << c.name; }

class CostTest : public testing::TestWithParam<CostCase> {};

TEST_P(CostTest, BoundedOutcome)
{
  const CostCase &c = GetParam();
#ifdef LUMO_UNDER_SANITIZER
  if (c.heavy)
    GTEST_SKIP() << "a large legitimate output: plain builds only";
#endif
  const bool is_encoder = std::string(c.program) == "pnmtolumo";
  bounded_run::Input in;
  std::vector<std::string> args = c.options;
  std::string file;
  const bool then_zeros = c.input.find("_then_zeros") != std::string::npos;
  if (c.input[0] == '/') {
    args.push_back(c.input);
  } else if (c.input.compare(0, 8, "samples/") == 0) {
    args.push_back(samples + c.input.substr(8));
  } else if (then_zeros) {
    in.prefix = hostile::input(c.input);
    in.endless_zeros = true;
    args.push_back("-");
  } else {
    file = temp(c.input.substr(c.input.rfind('/') + 1));
    write_file(file, hostile::input(c.input));
    args.push_back(file);
  }
  // Each case runs in a child that cannot take the machine: 2 GB of address
  // space (4 GB for the large legitimate pages) and 20 s of processor time
  // (60 s), killed after a minute; a regression fails instead of hanging.
  bounded_run::Bounds bounds;
  if (c.heavy) {
    bounds.address_space = 4LL << 30;
    bounds.cpu_seconds = 60;
  }
#ifdef LUMO_UNDER_SANITIZER
  bounds.address_space = 0; // the sanitizers reserve terabytes of address space
  bounds.cpu_seconds = 120;
  bounds.wall_seconds = 120;
#endif
  const bounded_run::Outcome r =
      bounded_run::run(binaries + c.program, args, c.env, in, bounds, 1 << 20);
  if (!file.empty())
    remove(file.c_str());
  const std::string where = std::string(c.name) + " (" + std::to_string(r.seconds) + " s, " +
                            std::to_string(r.peak_kb / 1024) + " MB): " + first_line(r.err);
  ASSERT_FALSE(r.wall_killed) << where << ": killed after " << bounds.wall_seconds << " s";
  ASSERT_TRUE(r.exited) << where << ": signal " << r.status
                        << (r.status == SIGXCPU ? " (processor time limit)" : "");
  const bool limited = r.status == 1 && r.err.find("LUMO_MAX_") != std::string::npos;
  const bool image = r.status == 0;
  switch (c.expect) {
  case Expect::Limit:
    EXPECT_TRUE(limited) << where << " exit " << r.status;
    break;
  case Expect::Refused:
    EXPECT_EQ(r.status, 1) << where;
    break;
  case Expect::Image:
    EXPECT_TRUE(image) << where << " exit " << r.status;
    break;
  case Expect::LimitOrImage:
    EXPECT_TRUE(limited || image) << where << " exit " << r.status;
    break;
  }
  if (r.status == 1) {
    EXPECT_EQ(report_problem(r.err), "") << where;
    EXPECT_EQ(r.err.find("Out of memory"), std::string::npos) << where;
  }
  if (image) {
    if (!c.digest.empty()) {
      EXPECT_EQ(bounded_run::hex(r.out_digest), c.digest) << where;
      EXPECT_EQ(r.out_bytes, c.bytes) << where;
    }
    if (c.check) {
      EXPECT_EQ(c.check(r.head), "") << where;
    }
    if (!is_encoder && r.out_bytes == r.head.size()) {
      EXPECT_EQ(pnm_problem(r.head), "") << where;
    }
  }
#ifndef LUMO_UNDER_SANITIZER
  // The memory the issue allows: 1 GB for any small hostile file, 2 GB for
  // the 20000 x 20000 rendering of the sample.
  if (!c.heavy) {
    EXPECT_LT(r.peak_kb, 1L << 20) << where;
  } else if (c.env.empty()) {
    EXPECT_LT(r.peak_kb, 2L << 20) << where;
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(HostileInputs, CostTest, testing::ValuesIn(cost_cases()),
                         [](const testing::TestParamInfo<CostCase> &info) {
                           return std::string(info.param.name);
                         });

// ---- Memory exhaustion with the limits lifted ----

TEST(MemoryExhaustion, HugeForegroundWithoutLimitsEndsInOutOfMemory)
{
#ifdef LUMO_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizers end the process on a failed allocation";
#endif
  // A 65535 x 65535 foreground is held as pixels: more than any memory.
  const std::string file = temp("huge_fg.lumo");
  write_file(file, hostile::page("FORM:LUMO",
                                 {{"INFO", hostile::info(65535, 65535)},
                                  {"FG44", hostile::iw44_first_chunk(65535, 65535, true, 0, "")}}));
  const std::string out = temp("huge_fg.pnm");
  remove(out.c_str());
  bounded_run::Bounds bounds;
  bounds.address_space = 1LL << 30;
  const bounded_run::Outcome r = bounded_run::run(program, {file, out}, no_limits, {}, bounds);
  EXPECT_TRUE(r.exited) << "signal " << r.status;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(first_line(r.err), "*** Out of memory") << r.err;
  EXPECT_FALSE(exists(out));
  remove(file.c_str());
}

// ---- The output file ----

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
