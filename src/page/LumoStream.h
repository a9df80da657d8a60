// Pages whose bytes arrive in pieces: each chunk is decoded once, as soon
// as its data is all there, and a page of the chunks so far can be had at
// any time.
#ifndef LUMO_LUMOSTREAM_H
#define LUMO_LUMOSTREAM_H

#include <cstddef>
#include <exception>
#include <memory>

#include "core/DecodeLimits.h"
#include "core/GSmartPointer.h"

class IFFByteStream;
class LumoImage;
class LumoPageWalk;

class LumoStream {
public:
  explicit LumoStream(const DecodeLimits &limits = DecodeLimits());
  ~LumoStream();
  // Takes size bytes (copied as needed) and decodes the chunks they
  // complete. Throws the failure that decoding the whole file would report
  // first, and throws it again at every later call; bytes after the end of
  // the page are ignored.
  void feed(const void *data, size_t size);
  // A new page that renders as decoding a file of the chunks complete so
  // far would, or null before the page information and a layer are there
  // (before the end of a page that has none). Throws as feed does.
  GP<LumoImage> page() const;
  // Throws the stream's failure, if it has one.
  void check() const;
  // True once the page's last chunk has been decoded.
  bool finished() const;
  // Chunks decoded so far that changed a layer.
  int layer_chunks() const;

private:
  LumoStream(const LumoStream &) = delete;
  LumoStream &operator=(const LumoStream &) = delete;
  class Bytes;
  void advance();
  long needed(long pos, long end, long *form_end) const;

  std::unique_ptr<Bytes> bytes;
  std::unique_ptr<IFFByteStream> iff;
  std::unique_ptr<LumoPageWalk> walk;
  long form_end = -1;
  // The bytes the next step needs; -1 while its header is incomplete.
  long wait_for = -1;
  std::exception_ptr failure;
};

#endif
