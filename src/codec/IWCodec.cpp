// The slice coder of one plane, what both directions share: thresholds,
// the schedule of bands and bit planes, and the choice of direction.
#include "codec/IWCodec.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "codec/IWShared.h"
#include "core/GException.h"

using namespace iw44;

namespace {
// Entries 0-3 serve single coefficients of band 0, 4-6 serve groups of four, and 7-15 serve bands
// 1-9.
const int initial_thresholds[16] = {1 << 16, 1 << 17, 1 << 17, 1 << 18, 1 << 18, 1 << 18,
                                    1 << 19, 1 << 19, 1 << 19, 1 << 20, 1 << 20, 1 << 20,
                                    1 << 21, 1 << 20, 1 << 20, 1 << 21};
} // namespace

// ---------------------------------------------------------------------------
// _IWCodec

const int _IWCodec::band_buckets[10][2] = {{0, 1},  {1, 1},  {2, 1},  {3, 1},  {4, 4},
                                           {8, 4},  {12, 4}, {16, 16}, {32, 16}, {48, 16}};

_IWCodec::_IWCodec(_IWMap &m, int enc)
    : map(m), encoding(enc), band(0), plane(1), ctx_refine(0), ctx_band(0), source(0),
      source_buckets(0)
{
  for (int i = 0; i < 4; i++)
    lo_thres[i] = initial_thresholds[i];
  for (int i = 4; i < 8; i++)
    lo_thres[i] = initial_thresholds[4];
  for (int i = 8; i < 12; i++)
    lo_thres[i] = initial_thresholds[5];
  for (int i = 12; i < 16; i++)
    lo_thres[i] = initial_thresholds[6];
  band_thres[0] = 0;
  for (int i = 1; i < 10; i++)
    band_thres[i] = initial_thresholds[i + 6];
  // Ends once the first threshold fits 15 bits: 65536 takes two halvings to reach 16384. The
  // others are halved along with it to keep their ratios, so the largest, 2097152, starts at
  // 524288.
  while (lo_thres[0] > 0x7FFF) {
    for (int i = 0; i < 16; i++)
      lo_thres[i] >>= 1;
    for (int i = 0; i < 10; i++)
      band_thres[i] >>= 1;
  }
  memset(coef_state, 0, sizeof(coef_state));
  memset(bucket_state, 0, sizeof(bucket_state));
  memset(ctx_start, 0, sizeof(ctx_start));
  memset(ctx_bucket, 0, sizeof(ctx_bucket));
  if (encoding) {
    const int nb = map.nblocks;
    // A dense map is read in place, so its array must outlast the encoding. Otherwise the buckets
    // are copied, 64 of 16 coefficients per block, and an absent bucket stays zero.
    if (map.dense) {
      source = map.dense.get();
      source_buckets = map.dense_buckets;
    } else {
      source_copy.assign((size_t)nb * 1024, 0);
      for (int k = 0; k < nb; k++)
        for (int b = 0; b < 64; b++)
          if (const short *pb = map.blocks[k].bucket(b))
            memcpy(&source_copy[_IWMap::dense_offset(b, k, nb)], pb, 16 * sizeof(short));
      source = source_copy.data();
      source_buckets = 64;
    }
    find_band_peaks();
  }
}

_IWCodec::~_IWCodec() = default;

int _IWCodec::halve_thresholds()
{
  int any = 0;
  for (int i = 0; i < 16; i++) {
    lo_thres[i] >>= 1;
    any |= lo_thres[i];
  }
  for (int i = 0; i < 10; i++) {
    band_thres[i] >>= 1;
    any |= band_thres[i];
  }
  return any != 0;
}

bool _IWCodec::next_slice_codes() const
{
  if (plane < 0)
    return false;
  if (band != 0)
    return in_range(band_thres[band]);
  for (int i = 0; i < 16; i++)
    if (in_range(lo_thres[i]))
      return true;
  return false;
}

uint64_t _IWCodec::next_slice_work() const
{
  return next_slice_codes() ? (uint64_t)map.nblocks * band_buckets[band][1] : 0;
}

// Besides answering, this prepares coef_state for the walk: band 0 marks coefficients with
// thresholds out of range as skipped, while another band in range clears 16 states per bucket.
bool _IWCodec::is_empty_slice()
{
  if (band == 0) {
    for (int i = 0; i < 16; i++)
      coef_state[i] = in_range(lo_thres[i]) ? 0 : SKIPPED;
    return !next_slice_codes();
  }
  if (!in_range(band_thres[band]))
    return true;
  memset(coef_state, 0, 16 * band_buckets[band][1]);
  return false;
}

int _IWCodec::code_slice(ZPCodec &zp)
{
  if (plane < 0)
    return 0;
  if (!is_empty_slice()) {
    if (encoding) {
      record_blocks(0, map.nblocks, log);
      emit(zp, log);
      // record_blocks appends, so decisions left here would be coded again with the next slice.
      log.clear();
    } else {
      decode_blocks(zp, band_buckets[band][0], band_buckets[band][1]);
    }
  }
  // An empty slice codes nothing but still moves the schedule on.
  return next_band();
}

int _IWCodec::next_band()
{
  if (++band <= 9)
    return 1;
  band = 0;
  plane++;
  // Thresholds halve once per ten slices. From the start, 524288 reaches 0 at the twentieth
  // halving, so the image is complete after 200 slices; plane -1 then makes code_slice return 0 at
  // once.
  if (!halve_thresholds()) {
    plane = -1;
    return 0;
  }
  return 1;
}
