// Slice encoding of one plane (the decisions recorded by block ranges, then
// coded in order, and the quality estimate), and the masked forward transform.
#include "codec/IWCodec.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "codec/IWShared.h"
#include "codec/IWTransform.h"
#include "core/GException.h"
#include "core/ThreadPool.h"

using namespace iw44;

namespace {

const float band_norms[16] = {2627.98901f, 183.289307f, 183.295898f, 51.1469002f,
                              45.8334389f, 45.8346214f, 12.7922497f, 11.4967098f,
                              11.4971199f, 3.21888804f, 2.99928093f, 2.99947596f,
                              0.873316169f, 1.07445097f, 1.07451105f, 0.428931803f};


// Steps of forward_mask a row of a lattice at a time (its columns every
// step samples), in a form the compiler makes into vectors: the hidden
// samples of a row, those of odd columns only in an even row (odd_row 0).
template <int step> void hide_row(short *s, const signed char *mask, int w, int odd_row, bool first)
{
  const int even = odd_row ? -1 : 0; // hides the even columns too
  const int n = (w + step - 1) / step;
  if (first)
    for (int i = 0; i < n; i++) {
      const int x = i * step;
      const bool hide = mask[x] && ((i & 1) | even);
      const short v = wrap16((-s[x]) >> 1);
      s[x] = hide ? v : s[x];
    }
  else
    for (int i = 0; i < n; i++) {
      const int x = i * step;
      const bool hide = mask[x] && ((i & 1) | even);
      s[x] = hide ? (short)0 : s[x];
    }
}

// The visible samples back from the page, halfway at first; returns the
// largest departure among them.
template <int step> int restore_row(short *s, const short *page, const signed char *mask, int w, bool first)
{
  int most = 0;
  const int n = (w + step - 1) / step;
  if (first)
    for (int i = 0; i < n; i++) {
      const int x = i * step;
      const short sample = page[x], old = s[x], delta = wrap16(sample - old);
      const int ad = delta < 0 ? -delta : delta;
      const short hidden = mask[x] ? -1 : 0;
      most = std::max(most, ad & ~hidden);
      s[x] = (short)((old & hidden) | (wrap16(sample + (delta >> 1)) & ~hidden));
    }
  else
    for (int i = 0; i < n; i++) {
      const int x = i * step;
      const short sample = page[x], old = s[x], delta = wrap16(sample - old);
      const int ad = delta < 0 ? -delta : delta;
      const short hidden = mask[x] ? -1 : 0;
      most = std::max(most, ad & ~hidden);
      s[x] = (short)((old & hidden) | (sample & ~hidden));
    }
  return most;
}

} // namespace

namespace iw44 {

// Coarse lattice of the interpolation: one level per pass.
void interpolate_mask(short *data, int w, int h, int rowsize, const signed char *mask,
                      int mskrowsize)
{
  const size_t n = (size_t)w * h;
  std::vector<int> count(n);
  std::vector<short> sdata(n);
  for (int i = 0; i < h; i++)
    for (int j = 0; j < w; j++) {
      count[(size_t)i * w + j] = mask[(size_t)i * mskrowsize + j] ? 0 : 0x1000;
      sdata[(size_t)i * w + j] = data[(size_t)i * rowsize + j];
    }
  int split = 1, scale = 2;
  bool again = true;
  while (again && scale < w && scale < h) {
    again = false;
    for (int y0 = 0; y0 < h; y0 += scale)
      for (int x0 = 0; x0 < w; x0 += scale) {
        int ys = (y0 + split > h) ? y0 - scale : y0;
        int xs = (x0 + split > w) ? x0 - scale : x0;
        long long sum = 0, weight = 0;
        bool unfilled = false;
        for (int y = ys; y < y0 + scale && y < h; y += split)
          for (int x = xs; x < x0 + scale && x < w; x += split) {
            int k = count[(size_t)y * w + x];
            if (k > 0) {
              weight += k;
              sum += (long long)k * sdata[(size_t)y * w + x];
            } else if (y >= y0 && x >= x0) {
              unfilled = true;
            }
          }
        const size_t corner = (size_t)y0 * w + x0;
        if (weight == 0) {
          again = true;
          count[corner] = 0;
        } else {
          int a = int(sum / weight);
          if (unfilled)
            for (int y = y0; y < y0 + scale && y < h; y++)
              for (int x = x0; x < x0 + scale && x < w; x++)
                if (count[(size_t)y * w + x] == 0) {
                  data[(size_t)y * rowsize + x] = wrap16(a);
                  count[(size_t)y * w + x] = 1;
                }
          long long c = weight >> 2;
          count[corner] = c > 0x7FFFFFFF ? 0x7FFFFFFF : int(c);
          sdata[corner] = wrap16(a);
        }
      }
    split = scale;
    scale += scale;
  }
}

// The forward transform with the hidden detail coefficients chosen so that
// the visible samples are reproduced (alternating projections per level).
void forward_mask(short *data, int w, int h, int rowsize, int begin, int end,
                  const signed char *msk8, int mskrowsize, int half)
{
  const size_t n = (size_t)w * h;
  std::vector<signed char> smask(n);
  std::vector<short> sdata(n);
  for (int i = 0; i < h; i++)
    for (int j = 0; j < w; j++)
      smask[(size_t)i * w + j] = msk8[(size_t)i * mskrowsize + j];
  int maxiter = 14;
  for (unsigned long long k = n; k; k >>= 1)
    maxiter++;
  // Every step between the transforms works sample by sample on the
  // lattice of a scale: rows y = 0, step, ... in bands on the threads; fn
  // gets a band's rows and returns a figure, the largest is returned.
  ThreadPool &pool = ThreadPool::shared();
  const auto lattice_rows = [&](int step, const std::function<int(int, int)> &fn) {
    const int nrows = (h + step - 1) / step, ncols = (w + step - 1) / step;
    const int grain = std::max(1, band_samples / 4 / std::max(1, ncols));
    const int bands = (nrows + grain - 1) / grain;
    std::vector<int> result(bands, 0);
    pool.parallel_for(bands, 1, [&](int b0, int b1) {
      for (int b = b0; b < b1; b++)
        result[b] = fn(b * grain * step, std::min(h, (b + 1) * grain * step));
    });
    int m = 0;
    for (int r : result)
      m = std::max(m, r);
    return m;
  };
  int eps = 32;
  for (int scale = begin; scale < end; scale += scale) {
    lattice_rows(scale, [&](int y0, int y1) {
      for (int y = y0; y < y1; y += scale)
        for (int x = 0; x < w; x += scale)
          sdata[(size_t)y * w + x] = data[(size_t)y * rowsize + x];
      return 0;
    });
    int maxdelta = 0x3FC0;
    bool first = true;
    for (int iter = 0;; iter++) {
      if (iter >= maxiter) {
        forward_transform(data, w, h, rowsize, scale, end);
        return;
      }
      forward_transform(sdata.data(), w, h, w, scale, scale + scale);
      lattice_rows(scale, [&](int y0, int y1) {
        if (scale <= 4) {
          for (int y = y0; y < y1; y += scale) {
            short *const s = sdata.data() + (size_t)y * w;
            const signed char *const m = smask.data() + (size_t)y * w;
            if (scale == 1)
              hide_row<1>(s, m, w, y & 1, first);
            else if (scale == 2)
              hide_row<2>(s, m, w, y & 2, first);
            else
              hide_row<4>(s, m, w, y & 4, first);
          }
          return 0;
        }
        for (int y = y0; y < y1; y += scale)
          for (int x = 0; x < w; x += scale) {
            size_t k = (size_t)y * w + x;
            if (((y | x) & scale) && smask[k])
              sdata[k] = first ? wrap16((-sdata[k]) >> 1) : 0;
          }
        return 0;
      });
      if (maxdelta <= eps || (half && scale == 1))
        break;
      backward_transform(sdata.data(), w, h, w, scale + scale, scale);
      maxdelta = lattice_rows(scale, [&](int y0, int y1) {
        int most = 0;
        if (scale <= 4) {
          for (int y = y0; y < y1; y += scale) {
            short *const s = sdata.data() + (size_t)y * w;
            const short *const page = data + (size_t)y * rowsize;
            const signed char *const m = smask.data() + (size_t)y * w;
            most = std::max(most, scale == 1   ? restore_row<1>(s, page, m, w, first)
                                  : scale == 2 ? restore_row<2>(s, page, m, w, first)
                                               : restore_row<4>(s, page, m, w, first));
          }
          return most;
        }
        for (int y = y0; y < y1; y += scale)
          for (int x = 0; x < w; x += scale) {
            size_t k = (size_t)y * w + x;
            if (smask[k])
              continue;
            short sample = data[(size_t)y * rowsize + x];
            short delta = wrap16(sample - sdata[k]);
            int ad = delta < 0 ? -delta : delta;
            if (ad > most)
              most = ad;
            sdata[k] = first ? wrap16(sample + (delta >> 1)) : sample;
          }
        return most;
      });
      if (maxdelta <= eps && first) {
        maxdelta = 0x3FC0;
        first = false;
      }
    }
    const int s2 = scale + scale;
    lattice_rows(scale, [&](int y0, int y1) {
      for (int y = y0; y < y1; y += scale)
        for (int x = 0; x < w; x += scale)
          data[(size_t)y * rowsize + x] = sdata[(size_t)y * w + x];
      return 0;
    });
    // Each kept cell of the coarser lattice reads only cells that no other
    // one writes.
    lattice_rows(s2, [&](int y0, int y1) {
      for (int y = y0; y < y1; y += s2) {
        int ym = y == 0 ? 0 : y - scale;
        int yp = y + scale < h ? y + scale : ym;
        for (int x = 0; x < w; x += s2) {
          size_t k = (size_t)y * w + x;
          bool keep = smask[k] && smask[(size_t)ym * w + x] && smask[(size_t)yp * w + x] &&
                      (x - scale < 0 || smask[k - scale]) && (x + scale >= w || smask[k + scale]);
          if (!keep)
            smask[k] = 0;
        }
      }
      return 0;
    });
    eps >>= 1;
  }
}

} // namespace iw44

bool _IWCodec::begin_slice()
{
  assert(encoding);
  return plane >= 0 && !is_empty_slice();
}

int _IWCodec::end_slice() { return plane < 0 ? 0 : next_band(); }

void _IWCodec::emit(ZPCodec &zp, const std::vector<unsigned char> &decisions)
{
  // The contexts in one array indexed by the recorded numbers, so that a
  // decision needs no branch to find its context.
  static_assert(sizeof(ctx_start) == 32 && sizeof(ctx_bucket) == CTX_REFINE - 32,
                "the recorded context numbers");
  ZPContext ctx[128];
  memcpy(ctx, ctx_start, 32);
  memcpy(ctx + 32, ctx_bucket, 80);
  ctx[CTX_REFINE] = ctx_refine;
  ctx[CTX_BAND] = ctx_band;
  {
    ZPEncoder e(zp);
    for (const unsigned char c : decisions) {
      const int n = c & 0x7F, bit = c >> 7;
      if (n == CTX_RAW)
        e.encode_raw_iw(bit);
      else
        e.encode_bit(bit, ctx[n]);
    }
  }
  memcpy(ctx_start, ctx, 32);
  memcpy(ctx_bucket, ctx + 32, 80);
  ctx_refine = ctx[CTX_REFINE];
  ctx_band = ctx[CTX_BAND];
}

_IWCodec::SliceState _IWCodec::slice_state() const
{
  SliceState s;
  s.band = band;
  s.plane = plane;
  memcpy(s.band_thres, band_thres, sizeof band_thres);
  memcpy(s.lo_thres, lo_thres, sizeof lo_thres);
  return s;
}

int _IWCodec::next_slice_state(SliceState &s)
{
  // As end_slice: next_band and halve_thresholds.
  if (s.plane < 0)
    return 0;
  if (++s.band <= 9)
    return 1;
  s.band = 0;
  s.plane++;
  int any = 0;
  for (int i = 0; i < 16; i++)
    any |= s.lo_thres[i] >>= 1;
  for (int i = 0; i < 10; i++)
    any |= s.band_thres[i] >>= 1;
  if (!any) {
    s.plane = -1;
    return 0;
  }
  return 1;
}

bool _IWCodec::slice_walks(const SliceState &s)
{
  if (s.plane < 0)
    return false;
  if (s.band != 0)
    return in_range(s.band_thres[s.band]);
  for (int i = 0; i < 16; i++)
    if (in_range(s.lo_thres[i]))
      return true;
  return false;
}

int _IWCodec::coded_threshold(const SliceState &s, int b, int i)
{
  const int bb = b == 0 ? 0 : (b < 4 ? b : (b < 16 ? 3 + b / 4 : 6 + b / 16));
  const int t = bb == 0 ? s.lo_thres[i] : s.band_thres[bb];
  // Thresholds halve from plane to plane; a band's slice of this plane is
  // done once the walk has passed it.
  if (t == 0)
    return 1;
  const int last = bb < s.band ? t : 2 * t;
  return in_range(last) ? last : 0;
}

namespace {
// Magnitudes beyond 0x7FFF (only -32768 has one) refine as 0x7FFF does: the
// coded value stops below 0x8000.
inline int coded_magnitude(int v)
{
  const int m = v < 0 ? -v : v;
  return m > 0x7FFF ? 0x7FFF : m;
}
} // namespace

void _IWCodec::find_band_peaks()
{
  const int nb = map.nblocks;
  band_peaks.assign((size_t)10 * nb, 0);
  ThreadPool::shared().parallel_for(nb, 256, [&](int k0, int k1) {
    for (int band = 1; band < 10; band++) {
      const int fbucket = band_buckets[band][0], nbucket = band_buckets[band][1];
      if (fbucket >= source_buckets)
        continue;
      for (int k = k0; k < k1; k++) {
        const short *p = source + _IWMap::dense_offset(fbucket, k, nb);
        unsigned m = 0;
        for (int i = 0; i < 16 * nbucket; i++) {
          const int v = p[i];
          m |= unsigned(v < 0 ? -v : v);
        }
        band_peaks[(size_t)band * nb + k] = uint16_t(m);
      }
    }
  });
}

bool _IWCodec::coded_bucket(int k, int b, short out[16]) const
{
  if (!encoding)
    G_THROW("Cannot tell coded values when decoding");
  bool any = false;
  const SliceState s = slice_state();
  for (int i = 0; i < 16; i++) {
    const int v = b < source_buckets ? source[_IWMap::dense_offset(b, k, map.nblocks) + i] : 0;
    const int t = coded_threshold(s, b, i), m = v < 0 ? -v : v;
    out[i] = 0;
    if (t && m >= t) {
      out[i] = short((coded_magnitude(v) & ~(t - 1)) + (t >> 1));
      any = true;
    }
  }
  return any;
}

void _IWCodec::record_blocks(int k0, int k1, std::vector<unsigned char> &out)
{
  record_blocks(slice_state(), k0, k1, out);
}

void _IWCodec::record_blocks(const SliceState &s, int k0, int k1,
                             std::vector<unsigned char> &out) const
{
  const int band = s.band;
  const int fbucket = band_buckets[band][0], nbucket = band_buckets[band][1];
  // As decode_blocks, the states as masks; but every state follows from the
  // coefficient and the thresholds: significant where it reaches the
  // threshold of the plane before (it was coded then), newly significant
  // where it reaches this one.
  int thres[16];
  short limit[16], before[16];
  unsigned live = 0, known = 0;
  for (int i = 0; i < 16; i++) {
    const int t = band == 0 ? s.lo_thres[i] : s.band_thres[band];
    thres[i] = t;
    if (band != 0 || in_range(t))
      live |= 1u << i;
    limit[i] = short(in_range(t) ? t : 1);
    const int tb = coded_threshold(s, fbucket, i);
    if (tb)
      known |= 1u << i;
    before[i] = short(tb ? tb : 1);
  }
  known &= live;
  // The refinements: the threshold's bit of the magnitude, and whether the
  // coded value was above 3 t (the magnitude at least 4 t, which only a
  // threshold below 0x2000 allows).
  short bit_of[16], four[16];
  unsigned above = 0;
  for (int i = 0; i < 16; i++) {
    const int t = thres[i];
    bit_of[i] = short(in_range(t) ? t : 0);
    if (in_range(4 * t))
      above |= 1u << i;
    four[i] = short(in_range(4 * t) ? 4 * t : 1);
  }
  // The parents' coefficients coded so far (a band above 0): the parent
  // band's slice of this plane is done.
  short plimit[16];
  unsigned pknown = 0;
  const int pband = band == 0 ? 0 : (band <= 3 ? 0 : band - 3);
  const int pfirst = band_buckets[pband][0];
  for (int i = 0; i < 16; i++) {
    const int tp = band == 0 ? 0 : coded_threshold(s, pfirst, i);
    if (tp)
      pknown |= 1u << i;
    plimit[i] = short(tp ? tp : 1);
  }
  const bool pabsent = pfirst >= source_buckets;
  // The decisions go to out as context numbers (see emit), through a
  // pointer into room made for a whole block at a time: a block takes at
  // most a band decision, then a decision per bucket and three per
  // coefficient.
  const size_t most = 1 + (size_t)nbucket * (1 + 16 * 3);
  size_t used = out.size();
  unsigned char *d = 0;
  const auto put = [&d](int ctx, int bit) { *d++ = (unsigned char)(ctx | (bit << 7)); };
  const int bucket_ctx = 32 + 8 * band;
  unsigned sig[16], und[16], big[16];
  const int nblocks = map.nblocks;
  // An absent bucket reads as zeros: nothing in it is ever coded.
  const bool absent = fbucket >= source_buckets;
  const size_t start = _IWMap::dense_offset(fbucket, 0, nblocks);

  // Above band 0 the threshold is one power of two: a block whose peak is
  // below it has nothing significant, nothing newly so.
  const uint16_t *const peaks = band > 0 ? band_peaks.data() + (size_t)band * nblocks : 0;
  const unsigned quiet_below = band > 0 ? unsigned(thres[0]) : 0;

  for (int k = k0; k < k1; k++) {
    if (out.size() - used < most)
      out.resize(std::max(2 * out.size(), used + most));
    unsigned char *const first = out.data() + used;
    d = first;
    const bool quiet = absent || (peaks && peaks[k] < quiet_below);
    if (quiet && nbucket == 16) {
      put(CTX_BAND, 0);
      used += (size_t)(d - first);
      continue;
    }
    const short *src = absent ? 0 : source + start + (size_t)k * nbucket * 16;
    unsigned anysig = 0, anyund = 0, anybig = 0;
    for (int j = 0; j < nbucket; j++) {
      if (quiet) {
        sig[j] = big[j] = 0;
        und[j] = live;
      } else {
        sig[j] = known ? at_least_mask(src + 16 * j, before) & known : 0;
        und[j] = ~sig[j] & live;
        big[j] = at_least_mask(src + 16 * j, limit) & und[j];
      }
      anysig |= sig[j];
      anyund |= und[j];
      anybig |= big[j];
    }

    bool newly = nbucket < 16 || anysig;
    if (!newly && anyund) {
      newly = anybig != 0;
      put(CTX_BAND, newly ? 1 : 0);
    }

    if (newly) {
      // The parents' significance, for the contexts: one parent bucket for
      // bands 1 to 6, four for bands 7 to 9 (each the parent of four).
      uint64_t parents = 0;
      if (band > 0 && !pabsent) {
        const int np = nbucket == 16 ? 4 : 1;
        const short *pp = source + _IWMap::dense_offset(pfirst, k, nblocks);
        for (int p = 0; p < np; p++)
          parents |= uint64_t(at_least_mask(pp + 16 * p, plimit) & pknown) << (16 * p);
      }
      const int base = anysig ? 4 : 0;
      for (int j = 0; j < nbucket; j++) {
        if (!und[j])
          continue;
        int n = base;
        if (band > 0) {
          const int b = fbucket + j;
          // Parent bucket b >> 2 holds the parents at 4 b mod 16.
          const int pslot = nbucket == 16 ? (j >> 2) : 0;
          const unsigned four = unsigned(parents >> (16 * pslot + ((4 * b) & 15))) & 15u;
          const int c = count_bits(four);
          n += c < 3 ? c : 3;
        }
        put(bucket_ctx + n, big[j] ? 1 : 0);
      }

      for (int j = 0; j < nbucket; j++) {
        if (!big[j])
          continue;
        const short *pb = src + 16 * j;
        const int ctx = sig[j] ? 8 : 0;
        unsigned m = und[j];
        int r = count_bits(m);
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          const int bit = (big[j] >> i) & 1;
          put(ctx + (r < 7 ? r : 7), bit);
          if (bit) {
            put(CTX_RAW, pb[i] < 0 ? 1 : 0);
            r = 0;
          } else if (r > 0) {
            r--;
          }
        }
      }
    }

    if (anysig) {
      // Coded at twice the threshold, a magnitude m sits in the middle of
      // [m & ~(2t - 1), + 2t): the bit is whether it lies in the upper half,
      // and the coded value was at most 3 t while m was below 4 t.
      for (int j = 0; j < nbucket; j++) {
        unsigned m = sig[j];
        if (!m)
          continue;
        const short *pb = src + 16 * j;
        const unsigned ones = bits_mask(pb, bit_of), raw = at_least_mask(pb, four) & above;
        while (m) {
          const int i = __builtin_ctz(m);
          m &= m - 1;
          put((raw >> i) & 1 ? CTX_RAW : CTX_REFINE, (ones >> i) & 1);
        }
      }
    }
    used += (size_t)(d - first);
  }
  out.resize(used);
}

float _IWCodec::estimate_decibel(float frac)
{
  if (!encoding)
    G_THROW("Cannot estimate error when decoding");
  float norm_lo[16], norm_hi[10];
  for (int i = 0; i < 4; i++)
    norm_lo[i] = band_norms[i];
  for (int i = 4; i < 8; i++)
    norm_lo[i] = band_norms[4];
  for (int i = 8; i < 12; i++)
    norm_lo[i] = band_norms[5];
  for (int i = 12; i < 16; i++)
    norm_lo[i] = band_norms[6];
  norm_hi[0] = 0;
  for (int b = 1; b < 10; b++)
    norm_hi[b] = band_norms[b + 6];
  int bucket_band[64];
  for (int b = 0; b < 10; b++)
    for (int j = 0; j < band_buckets[b][1]; j++)
      bucket_band[band_buckets[b][0] + j] = b;

  const int nb = map.nblocks;
  if (nb <= 0)
    return std::numeric_limits<float>::infinity();
  short tcoded[64][16];
  const SliceState s = slice_state();
  for (int b = 0; b < source_buckets; b++)
    for (int i = 0; i < 16; i++)
      tcoded[b][i] = short(coded_threshold(s, b, i));
  std::vector<float> xmse(nb);
  ThreadPool::shared().parallel_for(nb, 64, [&](int k0, int k1) {
    for (int k = k0; k < k1; k++) {
      float err = 0;
      for (int b = 0; b < source_buckets; b++) {
        const short *pb = source + _IWMap::dense_offset(b, k, nb);
        for (int i = 0; i < 16; i++) {
          const float norm = b == 0 ? norm_lo[i] : norm_hi[bucket_band[b]];
          const int v = pb[i], m = v < 0 ? -v : v, t = tcoded[b][i];
          float delta = float(m);
          if (t && m >= t)
            delta = float(m) - float((coded_magnitude(v) & ~(t - 1)) + (t >> 1));
          err += norm * delta * delta;
        }
      }
      xmse[k] = err / 1024;
    }
  });
  int m = int(floor((1 - frac) * (nb - 1) + 0.5));
  m = m < 0 ? 0 : (m > nb - 1 ? nb - 1 : m);
  std::nth_element(xmse.begin(), xmse.begin() + m, xmse.end());
  // Summed in one order whatever the library's nth_element leaves.
  std::sort(xmse.begin() + m, xmse.end());
  long double sum = 0;
  for (int k = m; k < nb; k++)
    sum += xmse[k];
  const long double mean = sum / (nb - m);
  return float(10.0L * logl(266342400.0L / mean) / 2.302585125L);
}
