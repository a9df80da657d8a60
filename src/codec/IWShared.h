// What the files of the wavelet codec share and its callers need not see:
// work arrays, sample conversions, band sizes, the steps and bucket masks
// that more than one file uses, and the messages of the chunk coding.
#ifndef LUMO_IWSHARED_H
#define LUMO_IWSHARED_H

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/mman.h>

#include "codec/IWImage.h"
#include "core/GException.h"
#include "core/GString.h"
#include "dsp/Buckets.h"
#include "image/GBitmap.h"
#include "io/IFFByteStream.h"

namespace iw44 {

// Work arrays are indexed with int; this keeps every index sum in range.
const size_t max_work_cells = size_t(1) << 30;

inline short *alloc_work(size_t cells, bool zero)
{
  if (cells > max_work_cells)
    throw_memory_error();
  void *p = zero ? calloc(cells ? cells : 1, sizeof(short)) : malloc((cells ? cells : 1) * sizeof(short));
  if (!p)
    throw_memory_error();
  return static_cast<short *>(p);
}

// A large work array of the encoder, written in full before it is read:
// on large pages where the system offers them, so that the threads filling
// it take a fault per 2 MB instead of one per 4 KB.
inline short *alloc_plane(size_t cells, size_t huge_from = size_t(8) << 20)
{
  if (cells > max_work_cells)
    throw_memory_error();
  const size_t bytes = std::max<size_t>(1, cells) * sizeof(short), huge = size_t(1) << 21;
  if (bytes < huge_from)
    return alloc_work(cells, false);
  // A block under one large page takes a whole one.
  const size_t room = std::max(bytes, huge);
  void *p = 0;
  if (posix_memalign(&p, huge, room) != 0 || !p)
    throw_memory_error();
#ifdef MADV_HUGEPAGE
  madvise(p, room & ~(huge - 1), MADV_HUGEPAGE);
#endif
  return static_cast<short *>(p);
}

struct WorkFree {
  void operator()(short *p) const { free(p); }
};
typedef std::unique_ptr<short[], WorkFree> WorkArray;

inline short wrap16(int v) { return short(v); }

inline int clamp8(int a)
{
  int v = (a + 32) >> 6;
  return v < -128 ? -128 : (v > 127 ? 127 : v);
}

// Bands of lattice columns, and of lattice rows, of about this many samples
// each: enough work to be worth a thread; a level of less than eight bands
// of work runs on the calling thread.
const int band_samples = 1 << 15;
const long long min_parallel_level = 8 * band_samples;
// Planes of at most this many cells are reconstructed side by side.
const size_t side_by_side_cells = size_t(1) << 21;

// Work space of lift_line for lines of up to n samples.
struct LineBuffers {
  explicit LineBuffers(int n) : ev((n + 1) / 2 + 1), od(n / 2 + 4) {}
  std::vector<short> ev, od;
};

// In IWTransform.cpp: the end of a row of a work array as it is filled (see
// there), the forward transform of several planes at once, and the backward
// transform level by level in place.
void finish_row(short *row, int w, int rowsize, bool lift, LineBuffers &buf);
// With room (room_cells cells, at least forward_planes_room, contents
// undefined) the levels above the finest go on packed lattices, their loops
// with unit steps: the planes side by side where room holds them all.
void forward_planes(short *const *planes, int n, int w, int h, int rowsize, bool rows_done,
                    short *room = 0, size_t room_cells = 0);
size_t forward_planes_room(int w, int h);
void backward_levels(short *p, int w, int h, int rowsize, int begin, int end);

// In IWEncoder.cpp: the hidden samples of a masked plane filled in, and its
// forward transform.
void interpolate_mask(short *data, int w, int h, int rowsize, const signed char *mask,
                      int mskrowsize);
void forward_mask(short *data, int w, int h, int rowsize, int begin, int end,
                  const signed char *msk8, int mskrowsize, int half);

inline bool in_range(int t) { return t >= 1 && t <= 0x7FFF; }

// The context of the decision on bucket b (of a band above 0): how many of
// the four coefficients of its parent bucket are not zero, at most 3.
inline int parent_context(short *const *parents, int b)
{
  const short *pp = parents ? parents[b >> 2] : 0;
  if (!pp)
    return 0;
  pp += (4 * b) & 15;
  const int c = (pp[0] != 0) + (pp[1] != 0) + (pp[2] != 0);
  return c <= 2 ? c + (pp[3] != 0) : c;
}

// Set bits of a 16-bit mask (no popcount instruction in the baseline).
inline int count_bits(unsigned m)
{
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0F0Fu;
  return int((m + (m >> 8)) & 0x1Fu);
}

// The bucket masks, in their selected forms.
using dsp::at_least_mask;
using dsp::bits_mask;
using dsp::nonzero_mask;

// The mask rows that init hands to the maps (none for an image without
// pixels); false when the mask is not of the image's size.
inline bool mask_rows(const GBitmap *mask, int w, int h, const signed char *&msk8, int &mskrowsize)
{
  msk8 = 0;
  mskrowsize = 0;
  if (!mask)
    return true;
  if ((int)mask->columns() != w || (int)mask->rows() != h)
    return false;
  if (w > 0 && h > 0) {
    msk8 = reinterpret_cast<const signed char *>((*mask)[0]);
    mskrowsize = mask->row_size();
  }
  return true;
}

// The chunks of an open FORM: of the first maxchunks, those named name (or
// other) go to img, an empty chunk counting as any other; then the end of
// the FORM.
template <class Image>
void decode_form_chunks(Image &img, IFFByteStream &iff, int maxchunks, const char *name,
                        const char *other = 0)
{
  GString chkid;
  int size;
  while (--maxchunks >= 0 && iff.next_chunk(chkid, size)) {
    if (chkid == name || (other && chkid == other))
      img.decode_chunk(iff);
    iff.close_chunk();
  }
  iff.close_chunk();
}

// A FORM of up to nchunks chunks named name, each coded with its own
// parameters; it ends early once the image has no more slices to code.
template <class Image>
void encode_form(Image &img, IFFByteStream &iff, const char *form, const char *name, int nchunks,
                 const IWEncoderParms *parms)
{
  iff.put_chunk(form, 1);
  for (int i = 0; i < nchunks; i++) {
    iff.put_chunk(name);
    int flag = img.encode_chunk(iff, parms[i]);
    iff.close_chunk();
    if (!flag)
      break;
  }
  iff.close_chunk();
}

} // namespace iw44

struct _IWMessages {
  // The chunk headers, in the order of their checks.
  const char *primary;
  const char *serial;
  const char *secondary;
  const char *incompatible;
  const char *recent;
  const char *tertiary;
  const char *open_for_encoding;
  const char *color_image; // a gray-only class given a color image
  // Encoding.
  const char *no_criterion;
  const char *open_for_decoding;
  const char *empty;
  const char *too_many_chunks;
  const char *dbfrac_range;
};

#define IW_MESSAGES(C)                                                                             \
  {"(" C "::decode_chunk) Cannot read primary header",                                            \
   "(" C "::decode_chunk) Chunk does not bear expected serial number",                            \
   "(" C "::decode_chunk) Cannot read secondary header",                                          \
   "(" C "::decode_chunk) File has been compressed with an incompatible IWCodec",                 \
   "(" C "::decode_chunk) File has been compressed with a more recent IWCodec",                   \
   "(" C "::decode_chunk) Cannot read tertiary header",                                           \
   "(" C "::decode_chunk) Codec still open for encoding",                                         \
   "(" C "::decode_chunk) File contains a color image\n",                                         \
   "(" C "::encode_chunk) Must specify a stopping criterion",                                     \
   "(" C "::encode_chunk) Codec still open for decoding",                                         \
   "(" C "::encode_chunk) " C " object is empty",                                                 \
   "(" C "::encode_chunk) Too many chunks",                                                       \
   "(" C "::parm_dbfrac) parameter out of range"}

#endif
