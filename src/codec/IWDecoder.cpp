// Slice decoding of one plane: the blocks of a band read from the coder,
// bucket by bucket, with the states as bit masks.
#include "codec/IWCodec.h"

#include "codec/IWShared.h"

using namespace iw44;

namespace {
// The coder with every decision appended to a log, as the encoder records
// them: the context's number and the bit in bit 7.
class RecordingDecoder {
public:
  RecordingDecoder(ZPCodec &zp, std::vector<unsigned char> &log, const _IWCodec &codec)
      : d(zp), log(log), codec(codec)
  {
  }
  int decode_bit(ZPContext &ctx) { return put(number(&ctx), d.decode_bit(ctx)); }
  int decode_raw_iw() { return put(_IWCodec::CTX_RAW, d.decode_raw_iw()); }

private:
  int number(const ZPContext *ctx) const
  {
    if (ctx == &codec.ctx_refine)
      return _IWCodec::CTX_REFINE;
    if (ctx == &codec.ctx_band)
      return _IWCodec::CTX_BAND;
    if (ctx >= codec.ctx_start && ctx < codec.ctx_start + 32)
      return int(ctx - codec.ctx_start);
    return 32 + int(ctx - &codec.ctx_bucket[0][0]);
  }
  int put(int n, int bit)
  {
    log.push_back((unsigned char)(n | bit << 7));
    return bit;
  }
  ZPDecoder d;
  std::vector<unsigned char> &log;
  const _IWCodec &codec;
};
} // namespace

thread_local std::vector<unsigned char> *_IWCodec::record_decisions = 0;

void _IWCodec::decode_blocks(ZPCodec &zp, int fbucket, int nbucket)
{
  if (std::vector<unsigned char> *const log = record_decisions) {
    RecordingDecoder d(zp, *log, *this);
    decode_blocks_with(d, fbucket, nbucket);
  } else {
    ZPDecoder d(zp);
    decode_blocks_with(d, fbucket, nbucket);
  }
}

template <class Decoder> void _IWCodec::decode_blocks_with(Decoder &d, int fbucket, int nbucket)
{
  // The states of a bucket's coefficients are two 16-bit masks, significant
  // and undecided, and everything the loops read lives in locals: the slow
  // path of a decision is a call the compiler must take for a write to any
  // memory.
  const int band = this->band;
  const int table = fbucket >> 4, first = fbucket & 15;
  int thres[16], value[16];
  unsigned live = 0;
  for (int i = 0; i < 16; i++) {
    const int t = band == 0 ? lo_thres[i] : band_thres[band];
    thres[i] = t;
    value[i] = t + (t >> 1) - (t >> 3);
    if (band != 0 || in_range(t))
      live |= 1u << i;
  }
  ZPContext *const start = ctx_start;
  ZPContext *const bucket_ctx = ctx_bucket[band];
  _IWMap::Block *const blocks = map.blocks.get();
  const int nblocks = map.nblocks;
  unsigned sig[16], und[16];
  // The parents of the band's buckets: buckets pfirst, ... of the block.
  const int pfirst = fbucket >> 2, pcount = (nbucket + 3) >> 2;
  static const unsigned char capped_count[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 3};

  for (int k = 0; k < nblocks; k++) {
    _IWMap::Block &blk = blocks[k];
    // Each band's buckets lie in one table: none there, none coded yet.
    short **tab = blk.tables[table];
    unsigned anysig = 0, anyund = 0;
    bool newly;
    if (!tab) {
      // Band decision of a block where nothing is known yet.
      if (nbucket == 16 && !d.decode_bit(ctx_band))
        continue;
      for (int j = 0; j < nbucket; j++) {
        sig[j] = 0;
        und[j] = live;
      }
      newly = true;
    } else {
      for (int j = 0; j < nbucket; j++) {
        const short *pb = tab[first + j];
        const unsigned nz = pb ? nonzero_mask(pb) : 0;
        sig[j] = nz & live;
        und[j] = ~nz & live;
        anysig |= sig[j];
        anyund |= und[j];
      }
      // Band decision.
      newly = nbucket < 16 || anysig;
      if (!newly && anyund)
        newly = d.decode_bit(ctx_band);
    }

    if (newly) {
      // Bucket decisions, in the context of the parent bucket's coefficients
      // (parent_context), from the masks of the band's parent buckets.
      unsigned pmask[4] = {0, 0, 0, 0};
      if (short **const parents = band > 0 ? blk.tables[0] : 0)
        for (int q = 0; q < pcount; q++)
          if (const short *pp = parents[pfirst + q])
            pmask[q] = nonzero_mask(pp);
      const int base = anysig ? 4 : 0;
      unsigned fresh = 0;
      for (int j = 0; j < nbucket; j++) {
        if (!und[j])
          continue;
        const int b = fbucket + j;
        const int n = base + capped_count[(pmask[(b >> 2) - pfirst] >> ((4 * b) & 15)) & 15];
        if (d.decode_bit(bucket_ctx[n]))
          fresh |= 1u << j;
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
        ZPContext *const ctx = start + (sig[j] ? 8 : 0);
        unsigned m = und[j];
        int r = count_bits(m);
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          if (d.decode_bit(ctx[r < 7 ? r : 7])) {
            pb[i] = wrap16(d.decode_raw_iw() ? -value[i] : value[i]);
            r = 0;
          } else if (r > 0) {
            r--;
          }
        }
      }
    }

    // Refinement of the coefficients significant before this slice.
    if (anysig) {
      for (int j = 0; j < nbucket; j++) {
        unsigned m = sig[j];
        if (!m)
          continue;
        short *pb = tab[first + j];
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          const int t = thres[i];
          const int orig = pb[i];
          int c = orig < 0 ? -orig : orig;
          int bit;
          if (c <= 3 * t) {
            c += t >> 2;
            bit = d.decode_bit(ctx_refine);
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
