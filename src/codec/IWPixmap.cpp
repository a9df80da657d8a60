// The color wavelet image: its planes from a pixmap (masked or not, side by
// side), and rendered back into pixels, whole or by rectangle.
#include "codec/IWImage.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "codec/IWShared.h"
#include "core/GException.h"
#include "core/ThreadPool.h"
#include "image/GBitmap.h"
#include "image/GPixmap.h"
#include "io/IFFByteStream.h"

using namespace iw44;

namespace {
const _IWMessages pixmap_messages = IW_MESSAGES("IWPixmap");
} // namespace

// ---------------------------------------------------------------------------
// IWPixmap

IWPixmap::IWPixmap() {}

IWPixmap::IWPixmap(const GPixmap &pm, const GBitmap *mask, int mode) : IWPixmap()
{
  init(pm, mask, mode);
}

int IWPixmap::get_memory_usage() const
{
  int n = 24;
  if (ymap)
    n += ymap->get_memory_usage();
  if (cbmap)
    n += cbmap->get_memory_usage();
  if (crmap)
    n += crmap->get_memory_usage();
  return n;
}

void IWPixmap::parm_dbfrac(float frac) { set_dbfrac(frac, pixmap_messages); }

int IWPixmap::parm_crcbdelay(int delay)
{
  // The first chunk's header holds the delay: an image being coded keeps it,
  // or its later chunks would no longer follow the reader's schedule.
  if (delay >= 0 && !ycodec)
    chroma_delay = delay;
  return chroma_delay;
}

int IWPixmap::decode_chunk(ByteStream &bs) { return _IWImage::decode_chunk(bs, pixmap_messages); }

void IWPixmap::decode_iff(IFFByteStream &iff, int maxchunks)
{
  if (ycodec)
    G_THROW("(IWPixmap::decode_iff)  Codec has been left open");
  GString chkid;
  iff.get_chunk(chkid);
  if (chkid != "FORM:PM44" && chkid != "FORM:BM44")
    G_THROW("(IWPixmap::decode_iff) File is corrupted (cannot read FORM.BM44)");
  decode_form_chunks(*this, iff, maxchunks, "PM44", "BM44");
  close_codec();
}

GP<GPixmap> IWPixmap::get_pixmap() { return render(1, 1, GRect()); }

GP<GPixmap> IWPixmap::get_pixmap(int subsample, const GRect &rect)
{
  return render(0, subsample, rect);
}

GP<GPixmap> IWPixmap::render_planes(int whole, int subsample, const GRect &rect)
{
  if (!ymap)
    return GP<GPixmap>();
  int w = ymap->width, h = ymap->height;
  if (!whole) {
    ymap->check_image(subsample, rect);
    w = rect.width();
    h = rect.height();
  }
  GP<GPixmap> pm = new GPixmap(h, w);
  GColor *row0 = (*pm)[0];
  if (!row0)
    return pm;
  // Each row holds the rows of the planes side by side first: the Y row,
  // then Cb and Cr; each is then turned into pixels in place.
  signed char *base = reinterpret_cast<signed char *>(row0);
  const int rowbytes = 3 * pm->row_stride();
  const bool color = is_color();
  _IWMap *const maps[3] = {ymap.get(), cbmap.get(), crmap.get()};
  const int nplanes = color ? 3 : 1;
  _IWMap::Scratch work[3];
  auto plane = [&](int c) {
    const int fast = c ? chroma_half : 0;
    if (whole)
      maps[c]->image(base + c * w, rowbytes, 1, fast, work[c]);
    else
      maps[c]->image(subsample, rect, base + c * w, rowbytes, 1, fast, work[c]);
  };
  // A small image gains little from cutting each plane's stages into bands:
  // its planes are made side by side, a thread each, in work spaces of
  // their own. A large one makes them one after another with all the
  // threads, in one work space.
  if (nplanes > 1 && (size_t)ymap->bwidth * ymap->bheight <= side_by_side_cells &&
      ThreadPool::shared().size() > 1) {
    ThreadPool::shared().parallel_for(nplanes, 1, [&](int c0, int c1) {
      for (int c = c0; c < c1; c++)
        plane(c);
    });
  } else {
    for (int c = 0; c < nplanes; c++) {
      if (c)
        work[c].swap(work[c - 1]);
      plane(c);
    }
  }
  return pm;
}

GP<GPixmap> IWPixmap::render(int whole, int subsample, const GRect &rect)
{
  GP<GPixmap> pm = render_planes(whole, subsample, rect);
  if (pm)
    planes_to_pixels(*pm, 0, pm->rows());
  return pm;
}

GP<GPixmap> IWPixmap::get_planes(int subsample, const GRect &rect)
{
  return render_planes(0, subsample, rect);
}

void IWPixmap::planes_to_pixels(GPixmap &pm, int y0, int y1) const
{
  const int w = pm.columns();
  y0 = std::max(y0, 0);
  y1 = std::min(y1, (int)pm.rows());
  if (w <= 0 || y1 <= y0 || !pm[0])
    return;
  const bool color = is_color();
  // The conversion of a 2550 x 3300 page gains nothing past 8 threads
  // (bench/Stages_bench: 3.6 ms on one, 1.3 on 8, 1.2 on 15): more only
  // wake workers that other callers could use.
  ThreadPool::Threads most(std::min(ThreadPool::shared().size(), 8));
  ThreadPool::shared().parallel_for(y1 - y0, std::max(1, band_samples / w), [&](int i0, int i1) {
    std::vector<signed char> planes(color ? 3 * (size_t)w : 0);
    for (int i = y0 + i0; i < y0 + i1; i++) {
      unsigned char *p = reinterpret_cast<unsigned char *>(pm[i]);
      if (color) {
        memcpy(planes.data(), p, 3 * (size_t)w);
        ycc_to_rgb(planes.data(), planes.data() + w, planes.data() + 2 * w, p, w);
      } else {
        // From the right: pixel j is written at or past sample j.
        for (int j = w - 1; j >= 0; j--) {
          const unsigned char v = (unsigned char)(127 - (signed char)p[j]);
          p[3 * j] = p[3 * j + 1] = p[3 * j + 2] = v;
        }
      }
    }
  });
}

// Line buffers of the threads, reused from one part to the next.
struct IWPixmap::Bands::Lines {
  struct Line {
    std::vector<short> v[2];
  };
  std::mutex lock;
  std::vector<std::unique_ptr<Line>> spare;
  std::unique_ptr<Line> take()
  {
    std::lock_guard<std::mutex> hold(lock);
    if (spare.empty())
      return std::unique_ptr<Line>(new Line);
    std::unique_ptr<Line> l = std::move(spare.back());
    spare.pop_back();
    return l;
  }
  void give(std::unique_ptr<Line> l)
  {
    std::lock_guard<std::mutex> hold(lock);
    spare.push_back(std::move(l));
  }
};

IWPixmap::Bands::Bands(IWPixmap &im) : image(im), nplanes(0), coarse{0, 0, 0}, lines(new Lines)
{
  if (!im.ymap || im.ymap->width <= 0 || im.ymap->height <= 0)
    return;
  _IWMap *const maps[3] = {im.ymap.get(), im.cbmap.get(), im.crmap.get()};
  const int n = im.is_color() ? 3 : 1;
  for (int c = 0; c < n; c++)
    coarse[c] = maps[c]->coarse_lattice(work[c]);
  nplanes = n;
}

IWPixmap::Bands::~Bands() = default;

void IWPixmap::Bands::pixels(int y0, int y1, GPixmap &out)
{
  if (!nplanes)
    return;
  const _IWMap *const maps[3] = {image.ymap.get(), image.cbmap.get(), image.crmap.get()};
  const int w = maps[0]->width;
  y0 = std::max(y0, 0);
  y1 = std::min(y1, maps[0]->height);
  if (y1 <= y0 || (int)out.columns() != w || (int)out.rows() < y1 - y0)
    return;
  // Parts of at least 32 rows: each makes 12 rows more of the finest level
  // and about 12 of the next.
  const int threads = ThreadPool::shared().size();
  const int part = std::max(32, (y1 - y0 + threads - 1) / threads);
  const int nparts = (y1 - y0 + part - 1) / part;
  const bool color = nplanes == 3;
  ThreadPool::shared().parallel_for(nparts, 1, [&](int p0, int p1) {
    std::unique_ptr<Lines::Line> line = lines->take();
    std::vector<signed char> planes(3 * (size_t)w);
    for (int p = p0; p < p1; p++) {
      const int a = y0 + p * part, b = std::min(y1, a + part);
      // As render_planes and planes_to_pixels: the rows of the planes side
      // by side in each pixel row first, then turned into pixels in place.
      signed char *const base = reinterpret_cast<signed char *>(out[a - y0]);
      const int rowbytes = 3 * out.row_stride();
      for (int c = 0; c < nplanes; c++)
        maps[c]->image_rows(coarse[c], c ? image.chroma_half : 0, a, b, base + c * w, rowbytes, 1,
                            line->v);
      for (int i = a; i < b; i++) {
        unsigned char *px = reinterpret_cast<unsigned char *>(out[i - y0]);
        if (color) {
          memcpy(planes.data(), px, 3 * (size_t)w);
          ycc_to_rgb(planes.data(), planes.data() + w, planes.data() + 2 * w, px, w);
        } else {
          for (int j = w - 1; j >= 0; j--) {
            const unsigned char v = (unsigned char)(127 - (signed char)px[j]);
            px[3 * j] = px[3 * j + 1] = px[3 * j + 2] = v;
          }
        }
      }
    }
    lines->give(std::move(line));
  });
}

void IWPixmap::init(const GPixmap &pm, const GBitmap *mask, int mode)
{
  close_codec();
  delete_maps();
  switch (mode) {
  case CHROMA_NONE:
    chroma_half = 1;
    chroma_delay = -1;
    break;
  case CHROMA_HALF:
    chroma_half = 1;
    chroma_delay = 10;
    break;
  case CHROMA_NORMAL:
    chroma_half = 0;
    chroma_delay = 10;
    break;
  case CHROMA_FULL:
    chroma_half = 0;
    chroma_delay = 0;
    break;
  default:
    break;
  }
  const int w = pm.columns(), h = pm.rows();
  const signed char *msk8;
  int mskrowsize;
  if (!mask_rows(mask, w, h, msk8, mskrowsize))
    G_THROW("(IWPixmap::init) Mask and image sizes differ");
  const bool color = chroma_delay >= 0;
  const auto convert = [color](const GColor *p, int w, signed char *yrow, signed char *cbrow,
                               signed char *crrow) {
    rgb_to_ycc(reinterpret_cast<const unsigned char *>(p), w, yrow, color ? cbrow : 0,
               color ? crrow : 0);
  };
  std::unique_ptr<_IWMap> y(new _IWMap(w, h)), cb, cr;
  if (color) {
    cb.reset(new _IWMap(w, h));
    cr.reset(new _IWMap(w, h));
  }
  const int nbuckets = chroma_half ? 16 : 64;
  ThreadPool &pool = ThreadPool::shared();
  if (msk8) {
    const size_t n = (size_t)w * h;
    std::vector<signed char> ybuf(n ? n : 1), cbbuf, crbuf;
    if (color) {
      cbbuf.resize(n ? n : 1);
      crbuf.resize(n ? n : 1);
    }
    pool.parallel_for(h, std::max(1, band_samples / std::max(1, w)), [&](int i0, int i1) {
      for (int i = i0; i < i1; i++)
        convert(pm[i], w, ybuf.data() + (size_t)i * w, color ? cbbuf.data() + (size_t)i * w : 0,
                color ? crbuf.data() + (size_t)i * w : 0);
    });
    const auto create = [&](_IWMap *m, const std::vector<signed char> &buf, int half, int nb) {
      return [=, &buf] { m->create(buf.data(), w, msk8, mskrowsize, half, nb); };
    };
    // The fill of the hidden samples is serial within a plane: the planes
    // go side by side, each still handing its transforms to the idle workers.
    std::vector<std::function<void()>> planes = {create(y.get(), ybuf, 0, 64)};
    if (color) {
      planes.push_back(create(cb.get(), cbbuf, chroma_half, nbuckets));
      planes.push_back(create(cr.get(), crbuf, chroma_half, nbuckets));
    }
    pool.run_all(planes);
  } else {
    // The planes made side by side: each band of rows converted, scaled and
    // given its first lifting step at once, then every step of the
    // transform on all planes in one pass, then the blocks stored.
    _IWMap *const maps[3] = {y.get(), cb.get(), cr.get()};
    const int np = color ? 3 : 1, bw = y->bwidth, bh = y->bheight;
    WorkArray work[3];
    short *planes[3] = {0, 0, 0};
    for (int i = 0; i < np; i++) {
      work[i].reset(alloc_plane((size_t)bw * bh));
      planes[i] = work[i].get();
    }
    pool.parallel_for(bh, std::max(1, band_samples / std::max(1, bw)), [&](int r0, int r1) {
      LineBuffers buf(w);
      std::vector<signed char> rows(3 * (size_t)std::max(1, w));
      signed char *const in[3] = {rows.data(), rows.data() + w, rows.data() + 2 * w};
      for (int r = r0; r < r1; r++) {
        if (r < h)
          convert(pm[r], w, in[0], in[1], in[2]);
        for (int i = 0; i < np; i++) {
          short *__restrict out = planes[i] + (size_t)r * bw;
          if (r < h)
            for (int c = 0; c < w; c++)
              out[c] = short(in[i][c] * 64);
          finish_row(out, r < h ? w : 0, bw, true, buf);
        }
      }
    });
    // The first plane's blocks go to an array of the plane's size, which
    // first holds the packed lattices of the transform; every other plane's
    // go to the work array of the plane before it: memory already mapped in.
    const size_t cells = std::max((size_t)bw * bh, forward_planes_room(w, h));
    WorkArray first(alloc_plane(cells));
    forward_planes(planes, np, w, h, bw, true, first.get(), cells);
    for (int i = 0; i < np; i++) {
      maps[i]->allocate_dense(i ? nbuckets : 64, i ? work[i - 1].release() : first.release());
      pool.parallel_for(y->nblocks, 64, [&](int k0, int k1) { maps[i]->store_blocks(planes[i], k0, k1); });
    }
  }
  ymap = std::move(y);
  cbmap = std::move(cb);
  crmap = std::move(cr);
}

int IWPixmap::encode_chunk(ByteStream &bs, const IWEncoderParms &parms)
{
  return _IWImage::encode_chunk(bs, parms, pixmap_messages);
}

void IWPixmap::encode_iff(IFFByteStream &iff, int nchunks, const IWEncoderParms *parms)
{
  if (ycodec)
    G_THROW("(IWPixmap::encode_iff) Codec has been left open");
  encode_form(*this, iff, "FORM:PM44", "PM44", nchunks, parms);
  close_codec();
}

// ---------------------------------------------------------------------------
// Copies of an image being decoded: planes bucket by bucket and the coders'
// state, so that a copy decodes on where the original stopped.

namespace {

std::unique_ptr<_IWMap> copy_map(const std::unique_ptr<_IWMap> &m)
{
  std::unique_ptr<_IWMap> c;
  if (!m)
    return c;
  c.reset(new _IWMap(m->width, m->height));
  for (int k = 0; k < m->nblocks; k++) {
    for (int t = 0; t < 4; t++) {
      short *const *from = m->blocks[k].tables[t];
      if (!from)
        continue;
      int n = 0;
      for (int i = 0; i < 16; i++)
        n += from[i] != 0;
      short **to = c->blocks[k].tables[t] = c->alloc_table(16);
      // The table's buckets side by side, taken from the pool at once.
      short *cells = n ? c->alloc_coeffs(16 * n) : 0;
      for (int i = 0; i < 16; i++)
        if (from[i]) {
          memcpy(cells, from[i], 16 * sizeof(short));
          to[i] = cells;
          cells += 16;
        }
    }
  }
  return c;
}

std::unique_ptr<_IWCodec> copy_codec(const std::unique_ptr<_IWCodec> &c, _IWMap *map)
{
  std::unique_ptr<_IWCodec> n;
  if (!c)
    return n;
  n.reset(new _IWCodec(*map, 0));
  n->band = c->band;
  n->plane = c->plane;
  memcpy(n->band_thres, c->band_thres, sizeof(n->band_thres));
  memcpy(n->lo_thres, c->lo_thres, sizeof(n->lo_thres));
  memcpy(n->coef_state, c->coef_state, sizeof(n->coef_state));
  memcpy(n->bucket_state, c->bucket_state, sizeof(n->bucket_state));
  memcpy(n->ctx_start, c->ctx_start, sizeof(n->ctx_start));
  memcpy(n->ctx_bucket, c->ctx_bucket, sizeof(n->ctx_bucket));
  n->ctx_refine = c->ctx_refine;
  n->ctx_band = c->ctx_band;
  return n;
}

} // namespace

GP<IWPixmap> IWPixmap::copy() const
{
  if (ycodec && ycodec->encoding)
    G_THROW("(IWPixmap::copy) Codec open for encoding");
  GP<IWPixmap> p = new IWPixmap;
  p->chroma_delay = chroma_delay;
  p->chroma_half = chroma_half;
  p->dbfrac = dbfrac;
  p->slices_done = slices_done;
  p->next_serial = next_serial;
  p->bytes_done = bytes_done;
  p->limits = limits;
  p->work = work;
  // Each pointer is the copy's as soon as it is made, so that a failure
  // further on leaves the destructor to free it.
  p->ymap = copy_map(ymap);
  p->cbmap = copy_map(cbmap);
  p->crmap = copy_map(crmap);
  p->ycodec = copy_codec(ycodec, p->ymap.get());
  p->cbcodec = copy_codec(cbcodec, p->cbmap.get());
  p->crcodec = copy_codec(crcodec, p->crmap.get());
  return p;
}
