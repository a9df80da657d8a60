// Tests of the IFF chunk stream: written files read back chunk for chunk,
// the exact bytes of a small file, every malformed header, magic and pads.
#include "io/IFFByteStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "core/GException.h"
#include "TestSupport.h"

namespace {

using Bytes = std::string;

// Puts the most significant byte first, as chunk sizes are stored: be32(28) gives the bytes 00 00
// 00 1C. Each cast to char keeps the low eight bits, so sizes with the top bit set, such as
// 0x80000000u, pass through unchanged.
Bytes be32(unsigned int v)
{
  Bytes b(4, 0);
  b[0] = char(v >> 24);
  b[1] = char(v >> 16);
  b[2] = char(v >> 8);
  b[3] = char(v);
  return b;
}

// A chunk header: identifier and size.
Bytes hdr(const char *id, unsigned int size)
{
  // Takes exactly four characters from id, so id must point to at least four. The size is written
  // as given and not compared with the data that follows, which lets the malformed cases state
  // false sizes.
  return Bytes(id, 4) + be32(size);
}

Bytes contents(MemoryByteStream &m)
{
  Bytes out(size_t(m.size()), 0);
  m.read_at(&out[0], out.size(), 0);
  return out;
}

// Walks the whole tree, reading every leaf, and records one line per chunk
// ("name size data" with the depth as indentation).
std::string walk(IFFByteStream &iff, int depth = 0)
{
  std::string out;
  GString id;
  int size;
  // get_chunk returns 0 at the end of a level and also for an empty chunk, so an empty chunk ends
  // the walk of its level and is not recorded.
  while ((size = iff.get_chunk(id)) != 0) {
    out += std::string(size_t(depth), ' ') + (const char *)id + " " + std::to_string(size);
    // After a composite chunk has been opened the stream is ready for its children. The recursive
    // call consumes them until get_chunk returns 0, and the close below then leaves the composite
    // itself.
    if (iff.chunk_ready()) {
      out += "\n" + walk(iff, depth + 1);
    } else {
      char buf[64];
      // One read of at most 64 bytes is recorded; close_chunk skips whatever a longer leaf still
      // holds.
      size_t n = iff.read(buf, sizeof(buf));
      out += " " + std::string(buf, n) + "\n";
    }
    iff.close_chunk();
  }
  return out;
}

// The stream reads straight from the bytes of b, which must therefore stay alive and unchanged
// until the walk is over.
std::string walk_bytes(const Bytes &b)
{
  StaticByteStream s(b.data(), b.size());
  IFFByteStream iff(s);
  return walk(iff);
}

// Gives "(no exception)" when the walk succeeds, so a malformed file that is wrongly accepted
// shows up as a differing message.
std::string walk_error(const Bytes &b)
{
  return message_of([&] { walk_bytes(b); });
}

// ---- writing

TEST(IFFWriteTest, SmallFormExactBytes)
{
  // The writer lives in an inner scope so that it is destroyed, and has finished its sizes, before
  // the bytes are compared.
  MemoryByteStream m;
  {
    IFFByteStream iff(m);
    // The second argument asks for the four magic bytes in front of the header. They are not
    // counted in the size of the form.
    iff.put_chunk("FORM:LUMO", 1);
    iff.put_chunk("INFO");
    iff.writall("abc", 3);
    iff.close_chunk();
    iff.close_chunk();
  }
  // The form holds its secondary id (4), the inner header (8) and the data (3), so its size is 15.
  // With magic (4) and its own header (8) the file has 27 bytes.
  Bytes want = Bytes("QZ&X") + hdr("FORM", 15) + "LUMO" + hdr("INFO", 3) + "abc";
  ASSERT_EQ(want.size(), 27u);
  EXPECT_EQ(contents(m), want);
}

TEST(IFFWriteTest, PadBetweenChunksNotAfterLast)
{
  MemoryByteStream m;
  {
    IFFByteStream iff(m);
    iff.put_chunk("FORM:TEST");
    iff.put_chunk("ODD1");
    iff.writall("12345", 5);
    iff.close_chunk();
    // 8 + 4 + 8 + 5 = 25: closing an odd chunk leaves the offset odd. The pad is written by the
    // next put_chunk, which is why the last chunk gets none.
    EXPECT_EQ(iff.tell(), 25);
    iff.put_chunk("EVEN");
    iff.writall("xy", 2);
    iff.close_chunk();
    iff.put_chunk("LAST");
    iff.writall("z", 1);
    iff.close_chunk();
    iff.close_chunk();
  }
  // The form's size of 37 counts the pad after ODD1 as part of its contents, while the size of
  // ODD1 itself stays 5. The file ends at the odd offset 45 without a pad.
  Bytes want = hdr("FORM", 4 + 13 + 1 + 10 + 9) + "TEST" + hdr("ODD1", 5) + "12345" +
               Bytes(1, 0) + hdr("EVEN", 2) + "xy" + hdr("LAST", 1) + "z";
  EXPECT_EQ(contents(m), want);
}

// A size is known when its chunk ends, so the header is completed at closing. Here the destructor
// has to do this for both levels: 4 for the leaf, then 4 + 8 + 4 = 16 for the form.
TEST(IFFWriteTest, DestructorPatchesOpenChunks)
{
  MemoryByteStream m;
  {
    IFFByteStream iff(m);
    iff.put_chunk("FORM:LUMO");
    iff.put_chunk("INFO");
    iff.writall("abcd", 4);
  }
  EXPECT_EQ(contents(m), hdr("FORM", 16) + "LUMO" + hdr("INFO", 4) + "abcd");
}

TEST(IFFWriteTest, OffsetsCountFromTheUnderlyingStart)
{
  // One byte already in the stream puts the first header at an odd offset.
  MemoryByteStream m;
  m.write8('!');
  {
    IFFByteStream iff(m);
    EXPECT_EQ(iff.tell(), 1);
    iff.put_chunk("DATA");
    iff.write8(7);
    iff.close_chunk();
  }
  // The zero byte is the pad that moves the header from offset 1 to offset 2. Evenness is judged
  // by the offset in the underlying stream, not by the bytes this writer has produced.
  EXPECT_EQ(contents(m), Bytes("!") + Bytes(1, 0) + hdr("DATA", 1) + Bytes(1, 7));
}

TEST(IFFWriteTest, IllegalIds)
{
  // Groups of refusals: wrong length, a composite without a full secondary id, a composite or
  // reserved name as secondary id, a reserved name as primary id, a secondary id on a leaf, a
  // wrong separator, and unprintable characters.
  const char *bad[] = {"ABC",       "ABCDE",      "FORM",      "FORM:",  "FORM:AB",
                       "FORM:LIST", "FORM:FOR1",  "FORM:CAT ", "FOR1",   "LIS9",
                       "CAT5",      "AB\x01D",    "FORMxLUMO", "FORM:LUMOX",
                       "INFO:LUMO", "AB\177D", "FORM:LU\x1fO", ""};
  for (const char *id : bad) {
    MemoryByteStream m;
    IFFByteStream iff(m);
    EXPECT_EQ(message_of([&] { iff.put_chunk(id); }), "Illegal chunk id (IFFByteStream::put_chunk)")
        << id;
    // The id must be checked before anything is written: a refused chunk leaves neither pad nor
    // header behind.
    EXPECT_EQ(m.size(), 0) << id;
  }
  MemoryByteStream m;
  IFFByteStream iff(m);
  EXPECT_EQ(message_of([&] { iff.put_chunk(0); }), "Illegal chunk id (IFFByteStream::put_chunk)");
  // The reserved names are built on FOR, LIS and CAT, so PRO with a digit is an ordinary id, in
  // both positions. Space and '~' are the two ends of the printable range and are allowed.
  const char *good[] = {"PRO5", "CAT :ABCD", "PROP:PRO1", "LIST:A B~"};
  for (const char *id : good) {
    MemoryByteStream mm;
    IFFByteStream w(mm);
    EXPECT_EQ(message_of([&] { w.put_chunk(id); }), "(no exception)") << id;
  }
}

TEST(IFFWriteTest, ReadWriteMixingAndStateErrors)
{
  MemoryByteStream m;
  IFFByteStream w(m);
  EXPECT_EQ(message_of([&] { w.close_chunk(); }), "Cannot close chunk when no chunk is open");
  EXPECT_EQ(message_of([&] { w.write("x", 1); }), "IFFByteStream not ready for writing bytes");
  // The first chunk operation settles the direction of the stream; from here on get_chunk is
  // refused. The open leaf takes bytes but no chunks, hence the refusal of a nested put_chunk.
  w.put_chunk("INFO");
  // While writing, the final size is not known yet, so 1 here merely says that a chunk is open.
  // After closing it is 0.
  EXPECT_EQ(w.bytes_remaining(), 1);
  GString id;
  EXPECT_EQ(message_of([&] { w.get_chunk(id); }), "Attempt to write and read the same IFFByteStream");
  EXPECT_EQ(message_of([&] { w.put_chunk("DATA"); }), "IFFByteStream not ready for writing chunks");
  char c;
  EXPECT_EQ(message_of([&] { w.read(&c, 1); }), "IFFByteStream not ready for reading bytes");
  w.close_chunk();
  EXPECT_EQ(w.bytes_remaining(), 0);

  Bytes file = hdr("INFO", 2) + "ab";
  StaticByteStream s(file.data(), file.size());
  IFFByteStream r(s);
  EXPECT_EQ(message_of([&] { r.read(&c, 1); }), "IFFByteStream not ready for reading bytes");
  EXPECT_EQ(r.get_chunk(id), 2);
  // The open chunk is a leaf, so it has no children to offer; it must be closed before the next
  // header can be read.
  EXPECT_EQ(message_of([&] { r.get_chunk(id); }), "IFFByteStream not ready for reading chunk");
  EXPECT_EQ(message_of([&] { r.put_chunk("DATA"); }),
            "Attempt to read and write the same IFFByteStream");
  EXPECT_EQ(message_of([&] { r.write("x", 1); }), "IFFByteStream not ready for writing bytes");
}

// ---- reading back

struct Node {
  std::string id; // "ABCD" or "FORM:ABCD"
  // Used when the id has four characters; put_tree ignores it for a composite.
  Bytes data;
  // Used when the id is longer than four characters, in file order.
  std::vector<Node> kids;
};

// The length of the id decides between children and data. Children are written without magic,
// whatever the caller chose for the top chunk.
void put_tree(IFFByteStream &iff, const Node &n, bool magic)
{
  iff.put_chunk(n.id.c_str(), magic);
  if (n.id.size() > 4) {
    for (const Node &k : n.kids)
      put_tree(iff, k, false);
  } else {
    iff.writall(n.data.data(), n.data.size());
  }
  iff.close_chunk();
}

void expect_tree(IFFByteStream &iff, const Node &n, std::mt19937 &gen)
{
  GString id;
  int size = iff.get_chunk(id);
  ASSERT_EQ(std::string(id), n.id);
  if (n.id.size() > 4) {
    ASSERT_TRUE(iff.chunk_ready());
    // The size of a composite includes its four-byte secondary id, and each generated composite
    // has at least one child, so it must exceed 4.
    ASSERT_GT(size, 4);
    for (const Node &k : n.kids)
      expect_tree(iff, k, gen);
    // The end of the form is reported as 0 while the form is still open; close_chunk below leaves
    // it. No generated leaf is empty, so 0 cannot mean an empty chunk here.
    EXPECT_EQ(iff.get_chunk(id), 0);
  } else {
    ASSERT_EQ(size, int(n.data.size()));
    EXPECT_EQ(iff.bytes_remaining(), size);
    // Read some or all of it; close_chunk skips the rest.
    size_t want = gen() % 3 ? n.data.size() : gen() % (n.data.size() + 1);
    // Two draws in three read the whole leaf. Otherwise the length runs from 0 to the full size,
    // so closing is tried with anything from nothing to everything left over.
    Bytes got(want, 0);
    EXPECT_EQ(iff.read_fully(&got[0], want), want);
    EXPECT_EQ(got, n.data.substr(0, want));
    // A fully read leaf must answer 0 even when more chunks follow in the file: reads stop at the
    // chunk's end, not at the end of the stream.
    if (want == n.data.size()) {
      char c;
      EXPECT_EQ(iff.read(&c, 1), 0u);
    }
  }
  iff.close_chunk();
}

Node random_tree(std::mt19937 &gen, int depth)
{
  static const char *leaves[] = {"INFO", "ANTa", "Sjbz", "BG44", "FG44", "PRO5", "TXT "};
  static const char *forms[] = {"FORM:LUMO", "LIST:ABCD", "PROP:PM44", "CAT :BM44"};
  Node n;
  // Depth 0 forces a leaf, which bounds the recursion; above it one draw in three is a leaf too.
  if (depth == 0 || gen() % 3 == 0) {
    n.id = leaves[gen() % 7];
    // The length starts at 1 because get_chunk could not tell an empty leaf from the end of a
    // level. Three draws in four stay within 20 bytes, the others reach up to 9000.
    size_t len = 1 + gen() % (gen() % 4 ? 20 : 9000);
    for (size_t i = 0; i < len; i++)
      n.data += char(gen());
  } else {
    n.id = forms[gen() % 4];
    int count = 1 + int(gen() % 4);
    for (int i = 0; i < count; i++)
      n.kids.push_back(random_tree(gen, depth - 1));
  }
  return n;
}

TEST(IFFReadTest, SeededRoundTripsChunkForChunk)
{
  std::mt19937 gen(77);
  for (int t = 0; t < 60; t++) {
    std::vector<Node> top;
    int count = 1 + int(gen() % 3);
    for (int i = 0; i < count; i++)
      top.push_back(random_tree(gen, 3));
    MemoryByteStream m;
    {
      IFFByteStream w(m);
      // Magic is put before some top chunks and left out before others; the reader below is not
      // told which and must cope with both.
      for (const Node &n : top)
        put_tree(w, n, gen() % 2);
    }
    // The writer leaves the stream at its end, so it has to be rewound before reading.
    m.seek(0);
    IFFByteStream r(m);
    for (const Node &n : top)
      expect_tree(r, n, gen);
    GString id;
    EXPECT_EQ(r.get_chunk(id), 0);
  }
}

// A source that can only be read forward, in small pieces.
class ForwardOnly : public ByteStream {
public:
  explicit ForwardOnly(const Bytes &b) : data(b) {}
  size_t read(void *buffer, size_t size) override
  {
    // Gives at most three bytes a call, so even a four-byte id takes two reads. Code that treats a
    // short read as the end of the file would fail on this source.
    size_t n = std::min({size, data.size() - pos, size_t(3)});
    memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  }
  size_t write(const void *, size_t) override { return 0; }
  long tell() override { return long(pos); }
  Bytes data;
  size_t pos = 0;
};

TEST(IFFReadTest, SkipsUnreadDataOnForwardOnlyStream)
{
  Bytes file = Bytes("QZ&X") + hdr("FORM", 4 + 13 + 1 + 10) + "LUMO" + hdr("ODD1", 5) + "12345" +
               Bytes(1, 0) + hdr("EVEN", 2) + "xy";
  ForwardOnly s(file);
  IFFByteStream iff(s);
  GString id;
  // 4 + 13 + 1 + 10 = 28: the secondary id, the odd chunk, its pad and the even chunk. The magic
  // lies outside.
  EXPECT_EQ(iff.get_chunk(id), 28);
  EXPECT_STREQ(id, "FORM:LUMO");
  EXPECT_EQ(iff.get_chunk(id), 5);
  EXPECT_STREQ(id, "ODD1");
  iff.close_chunk(); // nothing was read: data and pad are skipped
  EXPECT_EQ(iff.get_chunk(id), 2);
  EXPECT_STREQ(id, "EVEN");
  // The two bytes are joined most significant first: 'x' is 0x78 and 'y' is 0x79, giving 0x7879.
  EXPECT_EQ(iff.read16(), (unsigned('x') << 8) | 'y');
  iff.close_chunk();
  // The first 0 is the end of the form, the second, after closing it, the end of the file.
  EXPECT_EQ(iff.get_chunk(id), 0);
  iff.close_chunk();
  EXPECT_EQ(iff.get_chunk(id), 0);
}

TEST(IFFReadTest, MagicSkipping)
{
  EXPECT_EQ(walk_bytes("QZ&X"), "");
  EXPECT_EQ(walk_bytes(""), "");
  EXPECT_EQ(walk_bytes(hdr("AAAA", 2) + "aa" + "QZ&X" + hdr("BBBB", 2) + "bb"),
            "AAAA 2 aa\nBBBB 2 bb\n");
  // Several magics in a row are all skipped before the id is read.
  EXPECT_EQ(walk_bytes("QZ&XQZ&X" + hdr("AAAA", 1) + "a"), "AAAA 1 a\n");
  // Magic is also skipped inside a form, where its four bytes count towards the form's size: 4 + 4
  // + 9 = 17.
  EXPECT_EQ(walk_bytes(hdr("FORM", 4 + 4 + 9) + "LUMO" + "QZ&X" + hdr("INFO", 1) + "i"),
            "FORM:LUMO 17\n INFO 1 i\n");
}

TEST(IFFReadTest, RawOffsetAndSizeIncludeMagicAndPad)
{
  Bytes file = hdr("AAAA", 3) + "aaa" + Bytes(1, 0) + "QZ&X" + hdr("BBBB", 3) + "bbb";
  StaticByteStream s(file.data(), file.size());
  IFFByteStream iff(s);
  GString id;
  int off = -1, size = -1;
  EXPECT_EQ(iff.get_chunk(id, &off, &size), 3);
  EXPECT_EQ(off, 0);
  // 8 for the header, 3 for the data and 1 for the pad make 12, so the next raw offset is 0 + 12.
  EXPECT_EQ(size, 12);
  iff.close_chunk();
  EXPECT_EQ(iff.get_chunk(id, &off, &size), 3);
  EXPECT_EQ(off, 12);
  // The raw chunk starts before its magic: 4 + 8 + 3 + 1 = 16. The pad is counted although the
  // file ends without it, at 27 bytes.
  EXPECT_EQ(size, 16);
  // The data starts after magic and header, 12 + 4 + 8 = 24; the raw offset of 12 is where the
  // magic begins.
  EXPECT_EQ(iff.tell(), 24);
}

// In the third file BBBB has size 0, so the walk ends on it and lists AAAA alone.
TEST(IFFReadTest, PadHandling)
{
  // A missing pad after the last chunk is a clean end.
  EXPECT_EQ(walk_bytes(hdr("AAAA", 1) + "a"), "AAAA 1 a\n");
  EXPECT_EQ(walk_bytes(hdr("AAAA", 1) + "a" + Bytes(1, 0)), "AAAA 1 a\n");
  // The pad byte is skipped whatever its value.
  EXPECT_EQ(walk_bytes(hdr("AAAA", 1) + "a" + "Z" + hdr("BBBB", 0)), "AAAA 1 a\n");
  // No pad after an even chunk.
  EXPECT_EQ(walk_bytes(hdr("AAAA", 2) + "aa" + hdr("BBBB", 1) + "b"), "AAAA 2 aa\nBBBB 1 b\n");
}

// Whether another chunk could follow the open one inside its form: not when
// what is left, after the pad, is shorter than a chunk header.
TEST(IFFReadTest, LastInParent)
{
  // Each body is the contents of one form, and last has one entry for each child. In "room for an
  // empty chunk", 8 bytes remain after AAAA, exactly a header, so it is not last; with "xyz" the 3
  // bytes left cannot hold one.
  struct Case {
    const char *name;
    Bytes body;
    std::vector<bool> last;
  } cases[] = {
      {"two even chunks", hdr("AAAA", 2) + "aa" + hdr("BBBB", 2) + "bb", {false, true}},
      {"odd chunk, then one", hdr("AAAA", 1) + "a" + Bytes(1, 0) + hdr("BBBB", 0), {false, true}},
      {"odd last chunk with its pad", hdr("AAAA", 1) + "a" + Bytes(1, 0), {true}},
      {"odd last chunk without pad", hdr("AAAA", 1) + "a", {true}},
      {"trailing bytes too few for a header", hdr("AAAA", 2) + "aa" + "xyz", {true}},
      {"room for an empty chunk", hdr("AAAA", 2) + "aa" + hdr("CCCC", 0), {false, true}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = hdr("FORM", (unsigned)(4 + c.body.size())) + "TEST" + c.body;
    StaticByteStream s(file.data(), file.size());
    IFFByteStream iff(s);
    GString id;
    int size;
    iff.get_chunk(id);
    // The open chunk is the form itself, at the top level. It has no parent, so the answer is
    // false even though the file ends with it.
    EXPECT_FALSE(iff.last_in_parent());
    std::vector<bool> last;
    // What follows a last chunk may still be refused by the walk.
    try {
      while (iff.next_chunk(id, size)) {
        last.push_back(iff.last_in_parent());
        iff.close_chunk();
      }
    } catch (const GException &) {
    }
    // Compared after an exception as well: each answer is recorded before the walk moves on to the
    // bytes that may be refused.
    EXPECT_EQ(last, c.last);
  }
}

TEST(IFFReadTest, EmptyChunkStopsTheLoop)
{
  Bytes file = hdr("NONE", 0) + hdr("AAAA", 1) + "a";
  EXPECT_EQ(walk_bytes(file), "");
  StaticByteStream s(file.data(), file.size());
  IFFByteStream iff(s);
  GString id;
  // The return value is 0 as at the end of a level, but the id is filled in and the chunk is open.
  // It must be closed before AAAA can be reached.
  EXPECT_EQ(iff.get_chunk(id), 0);
  EXPECT_STREQ(id, "NONE");
  EXPECT_EQ(iff.bytes_remaining(), 0);
  iff.close_chunk();
  EXPECT_EQ(iff.get_chunk(id), 1);
  EXPECT_STREQ(id, "AAAA");
}

// next_chunk walks past empty chunks, at the top and inside a form, and
// tells the end of each level apart from them.
TEST(IFFReadTest, NextChunkSkipsEmptyChunks)
{
  // 10 bytes for AAAA with its pad, 8 for NONE and 10 for BBBB make 28; the secondary id brings
  // the form to 32.
  Bytes body = hdr("AAAA", 1) + "a" + Bytes(1, 0) + hdr("NONE", 0) + hdr("BBBB", 2) + "bb";
  Bytes file = hdr("FORM", 4 + unsigned(body.size())) + "TEST" + body + hdr("ZERO", 0) +
               hdr("CCCC", 1) + "c";
  StaticByteStream s(file.data(), file.size());
  IFFByteStream iff(s);
  std::string seen;
  GString id;
  int size = -1;
  while (iff.next_chunk(id, size)) {
    seen += std::string((const char *)id) + " " + std::to_string(size) + "\n";
    if (iff.chunk_ready()) {
      GString kid;
      int ksize = -1;
      while (iff.next_chunk(kid, ksize)) {
        seen += " " + std::string((const char *)kid) + " " + std::to_string(ksize) + "\n";
        iff.close_chunk();
      }
      // At the end of the level next_chunk returns false and also resets the size, which was 2
      // after BBBB.
      EXPECT_EQ(ksize, 0);
    }
    iff.close_chunk();
  }
  EXPECT_EQ(seen, "FORM:TEST 32\n AAAA 1\n NONE 0\n BBBB 2\nZERO 0\nCCCC 1\n");
  EXPECT_EQ(size, 0);
  // Asking again at the end of the file gives the same answer and does not raise.
  EXPECT_FALSE(iff.next_chunk(id, size));
}

TEST(IFFReadTest, Names)
{
  Bytes inner = hdr("INFO", 1) + "i" + Bytes(1, 0);
  // The inner chunk with its pad takes 10 bytes, so the list takes 8 + 4 + 10 = 22, the last term
  // in the size of the form below.
  Bytes list = hdr("LIST", 4 + 10) + "SUBL" + inner;
  Bytes file = hdr("FORM", 4 + 10 + 22) + "LUMO" + inner + list + hdr("TOPL", 0);
  StaticByteStream s(file.data(), file.size());
  IFFByteStream iff(s);
  GString id, q;
  // With no chunk open the short name is empty.
  iff.short_id(id);
  EXPECT_STREQ(id, "");
  iff.get_chunk(id);
  iff.qualified_id(q);
  EXPECT_STREQ(q, "FORM:LUMO");
  iff.get_chunk(id);
  iff.short_id(id);
  iff.qualified_id(q);
  EXPECT_STREQ(id, "INFO");
  EXPECT_STREQ(q, "LUMO.INFO");
  iff.close_chunk();
  iff.get_chunk(id);
  EXPECT_STREQ(id, "LIST:SUBL");
  iff.get_chunk(id);
  iff.qualified_id(q);
  EXPECT_STREQ(q, "LUMO.INFO"); // the LIST does not qualify; its FORM does
  // The three calls close INFO, LIST and FORM in that order, which brings the reader back to the
  // top level for TOPL.
  iff.close_chunk();
  iff.close_chunk();
  iff.close_chunk();
  iff.get_chunk(id);
  iff.qualified_id(q);
  EXPECT_STREQ(q, "TOPL");

  // A PROP qualifies the names of its children just as a FORM does.
  Bytes prop = hdr("PROP", 4 + 9) + "PM44" + hdr("DATA", 1) + "d";
  StaticByteStream ps(prop.data(), prop.size());
  IFFByteStream piff(ps);
  piff.get_chunk(id);
  piff.get_chunk(id);
  piff.qualified_id(q);
  EXPECT_STREQ(q, "PM44.DATA");
}

// 1 is a composite, 0 an ordinary id, -1 an illegal one. The digits 1 to 9 are reserved, 0 is not.
// Some literals are split after the hex escape because a following A, B or C would be read as a
// further hex digit of it.
TEST(IFFReadTest, ClassifyIds)
{
  struct {
    const char *id;
    int kind;
  } cases[] = {{"FORM", 1},  {"LIST", 1},  {"PROP", 1},  {"CAT ", 1},  {"FOR1", -1}, {"FOR9", -1},
               {"LIS5", -1}, {"CAT1", -1}, {"FOR0", 0},  {"PRO1", 0},  {"CATS", 0},  {"INFO", 0},
               {"    ", 0},  {"~~~~", 0},  {"AB\x1f" "C", -1}, {"ABC\x7f", -1}, {"\x80" "ABC", -1}};
  for (auto &c : cases)
    EXPECT_EQ(IFFByteStream::classify_id(c.id), c.kind) << c.id;
}

// ---- malformed files

struct BadCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char *name;
  Bytes bytes;
  const char *message;
};

// GoogleTest finds this overload by argument type and uses it to print a parameter, so a failure
// shows the case's name and not its raw bytes.
void PrintTo(const BadCase &c, std::ostream *os)
{
  *os << c.name;
}

class IFFMalformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(IFFMalformed, RaisesItsMessage)
{
  EXPECT_EQ(walk_error(GetParam().bytes), GetParam().message);
}

// Most form sizes are written as sums of what they cover. IdPastFormEnd leaves 2 bytes after the
// secondary id where an id needs 4. In ChildNearTwoGig the form ends at 8 + 0x7fffffff =
// 0x80000007 and the child at 20 + 0x7ffffff8 = 0x8000000C, five bytes further; neither end fits a
// 32-bit int, so the comparison must not be made in one.
std::vector<BadCase> bad_cases()
{
  const Bytes lumo = "LUMO";
  return {
      {"IdPastFormEnd", hdr("FORM", 4 + 2) + lumo + "AB",
       "Corrupted IFF file (EndOfChunk while reading chunk ID)"},
      {"IdPastFormEndAfterPad", hdr("FORM", 4 + 9 + 1 + 3) + lumo + hdr("AAAA", 1) + "a" +
                                    Bytes(1, 0) + "BBB",
       "Corrupted IFF file (EndOfChunk while reading chunk ID)"},
      {"SizePastFormEnd", hdr("FORM", 4 + 4 + 2) + lumo + "INFO" + "\0\0",
       "Corrupted IFF file (EndOfChunk while reading chunk size)"},
      {"ChildRunsPastForm", hdr("FORM", 4 + 8 + 3) + lumo + hdr("INFO", 10) + "abc",
       "Corrupted IFF file (Mangled chunk boundaries)"},
      {"ChildNearTwoGig", hdr("FORM", 0x7fffffff) + lumo + hdr("INFO", 0x7ffffff8) + "abc",
       "Corrupted IFF file (Mangled chunk boundaries)"},
      {"ReservedFOR5", hdr("FOR5", 2) + "ab", "Corrupted IFF file (Illegal chunk id)"},
      {"ReservedLIS1", hdr("LIS1", 2) + "ab", "Corrupted IFF file (Illegal chunk id)"},
      {"ReservedCAT9", hdr("CAT9", 2) + "ab", "Corrupted IFF file (Illegal chunk id)"},
      {"ControlCharInId", hdr("IN\nO", 2) + "ab", "Corrupted IFF file (Illegal chunk id)"},
      {"HighByteInId", hdr("IN\xc9O", 2) + "ab", "Corrupted IFF file (Illegal chunk id)"},
      {"ReservedIdInsideForm", hdr("FORM", 4 + 10) + lumo + hdr("FOR1", 2) + "ab",
       "Corrupted IFF file (Illegal chunk id)"},
      {"SecondaryIsComposite", hdr("FORM", 8) + "LIST" + "abcd",
       "Corrupted IFF file (Illegal secondary chunk id)"},
      {"SecondaryIsReserved", hdr("FORM", 8) + "CAT3" + "abcd",
       "Corrupted IFF file (Illegal secondary chunk id)"},
      {"SecondaryUnprintable", hdr("LIST", 8) + Bytes("LU\0O", 4) + "abcd",
       "Corrupted IFF file (Illegal secondary chunk id)"},
      {"CompositeHeaderPastParent", hdr("FORM", 4 + 8 + 2) + lumo + hdr("FORM", 2) + "ab",
       "Corrupted IFF file (EndOfChunk while reading composite chunk header)"},
      {"TruncatedId", "INF", "EOF"},
      {"TruncatedSize", "INFO\0\0", "EOF"},
      {"TruncatedSecondary", hdr("FORM", 8) + "LU", "EOF"},
      {"TruncatedIdAfterMagic", "QZ&XIN", "EOF"},
      {"TruncatedInsideForm", hdr("FORM", 4 + 12) + lumo + "INF", "EOF"},
      {"NegativeLeafSize", hdr("INFO", 0x80000000u) + "abcd",
       "IFFByteStream (internal error) offset beyond chunk boundary"},
      {"NegativeFormSize", hdr("FORM", 0xfffffff0u) + lumo + hdr("INFO", 1) + "a",
       "Corrupted IFF file (EndOfChunk while reading chunk ID)"},
      {"TinyFormSize", hdr("FORM", 2) + lumo + hdr("INFO", 1) + "a",
       "Corrupted IFF file (EndOfChunk while reading chunk ID)"},
      {"LeafPastEndOfFile", hdr("INFO", 0x7fffffff) + "abcd" + "more",
       "Seek out of bound in StaticByteStream"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, IFFMalformed, ::testing::ValuesIn(bad_cases()),
                         [](const ::testing::TestParamInfo<BadCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(IFFReadTest, SizesNearTwoGigAtTopLevel)
{
  Bytes file = hdr("INFO", 0x7fffffff) + "abcd";
  StaticByteStream s(file.data(), file.size());
  IFFByteStream iff(s);
  GString id;
  int off, size;
  EXPECT_EQ(iff.get_chunk(id, &off, &size), INT_MAX);
  EXPECT_EQ(iff.bytes_remaining(), INT_MAX);
  char buf[10];
  // The file gives out before the chunk does: the read returns the 4 bytes there are, then 0, and
  // does not raise.
  EXPECT_EQ(iff.read(buf, 10), 4u);
  EXPECT_EQ(iff.read(buf, 10), 0u);
  iff.close_chunk();
  // Closing goes by the stated size, not by the bytes present. The sum is taken in long, which
  // must be wider than int to hold it.
  EXPECT_EQ(iff.tell(), 8 + long(INT_MAX));
}

TEST(IFFReadTest, SeededCorruptionsEndInExceptionsOnly)
{
  // Every mutation of a valid file either reads or raises GException.
  MemoryByteStream m;
  {
    IFFByteStream w(m);
    std::mt19937 gen(5);
    Node n = random_tree(gen, 3);
    // The root may have been generated as a leaf. Turning it into a form makes put_tree ignore its
    // data and write its children, so a root without children is given one.
    n.id = "FORM:LUMO";
    if (n.kids.empty())
      n.kids.push_back(random_tree(gen, 2));
    put_tree(w, n, true);
  }
  Bytes good = contents(m);
  std::mt19937 gen(6);
  int failures = 0;
  for (int t = 0; t < 3000; t++) {
    Bytes b = good;
    int edits = 1 + int(gen() % 4);
    for (int e = 0; e < edits; e++) {
      // Edits fall within the first 64 bytes, where the magic and the outermost header lie.
      size_t at = gen() % std::min<size_t>(b.size(), 64);
      b[at] = gen() % 2 ? char(gen()) : char(b[at] ^ (1 << (gen() % 8)));
    }
    // One file in four is also cut, to a length from 0 to one byte less than it had.
    if (gen() % 4 == 0)
      b.resize(gen() % b.size());
    try {
      walk_bytes(b);
    } catch (const GException &) {
      failures++;
    }
  }
  // Guards against a test that proves nothing: some mutations must reach the error paths.
  EXPECT_GT(failures, 0);
}

} // namespace
