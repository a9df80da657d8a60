// One plane of wavelet coefficients in blocks of 32 x 32, its buckets of
// 16 in zigzag order, pooled; built from samples and reconstructed.
#ifndef LUMO_IWMAP_H
#define LUMO_IWMAP_H

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/GRect.h"

// Block-relative position (row * 32 + column) of each of the 1024 coefficients:
// bits 0, 2, 4, 6, 8 of n add 16, 8, 4, 2, 1 to the column, bits 1, 3, 5, 7, 9
// the same to the row.
constexpr std::array<short, 1024> make_zigzag_position()
{
  std::array<short, 1024> t{};
  for (int n = 0; n < 1024; n++) {
    int row = 0, col = 0;
    for (int k = 0; k < 5; k++) {
      col += ((n >> (2 * k)) & 1) << (4 - k);
      row += ((n >> (2 * k + 1)) & 1) << (4 - k);
    }
    t[n] = short(row * 32 + col);
  }
  return t;
}
inline constexpr std::array<short, 1024> zigzag_position = make_zigzag_position();

// Blocks of malloc, owned.
struct _IWFree {
  void operator()(void *p) const { free(p); }
};

class _IWMap {
public:
  struct Block {
    // Null, or a table of 16 bucket pointers; a bucket is null or 16 coefficients.
    short **tables[4];
    short *bucket(int b) const
    {
      short **t = tables[b >> 4];
      return t ? t[b & 15] : 0;
    }
  };

  _IWMap(int w, int h);
  ~_IWMap();

  // Zeroed cells from the pool; never freed one by one.
  short *alloc_coeffs(int n);
  short **alloc_table(int n);
  // The bucket b of blk, allocating its table and itself when missing: in
  // line while the bucket's table is there and the open slab and chunk have
  // room (the decoder's walk allocates its buckets here, one at a time).
  short *alloc_bucket(Block &blk, int b)
  {
    if (short **const t = blk.tables[b >> 4]) {
      short *&pb = t[b & 15];
      if (pb)
        return pb;
      if (pool_top <= 4080 - 16 && pool_limit - pool_cur >= 16 * (int)sizeof(short)) {
        pool_top += 16;
        pb = reinterpret_cast<short *>(pool_cur);
        pool_cur += 16 * sizeof(short);
        return pb;
      }
    }
    return alloc_bucket_slow(blk, b);
  }

  // Builds every coefficient from signed samples; msk8 (non-zero = hidden)
  // may be null; half only matters with a mask. Only the first nbuckets
  // buckets of a block are kept (16 drops the finer bands).
  void create(const signed char *img8, int rowsize, const signed char *msk8 = 0,
              int mskrowsize = 0, int half = 0, int nbuckets = 64);
  // create() in steps, for several planes at once: allocate_dense() (in
  // storage, malloc'd and taken over, of bwidth x bheight cells if given),
  // then the coefficients of the transformed work array (bwidth x bheight)
  // stored blocks [k0, k1) at a time, on any threads.
  void allocate_dense(int nbuckets, short *storage = 0);
  void store_blocks(const short *work, int k0, int k1);
  // The whole plane; out[i * rowsize + j * pixsep].
  void image(signed char *img8, int rowsize, int pixsep, int fast);
  // rect of the plane reduced by subsample (1, 2, 4, 8, 16 or 32).
  void image(int subsample, const GRect &rect, signed char *img8, int rowsize, int pixsep = 1,
             int fast = 0);
  // Work space of image, uninitialised and grown as needed: the planes of an
  // image rendered one after the other share one.
  class Scratch {
  public:
    Scratch() = default;
    ~Scratch();
    short *cells(size_t n);
    void swap(Scratch &other);

  private:
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    short *p = 0;
    size_t size = 0;
  };
  void image(signed char *img8, int rowsize, int pixsep, int fast, Scratch &work);
  // The cells that the first form takes of work (shift 1: fast; shift 2:
  // the lattice of every fourth row and column).
  size_t image_cells(int shift) const;
  // The whole plane at full resolution in bands of rows, without its
  // lattice in memory: coarse_lattice() reconstructs the levels above the
  // two finest once, on the lattice of every fourth row and column, into
  // work (and returns it); image_rows() then makes rows [y0, y1) from it and
  // the coefficients of the two finest levels (fast: of the second finest),
  // on any thread, in lines[0] and lines[1], buffers kept for the next call.
  // out[(i - y0) * rowsize + j * pixsep].
  const short *coarse_lattice(Scratch &work);
  void image_rows(const short *coarse, int fast, int y0, int y1, signed char *out, int rowsize,
                  int pixsep, std::vector<short> *lines) const;
  void image(int subsample, const GRect &rect, signed char *img8, int rowsize, int pixsep,
             int fast, Scratch &work);

  // The failures of the rectangle form of image; returns the number of levels.
  int check_image(int subsample, const GRect &rect) const;

  int get_memory_usage() const;
  int count_buckets() const;
  int get_pool_chunks() const { return nchunks; }
  // Gives back the storage made ready for buckets not made yet: once an
  // image is decoded.
  void release_spare();

  std::unique_ptr<Block[], _IWFree> blocks;
  int width;
  int height;
  int bwidth;
  int bheight;
  int nblocks;
  // Maps made by create() hold their buckets here, bucket b of block k at
  // dense_offset(b, k, nblocks): a band's buckets side by side per block,
  // so that a slice reads one stream. The first dense_buckets of a block
  // are there, the rest absent. Null for maps built bucket by bucket.
  std::unique_ptr<short[], _IWFree> dense;
  int dense_buckets;
  static size_t dense_offset(int b, int k, int nblocks)
  {
    const int nb = b < 4 ? 1 : (b < 16 ? 4 : 16), fb = b & -nb;
    return ((size_t)fb * nblocks + (size_t)k * nb + (b - fb)) * 16;
  }

private:
  _IWMap(const _IWMap &) = delete;
  // The levels of image(): the lattice filled and transformed in work, the
  // half-size one with fast.
  short *reconstruct(int shift, Scratch &work);
  // Rows [y0, y1) of the lattice of step 2^k (k = 0 or 1, packed) with the
  // level of that step done, from the next coarser lattice (its row i at
  // coarse + i * (bwidth >> (k + 1)) for the rows needed) and the level's
  // coefficients, made in line; row i is at the result + i * (bwidth >> k).
  const short *level_rows(int k, const short *coarse, int y0, int y1, std::vector<short> &line) const;
  _IWMap &operator=(const _IWMap &) = delete;
  // Reserves c cells of the 4080-cell accounting and returns real storage of
  // bytes bytes aligned on align (the cell count sets when a chunk opens and
  // the memory figure).
  void *pool_alloc(int cells, int bytes, int align);
  short *alloc_bucket_slow(Block &blk, int b);
  struct PoolSlabs;
  std::unique_ptr<PoolSlabs> slabs;
  int pool_top;
  int nchunks;
  // The open slab's next free byte, and how far requests may go before
  // PoolSlabs must step in (a bucket's cells keep it on an even address).
  unsigned char *pool_cur;
  unsigned char *pool_limit;
  std::unique_ptr<short *[], _IWFree> dense_tables;
};

#endif
