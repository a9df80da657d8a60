// Tests of the chunk coding of the wavelet images: chunk headers, figures and
// parameters, stopping criteria, forms, hostile input and decoding limits.
#include "codec/IWImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "io/IFFByteStream.h"
#include "IWTestSupport.h"
#include "TestSupport.h"

namespace {

// ---- chunk headers ---------------------------------------------------------------

struct HeaderCase {
  // Printed when the case fails, to tell which bytes were used.
  const char *name;
  // The whole chunk, fed unchanged to both image classes.
  std::vector<unsigned char> bytes;
  // What IWPixmap::decode_chunk must throw, or "(no exception)" when the chunk is accepted.
  const char *pixmap_message;
  // The same for IWBitmap, which differs in its prefix and in refusing color.
  const char *bitmap_message;
};

// Each case gets past the checks before the one it targets, which pins their order: primary
// header, serial, secondary header, major version, minor version, tertiary header. The low seven
// bits of the third byte are the major version, its top bit marks gray.
TEST(IWImageHeaders, FailuresInOrder)
{
  const HeaderCase cases[] = {
      {"empty", {}, "(IWPixmap::decode_chunk) Cannot read primary header",
       "(IWBitmap::decode_chunk) Cannot read primary header"},
      {"one byte", {0}, "(IWPixmap::decode_chunk) Cannot read primary header",
       "(IWBitmap::decode_chunk) Cannot read primary header"},
      {"serial 1 first", {1, 0, 0x81, 2, 0, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) Chunk does not bear expected serial number",
       "(IWBitmap::decode_chunk) Chunk does not bear expected serial number"},
      {"no secondary", {0, 0, 0x81}, "(IWPixmap::decode_chunk) Cannot read secondary header",
       "(IWBitmap::decode_chunk) Cannot read secondary header"},
      {"major 2", {0, 0, 0x02, 2, 0, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) File has been compressed with an incompatible IWCodec",
       "(IWBitmap::decode_chunk) File has been compressed with an incompatible IWCodec"},
      {"major 0x82", {0, 0, 0x82, 2, 0, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) File has been compressed with an incompatible IWCodec",
       "(IWBitmap::decode_chunk) File has been compressed with an incompatible IWCodec"},
      {"minor 3", {0, 0, 0x81, 3, 0, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) File has been compressed with a more recent IWCodec",
       "(IWBitmap::decode_chunk) File has been compressed with a more recent IWCodec"},
      {"short tertiary minor 2", {0, 0, 0x81, 2, 0, 1, 0, 1},
       "(IWPixmap::decode_chunk) Cannot read tertiary header",
       "(IWBitmap::decode_chunk) Cannot read tertiary header"},
      {"short tertiary minor 1", {0, 0, 0x81, 1, 0, 1, 0},
       "(IWPixmap::decode_chunk) Cannot read tertiary header",
       "(IWBitmap::decode_chunk) Cannot read tertiary header"},
      {"color in a bitmap", {0, 0, 0x01, 2, 0, 1, 0, 1, 0x80}, "(no exception)",
       "(IWBitmap::decode_chunk) File contains a color image\n"},
      {"gray minor 1", {0, 0, 0x81, 1, 0, 3, 0, 2}, "(no exception)", "(no exception)"},
  };
  // Each case uses new objects, since an accepted chunk leaves the codec open and the next one
  // would then be expected to have serial 1.
  for (const HeaderCase &c : cases) {
    GP<IWPixmap> pm = new IWPixmap();
    MemoryByteStream a(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(message_of([&] { pm->decode_chunk(a); }), c.pixmap_message) << c.name;
    GP<IWBitmap> bm = new IWBitmap();
    MemoryByteStream b(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(message_of([&] { bm->decode_chunk(b); }), c.bitmap_message) << c.name;
  }
}

TEST(IWImageHeaders, ZeroSliceChunksRenderUniform)
{
  // Minor 1: 4-byte tertiary header, no chroma byte; a color image.
  IWPixmap color;
  // The bytes are serial 0, no slices, major 1 in color, minor 1, width 0 * 256 + 5 and height 0 *
  // 256 + 3. Delay and half flag must then both read as 0.
  std::unique_ptr<MemoryByteStream> c1(chunk({0, 0, 0x01, 1, 0, 5, 0, 3}));
  EXPECT_EQ(color.decode_chunk(*c1), 0);
  EXPECT_EQ(color.get_width(), 5);
  EXPECT_EQ(color.get_height(), 3);
  EXPECT_TRUE(color.is_color());
  EXPECT_EQ(color.get_chroma_delay(), 0);
  EXPECT_EQ(color.get_chroma_half(), 0);
  GP<GPixmap> pm = color.get_pixmap();
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->rows(), 3u);
  EXPECT_EQ(pm->columns(), 5u);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++) {
      // Without slices all coefficients are 0, and a zero luminance and chrominance convert to the
      // middle level 128 in each channel.
      EXPECT_EQ((*pm)[y][x].r, 128);
      EXPECT_EQ((*pm)[y][x].g, 128);
      EXPECT_EQ((*pm)[y][x].b, 128);
    }
  // After the chunk with serial 0, the object reports 1, the serial it expects next.
  EXPECT_EQ(color.get_serial(), 1);

  IWPixmap gray;
  std::unique_ptr<MemoryByteStream> c2(chunk({0, 0, 0x81, 2, 0, 4, 0, 4, 0x8A}));
  gray.decode_chunk(*c2);
  EXPECT_FALSE(gray.is_color());
  // The chroma byte here is 0x8A, a delay of 10, but a gray image has no chrominance and reports
  // -1.
  EXPECT_EQ(gray.get_chroma_delay(), -1);
  pm = gray.get_pixmap();
  // The plane holds darkness, so the color rendering gives 127 - 0 = 127, while the bitmap below
  // keeps the darkness itself, 0 + 128 = 128.
  EXPECT_EQ((*pm)[2][2].r, 127);
  EXPECT_EQ((*pm)[2][2].g, 127);
  IWBitmap bgray;
  // The stream was read to its end by the pixmap and has to be rewound before the bitmap can read
  // it.
  c2->seek(0);
  bgray.decode_chunk(*c2);
  GP<GBitmap> bm = bgray.get_bitmap();
  EXPECT_EQ(bm->gray_count(), 256u);
  EXPECT_EQ((*bm)[1][1], 128);
}

TEST(IWImageHeaders, ChromaByte)
{
  struct Case {
    unsigned char chroma;
    int delay, half;
  };
  // The low seven bits are the delay and a clear top bit means half-resolution chrominance: 0x8A
  // is 10 at full resolution, 0x0A is 10 at half.
  for (const Case &c : {Case{0x8A, 10, 0}, Case{0x00, 0, 1}, Case{0x0A, 10, 1}, Case{0x80, 0, 0}}) {
    IWPixmap p;
    std::unique_ptr<MemoryByteStream> s(chunk({0, 0, 0x01, 2, 0, 4, 0, 4, c.chroma}));
    p.decode_chunk(*s);
    EXPECT_EQ(p.get_chroma_delay(), c.delay);
    EXPECT_EQ(p.get_chroma_half(), c.half);
  }
}

// Refused chunks are mixed in with good ones. The slice totals returned by the good ones show that
// a refusal leaves the open codec where it was.
TEST(IWImageHeaders, SerialSequenceAndFailuresKeepState)
{
  IWPixmap enc(*make_pixmap(4, 4, 3), 0, IWPixmap::CHROMA_FULL);
  IWEncoderParms parms;
  parms.max_slices = 3;
  MemoryByteStream c0, c1;
  enc.encode_chunk(c0, parms);
  parms.max_slices = 255;
  // Full chrominance with no delay has 200 slices in all, so a limit of 255 is not reached. The
  // encoder returns 0 to say that nothing is left to code.
  EXPECT_EQ(enc.encode_chunk(c1, parms), 0);
  enc.close_codec();

  IWPixmap p;
  c0.seek(0);
  EXPECT_EQ(p.decode_chunk(c0), 3);
  // Serial 2 arrives where 1 is expected.
  std::unique_ptr<MemoryByteStream> wrong(chunk({2, 1}));
  EXPECT_EQ(message_of([&] { p.decode_chunk(*wrong); }),
            "(IWPixmap::decode_chunk) Chunk does not bear expected serial number");
  // A second first chunk cannot start while the codec is open.
  c0.seek(0);
  EXPECT_EQ(message_of([&] { p.decode_chunk(c0); }),
            "(IWPixmap::decode_chunk) Chunk does not bear expected serial number");
  c1.seek(0);
  // The result is the running total, 3 slices from the first chunk and 197 from this one. It would
  // not come out right had either refused chunk moved the decoder.
  EXPECT_EQ(p.decode_chunk(c1), 200);
  EXPECT_EQ(p.get_serial(), 2);
  // The schedule is complete: later chunks decode nothing, yet their
  // announced slices still count and their serials advance.
  for (int s = 2; s < 256; s++) {
    std::unique_ptr<MemoryByteStream> more(chunk({(unsigned char)s, 250}));
    // The result is the count before the chunk plus the 250 slices announced, while the count
    // itself grows by just one per chunk: 450 for serial 2, 451 for serial 3.
    EXPECT_EQ(p.decode_chunk(*more), 200 + (s - 2) + 250);
  }
  // The expected serial is now 256, which no byte can match, so wrapping around to 0 is refused
  // too.
  std::unique_ptr<MemoryByteStream> last(chunk({0, 1}));
  EXPECT_EQ(message_of([&] { p.decode_chunk(*last); }),
            "(IWPixmap::decode_chunk) Chunk does not bear expected serial number");
  // Once closed, a new image starts with serial 0 again.
  p.close_codec();
  c0.seek(0);
  EXPECT_EQ(p.decode_chunk(c0), 3);
}

// ---- rendering, figures and parameters -----------------------------------------

TEST(IWImage, EmptyObjectsAndParameters)
{
  IWPixmap p;
  EXPECT_FALSE(p.get_pixmap());
  EXPECT_FALSE(p.get_pixmap(1, GRect(0, 0, 1, 1)));
  EXPECT_EQ(p.get_width(), 0);
  // Without any map the figure is a fixed base; the memory test below adds the sizes of the three
  // maps to the same 24.
  EXPECT_EQ(p.get_memory_usage(), 24);
  EXPECT_EQ(p.get_percent_memory(), 0);
  // A negative argument only asks for the current delay, 10 by default. Any other value sets it
  // and returns the result.
  EXPECT_EQ(p.parm_crcbdelay(-1), 10);
  EXPECT_EQ(p.parm_crcbdelay(3), 3);
  // The accepted range excludes 0 and includes 1, so both sides of it are tried as well as its
  // upper end.
  EXPECT_EQ(message_of([&] { p.parm_dbfrac(0); }), "(IWPixmap::parm_dbfrac) parameter out of range");
  EXPECT_EQ(message_of([&] { p.parm_dbfrac(1.5f); }), "(IWPixmap::parm_dbfrac) parameter out of range");
  EXPECT_EQ(message_of([&] { p.parm_dbfrac(1.0f); }), "(no exception)");
  IWBitmap b;
  EXPECT_FALSE(b.get_bitmap());
  EXPECT_EQ(b.get_memory_usage(), 36);
  EXPECT_EQ(message_of([&] { b.parm_dbfrac(-1); }), "(IWBitmap::parm_dbfrac) parameter out of range");
}

// Covers the calls refused because of the state of the object, and the order of the checks: the
// stopping criterion comes before the empty image, and the open codec before any look at the
// stream.
TEST(IWImage, EncoderFailures)
{
  IWPixmap empty;
  MemoryByteStream out;
  IWEncoderParms none, some;
  some.max_slices = 10;
  // The object is empty as well, but the missing criterion must be reported first.
  EXPECT_EQ(message_of([&] { empty.encode_chunk(out, none); }),
            "(IWPixmap::encode_chunk) Must specify a stopping criterion");
  EXPECT_EQ(message_of([&] { empty.encode_chunk(out, some); }),
            "(IWPixmap::encode_chunk) IWPixmap object is empty");
  IWBitmap bempty;
  EXPECT_EQ(message_of([&] { bempty.encode_chunk(out, none); }),
            "(IWBitmap::encode_chunk) Must specify a stopping criterion");
  EXPECT_EQ(message_of([&] { bempty.encode_chunk(out, some); }),
            "(IWBitmap::encode_chunk) IWBitmap object is empty");
  // None of the four refused calls may have written a byte, not even a header.
  EXPECT_EQ(out.size(), 0);

  // Open for decoding, then asked to encode; open for encoding, then asked to decode.
  IWPixmap dec;
  // A chunk of zero slices is enough to open the codec for decoding.
  std::unique_ptr<MemoryByteStream> s(chunk({0, 0, 0x01, 2, 0, 4, 0, 4, 0x80}));
  dec.decode_chunk(*s);
  EXPECT_EQ(message_of([&] { dec.encode_chunk(out, some); }),
            "(IWPixmap::encode_chunk) Codec still open for decoding");
  IWPixmap enc(*make_pixmap(8, 8, 1));
  // The codec stays open after a chunk, so this object can neither decode nor start a new file
  // until it is closed.
  enc.encode_chunk(out, some);
  s->seek(0);
  EXPECT_EQ(message_of([&] { enc.decode_chunk(*s); }),
            "(IWPixmap::decode_chunk) Codec still open for encoding");
  MemoryByteStream file;
  IFFByteStream iff(file);
  EXPECT_EQ(message_of([&] { enc.encode_iff(iff, 1, &some); }),
            "(IWPixmap::encode_iff) Codec has been left open");
  // The file is empty, yet the message is about the codec: its state is checked before anything is
  // read.
  EXPECT_EQ(message_of([&] { dec.decode_iff(iff); }),
            "(IWPixmap::decode_iff)  Codec has been left open");

  IWBitmap benc(*make_graymap(8, 8, 1));
  benc.encode_chunk(out, some);
  // This chunk is in color, which a bitmap refuses, but the codec open for encoding is reported
  // first.
  s->seek(0);
  EXPECT_EQ(message_of([&] { benc.decode_chunk(*s); }),
            "(IWBitmap::decode_chunk) Codec still open for encoding");
  EXPECT_EQ(message_of([&] { benc.encode_iff(iff, 1, &some); }),
            "(IWBitmap::encode_iff) Codec has been left open");
  IWBitmap bdec;
  // The bitmap needs a gray chunk here: the color one would be refused and leave no codec open.
  std::unique_ptr<MemoryByteStream> g(chunk({0, 0, 0x81, 2, 0, 4, 0, 4, 0}));
  bdec.decode_chunk(*g);
  EXPECT_EQ(message_of([&] { bdec.encode_chunk(out, some); }),
            "(IWBitmap::encode_chunk) Codec still open for decoding");
  EXPECT_EQ(message_of([&] { bdec.decode_iff(iff); }),
            "(IWBitmap::decode_iff)  Codec has been left open");
}

TEST(IWImage, ChunkHeadersWritten)
{
  struct Case {
    int mode;
    unsigned char major, chroma;
  };
  // The last byte joins the delay and the full resolution bit 0x80: 0x8A is a delay of 10 at full
  // resolution, 0x0A the same delay at half. An unknown mode such as 7 is written like
  // CHROMA_NORMAL.
  const Case cases[] = {{IWPixmap::CHROMA_FULL, 0x01, 0x80},
                        {IWPixmap::CHROMA_NORMAL, 0x01, 0x8A},
                        {IWPixmap::CHROMA_HALF, 0x01, 0x0A},
                        {IWPixmap::CHROMA_NONE, 0x81, 0x00},
                        {7, 0x01, 0x8A}};
  // A width of 300 does not fit one byte, so both bytes of the size are tested: 1 * 256 + 44.
  GP<GPixmap> src = make_pixmap(300, 20, 2);
  for (const Case &c : cases) {
    IWPixmap p(*src, 0, c.mode);
    IWEncoderParms parms;
    parms.max_slices = 74;
    MemoryByteStream out;
    // A result of 1 tells the caller that more slices are left.
    EXPECT_EQ(p.encode_chunk(out, parms), 1);
    std::vector<unsigned char> v = bytes_of(out);
    ASSERT_GE(v.size(), 9u);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 74);
    EXPECT_EQ(v[2], c.major);
    EXPECT_EQ(v[3], 2);
    EXPECT_EQ(v[4] * 256 + v[5], 300);
    EXPECT_EQ(v[6] * 256 + v[7], 20);
    EXPECT_EQ(v[8], c.chroma) << c.mode;
    MemoryByteStream out2;
    // The limit is a total over all chunks, so raising it from 74 to 80 leaves 6 slices for the
    // second chunk, whose header is just serial and count.
    parms.max_slices = 80;
    p.encode_chunk(out2, parms);
    std::vector<unsigned char> w = bytes_of(out2);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], 6);
  }
  IWBitmap b(*make_graymap(10, 12, 3));
  IWEncoderParms parms;
  parms.max_slices = 5;
  MemoryByteStream out;
  b.encode_chunk(out, parms);
  std::vector<unsigned char> v = bytes_of(out);
  EXPECT_EQ(v[1], 5);
  // A bitmap is written as gray, with major 0x81 and a chroma byte of 0.
  EXPECT_EQ(v[2], 0x81);
  EXPECT_EQ(v[8], 0);
}

// The byte limit is too large to stop either chunk, so what ends the first one is the size of the
// slice count field. The rest of the schedule must then go to the second chunk, without loss.
TEST(IWImage, SliceCountNeverExceedsOneByte)
{
  GP<GPixmap> src = make_pixmap(40, 40, 9);
  IWPixmap p(*src, 0, IWPixmap::CHROMA_FULL);
  p.parm_crcbdelay(60);
  IWEncoderParms parms;
  parms.max_bytes = 1 << 30;
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    IWEncoderParms all[2] = {parms, parms};
    p.encode_iff(iff, 2, all);
  }
  // 60 slices of luminance alone, then 200 of chrominance: 260 in all,
  // 255 in the first chunk and 5 in the second.
  file.seek(0);
  IFFByteStream iff(file);
  GString id;
  iff.get_chunk(id);
  EXPECT_EQ(id, "FORM:PM44");
  std::vector<int> counts;
  IWPixmap d;
  while (iff.get_chunk(id)) {
    unsigned char h[2];
    MemoryByteStream copy;
    copy.copy_from(iff);
    // The count is read from the copy before decoding, and the rewind then gives the decoder the
    // chunk from its first byte.
    copy.read_at(h, 2, 0);
    counts.push_back(h[1]);
    copy.seek(0);
    d.decode_chunk(copy);
    iff.close_chunk();
  }
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0], 255);
  EXPECT_EQ(counts[1], 5);
  // The quality would fall short if the slices beyond the first 255 were dropped or decoded out of
  // step.
  EXPECT_GT(psnr_pixmap(*src, *d.get_pixmap()), 40.0);
}

// Planes without a single block still need a valid file: both classes must write one and read back
// the same width and height, even when only one of the two is zero.
TEST(IWImage, ImagesWithoutRowsOrColumnsRoundTrip)
{
  const int sizes[][2] = {{0, 0}, {0, 5}, {5, 0}};
  for (const auto &sz : sizes) {
    const int w = sz[0], h = sz[1];
    IWEncoderParms parms;
    // The limit is beyond the end of the schedule, so it must be the schedule, not the limit, that
    // ends the encoding.
    parms.max_slices = 300;
    MemoryByteStream pfile, bfile;
    {
      IFFByteStream iff(pfile);
      // GPixmap takes rows before columns, hence h first.
      IWPixmap(GPixmap(h, w)).encode_iff(iff, 1, &parms);
    }
    {
      GBitmap gray(h, w);
      gray.set_grays(256);
      IFFByteStream iff(bfile);
      EXPECT_EQ(message_of([&] { IWBitmap(gray).encode_iff(iff, 1, &parms); }), "(no exception)")
          << w << "x" << h;
    }
    pfile.seek(0);
    bfile.seek(0);
    IFFByteStream piff(pfile), biff(bfile);
    IWPixmap p;
    p.decode_iff(piff);
    IWBitmap b;
    b.decode_iff(biff);
    EXPECT_EQ(p.get_width(), w);
    EXPECT_EQ(p.get_height(), h);
    EXPECT_EQ(b.get_width(), w);
    EXPECT_EQ(b.get_height(), h);
  }
}

// 256 chunks are written and read back; a 257th would need serial 256.
template <class Image> void expect_serial_limit(Image &enc, Image &dec, const char *message)
{
  IWEncoderParms parms;
  // The first chunk already reaches this total of one slice. The later calls must still write a
  // chunk with the next serial that the decoder accepts.
  parms.max_slices = 1;
  for (int i = 0; i < 256; i++) {
    MemoryByteStream c;
    enc.encode_chunk(c, parms);
    c.seek(0);
    // The decoder runs alongside the encoder, so a wrong serial or a missing header shows up at
    // the very chunk where it happens.
    ASSERT_EQ(message_of([&] { dec.decode_chunk(c); }), "(no exception)") << "chunk " << i;
  }
  MemoryByteStream last;
  EXPECT_EQ(message_of([&] { enc.encode_chunk(last, parms); }), message);
  // The refusal must come before the header is written, or the stream would hold a partial chunk.
  EXPECT_EQ(last.size(), 0);
}

TEST(IWImage, ChunkSerialsFitOneByte)
{
  IWPixmap p(*make_pixmap(5, 3, 6)), pd;
  expect_serial_limit(p, pd, "(IWPixmap::encode_chunk) Too many chunks");
  IWBitmap b(*make_graymap(3, 5, 6)), bd;
  expect_serial_limit(b, bd, "(IWBitmap::encode_chunk) Too many chunks");
}

TEST(IWImage, ChromaDelayFitsSevenBits)
{
  // A delay above 127 cannot be written in the chroma byte: the encoder
  // codes with 127 so that the decoder follows it.
  GP<GPixmap> src = make_pixmap(20, 20, 8);
  IWPixmap p(*src, 0, IWPixmap::CHROMA_FULL);
  // Before the first chunk the value is stored as given; it is brought down to 127 only when the
  // header is written.
  EXPECT_EQ(p.parm_crcbdelay(200), 200);
  IWEncoderParms parms;
  parms.max_slices = 255;
  MemoryByteStream c0, c1;
  EXPECT_EQ(p.encode_chunk(c0, parms), 1);
  EXPECT_EQ(p.get_chroma_delay(), 127);
  // The header is written: later chunks keep its delay.
  EXPECT_EQ(p.parm_crcbdelay(0), 127);
  parms.max_slices = 400;
  EXPECT_EQ(p.encode_chunk(c1, parms), 0);
  std::vector<unsigned char> v0 = bytes_of(c0), v1 = bytes_of(c1);
  // 0xFF is the full resolution bit 0x80 plus the delay of 127.
  EXPECT_EQ(v0[8], 0xFF);
  EXPECT_EQ(v0[1], 255);
  // The schedule is 127 slices of luminance alone and then 200 with chrominance, 327 in all. The
  // first chunk took 255, which leaves 72.
  EXPECT_EQ(v1[1], 127 + 200 - 255);
  IWPixmap d;
  c0.seek(0);
  c1.seek(0);
  d.decode_chunk(c0);
  // Had the encoder gone on with a delay of 200 while the header says 127, the decoder would read
  // chrominance where there is none and the quality below would collapse.
  d.decode_chunk(c1);
  EXPECT_GT(psnr_pixmap(*src, *d.get_pixmap()), 40.0);
}

TEST(IWImage, MaxBytesAndTargetDecibelStop)
{
  GP<GPixmap> src = make_pixmap(120, 90, 4);
  {
    IWPixmap p(*src);
    IWEncoderParms parms;
    parms.max_bytes = 2000;
    MemoryByteStream out;
    EXPECT_EQ(p.encode_chunk(out, parms), 1);
    // It stops at the first slice boundary past the limit.
    EXPECT_GE(out.size(), 2000);
    // The room above the limit is for the slice during which the limit is crossed, as a slice is
    // not cut short.
    EXPECT_LT(out.size(), 2000 + 6000);
  }
  {
    IWPixmap p(*src);
    IWEncoderParms parms;
    parms.target_db = 30;
    MemoryByteStream out;
    EXPECT_EQ(p.encode_chunk(out, parms), 1);
    out.seek(0);
    IWPixmap d;
    d.decode_chunk(out);
    // The target applies to the encoder's own estimate, not to the error of the final pixels, so
    // the measured value may lie up to 4 dB below it.
    EXPECT_GT(psnr_pixmap(*src, *d.get_pixmap()), 26.0);
  }
  // A slice is coded while the next one is recorded: where a criterion
  // stops a chunk, it holds the bytes of a chunk of its slice count.
  const int slices[3] = {20, 0, 0}, bytes[3] = {0, 3000, 0};
  const float decibels[3] = {0, 0, 33};
  for (int c = 0; c < 3; c++) {
    IWPixmap p(*src), q(*src);
    IWEncoderParms first, parms;
    first.max_slices = 12;
    parms.max_slices = slices[c];
    parms.max_bytes = bytes[c];
    parms.target_db = decibels[c];
    MemoryByteStream a0, a, b0, b;
    p.encode_chunk(a0, first);
    p.encode_chunk(a, parms);
    const std::vector<unsigned char> v = bytes_of(a);
    ASSERT_GE(v.size(), 2u);
    IWEncoderParms same;
    // The second encoder repeats the same start and then stops by slice count alone, at 12 plus
    // the count that the first encoder announced. For the slice criterion that is 12 + 8 = 20.
    same.max_slices = 12 + v[1];
    q.encode_chunk(b0, first);
    q.encode_chunk(b, same);
    EXPECT_EQ(bytes_of(b), v) << c;
    // With only a slice or two the comparison would hardly test the point where a chunk stops.
    EXPECT_GT(v[1], 2) << c;
  }
}

TEST(IWImage, DecodeIffRefusesOtherForms)
{
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    // The FORM is a container, so the INFO chunk is closed first and the FORM second.
    iff.put_chunk("FORM:LUMO", 1);
    iff.put_chunk("INFO");
    iff.write("abcd", 4);
    iff.close_chunk();
    iff.close_chunk();
  }
  file.seek(0);
  IFFByteStream a(file);
  IWPixmap p;
  // The expected text names BM44 for the pixmap class too; it is matched literally.
  EXPECT_EQ(message_of([&] { p.decode_iff(a); }),
            "(IWPixmap::decode_iff) File is corrupted (cannot read FORM.BM44)");
  GP<GPixmap> src = make_pixmap(9, 9, 1);
  IWPixmap enc(*src);
  IWEncoderParms parms;
  parms.max_slices = 20;
  MemoryByteStream pm44;
  {
    IFFByteStream iff(pm44);
    enc.encode_iff(iff, 1, &parms);
  }
  pm44.seek(0);
  IFFByteStream b(pm44);
  IWBitmap bm;
  // The bitmap refuses a PM44 form by its name, before any chunk inside it is decoded.
  EXPECT_EQ(message_of([&] { bm.decode_iff(b); }),
            "(IWBitmap::decode_iff) File is corrupted (cannot read FORM.BM44)");
}

TEST(IWImage, DecodeIffSkipsEmptyChunks)
{
  // An empty chunk between the first and second chunk of the image is
  // skipped, not taken for the end of the FORM.
  GP<GPixmap> src = make_pixmap(40, 30, 2);
  IWPixmap enc(*src, 0, IWPixmap::CHROMA_FULL);
  IWEncoderParms parms;
  parms.max_slices = 20;
  MemoryByteStream c0, c1;
  enc.encode_chunk(c0, parms);
  parms.max_slices = 60;
  enc.encode_chunk(c1, parms);
  enc.close_codec();
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    iff.put_chunk("FORM:PM44", 1);
    const std::vector<unsigned char> b0 = bytes_of(c0), b1 = bytes_of(c1);
    // The null pointer stands for the empty chunk. It is cast so that all elements of the list
    // have one type, which the loop needs to deduce it.
    for (const std::vector<unsigned char> *b : {&b0, (const std::vector<unsigned char> *)0, &b1}) {
      iff.put_chunk(b ? "PM44" : "NOTE");
      // Nothing is written for the null entry, so the NOTE chunk is closed with no data.
      if (b)
        iff.writall(b->data(), b->size());
      iff.close_chunk();
    }
    iff.close_chunk();
  }
  file.seek(0);
  IFFByteStream iff(file);
  IWPixmap p;
  p.decode_iff(iff);
  // The reference decodes the same two chunks directly, with no file around them. If the empty
  // chunk ended the reading, p would lack the slices of the second chunk and the pictures would
  // differ.
  IWPixmap q;
  c0.seek(0);
  c1.seek(0);
  q.decode_chunk(c0);
  q.decode_chunk(c1);
  EXPECT_TRUE(same_pixmap(*p.get_pixmap(), *q.get_pixmap()));
}

TEST(IWImage, MemoryAndPercentFigures)
{
  GP<GPixmap> src = make_pixmap(64, 64, 6);
  IWPixmap enc(*src, 0, IWPixmap::CHROMA_HALF);
  // The half-resolution chrominance keeps buckets 0..15 only.
  EXPECT_EQ(enc.get_cbmap()->count_buckets(), 4 * 16);
  // A 64x64 plane has 4 blocks of 64 buckets, 256 per plane. Luminance uses 256 and each chroma
  // plane 64, so 100 * 384 / 768 = 50 percent.
  EXPECT_EQ(enc.get_percent_memory(), 100 * (4 * 64 + 2 * 4 * 16) / (3 * 4 * 64));
  const _IWMap *y = enc.get_ymap();
  EXPECT_EQ(enc.get_memory_usage(), 24 + y->get_memory_usage() + enc.get_cbmap()->get_memory_usage() +
                                        enc.get_crmap()->get_memory_usage());
  // 4 blocks of 64 buckets and 4 tables: 4 * 1160 cells in 4080-cell chunks.
  EXPECT_EQ(y->get_memory_usage(), 32 + 16 * 4 + 8164 * 2);
}

// ---- hostile input --------------------------------------------------------------------

TEST(IWImageHostile, AnyBytesDecodeOrThrow)
{
  std::mt19937 rng(1234);
  GP<GPixmap> src = make_pixmap(70, 50, 3);
  IWPixmap enc(*src, 0, IWPixmap::CHROMA_FULL);
  IWEncoderParms parms;
  parms.max_slices = 60;
  MemoryByteStream good;
  enc.encode_chunk(good, parms);
  const std::vector<unsigned char> valid = bytes_of(good);
  for (int trial = 0; trial < 300; trial++) {
    std::vector<unsigned char> v;
    if (trial % 2) {
      v = valid;
      // One to seven bytes are overwritten, anywhere in the chunk including its header.
      for (int k = 0; k < 1 + trial % 7; k++)
        v[rng() % v.size()] = (unsigned char)rng();
      // Some of the damaged chunks are also cut short, possibly to nothing.
      if (trial % 5 == 0)
        v.resize(rng() % v.size());
      // Clearing the high bytes of width and height caps both at 255.
      if (v.size() > 8)
        v[4] = v[6] = 0; // keep sizes small
    } else {
      v.resize(rng() % 64);
      for (auto &b : v)
        b = (unsigned char)rng();
      if (v.size() > 8) {
        // With serial 0, major 1 and a minor of 0 to 2, random data gets beyond the header checks
        // and reaches the slice decoder.
        v[0] = 0;
        v[2] = (rng() & 0x80) | 1;
        v[3] = rng() % 3;
        v[4] = 0; // keep sizes small
        v[6] = 0;
      }
    }
    for (int cls = 0; cls < 2; cls++) {
      try {
        MemoryByteStream a(v.data(), v.size());
        if (cls == 0) {
          IWPixmap p;
          p.decode_chunk(a);
          // The same bytes come again while the codec is open. Their failure is caught right here,
          // so that rendering is still tried after a refused later chunk.
          MemoryByteStream again(v.data(), v.size());
          try {
            p.decode_chunk(again);
          } catch (const GException &) {
          }
          if (p.get_width() && p.get_height()) {
            p.get_pixmap();
            // A reduced rendering of a single pixel exercises the partial reconstruction as well
            // as the full one above.
            p.get_pixmap(4, GRect(0, 0, 1, 1));
          }
        } else {
          IWBitmap b;
          b.decode_chunk(a);
          if (b.get_width() && b.get_height())
            b.get_bitmap();
        }
      } catch (const GException &) {
      }
    }
  }
}


} // namespace

// ---- decoding limits -------------------------------------------------------------------

namespace {

// A first chunk declaring w x h, its coded data all 0xFF: the coder's more
// probable decision again and again, for almost no bits each.
std::vector<unsigned char> declared_chunk(int w, int h, bool color, int slices, size_t data)
{
  // Sizes are written high byte first. The slice count is one byte, so callers stay within 255,
  // and the chroma byte of 0 means no delay and half-resolution chrominance.
  std::vector<unsigned char> v = {0,
                                  (unsigned char)slices,
                                  (unsigned char)(color ? 0x01 : 0x81),
                                  2,
                                  (unsigned char)(w >> 8),
                                  (unsigned char)w,
                                  (unsigned char)(h >> 8),
                                  (unsigned char)h,
                                  0};
  v.resize(v.size() + data, 0xFF);
  return v;
}

DecodeLimits no_limits()
{
  DecodeLimits l;
  // The largest 64-bit value serves as "no limit" for the pixels and for the work alike.
  l.max_pixels = l.max_wavelet_pixels = l.work_per_byte = UINT64_MAX;
  return l;
}

// The part of the message that does not depend on the image; the tests search for it inside the
// full text.
const char *const work_message =
    "units of work per byte plus 256 per block of 32 x 32 pixels (set LUMO_MAX_WORK to raise the "
    "limit)";

} // namespace

TEST(IWImageLimits, HugeDeclaredPlanesAreRefusedBeforeDecoding)
{
  // The last size is just past the default limit: 65535 * 2289 is 150009615 pixels, while one row
  // less would be 149944080.
  const struct {
    int w, h;
    bool color;
  } cases[] = {{65535, 65535, true}, {32768, 32768, true}, {16384, 16384, false},
               {65535, 2289, true}};
  for (const auto &c : cases) {
    const std::vector<unsigned char> v = declared_chunk(c.w, c.h, c.color, 1, 1024);
    const std::string expected = "Wavelet image of " + std::to_string(c.w) + " x " +
                                 std::to_string(c.h) +
                                 " pixels is over the limit of 150000000 pixels (set "
                                 "LUMO_MAX_WAVELET_PIXELS to raise it)";
    IWPixmap pm;
    MemoryByteStream a(v.data(), v.size());
    EXPECT_EQ(message_of([&] { pm.decode_chunk(a); }), expected);
    // The refusal leaves the object empty, as if no chunk had been given.
    EXPECT_EQ(pm.get_width(), 0);
    EXPECT_FALSE(pm.get_pixmap());
    // Color cases are left out for the bitmap, which has a message of its own for them.
    if (!c.color) {
      IWBitmap bm;
      MemoryByteStream b(v.data(), v.size());
      EXPECT_EQ(message_of([&] { bm.decode_chunk(b); }), expected);
      EXPECT_FALSE(bm.get_bitmap());
    }
  }
  // Just inside a lowered limit, and just over it.
  DecodeLimits l;
  // The limit is inclusive: 10 * 10 = 100 pixels pass and 11 * 10 = 110 do not.
  l.max_wavelet_pixels = 100;
  IWBitmap bm;
  bm.set_limits(l);
  std::unique_ptr<MemoryByteStream> in(chunk(declared_chunk(10, 10, false, 3, 16)));
  EXPECT_EQ(bm.decode_chunk(*in), 3);
  // Closing the codec allows a new first chunk on the same object. The second refusal shows that
  // the lowered limit outlives the close.
  bm.close_codec();
  std::unique_ptr<MemoryByteStream> over(chunk(declared_chunk(11, 10, false, 3, 16)));
  EXPECT_EQ(message_of([&] { bm.decode_chunk(*over); }),
            "Wavelet image of 11 x 10 pixels is over the limit of 100 pixels (set "
            "LUMO_MAX_WAVELET_PIXELS to raise it)");
}

TEST(IWImageLimits, HugePlaneWithLimitsRaisedDecodesAsWithoutLimits)
{
  // The 16384 x 16384 image of one slice: the pixel limit raised, the
  // default work budget lets it through, and it decodes as with no limit.
  const std::vector<unsigned char> v = declared_chunk(16384, 16384, true, 1, 64);
  DecodeLimits raised;
  raised.max_wavelet_pixels = UINT64_MAX;
  GP<GPixmap> out[2];
  // Only the pixel limit is lifted in the first set; its work budget keeps the default, and the
  // second set has neither.
  const DecodeLimits limits[2] = {raised, no_limits()};
  for (int k = 0; k < 2; k++) {
    IWPixmap pm;
    pm.set_limits(limits[k]);
    MemoryByteStream a(v.data(), v.size());
    EXPECT_EQ(pm.decode_chunk(a), 1);
    pm.close_codec();
    // At a reduction of 32 the whole plane is 16384 / 32 = 512 pixels on a side, so all of it is
    // compared without rendering it at full size.
    out[k] = pm.get_pixmap(32, GRect(0, 0, 512, 512));
  }
  ASSERT_TRUE(out[0] && out[1]);
  EXPECT_TRUE(same_pixmap(*out[0], *out[1]));
}

TEST(IWImageLimits, SlicesOverTheWorkBudgetFailWithItsMessage)
{
  // 255 slices over a 4096 x 4096 plane from 64 bytes.
  for (bool color : {true, false}) {
    // The plane has 128 * 128 = 16384 blocks. Its pixel count is under the default limit, so the
    // work budget is what has to stop it.
    const std::vector<unsigned char> v = declared_chunk(4096, 4096, color, 255, 64);
    IWPixmap pm;
    MemoryByteStream a(v.data(), v.size());
    const std::string m = message_of([&] { pm.decode_chunk(a); });
    // Searching backward from position 0 can match only at the start, so this checks the prefix of
    // the message.
    EXPECT_EQ(m.rfind("Wavelet image: ", 0), 0u) << m;
    EXPECT_NE(m.find(work_message), std::string::npos) << m;
    // Callers of the C interface are told the field of its options.
    IWPixmap named;
    DecodeLimits as_options;
    // The same failure must then name the option field instead of the environment variable.
    as_options.named_as_options = true;
    named.set_limits(as_options);
    MemoryByteStream n(v.data(), v.size());
    EXPECT_NE(message_of([&] { named.decode_chunk(n); })
                  .find("(set work_per_byte in the decode options to raise the limit)"),
              std::string::npos);
    // LUMO_MAX_WORK=0: every slice walks the whole plane, for next to no data.
    IWPixmap unbounded;
    unbounded.set_limits(no_limits());
    MemoryByteStream b(v.data(), v.size());
    // All 255 slices run, which shows that the refusals above came from the budget and not from
    // the data.
    EXPECT_EQ(unbounded.decode_chunk(b), 255);
    // Nor without a byte of data (the coder then runs out of data, but the
    // work limit does not speak first): no limit is no limit.
    const std::vector<unsigned char> empty = declared_chunk(4096, 4096, color, 255, 0);
    IWPixmap unbounded_empty;
    unbounded_empty.set_limits(no_limits());
    MemoryByteStream c(empty.data(), empty.size());
    // Whether this decoding throws is left open; only a message that names the work limit would be
    // wrong.
    EXPECT_EQ(message_of([&] { unbounded_empty.decode_chunk(c); }).find("LUMO_MAX_WORK"),
              std::string::npos);
  }
}

TEST(IWImageLimits, CheapestRealStreamsStayFarInsideTheBudget)
{
  // A blank picture coded to its very last slice with full chroma costs more
  // work per byte than any other content; it decodes with a sixteenth of
  // the default budget per byte and no allowance to speak of.
  GP<GPixmap> white = new GPixmap(512, 512);
  for (int y = 0; y < 512; y++)
    for (int x = 0; x < 512; x++)
      (*white)[y][x] = GColor{255, 255, 255};
  IWPixmap enc(*white, 0, IWPixmap::CHROMA_FULL);
  IWEncoderParms parms[3];
  // The limits are totals, so the chunks hold 1 slice, then 99, then what remains up to the end of
  // the schedule at 200, well before the limit of 355.
  parms[0].max_slices = 1;
  parms[1].max_slices = 100;
  parms[2].max_slices = 255 + 100;
  MemoryByteStream file;
  {
    IFFByteStream iff(file);
    enc.encode_iff(iff, 3, parms);
  }
  DecodeLimits tight;
  // Only the work per byte is lowered; the pixel limits keep their defaults.
  tight.work_per_byte = DecodeLimits().work_per_byte / 16;
  GP<GPixmap> out[2];
  const DecodeLimits limits[2] = {tight, no_limits()};
  for (int k = 0; k < 2; k++) {
    IWPixmap pm;
    pm.set_limits(limits[k]);
    // Both rounds read the same file, so it is rewound before each one.
    file.seek(0);
    IFFByteStream iff(file);
    pm.decode_iff(iff);
    out[k] = pm.get_pixmap();
  }
  ASSERT_TRUE(out[0] && out[1]);
  // Equal pictures show that the tight budget let every slice through and did not just end the
  // decoding early.
  EXPECT_TRUE(same_pixmap(*out[0], *out[1]));
}

TEST(IWImageLimits, TinyImagesCodedToManySlicesDecode)
{
  // A few pixels coded to 255 slices from next to no bytes: every slice
  // still visits the image's block in each plane, and that must not count
  // as work bought by the data (the encoder writes such images).
  for (int w : {1, 4, 33, 100}) {
    for (bool color : {true, false}) {
      // With no data at all, only the allowance per block can pay for the slices, as the part of
      // the budget that grows with the bytes has next to nothing to grow from.
      for (int data : {0, 2}) {
        const std::vector<unsigned char> v = declared_chunk(w, 3, color, 255, data);
        IWPixmap pm;
        MemoryByteStream a(v.data(), v.size());
        EXPECT_EQ(message_of([&] { pm.decode_chunk(a); }), "(no exception)")
            << w << " columns, color " << color << ", " << data << " bytes";
      }
    }
  }
}
