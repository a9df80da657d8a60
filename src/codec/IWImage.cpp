// The chunk coding that the gray and color wavelet images share: chunk
// headers, slices decoded under the work limit, and slices encoded in parallel.
#include "codec/IWImage.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/IWShared.h"
#include "core/GException.h"
#include "core/Progress.h"
#include "core/ThreadPool.h"
#include "io/ByteStream.h"

using namespace iw44;

namespace {

struct ChunkHeader {
  int serial;
  int slices;
  int major;
  int minor;
  int width;
  int height;
  int chroma;
};

void read_chunk_header(ByteStream &bs, int expected_serial, const _IWMessages &msg,
                       ChunkHeader &h)
{
  unsigned char buf[5];
  if (bs.read_fully(buf, 2) != 2)
    G_THROW(msg.primary);
  h.serial = buf[0];
  h.slices = buf[1];
  if (h.serial != expected_serial)
    G_THROW(msg.serial);
  h.major = h.minor = h.width = h.height = h.chroma = 0;
  if (h.serial != 0)
    return;
  if (bs.read_fully(buf, 2) != 2)
    G_THROW(msg.secondary);
  h.major = buf[0];
  h.minor = buf[1];
  if ((h.major & 0x7F) != 1)
    G_THROW(msg.incompatible);
  if (h.minor > 2)
    G_THROW(msg.recent);
  const size_t n = h.minor > 1 ? 5 : 4;
  if (bs.read_fully(buf, n) != n)
    G_THROW(msg.tertiary);
  h.width = (buf[0] << 8) | buf[1];
  h.height = (buf[2] << 8) | buf[3];
  h.chroma = n == 5 ? buf[4] : 0;
}

void write_chunk_header(ByteStream &bs, int serial, int slices, int major, int width, int height,
                        int chroma)
{
  unsigned char buf[9];
  buf[0] = (unsigned char)serial;
  buf[1] = (unsigned char)slices;
  size_t n = 2;
  if (serial == 0) {
    buf[2] = (unsigned char)major;
    buf[3] = 2;
    buf[4] = (unsigned char)(width >> 8);
    buf[5] = (unsigned char)width;
    buf[6] = (unsigned char)(height >> 8);
    buf[7] = (unsigned char)height;
    buf[8] = (unsigned char)chroma;
    n = 9;
  }
  bs.writall(buf, n);
}

int map_percent(const _IWMap *const *maps, int n)
{
  long long buckets = 0, blocks = 0;
  for (int i = 0; i < n; i++)
    if (maps[i]) {
      buckets += maps[i]->count_buckets();
      blocks += maps[i]->nblocks;
    }
  if (blocks == 0)
    return 0;
  return int(100 * buckets / (64 * blocks));
}

// The decisions of one slice of the planes, taken in parallel in ranges of
// blocks (they depend on the maps only), then coded in order.
class SliceParts {
public:
  // Sets up the slice of the given codecs (null: not in this slice).
  void prepare(_IWCodec *y, _IWCodec *cb, _IWCodec *cr)
  {
    codecs[0] = y;
    codecs[1] = cb;
    codecs[2] = cr;
    // The parts keep their logs' storage from slice to slice.
    used = 0;
    for (int c = 0; c < 3; c++)
      if (codecs[c] && codecs[c]->begin_slice()) {
        const int nblocks = codecs[c]->map.nblocks;
        const int range = std::max(64, nblocks / (4 * ThreadPool::shared().size()));
        for (int k = 0; k < nblocks; k += range, used++) {
          if (used == parts.size())
            parts.emplace_back();
          Part &p = parts[used];
          p.codec = c;
          p.k0 = k;
          p.k1 = std::min(nblocks, k + range);
          p.decisions.clear();
        }
      }
  }
  int count() const { return (int)used; }
  void record(int p)
  {
    Part &q = parts[p];
    codecs[q.codec]->record_blocks(q.k0, q.k1, q.decisions);
  }
  // After every part is recorded: on to the next slice; the codecs' results.
  void finish(int flags[3])
  {
    for (int c = 0; c < 3; c++)
      flags[c] = codecs[c] ? codecs[c]->end_slice() : 0;
  }
  // The decisions coded; needs only the codecs' contexts, so the next slice
  // may be recorded meanwhile.
  void emit(ZPCodec &zp) const
  {
    for (size_t p = 0; p < used; p++)
      codecs[parts[p].codec]->emit(zp, parts[p].decisions);
  }

private:
  struct Part {
    int codec = 0, k0 = 0, k1 = 0;
    std::vector<unsigned char> decisions;
  };
  _IWCodec *codecs[3] = {0, 0, 0};
  std::vector<Part> parts;
  size_t used = 0;
};

// The slices of a chunk whose count is known before any is coded (a slice
// limit alone): planned from the codecs' states, then recorded in windows
// of whole slices in parallel (no slice's walk depends on another's) while
// the window before is coded; a window holds cheap slices by the dozen, so
// that the threads meet far less often than once a slice. Returns the
// running result; n gets the count.
int encode_planned_slices(ZPCodec &zp, int max_slices, _IWCodec *const codecs[3],
                          int chroma_delay, int slices_done, int &n)
{
  struct Step {
    int codec, k0, k1;
    _IWCodec::SliceState state;
  };
  std::vector<Step> steps;
  // Per slice: the codecs it takes (bit c) and where its steps end.
  std::vector<unsigned char> takes;
  std::vector<size_t> ends;
  _IWCodec::SliceState state[3];
  for (int c = 0; c < 3; c++)
    if (codecs[c])
      state[c] = codecs[c]->slice_state();
  ThreadPool &pool = ThreadPool::shared();
  const int threads = pool.size();
  int flag = 1;
  n = 0;
  while ((max_slices <= 0 || n + slices_done < max_slices) && n < 255) {
    const bool chroma = codecs[1] && codecs[2] && chroma_delay <= n + slices_done;
    const unsigned in = chroma ? 7 : 1;
    int f[3] = {0, 0, 0};
    for (int c = 0; c < 3; c++) {
      if (!((in >> c) & 1))
        continue;
      if (_IWCodec::slice_walks(state[c])) {
        const int nblocks = codecs[c]->map.nblocks;
        const int range = std::max(64, nblocks / (4 * threads));
        for (int k = 0; k < nblocks; k += range)
          steps.push_back({c, k, std::min(nblocks, k + range), state[c]});
      }
      f[c] = _IWCodec::next_slice_state(state[c]);
    }
    takes.push_back((unsigned char)in);
    ends.push_back(steps.size());
    flag = f[0] | f[1] | f[2];
    n++;
    if (!flag)
      break;
  }
  // Windows of whole slices, each of at least about one full band of the
  // first plane's blocks.
  const long long window_work = 16LL * codecs[0]->map.nblocks;
  std::vector<size_t> window_ends;
  long long work = 0;
  for (size_t i = 0, si = 0; si < ends.size(); si++) {
    for (; i < ends[si]; i++)
      work += (long long)(steps[i].k1 - steps[i].k0) *
              _IWCodec::band_buckets[steps[i].state.band][1];
    if (work >= window_work || si + 1 == ends.size()) {
      window_ends.push_back(ends[si]);
      work = 0;
    }
  }
  // Two windows' decisions: the one being coded and the one being recorded.
  std::vector<std::vector<unsigned char>> decisions[2];
  const auto emit = [&](int w, size_t s0, size_t s1) {
    for (size_t i = s0; i < s1; i++)
      codecs[steps[i].codec]->emit(zp, decisions[w][i - s0]);
  };
  size_t prev0 = 0, prev1 = 0, start = 0;
  for (size_t w = 0; w <= window_ends.size(); w++) {
    // A caller who stops the encoding waits for a window at most.
    Progress::check();
    const size_t end = w < window_ends.size() ? window_ends[w] : start;
    std::vector<std::vector<unsigned char>> &cur = decisions[w & 1];
    if (cur.size() < end - start)
      cur.resize(end - start);
    const int first = w > 0 ? 1 : 0;
    pool.parallel_for(int(end - start) + first, 1, [&](int p0, int p1) {
      for (int p = p0; p < p1; p++) {
        if (p < first) {
          emit((w - 1) & 1, prev0, prev1);
        } else {
          const Step &st = steps[start + p - first];
          std::vector<unsigned char> &out = cur[p - first];
          out.clear();
          codecs[st.codec]->record_blocks(st.state, st.k0, st.k1, out);
        }
      }
    });
    prev0 = start;
    prev1 = end;
    start = end;
  }
  // The codecs moved on as the slices went.
  for (const unsigned char in : takes)
    for (int c = 0; c < 3; c++)
      if ((in >> c) & 1)
        codecs[c]->end_slice();
  return flag;
}

// The slices of one chunk coded by zp, with the three stopping criteria
// and the one-byte slice count. Returns the running result; n gets the count.
int encode_slices(ZPCodec &zp, const IWEncoderParms &parms,
                  _IWCodec *ycodec, _IWCodec *cbcodec, _IWCodec *crcodec, int chroma_delay,
                  int slices_done, int bytes_done, float dbfrac, int &n)
{
  if (parms.max_bytes <= 0 && parms.target_db <= 0) {
    _IWCodec *const codecs[3] = {ycodec, cbcodec && crcodec ? cbcodec : 0,
                                 cbcodec && crcodec ? crcodec : 0};
    return encode_planned_slices(zp, parms.max_slices, codecs, chroma_delay, slices_done, n);
  }
  float estdb = -1.0f;
  int flag = 1;
  n = 0;
  // Whether slice n is to be coded, given what is coded so far.
  const auto wanted = [&] {
    if (parms.target_db > 0 && estdb >= parms.target_db)
      return false;
    if (parms.max_bytes > 0 && (long long)zp.bytes_written() + bytes_done >= parms.max_bytes)
      return false;
    if (parms.max_slices > 0 && n + slices_done >= parms.max_slices)
      return false;
    // The slice count of a chunk is one byte: the rest goes to the next chunk.
    return n < 255;
  };
  SliceParts slices[2];
  const auto prepare = [&](SliceParts &s) {
    const bool chroma = cbcodec && crcodec && chroma_delay <= n + slices_done;
    s.prepare(ycodec, chroma ? cbcodec : 0, chroma ? crcodec : 0);
  };
  ThreadPool &pool = ThreadPool::shared();
  // Records s; with prev, codes prev on one thread meanwhile.
  const auto record = [&](SliceParts &s, const SliceParts *prev) {
    const int first = prev ? 1 : 0;
    pool.parallel_for(s.count() + first, 1, [&](int p0, int p1) {
      for (int p = p0; p < p1; p++)
        if (p < first)
          prev->emit(zp);
        else
          s.record(p - first);
    });
  };
  if (!wanted())
    return flag;
  // Only a byte limit needs the slice coded before the next one is decided.
  const bool overlap = parms.max_bytes <= 0;
  int cur = 0;
  prepare(slices[cur]);
  record(slices[cur], 0);
  for (;;) {
    // A caller who stops the encoding waits for a slice at most.
    Progress::check();
    int flags[3];
    slices[cur].finish(flags);
    flag = flags[0];
    // The estimate reads the thresholds as this slice left them.
    if (flag && parms.target_db > 0)
      if (ycodec->band == 0 || estdb >= parms.target_db - 5.0f)
        estdb = ycodec->estimate_decibel(dbfrac);
    flag |= flags[1] | flags[2];
    n++;
    if (!overlap)
      slices[cur].emit(zp);
    if (!flag || !wanted()) {
      if (overlap)
        slices[cur].emit(zp);
      break;
    }
    prepare(slices[1 - cur]);
    record(slices[1 - cur], overlap ? &slices[cur] : 0);
    cur = 1 - cur;
  }
  return flag;
}

// Buckets every block may have visited before the data counts: the first
// slices of an image, whose chunk has barely been read.
const uint64_t free_visits_per_block = 256;
// And every image, however small: a few pixels coded to many slices may
// need next to no bytes, yet each slice visits their block; a million
// visits cost about a millisecond.
const uint64_t free_visits_per_image = 1 << 20;

uint64_t saturating_madd(uint64_t a, uint64_t b, uint64_t c)
{
  if (b && a > (UINT64_MAX - c) / b)
    return UINT64_MAX;
  return a * b + c;
}

// A new image of w x h: refused over the pixel limit, before anything is
// allocated; its work starts from the allowance of its blocks.
void start_work(const DecodeLimits &limits, int w, int h, _IWWork &work)
{
  limits.check_wavelet_pixels("Wavelet image", w, h);
  work = _IWWork();
  const uint64_t blocks = (uint64_t)((w + 31) >> 5) * (uint64_t)((h + 31) >> 5);
  work.allowance = blocks * free_visits_per_block + free_visits_per_image;
}

// Charges a slice before it is walked: a slice visits every block of a plane
// whatever the data holds, so a few bytes declaring a huge plane and many
// slices must not buy that walk again and again.
void charge(_IWWork &work, uint64_t visits, uint64_t bytes, const DecodeLimits &limits)
{
  if (limits.work_per_byte == UINT64_MAX) // no limit: not even the allowance
    return;
  work.done = work.done + visits < work.done ? UINT64_MAX : work.done + visits;
  if (work.done > saturating_madd(limits.work_per_byte, bytes, work.allowance))
    G_THROWF("Wavelet image: %llu bytes of data demand more than %llu units of work per byte "
             "plus %llu per block of 32 x 32 pixels (set %s to raise the limit)",
             (unsigned long long)bytes, (unsigned long long)limits.work_per_byte,
             (unsigned long long)free_visits_per_block, limits.work_setting());
}

// The slices of one decoded chunk, up to target or the end of the data; the
// chroma coders (null for a gray image) join once the delay has passed.
void decode_slices(ByteStream &bs, _IWCodec *ycodec, _IWCodec *cbcodec, _IWCodec *crcodec,
                   int chroma_delay, int &slices_done, int target, const DecodeLimits &limits,
                   _IWWork &work)
{
  ZPCodec zp(bs, 0);
  while (slices_done < target) {
    const bool chroma = cbcodec && crcodec && chroma_delay <= slices_done;
    uint64_t visits = ycodec->next_slice_work();
    if (chroma)
      visits += cbcodec->next_slice_work() + crcodec->next_slice_work();
    charge(work, visits, work.bytes + zp.bytes_read(), limits);
    int flag = ycodec->code_slice(zp);
    if (chroma) {
      flag |= cbcodec->code_slice(zp);
      flag |= crcodec->code_slice(zp);
    }
    slices_done++;
    if (!flag)
      break;
  }
  work.bytes += zp.bytes_read();
}
} // namespace

template <bool chroma>
_IWImage<chroma>::_IWImage()
    : chroma_delay(chroma ? 10 : -1), chroma_half(0), dbfrac(1.0f), slices_done(0),
      next_serial(0), bytes_done(0)
{
}

template <bool chroma> _IWImage<chroma>::~_IWImage()
{
  close_codec();
  delete_maps();
}

template <bool chroma> void _IWImage<chroma>::delete_maps()
{
  ymap.reset();
  cbmap.reset();
  crmap.reset();
}

template <bool chroma> void _IWImage<chroma>::close_codec()
{
  for (_IWMap *m : {ymap.get(), cbmap.get(), crmap.get()})
    if (m)
      m->release_spare();
  ycodec.reset();
  cbcodec.reset();
  crcodec.reset();
  slices_done = next_serial = bytes_done = 0;
}

template <bool chroma>
int _IWImage<chroma>::decode_chunk(ByteStream &bs, const _IWMessages &msg)
{
  if (ycodec && ycodec->encoding)
    G_THROW(msg.open_for_encoding);
  if (!ycodec) {
    slices_done = 0;
    next_serial = 0;
    delete_maps();
  }
  ChunkHeader h;
  read_chunk_header(bs, next_serial, msg, h);
  const bool gray = (h.major & 0x80) != 0;
  if (h.serial == 0 && ycodec && (chroma || gray)) {
    // A first chunk that failed in its coded data left the coders open with
    // serial 0 still expected: this first chunk starts the image again.
    close_codec();
    delete_maps();
  }
  const int target = slices_done + h.slices;
  if (h.serial == 0) {
    if (!chroma && !gray)
      G_THROW(msg.color_image);
    int delay = 0, half = 0;
    if (h.minor > 1) {
      delay = h.chroma & 0x7F;
      half = (h.chroma & 0x80) ? 0 : 1;
    }
    if (gray)
      delay = -1;
    assert(!ymap && !cbmap && !crmap && !ycodec && !cbcodec && !crcodec);
    start_work(limits, h.width, h.height, work);
    std::unique_ptr<_IWMap> y(new _IWMap(h.width, h.height)), cb, cr;
    std::unique_ptr<_IWCodec> yc(new _IWCodec(*y, 0)), cbc, crc;
    if (delay >= 0) {
      cb.reset(new _IWMap(h.width, h.height));
      cr.reset(new _IWMap(h.width, h.height));
      cbc.reset(new _IWCodec(*cb, 0));
      crc.reset(new _IWCodec(*cr, 0));
    }
    chroma_delay = delay;
    chroma_half = half;
    ymap = std::move(y);
    cbmap = std::move(cb);
    crmap = std::move(cr);
    ycodec = std::move(yc);
    cbcodec = std::move(cbc);
    crcodec = std::move(crc);
  }
  assert(ymap && ycodec);
  decode_slices(bs, ycodec.get(), cbcodec.get(), crcodec.get(), chroma_delay, slices_done, target,
                limits, work);
  next_serial++;
  return target;
}

template <bool chroma>
int _IWImage<chroma>::encode_chunk(ByteStream &bs, const IWEncoderParms &parms,
                                   const _IWMessages &msg)
{
  if (parms.max_slices == 0 && parms.max_bytes == 0 && parms.target_db == 0)
    G_THROW(msg.no_criterion);
  if (ycodec && !ycodec->encoding)
    G_THROW(msg.open_for_decoding);
  if (!ymap)
    G_THROW(msg.empty);
  // The serial number is one byte: no reader accepts a 257th chunk.
  if (next_serial > 255)
    G_THROW(msg.too_many_chunks);
  if (!ycodec) {
    slices_done = next_serial = bytes_done = 0;
    // The chroma byte holds the delay in seven bits.
    if (chroma_delay > 0x7F)
      chroma_delay = 0x7F;
    ycodec.reset(new _IWCodec(*ymap, 1));
    if (cbmap && crmap) {
      cbcodec.reset(new _IWCodec(*cbmap, 1));
      crcodec.reset(new _IWCodec(*crmap, 1));
    }
  }
  bytes_done += next_serial == 0 ? 9 : 2;
  MemoryByteStream mem;
  int n = 0, flag;
  {
    ZPCodec zp(mem, 1);
    flag = encode_slices(zp, parms, ycodec.get(), cbcodec.get(), crcodec.get(), chroma_delay, slices_done,
                         bytes_done, dbfrac, n);
  }
  const int major = (cbmap && crmap) ? 0x01 : 0x81;
  const int chroma_byte =
      chroma ? (chroma_half ? 0 : 0x80) | (chroma_delay > 0 ? chroma_delay : 0) : 0;
  write_chunk_header(bs, next_serial, n, major, ymap->width, ymap->height, chroma_byte);
  mem.seek(0);
  bs.copy_from(mem);
  bytes_done += mem.size();
  slices_done += n;
  next_serial++;
  return flag;
}

template <bool chroma> int _IWImage<chroma>::get_percent_memory() const
{
  const _IWMap *maps[3] = {ymap.get(), cbmap.get(), crmap.get()};
  return map_percent(maps, 3);
}

template <bool chroma> void _IWImage<chroma>::set_dbfrac(float frac, const _IWMessages &msg)
{
  if (frac > 0 && frac <= 1)
    dbfrac = frac;
  else
    G_THROW(msg.dbfrac_range);
}

template class _IWImage<true>;
template class _IWImage<false>;
