// Slice decoding of one plane: the blocks of a band read from the coder,
// bucket by bucket, with the states as bit masks.
#include "codec/IWCodec.h"

#include <cstdint>
#include <cstring>

#include "codec/IWShared.h"

using namespace iw44;

namespace {
// The contexts of one band's walk, copied out of the codec for its length
// (and back after, exception or not): a decision's context then changes
// memory the compiler knows nothing else lives in, so that neither the
// coder's state nor the walk's pointers are reloaded around it.
struct BandContexts {
  BandContexts(_IWCodec &codec) : codec(codec)
  {
    memcpy(start, codec.ctx_start, sizeof(start));
    memcpy(bucket, codec.ctx_bucket[codec.band], sizeof(bucket));
    refine = codec.ctx_refine;
    band = codec.ctx_band;
  }
  ~BandContexts()
  {
    memcpy(codec.ctx_start, start, sizeof(start));
    memcpy(codec.ctx_bucket[codec.band], bucket, sizeof(bucket));
    codec.ctx_refine = refine;
    codec.ctx_band = band;
  }
  BandContexts(const BandContexts &) = delete;
  BandContexts &operator=(const BandContexts &) = delete;

  _IWCodec &codec;
  ZPContext start[32];
  ZPContext bucket[8];
  ZPContext refine;
  ZPContext band;
};

// The coder with every decision appended to a log, as the encoder records
// them: the context's number and the bit in bit 7.
class RecordingDecoder {
public:
  RecordingDecoder(ZPCodec &zp, std::vector<unsigned char> &log, const BandContexts &cx)
      : d(zp), log(log), cx(cx)
  {
  }
  int decode_bit(ZPContext &ctx) { return put(number(&ctx), d.decode_bit(ctx)); }
  int decode_raw_iw() { return put(_IWCodec::CTX_RAW, d.decode_raw_iw()); }

private:
  int number(const ZPContext *ctx) const
  {
    if (ctx == &cx.refine)
      return _IWCodec::CTX_REFINE;
    if (ctx == &cx.band)
      return _IWCodec::CTX_BAND;
    if (ctx >= cx.start && ctx < cx.start + 32)
      return int(ctx - cx.start);
    return 32 + 8 * cx.codec.band + int(ctx - cx.bucket);
  }
  int put(int n, int bit)
  {
    log.push_back((unsigned char)(n | bit << 7));
    return bit;
  }
  ZPDecoder d;
  std::vector<unsigned char> &log;
  const BandContexts &cx;
};

// The decisions of a record instead of the coder's.
class FedDecoder {
public:
  explicit FedDecoder(_IWCodec::Feed &feed) : feed(feed), p(feed.pos) {}
  ~FedDecoder() { feed.pos = p; }
  int decode_bit(ZPContext &) { return next(); }
  int decode_raw_iw() { return next(); }

private:
  FedDecoder(const FedDecoder &) = delete;
  FedDecoder &operator=(const FedDecoder &) = delete;
  int next() { return p < feed.end ? *p++ >> 7 : 0; }
  _IWCodec::Feed &feed;
  const unsigned char *p;
};

// Each nibble of p replaced by the count of its set bits, at most 3.
inline uint64_t capped_nibble_counts(uint64_t p)
{
  uint64_t s = p - ((p >> 1) & 0x5555555555555555ull);
  s = (s & 0x3333333333333333ull) + ((s >> 2) & 0x3333333333333333ull);
  return s - ((s >> 2) & 0x1111111111111111ull);
}

#if defined(__GNUC__)
#define IW_INLINE inline __attribute__((always_inline))
#else
#define IW_INLINE inline
#endif

// The walk of one band's blocks, for a band of NB buckets (LOW: the band of
// the coarsest coefficients, with a threshold each). Inlined where the coder
// is a local, so that its state stays in registers: through a reference, a
// context written back could alias it.
template <int NB, bool LOW, class Decoder>
IW_INLINE void walk_band(_IWCodec &codec, BandContexts &cx, Decoder &d, int fbucket)
{
  const int band = codec.band;
  const int table = fbucket >> 4, first = fbucket & 15;
  int thres[LOW ? 16 : 1], value[LOW ? 16 : 1];
  unsigned live = 0xFFFF;
  if (LOW) {
    live = 0;
    for (int i = 0; i < 16; i++) {
      const int t = codec.lo_thres[i];
      thres[i] = t;
      value[i] = t + (t >> 1) - (t >> 3);
      if (in_range(t))
        live |= 1u << i;
    }
  } else {
    const int t = codec.band_thres[band];
    thres[0] = t;
    value[0] = t + (t >> 1) - (t >> 3);
  }
  ZPContext *const start = cx.start;
  ZPContext *const bucket_ctx = cx.bucket;
  ZPContext &band_ctx = cx.band;
  ZPContext &refine_ctx = cx.refine;
  _IWMap &map = codec.map;
  _IWMap::Block *const blocks = map.blocks.get();
  const int nblocks = map.nblocks;
  // The parents of the band's buckets: NB / 4 buckets from pfirst (one for
  // a band of one bucket, of which the nibble at pshift).
  const int pfirst = fbucket >> 2, pshift = NB == 1 ? 4 * (fbucket & 3) : 0;

  for (int k = 0; k < nblocks; k++) {
    _IWMap::Block &blk = blocks[k];
    // Each band's buckets lie in one table: none there, none coded yet.
    short **tab = blk.tables[table];
    unsigned sig[NB], und[NB];
    unsigned anysig = 0;
    if (!tab) {
      // Band decision of a block where nothing is known yet.
      if (NB == 16 && !d.decode_bit(band_ctx))
        continue;
      for (int j = 0; j < NB; j++) {
        sig[j] = 0;
        und[j] = live;
      }
    } else {
      unsigned anyund = 0;
      for (int j = 0; j < NB; j++) {
        const short *pb = tab[first + j];
        const unsigned nz = pb ? nonzero_mask(pb) : 0;
        sig[j] = nz & live;
        und[j] = ~nz & live;
        anysig |= sig[j];
        anyund |= und[j];
      }
      // Band decision.
      if (NB == 16 && !anysig && (!anyund || !d.decode_bit(band_ctx)))
        continue;
    }

    // Bucket decisions, in the context of how many of the four coefficients
    // of the parent bucket's quarter are not zero (at most 3): the
    // quarters' counts side by side in a word, one nibble a bucket.
    uint64_t counts = 0;
    if (!LOW) {
      if (short **const parents = blk.tables[0]) {
        uint64_t p = 0;
        for (int q = 0; q < (NB + 3) / 4; q++)
          if (const short *pp = parents[pfirst + q])
            p |= (uint64_t)nonzero_mask(pp) << (16 * q);
        counts = capped_nibble_counts(p >> pshift);
      }
    }
    ZPContext *const bctx = bucket_ctx + (anysig ? 4 : 0);
    unsigned fresh = 0;
    for (int j = 0; j < NB; j++) {
      if (und[j] && d.decode_bit(bctx[counts & 15]))
        fresh |= 1u << j;
      counts >>= 4;
    }

    // Coefficient decisions.
    while (fresh) {
      const int j = __builtin_ctz(fresh);
      fresh &= fresh - 1;
      short *pb = tab ? tab[first + j] : 0;
      if (!pb) {
        pb = map.alloc_bucket(blk, fbucket + j);
        tab = blk.tables[table];
      }
      // Until a coefficient turns significant, the context is how many are
      // left to decide (at most 7); from then on, the first.
      ZPContext *const ctx = start + (sig[j] ? 8 : 0);
      unsigned m = und[j];
      for (int r = count_bits(m); m; r--) {
        const int i = __builtin_ctz(m);
        m &= m - 1;
        if (d.decode_bit(ctx[r < 7 ? r : 7])) {
          const int v = value[LOW ? i : 0];
          pb[i] = wrap16(d.decode_raw_iw() ? -v : v);
          break;
        }
      }
      while (m) {
        const int i = __builtin_ctz(m);
        m &= m - 1;
        if (d.decode_bit(ctx[0])) {
          const int v = value[LOW ? i : 0];
          pb[i] = wrap16(d.decode_raw_iw() ? -v : v);
        }
      }
    }

    // Refinement of the coefficients significant before this slice.
    if (anysig) {
      for (int j = 0; j < NB; j++) {
        unsigned m = sig[j];
        if (!m)
          continue;
        short *pb = tab[first + j];
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          const int t = thres[LOW ? i : 0];
          const int orig = pb[i];
          int c = orig < 0 ? -orig : orig;
          int bit;
          if (c <= 3 * t) {
            c += t >> 2;
            bit = d.decode_bit(refine_ctx);
          } else {
            bit = d.decode_raw_iw();
          }
          if (bit)
            c += t >> 1;
          else
            c = c - t + (t >> 1);
          pb[i] = wrap16(orig > 0 ? c : -c);
        }
      }
    }
  }
}

template <int NB, bool LOW> void decode_band(_IWCodec &codec, ZPCodec &zp, int fbucket)
{
  BandContexts cx(codec);
  ZPDecoder d(zp);
  walk_band<NB, LOW>(codec, cx, d, fbucket);
}

template <int NB, bool LOW>
void record_band(_IWCodec &codec, ZPCodec &zp, int fbucket, std::vector<unsigned char> &log)
{
  BandContexts cx(codec);
  RecordingDecoder d(zp, log, cx);
  walk_band<NB, LOW>(codec, cx, d, fbucket);
}
} // namespace

thread_local std::vector<unsigned char> *_IWCodec::record_decisions = 0;
thread_local _IWCodec::Feed *_IWCodec::feed_decisions = 0;

namespace {
template <int NB, bool LOW> void feed_band(_IWCodec &codec, int fbucket, _IWCodec::Feed &feed)
{
  BandContexts cx(codec);
  FedDecoder d(feed);
  walk_band<NB, LOW>(codec, cx, d, fbucket);
}
} // namespace

void _IWCodec::decode_blocks(ZPCodec &zp, int fbucket, int nbucket)
{
  const bool low = band == 0;
  if (Feed *const feed = feed_decisions) {
    if (low)
      feed_band<1, true>(*this, fbucket, *feed);
    else if (nbucket == 1)
      feed_band<1, false>(*this, fbucket, *feed);
    else if (nbucket == 4)
      feed_band<4, false>(*this, fbucket, *feed);
    else
      feed_band<16, false>(*this, fbucket, *feed);
    return;
  }
  if (std::vector<unsigned char> *const log = record_decisions) {
    if (low)
      record_band<1, true>(*this, zp, fbucket, *log);
    else if (nbucket == 1)
      record_band<1, false>(*this, zp, fbucket, *log);
    else if (nbucket == 4)
      record_band<4, false>(*this, zp, fbucket, *log);
    else
      record_band<16, false>(*this, zp, fbucket, *log);
  } else {
    if (low)
      decode_band<1, true>(*this, zp, fbucket);
    else if (nbucket == 1)
      decode_band<1, false>(*this, zp, fbucket);
    else if (nbucket == 4)
      decode_band<4, false>(*this, zp, fbucket);
    else
      decode_band<16, false>(*this, zp, fbucket);
  }
}
