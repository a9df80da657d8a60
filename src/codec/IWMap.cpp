// One plane of wavelet coefficients: the pooled bucket storage, the planes
// built from samples, and their reconstruction, whole or by rectangle.
#include "codec/IWMap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>

#include "codec/IWShared.h"
#include "codec/IWTransform.h"
#include "dsp/Dsp.h"
#include "core/GException.h"
#include "core/ThreadPool.h"
#include "dsp/Dsp.h"

using namespace iw44;

// ---------------------------------------------------------------------------
// _IWMap

// The real storage of the pool: requests side by side in zeroed slabs of a
// quarter of a megabyte mapped for the map alone (the chunks are only the
// accounting's). A decoded map grows by thousands of requests while the
// decoding thread waits on each first touch of a page; so once a slab is
// half used, a worker maps the next one and touches its pages meanwhile.
struct _IWMap::PoolSlabs {
  static const size_t SLAB = 256 * 1024;
  std::vector<unsigned char *> list;
  unsigned char *half = 0, *end = 0;
  unsigned char *spare = 0;
  ThreadPool::Task readying;

  static unsigned char *map_slab()
  {
    void *p = mmap(0, SLAB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? 0 : static_cast<unsigned char *>(p);
  }
  ~PoolSlabs()
  {
    drop_spare();
    for (unsigned char *s : list)
      munmap(s, SLAB);
  }
  void drop_spare()
  {
    readying.wait();
    if (spare)
      munmap(spare, SLAB);
    spare = 0;
  }
  // The spare, and the pages of the open slab from cur on that nothing uses
  // yet (a worker touched them all).
  void release(const unsigned char *cur)
  {
    drop_spare();
#ifdef MADV_DONTNEED
    const uintptr_t page = 4096;
    const uintptr_t b = (reinterpret_cast<uintptr_t>(cur) + page - 1) & ~(page - 1);
    const uintptr_t e = reinterpret_cast<uintptr_t>(end);
    if (b < e)
      madvise(reinterpret_cast<void *>(b), e - b, MADV_DONTNEED);
#endif
  }
  // bytes (at most 16 KB) aligned on align at cur, zeroed, never handed out
  // again; cur moves past them, and limit to where a request may end
  // without this step (the open slab's end, or short of its half while the
  // next slab is not asked for).
  void *take(size_t bytes, size_t align, unsigned char *&cur, unsigned char *&limit)
  {
    uintptr_t at = (reinterpret_cast<uintptr_t>(cur) + align - 1) & ~(uintptr_t)(align - 1);
    if (!cur || at + bytes > reinterpret_cast<uintptr_t>(end)) {
      readying.wait();
      list.reserve(list.size() + 1);
      unsigned char *s = spare ? spare : map_slab();
      spare = 0;
      if (!s)
        throw_memory_error();
      list.push_back(s);
      cur = s;
      half = s + SLAB / 2;
      end = s + SLAB;
      at = reinterpret_cast<uintptr_t>(cur);
    }
    unsigned char *r = reinterpret_cast<unsigned char *>(at);
    cur = r + bytes;
    if (cur >= half && half) {
      half = 0;
      if (ThreadPool::shared().size() > 1)
        readying = ThreadPool::shared().post([this] {
          unsigned char *s = map_slab();
          if (s)
            for (size_t at = 0; at < SLAB; at += 4096)
              reinterpret_cast<volatile unsigned char *>(s)[at] = 0;
          spare = s;
        });
    }
    limit = half ? half - 1 : end;
    return r;
  }
};

_IWMap::_IWMap(int w, int h)
    : width(w), height(h), bwidth(0), bheight(0), nblocks(0), dense_buckets(0), pool_top(4080),
      nchunks(0), pool_cur(0), pool_limit(0)
{
  if (w < 0 || h < 0 || w > 0xFFFF || h > 0xFFFF)
    G_THROW("(_IWMap::_IWMap) Illegal plane size");
  bwidth = (w + 31) & ~31;
  bheight = (h + 31) & ~31;
  nblocks = int(((long long)bwidth * bheight) >> 10);
  blocks.reset(static_cast<Block *>(calloc(nblocks ? nblocks : 1, sizeof(Block))));
  if (!blocks)
    throw_memory_error();
}

_IWMap::~_IWMap() = default;

void *_IWMap::pool_alloc(int cells, int bytes, int align)
{
  // A request larger than a chunk could never be served from one.
  if (cells < 0 || cells > 4080)
    G_THROW("(_IWMap::alloc) Illegal request size");
  if (pool_top + cells > 4080) {
    pool_top = 0;
    nchunks++;
  }
  pool_top += cells;
  if (!slabs)
    slabs.reset(new PoolSlabs);
  // At most 4 bytes per cell (a table: 8n bytes plus up to 6 of padding for
  // 2n + 2 cells): within a slab.
  return slabs->take((size_t)bytes, (size_t)align, pool_cur, pool_limit);
}

short *_IWMap::alloc_coeffs(int n)
{
  return static_cast<short *>(pool_alloc(n, n * (int)sizeof(short), (int)alignof(short)));
}

short **_IWMap::alloc_table(int n)
{
  return static_cast<short **>(
      pool_alloc(2 * n + 2, n * (int)sizeof(short *), (int)alignof(short *)));
}

short *_IWMap::alloc_bucket_slow(Block &blk, int b)
{
  short **&t = blk.tables[b >> 4];
  if (!t)
    t = alloc_table(16);
  short *&pb = t[b & 15];
  if (!pb)
    pb = alloc_coeffs(16);
  return pb;
}

void _IWMap::release_spare()
{
  if (slabs)
    slabs->release(pool_cur);
}

int _IWMap::get_memory_usage() const { return 32 + 16 * nblocks + 8164 * nchunks; }

int _IWMap::count_buckets() const
{
  int n = 0;
  for (int k = 0; k < nblocks; k++)
    for (int t = 0; t < 4; t++)
      if (blocks[k].tables[t])
        for (int i = 0; i < 16; i++)
          if (blocks[k].tables[t][i])
            n++;
  return n;
}

void _IWMap::create(const signed char *img8, int rowsize, const signed char *msk8, int mskrowsize,
                    int half, int nbuckets)
{
  WorkArray data(alloc_plane((size_t)bwidth * bheight));
  short *d = data.get();
  ThreadPool::shared().parallel_for(bheight, std::max(1, band_samples / std::max(1, bwidth)),
                                    [&](int r0, int r1) {
    LineBuffers buf(width);
    for (int r = r0; r < r1; r++) {
      short *__restrict out = d + (size_t)r * bwidth;
      if (r < height) {
        const signed char *__restrict in = img8 + (size_t)r * rowsize;
        for (int c = 0; c < width; c++)
          out[c] = short(in[c] * 64);
      }
      finish_row(out, r < height ? width : 0, bwidth, !msk8, buf);
    }
  });
  if (msk8) {
    interpolate_mask(d, width, height, bwidth, msk8, mskrowsize);
    forward_mask(d, width, height, bwidth, 1, 32, msk8, mskrowsize, half);
    allocate_dense(nbuckets);
  } else {
    // The blocks' array, when large enough, first holds the transform's
    // packed lattices.
    allocate_dense(nbuckets);
    const size_t cells = (size_t)nblocks * dense_buckets * 16;
    const bool room = cells >= forward_planes_room(width, height);
    forward_planes(&d, 1, width, height, bwidth, true, room ? dense.get() : 0, cells);
  }
  ThreadPool::shared().parallel_for(nblocks, 64, [&](int k0, int k1) { store_blocks(d, k0, k1); });
}

void _IWMap::allocate_dense(int nbuckets, short *storage)
{
  dense.reset();
  dense_tables.reset();
  dense_buckets = std::max(0, std::min(64, nbuckets));
  dense.reset(storage ? storage : alloc_plane((size_t)nblocks * dense_buckets * 16));
  dense_tables.reset(static_cast<short **>(malloc(std::max<size_t>(1, (size_t)nblocks * 64) * sizeof(short *))));
  if (!dense_tables)
    throw_memory_error();
  // The memory figure stays that of the pool chunks which the tables and
  // all 64 buckets of every block, taken in order, would fill.
  // A block's requests depend only on where the chunk stands: each start
  // is worked out once.
  std::vector<int> next_top(4081, -1), opened(4081, 0);
  int top = pool_top;
  for (int k = 0; k < nblocks; k++) {
    if (next_top[top] < 0) {
      int t = top, n = 0;
      const auto take = [&](int cells) {
        if (t + cells > 4080) {
          t = 0;
          n++;
        }
        t += cells;
      };
      for (int b = 0; b < 64; b++) {
        if (b % 16 == 0)
          take(2 * 16 + 2);
        take(16);
      }
      next_top[top] = t;
      opened[top] = n;
    }
    nchunks += opened[top];
    top = next_top[top];
  }
  // Whatever is allocated later opens a chunk of its own.
  pool_top = 4080;
}

void _IWMap::store_blocks(const short *work, int k0, int k1)
{
  const int bcols = bwidth >> 5;
  for (int k = k0; k < k1; k++) {
    const short *src = work + (size_t)(k / bcols) * 32 * bwidth + (k % bcols) * 32;
    short **t = dense_tables.get() + (size_t)k * 64;
    for (int b = 0; b < 64; b++)
      t[b] = b < dense_buckets ? dense.get() + dense_offset(b, k, nblocks) : 0;
    dsp::buckets_from_block(src, bwidth, t, dense_buckets);
    for (int n = 0; n < 4; n++)
      blocks[k].tables[n] = 16 * n < dense_buckets ? t + 16 * n : 0;
  }
}

namespace {
// Rows of samples scaled back to 8 bits: out[i * rowsize + j * pixsep] from
// rows[i * rowstride + j].
void clamp_rows(const short *rows, int rowstride, int w, int h, signed char *out, int rowsize,
                int pixsep)
{
  ThreadPool::shared().parallel_for(h, std::max(1, band_samples / std::max(1, w)),
                                    [&](int i0, int i1) {
    for (int i = i0; i < i1; i++)
      dsp::clamp_row(rows + (size_t)i * rowstride, out + (size_t)i * rowsize, w, pixsep);
  });
}
} // namespace

namespace {
// Where coefficient n of a block's first 16 buckets (even rows and columns)
// lands in a half-size 16 x 16 block.
constexpr std::array<short, 256> make_half_position()
{
  std::array<short, 256> t{};
  for (int n = 0; n < 256; n++) {
    const int pos = zigzag_position[n];
    t[n] = short((pos >> 6) * 16 + ((pos & 31) >> 1));
  }
  return t;
}
constexpr std::array<short, 256> half_position = make_half_position();
// And of the first 4 (rows and columns multiples of 4) in an 8 x 8 block.
constexpr std::array<short, 64> make_quarter_position()
{
  std::array<short, 64> t{};
  for (int n = 0; n < 64; n++) {
    const int pos = zigzag_position[n];
    t[n] = short((pos >> 7) * 8 + ((pos & 31) >> 2));
  }
  return t;
}
constexpr std::array<short, 64> quarter_position = make_quarter_position();
} // namespace

_IWMap::Scratch::~Scratch() { free(p); }

void _IWMap::Scratch::swap(Scratch &other)
{
  std::swap(p, other.p);
  std::swap(size, other.size);
}

short *_IWMap::Scratch::cells(size_t n)
{
  if (n > size) {
    free(p);
    p = 0;
    size = 0;
    // From a megabyte on: the threads that start on a plane of a small
    // image take one fault for it instead of hundreds.
    p = alloc_plane(n, size_t(1) << 20);
    size = n;
    // One thread per large page takes its fault: threads that start on the
    // same one would each clear a page of their own for it.
    const size_t huge_cells = (size_t(1) << 21) / sizeof(short);
    if (n >= huge_cells / 2)
      ThreadPool::shared().parallel_for(int((n + huge_cells - 1) / huge_cells), 1, [&](int k0, int k1) {
        for (int k = k0; k < k1; k++)
          p[(size_t)k * huge_cells] = 0;
      });
  }
  return p;
}

namespace {
// A large plane's coarser levels stay in place: packing them would take a
// third more memory at the peak of a large rendering.
bool packs_levels(const _IWMap &m) { return (size_t)m.bwidth * m.bheight <= side_by_side_cells; }
} // namespace

size_t _IWMap::image_cells(int sh) const
{
  const int lw = (width + (1 << sh) - 1) >> sh, lh = (height + (1 << sh) - 1) >> sh;
  const size_t room = packs_levels(*this) ? backward_transform_room(lw, lh, 32 >> sh, 1) : 0;
  return (size_t)(bwidth >> sh) * (bheight >> sh) + room;
}

void _IWMap::image(signed char *img8, int rowsize, int pixsep, int fast)
{
  Scratch work;
  image(img8, rowsize, pixsep, fast, work);
}

void _IWMap::image(signed char *img8, int rowsize, int pixsep, int fast, Scratch &work)
{
  const short *d = reconstruct(fast ? 1 : 0, work);
  const int ww = bwidth >> (fast ? 1 : 0);
  if (!fast) {
    clamp_rows(d, ww, width, height, img8, rowsize, pixsep);
    return;
  }
  ThreadPool::shared().parallel_for(height, std::max(1, band_samples / std::max(1, width)),
                                    [&](int i0, int i1) {
    for (int i = i0; i < i1; i++) {
      const short *__restrict row = d + (size_t)(i >> 1) * ww;
      signed char *__restrict out = img8 + (size_t)i * rowsize;
      for (int j = 0; j < width; j++)
        out[(size_t)j * pixsep] = (signed char)clamp8(row[j >> 1]);
    }
  });
}

short *_IWMap::reconstruct(int sh, Scratch &work)
{
  // Without the finest level only the samples of even rows and columns are
  // made, each standing for its 2 x 2 square: they are reconstructed on a
  // half-size lattice, where the transform takes the same steps (and so on
  // a quarter-size one without the two finest).
  const int side = 32 >> sh;
  const int ww = bwidth >> sh, wh = bheight >> sh;
  const int lw = (width + (1 << sh) - 1) >> sh, lh = (height + (1 << sh) - 1) >> sh;
  // Every cell is written below (the blocks tile the lattice), each row of
  // blocks first by the thread that works on it.
  short *d = work.cells(image_cells(sh));
  const int bcols = bwidth >> 5;
  ThreadPool::shared().parallel_for(bheight >> 5, 1, [&](int r0, int r1) {
    short block[1024];
    for (int k = r0 * bcols; k < r1 * bcols; k++) {
      short *dst = d + (size_t)(k / bcols) * side * ww + (k % bcols) * side;
      const Block &blk = blocks[k];
      memset(block, 0, sizeof(short) * side * side);
      for (int t = 0; t < (sh ? 1 : 4); t++) {
        short **tab = blk.tables[t];
        if (!tab)
          continue;
        for (int j = 0; j < (sh == 2 ? 4 : 16); j++) {
          const short *pb = tab[j];
          if (!pb)
            continue;
          const short *zz = sh == 2 ? &quarter_position[16 * j]
                            : sh ? &half_position[16 * j]
                                 : &zigzag_position[(16 * t + j) * 16];
          for (int i = 0; i < 16; i++)
            block[zz[i]] = pb[i];
        }
      }
      for (int r = 0; r < side; r++)
        memcpy(dst + (size_t)r * ww, block + side * r, sizeof(short) * side);
    }
  });
  if (packs_levels(*this))
    backward_transform(d, lw, lh, ww, side, 1, d + (size_t)ww * wh);
  else
    backward_levels(d, lw, lh, ww, side, 1);
  return d;
}

namespace {
// The coefficients of a block's level of step 2^k that are not on the
// coarser lattice (k = 0: buckets 16 to 63; k = 1: buckets 4 to 15) by the
// row of the level's lattice they land on, and their column there: on an
// even row the odd columns, on an odd row all of them.
struct LevelRow {
  int count;
  short n[32];
  unsigned char col[32];
};
struct LevelRows {
  LevelRow row[32];
};
constexpr LevelRows make_level_rows(int k)
{
  LevelRows t{};
  for (int n = 1024 >> (2 * k + 2); n < (1024 >> (2 * k)); n++) {
    const int pos = zigzag_position[n];
    LevelRow &r = t.row[(pos >> 5) >> k];
    r.n[r.count] = short(n);
    r.col[r.count] = (unsigned char)((pos & 31) >> k);
    r.count++;
  }
  return t;
}
constexpr LevelRows level_rows_of[2] = {make_level_rows(0), make_level_rows(1)};
const short zero_bucket[16] = {};
} // namespace

const short *_IWMap::coarse_lattice(Scratch &work) { return reconstruct(2, work); }

const short *_IWMap::level_rows(int k, const short *coarse, int y0, int y1,
                                std::vector<short> &line) const
{
  // The level's vertical steps reach three rows out, each: the rows wanted
  // are made from the updated even rows within 3 of them, and those from
  // the rows within 6.
  const int ww = bwidth >> k, cw = ww >> 1, side = 32 >> k, half = side >> 1;
  const int w = (width + (1 << k) - 1) >> k, h = (height + (1 << k) - 1) >> k;
  const int wa = std::max(0, y0 - 6), wb = std::min(h, y1 + 6);
  line.resize((size_t)(wb - wa) * ww);
  short *const win = line.data();
  const int bcols = bwidth >> 5, fb = 16 >> (2 * k), nb = 64 >> (2 * k);
  const LevelRows &rows = level_rows_of[k];
  for (int y = wa; y < wb;) {
    const int brow = y / side, yend = std::min(wb, (brow + 1) * side);
    for (int bx = 0; bx < bcols; bx++) {
      const Block &blk = blocks[(size_t)brow * bcols + bx];
      const short *bk[64];
      for (int b = fb; b < nb; b++) {
        const short *pb = blk.bucket(b);
        bk[b] = pb ? pb : zero_bucket;
      }
      for (int yy = y; yy < yend; yy++) {
        const LevelRow &fr = rows.row[yy % side];
        short *__restrict o = win + (size_t)(yy - wa) * ww + bx * side;
        if (!(yy & 1)) {
          const short *__restrict c = coarse + (size_t)(yy >> 1) * cw + bx * half;
          for (int j = 0; j < half; j++)
            o[2 * j] = c[j];
        }
        for (int i = 0; i < fr.count; i++)
          o[fr.col[i]] = bk[fr.n[i] >> 4][fr.n[i] & 15];
      }
    }
    y = yend;
  }
  // Rows are numbered as in the lattice: base is where its row 0 would be.
  short *const base = win - (ptrdiff_t)wa * ww;
  const int ua = std::max(0, y0 - 3), ub = std::min(h, y1 + 3);
  dsp::column_step(-1, true, base, w, h, ww, 1, (ua + 1) / 2, (ub + 1) / 2);
  dsp::column_step(-1, false, base, w, h, ww, 1, y0 / 2, y1 / 2);
  LineBuffers buf(w);
  dsp::lift_rows(-1, base, w, 1, ww, y0, y1, buf.ev.data(), buf.od.data());
  return base;
}

void _IWMap::image_rows(const short *coarse, int fast, int y0, int y1, signed char *out,
                        int rowsize, int pixsep, std::vector<short> *lines) const
{
  y0 = std::max(y0, 0);
  y1 = std::min(y1, height);
  if (y1 <= y0 || width <= 0)
    return;
  // The rows of the half lattice that the rows wanted are made from.
  const int hh = (height + 1) >> 1;
  const int h0 = fast ? y0 >> 1 : std::max(0, y0 - 6) >> 1;
  const int h1 = std::min(hh, fast ? (y1 + 1) >> 1 : (std::min(height, y1 + 6) + 1) >> 1);
  const short *const hbase = level_rows(1, coarse, h0, h1, lines[0]);
  const int cw = bwidth >> 1;
  if (fast) {
    for (int i = y0; i < y1; i++) {
      const short *__restrict row = hbase + (size_t)(i >> 1) * cw;
      signed char *__restrict o = out + (size_t)(i - y0) * rowsize;
      for (int j = 0; j < width; j++)
        o[(size_t)j * pixsep] = (signed char)clamp8(row[j >> 1]);
    }
    return;
  }
  const short *const base = level_rows(0, hbase, y0, y1, lines[1]);
  for (int i = y0; i < y1; i++)
    dsp::clamp_row(base + (size_t)i * bwidth, out + (size_t)(i - y0) * rowsize, width, pixsep);
}

int _IWMap::check_image(int subsample, const GRect &rect) const
{
  int nlevel = 0;
  while (nlevel < 5 && (32 >> nlevel) > subsample)
    nlevel++;
  if (subsample != (32 >> nlevel))
    G_THROW("(IWMap::image) Unsupported subsampling factor");
  if (rect.is_empty())
    G_THROW("(IWMap::image) Rectangle is empty");
  const int dw = (width + subsample - 1) / subsample;
  const int dh = (height + subsample - 1) / subsample;
  if (rect.xmin < 0 || rect.ymin < 0 || rect.xmax > dw || rect.ymax > dh)
    G_THROW("(IWMap::image) Rectangle is out of bounds");
  return nlevel;
}

void _IWMap::image(int subsample, const GRect &rect, signed char *img8, int rowsize, int pixsep,
                   int fast)
{
  Scratch work;
  image(subsample, rect, img8, rowsize, pixsep, fast, work);
}

void _IWMap::image(int subsample, const GRect &rect, signed char *img8, int rowsize, int pixsep,
                   int fast, Scratch &scratch)
{
  const int nlevel = check_image(subsample, rect);
  // The whole plane at full resolution: the rectangle's steps are those of
  // the whole form.
  if (subsample == 1 && rect == GRect(0, 0, width, height)) {
    image(img8, rowsize, pixsep, fast, scratch);
    return;
  }
  const int boxsize = 1 << nlevel;
  const int dw = (width + subsample - 1) / subsample;
  const int dh = (height + subsample - 1) / subsample;
  const GRect plane(0, 0, dw, dh);

  GRect needed[8], recomp[8];
  needed[nlevel] = rect;
  recomp[nlevel] = rect;
  for (int i = nlevel - 1, r = 1; i >= 0; i--) {
    needed[i] = recomp[i + 1];
    needed[i].inflate(3 * r, 3 * r);
    needed[i].intersect(needed[i], plane);
    r += r;
    recomp[i] = needed[i];
    recomp[i].xmin = (recomp[i].xmin + r - 1) & ~(r - 1);
    recomp[i].ymin = (recomp[i].ymin + r - 1) & ~(r - 1);
    recomp[i].xmax &= ~(r - 1);
    recomp[i].ymax &= ~(r - 1);
  }

  GRect work;
  work.xmin = needed[0].xmin & ~(boxsize - 1);
  work.ymin = needed[0].ymin & ~(boxsize - 1);
  work.xmax = ((needed[0].xmax - 1) & ~(boxsize - 1)) + boxsize;
  work.ymax = ((needed[0].ymax - 1) & ~(boxsize - 1)) + boxsize;
  const int dataw = work.width();
  const int datah = work.height();
  WorkArray data(alloc_work((size_t)dataw * datah, true));
  short *d = data.get();

  const int bcols = bwidth >> 5;
  short block[1024];
  for (int by = work.ymin; by < work.ymax; by += boxsize)
    for (int bx = work.xmin; bx < work.xmax; bx += boxsize) {
      int mlevel = nlevel;
      if (nlevel > 2 && (bx + 31 < needed[2].xmin || bx > needed[2].xmax ||
                         by + 31 < needed[2].ymin || by > needed[2].ymax))
        mlevel = 2;
      const int nbuckets = ((1 << (2 * mlevel)) + 15) >> 4;
      const Block &blk = blocks[(by / boxsize) * bcols + bx / boxsize];
      memset(block, 0, sizeof(block));
      for (int b = 0; b < nbuckets; b++) {
        const short *pb = blk.bucket(b);
        if (!pb)
          continue;
        for (int i = 0; i < 16; i++)
          block[zigzag_position[16 * b + i]] = pb[i];
      }
      const int step = 1 << (nlevel - mlevel);
      const int sstep = 32 >> mlevel;
      for (int u = 0; u < boxsize; u += step) {
        short *row = d + (size_t)(by - work.ymin + u) * dataw + (bx - work.xmin);
        const short *src = block + (u / step) * sstep * 32;
        for (int v = 0; v < boxsize; v += step)
          row[v] = src[(v / step) * sstep];
      }
    }

  for (int i = 0, r = boxsize; i < nlevel; i++) {
    GRect comp = needed[i];
    comp.xmin &= ~(r - 1);
    comp.ymin &= ~(r - 1);
    comp.translate(-work.xmin, -work.ymin);
    if (fast && i >= 4) {
      for (int y = comp.ymin; y < comp.ymax; y += 2) {
        short *r0 = d + (size_t)y * dataw;
        short *r1 = r0 + dataw;
        for (int x = comp.xmin; x < comp.xmax; x += 2)
          r0[x + 1] = r1[x] = r1[x + 1] = r0[x];
      }
      break;
    }
    backward_transform(d + (size_t)comp.ymin * dataw + comp.xmin, comp.width(), comp.height(),
                       dataw, r, r >> 1);
    r >>= 1;
  }

  clamp_rows(d + (size_t)(rect.ymin - work.ymin) * dataw + (rect.xmin - work.xmin), dataw,
             rect.width(), rect.height(), img8, rowsize, pixsep);
}
