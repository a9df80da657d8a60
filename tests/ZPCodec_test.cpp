// Tests of the binary arithmetic coder: its adaptation table, exact register
// values and output bytes, end-of-data credit, and long random round trips.
#include "codec/ZPCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "core/GException.h"

namespace {

// A byte vector stream whose writes can be made to fail.
class VecStream : public ByteStream {
public:
  std::vector<unsigned char> bytes;
  size_t pos = 0;
  size_t reads = 0;
  size_t max_read = SIZE_MAX; // a stream that hands out its bytes in small pieces
  bool fail_writes = false;

  VecStream() = default;
  explicit VecStream(std::vector<unsigned char> b) : bytes(std::move(b)) {}
  size_t read(void *buffer, size_t size) override
  {
    reads++;
    const size_t n = std::min(std::min(size, max_read), bytes.size() - pos);
    if (n)
      std::memcpy(buffer, bytes.data() + pos, n);
    pos += n;
    return n;
  }
  size_t write(const void *buffer, size_t size) override
  {
    if (fail_writes)
      return 0;
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    bytes.insert(bytes.end(), p, p + size);
    return size;
  }
  long tell() override { return (long)pos; }
};

// Opens the registers to inspection.
class Probe : public ZPCodec {
public:
  using ZPCodec::ZPCodec;
  using ZPCodec::bit_buffer;
  using ZPCodec::bits_held;
  using ZPCodec::code_value;
  using ZPCodec::fast_limit;
  using ZPCodec::interval;
  using ZPCodec::lag;
  using ZPCodec::leading_ones;
  using ZPCodec::mps_limit;
  using ZPCodec::next_lps;
  using ZPCodec::next_mps;
  using ZPCodec::prob;
  using ZPCodec::run_length;
};

std::string message_of(const GException &e) { return e.get_message(); }

template <class F> std::string thrown_message(F f)
{
  try {
    f();
  } catch (const GException &e) {
    return message_of(e);
  }
  return "(nothing thrown)";
}

// ---------------------------------------------------------------- table

TEST(ZPTable, DerivedFacts)
{
  const ZPTableEntry *t = ZPCodec::default_table();
  for (int s = 251; s < 256; s++) {
    EXPECT_EQ(t[s].prob, 0) << s;
    EXPECT_EQ(t[s].mps_limit, 0) << s;
    EXPECT_EQ(t[s].next_mps, 0) << s;
    EXPECT_EQ(t[s].next_lps, 0) << s;
  }
  for (int s = 0; s < 251; s++) {
    EXPECT_GT(t[s].prob, 0) << s;
    EXPECT_LE(t[s].prob, 0x8000) << s;
    EXPECT_LT(t[s].next_mps, 251) << s;
    EXPECT_LT(t[s].next_lps, 251) << s;
    if (s <= 2 || s >= 83)
      EXPECT_EQ(t[s].mps_limit, 0) << s;
    else
      EXPECT_GT(t[s].mps_limit, 0) << s;
  }
  for (int s = 0; s <= 2; s++)
    EXPECT_EQ(t[s].prob, 0x8000) << s;
  EXPECT_EQ(t[0].next_mps, 84);
  EXPECT_EQ(t[0].next_lps, 145);
  EXPECT_EQ(t[1].next_lps, 4);
  EXPECT_EQ(t[2].next_lps, 3);
  // Spot values at the seams of the hand-entered columns.
  EXPECT_EQ(t[82].prob, 0x0001);
  EXPECT_EQ(t[82].mps_limit, 0x7fff);
  EXPECT_EQ(t[83].prob, 0x5695);
  EXPECT_EQ(t[143].prob, 0x8000);
  EXPECT_EQ(t[250].prob, 0x481a);
  EXPECT_EQ(t[250].next_mps, 230);
  EXPECT_EQ(t[250].next_lps, 246);
}

TEST(ZPTable, ReachableStatesStayBelow251)
{
  const ZPTableEntry *t = ZPCodec::default_table();
  std::set<int> seen{0};
  std::vector<int> todo{0};
  while (!todo.empty()) {
    const int s = todo.back();
    todo.pop_back();
    for (int n : {int(t[s].next_mps), int(t[s].next_lps)})
      if (seen.insert(n).second)
        todo.push_back(n);
  }
  EXPECT_LT(*seen.rbegin(), 251);
}

TEST(ZPTable, EveryCoderStartsFromTheBuiltInTable)
{
  const ZPTableEntry *t = ZPCodec::default_table();
  for (int encoding = 0; encoding < 2; encoding++) {
    VecStream s;
    Probe zp(s, encoding);
    for (int i = 0; i < 256; i++) {
      ASSERT_EQ(zp.prob[i], t[i].prob) << i;
      ASSERT_EQ(zp.mps_limit[i], t[i].mps_limit) << i;
      ASSERT_EQ(zp.next_mps[i], t[i].next_mps) << i;
      ASSERT_EQ(zp.next_lps[i], t[i].next_lps) << i;
    }
  }
}

TEST(ZPTable, LeadingOnes)
{
  VecStream in;
  Probe zp(in, 0);
  const struct {
    uint32_t x;
    int ones;
  } cases[] = {{0x0000, 0}, {0x7fff, 0}, {0x8000, 1}, {0xbfff, 1}, {0xc000, 2}, {0xdfff, 2},
               {0xfe00, 7}, {0xfeff, 7}, {0xff00, 8}, {0xff7f, 8}, {0xff80, 9}, {0xfffe, 15},
               {0xffff, 16}};
  for (const auto &c : cases)
    EXPECT_EQ(zp.leading_ones(c.x), c.ones) << std::hex << c.x;
}

// ---------------------------------------------------------------- decoder

TEST(ZPDecoder, EmptyStreamRegisters)
{
  VecStream in;
  Probe zp(in, 0);
  EXPECT_EQ(zp.code_value, 0xffffu);
  EXPECT_EQ(zp.bit_buffer, 0xffffffffu);
  EXPECT_EQ(zp.bits_held, 32);
  EXPECT_EQ(zp.fast_limit, 0x7fffu);
  EXPECT_EQ(zp.interval, 0u);
  EXPECT_EQ(zp.lag, 21); // the first preload spends 4 of 25; the two V bytes are free
}

TEST(ZPDecoder, ConstructionReadsSixBytes)
{
  VecStream in({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde});
  Probe zp(in, 0);
  EXPECT_EQ(zp.bytes_read(), 6u);
  EXPECT_EQ(zp.code_value, 0x1234u);
  EXPECT_EQ(zp.bit_buffer, 0x56789abcu);
  EXPECT_EQ(zp.fast_limit, 0x1234u);
  EXPECT_EQ(zp.lag, 25);
}

TEST(ZPDecoder, OneByteStream)
{
  VecStream in({0x5a});
  Probe zp(in, 0);
  EXPECT_EQ(zp.code_value, 0x5affu);
  EXPECT_EQ(zp.lag, 21);
}

TEST(ZPDecoder, CreditOfInventedBytes)
{
  // Real bytes never spend credit, whether they end within the two V bytes,
  // the four of the first preload, or later. A preload from 24 held bits
  // reads exactly one byte.
  for (int real : {0, 1, 2, 4, 6, 9}) {
    VecStream in(std::vector<unsigned char>(real, 0x00));
    Probe zp(in, 0);
    int invented = 4 - std::min(std::max(real - 2, 0), 4);
    EXPECT_EQ(zp.lag, 25 - invented) << "real bytes " << real;
    for (int i = 6; i < real; i++) {
      zp.bits_held = 24;
      zp.preload();
    }
    EXPECT_EQ(zp.lag, 25 - invented);
    std::string msg;
    while (msg.empty() && invented < 100) {
      zp.bits_held = 24;
      msg = thrown_message([&] { zp.preload(); });
      if (msg == "(nothing thrown)") {
        EXPECT_EQ(zp.bit_buffer & 0xff, 0xffu);
        msg.clear();
        invented++;
      }
    }
    EXPECT_EQ(invented, 24) << "real bytes " << real;
    EXPECT_EQ(msg, "EOF");
    // A failed coder keeps failing instead of wrapping its credit.
    zp.bits_held = 24;
    EXPECT_EQ(thrown_message([&] { zp.preload(); }), "EOF");
  }
}

TEST(ZPDecoder, EmptyStreamRawBitsUntilEof)
{
  // All-ones input keeps A = 0 and V = 0xFFFF: each raw decision is an MPS
  // taking one bit, so refills of two bytes come at bits 17, 33, ... and
  // the eleventh refill finds the credit spent.
  for (int iw = 0; iw < 2; iw++) {
    VecStream in;
    ZPCodec zp(in, 0);
    int n = 0;
    const std::string msg = thrown_message([&] {
      for (;;) {
        ASSERT_EQ(iw ? zp.decode_raw_iw() : zp.decode_raw(), 0);
        n++;
      }
    });
    EXPECT_EQ(msg, "EOF");
    EXPECT_EQ(n, 176);
  }
}

TEST(ZPDecoder, ZeroInputRawBitsAreLps)
{
  VecStream in(std::vector<unsigned char>(64, 0x00));
  ZPCodec zp(in, 0);
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(zp.decode_raw(), 1) << i;
    ASSERT_EQ(zp.decode_raw_iw(), 1) << i;
  }
}

struct StartCase {
  const char *name;
  ZPContext start;
  unsigned char fill; // 0xFF: every decision an MPS; 0x00: an LPS
  int bit;
  ZPContext after;
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class ZPStartStates : public ::testing::TestWithParam<StartCase> {};

TEST_P(ZPStartStates, FirstDecision)
{
  const StartCase &c = GetParam();
  {
    VecStream in(std::vector<unsigned char>(8, c.fill));
    Probe zp(in, 0);
    ZPContext ctx = c.start;
    EXPECT_EQ(zp.decode_bit(ctx), c.bit);
    EXPECT_EQ(ctx, c.after);
    EXPECT_EQ(zp.interval, 0u); // 0x8000 doubled and masked, or 0x8000 + w renormalised
  }
  {
    VecStream in(std::vector<unsigned char>(8, c.fill));
    ZPCodec zp(in, 0);
    ZPContext ctx = c.start;
    EXPECT_EQ(zp.decode_bit_static(ctx), c.bit);
    EXPECT_EQ(ctx, c.start);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, ZPStartStates,
    ::testing::Values(StartCase{"s0_mps", 0, 0xff, 0, 84}, StartCase{"s0_lps", 0, 0x00, 1, 145},
                      StartCase{"s1_mps", 1, 0xff, 1, 3}, StartCase{"s1_lps", 1, 0x00, 0, 4},
                      StartCase{"s2_mps", 2, 0xff, 0, 4}, StartCase{"s2_lps", 2, 0x00, 1, 3}),
    [](const ::testing::TestParamInfo<StartCase> &i) { return std::string(i.param.name); });

TEST(ZPDecoder, FastPathAfterFirstMps)
{
  VecStream in;
  Probe zp(in, 0);
  ZPContext ctx = 0;
  EXPECT_EQ(zp.decode_bit(ctx), 0);
  EXPECT_EQ(ctx, 84);
  const uint32_t held = zp.bits_held;
  EXPECT_EQ(zp.decode_bit(ctx), 0); // z = 0x24EE <= F = 0x7FFF
  EXPECT_EQ(ctx, 84);
  EXPECT_EQ(zp.interval, 0x24eeu);
  EXPECT_EQ(zp.bits_held, held);
}

TEST(ZPDecoder, ClampLowersZ)
{
  // A = 0x7000 and prob 0x8000 give z = 0xF000, clamped to
  // 0x6000 + (0xF000 + 0x7000) / 4 = 0xB800; V = 0xB800 then holds an MPS.
  VecStream in(std::vector<unsigned char>(8, 0x00));
  Probe zp(in, 0);
  zp.interval = 0x7000;
  zp.code_value = 0xb800;
  zp.fast_limit = 0x7fff;
  ZPContext ctx = 2;
  EXPECT_EQ(zp.decode_bit_static(ctx), 0);
  EXPECT_EQ(zp.interval, 0x7000u);
  EXPECT_EQ(zp.code_value, 0x7000u);
  // One below the clamped z is an LPS.
  Probe zp2(in, 0);
  zp2.interval = 0x7000;
  zp2.code_value = 0xb7ff;
  zp2.fast_limit = 0x7fff;
  EXPECT_EQ(zp2.decode_bit_static(ctx), 1);
}

// ---------------------------------------------------------------- encoder

TEST(ZPEncoder, FlushAfterZeroBitsWritesNothing)
{
  VecStream out;
  {
    ZPCodec zp(out, 1);
  }
  EXPECT_TRUE(out.bytes.empty());
  {
    ZPCodec zp(out, 1);
    zp.flush_encoder();
    zp.flush_encoder();
  }
  EXPECT_TRUE(out.bytes.empty());
}

struct RawCase {
  int bit;
  int count;
  std::vector<unsigned char> bytes;
};

TEST(ZPEncoder, RawRunsGiveExactBytes)
{
  // Raw 0s push out ones that the 25 dropped bits swallow first; raw 1s
  // leave a run of zeros that only the flush resolves.
  const RawCase cases[] = {
      {0, 1, {}},
      {0, 24, {}},
      {0, 25, {0xff}},
      {0, 32, {0xff}},
      {0, 33, {0xff, 0xff}},
      {1, 1, {0x7f}},
      {1, 8, {0x00}},
      {1, 10, {0x00, 0x3f}},
      {1, 30, {0x00, 0x00, 0x00, 0x03}},
  };
  for (const RawCase &c : cases) {
    for (int iw = 0; iw < 2; iw++) {
      VecStream out;
      {
        ZPCodec zp(out, 1);
        for (int i = 0; i < c.count; i++)
          iw ? zp.encode_raw_iw(c.bit) : zp.encode_raw(c.bit);
      }
      EXPECT_EQ(out.bytes, c.bytes) << "bit " << c.bit << " x" << c.count << " iw " << iw;
    }
  }
}

TEST(ZPEncoder, FlushIsFinal)
{
  VecStream out;
  ZPContext ctx = 0;
  {
    ZPCodec zp(out, 1);
    for (int i = 0; i < 500; i++)
      zp.encode_bit(i % 3 == 0, ctx);
    zp.flush_encoder();
    const size_t n = out.bytes.size();
    EXPECT_GT(n, 0u);
    for (int i = 0; i < 500; i++)
      zp.encode_raw(1);
    zp.flush_encoder();
    EXPECT_EQ(out.bytes.size(), n);
  }
}

TEST(ZPEncoder, WriteError)
{
  VecStream out;
  out.fail_writes = true;
  // The destructor runs during unwinding and must not throw again.
  const std::string msg = thrown_message([&] {
    ZPCodec zp(out, 1);
    for (int i = 0; i < 1000; i++)
      zp.encode_raw(1);
    zp.flush_encoder();
  });
  EXPECT_EQ(msg, "ZPCodec write error");
  // Failing in the destructor itself reports normally.
  EXPECT_EQ(thrown_message([&] {
              ZPCodec zp(out, 1);
              for (int i = 0; i < 100; i++)
                zp.encode_raw(1);
            }),
            "ZPCodec write error");
}

TEST(ZPEncoder, OutputOnDecoderIsRefused)
{
  VecStream in;
  ZPCodec zp(in, 0);
  // The decoder's bit count wraps around before a byte is completed.
  EXPECT_EQ(thrown_message([&] {
              for (int i = 0; i < 1000; i++)
                zp.outbit(1);
            }),
            "ZPCodec has not been created for encoding");
}

TEST(ZPEncoder, StateForProbability)
{
  VecStream out;
  ZPCodec zp(out, 1);
  EXPECT_EQ(zp.state_for_probability(0.5f), 2);
  int last_even = 2, last_odd = 1;
  for (float q : {0.4f, 0.2f, 0.1f, 0.03f, 0.01f, 0.001f, 0.0001f}) {
    const int s0 = zp.state_for_probability(q);
    const int s1 = zp.state_for_probability(1 - q);
    EXPECT_EQ(s0 & 1, 0) << q;
    EXPECT_EQ(s1 & 1, 1) << q;
    EXPECT_GE(s0, last_even) << q;
    EXPECT_GE(s1, last_odd) << q;
    EXPECT_LE(s0, 82);
    EXPECT_LE(s1, 81);
    EXPECT_LE(std::abs(s0 - (s1 + 1)), 2) << q; // the two ladders mirror each other
    last_even = s0;
    last_odd = s1;
  }
  EXPECT_GT(last_even, 60);
}

// ---------------------------------------------------------------- round trips

enum Kind { Adaptive, Static, Raw, RawIW };

struct Decision {
  Kind kind;
  int ctx;
  int bit;
};

std::vector<Decision> random_decisions(unsigned seed, size_t count, int contexts)
{
  std::mt19937 rng(seed);
  // Per-context probability of a 1, from nearly always 0 to nearly always 1.
  std::vector<double> p1(contexts);
  for (int c = 0; c < contexts; c++) {
    const double skew[] = {0.0, 0.00002, 0.0005, 0.01, 0.05, 0.2, 0.5, 0.8, 0.97, 0.9995, 1.0};
    p1[c] = skew[(c + seed) % 11];
  }
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Decision> d(count);
  for (Decision &x : d) {
    const unsigned r = rng() % 16;
    x.kind = r < 10 ? Adaptive : r < 12 ? Static : r < 14 ? Raw : RawIW;
    x.ctx = int(rng() % contexts);
    x.bit = u(rng) < p1[x.ctx] ? 1 : 0;
  }
  return d;
}

std::vector<ZPContext> starting_contexts(unsigned seed, int contexts)
{
  // Static decisions read states anywhere in the table.
  std::mt19937 rng(seed ^ 0x5bd1e995u);
  std::vector<ZPContext> ctx(contexts);
  for (ZPContext &c : ctx)
    c = rng() % 4 == 0 ? ZPContext(rng() % 251) : 0;
  return ctx;
}

std::vector<unsigned char> encode_all(const std::vector<Decision> &d, std::vector<ZPContext> ctx)
{
  VecStream out;
  {
    ZPCodec zp(out, 1);
    for (const Decision &x : d) {
      switch (x.kind) {
      case Adaptive: zp.encode_bit(x.bit, ctx[x.ctx]); break;
      case Static: zp.encode_bit_static(x.bit, ctx[x.ctx]); break;
      case Raw: zp.encode_raw(x.bit); break;
      case RawIW: zp.encode_raw_iw(x.bit); break;
      }
    }
  }
  return out.bytes;
}

// Through the codec's own calls or a local-state decoder.
template <class Decoder> int decode_one(Decoder &zp, const Decision &x, std::vector<ZPContext> &ctx)
{
  switch (x.kind) {
  case Adaptive: return zp.decode_bit(ctx[x.ctx]);
  case Static: return zp.decode_bit_static(ctx[x.ctx]);
  case Raw: return zp.decode_raw();
  case RawIW: return zp.decode_raw_iw();
  }
  return -1;
}

struct TripCase {
  unsigned seed;
  size_t count;
  int contexts;
  size_t min_states; // distinct states the adaptive contexts pass through
};

// Shown by GetParam() in test listings instead of the raw bytes.
void PrintTo(const TripCase &c, std::ostream *os) { *os << "seed " << c.seed << ", " << c.count << " decisions, " << c.contexts << " contexts"; }

class ZPRoundTrip : public ::testing::TestWithParam<TripCase> {};

TEST_P(ZPRoundTrip, DecodesWhatWasEncoded)
{
  const TripCase &c = GetParam();
  const std::vector<Decision> d = random_decisions(c.seed, c.count, c.contexts);
  const std::vector<ZPContext> start = starting_contexts(c.seed, c.contexts);
  const std::vector<unsigned char> coded = encode_all(d, start);

  std::vector<ZPContext> ctx = start;
  std::set<int> states;
  VecStream in(coded);
  ZPCodec zp(in, 0);
  for (size_t i = 0; i < d.size(); i++) {
    const Decision &x = d[i];
    ASSERT_EQ(decode_one(zp, x, ctx), x.bit) << "decision " << i;
    if (x.kind == Adaptive)
      states.insert(ctx[x.ctx]);
  }
  EXPECT_GE(states.size(), c.min_states) << states.size();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZPRoundTrip,
                         ::testing::Values(TripCase{1, 0, 4, 0}, TripCase{2, 1, 4, 0},
                                           TripCase{3, 2, 4, 0}, TripCase{4, 37, 3, 0},
                                           TripCase{5, 1000, 11, 30}, TripCase{6, 100000, 44, 120},
                                           TripCase{7, 300000, 200, 150},
                                           TripCase{8, 300000, 1, 0}, TripCase{9, 50000, 2, 0}),
                         [](const ::testing::TestParamInfo<TripCase> &i) {
                           return "seed" + std::to_string(i.param.seed) + "_n" +
                                  std::to_string(i.param.count) + "_ctx" +
                                  std::to_string(i.param.contexts);
                         });

TEST(ZPRoundTrip, InputPiecesDoNotShowInDecisionsOrByteCounts)
{
  // The decoder reads ahead in blocks; however the stream hands the bytes
  // out, the decisions and the count of bytes used (which the work limits
  // are measured against) are those of reading one byte at a time, and the
  // count ends at the coded size.
  const std::vector<Decision> d = random_decisions(21, 600000, 6);
  const std::vector<ZPContext> start = starting_contexts(21, 6);
  const std::vector<unsigned char> coded = encode_all(d, start);
  ASSERT_GT(coded.size(), 20000u);
  std::vector<int> ref_bits;
  std::vector<uint64_t> ref_used;
  for (size_t piece : {size_t(1), size_t(3), size_t(8191), size_t(8193), SIZE_MAX}) {
    VecStream in(coded);
    in.max_read = piece;
    ZPCodec zp(in, 0);
    std::vector<ZPContext> ctx = start;
    std::vector<int> bits;
    std::vector<uint64_t> used;
    for (size_t i = 0; i < d.size(); used.push_back(zp.bytes_read())) {
      ZPDecoder local(zp);
      for (size_t end = std::min(d.size(), i + 997); i < end; i++)
        bits.push_back(decode_one(local, d[i], ctx));
    }
    // Past the end the invented bytes are not counted.
    for (int i = 0; i < 64; i++) {
      zp.decode_raw();
      used.push_back(zp.bytes_read());
    }
    EXPECT_EQ(used.back(), coded.size()) << piece;
    if (piece == 1) {
      ref_bits = bits;
      ref_used = used;
    } else {
      EXPECT_EQ(bits, ref_bits) << piece;
      EXPECT_EQ(used, ref_used) << piece;
    }
  }
}

TEST(ZPRoundTrip, ShortStreamsDecodeTheirLastDecisions)
{
  // Every ending of the flush: a few decisions often leave the delay line
  // clear while the low end still holds bits that must be written.
  int failures = 0;
  for (unsigned seed = 100; seed < 4100 && failures < 5; seed++) {
    const int contexts = 1 + int(seed % 4);
    const std::vector<Decision> d = random_decisions(seed, 1 + seed % 40, contexts);
    const std::vector<ZPContext> start = starting_contexts(seed, contexts);
    const std::vector<unsigned char> coded = encode_all(d, start);
    VecStream in(coded);
    ZPCodec zp(in, 0);
    std::vector<ZPContext> ctx = start;
    for (size_t i = 0; i < d.size(); i++)
      if (decode_one(zp, d[i], ctx) != d[i].bit) {
        ADD_FAILURE() << "seed " << seed << ": decision " << i << " of " << d.size();
        failures++;
        break;
      }
  }
}

TEST(ZPRoundTrip, LongSkewedRunsReachDeepStates)
{
  // Nearly certain decisions drive the context down the ladder to the
  // states with the smallest increments, then an LPS throws it back.
  std::mt19937 rng(42);
  std::vector<int> bits;
  for (int i = 0; i < 200000; i++)
    bits.push_back(rng() % 5000 == 0);
  VecStream out;
  {
    ZPContext ctx = 0;
    ZPCodec zp(out, 1);
    for (int b : bits)
      zp.encode_bit(b, ctx);
  }
  EXPECT_LT(out.bytes.size(), 1000u);
  VecStream in(out.bytes);
  ZPCodec zp(in, 0);
  ZPContext ctx = 0;
  std::set<int> states;
  for (size_t i = 0; i < bits.size(); i++) {
    ASSERT_EQ(zp.decode_bit(ctx), bits[i]) << i;
    states.insert(ctx);
  }
  EXPECT_TRUE(states.count(81) || states.count(82));
}

TEST(ZPRoundTrip, ReadingPastTheEndStaysWithinCredit)
{
  // The decoder may run on past the coded bits; that is what the invented
  // bytes are for, and it must not throw for the first few dozen bits.
  const std::vector<Decision> d = random_decisions(11, 5000, 8);
  const std::vector<ZPContext> start = starting_contexts(11, 8);
  const std::vector<unsigned char> coded = encode_all(d, start);
  VecStream in(coded);
  ZPCodec zp(in, 0);
  std::vector<ZPContext> ctx = start;
  for (const Decision &x : d)
    ASSERT_EQ(decode_one(zp, x, ctx), x.bit);
  for (int i = 0; i < 64; i++)
    zp.decode_raw();
  EXPECT_EQ(thrown_message([&] {
              for (int i = 0; i < 10000; i++)
                zp.decode_raw();
            }),
            "EOF");
}

// ---------------------------------------------------------------- pinned outputs

// A fixed mixture of all four decision kinds over 16 contexts with
// probabilities from never to always, drawn from a 64-bit LCG.
struct Lcg {
  uint64_t x;
  uint32_t next()
  {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(x >> 33);
  }
};

std::vector<Decision> lcg_decisions(uint64_t seed, size_t count)
{
  static const int per_mille[16] = {0, 1, 5, 20, 50, 100, 200, 500, 512, 800, 900, 980, 995, 999, 1000, 300};
  Lcg g{seed};
  std::vector<Decision> d(count);
  for (Decision &x : d) {
    const uint32_t r = g.next();
    const uint32_t k = r % 8;
    x.kind = k < 5 ? Adaptive : k == 5 ? Static : k == 6 ? Raw : RawIW;
    x.ctx = int((r >> 3) % 16);
    x.bit = int((r >> 8) % 1000) < per_mille[x.ctx] ? 1 : 0;
  }
  return d;
}

template <class T> uint64_t fnv1a(const std::vector<T> &v)
{
  uint64_t h = 0xcbf29ce484222325ull;
  for (T x : v)
    h = (h ^ uint64_t(x)) * 0x100000001b3ull;
  return h;
}

TEST(ZPPinned, EncoderOutput)
{
  const std::vector<Decision> d = lcg_decisions(1, 20000);
  std::vector<ZPContext> ctx(16, 0);
  VecStream out;
  {
    ZPCodec zp(out, 1);
    for (const Decision &x : d) {
      switch (x.kind) {
      case Adaptive: zp.encode_bit(x.bit, ctx[x.ctx]); break;
      case Static: zp.encode_bit_static(x.bit, ctx[x.ctx]); break;
      case Raw: zp.encode_raw(x.bit); break;
      case RawIW: zp.encode_raw_iw(x.bit); break;
      }
    }
  }
  ASSERT_EQ(out.bytes.size(), 1371u);
  const std::vector<unsigned char> head(out.bytes.begin(), out.bytes.begin() + 12);
  EXPECT_EQ(head, (std::vector<unsigned char>{0x27, 0x49, 0x5e, 0xbb, 0xa8, 0x9e, 0x5b, 0x84, 0x63,
                                               0x36, 0x88, 0x50}));
  EXPECT_EQ(fnv1a(out.bytes), 0x6571983294007e2eull);
  EXPECT_EQ(ctx, (std::vector<ZPContext>{94, 74, 60, 54, 42, 30, 24, 3, 9, 17, 25, 49, 61, 165,
                                          155, 10}));
}

// Bytes that no encoder wrote, decoded up to the end of the credit: by the
// codec's own calls (stretch 0), or by local-state decoders living for
// stretch decisions with single codec calls between them (the hand-over in
// both directions).
std::vector<int> decode_arbitrary_bytes(size_t stretch, std::vector<ZPContext> &ctx,
                                        std::string &msg)
{
  Lcg g{2};
  std::vector<unsigned char> data(1500);
  for (unsigned char &b : data)
    b = (unsigned char)(g.next() & 0xff);
  const std::vector<Decision> d = lcg_decisions(3, 100000);
  ctx.assign(16, 0);
  std::vector<int> bits;
  VecStream in(data);
  ZPCodec zp(in, 0);
  msg = thrown_message([&] {
    for (size_t i = 0; i < d.size();) {
      if (stretch) {
        ZPDecoder local(zp);
        for (size_t end = std::min(d.size(), i + stretch); i < end; i++)
          bits.push_back(decode_one(local, d[i], ctx));
      }
      if (i < d.size())
        bits.push_back(decode_one(zp, d[i++], ctx));
    }
  });
  return bits;
}

const std::vector<ZPContext> arbitrary_bytes_contexts = {44, 30, 9,  42, 100, 26, 16, 24,
                                                         18, 41, 20, 37, 33,  35, 53, 18};

TEST(ZPPinned, DecodingArbitraryBytesUntilEof)
{
  std::vector<ZPContext> ctx;
  std::string msg;
  const std::vector<int> bits = decode_arbitrary_bytes(0, ctx, msg);
  EXPECT_EQ(msg, "EOF");
  ASSERT_EQ(bits.size(), 19047u);
  std::string first;
  for (int i = 0; i < 40; i++)
    first += char('0' + bits[i]);
  EXPECT_EQ(first, "0001001100101011001010100000110010100000");
  EXPECT_EQ(fnv1a(bits), 0x70d8b746d5593e48ull);
  EXPECT_EQ(ctx, arbitrary_bytes_contexts);
}

TEST(ZPDecoderForm, LoopsInLocalsDecodeAsSingleCalls)
{
  for (size_t stretch : {size_t(1), size_t(7), size_t(5000), size_t(1000000)}) {
    std::vector<ZPContext> ctx;
    std::string msg;
    const std::vector<int> bits = decode_arbitrary_bytes(stretch, ctx, msg);
    EXPECT_EQ(msg, "EOF") << stretch;
    ASSERT_EQ(bits.size(), 19047u) << stretch;
    EXPECT_EQ(fnv1a(bits), 0x70d8b746d5593e48ull) << stretch;
    EXPECT_EQ(ctx, arbitrary_bytes_contexts) << stretch;
  }
}

// The encoding form: stretches through a local-state encoder with single
// codec calls between them give the codec's own bytes, also over several of
// its output buffers and across long runs of pending bits; bytes_written()
// counts what the stream gets.
template <class Encoder> void encode_one(Encoder &zp, const Decision &x, std::vector<ZPContext> &ctx)
{
  switch (x.kind) {
  case Adaptive: zp.encode_bit(x.bit, ctx[x.ctx]); break;
  case Static: zp.encode_bit_static(x.bit, ctx[x.ctx]); break;
  case Raw: zp.encode_raw(x.bit); break;
  case RawIW: zp.encode_raw_iw(x.bit); break;
  }
}

std::vector<unsigned char> encode_in_stretches(const std::vector<Decision> &d, size_t stretch,
                                               std::vector<ZPContext> &ctx)
{
  ctx.assign(16, 0);
  VecStream out;
  {
    ZPCodec zp(out, 1);
    uint64_t written = 0;
    for (size_t i = 0; i < d.size();) {
      if (stretch) {
        ZPEncoder local(zp);
        for (size_t end = std::min(d.size(), i + stretch); i < end; i++)
          encode_one(local, d[i], ctx);
      }
      if (i < d.size())
        encode_one(zp, d[i++], ctx);
      EXPECT_GE(zp.bytes_written(), written);
      EXPECT_LE(out.bytes.size(), zp.bytes_written());
      written = zp.bytes_written();
    }
    zp.flush_encoder();
    EXPECT_EQ(zp.bytes_written(), out.bytes.size());
  }
  return out.bytes;
}

TEST(ZPEncoderForm, LoopsInLocalsEncodeAsSingleCalls)
{
  const std::vector<Decision> pinned = lcg_decisions(1, 20000);
  // Many buffers' worth, with runs of raw 1s that leave long runs pending.
  std::vector<Decision> runs = lcg_decisions(5, 200000);
  for (size_t i = 0; i + 3000 < runs.size(); i += 40000)
    for (size_t j = i; j < i + 3000; j++)
      runs[j] = Decision{Raw, 0, 1};
  std::vector<ZPContext> ctx, ctx0;
  const std::vector<unsigned char> runs0 = encode_in_stretches(runs, 0, ctx0);
  ASSERT_GT(runs0.size(), 3 * 4096u);
  for (size_t stretch : {size_t(1), size_t(7), size_t(5000), size_t(1000000)}) {
    const std::vector<unsigned char> out = encode_in_stretches(pinned, stretch, ctx);
    ASSERT_EQ(out.size(), 1371u) << stretch;
    EXPECT_EQ(fnv1a(out), 0x6571983294007e2eull) << stretch;
    EXPECT_EQ(ctx, (std::vector<ZPContext>{94, 74, 60, 54, 42, 30, 24, 3, 9, 17, 25, 49, 61, 165,
                                            155, 10}))
        << stretch;
    EXPECT_EQ(encode_in_stretches(runs, stretch, ctx), runs0) << stretch;
    EXPECT_EQ(ctx, ctx0) << stretch;
  }
  ctx.assign(16, 0);
  VecStream in(runs0);
  ZPCodec zp(in, 0);
  for (size_t i = 0; i < runs.size(); i++)
    ASSERT_EQ(decode_one(zp, runs[i], ctx), runs[i].bit) << "decision " << i;
}

// ---------------------------------------------------------------- plain form

// The encoder as plainly as it can be written: the interval's low end
// shifted out a bit at a time through a 24-bit delay line, each bit that
// leaves it resolving the run of pending bits behind it, the first 25 bits
// dropped. The codec's forms must give its bytes and byte counts exactly.
class PlainEncoder {
public:
  std::vector<unsigned char> bytes;

  void encode(const Decision &x, std::vector<ZPContext> &ctx)
  {
    const ZPTableEntry *t = ZPCodec::default_table();
    if (x.kind == Raw || x.kind == RawIW) {
      const uint32_t z = x.kind == Raw ? 0x8000 + (a >> 1) : 0x8000 + ((a + a + a) >> 3);
      x.bit ? lps(z) : mps(z);
      return;
    }
    ZPContext &c = ctx[x.ctx];
    const ZPContext state = c;
    uint32_t z = a + t[state].prob;
    const uint32_t d = 0x6000 + ((z + a) >> 2);
    if (x.bit != (state & 1)) {
      if (x.kind == Adaptive)
        c = t[state].next_lps;
      lps(std::min(z, d));
    } else if (z >= 0x8000) {
      if (x.kind == Adaptive && a >= t[state].mps_limit)
        c = t[state].next_mps;
      mps(std::min(z, d));
    } else {
      a = z;
    }
  }
  void flush()
  {
    low = low > 0x8000 ? 0x10000 : low > 0 ? 0x8000 : 0;
    while (delay != 0xffffff || low)
      shift_out();
    put(1);
    for (; run; run--)
      put(0);
    while (fill)
      put(1);
  }

private:
  uint32_t a = 0, low = 0, delay = 0xffffff, run = 0, byte = 0;
  int lag = 25, fill = 0;

  void mps(uint32_t z)
  {
    a = z;
    if (a >= 0x8000) {
      shift_out();
      a = (a << 1) & 0xffff;
    }
  }
  void lps(uint32_t z)
  {
    low += 0x10000 - z;
    a += 0x10000 - z;
    while (a >= 0x8000) {
      shift_out();
      a = (a << 1) & 0xffff;
    }
  }
  void shift_out()
  {
    delay = (delay << 1) + 1 - (low >> 15);
    low = (low << 1) & 0xffff;
    const uint32_t top = delay >> 24;
    delay &= 0xffffff;
    if (top == 0) {
      run++;
      return;
    }
    const int b = top == 1;
    put(b);
    for (; run; run--)
      put(!b);
  }
  void put(int b)
  {
    if (lag) {
      lag--;
      return;
    }
    byte = byte << 1 | b;
    if (++fill == 8) {
      bytes.push_back((unsigned char)byte);
      byte = 0;
      fill = 0;
    }
  }
};

struct PlainCase {
  const char *name;
  size_t count;
  bool raw;      // raw decisions among the adaptive and static ones
  double p1;     // the probability of a 1; below 0 a ladder of skews by context
  size_t ones;   // runs of raw 1s this long every 5000 decisions (long pending runs)
};

std::vector<Decision> plain_case_decisions(const PlainCase &c, unsigned seed)
{
  std::vector<Decision> d = random_decisions(seed, c.count, 9);
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t i = 0; i < d.size(); i++) {
    Decision &x = d[i];
    if (!c.raw && (x.kind == Raw || x.kind == RawIW))
      x.kind = Adaptive;
    if (c.p1 >= 0)
      x.bit = u(rng) < c.p1;
    if (c.ones && i % 5000 < c.ones)
      x = Decision{i % 2 ? Raw : RawIW, 0, 1};
  }
  return d;
}

TEST(ZPPlainForm, EveryFormGivesThePlainBytesAndCounts)
{
  const PlainCase cases[] = {
      {"uniform adaptive", 30000, false, 0.5, 0},
      {"skewed adaptive", 60000, false, -1, 0},
      {"nearly always 0", 60000, false, 0.001, 0},
      {"all kinds, skewed", 60000, true, -1, 0},
      {"all kinds, uniform", 30000, true, 0.5, 0},
      {"long pending runs", 60000, true, -1, 3000},
      {"only raw 1s", 5000, true, 1.0, 5000},
  };
  for (const PlainCase &c : cases) {
    for (unsigned seed : {1u, 2u}) {
      const std::vector<Decision> d = plain_case_decisions(c, seed);
      const std::vector<ZPContext> start = starting_contexts(seed, 9);
      // Stretch 0: the codec's own calls; otherwise local-state encoders
      // living for up to that many decisions, one codec call between them.
      for (size_t stretch : {size_t(0), size_t(1), size_t(13), size_t(2000)}) {
        SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed) + ", stretch " +
                     std::to_string(stretch));
        std::vector<ZPContext> pctx = start, ctx = start;
        PlainEncoder plain;
        VecStream out;
        std::mt19937 rng(seed);
        {
          ZPCodec zp(out, 1);
          for (size_t i = 0; i < d.size();) {
            if (stretch) {
              ZPEncoder local(zp);
              for (size_t end = std::min(d.size(), i + 1 + rng() % stretch); i < end; i++) {
                encode_one(local, d[i], ctx);
                plain.encode(d[i], pctx);
              }
            }
            if (i < d.size()) {
              encode_one(zp, d[i], ctx);
              plain.encode(d[i++], pctx);
            }
            ASSERT_EQ(zp.bytes_written(), plain.bytes.size()) << "after decision " << i;
          }
          zp.flush_encoder();
          plain.flush();
          EXPECT_EQ(zp.bytes_written(), plain.bytes.size());
        }
        EXPECT_EQ(out.bytes, plain.bytes);
        EXPECT_EQ(ctx, pctx);
      }
    }
  }
  // Streams too short to fill the dropped bits, and just past them.
  for (size_t n = 0; n <= 64; n++) {
    const std::vector<Decision> d = random_decisions(unsigned(n), n, 4);
    std::vector<ZPContext> ctx(4, 0), pctx(4, 0);
    PlainEncoder plain;
    VecStream out;
    {
      ZPCodec zp(out, 1);
      ZPEncoder local(zp);
      for (const Decision &x : d) {
        encode_one(local, x, ctx);
        plain.encode(x, pctx);
      }
    }
    plain.flush();
    EXPECT_EQ(out.bytes, plain.bytes) << n << " decisions";
  }
}

} // namespace
