// Incremental page decoding: the bytes fed are kept from the first one the
// walk has not read, and each chunk header is looked at before the walk
// reads it, so that a chunk is decoded only once every byte it takes is
// there: the walk then reads, and fails, exactly as on the whole file.
#include "page/LumoStream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/GException.h"
#include "io/ByteStream.h"
#include "io/IFFByteStream.h"
#include "page/LumoImage.h"

// The bytes fed and not yet read, at their offsets in the file.
class LumoStream::Bytes : public ByteStream {
public:
  size_t read(void *buffer, size_t size) override
  {
    const size_t n = std::min(size, data.size() - pos);
    if (n)
      memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  }
  size_t write(const void *, size_t) override { G_THROW("LumoStream: not opened for writing"); }
  long tell() override { return base + long(pos); }
  int seekable() override { return 1; }
  void seek(long offset, int whence) override
  {
    const long to = whence == 1 ? tell() + offset : offset;
    if (whence == 2 || to < base || to > end())
      G_THROW("LumoStream: seek outside the bytes held");
    pos = size_t(to - base);
  }
  void append(const void *p, size_t n)
  {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    data.insert(data.end(), b, b + n);
  }
  // Forgets the bytes read: the walk never goes back.
  void drop_read()
  {
    data.erase(data.begin(), data.begin() + long(pos));
    base += long(pos);
    pos = 0;
  }
  long end() const { return base + long(data.size()); }
  // The byte at offset at, which must be held.
  unsigned char at(long offset) const { return data[size_t(offset - base)]; }

private:
  std::vector<unsigned char> data;
  long base = 0;
  size_t pos = 0;
};

LumoStream::LumoStream(const DecodeLimits &limits)
    : bytes(new Bytes), iff(new IFFByteStream(*bytes)), walk(new LumoPageWalk(limits))
{
}

LumoStream::~LumoStream() {}

bool LumoStream::finished() const { return walk->finished(); }

int LumoStream::layer_chunks() const { return walk->layer_chunks(); }

// How far the bytes must reach for the walk's next get_chunk at pos, and
// the chunk it opens, to read only bytes that have arrived: each check of
// get_chunk that throws needs the bytes before it only. -1 while the bytes
// there do not tell. end is that of the form (-1 for the file's outer
// chunk, whose header only is waited for; *form_end receives its end).
long LumoStream::needed(long pos, long end, long *form_end) const
{
  const bool outer = end < 0;
  const long have = bytes->end();
  if (!outer && pos == end)
    return pos;
  if (pos & 1)
    pos++;
  unsigned char id[4];
  for (;;) {
    if (!outer && pos + 4 > end)
      return pos;
    if (have < pos + 4)
      return -1;
    for (int i = 0; i < 4; i++)
      id[i] = bytes->at(pos + i);
    pos += 4;
    if (memcmp(id, "QZ&X", 4))
      break;
  }
  if (!outer && pos + 4 > end)
    return pos;
  if (have < pos + 4)
    return -1;
  unsigned long u = 0;
  for (int i = 0; i < 4; i++)
    u = (u << 8) | bytes->at(pos + i);
  pos += 4;
  const long size = u >= 0x80000000UL ? long(u) - 0x100000000L : long(u);
  const long data_end = pos + size;
  if ((!outer && data_end > end) || IFFByteStream::classify_id((const char *)id) < 0)
    return pos;
  if (IFFByteStream::classify_id((const char *)id) > 0) {
    if (!outer && pos + 4 > end)
      return pos;
    pos += 4;
  }
  if (outer) {
    *form_end = data_end;
    return pos;
  }
  return std::max(pos, data_end);
}

void LumoStream::advance()
{
  while (!walk->finished()) {
    long outer_end = -1;
    const long need = needed(iff->tell(), form_end, &outer_end);
    wait_for = need;
    if (need < 0 || bytes->end() < need)
      return;
    if (form_end < 0) {
      walk->open(*iff);
      form_end = outer_end;
    } else {
      walk->next(*iff);
    }
    bytes->drop_read();
  }
}

void LumoStream::feed(const void *data, size_t size)
{
  if (failure)
    std::rethrow_exception(failure);
  if (walk->finished() || !size)
    return;
  try {
    if ((unsigned long long)bytes->end() + size > 0x7fffffff)
      G_THROW("The data is larger than 2 GB");
    bytes->append(data, size);
    // Bytes short of the chunk awaited change nothing.
    if (bytes->end() >= wait_for)
      advance();
  } catch (...) {
    failure = std::current_exception();
    throw;
  }
}

void LumoStream::check() const
{
  if (failure)
    std::rethrow_exception(failure);
}

GP<LumoImage> LumoStream::page() const
{
  check();
  if (!walk->finished() && !walk->has_layer())
    return GP<LumoImage>();
  return walk->page(iff->tell());
}
