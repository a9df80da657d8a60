// Page records, page decoding (description, listing, memory, classes) and
// the rendering of a page's layers by subsampling and by scaling.
#include "page/LumoImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "image/GScaler.h"
#include "io/IFFByteStream.h"
#include "codec/IWImage.h"
#include "codec/JB2Image.h"
#include "lumo/lumo.h"

namespace {

// ---- Fixture builders

std::string bytes_of(MemoryByteStream &mem)
{
  // The read goes by absolute offset 0, so it makes no difference that the writers leave the
  // stream positioned at its end.
  std::string s(mem.size(), '\0');
  if (!s.empty())
    mem.read_at(&s[0], s.size(), 0);
  return s;
}

// The body is raw bytes and may hold zeros, so it is carried as a string with its own length and
// handed on as data() and size(), not as a C string.
struct Chunk {
  std::string id;
  std::string body;
};

// Writes the chunks in the order given and checks nothing about them, so callers can build
// duplicate, misplaced, empty or unknown chunks as easily as a well-formed page.
std::string iff_file(const char *form, const std::vector<Chunk> &chunks)
{
  MemoryByteStream mem;
  {
    // The writer lives in an inner block so that it is closed and destroyed before the bytes are
    // collected. Reading them earlier could miss whatever it still had to write.
    IFFByteStream iff(mem);
    // The form gets the extra argument 1 and the inner chunks do not. The file then starts with
    // four bytes of magic and the 12-byte form header, 16 bytes in all, which is the offset the
    // damage tests count from.
    iff.put_chunk(form, 1);
    for (const Chunk &c : chunks) {
      iff.put_chunk(c.id.c_str());
      iff.writall(c.body.data(), c.body.size());
      iff.close_chunk();
    }
    iff.close_chunk();
  }
  return bytes_of(mem);
}

// The defaults describe a record that the reader accepts unchanged: version 21 is the last one
// before the refusal at 22, and 300 dpi and gamma 2.2 are also the values it falls back to.
std::string info_body(int w, int h, int dpi = 300, double gamma = 2.2, int version = 21)
{
  LumoInfo info;
  info.width = w;
  info.height = h;
  info.dpi = dpi;
  info.gamma = gamma;
  info.version = version;
  MemoryByteStream mem;
  info.encode(mem);
  return bytes_of(mem);
}

std::string jb2_body(JB2Image &jimg)
{
  MemoryByteStream mem;
  jimg.encode(mem);
  return bytes_of(mem);
}

// Chunk bodies of an IW44 image coded with the given cumulative slice counts.
std::vector<std::string> iw44_bodies(const GPixmap &pm, int mode, const std::vector<int> &slices)
{
  IWPixmap iw(pm, 0, mode);
  std::vector<std::string> bodies;
  // One encoder produces all the chunks, so each continues the one before and carries the next
  // serial number. The counts are running totals: {20, 30, 40, 50} gives a first chunk of 20
  // slices and three more that add 10 each. A chunk makes sense only after its predecessors.
  for (int s : slices) {
    IWEncoderParms parms;
    parms.max_slices = s;
    MemoryByteStream mem;
    iw.encode_chunk(mem, parms);
    bodies.push_back(bytes_of(mem));
  }
  iw.close_codec();
  return bodies;
}

// A whole layer in a single chunk. Tests that look only at sizes or error messages pass a small
// slice count to save coding time.
std::string iw44_body(const GPixmap &pm, int slices = 100)
{
  return iw44_bodies(pm, IWPixmap::CHROMA_NORMAL, {slices})[0];
}

// The stream is local and the file is often a temporary, so a page may not depend on either once
// decode returns. The tests render long after both are gone. Passing no notify also selects the
// decoding that puts layers on threads of their own.
void decode(LumoImage &page, const std::string &file, LumoInterface *notify = 0)
{
  StaticByteStream bs(file.data(), file.size());
  page.decode(bs, notify);
}

// Turns a failure into a string that can be compared. A call that does not throw gives a text
// matching no expected message, and an exception of another type passes through and fails the
// test.
std::string message_of(const std::function<void()> &f)
{
  try {
    f();
  } catch (const GException &ex) {
    return ex.get_message();
  }
  return "(no exception)";
}

// A smooth color picture with a little noise, so that every path shows.
GP<GPixmap> picture(int w, int h, unsigned seed)
{
  // The seed makes a picture repeatable within a build, but the standard does not fix the output
  // of uniform_int_distribution across libraries. Expectations are therefore computed from the
  // same picture and not stored as constants.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  // GPixmap takes rows first, while this helper takes the width first.
  GP<GPixmap> pm = new GPixmap(h, w);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      GColor &p = (*pm)[y][x];
      // The product is formed before the division because x / w alone is 0 for every x below w.
      // Red climbs from 40 to just under 220 from left to right, green falls from 220 to just over
      // 70 as y grows, and the clamp keeps the cast to a byte from wrapping.
      p.r = (unsigned char)std::clamp(40 + 180 * x / w + noise(rng), 0, 255);
      p.g = (unsigned char)std::clamp(220 - 150 * y / h + noise(rng), 0, 255);
      p.b = (unsigned char)std::clamp(90 + 80 * ((x + y) % 37) / 37 + noise(rng), 0, 255);
    }
  return pm;
}

// A mask of rectangles and a few repeated glyph-like shapes.
GP<JB2Image> mask_image(int w, int h, unsigned seed)
{
  std::mt19937 rng(seed);
  GP<JB2Image> jimg = new JB2Image;
  jimg->set_size(w, h);
  for (int s = 0; s < 6; s++) {
    // Widths run from 3 to 27 and heights from 3 to 32.
    const int sw = 3 + (int)(rng() % 25), sh = 3 + (int)(rng() % 30);
    GP<GBitmap> bm = new GBitmap(sh, sw);
    // Row 0 is solid ink, so no shape is ever blank. In the other rows every fifth pixel is left
    // open, shifted by two from row to row, which gives reduced bitmaps many different ink counts
    // per cell.
    for (int y = 0; y < sh; y++)
      for (int x = 0; x < sw; x++)
        (*bm)[y][x] = (x + 2 * y) % 5 != 0 || y == 0;
    JB2Shape shape;
    shape.parent = -1;
    shape.bitmap = bm;
    jimg->append_shape(shape);
  }
  // Sixty placements share six shapes, so shapes repeat. The corner stays 10 pixels clear of the
  // right and top edges but a shape may be larger: on a 600 wide page one placed at 589 and 27
  // wide reaches 616, so clipping is exercised. Width and height must both exceed 10.
  for (int b = 0; b < 60; b++) {
    JB2Blit blit;
    blit.left = (unsigned short)(rng() % (w - 10));
    blit.bottom = (unsigned short)(rng() % (h - 10));
    blit.shape_index = (int)(rng() % 6);
    jimg->append_blit(blit);
  }
  return jimg;
}

// Compares row by row, three bytes to a pixel, so that only pixels count and not how rows are laid
// out in memory.
bool same(const GPixmap &a, const GPixmap &b)
{
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return false;
  for (unsigned y = 0; y < a.rows(); y++)
    if (memcmp(a[y], b[y], 3 * a.columns()))
      return false;
  return true;
}

// The number of gray levels must match too, since the same sample means a different darkness under
// another maximum: 9 is full ink among 10 levels but nearly white among 256. The border is not
// compared, so bitmaps made with different alignments can still be equal.
bool same(const GBitmap &a, const GBitmap &b)
{
  if (a.rows() != b.rows() || a.columns() != b.columns() || a.gray_count() != b.gray_count())
    return false;
  for (unsigned y = 0; y < a.rows(); y++)
    if (memcmp(a[y], b[y], a.columns()))
      return false;
  return true;
}

// A 600 x 900 compound page: background at reduction 3, foreground at 12.
struct CompoundPage {
  GP<GPixmap> bg;
  // The pictures as they were before coding. IW44 loses detail, so tests take their expected
  // colors from the decoded page's own layers, while the mask in jimg serves directly as the
  // reference for stencils.
  GP<GPixmap> fg;
  GP<JB2Image> jimg = mask_image(600, 900, 3);
  std::string file;
  LumoImage page;

  // Layer sizes are rounded up, as the decoder expects: reduction 3 gives 200 x 300 and reduction
  // 12 gives 50 x 75. The finished bytes stay in file so that other tests can damage copies of
  // them.
  explicit CompoundPage(int bgred = 3, int fgred = 12)
  {
    bg = picture((600 + bgred - 1) / bgred, (900 + bgred - 1) / bgred, 1);
    fg = picture((600 + fgred - 1) / fgred, (900 + fgred - 1) / fgred, 2);
    file = iff_file("FORM:LUMO", {{"INFO", info_body(600, 900)},
                                  {"Sjbz", jb2_body(*jimg)},
                                  {"BG44", iw44_body(*bg)},
                                  {"FG44", iw44_body(*fg)}});
    decode(page, file);
  }
};

} // namespace

// ---- Page information

struct InfoCase {
  const char *name;
  std::vector<unsigned char> bytes;
  int version, dpi;
  double gamma;
  int flags;
  // Null when decoding must succeed. When it is set, the numeric fields of the case are not looked
  // at.
  const char *error;
};

TEST(LumoInfo, DecodeLayoutAndFallbacks)
{
  // Bytes 0 to 3 hold width and height with the high byte first; the version and the dpi follow
  // with the low byte first, then gamma in tenths, then flags. A high byte of 0xff in version or
  // dpi counts as absent. Values out of range are replaced and not refused: dpi is kept from 25 to
  // 6000 (0x1770) and otherwise becomes 300, and gamma 0.4 is kept while 0.3 and 5.0 become 2.2.
  const InfoCase cases[] = {
      {"five bytes", {0x01, 0x00, 0x00, 0x80, 0x14}, 20, 300, 2.2, 0, 0},
      {"version byte alone", {1, 0, 1, 0, 0x15, 0xff, 0x2c, 0x01, 22, 0}, 21, 300, 2.2, 0, 0},
      {"dpi absent", {1, 0, 1, 0, 0x14, 0x00, 0x58, 0xff, 22, 0}, 20, 300, 2.2, 0, 0},
      {"600 dpi", {1, 0, 1, 0, 0x14, 0x00, 0x58, 0x02, 22, 7}, 20, 600, 2.2, 7, 0},
      {"24 dpi", {1, 0, 1, 0, 0x14, 0x00, 24, 0, 22, 0}, 20, 300, 2.2, 0, 0},
      {"25 dpi", {1, 0, 1, 0, 0x14, 0x00, 25, 0, 22, 0}, 20, 25, 2.2, 0, 0},
      {"6000 dpi", {1, 0, 1, 0, 0x14, 0x00, 0x70, 0x17, 22, 0}, 20, 6000, 2.2, 0, 0},
      {"6001 dpi", {1, 0, 1, 0, 0x14, 0x00, 0x71, 0x17, 22, 0}, 20, 300, 2.2, 0, 0},
      {"gamma 1.0", {1, 0, 1, 0, 0x14, 0x00, 0x2c, 0x01, 10, 0}, 20, 300, 1.0, 0, 0},
      {"gamma 0.3", {1, 0, 1, 0, 0x14, 0x00, 0x2c, 0x01, 3, 0}, 20, 300, 2.2, 0, 0},
      {"gamma 0.4", {1, 0, 1, 0, 0x14, 0x00, 0x2c, 0x01, 4, 0}, 20, 300, 0.4, 0, 0},
      {"gamma 5.0", {1, 0, 1, 0, 0x14, 0x00, 0x2c, 0x01, 50, 0}, 20, 300, 2.2, 0, 0},
      {"gamma 0", {1, 0, 1, 0, 0x14, 0x00, 0x2c, 0x01, 0, 0}, 20, 300, 2.2, 0, 0},
      {"nine bytes", {1, 0, 1, 0, 0x14, 0x00, 0x2c, 0x01, 18}, 20, 300, 1.8, 0, 0},
      {"beyond ten ignored", {1, 0, 1, 0, 0x15, 0x00, 0x2c, 0x01, 22, 1, 9, 9}, 21, 300, 2.2, 1, 0},
      {"version 22", {1, 0, 1, 0, 0x16, 0x00}, 0, 0, 0, 0,
       "Lumo Decoder: Cannot decode Lumo files with version >= 22"},
      {"four bytes", {1, 0, 1, 0}, 0, 0, 0, 0, "Lumo Decoder: Corrupted file (truncated INFO chunk)"},
      {"zero width", {0, 0, 1, 0, 0x14}, 0, 0, 0, 0,
       "Lumo Decoder: Corrupted file (image size is zero)"},
      {"zero height", {1, 0, 0, 0, 0x14}, 0, 0, 0, 0,
       "Lumo Decoder: Corrupted file (image size is zero)"},
  };
  for (const InfoCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that a field the decoder leaves alone cannot pass with a
    // value from the case before.
    LumoInfo info;
    StaticByteStream bs(c.bytes.data(), c.bytes.size());
    if (c.error) {
      EXPECT_EQ(message_of([&] { info.decode(bs); }), c.error);
      continue;
    }
    info.decode(bs);
    EXPECT_EQ(info.width, 256);
    // Only the five-byte case differs: its height bytes 0x00 0x80 make 128, while the others have
    // 0x01 0x00, which is 256.
    EXPECT_EQ(info.height, c.bytes[3] == 0x80 ? 128 : 256);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.dpi, c.dpi);
    EXPECT_DOUBLE_EQ(info.gamma, c.gamma);
    EXPECT_EQ(info.flags, c.flags);
  }
}

TEST(LumoInfo, EncodeWritesTenBytesThatDecodeBack)
{
  LumoInfo info;
  info.width = 2550;
  info.height = 3300;
  // Both bytes of this version differ from zero and from each other, so the written bytes show
  // that neither is dropped and in which order they go.
  info.version = 0x0115;
  info.dpi = 600;
  info.gamma = 2.2;
  info.flags = 0x5a;
  MemoryByteStream mem;
  info.encode(mem);
  const std::string b = bytes_of(mem);
  // 2550 is 0x09f6 and 3300 is 0x0ce4, both high byte first. Version 0x0115 is written as 15 01
  // and 600 dpi (0x0258) as 58 02, both low byte first. Gamma 2.2 becomes 22, which is 0x16.
  ASSERT_EQ(b, std::string("\x09\xf6\x0c\xe4\x15\x01\x58\x02\x16\x5a", 10));
  // Version 0x115 is refused by the reader; with 21 everything comes back.
  info.version = 21;
  MemoryByteStream mem2;
  info.encode(mem2);
  // Encoding leaves the position after the tenth byte, and decode reads on from the current
  // position, so without the rewind it would find a truncated record.
  mem2.seek(0);
  LumoInfo back;
  back.decode(mem2);
  EXPECT_EQ(back.width, 2550);
  EXPECT_EQ(back.height, 3300);
  EXPECT_EQ(back.version, 21);
  EXPECT_EQ(back.dpi, 600);
  EXPECT_DOUBLE_EQ(back.gamma, 2.2);
  EXPECT_EQ(back.flags, 0x5a);
  EXPECT_EQ(back.get_memory_usage(), 36u);
}

TEST(LumoAnno, AppendsChunksAndCutsPiecesAtZero)
{
  LumoAnno anno;
  StaticByteStream first("(background #ffffff)");
  anno.decode(first);
  // The explicit length 7 is needed because a C string would end at the leading zero. Of the 607
  // bytes the first 512 are all letters; the second piece is 88 letters, the zero and the hidden
  // word, and only its letters are kept.
  std::string second = std::string(600, 'a') + std::string("\0hidden", 7);
  StaticByteStream bs2(second.data(), second.size());
  anno.decode(bs2);
  // The 512-byte pieces are "aaa...a" and "aaa...a\0hidden".
  EXPECT_EQ(std::string((const char *)anno.text), "(background #ffffff)" + std::string(600, 'a'));
  // The text is 20 + 600 characters, and the record itself counts for 16 more.
  EXPECT_EQ(anno.get_memory_usage(), 620u + 16u);
  MemoryByteStream out;
  anno.encode(out);
  EXPECT_EQ(bytes_of(out), std::string((const char *)anno.text));
}

// ---- Description, listing and summary

TEST(LumoImage, AlignColumns)
{
  // Each column is as wide as its widest cell plus two blanks: the first column holds "a" and
  // "abcd", so "a" is followed by five blanks and "abcd" by two. The last cell of a line gets no
  // padding.
  EXPECT_EQ(std::string(LumoImage::align_columns("a\tb\tc\nabcd\te\n")), "a     b  c\nabcd  e\n");
  // Lines without tabs, the empty one included, come through untouched.
  EXPECT_EQ(std::string(LumoImage::align_columns("plain\n\nlines\n")), "plain\n\nlines\n");
  EXPECT_EQ(std::string(LumoImage::align_columns(" 0.0 Kb\t'INFO'\tPage information.\n"
                                                 " 12.5 Kb\t'Sjbz'\tJB2\n")),
            " 0.0 Kb   'INFO'  Page information.\n 12.5 Kb  'Sjbz'  JB2\n");
}

TEST(LumoImage, SummaryCountsTheBytesRead)
{
  // The fixed parts add up to 42 bytes, so a filler body of total - 42 brings the file to the
  // exact size. Both totals are even, which leaves every chunk without a pad byte.
  for (int total : {40960, 100}) {
    // magic 4, FORM header 12, INFO 18, padding chunk header 8.
    std::string file = iff_file("FORM:LUMO", {{"INFO", info_body(2550, 3300)},
                                              {"PADD", std::string(total - 42, 'x')}});
    ASSERT_EQ((int)file.size(), total);
    LumoImage page;
    decode(page, file);
    EXPECT_EQ(page.get_filesize(), total);
    // 40960 bytes are exactly 40.0 Kb. For 100 bytes the summary gives the dimensions alone.
    EXPECT_EQ(std::string(page.summary()), total > 100 ? "2550x3300 in 40.0 Kb" : "2550x3300");
  }
  LumoImage empty;
  EXPECT_EQ(std::string(empty.summary()), "Empty");
}

// Each file has a single defect and must give exactly the message of the check that catches it.
// The duplicate cases also show that a kind which is merely listed, such as BG2k or Smmr, is
// refused once a decoded layer already holds its place.
TEST(LumoImage, DecodeFailures)
{
  JB2Image tiny;
  tiny.set_size(600, 900);
  const std::string info = info_body(600, 900), sjbz = jb2_body(tiny);
  // 200 x 300 and 50 x 75 are reductions 3 and 12 of the 600 x 900 page, so both layers are
  // accepted by themselves and only the second chunk of its kind can fail.
  const std::string bg = iw44_body(*picture(200, 300, 4), 20), fg = iw44_body(*picture(50, 75, 5), 20);
  // Some numbers behind the cases: the BG44 body starts with serial number 1 where the first chunk
  // must bear 0. A background of 47 x 70 is the page at reduction 13, one step beyond the accepted
  // 12. The file cut at 40 bytes has 34 bytes of magic, form header and INFO, and then 6 of the 8
  // bytes of the next chunk header.
  struct Case {
    const char *name;
    std::string file;
    const char *error;
  } cases[] = {
      {"only the magic", "QZ&X", "EOF"},
      {"not a page", iff_file("FORM:BOOK", {{"INFO", info}}),
       "Lumora decoder: a LUMO or IW44 image was expected"},
      {"leaf first", std::string("QZ&XINFO\0\0\0\x02xy", 14),
       "Lumora decoder: a LUMO or IW44 image was expected"},
      {"INFO not first", iff_file("FORM:LUMO", {{"ANTa", "x"}, {"INFO", info}}),
       "LumoDecoder:: Corrupted file (Does not start with INFO chunk)"},
      {"empty form", iff_file("FORM:LUMO", {}), "Lumo Decoder: Corrupted data (Missing INFO chunk)"},
      {"empty first chunk", iff_file("FORM:LUMO", {{"ANTa", ""}, {"INFO", info}}),
       "LumoDecoder:: Corrupted file (Does not start with INFO chunk)"},
      {"two INFO", iff_file("FORM:LUMO", {{"INFO", info}, {"INFO", info}}),
       "Lumo Decoder: Corrupted file (Duplicate INFO chunk)"},
      {"two Sjbz", iff_file("FORM:LUMO", {{"INFO", info}, {"Sjbz", sjbz}, {"Sjbz", sjbz}}),
       "Lumo Decoder: Corrupted data (Duplicate FGxx chunk)"},
      {"Smmr after Sjbz", iff_file("FORM:LUMO", {{"INFO", info}, {"Sjbz", sjbz}, {"Smmr", "x"}}),
       "Lumo Decoder: Corrupted data (Duplicate FGxx chunk)"},
      {"two FG44", iff_file("FORM:LUMO", {{"INFO", info}, {"FG44", fg}, {"FG44", fg}}),
       "Lumo Decoder: Corrupted data (Duplicate foreground layer)"},
      {"FG2k after FG44", iff_file("FORM:LUMO", {{"INFO", info}, {"FG44", fg}, {"FG2k", "x"}}),
       "Lumo Decoder: Corrupted data (Duplicate foreground layer)"},
      {"FGjp after FG44", iff_file("FORM:LUMO", {{"INFO", info}, {"FG44", fg}, {"FGjp", "x"}}),
       "Lumo Decoder: Corrupted data (Duplicate foreground layer)"},
      {"BG2k after BG44", iff_file("FORM:LUMO", {{"INFO", info}, {"BG44", bg}, {"BG2k", "x"}}),
       "Lumo Decoder: Corrupted data (Duplicate background layer)"},
      {"BGjp after BG44", iff_file("FORM:LUMO", {{"INFO", info}, {"BG44", bg}, {"BGjp", "x"}}),
       "Lumo Decoder: Corrupted data (Duplicate background layer)"},
      {"truncated INFO", iff_file("FORM:LUMO", {{"INFO", "abcd"}}),
       "Lumo Decoder: Corrupted file (truncated INFO chunk)"},
      {"BG44 out of sequence", iff_file("FORM:LUMO", {{"INFO", info}, {"BG44", "\x01\x05"}}),
       "(IWPixmap::decode_chunk) Chunk does not bear expected serial number"},
      {"empty IW44 form", iff_file("FORM:PM44", {{"ANTa", "x"}}),
       "Lumo Decoder: Corrupted data (Missing IW44 data chunks)"},
      {"background too coarse for the page",
       iff_file("FORM:LUMO", {{"INFO", info}, {"BG44", iw44_body(*picture(47, 70, 4), 10)}}),
       "Lumo Decoder: Corrupted data (background layer of 47x70 does not fit the page of 600x900)"},
      {"foreground larger than the page",
       iff_file("FORM:LUMO", {{"INFO", info}, {"FG44", iw44_body(*picture(601, 900, 5), 1)}}),
       "Lumo Decoder: Corrupted data (foreground layer of 601x900 does not fit the page of 600x900)"},
      {"cut inside a chunk header", iff_file("FORM:LUMO", {{"INFO", info}, {"Sjbz", sjbz}}).substr(0, 40),
       "EOF"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LumoImage page;
    EXPECT_EQ(message_of([&] { decode(page, c.file); }), c.error);
  }
}

namespace {

// Copies each text as it arrives, so the record does not depend on the pointers after the callback
// returns. Handing a recorder to decode also makes it work chunk after chunk, which the comparison
// of both ways of decoding relies on.
struct Recorder : LumoInterface {
  std::vector<std::string> chunks;
  int infos = 0, layers = 0;
  void chunk_decoded(const char *id, const char *line) override
  {
    chunks.push_back(std::string(id) + "|" + line);
  }
  void info_decoded() override { infos++; }
  void layer_updated() override { layers++; }
};

} // namespace

TEST(LumoImage, DescriptionListingAndNotifications)
{
  GP<GPixmap> bg = picture(200, 300, 6);
  GP<JB2Image> jimg = mask_image(600, 900, 7);
  std::vector<std::string> bgs = iw44_bodies(*bg, IWPixmap::CHROMA_NORMAL, {20, 30, 40, 50});
  std::vector<Chunk> chunks = {{"INFO", info_body(600, 900)}, {"ANTa", "(note)"},
                               {"Sjbz", jb2_body(*jimg)},     {"BG44", bgs[0]},
                               {"FG44", iw44_body(*picture(50, 75, 8), 30)}};
  // The remaining background parts come after the foreground, so the page has to continue a layer
  // it left earlier. They must stay in order, as each bears the next serial number.
  for (int i = 1; i < 4; i++)
    chunks.push_back({"BG44", bgs[i]});
  chunks.push_back({"XYZW", "junk"});
  const std::string file = iff_file("FORM:LUMO", chunks);
  LumoImage page;
  Recorder rec;
  decode(page, file, &rec);
  EXPECT_EQ(std::string(page.get_mimetype()), "image/lumo");
  EXPECT_EQ(rec.infos, 1);
  // One call for the mask, one for the foreground and one for each of the four background parts.
  // INFO, the annotation and the unknown chunk do not count as layers.
  EXPECT_EQ(rec.layers, 6);
  // Stops here on a wrong count, since the loop below indexes nine entries.
  ASSERT_EQ(rec.chunks.size(), 9u);
  // Formats a size as the description does. The sizes listed are those of the chunk bodies,
  // without the 8 header bytes.
  auto kb = [](size_t n) {
    char s[32];
    snprintf(s, sizeof s, "%0.1f", n / 1024.0);
    return std::string(s);
  };
  const std::string lines[] = {
      " 0.0 Kb\t'INFO'\tPage information.\n",
      " 0.0 Kb\t'ANTa'\tPage annotation.\n",
      " " + kb(chunks[2].body.size()) + " Kb\t'Sjbz'\tJB2 foreground mask (600x900)\n",
      " " + kb(bgs[0].size()) + " Kb\t'BG44'\tIW44 background (200x300)\n",
      " " + kb(chunks[4].body.size()) + " Kb\t'FG44'\tIW44 foreground colors (50x75)\n",
      " " + kb(bgs[1].size()) + " Kb\t'BG44'\tIW44 background (part 2).\n",
      " " + kb(bgs[2].size()) + " Kb\t'BG44'\tIW44 background (part 3).\n",
      " " + kb(bgs[3].size()) + " Kb\t'BG44'\tIW44 background (part 4).\n",
      " 0.0 Kb\t'XYZW'\tUnknown chunk (Ignored).\n",
  };
  std::string body;
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ(rec.chunks[i], chunks[i].id + "|" + lines[i]);
    body += lines[i];
  }
  char ratio[80];
  // The ratio compares three bytes for each page pixel, 1620000 for this page, with the size of
  // the whole file.
  snprintf(ratio, sizeof ratio, "\nCompression ratio: %0.f (%0.1f Kb)\n",
           3.0 * 600 * 900 / file.size(), file.size() / 1024.0);
  EXPECT_EQ(std::string(page.get_description()),
            "LUMO Image (600x900) version 21:\n\n" + body + ratio);
  EXPECT_EQ(page.get_filesize(), (int)file.size());
  const std::string listing = (const char *)page.chunk_listing();
  // The listing is the description with its columns aligned, so the tabs must be gone and two
  // blanks stand between the cells.
  EXPECT_NE(listing.find("\n 0.0 Kb  'INFO'  Page information.\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find('\t'), std::string::npos);
  EXPECT_EQ(std::string((const char *)page.get_anno()->text), "(note)");
  // The codec is closed after the page: a further chunk would start anew.
  EXPECT_EQ(page.get_background()->get_serial(), 0);
  EXPECT_TRUE(page.is_legal_compound());
  EXPECT_FALSE(page.is_legal_photo());
  EXPECT_FALSE(page.is_legal_bilevel());
}

// Layers of kinds this decoder does not render are listed and fill nothing,
// so one of each kind on a page clashes with none of the others.
TEST(LumoImage, LayersThatAreOnlyListed)
{
  const struct {
    const char *id, *text;
  } kinds[] = {
      {"BG2k", "JPEG2000 background (Not yet implemented)."},
      {"FG2k", "JPEG2000 foreground colors (Not yet implemented)."},
      {"Smmr", "G4/MMR foreground mask (Tentative - Unsupported)."},
      {"BGjp", "JPEG background (Tentative - Unsupported)."},
      {"FGjp", "JPEG foreground colors (Tentative - Unsupported)."},
  };
  std::vector<Chunk> chunks = {{"INFO", info_body(600, 900)}};
  std::string body = " 0.0 Kb\t'INFO'\tPage information.\n";
  for (const auto &k : kinds) {
    // 1536 bytes are 1.5 Kb. The content is plain filler, which passes because these kinds are not
    // parsed.
    chunks.push_back({k.id, std::string(1536, 'x')});
    body += std::string(" 1.5 Kb\t'") + k.id + "'\t" + k.text + "\n";
  }
  LumoImage page;
  decode(page, iff_file("FORM:LUMO", chunks));
  const std::string d = (const char *)page.get_description();
  // The closing ratio depends on the file size, so only the text before it is compared.
  EXPECT_EQ(d.substr(0, d.find("\nCompression ratio: ")),
            "LUMO Image (600x900) version 21:\n\n" + body);
  EXPECT_FALSE(page.get_background());
  EXPECT_FALSE(page.get_foreground());
  EXPECT_FALSE(page.get_mask());
}

// Small chunks by the hundred thousand (3 MB of file) decode in linear
// time; a failure still leaves the texts read so far on the page.
TEST(LumoImage, PagesOfManySmallChunks)
{
  // Each small chunk takes 10 bytes in the file: an 8-byte header and 2 bytes of body, the
  // one-letter body being padded to an even length. Even positions are annotations and odd ones
  // are unknown chunks, half of each.
  const int n = 300000;
  std::vector<Chunk> chunks = {{"INFO", info_body(600, 900)}};
  for (int i = 0; i < n; i++)
    chunks.push_back(i % 2 ? Chunk{"XXXX", "y"} : Chunk{"ANTa", "ab"});
  const std::string file = iff_file("FORM:LUMO", chunks);
  LumoImage page;
  const auto start = std::chrono::steady_clock::now();
  decode(page, file);
  const std::string listing = (const char *)page.chunk_listing();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 20.0); // quadratic appends took minutes
  std::string ants;
  for (int i = 0; i < n / 2; i++)
    ants += "ab";
  EXPECT_EQ(std::string((const char *)page.get_anno()->text), ants);
  const std::string d = (const char *)page.get_description();
  // One line for each small chunk and one for INFO. The other four newlines are the heading with
  // the blank line after it, and the blank line before the ratio with the ratio line itself.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), n + 1 + 4);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\t'), 0);
  EXPECT_NE(listing.find("\n 0.0 Kb  'XXXX'  Unknown chunk (Ignored).\n 0.0 Kb  'ANTa'  Page "
                         "annotation.\n"),
            std::string::npos);
  // Cut inside the sixth chunk after INFO: five chunks are kept.
  const std::string cut = file.substr(0, 4 + 12 + 18 + 5 * 10 + 6);
  // The cut leaves 6 of the 8 header bytes of the sixth chunk. The same page is decoded into
  // again, so the checks below also show that nothing of the first decoding remains.
  EXPECT_NE(message_of([&] { decode(page, cut); }), "(no exception)");
  EXPECT_EQ(std::string((const char *)page.get_anno()->text), "ababab");
  // A failed decoding leaves only the chunk lines. The heading and the compression ratio, which a
  // finished page has, are absent.
  EXPECT_EQ(std::string((const char *)page.get_description()),
            " 0.0 Kb\t'INFO'\tPage information.\n"
            " 0.0 Kb\t'ANTa'\tPage annotation.\n 0.0 Kb\t'XXXX'\tUnknown chunk (Ignored).\n"
            " 0.0 Kb\t'ANTa'\tPage annotation.\n 0.0 Kb\t'XXXX'\tUnknown chunk (Ignored).\n"
            " 0.0 Kb\t'ANTa'\tPage annotation.\n");
}

// An empty chunk is one more chunk: the layers after it are still read.
TEST(LumoImage, EmptyChunksAreSkipped)
{
  CompoundPage c;
  std::vector<Chunk> chunks = {{"INFO", info_body(600, 900)},
                               {"Sjbz", jb2_body(*c.jimg)},
                               {"ZERO", ""},
                               {"ANTa", ""},
                               {"BG44", iw44_body(*c.bg)},
                               {"FG44", iw44_body(*c.fg)}};
  LumoImage page;
  decode(page, iff_file("FORM:LUMO", chunks));
  EXPECT_TRUE(page.is_legal_compound());
  const std::string d = (const char *)page.get_description();
  EXPECT_NE(d.find(" 0.0 Kb\t'ZERO'\tUnknown chunk (Ignored).\n 0.0 Kb\t'ANTa'\tPage "
                   "annotation.\n"),
            std::string::npos)
      << d;
  const GRect all(0, 0, 200, 300);
  GP<GPixmap> pm = page.get_pixmap(all, all), ref = c.page.get_pixmap(all, all);
  ASSERT_TRUE(pm && ref);
  EXPECT_TRUE(same(*pm, *ref));
  // The same inside a stand-alone wavelet image.
  std::vector<std::string> parts = iw44_bodies(*c.bg, IWPixmap::CHROMA_NORMAL, {40, 80});
  LumoImage iw;
  decode(iw, iff_file("FORM:PM44", {{"PM44", parts[0]}, {"ZERO", ""}, {"PM44", parts[1]}}));
  // Two data chunks were taken in, and the empty chunk between them did not advance the count.
  // Here the serial number remains after decoding, unlike on a FORM:LUMO page, where it is back at
  // 0.
  EXPECT_EQ(iw.get_background()->get_serial(), 2);
}

TEST(LumoImage, StandAloneWaveletImages)
{
  GP<GPixmap> pm = picture(64, 48, 9);
  for (int gray = 0; gray < 2; gray++) {
    SCOPED_TRACE(gray ? "BM44" : "PM44");
    std::vector<std::string> bodies =
        iw44_bodies(*pm, gray ? IWPixmap::CHROMA_NONE : IWPixmap::CHROMA_NORMAL, {30, 60});
    const char *id = gray ? "BM44" : "PM44";
    // INFO has no meaning inside a wavelet form: it comes last, with a body far too short for a
    // page record, and must be listed as unknown without being decoded.
    const std::string file = iff_file(gray ? "FORM:BM44" : "FORM:PM44",
                                      {{id, bodies[0]}, {"ANTa", "a"}, {id, bodies[1]}, {"INFO", "x"}});
    LumoImage page;
    Recorder rec;
    decode(page, file, &rec);
    EXPECT_EQ(std::string(page.get_mimetype()), "image/iw44");
    EXPECT_EQ(page.get_width(), 64);
    EXPECT_EQ(page.get_height(), 48);
    // There is no page record to read, so the size comes from the wavelet data and the rest from
    // fixed values: 100 dpi, gamma 2.2 and version 20. The resolution differs from the 300 dpi
    // used when an INFO record has an unusable one.
    EXPECT_EQ(page.get_dpi(), 100);
    EXPECT_DOUBLE_EQ(page.get_gamma(), 2.2);
    EXPECT_EQ(page.get_version(), 20);
    EXPECT_EQ(rec.infos, 1);
    // The layer is announced once for the whole image, though it arrives in two parts. A FORM:LUMO
    // page announces every part.
    EXPECT_EQ(rec.layers, 1);
    const std::string d = (const char *)page.get_description();
    EXPECT_EQ(d.find("IW44 Image (64x48) :\n\n"), 0u);
    EXPECT_NE(d.find(std::string("'\t") + "IW44 wavelet data (part 1)\n"), std::string::npos);
    EXPECT_NE(d.find("IW44 wavelet data (part 2)\n"), std::string::npos);
    EXPECT_NE(d.find("'INFO'\tUnknown chunk (Ignored).\n"), std::string::npos);
    EXPECT_NE(d.find("'ANTa'\tPage annotation.\n"), std::string::npos);
    EXPECT_TRUE(page.is_legal_photo());
    GP<GPixmap> out = page.get_pixmap(GRect(0, 0, 64, 48), GRect(0, 0, 64, 48));
    ASSERT_TRUE(out);
    GP<GPixmap> direct = page.get_background()->get_pixmap();
    EXPECT_TRUE(same(*out, *direct));
  }
}

TEST(LumoImage, MemoryUsageAddsTheLayers)
{
  CompoundPage c;
  LumoImage &page = c.page;
  // 40 is what a page without content counts, as the last check shows, and 36 is the information
  // record. The description counts by its length.
  unsigned expected = 40 + 36 + page.get_background()->get_memory_usage() +
                      page.get_foreground()->get_memory_usage() +
                      page.get_mask()->get_memory_usage() + page.get_description().length();
  EXPECT_EQ(page.get_memory_usage(), expected);
  GP<LumoAnno> anno = new LumoAnno;
  anno->text = "12345";
  page.set_anno(anno);
  // 5 characters of text plus 16 for the annotation record.
  EXPECT_EQ(page.get_memory_usage(), expected + 21);
  LumoImage empty;
  EXPECT_EQ(empty.get_memory_usage(), 40u);
}

TEST(LumoImage, Classification)
{
  const std::string info = info_body(600, 900);
  // One mask is a column short of the page. It still decodes without an error, unlike a color
  // layer that does not fit, but the page no longer counts as bilevel.
  GP<JB2Image> good = mask_image(600, 900, 10), wrong = mask_image(599, 900, 10);
  const std::string bg3 = iw44_body(*picture(200, 300, 11), 10);
  // A photo needs its background at full page size. The same kind of layer at reduction 3 belongs
  // to a compound page, and only together with a mask and a foreground.
  const std::string bgfull = iw44_body(*picture(600, 900, 11), 10);
  const std::string fg12 = iw44_body(*picture(50, 75, 12), 10);
  struct Case {
    const char *name;
    std::vector<Chunk> chunks;
    bool compound, photo, bilevel;
  } cases[] = {
      {"bilevel", {{"INFO", info}, {"Sjbz", jb2_body(*good)}}, false, false, true},
      {"bilevel, wrong mask size", {{"INFO", info}, {"Sjbz", jb2_body(*wrong)}}, false, false, false},
      {"photo", {{"INFO", info}, {"BG44", bgfull}}, false, true, false},
      {"photo at reduced size", {{"INFO", info}, {"BG44", bg3}}, false, false, false},
      {"compound",
       {{"INFO", info}, {"Sjbz", jb2_body(*good)}, {"BG44", bg3}, {"FG44", fg12}},
       true, false, false},
      {"compound without foreground",
       {{"INFO", info}, {"Sjbz", jb2_body(*good)}, {"BG44", bg3}}, false, false, false},
      {"information only", {{"INFO", info}}, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LumoImage page;
    decode(page, iff_file("FORM:LUMO", c.chunks));
    EXPECT_EQ(page.is_legal_compound(), c.compound);
    EXPECT_EQ(page.is_legal_photo(), c.photo);
    EXPECT_EQ(page.is_legal_bilevel(), c.bilevel);
  }
}

// ---- Rendering

TEST(Rendering, ComputeReduction)
{
  // The result is the smallest r from 1 to 15 for which both page sides, divided by r and rounded
  // up, give the layer's sides; 16 means there is none. For 2550 x 3300 and r = 12 this is 212.5,
  // rounded to 213, and 275. For 600 x 900 a width of 201 lies between 300 at r = 2 and 200 at r =
  // 3, so nothing fits.
  EXPECT_EQ(compute_reduction(600, 900, 600, 900), 1);
  EXPECT_EQ(compute_reduction(600, 900, 200, 300), 3);
  EXPECT_EQ(compute_reduction(2550, 3300, 850, 1100), 3);
  EXPECT_EQ(compute_reduction(2550, 3300, 213, 275), 12);
  EXPECT_EQ(compute_reduction(601, 901, 201, 301), 3);
  EXPECT_EQ(compute_reduction(600, 900, 201, 300), 16);
  EXPECT_EQ(compute_reduction(10, 10, 1, 1), 10); // the smallest r that fits
  EXPECT_EQ(compute_reduction(100, 100, 7, 7), 15);
  EXPECT_EQ(compute_reduction(100, 100, 6, 6), 16); // needs 17
}

TEST(Rendering, StencilNeedsAMaskOfThePageSize)
{
  LumoImage page;
  // A page with nothing decoded returns null here and does not throw.
  EXPECT_FALSE(page.get_stencil_bitmap(GRect(0, 0, 10, 10), 1, 1));
  decode(page, iff_file("FORM:LUMO", {{"INFO", info_body(600, 900)},
                                      {"Sjbz", jb2_body(*mask_image(600, 901, 1))}}));
  EXPECT_FALSE(page.get_stencil_bitmap(GRect(0, 0, 10, 10), 1, 1));
  EXPECT_FALSE(page.get_pixmap(GRect(0, 0, 10, 10), 1, 0.0));
  EXPECT_FALSE(page.get_foreground_pixmap(GRect(0, 0, 10, 10), 1, 0.0));
  GP<JB2Image> jimg = mask_image(600, 900, 1);
  // Decoding again into the same page replaces the mask that was one row too high.
  decode(page, iff_file("FORM:LUMO", {{"INFO", info_body(600, 900)}, {"Sjbz", jb2_body(*jimg)}}));
  const GRect r(7, 11, 100, 50);
  GP<GBitmap> bm = page.get_stencil_bitmap(r, 3, 4);
  ASSERT_TRUE(bm);
  EXPECT_TRUE(same(*bm, *jimg->get_bitmap(r, 3, 4, 0)));
  // The third argument is a row alignment. The width of 100 is already a multiple of 4, so no
  // border is needed.
  EXPECT_EQ(bm->border_size(), 0u);
  // A cell of 3 x 3 pixels can hold 0 to 9 pixels of ink, which makes ten levels.
  EXPECT_EQ(bm->gray_count(), 10u);
  // A bilevel page has no composite rendering.
  EXPECT_FALSE(page.get_pixmap(r, 3, 0.0));
  EXPECT_FALSE(page.get_background_pixmap(r, 3, 0.0));
}

// Shapes placed over each other count as full ink however many there are:
// the stencil written as PGM has no sample above its maximum.
TEST(Rendering, OverlappingShapesAreFullInk)
{
  // 256 copies of a cell of 9 pixels wrap to 0 in 8 bits.
  for (int copies : {2, 256}) {
    GP<JB2Image> jimg = new JB2Image;
    jimg->set_size(600, 900);
    JB2Shape shape;
    shape.parent = -1;
    shape.bitmap = new GBitmap(6, 6);
    shape.bitmap->fill(1);
    jimg->append_shape(shape);
    JB2Blit blit;
    blit.left = 30;
    blit.bottom = 60;
    blit.shape_index = 0;
    for (int i = 0; i < copies; i++)
      jimg->append_blit(blit);
    LumoImage page;
    decode(page, iff_file("FORM:LUMO", {{"INFO", info_body(600, 900)}, {"Sjbz", jb2_body(*jimg)}}));
    // The window covers cells 9 to 14 across and 19 to 24 up, so the inked cells 10, 11 and 20, 21
    // appear at 1 and 2 within it and blank cells surround them on every side.
    GP<GBitmap> bm = page.get_stencil_bitmap(GRect(9, 19, 6, 6), 3, 1);
    ASSERT_TRUE(bm);
    ASSERT_EQ(bm->gray_count(), 10u);
    MemoryByteStream pgm;
    bm->save_pgm(pgm, 1);
    std::string bytes(pgm.size(), '\0');
    pgm.read_at(&bytes[0], bytes.size(), 0);
    const std::string head = "P5\n6 6\n9\n";
    ASSERT_EQ(bytes.substr(0, head.size()), head);
    // Page pixels 30..35 and 60..65 fall in cells 10 and 11, 20 and 21.
    for (int y = 0; y < 6; y++)
      for (int x = 0; x < 6; x++) {
        // PGM stores the top row first while y counts from the bottom, hence 5 - y. Its samples
        // also run the other way from ink: 0 is black and the maximum 9 is white.
        const int sample = (unsigned char)bytes[head.size() + (5 - y) * 6 + x];
        const bool inside = x >= 1 && x < 3 && y >= 1 && y < 3;
        EXPECT_EQ(sample, inside ? 0 : 9) << copies << " copies, cell " << x << "," << y;
      }
    // The C API gives black there too.
    const std::string file =
        iff_file("FORM:LUMO", {{"INFO", info_body(600, 900)}, {"Sjbz", jb2_body(*jimg)}});
    lumo_page *cpage = 0;
    ASSERT_EQ(lumo_page_open_memory(file.data(), file.size(), 0, &cpage, 0), LUMO_OK);
    lumo_render_options o;
    ASSERT_EQ(lumo_render_options_init(&o, LUMO_API_VERSION), LUMO_OK);
    o.subsample = 3;
    // Filled with 7, which is neither of the expected values, so a pixel the renderer did not
    // write would be noticed.
    std::vector<unsigned char> gray(200 * 300, 7);
    EXPECT_EQ(lumo_page_render(cpage, &o, LUMO_PIXEL_GRAY, gray.data(), 200, 0, 0), LUMO_OK);
    lumo_page_close(cpage);
    for (int y = 19; y < 23; y++)
      for (int x = 9; x < 13; x++) {
        const bool inside = x >= 10 && x < 12 && y >= 20 && y < 22;
        // The buffer holds 300 rows of 200 bytes with the top row first, so cell row y lies in row
        // 299 - y.
        EXPECT_EQ(gray[(size_t)(299 - y) * 200 + x], inside ? 0 : 255)
            << copies << " copies, C API, cell " << x << "," << y;
      }
  }
}

TEST(Rendering, ScaledBitmapIntegerAndScalerPaths)
{
  GP<JB2Image> jimg = mask_image(600, 900, 2);
  LumoImage page;
  decode(page, iff_file("FORM:LUMO", {{"INFO", info_body(600, 900)}, {"Sjbz", jb2_body(*jimg)}}));
  // 200 x 300 is the page subsampled by 3.
  GP<GBitmap> a = page.get_stencil_bitmap(GRect(0, 0, 200, 300), GRect(0, 0, 200, 300), 1);
  ASSERT_TRUE(a);
  EXPECT_TRUE(same(*a, *jimg->get_bitmap(GRect(0, 0, 200, 300), 3, 1, 0)));
  // 201 x 300 has no integer factor: scaled from the page subsampled by 2.
  const GRect all(0, 0, 201, 300), rect(20, 30, 150, 200);
  GP<GBitmap> b = page.get_stencil_bitmap(rect, all, 4);
  ASSERT_TRUE(b);
  // Subsampling by 2 gives a source of 300 x 450. By 3 it would be 200 wide, already narrower than
  // the 201 wanted.
  GBitmapScaler bs(300, 450, 201, 300);
  // The ratio is taken from the page and not from the rounded source size: 201 output columns
  // times the subsampling of 2, over the 600 page columns. Vertically it is 300 times 2 over 900.
  bs.set_horz_ratio(402, 600);
  bs.set_vert_ratio(600, 900);
  GRect srect;
  // The scaler reports which part of the source the wanted rectangle needs, and the mask is
  // rendered for that part alone. The same srect must then go to scale, as it tells where the
  // pixels of src belong.
  bs.required_input_rect(rect, srect);
  GP<GBitmap> src = jimg->get_bitmap(srect, 2, 1, 0);
  GBitmap expected(200, 150, 2);
  bs.scale(srect, *src, rect, expected);
  EXPECT_TRUE(same(*b, expected));
  EXPECT_EQ(b->border_size(), 2u); // 150 rounded up to a multiple of 4
  EXPECT_EQ(b->gray_count(), 256u);
  // An offset full rectangle moves the wanted one with it.
  GP<GBitmap> c = page.get_stencil_bitmap(GRect(120, 130, 150, 200), GRect(100, 100, 201, 300), 4);
  EXPECT_TRUE(same(*c, expected));
}

TEST(Rendering, IllegalTargetRectangles)
{
  CompoundPage c;
  const GRect all(0, 0, 200, 300);
  // One column too wide, one row too high, starting left of the page, starting below it, and
  // empty.
  const GRect bad[] = {GRect(0, 0, 201, 300), GRect(0, 0, 200, 301), GRect(-1, 0, 10, 10),
                       GRect(0, -1, 10, 10), GRect(0, 0, 0, 0)};
  for (const GRect &r : bad) {
    EXPECT_EQ(message_of([&] { c.page.get_pixmap(r, all); }),
              "(LumoImage::get_pixmap) Illegal target rectangles");
    EXPECT_EQ(message_of([&] { c.page.get_stencil_bitmap(r, all); }),
              "(LumoImage::get_pixmap) Illegal target rectangles");
  }
  EXPECT_EQ(message_of([&] { c.page.get_pixmap(GRect(0, 0, 10, 10), GRect()); }),
            "(LumoImage::get_pixmap) Illegal target rectangles");
  // The rectangles are legal here, but a page without a record has no size, so the call gets as
  // far as the scaler and throws there instead of returning null.
  LumoImage nothing;
  EXPECT_EQ(message_of([&] { nothing.get_pixmap(GRect(0, 0, 10, 10), GRect(0, 0, 10, 10)); }),
            "GScaler input_size and output_size are still undefined.");
}

TEST(Rendering, BackgroundPaths)
{
  CompoundPage c;
  GP<IWPixmap> bg = c.page.get_background();
  GP<GPixmap> full = bg->get_pixmap();
  // Subsampled page of 600 x 900 by s is ceil(600/s) x ceil(900/s).
  auto page_rect = [](int s) { return GRect(0, 0, (600 + s - 1) / s, (900 + s - 1) / s); };
  // Direct paths: the background at 1, 2 and 4 times its reduction of 3.
  for (int s : {3, 6, 12}) {
    SCOPED_TRACE(s);
    // Starts off the origin, reaches the right edge and stops one row below the top, so an offset
    // mixed up between the axes would show.
    const GRect r(1, 2, page_rect(s).xmax - 1, page_rect(s).ymax - 3);
    GP<GPixmap> pm = c.page.get_background_pixmap(r, s, 0.0);
    ASSERT_TRUE(pm);
    EXPECT_TRUE(same(*pm, *bg->get_pixmap(s / 3, r)));
  }
  // 4:3 path: subsample 4 of a background at reduction 3, from the
  // background rectangle whose 4 x 4 blocks give the wanted 3 x 3 blocks.
  {
    const GRect r(5, 7, 100, 150);
    GP<GPixmap> pm = c.page.get_background_pixmap(r, 4, 0.0);
    ASSERT_TRUE(pm);
    // At 4:3 every 4 source pixels become 3. Columns 5 to 104 lie in output blocks 1 to 34, which
    // come from source columns 4 to 139; rows 7 to 156 lie in blocks 2 to 52, from source rows 8
    // to 211. Within that output the wanted part starts at 5 - 3 = 2 and 7 - 6 = 1.
    const GRect xrect(4, 8, 140 - 4, 212 - 8), nrect(2, 1, 100, 150);
    GPixmap expected;
    expected.downsample43(bg->get_pixmap(1, xrect), &nrect);
    EXPECT_TRUE(same(*pm, expected));
    // Clipped to the background at the top right corner.
    const GRect edge = page_rect(4);
    GP<GPixmap> whole = c.page.get_background_pixmap(edge, 4, 0.0);
    ASSERT_TRUE(whole);
    GPixmap expected_whole;
    expected_whole.downsample43(full, &edge);
    EXPECT_TRUE(same(*whole, expected_whole));
  }
  // Scaler paths: p = 1 for subsample 5, p = 2 for 7, p = 4 for 13.
  struct S {
    int s, p;
  } scaled[] = {{5, 1}, {7, 2}, {13, 4}, {2, 1}};
  for (const S &t : scaled) {
    SCOPED_TRACE(t.s);
    const GRect all = page_rect(t.s);
    const GRect r(all.xmax / 5, all.ymax / 4, all.width() / 2, all.height() / 2);
    GP<GPixmap> pm = c.page.get_background_pixmap(r, t.s, 0.0);
    ASSERT_TRUE(pm);
    // The source is the background reduced further by p, with its sides rounded up: 100 x 150 for
    // p = 2 and 50 x 75 for p = 4.
    GPixmapScaler gs((200 + t.p - 1) / t.p, (300 + t.p - 1) / t.p, all.xmax, all.ymax);
    // One source pixel covers 3 * p page pixels and one output pixel covers s of them. Subsample 7
    // with p = 2 therefore scales by 6/7, while subsample 2 enlarges by 3/2.
    gs.set_horz_ratio(3 * t.p, t.s);
    gs.set_vert_ratio(3 * t.p, t.s);
    GRect xrect;
    gs.required_input_rect(r, xrect);
    GPixmap expected;
    gs.scale(xrect, *bg->get_pixmap(t.p, xrect), r, expected);
    EXPECT_TRUE(same(*pm, expected));
  }
}

TEST(Rendering, BackgroundGammaCorrection)
{
  CompoundPage c;
  const GRect r(0, 0, 200, 300);
  GP<GPixmap> plain = c.page.get_background_pixmap(r, 3, 0.0);
  EXPECT_TRUE(same(*plain, *c.page.get_background_pixmap(r, 3, 2.2))); // display = page gamma
  // The correction is the display gamma over the page's 2.2, here 2.0. A gamma of 0 switches it
  // off, and 1000 would give about 454 and is held at 10.
  GP<GPixmap> brighter = c.page.get_background_pixmap(r, 3, 4.4);
  GPixmap expected(*plain);
  expected.color_correct(2.0);
  EXPECT_TRUE(same(*brighter, expected));
  GP<GPixmap> clamped = c.page.get_background_pixmap(r, 3, 1000.0);
  GPixmap ten(*plain);
  ten.color_correct(10.0);
  EXPECT_TRUE(same(*clamped, ten));
}

TEST(Rendering, ForegroundReplicationAndRescaling)
{
  CompoundPage c;
  GP<GPixmap> fg = c.page.get_foreground();
  // Subsample 4: k = 3, painted directly with replication 3.
  {
    const GRect r(3, 4, 120, 200);
    GP<GPixmap> pm = c.page.get_foreground_pixmap(r, 4, 0.0);
    ASSERT_TRUE(pm);
    // With no background in this rendering, the pixels outside the mask are white.
    GPixmap expected(r.height(), r.width(), &GColor::WHITE);
    expected.stencil(c.jimg->get_bitmap(r, 4, 1, 0), fg, 3, &r, 1.0);
    EXPECT_TRUE(same(*pm, expected));
  }
  // Subsample 5: k = 2, wanted 10: rescaled by 12/10, then replicated twice.
  {
    const GRect r(3, 4, 100, 150);
    GP<GPixmap> pm = c.page.get_pixmap(r, 5, 0.0);
    ASSERT_TRUE(pm);
    // The foreground is at reduction 12. At subsample 5 a color can be repeated 12 / 5 = 2 times,
    // which needs a foreground at reduction 10, so 50 x 75 becomes 60 x 90.
    GPixmapScaler gs(50, 75, 60, 90);
    gs.set_horz_ratio(12, 10);
    gs.set_vert_ratio(12, 10);
    GPixmap rescaled;
    gs.scale(GRect(0, 0, 50, 75), *fg, GRect(0, 0, 60, 90), rescaled);
    // The composite is the background with the colors painted over it through the mask, so the
    // expected picture is built in that order.
    GP<GPixmap> expected = c.page.get_background_pixmap(r, 5, 0.0);
    expected->stencil(c.jimg->get_bitmap(r, 5, 1, 0), &rescaled, 2, &r, 1.0);
    EXPECT_TRUE(same(*pm, *expected));
  }
  // Subsample 1 .. 12 and 15 through the scaled forms: never fails, and the
  // composite differs from the background only under the mask.
  for (int s : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15}) {
    SCOPED_TRACE(s);
    const GRect all(0, 0, (600 + s - 1) / s, (900 + s - 1) / s);
    GP<GPixmap> pm = c.page.get_pixmap(all, all);
    GP<GPixmap> bgpm = c.page.get_background_pixmap(all, all);
    GP<GBitmap> st = c.page.get_stencil_bitmap(all, all);
    ASSERT_TRUE(pm && bgpm && st);
    for (int y = 0; y < all.ymax; y++)
      for (int x = 0; x < all.xmax; x++)
        if (!(*st)[y][x]) {
          // Where the stencil has no ink at all the background has to come through bit for bit,
          // both where it is copied and where it is scaled.
          ASSERT_EQ((*pm)[y][x], (*bgpm)[y][x]) << x << "," << y;
        }
  }
}

TEST(Rendering, RescaledForegroundIsCached)
{
  CompoundPage c;
  // The size is rounded down, so partial cells at the right and top edges are left out. The order
  // of the calls matters in this test, because each rendering that rescales replaces the single
  // cached foreground.
  auto render = [&](LumoImage &page, int s) {
    return page.get_foreground_pixmap(GRect(0, 0, 600 / s, 900 / s), s, 0.0);
  };
  // Subsample 7 (wanted 7) and 5 (wanted 10) rescale; 4 (wanted 12) does not.
  GP<GPixmap> a7 = render(c.page, 7), a5 = render(c.page, 5), a4 = render(c.page, 4);
  // Changing the foreground in place shows only where nothing is cached.
  GP<GPixmap> fg = c.page.get_foreground();
  GPixmap saved(*fg);
  for (unsigned y = 0; y < fg->rows(); y++)
    for (unsigned x = 0; x < fg->columns(); x++)
      (*fg)[y][x] = GColor::RED;
  EXPECT_TRUE(same(*render(c.page, 5), *a5)); // the cached rescaled colors
  // Subsample 4 divides 12 evenly, so it paints from the foreground itself and shows the change at
  // once.
  EXPECT_FALSE(same(*render(c.page, 4), *a4));
  GP<GPixmap> b7 = render(c.page, 7); // the cache held wanted 10: rescaled afresh
  EXPECT_FALSE(same(*b7, *a7));
  *fg = saved;
  EXPECT_TRUE(same(*render(c.page, 7), *b7)); // cached from the red foreground
  // The rendering at 7 has just taken over the cache, so subsample 5 has to rescale again and now
  // works from the restored colors.
  EXPECT_TRUE(same(*render(c.page, 5), *a5));
  // A second page with its own foreground never sees the first one's.
  CompoundPage d;
  // Both pages are built from the same seeds, so the second must reproduce the pictures taken from
  // the first before its foreground was changed.
  render(c.page, 5);
  EXPECT_TRUE(same(*render(d.page, 5), *a5));
  EXPECT_TRUE(same(*render(d.page, 7), *a7));
}

// The mask and the foreground colors render any segment exactly as the
// same part of the whole page (the wavelet background does not: a segment
// is reconstructed from the coefficients near it only).
TEST(Rendering, SegmentsAreCropsOfTheWholePage)
{
  CompoundPage c;
  // Integer paths (200 x 300, 150 x 225, 600 x 900) and scaler paths.
  const GRect alls[] = {GRect(0, 0, 200, 300), GRect(0, 0, 150, 225), GRect(0, 0, 600, 900),
                        GRect(0, 0, 201, 300), GRect(0, 0, 333, 500), GRect(0, 0, 41, 66)};
  for (const GRect &all : alls) {
    SCOPED_TRACE(all.width());
    GP<GPixmap> whole = c.page.get_foreground_pixmap(all, all);
    GP<GBitmap> wholebm = c.page.get_stencil_bitmap(all, all);
    ASSERT_TRUE(whole && wholebm);
    // A strip along the bottom, a small piece in the top right corner and a part from the inside,
    // so that segments both touch the edges and stay clear of them.
    const GRect segs[] = {GRect(0, 0, all.width(), 7), GRect(all.width() - 9, all.height() - 5, 9, 5),
                          GRect(all.width() / 3, all.height() / 4, all.width() / 2, all.height() / 3)};
    for (const GRect &s : segs) {
      GP<GBitmap> partbm = c.page.get_stencil_bitmap(s, all);
      ASSERT_TRUE(partbm);
      EXPECT_TRUE(same(*partbm, GBitmap(*wholebm, s)));
      // These three widths are the page at reductions 3, 4 and 1. At the scaled sizes only the
      // mask is compared.
      if (all.width() == 200 || all.width() == 150 || all.width() == 600) {
        GP<GPixmap> part = c.page.get_foreground_pixmap(s, all);
        ASSERT_TRUE(part);
        EXPECT_TRUE(same(*part, GPixmap(*whole, s)));
      }
    }
  }
}

// Renderings handed out in bands of rows are the whole rendering cut into
// its rows, top band first, in every mode, at integer and scaled sizes, on
// one thread and on several.
TEST(Rendering, BandsAreTheRowsOfTheWholeRendering)
{
  CompoundPage c;
  const GRect alls[] = {GRect(0, 0, 200, 300), GRect(0, 0, 600, 900), GRect(0, 0, 333, 500),
                        GRect(0, 0, 1000, 1400), GRect(0, 0, 41, 66)};
  // The renderers are overloaded, and the pointer type picks the form that is meant. The same
  // pointers serve for the whole rendering and for the bands.
  const LumoPixmapRendering pixmaps[] = {&LumoImage::get_pixmap, &LumoImage::get_background_pixmap,
                                         &LumoImage::get_foreground_pixmap};
  for (const GRect &all : alls) {
    for (const GRect &rect : {all, GRect(3, 5, all.width() / 2, all.height() / 2)}) {
      for (int band_rows : {1, 7, 64}) {
        SCOPED_TRACE(testing::Message() << all.width() << "x" << all.height() << " rect "
                                        << rect.width() << " bands of " << band_rows);
        for (LumoPixmapRendering get : pixmaps) {
          GP<GPixmap> whole = do_pixmap(c.page, get, rect, all, 0.0);
          ASSERT_TRUE(whole);
          // Row 0 is the bottom row but bands arrive from the top, so top starts at the full
          // height and comes down by each band's rows. The band then covers the rows from the new
          // top upwards, and a final 0 shows that no row was lost or handed out twice.
          int top = rect.height();
          ASSERT_TRUE(do_pixmap_bands(c.page, get, rect, all, 0.0, band_rows,
                                      [&](const GP<GPixmap> &band) {
                                        ASSERT_LE((int)band->rows(), top);
                                        top -= band->rows();
                                        const GRect part(0, top, whole->columns(), band->rows());
                                        EXPECT_TRUE(same(*band, GPixmap(*whole, part)));
                                      }));
          EXPECT_EQ(top, 0);
        }
        GP<GBitmap> whole = do_bitmap(c.page, &LumoImage::get_stencil_bitmap, rect, all, 1);
        ASSERT_TRUE(whole);
        int top = rect.height();
        ASSERT_TRUE(do_bitmap_bands(c.page, &LumoImage::get_stencil_bitmap, rect, all, 1,
                                    band_rows, [&](const GP<GBitmap> &band) {
                                      top -= band->rows();
                                      const GRect part(0, top, whole->columns(), band->rows());
                                      EXPECT_TRUE(same(*band, GBitmap(*whole, part)));
                                    }));
        EXPECT_EQ(top, 0);
      }
    }
  }
  // Nothing is handed out for a rendering the page cannot make.
  LumoImage empty;
  decode(empty, iff_file("FORM:LUMO", {{"INFO", info_body(600, 900)}}));
  const GRect all(0, 0, 200, 300);
  int calls = 0;
  EXPECT_FALSE(do_bitmap_bands(empty, &LumoImage::get_stencil_bitmap, all, all, 1, 10,
                               [&](const GP<GBitmap> &) { calls++; }));
  EXPECT_FALSE(do_pixmap_bands(empty, &LumoImage::get_pixmap, all, all, 0.0, 10,
                               [&](const GP<GPixmap> &) { calls++; }));
  EXPECT_EQ(calls, 0);
}

// At the background's own reductions the background is reconstructed once
// and made into pixels (gamma-corrected and painted) band by band; at the
// others its source is made once, or row by row where it spans the layer,
// and scaled band by band. The bands are the rows of the rendering made at
// once, and a page that renders no pixmap hands out nothing.
TEST(Rendering, BandsMadeIntoPixelsOneAfterAnother)
{
  CompoundPage c;
  // One page has a mask and a background but no foreground. The other has only a background of its
  // own size, with gamma 1.8, so that asking for 2.2 really changes its colors.
  LumoImage no_fg, photo;
  const GP<GPixmap> bg = picture(200, 300, 9);
  decode(no_fg, iff_file("FORM:LUMO", {{"INFO", info_body(600, 900)},
                                       {"Sjbz", jb2_body(*c.jimg)},
                                       {"BG44", iw44_body(*bg)}}));
  decode(photo, iff_file("FORM:LUMO", {{"INFO", info_body(200, 300, 100, 1.8)}, {"BG44", iw44_body(*bg)}}));
  struct Case {
    const char *name;
    // A reference, so the three pages must outlive the table.
    const LumoImage &page;
    LumoPixmapRendering get;
    int subsample;
    double gamma;
  } cases[] = {
      {"compound page", c.page, &LumoImage::get_pixmap, 3, 0},
      {"compound page at 6, gamma", c.page, &LumoImage::get_pixmap, 6, 1.3},
      {"compound background at 12", c.page, &LumoImage::get_background_pixmap, 12, 0},
      {"photo page, gamma", photo, &LumoImage::get_pixmap, 1, 2.2},
      {"photo background at 2", photo, &LumoImage::get_background_pixmap, 2, 0},
      {"mask without foreground", no_fg, &LumoImage::get_pixmap, 3, 0},
      {"its background", no_fg, &LumoImage::get_background_pixmap, 3, 0},
      // Scaled from the layer's rows, or from a source at 1/2 and at 1/4.
      {"compound page at 1", c.page, &LumoImage::get_pixmap, 1, 0},
      {"compound page at 2, gamma", c.page, &LumoImage::get_pixmap, 2, 1.3},
      {"compound background at 5", c.page, &LumoImage::get_background_pixmap, 5, 0},
      {"compound page at 7", c.page, &LumoImage::get_pixmap, 7, 0},
      {"photo page at 3", photo, &LumoImage::get_pixmap, 3, 0},
      {"photo background at 5", photo, &LumoImage::get_background_pixmap, 5, 0},
      {"mask without foreground at 2", no_fg, &LumoImage::get_pixmap, 2, 0},
  };
  for (const Case &k : cases) {
    const int W = k.page.get_width(), H = k.page.get_height(), s = k.subsample;
    const GRect all(0, 0, (W + s - 1) / s, (H + s - 1) / s);
    // The whole, a part, a part within a few pixels of every edge and one
    // a twentieth of the page from them.
    const int dx = all.width() / 20, dy = all.height() / 20;
    // The four rectangles differ in how close they come to the edges. The third leaves one column
    // at the left and two at the right, and two rows at the bottom and two at the top.
    for (const GRect &rect : {all, GRect(5, 3, all.width() / 2, all.height() / 3),
                              GRect(1, 2, all.width() - 3, all.height() - 4),
                              GRect(dx, dy, all.width() - 2 * dx, all.height() - 2 * dy)})
      for (int rows : {1, 7, 1000}) {
        SCOPED_TRACE(testing::Message() << k.name << ", rect " << rect.width() << "x"
                                        << rect.height() << ", bands of " << rows);
        // May be null, as for a page this call cannot render. The checks below then require that
        // no band was handed out.
        GP<GPixmap> whole = (k.page.*k.get)(rect, s, k.gamma);
        // Kept past the call: a band holds its pixels while it is held.
        std::vector<GP<GPixmap>> bands;
        // The limit of 1 << 20 rows exceeds any height used here, so the last argument alone sets
        // the height of the bands.
        const bool made = do_pixmap_bands(k.page, k.get, rect, all, k.gamma, 1 << 20,
                                          [&](const GP<GPixmap> &band) { bands.push_back(band); },
                                          rows);
        EXPECT_EQ(made, (bool)whole);
        // The last band may be shorter, so the count is rounded up: 300 rows in bands of 7 make 42
        // full bands and one of 6 rows, 43 in all.
        EXPECT_EQ(bands.size(), whole ? (size_t)(rect.height() + rows - 1) / rows : 0u);
        int top = rect.height();
        for (const GP<GPixmap> &band : bands) {
          ASSERT_TRUE(whole);
          ASSERT_LE((int)band->rows(), top);
          top -= band->rows();
          EXPECT_TRUE(same(*band, GPixmap(*whole, GRect(0, top, whole->columns(), band->rows()))));
        }
        EXPECT_EQ(top, whole ? 0 : rect.height());
      }
  }
}

TEST(Rendering, PhotoPageRendersItsBackground)
{
  GP<GPixmap> pm = picture(300, 200, 13);
  LumoImage page;
  decode(page, iff_file("FORM:LUMO", {{"INFO", info_body(300, 200)}, {"BG44", iw44_body(*pm)}}));
  const GRect all(0, 0, 300, 200);
  GP<GPixmap> out = page.get_pixmap(all, all);
  ASSERT_TRUE(out);
  // Page and layer have the same size, so the result is the decoded layer itself, with neither
  // scaling nor a change of gamma.
  EXPECT_TRUE(same(*out, *page.get_background()->get_pixmap()));
  EXPECT_FALSE(page.get_foreground_pixmap(all, all));
  EXPECT_FALSE(page.get_stencil_bitmap(all, all));
}

// Damaged pages either decode and render or end in a GException; under the
// sanitizers this also shows that no damage reads or writes out of bounds.
TEST(LumoImage, DamagedPagesThrowOrRender)
{
  CompoundPage c;
  // A fixed seed makes every trial the same from run to run, so a failing one can be repeated.
  std::mt19937 rng(2024);
  int failures = 0, rendered = 0;
  for (int trial = 0; trial < 300; trial++) {
    std::string file = c.file;
    switch (trial % 3) {
    case 0: // a few flipped bytes anywhere after the form header
      // Changing a byte by exclusive or with 1 to 255 always alters it. Offsets start at 16 to
      // spare the magic and the form header, without which the file would be refused before any
      // chunk is read.
      for (int k = 1 + (int)(rng() % 8); k > 0; k--)
        file[16 + rng() % (file.size() - 16)] ^= (char)(1 + rng() % 255);
      break;
    case 1: // cut short
      // The new length can be anything from 0 to one byte short of the whole.
      file.resize(rng() % file.size());
      break;
    default: // a run of random bytes inside one chunk
      for (size_t pos = 16 + rng() % (file.size() - 16), n = 1 + rng() % 64;
           n > 0 && pos < file.size(); n--, pos++)
        file[pos] = (char)rng();
      break;
    }
    LumoImage page;
    try {
      decode(page, file);
      // A damaged record can claim up to 65535 on each side, and that product does not fit in an
      // int. Pages above four million pixels are decoded but not rendered, to keep the test short.
      const long long area = (long long)page.get_width() * page.get_height();
      if (area > 0 && area <= 4000000) {
        const GRect all(0, 0, (page.get_width() + 2) / 3, (page.get_height() + 2) / 3);
        page.get_pixmap(all, all);
        page.get_stencil_bitmap(all, all);
        // One column more than the page at reduction 3, which leads to the scaler on ordinary
        // pages, while the calls above go through the integer path.
        const GRect odd(0, 0, all.width() + 1, all.height());
        page.get_pixmap(odd, odd);
        rendered++;
      }
    } catch (const GException &) {
      failures++;
    }
  }
  // Both counters must move, or the trials would have shown only one of the two permitted endings.
  EXPECT_GT(failures, 0);
  EXPECT_GT(rendered, 0);
}

namespace {

// All that a decoded page shows: the texts, each layer's size and a digest
// of its pixels, and where decoding stopped.
std::string page_state(const LumoImage &page, const std::string &error)
{
  // The error comes first, so the text starts with a bar exactly when decoding succeeded. The
  // caller uses this to tell the two outcomes apart.
  std::string s = error + "|" + (const char *)page.get_description() + "|";
  // std::hash promises equal results only within one run, which is enough because both states
  // compared are made in the same process.
  auto digest = [&](const std::string &pixels) { s += std::to_string(std::hash<std::string>()(pixels)); };
  if (GP<LumoAnno> anno = page.get_anno())
    s += std::string("anno:") + (const char *)anno->text + "|";
  if (GP<JB2Image> mask = page.get_mask()) {
    GP<GBitmap> bm = mask->get_bitmap(3);
    s += "mask " + std::to_string(mask->get_width()) + "x" + std::to_string(mask->get_height());
    std::string pixels;
    // Takes the pixels alone, without any bytes between rows, whose content could differ between
    // equal bitmaps. A null bitmap gives the digest of an empty string.
    for (unsigned y = 0; bm && y < bm->rows(); y++)
      pixels.append((const char *)(*bm)[y], bm->columns());
    digest(pixels);
    s += "|";
  }
  auto pixels = [&](const char *what, const GP<GPixmap> &pm) {
    s += what;
    std::string pixels;
    for (unsigned y = 0; pm && y < pm->rows(); y++)
      pixels.append((const char *)(*pm)[y], 3 * pm->columns());
    digest(pixels);
    s += "|";
  };
  if (GP<IWPixmap> bg = page.get_background()) {
    // The serial number is included so that two pages differ if one took in more background parts,
    // or closed its codec when the other did not.
    s += "bg part " + std::to_string(bg->get_serial());
    pixels(" ", bg->get_pixmap());
  }
  if (page.get_foreground())
    pixels("fg ", page.get_foreground());
  return s;
}

std::string decoded_state(const std::string &file, LumoInterface *notify)
{
  LumoImage page;
  std::string error;
  try {
    decode(page, file, notify);
  } catch (const GException &ex) {
    // Adds the place where the exception was raised, so both ways of decoding must fail in the
    // same check and not merely with the same words.
    error = std::string(ex.get_message()) + " at " + ex.get_file() + ":" + std::to_string(ex.get_line());
  }
  // A page left by a failed decoding may hold a layer that cannot be rendered. That exception
  // becomes part of the state and is compared as well.
  try {
    return page_state(page, error);
  } catch (const GException &ex) {
    return error + "| rendering: " + ex.get_message();
  }
}

} // namespace

// Without a notify the mask and the foreground are decoded on threads of
// their own while the walk goes on; with one, chunk after chunk. Both must
// leave the same page and report the same failure: that of the first chunk
// that fails, with the page as it stood before that chunk.
TEST(LumoImage, LayersDecodedAsideLeaveThePageOfAWalk)
{
  CompoundPage c;
  GP<JB2Image> other = mask_image(600, 900, 11);
  std::vector<std::string> bgs = iw44_bodies(*c.bg, IWPixmap::CHROMA_NORMAL, {20, 40, 60});
  const std::string info = info_body(600, 900), sjbz = jb2_body(*c.jimg), fg = iw44_body(*c.fg, 40);
  // The mask is cut to its first third. The foreground keeps its data but bears serial number 1
  // where 0 is expected, so it fails at its very start.
  const std::string bad_sjbz = sjbz.substr(0, sjbz.size() / 3), bad_fg = "\x01" + fg.substr(1);
  // The failing cases place later chunks, or a second failure, after the one that has to be
  // reported. Decoding on the side may reach these sooner, yet neither their errors nor their
  // content may show in the result.
  struct Case {
    const char *name;
    std::vector<Chunk> chunks;
    bool fails;
  } cases[] = {
      {"whole page", {{"INFO", info}, {"ANTa", "a"}, {"Sjbz", sjbz}, {"BG44", bgs[0]}, {"FG44", fg},
                      {"BG44", bgs[1]}, {"ANTa", "b"}, {"BG44", bgs[2]}}, false},
      {"layers last", {{"INFO", info}, {"BG44", bgs[0]}, {"BG44", bgs[1]}, {"FG44", fg}, {"Sjbz", sjbz}}, false},
      {"mask fails, then a duplicate", {{"INFO", info}, {"Sjbz", bad_sjbz}, {"BG44", bgs[0]}, {"ANTa", "a"},
                                        {"FG44", fg}, {"FG44", fg}}, true},
      {"mask fails, then a bad chunk id", {{"INFO", info}, {"ANTa", "a"}, {"Sjbz", bad_sjbz},
                                           {"BG44", bgs[0]}, {"BG44", bgs[1]}, {"ZZZZ", "x"}}, true},
      {"foreground fails between background parts",
       {{"INFO", info}, {"Sjbz", sjbz}, {"BG44", bgs[0]}, {"FG44", bad_fg}, {"ANTa", "b"},
        {"BG44", bgs[1]}, {"BG44", bgs[2]}}, true},
      {"foreground fails, the mask after it too",
       {{"INFO", info}, {"BG44", bgs[0]}, {"FG44", bad_fg}, {"BG44", bgs[1]}, {"Sjbz", bad_sjbz}}, true},
      {"second mask", {{"INFO", info}, {"Sjbz", sjbz}, {"BG44", bgs[0]}, {"Sjbz", jb2_body(*other)}}, true},
      {"Smmr after a failing mask", {{"INFO", info}, {"Sjbz", bad_sjbz}, {"Smmr", "x"}}, true},
      {"FGjp after a foreground", {{"INFO", info}, {"FG44", fg}, {"BG44", bgs[0]}, {"FGjp", "x"}}, true},
      {"background fails after the layers",
       {{"INFO", info}, {"Sjbz", sjbz}, {"FG44", fg}, {"BG44", bgs[0]}, {"BG44", bgs[2]}}, true},
      // Chunks too large to keep copies of are decoded from the stream, once
      // the layers on the side are finished.
      {"huge background chunk", {{"INFO", info}, {"Sjbz", sjbz}, {"BG44", bgs[0]}, {"FG44", fg},
                                 {"BG44", bgs[1] + std::string(17 << 20, '\0')}, {"BG44", bgs[2]}}, false},
      {"huge background chunk after a failing foreground",
       {{"INFO", info}, {"BG44", bgs[0]}, {"FG44", bad_fg}, {"BG44", bgs[1] + std::string(17 << 20, '\0')}},
       true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::string file = iff_file("FORM:LUMO", k.chunks);
    // A chunk id that the writer refuses to write.
    const size_t illegal = file.find("ZZZZ");
    // The byte is replaced in the finished file, so lengths and offsets stay as written and only
    // the id becomes illegal. Files without this marker are left as they are.
    if (illegal != std::string::npos)
      file[illegal + 1] = '\x01';
    Recorder rec;
    const std::string walked = decoded_state(file, &rec);
    // First makes sure that the case fails or succeeds as intended; otherwise two equal but
    // unexpected states would pass the comparison that follows.
    EXPECT_EQ(walked.front() != '|', k.fails) << walked.substr(0, 200);
    EXPECT_EQ(decoded_state(file, 0), walked);
  }
  // Damaged copies of a whole page: cut short, or with bytes changed.
  const std::string file = iff_file("FORM:LUMO", cases[0].chunks);
  std::mt19937 rng(77);
  for (int trial = 0; trial < 120; trial++) {
    std::string damaged = file;
    // Odd trials cut the file but keep at least the 16 bytes of magic and form header. Even trials
    // change one to four bytes after that header.
    if (trial % 2)
      damaged.resize(16 + rng() % (file.size() - 16));
    else
      for (int k = 1 + (int)(rng() % 4); k > 0; k--)
        damaged[16 + rng() % (file.size() - 16)] ^= (char)(1 + rng() % 255);
    SCOPED_TRACE(trial);
    Recorder rec;
    // The expected result of such damage is not known beforehand, so the chunk after chunk
    // decoding serves as the reference for the one with threads.
    EXPECT_EQ(decoded_state(damaged, 0), decoded_state(damaged, &rec));
  }
}
