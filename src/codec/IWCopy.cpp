// Copies of wavelet images being decoded: planes bucket by bucket and the
// coders' state, so that a copy decodes on where the original stopped.
#include <cstring>
#include <memory>

#include "codec/IWImage.h"
#include "core/GException.h"

namespace {

_IWMap *copy_map(const _IWMap *m)
{
  if (!m)
    return 0;
  std::unique_ptr<_IWMap> c(new _IWMap(m->width, m->height));
  for (int k = 0; k < m->nblocks; k++)
    for (int b = 0; b < 64; b++)
      if (const short *pb = m->blocks[k].bucket(b))
        memcpy(c->alloc_bucket(c->blocks[k], b), pb, 16 * sizeof(short));
  return c.release();
}

_IWCodec *copy_codec(const _IWCodec *c, _IWMap *map)
{
  if (!c)
    return 0;
  _IWCodec *n = new _IWCodec(*map, 0);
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
  p->ycodec = copy_codec(ycodec, p->ymap);
  p->cbcodec = copy_codec(cbcodec, p->cbmap);
  p->crcodec = copy_codec(crcodec, p->crmap);
  return p;
}
