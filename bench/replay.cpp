// The coder's floor under the wavelet decoding of a page, measured apart
// from the walk of the blocks around it: the page's background decoded as
// lumotopnm decodes it, its decisions recorded once, coded again into one
// stream with the same contexts, and replayed through the decoder alone; the
// encoder is timed on the same decisions.
//
// The walk is timed alone too, taking the recorded decisions instead of
// decoding them: the decoding costs about the coder's time and the walk's
// together.
//
// Usage: replay PAGE [RUNS] [decode|replay|encode|walk]
//   Prints the medians of RUNS (default 5) of the four, in ms and in ns a
//   decision, and their ratios. With a mode only that one runs (once), for
//   callgrind: --toggle-collect='decode_background*', 'replay_decisions*',
//   'encode_decisions*' or 'walk_decisions*'.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/IWCodec.h"
#include "codec/IWImage.h"
#include "codec/ZPCodec.h"
#include "core/GException.h"
#include "core/GString.h"
#include "io/ByteStream.h"
#include "io/IFFByteStream.h"

typedef std::vector<std::vector<unsigned char>> Chunks;

namespace {

Chunks background_chunks(const char *path)
{
  FILE *f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(1);
  }
  std::vector<unsigned char> file;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    file.insert(file.end(), buf, buf + n);
  fclose(f);
  MemoryByteStream bs(file.data(), file.size());
  IFFByteStream iff(bs);
  GString id;
  int size;
  Chunks chunks;
  if (!iff.next_chunk(id, size) || id != "FORM:LUMO")
    return chunks;
  while (iff.next_chunk(id, size)) {
    if (id == "BG44") {
      std::vector<unsigned char> c((size_t)size);
      if (iff.read_fully(c.data(), c.size()) != c.size())
        G_THROW("short chunk");
      chunks.push_back(c);
    }
    iff.close_chunk();
  }
  return chunks;
}

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

__attribute__((noinline)) void decode_background(const Chunks &chunks)
{
  IWPixmap iw;
  if (_IWCodec::feed_decisions) { // see walk_decisions
    DecodeLimits l = iw.get_limits();
    l.work_per_byte = UINT64_MAX;
    iw.set_limits(l);
  }
  for (const std::vector<unsigned char> &c : chunks) {
    MemoryByteStream bs(c.data(), c.size());
    iw.decode_chunk(bs);
  }
}

// The decoding with its decisions taken from log, not decoded: the walk of
// the blocks alone (and what goes around it: the chunks' headers, the
// coefficients' memory), without the work limit, which counts coded bytes.
__attribute__((noinline)) void walk_decisions(const Chunks &chunks, const std::vector<unsigned char> &log)
{
  _IWCodec::Feed feed = {log.data(), log.data() + log.size()};
  _IWCodec::feed_decisions = &feed;
  decode_background(chunks);
  _IWCodec::feed_decisions = 0;
}

__attribute__((noinline)) std::vector<unsigned char> encode_decisions(const std::vector<unsigned char> &log)
{
  MemoryByteStream out;
  {
    ZPCodec zp(out, 1);
    ZPContext ctx[128] = {};
    ZPEncoder e(zp);
    for (unsigned char d : log) {
      const int n = d & 127, bit = d >> 7;
      if (n == _IWCodec::CTX_RAW)
        e.encode_raw_iw(bit);
      else
        e.encode_bit(bit, ctx[n]);
    }
  }
  std::vector<unsigned char> bytes((size_t)out.size());
  out.read_at(bytes.data(), bytes.size(), 0);
  return bytes;
}

// The decisions of log decoded from coded; with Check, the count of those
// that differ. The timed form keeps nothing but the coder live in the loop,
// so that no spilled counter of its own stands in the coder's way.
template <bool Check>
__attribute__((noinline)) size_t replay_decisions(const std::vector<unsigned char> &log,
                                                  const std::vector<unsigned char> &coded)
{
  MemoryByteStream in(coded.data(), coded.size());
  ZPCodec zp(in, 0);
  ZPContext ctx[128] = {};
  ZPDecoder d(zp);
  size_t wrong = 0;
  for (unsigned char x : log) {
    const int n = x & 127;
    const int bit = n == _IWCodec::CTX_RAW ? d.decode_raw_iw() : d.decode_bit(ctx[n]);
    if (Check)
      wrong += (unsigned)(bit ^ (x >> 7));
    else
      asm volatile("" : : "r"(bit));
  }
  return wrong;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: replay PAGE [RUNS] [decode|replay|encode|walk]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
  const char *mode = argc > 3 ? argv[3] : "";
  try {
    const Chunks chunks = background_chunks(argv[1]);
    if (chunks.empty()) {
      fprintf(stderr, "%s: no background chunks\n", argv[1]);
      return 1;
    }
    if (!strcmp(mode, "decode")) {
      decode_background(chunks);
      return 0;
    }
    std::vector<unsigned char> log;
    _IWCodec::record_decisions = &log;
    decode_background(chunks);
    _IWCodec::record_decisions = 0;
    if (!strcmp(mode, "walk")) {
      walk_decisions(chunks, log);
      return 0;
    }
    if (!strcmp(mode, "encode")) {
      encode_decisions(log);
      return 0;
    }
    const std::vector<unsigned char> coded = encode_decisions(log);
    if (!strcmp(mode, "replay")) {
      replay_decisions<false>(log, coded);
      return 0;
    }

    const size_t wrong = replay_decisions<true>(log, coded);

    std::vector<double> dec, rep, enc, walk;
    size_t changed = 0;
    for (int r = 0; r < runs; r++) {
      double t = now();
      decode_background(chunks);
      dec.push_back(now() - t);
      t = now();
      replay_decisions<false>(log, coded);
      rep.push_back(now() - t);
      t = now();
      const std::vector<unsigned char> again = encode_decisions(log);
      enc.push_back(now() - t);
      changed += again != coded;
      t = now();
      walk_decisions(chunks, log);
      walk.push_back(now() - t);
    }
    size_t raw = 0, bytes = 0;
    for (unsigned char x : log)
      raw += (x & 127) == _IWCodec::CTX_RAW;
    for (const std::vector<unsigned char> &c : chunks)
      bytes += c.size();
    const double n = (double)log.size(), td = median(dec), tr = median(rep), te = median(enc);
    printf("decisions %zu (%zu raw), in %zu chunks of %zu bytes; coded again %zu bytes\n", log.size(), raw,
           chunks.size(), bytes, coded.size());
    printf("coefficient decoding %8.1f ms  %5.2f ns a decision\n", td * 1e3, td * 1e9 / n);
    printf("replayed coder       %8.1f ms  %5.2f ns a decision\n", tr * 1e3, tr * 1e9 / n);
    printf("replayed encoder     %8.1f ms  %5.2f ns a decision\n", te * 1e3, te * 1e9 / n);
    printf("walk fed the record  %8.1f ms  %5.2f ns a decision\n", median(walk) * 1e3, median(walk) * 1e9 / n);
    printf("decoding / coder     %8.2f  (median of %d)\n", td / tr, runs);
    printf("encoder / decoder    %8.2f\n", te / tr);
    if (changed) {
      printf("the encoder's bytes changed in %zu runs\n", changed);
      return 1;
    }
    if (wrong) {
      printf("replay differs in %zu decisions\n", wrong);
      return 1;
    }
  } catch (const GException &e) {
    fprintf(stderr, "%s\n", e.get_message());
    return 1;
  }
  return 0;
}
