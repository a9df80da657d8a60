// Tests of the byte streams: the shared helpers and forward seek, the
// block memory stream, the fixed-buffer stream and the stdio stream.
#include "io/ByteStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/GException.h"
#include "TestSupport.h"

namespace {

// The same seed gives the same bytes on every run, so a failure can be repeated; each byte keeps
// the low 8 bits of one generator draw.
std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (auto &b : v)
    b = (unsigned char)gen();
  return v;
}

// A stream that cannot position itself and hands out at most `chunk`
// bytes per read, as a pipe does.
class PipeStream : public ByteStream {
public:
  PipeStream(std::vector<unsigned char> data, size_t chunk) : data(std::move(data)), chunk(chunk) {}
  size_t read(void *buffer, size_t size) override
  {
    // The smallest of three limits wins: with 100 bytes and a chunk of 7, fourteen reads give 7
    // bytes and the fifteenth gives 2. At the end the remainder is 0, so read returns 0. Since pos
    // moves only by n, the unsigned subtraction cannot wrap.
    size_t n = std::min({size, chunk, data.size() - pos});
    memcpy(buffer, data.data() + pos, n);
    pos += n;
    return n;
  }
  // The bytes are dropped and only the count matters: taking at most chunk of them forces the
  // caller to loop.
  size_t write(const void *, size_t size) override { return size < chunk ? size : chunk; }
  long tell() override { return long(pos) + tell_skew; }
  std::vector<unsigned char> data;
  size_t chunk;
  size_t pos = 0;
  long tell_skew = 0;
};

// Takes no bytes at all on write, the case in which a loop waiting for progress would never end.
class DeadStream : public PipeStream {
public:
  DeadStream() : PipeStream({}, 1) {}
  size_t write(const void *, size_t) override { return 0; }
};

TEST(ByteStreamTest, BigEndianReads)
{
  // Seven bytes are exactly one 8, one 16 and one 32 bit read, so the fourth read starts at the
  // end.
  const unsigned char b[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
  StaticByteStream s(b, sizeof(b));
  EXPECT_EQ(s.read8(), 0x12u);
  EXPECT_EQ(s.read16(), 0x3456u);
  EXPECT_EQ(s.read32(), 0x789abcdeu);
  EXPECT_EQ(message_of([&] { s.read8(); }), "EOF");
}

TEST(ByteStreamTest, ShortReadsThrowEOF)
{
  // Each stream is short of the value asked for: 3 bytes of 4, 1 of 2, 0 of 1. A partial value is
  // an error, not a padded result.
  const unsigned char b[] = {1, 2, 3};
  StaticByteStream s(b, 3);
  EXPECT_EQ(message_of([&] { s.read32(); }), "EOF");
  StaticByteStream one(b, 1);
  EXPECT_EQ(message_of([&] { one.read16(); }), "EOF");
  StaticByteStream none(b, 0);
  EXPECT_EQ(message_of([&] { none.read8(); }), "EOF");
}

TEST(ByteStreamTest, BigEndianWrites)
{
  MemoryByteStream m;
  m.write16(0x1234);
  // Only the low byte is kept, 0xff; likewise write16 below keeps 0x5678 of 0xabcd5678. The sizes
  // add up to 2 + 1 + 4 + 2 = 9.
  m.write8(0x1ff);
  m.write32(0xdeadbeef);
  m.write16(0xabcd5678);
  ASSERT_EQ(m.size(), 9);
  const unsigned char want[] = {0x12, 0x34, 0xff, 0xde, 0xad, 0xbe, 0xef, 0x56, 0x78};
  for (int i = 0; i < 9; i++)
    EXPECT_EQ((unsigned char)m[i], want[i]) << i;
}

TEST(ByteStreamTest, ReadFullyGathersPartialReads)
{
  // At 7 bytes a read, 60 bytes take nine reads. The second call meets the end after 40 and the
  // third gets 0: read_fully reports the end by its count and does not throw.
  PipeStream p(random_bytes(100, 1), 7);
  unsigned char buf[100];
  EXPECT_EQ(p.read_fully(buf, 60), 60u);
  EXPECT_EQ(memcmp(buf, p.data.data(), 60), 0);
  EXPECT_EQ(p.read_fully(buf, 60), 40u);
  EXPECT_EQ(p.read_fully(buf, 60), 0u);
}

TEST(ByteStreamTest, WritallLoopsAndFailsOnZero)
{
  // Ten bytes go out as 3, 3, 3 and 1.
  PipeStream p({}, 3);
  char buf[10] = {};
  EXPECT_EQ(p.writall(buf, 10), 10u);
  DeadStream d;
  EXPECT_EQ(message_of([&] { d.writall(buf, 10); }), "Unknown error in ByteStream::write");
  // Nothing to write is a success even on a stream that accepts nothing.
  EXPECT_EQ(d.writall(buf, 0), 0u);
}

TEST(ByteStreamTest, CopyFrom)
{
  auto bytes = random_bytes(5000, 2);
  // 1234 is not a multiple of 300, so the last piece must be cut short; reading a full chunk there
  // would lose bytes that the second, unlimited copy has to find.
  PipeStream src(bytes, 300);
  MemoryByteStream dst;
  EXPECT_EQ(dst.copy_from(src, 1234), 1234u);
  EXPECT_EQ(dst.copy_from(src), 5000u - 1234u);
  ASSERT_EQ(dst.size(), 5000);
  std::vector<unsigned char> back(5000);
  dst.seek(0);
  EXPECT_EQ(dst.read(back.data(), 5000), 5000u);
  EXPECT_EQ(back, bytes);
  // A limit beyond the end of the source is not an error; the count tells how much there was.
  StaticByteStream shorter("abc");
  MemoryByteStream out;
  EXPECT_EQ(out.copy_from(shorter, 10), 3u);
}

TEST(ByteStreamTest, ForwardSeekByReading)
{
  // PipeStream has no seek of its own, so these calls run the one in ByteStream, which moves
  // forward by reading and dropping bytes.
  PipeStream p(random_bytes(3000, 3), 100);
  p.seek(1000, 0);
  EXPECT_EQ(p.tell(), 1000);
  EXPECT_EQ(p.read8(), p.data[1000]);
  // Relative to 1001, as read8 has just taken byte 1000.
  p.seek(10, 1);
  EXPECT_EQ(p.tell(), 1011);
  p.seek(1011, 0); // no move
  EXPECT_EQ(message_of([&] { p.seek(5, 0); }),
            "Seeking backwards is not supported by this ByteStream");
  EXPECT_EQ(message_of([&] { p.seek(-1, 1); }),
            "Seeking backwards is not supported by this ByteStream");
  EXPECT_EQ(message_of([&] { p.seek(0, 2); }),
            "Seek mode SEEK_END is not supported by this ByteStream");
  EXPECT_EQ(message_of([&] { p.seek(0, 3); }), "Illegal argument in ByteStream::seek");
  // The end is found only by reading up to it, so the failed seek has used up the data and leaves
  // the position at 3000.
  EXPECT_EQ(message_of([&] { p.seek(4000, 0); }), "EOF");
  EXPECT_EQ(p.tell(), 3000);
}

TEST(ByteStreamTest, ForwardSeekChecksTell)
{
  struct Skewed : PipeStream {
    using PipeStream::PipeStream;
    // Reports twice the real position, so after a skip tell disagrees with the number of bytes
    // read.
    long tell() override { return long(pos) * 2; }
  } s(random_bytes(3000, 4), 100);
  EXPECT_EQ(message_of([&] { s.seek(1000, 0); }),
            "Seeking is not supported by this ByteStream (tell returns strange results)");
}

// ---- MemoryByteStream

TEST(MemoryByteStreamTest, BlockTableGrowsBySixteen)
{
  auto bytes = random_bytes(70000, 5);
  MemoryByteStream m;
  EXPECT_EQ(m.get_block_count(), 0);
  // 4097 bytes need two blocks of 4096, but the table gets 16 entries at once. These hold 16 *
  // 4096 = 65536 bytes, so the count stays until the one byte beyond that.
  m.write(bytes.data(), 4097);
  EXPECT_EQ(m.get_block_count(), 16);
  EXPECT_EQ(m.size(), 4097);
  m.write(bytes.data() + 4097, 65536 - 4097);
  EXPECT_EQ(m.size(), 65536);
  EXPECT_EQ(m.get_block_count(), 16);
  m.write(bytes.data() + 65536, 1);
  EXPECT_EQ(m.get_block_count(), 32);
  std::vector<unsigned char> back(65537);
  // read_at takes its own offset, so the position, left at the end by the writes, need not be
  // moved.
  EXPECT_EQ(m.read_at(back.data(), back.size(), 0), back.size());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin()));
}

TEST(MemoryByteStreamTest, ConstructorsRewind)
{
  MemoryByteStream t("hello");
  EXPECT_EQ(t.tell(), 0);
  EXPECT_EQ(t.size(), 5);
  char buf[8] = {};
  EXPECT_EQ(t.read(buf, 8), 5u);
  EXPECT_STREQ(buf, "hello");
  // With a length given, the zero byte inside is data and does not end the text.
  MemoryByteStream b("ab\0cd", 5);
  EXPECT_EQ(b.size(), 5);
  EXPECT_EQ(b.tell(), 0);
  // The cast selects the text constructor; a null text gives an empty stream.
  MemoryByteStream e((const char *)0);
  EXPECT_EQ(e.size(), 0);
}

TEST(MemoryByteStreamTest, SeekBounds)
{
  MemoryByteStream m("0123456789");
  // The position just after the last byte is legal, and a read there returns 0.
  m.seek(10, 0);
  char c;
  EXPECT_EQ(m.read(&c, 1), 0u);
  m.seek(-3, 2);
  EXPECT_EQ(m.read8(), unsigned('7'));
  m.seek(-2, 1);
  EXPECT_EQ(m.read8(), unsigned('6'));
  m.seek(0, 2);
  EXPECT_EQ(m.tell(), 10);
  // From position 10 of 10, each pair aims one step outside, at 11 or -1, for each of the three
  // origins. A refused seek must leave the position alone.
  for (const std::pair<long, int> &c : std::vector<std::pair<long, int>>{
           {11, 0}, {-1, 0}, {1, 2}, {-11, 2}, {1, 1}, {-11, 1}}) {
    EXPECT_EQ(message_of([&] { m.seek(c.first, c.second); }),
              "Seek out of bound in MemoryByteStream")
        << c.first << " " << c.second;
    EXPECT_EQ(m.tell(), 10);
  }
  EXPECT_EQ(message_of([&] { m.seek(0, 3); }), "Illegal argument in MemoryByteStream::seek()");
}

TEST(MemoryByteStreamTest, OverwriteInsideAndAcrossBlocks)
{
  MemoryByteStream m;
  auto a = random_bytes(10000, 6), b = random_bytes(300, 7);
  m.writall(a.data(), a.size());
  // The 300 bytes cross the block boundary at 4096: 96 go into the first block and 204 into the
  // second. Overwriting must not change the size.
  m.seek(4000);
  m.writall(b.data(), b.size());
  EXPECT_EQ(m.size(), 10000);
  EXPECT_EQ(m.tell(), 4300);
  std::copy(b.begin(), b.end(), a.begin() + 4000);
  std::vector<unsigned char> back(10000);
  m.seek(0);
  EXPECT_EQ(m.read_fully(back.data(), 10000), 10000u);
  EXPECT_EQ(back, a);
  m[4096] = 'z';
  EXPECT_EQ(m[4096], 'z');
  // An index equal to the size is refused, though seek accepts that position.
  EXPECT_EQ(message_of([&] { (void)m[10000]; }), "Illegal subscript in MemoryByteStream");
}

TEST(MemoryByteStreamTest, SeededRandomRoundTrip)
{
  std::mt19937 gen(2024);
  // Empty and tiny streams, one byte either side of a full block, and 200000 bytes, which need 49
  // blocks and so several growths of the table.
  for (size_t total : {0, 1, 2, 4095, 4096, 4097, 200000}) {
    auto bytes = random_bytes(total, unsigned(total));
    MemoryByteStream m;
    size_t done = 0;
    while (done < total) {
      size_t piece = std::min<size_t>(total - done, gen() % 9000 + 1);
      ASSERT_EQ(m.write(bytes.data() + done, piece), piece);
      done += piece;
    }
    ASSERT_EQ(size_t(m.size()), total);
    m.seek(0);
    std::vector<unsigned char> back(total + 10);
    done = 0;
    for (;;) {
      // The request may be larger than what is left of the buffer; the stream returns no more than
      // it holds, which keeps the copy inside.
      size_t n = m.read(back.data() + done, gen() % 7000 + 1);
      if (!n)
        break;
      done += n;
    }
    EXPECT_EQ(done, total);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));
    if (total > 10) {
      unsigned char tail[20];
      // Only 5 of the 20 bytes asked for exist. The check on tell shows that read_at does not move
      // the position; total > 10 keeps the offset from going negative.
      EXPECT_EQ(m.read_at(tail, 20, int(total) - 5), 5u);
      EXPECT_EQ(memcmp(tail, bytes.data() + total - 5, 5), 0);
      EXPECT_EQ(m.tell(), long(total));
    }
  }
}

// ---- StaticByteStream

TEST(StaticByteStreamTest, ReadSeekAndRefuseWrites)
{
  StaticByteStream s("abcdef");
  char buf[10] = {};
  EXPECT_EQ(s.read(buf, 4), 4u);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(s.read(buf, 10), 2u);
  EXPECT_EQ(s.read(buf, 10), 0u);
  s.seek(-1, 2);
  EXPECT_EQ(s.read8(), unsigned('f'));
  // Position 6 is the end and is allowed. The refused seeks and write that follow must all leave
  // it there.
  s.seek(6, 0);
  EXPECT_EQ(message_of([&] { s.seek(7, 0); }), "Seek out of bound in StaticByteStream");
  EXPECT_EQ(message_of([&] { s.seek(-1, 0); }), "Seek out of bound in StaticByteStream");
  EXPECT_EQ(message_of([&] { s.seek(0, 9); }), "Illegal argument in StaticByteStream::seek()");
  EXPECT_EQ(message_of([&] { s.write("x", 1); }), "Attempt to write into a StaticByteStream");
  EXPECT_EQ(s.tell(), 6);
  EXPECT_EQ(s.seekable(), 1);
}

// ---- StdioByteStream

class StdioTest : public ::testing::Test {
protected:
  // Tests share the temporary directory, so each name passed here must differ from those of other
  // tests.
  std::string path(const char *name) { return ::testing::TempDir() + "core_bs_" + name; }
};

TEST_F(StdioTest, FileRoundTrip)
{
  std::string name = path("round");
  auto bytes = random_bytes(10000, 8);
  {
    StdioByteStream out(name.c_str(), "wb");
    EXPECT_EQ(out.seekable(), 1);
    out.writall(bytes.data(), bytes.size());
    EXPECT_EQ(out.tell(), 10000);
    // Going back replaces byte 2 in place without cutting the file; the expected bytes get the
    // same change below.
    out.seek(2);
    out.write8(0x55);
    out.flush();
  }
  bytes[2] = 0x55;
  StdioByteStream in(name.c_str(), "rb");
  std::vector<unsigned char> back(10000);
  EXPECT_EQ(in.read_fully(back.data(), back.size()), 10000u);
  EXPECT_EQ(back, bytes);
  char c;
  EXPECT_EQ(in.read(&c, 1), 0u);
  in.seek(-1, 2);
  EXPECT_EQ(in.read8(), bytes.back());
  // 100 from the start and then 10 from there gives 110.
  in.seek(100, 0);
  in.seek(10, 1);
  EXPECT_EQ(in.tell(), 110);
  EXPECT_EQ(in.read8(), bytes[110]);
  EXPECT_EQ(message_of([&] { in.write("x", 1); }), "StdioByteStream not opened for writing");
  unlink(name.c_str());
}

TEST_F(StdioTest, ModesDecideDirections)
{
  std::string name = path("modes");
  {
    StdioByteStream w(name.c_str(), "w");
    EXPECT_EQ(message_of([&] { char c; w.read(&c, 1); }), "StdioByteStream not opened for reading");
  }
  {
    StdioByteStream a(name.c_str(), "ab");
    // Append mode sends every write to the end of the file wherever the position is, so the stream
    // reports that it cannot seek, even on a regular file.
    EXPECT_EQ(a.seekable(), 0);
    a.write("xyz", 3);
  }
  {
    StdioByteStream rw(name.c_str(), "r+b");
    rw.seek(1);
    rw.write8('Y');
    // C stdio requires a repositioning or a flush between writing and reading the same file; this
    // seek provides it.
    rw.seek(0);
    EXPECT_EQ(rw.read16(), (unsigned('x') << 8) | 'Y');
  }
  FILE *f = fopen(name.c_str(), "rb");
  ASSERT_TRUE(f);
  {
    StdioByteStream wrapped(f, "rb");
    // Takes just one byte through f itself, so the caller's next fgetc continues at the second.
    EXPECT_EQ(wrapped.read8(), unsigned('x'));
  }
  // The wrapped file is still open: it belongs to the caller.
  EXPECT_EQ(fgetc(f), 'Y');
  fclose(f);
  unlink(name.c_str());
}

TEST_F(StdioTest, IllegalModes)
{
  // A dash needs exactly one direction, so both or none is refused. An unknown letter gives the
  // general message even with a dash. The file "whatever" need not exist, as the mode is refused
  // first.
  struct {
    const char *name;
    const char *mode;
    const char *message;
  } cases[] = {
      {"-", "r+", "Illegal mode for stdin/stdout file descriptor"},
      {"-", "+", "Illegal mode for stdin/stdout file descriptor"},
      {"-", "b", "Illegal mode for stdin/stdout file descriptor"},
      {"-", "rx", "Illegal mode in StdioByteStream"},
      {"whatever", "rx", "Illegal mode in StdioByteStream"},
      {"whatever", "rt", "Illegal mode in StdioByteStream"},
  };
  for (auto &c : cases)
    EXPECT_EQ(message_of([&] { StdioByteStream s(c.name, c.mode); }), c.message)
        << c.name << " " << c.mode;
  FILE *f = tmpfile();
  EXPECT_EQ(message_of([&] { StdioByteStream s(f, "q"); }), "Illegal mode in StdioByteStream");
  fclose(f);
}

TEST_F(StdioTest, DashPicksStandardStreams)
{
  // Neither is seekable, whatever the standard streams are connected to when the tests run.
  StdioByteStream in("-", "rb");
  EXPECT_EQ(in.seekable(), 0);
  StdioByteStream out("-", "wb");
  EXPECT_EQ(out.seekable(), 0);
}

TEST_F(StdioTest, MissingFileNamesTheFile)
{
  std::string name = path("missing/nothing-here");
  EXPECT_EQ(message_of([&] { StdioByteStream s(name.c_str(), "rb"); }),
            "Cannot open '" + name + "': " + strerror(ENOENT));
  // A name component of 10000 characters is over the system's limit, hence the different error;
  // the message must still hold the whole name, not a cut one.
  std::string longname = "/nonexistent/" + std::string(10000, 'q');
  std::string msg = message_of([&] { StdioByteStream s(longname.c_str(), "rb"); });
  EXPECT_EQ(msg, "Cannot open '" + longname + "': " + strerror(ENAMETOOLONG));
}

TEST_F(StdioTest, StandardInputSeeksForwardOnly)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto bytes = random_bytes(3000, 9);
  // Nobody reads yet, so the data must fit in the pipe's buffer or this write would block.
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), 3000);
  // With the writing end open, a read past the data would wait for more instead of meeting the
  // end.
  close(fds[1]);
  // Descriptor 0 is replaced by the pipe for this test; the copy lets it be put back for the tests
  // that follow.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  dup2(fds[0], 0);
  close(fds[0]);
  // An end-of-file mark left on stdin by earlier use could stop it from reading the pipe. The
  // failed seek below sets the mark again, so it is cleared once more at the end.
  clearerr(stdin);
  {
    StdioByteStream in("-", "rb");
    in.seek(1000, 0);
    EXPECT_EQ(in.tell(), 1000);
    EXPECT_EQ(in.read8(), bytes[1000]);
    EXPECT_EQ(message_of([&] { in.seek(10, 0); }),
              "Seeking backwards is not supported by this ByteStream");
    EXPECT_EQ(message_of([&] { in.seek(5000, 0); }), "EOF");
  }
  dup2(saved, 0);
  close(saved);
  clearerr(stdin);
}

TEST_F(StdioTest, PipeOpenedByNameSkipsByReading)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto bytes = random_bytes(2000, 10);
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), 2000);
  close(fds[1]);
  // This name opens the pipe as if it were a file, so a stream opened by name can also be unable
  // to position itself. The descriptor must stay open while the name is in use.
  std::string name = "/dev/fd/" + std::to_string(fds[0]);
  {
    StdioByteStream in(name.c_str(), "rb");
    in.seek(700, 0);
    EXPECT_EQ(in.read8(), bytes[700]);
    EXPECT_EQ(in.seekable(), 0);
  }
  close(fds[0]);
}

} // namespace
