// The byte stream helpers shared by every stream, and the streams over
// stdio files, growable block memory and a caller's fixed buffer.
#include "io/ByteStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/GException.h"

namespace {

// Builds whole-buffer, typed and forward-seek operations on the virtual read, write and tell, then
// supplies three concrete streams. Stdio streams pass calls to the C library and turn failures
// into exceptions with the errno text. Memory streams spread their bytes over fixed-size blocks
// found through a table, while static streams copy out of the caller's buffer; both keep position
// within 0 to length and share seek_target for that check. RowBlocks sits on top of a stream and
// hands it many rows per write, so its flush has to follow the last row.
const int block_size = 4096;
// With 16 entries added at a time, the pointers are copied to a new table only once per 65536
// bytes of growth.
const int table_step = 16; // blocks added to the block table at a time

[[noreturn]] void throw_system_error(int err)
{
  G_THROW(strerror(err));
}

// Where seek(offset, whence) lands in a buffer of `length` bytes that is at
// `position`, or one of the failures below (each stream throws its own text).
const long seek_bad_whence = -1, seek_out_of_bounds = -2;

// The range test is made on offset alone, because base + offset could overflow before it was
// compared. With length 100 and position 40, whence 1 accepts offsets from -40 to 60; landing
// exactly on length is allowed. Valid results are never negative, so they cannot be mistaken for
// the two failure codes.
long seek_target(long offset, int whence, int position, int length)
{
  long base;
  switch (whence) {
  case 0:
    base = 0;
    break;
  case 1:
    base = position;
    break;
  case 2:
    base = length;
    break;
  default:
    return seek_bad_whence;
  }
  if (offset < -base || offset > long(length) - base)
    return seek_out_of_bounds;
  return base + offset;
}

} // namespace

// ---- ByteStream

void ByteStream::seek(long offset, int whence)
{
  long pos = tell();
  long target;
  switch (whence) {
  case 0:
    target = offset;
    break;
  case 1:
    target = pos + offset;
    break;
  case 2:
    G_THROW("Seek mode SEEK_END is not supported by this ByteStream");
  default:
    G_THROW("Illegal argument in ByteStream::seek");
  }
  if (target < pos)
    G_THROW("Seeking backwards is not supported by this ByteStream");
  // Discards data in pieces: skipping 1000 bytes asks for 512 and then 488. Short reads do no
  // harm, as the loop goes on from the count really read.
  char scratch[512];
  while (pos < target) {
    long want = target - pos;
    size_t n = read(scratch, want < 512 ? size_t(want) : 512);
    pos += long(n);
    if (tell() != pos)
      G_THROW("Seeking is not supported by this ByteStream (tell returns strange results)");
    if (n == 0)
      G_THROW("EOF");
  }
}

// Repeats write until the whole buffer is taken, since a single write may accept less. A return of
// 0 counts as failure, which also keeps the loop from spinning forever; size 0 never reaches
// write.
size_t ByteStream::writall(const void *buffer, size_t size)
{
  const char *p = static_cast<const char *>(buffer);
  size_t left = size;
  while (left > 0) {
    size_t n = write(p, left);
    if (n == 0)
      G_THROW("Unknown error in ByteStream::write");
    p += n;
    left -= n;
  }
  return size;
}

size_t ByteStream::read_fully(void *buffer, size_t size)
{
  char *p = static_cast<char *>(buffer);
  size_t total = 0;
  while (total < size) {
    size_t n = read(p + total, size - total);
    if (n == 0)
      break;
    total += n;
  }
  return total;
}

// A size of 0 means copying until from runs dry. A source that ends early is no error here: the
// shorter total is returned, and the caller has to compare it.
size_t ByteStream::copy_from(ByteStream &from, size_t size)
{
  char buffer[1024];
  size_t total = 0;
  while (size == 0 || total < size) {
    size_t want = sizeof(buffer);
    if (size && size - total < want)
      want = size - total;
    size_t n = from.read(buffer, want);
    if (n == 0)
      break;
    writall(buffer, n);
    total += n;
  }
  return total;
}

unsigned int ByteStream::read8()
{
  unsigned char c[1];
  if (read_fully(c, 1) != 1)
    G_THROW("EOF");
  return c[0];
}

unsigned int ByteStream::read16()
{
  unsigned char c[2];
  if (read_fully(c, 2) != 2)
    G_THROW("EOF");
  return (unsigned int)(c[0] << 8) | c[1];
}

unsigned int ByteStream::read32()
{
  unsigned char c[4];
  if (read_fully(c, 4) != 4)
    G_THROW("EOF");
  // Widened to unsigned before the shift, since a byte of 0x80 or more moved up by 24 bits does
  // not fit a signed int.
  return ((unsigned int)c[0] << 24) | ((unsigned int)c[1] << 16) | ((unsigned int)c[2] << 8) |
         c[3];
}

void ByteStream::write8(unsigned int card)
{
  unsigned char c[1] = {(unsigned char)card};
  // Cleared so that a stale error number from an earlier call is not reported for this write.
  errno = 0;
  if (write(c, 1) != 1)
    throw_system_error(errno);
}

void ByteStream::write16(unsigned int card)
{
  unsigned char c[2] = {(unsigned char)(card >> 8), (unsigned char)card};
  errno = 0;
  if (writall(c, 2) != 2)
    throw_system_error(errno);
}

void ByteStream::write32(unsigned int card)
{
  unsigned char c[4] = {(unsigned char)(card >> 24), (unsigned char)(card >> 16),
                        (unsigned char)(card >> 8), (unsigned char)card};
  errno = 0;
  if (writall(c, 4) != 4)
    throw_system_error(errno);
}

// ---- StdioByteStream

void StdioByteStream::parse_mode(const char *mode, int *pick)
{
  // pick: 0 none, 1 standard input, 2 standard output
  for (const char *m = mode ? mode : "rb"; *m; m++) {
    switch (*m) {
    case 'r':
      read_ok = 1;
      if (pick)
        *pick = 1;
      break;
    case 'w':
      write_ok = 1;
      if (pick)
        *pick = 2;
      break;
    case 'a':
      write_ok = 1;
      // Append mode puts each write at the end of the file whatever the position, so seek takes
      // the forward-only path instead of fseek.
      seek_ok = 0;
      if (pick)
        *pick = 2;
      break;
    case '+':
      read_ok = write_ok = 1;
      if (pick)
        *pick = 0;
      break;
    case 'b':
      break;
    default:
      G_THROW("Illegal mode in StdioByteStream");
    }
  }
}

StdioByteStream::StdioByteStream(FILE *f, const char *mode)
    : read_ok(0), write_ok(0), seek_ok(1), owns_file(0), file(f), position(0)
{
  parse_mode(mode, 0);
}

StdioByteStream::StdioByteStream(const char *name, const char *mode)
    : read_ok(0), write_ok(0), seek_ok(1), owns_file(0), file(0), position(0)
{
  int pick = 0;
  parse_mode(mode, &pick);
  if (name && !strcmp(name, "-")) {
    seek_ok = 0;
    if (pick == 1)
      file = stdin;
    else if (pick == 2)
      file = stdout;
    else
      G_THROW("Illegal mode for stdin/stdout file descriptor");
    // Returns with owns_file still 0, which keeps the destructor from closing stdin or stdout for
    // the rest of the process.
    return;
  }
  if (!name)
    name = "";
  file = fopen(name, mode ? mode : "rb");
  if (!file) {
    int err = errno;
    G_THROWF("Cannot open '%s': %s", name, strerror(err));
  }
  owns_file = 1;
  // Coded data is read a few bytes at a time: fewer, larger reads.
  if (read_ok && !write_ok)
    setvbuf(file, 0, _IOFBF, 1 << 16);
}

// fclose writes out what stdio still buffers, so a full disk may show up only here; hence this
// destructor may throw.
StdioByteStream::~StdioByteStream() noexcept(false)
{
  if (owns_file && file) {
    FILE *f = file;
    file = 0;
    // A failed close must not end the process while another exception
    // is already on its way up.
    if (fclose(f) != 0 && !std::uncaught_exceptions())
      throw_system_error(errno);
  }
}

size_t StdioByteStream::read(void *buffer, size_t size)
{
  if (!read_ok)
    G_THROW("StdioByteStream not opened for reading");
  size_t n = fread(buffer, 1, size, file);
  if (n == 0 && ferror(file))
    throw_system_error(errno);
  position += long(n);
  return n;
}

size_t StdioByteStream::write(const void *buffer, size_t size)
{
  if (!write_ok)
    G_THROW("StdioByteStream not opened for writing");
  size_t n = fwrite(buffer, 1, size, file);
  if (n == 0 && ferror(file))
    throw_system_error(errno);
  position += long(n);
  return n;
}

// On a pipe ftell fails, and the count kept by read and write stands in. ByteStream::seek relies
// on this to check its progress on standard input.
long StdioByteStream::tell()
{
  long p = ftell(file);
  if (p >= 0)
    position = p;
  return position;
}

void StdioByteStream::seek(long offset, int whence)
{
  if (!seek_ok) {
    ByteStream::seek(offset, whence);
    return;
  }
  if (fseek(file, offset, whence) != 0) {
    int err = errno;
    // A named pipe opened by name cannot be positioned; skip forward by
    // reading as for standard input.
    if (err == ESPIPE) {
      seek_ok = 0;
      ByteStream::seek(offset, whence);
      return;
    }
    throw_system_error(err);
  }
}

void StdioByteStream::flush()
{
  if (fflush(file) != 0)
    throw_system_error(errno);
}

// ---- MemoryByteStream

MemoryByteStream::MemoryByteStream() : position(0), length(0), block_count(0), block_table(0)
{
}

// The delegated constructor has finished by the time writall runs, so if that throws, the
// destructor still frees the blocks. Position then returns to 0 for reading.
MemoryByteStream::MemoryByteStream(const void *buffer, size_t size) : MemoryByteStream()
{
  writall(buffer, size);
  position = 0;
}

MemoryByteStream::MemoryByteStream(const char *text) : MemoryByteStream()
{
  if (text)
    writall(text, strlen(text));
  position = 0;
}

MemoryByteStream::~MemoryByteStream() noexcept(false)
{
  for (int i = 0; i < block_count; i++)
    free(block_table[i]);
  free(block_table);
}

// Copies block by block: 10 bytes from position 4090 take 6 from block 0 and 4 from block 1.
// Returns 0 when pos is negative or not below length, and fewer bytes than asked near the end.
size_t MemoryByteStream::read_at(void *buffer, size_t size, int pos)
{
  if (pos < 0 || pos >= length)
    return 0;
  size_t avail = size_t(length - pos);
  if (size > avail)
    size = avail;
  char *out = static_cast<char *>(buffer);
  size_t done = 0;
  while (done < size) {
    int p = pos + int(done);
    size_t piece = size_t(block_size - p % block_size);
    if (piece > size - done)
      piece = size - done;
    memcpy(out + done, block_table[p / block_size] + p % block_size, piece);
    done += piece;
  }
  return size;
}

size_t MemoryByteStream::read(void *buffer, size_t size)
{
  size_t n = read_at(buffer, size, position);
  position += int(n);
  return n;
}

size_t MemoryByteStream::write(const void *buffer, size_t size)
{
  if (size == 0)
    return 0;
  // Keeps end, and the rounding up to a full table group below, within int.
  if (size > size_t(INT_MAX - block_size * table_step) - size_t(position))
    throw_memory_error();
  int end = position + int(size);
  int covered = (length + block_size - 1) / block_size * block_size;
  if (end > covered) {
    if (end > block_count * block_size) {
      const int group = block_size * table_step;
      // Rounded up to whole groups of 16 blocks: an end of 70000 gives 32 entries. Only pointers
      // move to the new table; the blocks stay in place, and with them the references operator[]
      // handed out.
      int ncount = (end + group - 1) / group * table_step;
      char **ntable = static_cast<char **>(malloc(sizeof(char *) * size_t(ncount)));
      if (!ntable)
        throw_memory_error();
      for (int i = 0; i < block_count; i++)
        ntable[i] = block_table[i];
      for (int i = block_count; i < ncount; i++)
        ntable[i] = 0;
      free(block_table);
      block_table = ntable;
      block_count = ncount;
    }
    for (int b = position / block_size; b <= (end - 1) / block_size; b++) {
      if (!block_table[b]) {
        block_table[b] = static_cast<char *>(calloc(1, block_size));
        if (!block_table[b])
          throw_memory_error();
      }
    }
  }
  const char *in = static_cast<const char *>(buffer);
  while (position < end) {
    int piece = block_size - position % block_size;
    if (piece > end - position)
      piece = end - position;
    memcpy(block_table[position / block_size] + position % block_size, in, size_t(piece));
    in += piece;
    position += piece;
  }
  if (position > length)
    length = position;
  return size;
}

void MemoryByteStream::seek(long offset, int whence)
{
  const long target = seek_target(offset, whence, position, length);
  if (target == seek_bad_whence)
    G_THROW("Illegal argument in MemoryByteStream::seek()");
  if (target == seek_out_of_bounds)
    G_THROW("Seek out of bound in MemoryByteStream");
  position = int(target);
}

char &MemoryByteStream::operator[](int n)
{
  if (n < 0 || n >= length)
    G_THROW("Illegal subscript in MemoryByteStream");
  return block_table[n / block_size][n % block_size];
}

// ---- StaticByteStream

StaticByteStream::StaticByteStream(const void *buffer, size_t size)
    : buffer(static_cast<const char *>(buffer)), length(0), position(0)
{
  if (size > size_t(INT_MAX))
    throw_memory_error();
  length = int(size);
}

StaticByteStream::StaticByteStream(const char *text)
    : StaticByteStream(text, text ? strlen(text) : 0)
{
}

size_t StaticByteStream::read(void *out, size_t size)
{
  size_t avail = size_t(length - position);
  if (size > avail)
    size = avail;
  // A stream made from a null text has a null buffer, which memcpy must not be given even for 0
  // bytes.
  if (size)
    memcpy(out, buffer + position, size);
  position += int(size);
  return size;
}

size_t StaticByteStream::write(const void *, size_t)
{
  G_THROW("Attempt to write into a StaticByteStream");
}

void StaticByteStream::seek(long offset, int whence)
{
  const long target = seek_target(offset, whence, position, length);
  if (target == seek_bad_whence)
    G_THROW("Illegal argument in StaticByteStream::seek()");
  if (target == seek_out_of_bounds)
    G_THROW("Seek out of bound in StaticByteStream");
  position = int(target);
}

// ---- RowBlocks

RowBlocks::RowBlocks(ByteStream &bs, size_t n, size_t rows) : out(bs), row_bytes(n)
{
  // Rows in the block: a few hundred kilobytes' worth, at least one.
  const size_t fit = n ? (256 * 1024) / n : 0;
  // With n = 1000, 262 rows fit, but an image of 100 rows takes only 100000 bytes. A row larger
  // than the block limit makes fit 0, and the max still leaves room for one.
  size = n * std::max<size_t>(1, std::min(fit, rows));
  block.reset(new unsigned char[size ? size : 1]);
}

// The row counts as used as soon as it is handed out, so the caller must fill it before the next
// call to row or flush. After a flush the same memory is given out again.
unsigned char *RowBlocks::row()
{
  if (used + row_bytes > size)
    flush();
  unsigned char *p = block.get() + used;
  used += row_bytes;
  return p;
}

void RowBlocks::flush()
{
  if (used)
    out.writall(block.get(), used);
  used = 0;
}
