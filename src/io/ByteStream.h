// Sequential byte streams: the abstract interface and the streams over
// stdio files, growable memory and a caller's fixed buffer.
#ifndef LUMO_BYTESTREAM_H
#define LUMO_BYTESTREAM_H

#include <cstddef>
#include <cstdio>
#include <memory>

class ByteStream {
public:
  virtual ~ByteStream() noexcept(false) {}
  // Returns the count read; 0 at the end of data.
  virtual size_t read(void *buffer, size_t size) = 0;
  virtual size_t write(const void *buffer, size_t size) = 0;
  virtual long tell() = 0;
  virtual int seekable() { return 0; }
  // Forward-only seek by reading, for streams that cannot position themselves.
  virtual void seek(long offset, int whence = 0);
  virtual void flush() {}

  size_t writall(const void *buffer, size_t size);
  // Fewer than size bytes only at the end of data.
  size_t read_fully(void *buffer, size_t size);
  size_t copy_from(ByteStream &from, size_t size = 0);
  // Big-endian; throw "EOF" at a premature end.
  unsigned int read8();
  unsigned int read16();
  unsigned int read32();
  void write8(unsigned int card);
  void write16(unsigned int card);
  void write32(unsigned int card);
};

class StdioByteStream : public ByteStream {
public:
  StdioByteStream(FILE *f, const char *mode = "rb");
  // "-" stands for stdin or stdout; throws "Cannot open '%s': %s".
  StdioByteStream(const char *name, const char *mode = "rb");
  ~StdioByteStream() noexcept(false) override;
  size_t read(void *buffer, size_t size) override;
  size_t write(const void *buffer, size_t size) override;
  long tell() override;
  int seekable() override { return seek_ok; }
  void seek(long offset, int whence = 0) override;
  void flush() override;

private:
  StdioByteStream(const StdioByteStream &) = delete;
  StdioByteStream &operator=(const StdioByteStream &) = delete;
  void parse_mode(const char *mode, int *pick);
  char read_ok;
  char write_ok;
  char seek_ok;
  char owns_file;
  FILE *file;
  long position;
};

class MemoryByteStream : public ByteStream {
public:
  MemoryByteStream();
  MemoryByteStream(const void *buffer, size_t size);
  MemoryByteStream(const char *text);
  ~MemoryByteStream() noexcept(false) override;
  size_t read(void *buffer, size_t size) override;
  size_t write(const void *buffer, size_t size) override;
  long tell() override { return position; }
  int seekable() override { return 1; }
  void seek(long offset, int whence = 0) override;
  // Copies from pos without moving the position.
  size_t read_at(void *buffer, size_t size, int pos);
  int size() const { return length; }
  char &operator[](int n);
  int get_block_count() const { return block_count; }

private:
  MemoryByteStream(const MemoryByteStream &) = delete;
  MemoryByteStream &operator=(const MemoryByteStream &) = delete;
  int position;
  int length;
  int block_count;
  char **block_table;
};

class StaticByteStream : public ByteStream {
public:
  // The buffer must outlive the stream.
  StaticByteStream(const void *buffer, size_t size);
  StaticByteStream(const char *text);
  size_t read(void *buffer, size_t size) override;
  size_t write(const void *buffer, size_t size) override;
  long tell() override { return position; }
  int seekable() override { return 1; }
  void seek(long offset, int whence = 0) override;

private:
  const char *buffer;
  int length;
  int position;
};

// Rows of a file gathered into blocks of a few hundred kilobytes, each
// handed to the stream with one writall.
class RowBlocks {
public:
  // rows: how many rows will come, so that a small image takes a small block.
  RowBlocks(ByteStream &bs, size_t row_bytes, size_t rows);
  // Room for the next row; the rows before it are written once a block is full.
  unsigned char *row();
  // Writes the rows still held; call it after the last row.
  void flush();

private:
  ByteStream &out;
  size_t row_bytes;
  size_t used = 0;
  size_t size;
  std::unique_ptr<unsigned char[]> block;
};

#endif
