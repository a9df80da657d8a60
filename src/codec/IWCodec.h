// The slice coder of one plane of wavelet coefficients, in both directions:
// bands and bit planes, the decoder's and the encoder's walks of the blocks.
#ifndef LUMO_IWCODEC_H
#define LUMO_IWCODEC_H

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/IWMap.h"
#include "codec/ZPCodec.h"

class _IWCodec {
public:
  enum { SKIPPED = 1, SIGNIFICANT = 2, NEWLY_SIGNIFICANT = 4, UNDECIDED = 8 };

  _IWCodec(_IWMap &map, int encoding);
  ~_IWCodec();

  // Codes the next slice; 1 while more may follow, 0 once the image is complete.
  int code_slice(ZPCodec &zp);
  // Encoder: code_slice in steps. begin_slice: whether the next slice walks
  // the blocks; record_blocks: the decisions of blocks [k0, k1) appended to
  // out (they depend on the source coefficients and the thresholds only and
  // change nothing, so ranges and planes may be walked in parallel); end_slice: on to the next slice, returning code_slice's
  // result; emit: recorded decisions coded, in order.
  bool begin_slice();
  void record_blocks(int k0, int k1, std::vector<unsigned char> &out);
  // Where a slice stands in the schedule: the band, the bit plane and the
  // thresholds. The encoder's walk depends on nothing else, so slices ahead
  // of the codec may be recorded from their states.
  struct SliceState {
    int band, plane;
    int band_thres[10];
    int lo_thres[16];
  };
  SliceState slice_state() const;
  // s moved on to the next slice: end_slice's result.
  static int next_slice_state(SliceState &s);
  // Whether a slice in state s walks the blocks: begin_slice's answer.
  static bool slice_walks(const SliceState &s);
  void record_blocks(const SliceState &s, int k0, int k1, std::vector<unsigned char> &out) const;
  int end_slice();
  void emit(ZPCodec &zp, const std::vector<unsigned char> &decisions);
  // Buckets the next slice visits (0 when it codes nothing): its cost.
  uint64_t next_slice_work() const;
  // The blocks of the current slice, decoded.
  void decode_blocks(ZPCodec &zp, int fbucket, int nbucket);
  // For measuring the coder apart from the walk (bench/): while set, the
  // decoding on this thread appends its decisions here, in the form of the
  // encoder's record (see CTX_REFINE below).
  static thread_local std::vector<unsigned char> *record_decisions;
  // For measuring the walk apart from the coder (bench/): while set, the
  // decoding on this thread takes its decisions from this record instead of
  // the coder (0 past its end), and leaves the coder as it is.
  struct Feed {
    const unsigned char *pos, *end;
  };
  static thread_local Feed *feed_decisions;

  int halve_thresholds();
  // Encoder only: quality of the coefficients coded so far, in decibels.
  float estimate_decibel(float frac);
  // Encoder only: the magnitudes that the decoder holds for bucket b of
  // block k after the slices coded so far; false where it has no bucket.
  bool coded_bucket(int k, int b, short out[16]) const;

  _IWMap &map;
  int encoding;
  int band;
  int plane;
  int band_thres[10];
  int lo_thres[16];
  unsigned char coef_state[256];
  unsigned char bucket_state[16];
  ZPContext ctx_start[32];
  ZPContext ctx_bucket[10][8];
  ZPContext ctx_refine;
  ZPContext ctx_band;

  // First bucket and bucket count of the ten bands.
  static const int band_buckets[10][2];

  // The recorded decisions: a context number (ctx_start 0-31, ctx_bucket
  // 32-111, then these) and the bit in bit 7.
  enum { CTX_REFINE = 112, CTX_BAND = 113, CTX_RAW = 127 };

private:
  _IWCodec(const _IWCodec &) = delete;
  _IWCodec &operator=(const _IWCodec &) = delete;
  bool next_slice_codes() const;
  bool is_empty_slice();
  int next_band();

  std::vector<unsigned char> log;

  // Encoder: the smallest threshold that coefficient i of bucket b has been
  // coded at so far, 0 for none. Every coefficient at or above it is
  // significant, and its coded magnitude is the middle of the interval of
  // that width holding it: the walk keeps no coded values.
  static int coded_threshold(const SliceState &s, int b, int i);

  // Encoder: the map's coefficients in the dense layout (the map's own, or
  // a copy).
  const short *source;
  int source_buckets;
  std::vector<short> source_copy;
  // Encoder: per band above 0 and block (band_peaks[band * nblocks + k]),
  // the magnitudes of the band's coefficients in the block or'ed together:
  // below a threshold (a power of two) where every one is, so that the
  // walk passes a block with nothing to code at a glance.
  std::vector<uint16_t> band_peaks;
  void find_band_peaks();
};

#endif
