// IFF chunk streams: walking and writing a tree of chunks over another
// byte stream, with sizes patched when a written chunk is closed.
#ifndef LUMO_IFFBYTESTREAM_H
#define LUMO_IFFBYTESTREAM_H

#include <memory>

#include "io/ByteStream.h"
#include "core/GString.h"

class IFFByteStream : public ByteStream {
public:
  // bs must outlive this object; it is not owned.
  IFFByteStream(ByteStream &bs);
  // Closes every open chunk, so a writer's sizes are always patched.
  ~IFFByteStream() noexcept(false) override;

  // Opens the next chunk; returns its size (0 at the end, or for an empty chunk).
  int get_chunk(GString &chkid, int *rawoffsetptr = 0, int *rawsizeptr = 0);
  // Opens the next chunk of the current level and gives its size; false at
  // the end of the level. Unlike get_chunk, an empty chunk is not taken for
  // the end.
  bool next_chunk(GString &chkid, int &size);
  // chkid is "ABCD" or "FORM:ABCD"; insert_magic writes "QZ&X" first.
  void put_chunk(const char *chkid, int insert_magic = 0);
  void close_chunk();
  void short_id(GString &chkid);
  void qualified_id(GString &chkid);

  size_t read(void *buffer, size_t size) override;
  size_t write(const void *buffer, size_t size) override;
  long tell() override;
  void flush() override;

  // -1 illegal or reserved, 1 composite, 0 ordinary.
  static int classify_id(const char *id);
  bool chunk_ready() const;
  int bytes_remaining() const;
  // True when no chunk can follow the open one in the chunk holding it.
  bool last_in_parent() const;

private:
  struct ChunkContext {
    std::unique_ptr<ChunkContext> parent;
    long data_start;
    long data_end;
    char primary_id[4];
    char secondary_id[4];
    char bComposite;
  };
  IFFByteStream(const IFFByteStream &) = delete;
  IFFByteStream &operator=(const IFFByteStream &) = delete;
  // Pops every open chunk without closing it, one at a time (a deep chain
  // is not freed by recursion).
  void drop_chunks();
  std::unique_ptr<ChunkContext> ctx;
  ByteStream &base_stream;
  long offset;
  long seekto;
  int direction;
};

#endif
