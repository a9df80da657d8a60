// The input side of pnmtolumo: Netpbm files read and checked, then handed
// to the library's page encoder as the options ask.
#include "pnmtolumo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io/ByteStream.h"
#include "core/DecodeLimits.h"
#include "programs/environment.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"

namespace {

std::string display_name(const char *name)
{
  return strcmp(name, "-") ? std::string("'") + name + "'" : std::string("standard input");
}

// A Netpbm image: a bitmap for PGM and plain PBM files, the body (top row
// first) of a raw PBM, made a bitmap where one is needed; a pixmap for PPM.
struct Image {
  char kind = 0; // 'b' bilevel, 'g' gray, 'c' color
  mutable GP<GBitmap> bm;
  GP<GPixmap> pm;
  std::vector<unsigned char> pbm; int pbm_width = 0, pbm_height = 0;
  const GBitmap &bitmap() const;
};

// The input stream as the library's readers see it: the header bytes read
// ahead for checking, played back, then the rest of the input as it comes,
// so that the body is read by its declared size and never all at once.
class ReplayStream : public ByteStream {
public:
  explicit ReplayStream(ByteStream &source) : source(source) {}
  size_t read(void *buffer, size_t size) override
  {
    size_t n = 0;
    if (replaying && pos < head.size()) {
      n = std::min(size, head.size() - pos);
      memcpy(buffer, head.data() + pos, n);
      pos += n;
    }
    if (n < size) {
      const size_t m = source.read((char *)buffer + n, size - n);
      if (!replaying)
        record((const char *)buffer + n, m);
      n += m;
    }
    served += n;
    return n;
  }
  size_t write(const void *, size_t) override { G_THROW("(ReplayStream::write) Read-only"); }
  long tell() override { return (long)served; }
  // The most digits in a row read so far outside comments: the library's
  // reader wraps numbers of more than 9 digits.
  int longest_number() const { return longest; }
  // From now on reads start again at the first byte read.
  void replay()
  {
    replaying = true;
    pos = 0;
    served = 0;
  }

private:
  void record(const char *p, size_t n)
  {
    head.append(p, n);
    for (size_t i = 0; i < n; i++) {
      const char c = p[i];
      if (comment)
        comment = c != '\n' && c != '\r';
      else if (c == '#')
        comment = true;
      digits = c >= '0' && c <= '9' && !comment ? digits + 1 : 0;
      longest = std::max(longest, digits);
    }
  }

  ByteStream &source;
  std::string head;
  bool comment = false;
  int digits = 0;
  int longest = 0;
  size_t pos = 0;
  size_t served = 0;
  bool replaying = false;
};

// Reads and checks the header with the library's own number reader, so
// that this check and the readers agree on where the body starts.
void check_header(ReplayStream &in, char magic, const std::string &name)
{
  const int fields = (magic == '1' || magic == '4') ? 2 : 3;
  unsigned int values[3] = {0, 0, 0};
  char c = '\n';
  for (int i = 0; i < fields; i++) {
    try {
      values[i] = GBitmap::read_integer(c, in);
    } catch (const GException &) {
      if (c == 0)
        G_THROWF("%s: truncated Netpbm header", name.c_str());
      G_THROWF("%s: malformed Netpbm header", name.c_str());
    }
  }
  if (in.longest_number() > 9)
    G_THROWF("%s: the image is too large (a header number of more than 9 digits)",
             name.c_str());
  if (values[0] == 0 || values[1] == 0)
    G_THROWF("%s: the image is empty (%ux%u)", name.c_str(), values[0], values[1]);
  if (values[0] > 65535 || values[1] > 65535)
    G_THROWF("%s: the image is too large (%ux%u; at most 65535 pixels each way)", name.c_str(),
             values[0], values[1]);
  if (fields == 3 && (values[2] < 1 || values[2] > 255))
    G_THROWF("%s: maximum sample value %u is not supported (1 to 255)", name.c_str(), values[2]);
  limits_from_environment().check_pixels(("The image " + name).c_str(), values[0], values[1]);
}

Image read_image(const char *filename)
{
  const std::string name = display_name(filename);
  StdioByteStream file(filename, "rb");
  ReplayStream in(file);
  char magic[2] = {0, 0};
  in.read_fully(magic, 2);
  Image img;
  if (magic[0] == 'P' && (magic[1] == '1' || magic[1] == '4'))
    img.kind = 'b';
  else if (magic[0] == 'P' && (magic[1] == '2' || magic[1] == '5'))
    img.kind = 'g';
  else if (magic[0] == 'P' && (magic[1] == '3' || magic[1] == '6'))
    img.kind = 'c';
  else
    G_THROWF("%s is not a PBM, PGM or PPM file", name.c_str());
  check_header(in, magic[1], name);
  in.replay();
  if (img.kind == 'c') {
    img.pm = new GPixmap(in);
  } else if (magic[1] == '4') {
    // A raw PBM is kept as its body: a bilevel page is coded from it, and
    // it is made into a bitmap only where one is needed.
    char again[2];
    in.read_fully(again, 2);
    char lookahead = '\n';
    const unsigned int w = GBitmap::read_integer(lookahead, in);
    const unsigned int h = GBitmap::read_integer(lookahead, in);
    img.pbm.resize(((size_t)w + 7) / 8 * h);
    const size_t got = in.read_fully(img.pbm.data(), img.pbm.size());
    img.pbm_width = (int)w;
    img.pbm_height = (int)h;
    if (got < img.pbm.size()) {
      // The reader's own failure for the rows there are.
      img.pbm.resize(got);
      img.bitmap();
    }
  } else {
    img.bm = new GBitmap(in);
  }
  return img;
}

// The bitmap of a PBM read as its body, as GBitmap reads the file.
const GBitmap &Image::bitmap() const
{
  if (!bm) {
    MemoryByteStream file;
    char head[32];
    const int n = snprintf(head, sizeof(head), "P4\n%d %d\n", pbm_width, pbm_height);
    file.writall(head, (size_t)n);
    if (!pbm.empty())
      file.writall(pbm.data(), pbm.size());
    file.seek(0);
    bm = new GBitmap(file);
  }
  return *bm;
}

// The image as colors (a gray map through its gray ramp).
GP<GPixmap> as_pixmap(const Image &img, const char *filename)
{
  if (img.kind == 'b')
    G_THROWF("%s is a PBM file; a PGM or PPM image is needed", display_name(filename).c_str());
  return img.pm ? img.pm : GP<GPixmap>(new GPixmap(*img.bm));
}

// The encoder's settings for the options; the annotation file is read here.
PageEncoderOptions encoder_options(const Options &o)
{
  PageEncoderOptions p = o.enc;
  if (!o.anno.empty()) {
    MemoryByteStream text;
    {
      StdioByteStream file(o.anno.c_str(), "rb");
      text.copy_from(file);
    }
    std::string s(text.size(), '\0');
    if (!s.empty())
      text.read_at(&s[0], s.size(), 0);
    p.annotations.push_back(s);
  }
  return p;
}

void make_compound(PageEncoder &enc, MemoryByteStream &out, const char *in, const Options &o)
{
  const Image mask_img = read_image(o.mask.c_str());
  if (mask_img.kind != 'b')
    G_THROWF("The mask %s is not a PBM file", display_name(o.mask.c_str()).c_str());
  const char *bgname = o.background.empty() ? in : o.background.c_str();
  const Image bg_img = read_image(bgname);
  GP<GPixmap> bg = as_pixmap(bg_img, bgname);
  GP<GPixmap> fg;
  if (!o.foreground.empty() && !o.enc.fgcolor_given)
    fg = as_pixmap(read_image(o.foreground.c_str()), o.foreground.c_str());
  enc.encode_compound(out, mask_img.bitmap(), *bg, fg);
}

} // namespace

void encode_file(const char *in, MemoryByteStream &out, const Options &o,
                 std::vector<ChunkNote> &notes, std::string &kind)
{
  PageEncoderOptions p = encoder_options(o);
  p.background_name = display_name(o.background.empty() ? in : o.background.c_str());
  p.foreground_name = display_name(o.foreground.c_str());
  PageEncoder enc(p);
  if (!o.mask.empty()) {
    make_compound(enc, out, in, o);
  } else {
    const Image img = read_image(in);
    if (o.iw44) {
      if (img.kind == 'b')
        G_THROWF("%s is a PBM file; -iw44 needs a PGM or PPM image", display_name(in).c_str());
      if (img.kind == 'g')
        enc.encode_iw44(out, *img.bm);
      else
        enc.encode_iw44(out, *img.pm);
    } else if (img.kind == 'b') {
      if (o.page)
        G_THROWF("%s is a PBM file; -compound and -photo need a PGM or PPM image",
                 display_name(in).c_str());
      if (img.bm)
        enc.encode_bilevel(out, *img.bm);
      else
        enc.encode_bilevel_pbm(out, img.pbm.data(), img.pbm_width, img.pbm_height);
    } else if (img.kind == 'g') {
      enc.encode_scan(out, *img.bm, o.page);
    } else {
      enc.encode_scan(out, *img.pm, o.page);
    }
  }
  notes = enc.notes();
  kind = enc.kind();
  for (const std::string &line : enc.analysis())
    kind += "\n" + line;
}
