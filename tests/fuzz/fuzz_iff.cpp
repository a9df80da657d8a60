// Fuzz target of the IFF chunk stream: the chunk tree is walked and read,
// written again and read back, which must give the same tree; stand-alone
// IW44 files also go through decode_iff.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GString.h"
#include "io/IFFByteStream.h"
#include "codec/IWImage.h"
#include "fuzz_common.h"

namespace {

struct Node {
  std::string id;
  std::string data;
  std::vector<Node> kids;
  bool operator==(const Node &o) const { return id == o.id && data == o.data && kids == o.kids; }
};

const int max_depth = 32;

// Reads the chunks of the current level. A chunk of size 0 also makes
// get_chunk return 0; it is told from the end of the level by the raw size,
// which is only stored when a chunk was opened.
void walk(IFFByteStream &iff, std::vector<Node> &level, int depth, bool &complete)
{
  for (size_t piece = 1;; piece = piece * 3 % 61 + 1) {
    GString id;
    int rawoffset = -1, rawsize = -1;
    const int size = iff.get_chunk(id, &rawoffset, &rawsize);
    if (size == 0 && rawsize < 0)
      return;
    Node node;
    node.id = (const char *)id;
    GString sid, qid;
    iff.short_id(sid);
    iff.qualified_id(qid);
    if (node.id != (const char *)sid)
      fuzz::fail("short_id differs from the name get_chunk gave");
    const bool composite = node.id.size() == 9 && node.id[4] == ':';
    if (composite) {
      if (qid != sid)
        fuzz::fail("qualified_id of a composite chunk differs from its short_id");
      if (depth < max_depth)
        walk(iff, node.kids, depth + 1, complete);
      else
        complete = false;
    } else {
      (void)iff.bytes_remaining();
      char buf[64];
      size_t n;
      while ((n = iff.read(buf, piece)) > 0)
        node.data.append(buf, n);
    }
    (void)iff.tell();
    iff.close_chunk();
    level.push_back(node);
  }
}

void write(IFFByteStream &iff, const std::vector<Node> &level, bool top)
{
  for (const Node &node : level) {
    iff.put_chunk(node.id.c_str(), top);
    if (node.id.size() == 9)
      write(iff, node.kids, false);
    else
      iff.writall(node.data.data(), node.data.size());
    iff.close_chunk();
  }
}

bool read_tree(const uint8_t *data, size_t size, std::vector<Node> &tree)
{
  bool complete = true;
  try {
    StaticByteStream bs(data, size);
    IFFByteStream iff(bs);
    walk(iff, tree, 0, complete);
  } catch (const GException &) {
    return false;
  }
  return complete;
}

template <class Image> void decode_iff(const uint8_t *data, size_t size)
{
  try {
    StaticByteStream bs(data, size);
    IFFByteStream iff(bs);
    GP<Image> image = new Image;
    image->set_limits(fuzz::limits());
    image->decode_iff(iff);
  } catch (const GException &) {
  }
}

} // namespace

int fuzz::test_one_input(const uint8_t *data, size_t size)
{
  std::vector<Node> tree;
  if (read_tree(data, size, tree)) {
    MemoryByteStream mem;
    try {
      IFFByteStream iff(mem);
      write(iff, tree, true);
    } catch (const GException &) {
      fuzz::fail("a tree that was read cannot be written");
    }
    const std::string copy(mem.size(), '\0');
    mem.read_at(const_cast<char *>(copy.data()), copy.size(), 0);
    std::vector<Node> again;
    if (!read_tree(reinterpret_cast<const uint8_t *>(copy.data()), copy.size(), again))
      fuzz::fail("a written tree cannot be read");
    if (!(again == tree))
      fuzz::fail("a written tree reads back differently");
  }
  decode_iff<IWPixmap>(data, size);
  decode_iff<IWBitmap>(data, size);
  return 0;
}
