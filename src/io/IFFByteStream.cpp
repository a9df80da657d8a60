// Reading and writing the IFF chunk tree over another byte stream: chunk
// headers, nesting, padding and the size patching of written chunks.
#include "io/IFFByteStream.h"

#include <cassert>
#include <cstring>
#include <exception>

#include "core/GException.h"

namespace {

// Presents nested chunks as a byte stream confined to the innermost open chunk. get_chunk or
// put_chunk pushes a context onto the ctx chain, read or write moves data inside it, and
// close_chunk pops it; mixing reading with writing throws. offset follows the base stream's
// position, while seekto marks where the next operation may start, so the unread rest of a closed
// chunk is skipped only when more is read. Written sizes stay zero until close_chunk patches them,
// which needs a base stream that can seek backwards.
const char magic[4] = {'Q', 'Z', '&', 'X'};

bool printable(const char *id)
{
  for (int i = 0; i < 4; i++)
    if (id[i] < 0x20 || id[i] > 0x7e)
      return false;
  return true;
}

long be_int32(const unsigned char *b)
{
  unsigned long u = ((unsigned long)b[0] << 24) | ((unsigned long)b[1] << 16) |
                    ((unsigned long)b[2] << 8) | b[3];
  // The size field is a signed 32-bit number.
  return u >= 0x80000000UL ? long(u) - 0x100000000L : long(u);
}

} // namespace

IFFByteStream::IFFByteStream(ByteStream &bs)
    : base_stream(bs), offset(0), seekto(0), direction(0)
{
  offset = seekto = bs.tell();
}

// Chunks still open are closed from the inside out, which completes the sizes of written ones. If
// that fails, the remaining contexts are dropped, as the loop would otherwise retry the same chunk
// forever, and the exception goes on only when no other is in flight.
IFFByteStream::~IFFByteStream() noexcept(false)
{
  while (ctx) {
    try {
      close_chunk();
    } catch (...) {
      drop_chunks();
      if (!std::uncaught_exceptions())
        throw;
    }
  }
}

void IFFByteStream::drop_chunks()
{
  while (ctx)
    ctx = std::move(ctx->parent);
}

// Returns 1 for composite ids, 0 for plain ones and -1 for illegal ones. "FOR1" is refused because
// of its digit, while "FORA" passes as plain.
int IFFByteStream::classify_id(const char *id)
{
  if (!printable(id))
    return -1;
  if (!memcmp(id, "FORM", 4) || !memcmp(id, "LIST", 4) || !memcmp(id, "PROP", 4) ||
      !memcmp(id, "CAT ", 4))
    return 1;
  if ((!memcmp(id, "FOR", 3) || !memcmp(id, "LIS", 3) || !memcmp(id, "CAT", 3)) &&
      id[3] >= '1' && id[3] <= '9')
    return -1;
  return 0;
}

bool IFFByteStream::chunk_ready() const
{
  return !ctx || ctx->bComposite;
}

// For a chunk ending at 101 in a parent ending at 105, the next header would run from 102 to 110,
// so the answer is true.
bool IFFByteStream::last_in_parent() const
{
  // A chunk header takes 8 bytes after the padding to an even offset.
  return ctx && ctx->parent && ((ctx->data_end + 1) & ~1L) + 8 > ctx->parent->data_end;
}

int IFFByteStream::bytes_remaining() const
{
  if (!ctx)
    return 0;
  if (direction > 0)
    return 1;
  return int(ctx->data_end - offset);
}

int IFFByteStream::get_chunk(GString &chkid, int *rawoffsetptr, int *rawsizeptr)
{
  if (direction > 0)
    G_THROW("Attempt to write and read the same IFFByteStream");
  if (ctx && !ctx->bComposite)
    G_THROW("IFFByteStream not ready for reading chunk");
  direction = -1;

  if (offset < seekto) {
    base_stream.seek(seekto, 0);
    offset = seekto;
  }
  if (ctx && offset == ctx->data_end)
    return 0;
  if (offset & 1) {
    char pad;
    size_t n = base_stream.read(&pad, 1);
    if (n == 0 && !ctx)
      return 0;
    offset += long(n);
  }

  // Taken after the pad byte but before any magic, so the raw offset and raw size include the
  // magic.
  long raw = offset;
  char id[4];
  for (;;) {
    if (ctx) {
      if (offset == ctx->data_end)
        return 0;
      if (offset + 4 > ctx->data_end)
        G_THROW("Corrupted IFF file (EndOfChunk while reading chunk ID)");
    }
    size_t n = base_stream.read_fully(id, 4);
    offset += long(n);
    seekto = offset;
    if (n == 0 && !ctx)
      return 0;
    if (n != 4)
      G_THROW("EOF");
    if (memcmp(id, magic, 4))
      break;
  }

  if (ctx && offset + 4 > ctx->data_end)
    G_THROW("Corrupted IFF file (EndOfChunk while reading chunk size)");
  unsigned char sizebytes[4];
  size_t n = base_stream.read_fully(sizebytes, 4);
  offset += long(n);
  seekto = offset;
  if (n != 4)
    G_THROW("EOF");
  long size = be_int32(sizebytes);

  if (ctx && offset + size > ctx->data_end)
    G_THROW("Corrupted IFF file (Mangled chunk boundaries)");
  int kind = classify_id(id);
  if (kind < 0)
    G_THROW("Corrupted IFF file (Illegal chunk id)");
  bool composite = kind > 0;

  char secondary[4] = {0, 0, 0, 0};
  if (composite) {
    if (ctx && offset + 4 > ctx->data_end)
      G_THROW("Corrupted IFF file (EndOfChunk while reading composite chunk header)");
    n = base_stream.read_fully(secondary, 4);
    offset += long(n);
    if (n != 4)
      G_THROW("EOF");
    if (classify_id(secondary) != 0)
      G_THROW("Corrupted IFF file (Illegal secondary chunk id)");
  }

  std::unique_ptr<ChunkContext> nctx(new ChunkContext);
  nctx->parent = std::move(ctx);
  // seekto still stands right behind the size field, so the data of a composite chunk includes its
  // 4-byte secondary id, which offset has already passed.
  nctx->data_start = seekto;
  nctx->data_end = seekto + size;
  memcpy(nctx->primary_id, id, 4);
  memcpy(nctx->secondary_id, secondary, 4);
  nctx->bComposite = composite;
  ctx = std::move(nctx);

  short_id(chkid);
  if (rawoffsetptr)
    *rawoffsetptr = int(raw);
  if (rawsizeptr)
    *rawsizeptr = int((ctx->data_end - raw + 1) & ~1L);
  return int(size);
}

// get_chunk returns 0 for an empty chunk as well as at the end, so its result alone cannot tell
// the two apart.
bool IFFByteStream::next_chunk(GString &chkid, int &size)
{
  // A chunk was opened exactly when a new context was pushed.
  const ChunkContext *level = ctx.get();
  size = get_chunk(chkid);
  return ctx.get() != level;
}

void IFFByteStream::put_chunk(const char *chkid, int insert_magic)
{
  if (direction < 0)
    G_THROW("Attempt to read and write the same IFFByteStream");
  if (ctx && !ctx->bComposite)
    G_THROW("IFFByteStream not ready for writing chunks");
  direction = +1;

  // Checked one character at a time, so a short text is never overrun.
  bool ok = chkid && strnlen(chkid, 4) == 4 && printable(chkid);
  int kind = ok ? classify_id(chkid) : -1;
  bool composite = kind > 0;
  if (kind < 0)
    ok = false;
  else if (composite)
    ok = chkid[4] == ':' && strnlen(chkid + 5, 4) == 4 && classify_id(chkid + 5) == 0 &&
         chkid[9] == 0;
  else
    ok = chkid[4] == 0;
  if (!ok)
    G_THROW("Illegal chunk id (IFFByteStream::put_chunk)");

  assert(seekto <= offset);
  // Headers start at even offsets: after a chunk ending at 101, a zero byte goes in and the next
  // header starts at 102. The byte counts towards the parent's size, not the closed chunk's.
  if (offset & 1) {
    char pad = 0;
    offset += long(base_stream.writall(&pad, 1));
  }
  if (insert_magic)
    offset += long(base_stream.writall(magic, 4));
  char header[8] = {chkid[0], chkid[1], chkid[2], chkid[3], 0, 0, 0, 0};
  offset += long(base_stream.writall(header, 8));
  seekto = offset;
  if (composite)
    offset += long(base_stream.writall(chkid + 5, 4));

  std::unique_ptr<ChunkContext> nctx(new ChunkContext);
  nctx->parent = std::move(ctx);
  nctx->data_start = seekto;
  nctx->data_end = 0;
  memcpy(nctx->primary_id, chkid, 4);
  if (composite)
    memcpy(nctx->secondary_id, chkid + 5, 4);
  else
    memset(nctx->secondary_id, 0, 4);
  nctx->bComposite = composite;
  ctx = std::move(nctx);
}

void IFFByteStream::close_chunk()
{
  if (!ctx)
    G_THROW("Cannot close chunk when no chunk is open");
  if (direction > 0) {
    ctx->data_end = offset;
    unsigned long size = (unsigned long)(ctx->data_end - ctx->data_start);
    unsigned char b[4] = {(unsigned char)(size >> 24), (unsigned char)(size >> 16),
                          (unsigned char)(size >> 8), (unsigned char)size};
    // The size field is the 4 bytes before the data: with data from 12 to 30, the value 18 is
    // stored at 8. The seek back to offset must follow, or the next write would land on this
    // chunk's data.
    base_stream.seek(ctx->data_start - 4, 0);
    base_stream.writall(b, 4);
    base_stream.seek(offset, 0);
  }
  seekto = ctx->data_end;
  ctx = std::move(ctx->parent);
  assert(!ctx || ctx->bComposite);
}

void IFFByteStream::short_id(GString &chkid)
{
  if (!ctx) {
    chkid = GString();
    return;
  }
  chkid = GString(ctx->primary_id, 4);
  if (ctx->bComposite)
    chkid = chkid + ":" + GString(ctx->secondary_id, 4);
}

// Prefixes a plain chunk with the secondary id of the nearest enclosing FOR or PRO chunk, passing
// over LIST and CAT: "DATA" inside "FORM:TEXT" becomes "TEXT.DATA". Without such a chunk the short
// id stays.
void IFFByteStream::qualified_id(GString &chkid)
{
  short_id(chkid);
  if (!ctx || ctx->bComposite)
    return;
  for (const ChunkContext *c = ctx->parent.get(); c; c = c->parent.get()) {
    if (!memcmp(c->primary_id, "FOR", 3) || !memcmp(c->primary_id, "PRO", 3)) {
      chkid = GString(c->secondary_id, 4) + "." + chkid;
      return;
    }
  }
}

size_t IFFByteStream::read(void *buffer, size_t size)
{
  if (!ctx || direction >= 0)
    G_THROW("IFFByteStream not ready for reading bytes");
  if (offset < seekto) {
    base_stream.seek(seekto, 0);
    offset = seekto;
  }
  if (offset > ctx->data_end)
    G_THROW("IFFByteStream (internal error) offset beyond chunk boundary");
  // Requests are cut at the chunk's end: asking for 64 bytes with 10 left gives at most 10, and
  // the end of the chunk looks like the end of data.
  unsigned long left = (unsigned long)(ctx->data_end - offset);
  if (size > left)
    size = size_t(left);
  size_t n = base_stream.read(buffer, size);
  offset += long(n);
  return n;
}

size_t IFFByteStream::write(const void *buffer, size_t size)
{
  if (!ctx || direction <= 0)
    G_THROW("IFFByteStream not ready for writing bytes");
  if (seekto > offset)
    G_THROW("Cannot write until previous chunk is complete");
  size_t n = base_stream.write(buffer, size);
  offset += long(n);
  return n;
}

long IFFByteStream::tell()
{
  // After a half-read chunk is closed this is already its end, although the base stream has not
  // moved yet.
  return seekto > offset ? seekto : offset;
}

void IFFByteStream::flush()
{
  // Chunks still open keep a zero size in the base stream until they are closed.
  base_stream.flush();
}
