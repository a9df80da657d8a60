// Lumo pages: INFO and ANTa records, decoding of a page or a stand-alone
// wavelet image with its description, and rendering of the page's layers.
#include "page/LumoImage.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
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
#include "core/Progress.h"
#include "core/ThreadPool.h"

namespace {

const double kb_per_byte = 0.0009765625; // 1/1024
const int page_memory = 40;

// The gamma correction that turns colors made for the page's gamma into
// colors for the display gamma wanted (none when gamma <= 0).
double gamma_factor(double gamma, double page_gamma)
{
  double c = 1.0;
  if (gamma > 0)
    c = gamma / page_gamma;
  if (c < 0.1)
    c = 0.1;
  else if (c > 10)
    c = 10;
  return c;
}

// Appends a chunk's text, read in pieces of 512 bytes, each up to its first
// zero byte.
void read_text(ByteStream &bs, std::string &out)
{
  char piece[512];
  size_t n;
  while ((n = bs.read_fully(piece, sizeof(piece))) > 0)
    out.append(piece, strnlen(piece, n));
}

// The position of the first TAB in text[pos, end), or end. Searching only
// the line keeps a long listing without TABs from being rescanned per line.
size_t first_tab(const std::string &text, size_t pos, size_t end)
{
  const void *p = memchr(text.data() + pos, '\t', end - pos);
  return p ? (const char *)p - text.data() : end;
}

// The listing lines and annotation texts of a page being decoded. Every
// append to a GString copies it whole, which would make a file of many small
// chunks take quadratic time; the texts are gathered here and reach the page
// once: when its chunks have been read, or from the destructor on a failure.
class PageTexts {
public:
  PageTexts(GString &description, GP<LumoAnno> &anno) : description(description), anno(anno) {}
  ~PageTexts()
  {
    try {
      store();
    } catch (...) {
    }
  }
  void store()
  {
    if (!lines.empty())
      description += lines.c_str();
    lines.clear();
    if (anno && !notes.empty())
      anno->text += notes.c_str();
    notes.clear();
  }

  std::string lines;
  std::string notes;

private:
  GString &description;
  GP<LumoAnno> &anno;
};

// A chunk whose first bytes were read ahead to look at its header: those
// bytes again, then the rest of the chunk.
class ReadAhead : public ByteStream {
public:
  ReadAhead(ByteStream &bs, size_t n) : rest(bs)
  {
    have = bs.read_fully(head, n < sizeof(head) ? n : sizeof(head));
  }
  size_t read(void *buffer, size_t size) override
  {
    if (pos == have)
      return rest.read(buffer, size);
    const size_t n = size < have - pos ? size : have - pos;
    memcpy(buffer, head + pos, n);
    pos += n;
    return n;
  }
  size_t write(const void *, size_t) override { G_THROW("ReadAhead: not opened for writing"); }
  long tell() override { return rest.tell() - long(have - pos); }
  const unsigned char *bytes() const { return head; }
  size_t size() const { return have; }

private:
  ByteStream &rest;
  unsigned char head[16];
  size_t have = 0;
  size_t pos = 0;
};

// The size a first IW44 chunk declares; false when its header is not one
// the decoder takes, which then reports what is wrong with it.
bool declared_size(const ReadAhead &chunk, int &w, int &h)
{
  const unsigned char *b = chunk.bytes();
  const size_t n = chunk.size();
  if (n < 8 || b[0] != 0 || (b[2] & 0x7f) != 1 || b[3] > 2 || (b[3] > 1 && n < 9))
    return false;
  w = (b[4] << 8) | b[5];
  h = (b[6] << 8) | b[7];
  return true;
}

// Refuses, before it is decoded, a wavelet layer whose size is no reduction
// of the page that rendering could use.
void check_layer_fits(const ReadAhead &chunk, const char *what, int W, int H)
{
  int w, h;
  if (declared_size(chunk, w, h) && compute_reduction(W, H, w, h) > 12)
    G_THROWF("Lumo Decoder: Corrupted data (%s of %dx%d does not fit the page of %dx%d)", what, w,
             h, W, H);
}

// A chunk read whole by the page walk, to be decoded elsewhere: its bytes,
// and the failure that ended the reading early, if one did.
struct ChunkCopy {
  std::vector<unsigned char> bytes;
  std::exception_ptr failure;

  // What is left of the chunk open on bs.
  void read_from(ByteStream &bs, size_t size)
  {
    bytes.reserve(std::min<size_t>(size, 1 << 20));
    try {
      for (;;) {
        const size_t have = bytes.size();
        const size_t piece = std::min<size_t>(size > have ? size - have : 1, 1 << 20);
        bytes.resize(have + piece);
        const size_t n = bs.read(bytes.data() + have, piece);
        bytes.resize(have + n);
        if (n == 0)
          break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
};

// The copy read again: a decoder meets its end, or the failure that cut it
// short, where it would have met them reading the chunk itself.
class ChunkReader : public ByteStream {
public:
  void attach(const std::shared_ptr<const ChunkCopy> &c)
  {
    copy = c;
    pos = 0;
  }
  size_t read(void *buffer, size_t size) override
  {
    const size_t left = copy->bytes.size() - pos;
    if (left == 0 && copy->failure)
      std::rethrow_exception(copy->failure);
    const size_t n = size < left ? size : left;
    if (n)
      memcpy(buffer, copy->bytes.data() + pos, n);
    pos += n;
    return n;
  }
  size_t write(const void *, size_t) override { G_THROW("ChunkReader: not opened for writing"); }
  long tell() override { return long(pos); }

private:
  std::shared_ptr<const ChunkCopy> copy;
  size_t pos = 0;
};

// The mask and the foreground of a page decoded as tasks of the pool while
// the walk decodes the background, with what it takes to leave the
// page, the listing and the failure reported exactly as decoding the
// chunks one after another would: the background chunks are kept, so that
// the background can be made again as it stood before a failing layer.
class LayerTasks {
public:
  enum Kind { MASK, FOREGROUND };
  typedef std::function<GString(ByteStream &)> Decode;

  LayerTasks(bool enabled, GP<IWPixmap> &background, GP<LumoAnno> &anno,
             const DecodeLimits &limits)
      : enabled(enabled), background(background), anno(anno), limits(limits)
  {
  }
  // Starts decoding the open chunk, index-th of the page, as a task; false
  // when it is to be decoded in place. store keeps the layer made.
  bool start(Kind kind, IFFByteStream &chunk, int size, int index, const PageTexts &texts,
             const Decode &decode, const std::function<void()> &store)
  {
    // The last chunk of the page has nothing to run beside it.
    if (!enabled || size < 0 || (size_t)size > budget || chunk.last_in_parent())
      return false;
    Task &t = tasks[kind];
    auto copy = std::make_shared<ChunkCopy>();
    copy->read_from(chunk, (size_t)size);
    budget -= std::min(budget, copy->bytes.size());
    t.reader.attach(copy);
    t.chunk = index;
    t.line_at = texts.lines.size();
    t.notes_at = texts.notes.size();
    t.had_anno = anno != 0;
    t.decode = decode;
    t.store = store;
    t.failure = nullptr;
    t.line = GString();
    t.pending = true;
    t.task = ThreadPool::shared().post([&t] { t.run(); });
    return true;
  }

  // The stream to decode the open background chunk from: a kept copy, or
  // the chunk itself once the copies would hold too much (the layers on the
  // side are finished first then, and later chunks are decoded in place).
  ByteStream &background_chunk(ByteStream &chunk, int size, int index, ChunkReader &reader,
                               PageTexts &texts)
  {
    if (enabled && size >= 0 && (size_t)size <= budget) {
      auto copy = std::make_shared<ChunkCopy>();
      copy->read_from(chunk, (size_t)size);
      budget -= std::min(budget, copy->bytes.size());
      kept.push_back({index, copy});
      reader.attach(copy);
      return reader;
    }
    if (enabled) {
      settle(texts);
      enabled = false;
      kept.clear();
    }
    return chunk;
  }

  // Waits for the layer, and for those of earlier chunks, and keeps them,
  // or throws the first failure.
  void settle_mask(PageTexts &texts) { settle_through(tasks[MASK], texts); }
  void settle_foreground(PageTexts &texts) { settle_through(tasks[FOREGROUND], texts); }
  void settle(PageTexts &texts)
  {
    settle_through(tasks[MASK], texts);
    settle_through(tasks[FOREGROUND], texts);
  }

  // After a failure of the walk: keeps the layers that were decoded, and
  // when one of them failed, throws the first such failure with the page
  // as it stood before that layer's chunk.
  void settle_after_failure(PageTexts &texts)
  {
    Task *failed = 0;
    for (Task &t : tasks) {
      if (t.pending)
        t.task.wait();
      if (t.pending && t.failure && (!failed || t.chunk < failed->chunk))
        failed = &t;
    }
    for (Task &t : tasks)
      if (t.pending && !t.failure && (!failed || t.chunk < failed->chunk))
        keep(t, texts);
    if (!failed)
      return;
    texts.lines.resize(failed->line_at);
    texts.notes.resize(failed->notes_at);
    if (!failed->had_anno)
      anno = 0;
    if (last_background > failed->chunk)
      remake_background(failed->chunk);
    for (Task &t : tasks)
      t.pending = false;
    std::rethrow_exception(failed->failure);
  }

  // The index of the background chunk last decoded.
  void background_decoded(int index) { last_background = index; }

private:
  struct Task {
    int chunk = -1;
    size_t line_at = 0, notes_at = 0;
    bool had_anno = false;
    bool pending = false;
    ChunkReader reader;
    Decode decode;
    std::function<void()> store;
    GString line;
    std::exception_ptr failure;
    // Last, so that it is waited for before what it uses goes.
    ThreadPool::Task task;

    void run()
    {
      try {
        line = decode(reader);
      } catch (...) {
        failure = std::current_exception();
      }
    }
  };

  void settle_through(Task &last, PageTexts &texts)
  {
    if (!last.pending)
      return;
    for (;;) {
      Task *t = 0;
      for (Task &u : tasks)
        if (u.pending && u.chunk <= last.chunk && (!t || u.chunk < t->chunk))
          t = &u;
      if (!t)
        return;
      t->task.wait();
      if (t->failure)
        std::rethrow_exception(t->failure);
      keep(*t, texts);
    }
  }

  // The layer stored and its line put among the lines of the chunks around it.
  void keep(Task &t, PageTexts &texts)
  {
    t.store();
    const size_t at = t.line_at, n = t.line.length();
    texts.lines.insert(at, (const char *)t.line, n);
    for (Task &u : tasks)
      if (&u != &t && u.pending && (u.line_at > at || (u.line_at == at && u.chunk > t.chunk)))
        u.line_at += n;
    t.pending = false;
  }

  // The background as the chunks before index made it.
  void remake_background(int index)
  {
    background = 0;
    GP<IWPixmap> bg;
    try {
      for (const auto &k : kept) {
        if (k.first >= index)
          break;
        if (!bg) {
          bg = new IWPixmap;
          bg->set_limits(limits);
        }
        ChunkReader reader;
        reader.attach(k.second);
        bg->decode_chunk(reader);
      }
    } catch (...) {
    }
    background = bg;
  }

  bool enabled;
  // Bytes the copies may still take: pages hold far less; a file of huge
  // chunks is decoded from the stream, as it comes.
  size_t budget = 16 << 20;
  int last_background = -1;
  Task tasks[2];
  std::vector<std::pair<int, std::shared_ptr<const ChunkCopy>>> kept;
  GP<IWPixmap> &background;
  GP<LumoAnno> &anno;
  const DecodeLimits &limits;
};

// Rows of a larger pixmap, which stays allocated as long as they are used.
class PixmapBand : public GPixmap {
public:
  PixmapBand(const GP<GPixmap> &whole, int y0, int rows) : whole(whole)
  {
    attach_buffer((*whole)[y0], whole->columns(), rows);
  }

private:
  GP<GPixmap> whole;
};

enum class LayerKind { BACKGROUND, FOREGROUND, MASK };

// Chunk kinds of a page that are listed, not decoded, with the layer each
// would be and its line in the description.
struct UnsupportedKind {
  const char *id;
  LayerKind layer;
  const char *line;
};

const UnsupportedKind unsupported_kinds[] = {
    {"BG2k", LayerKind::BACKGROUND, "JPEG2000 background (Not yet implemented)."},
    {"FG2k", LayerKind::FOREGROUND, "JPEG2000 foreground colors (Not yet implemented)."},
    {"Smmr", LayerKind::MASK, "G4/MMR foreground mask (Tentative - Unsupported)."},
    {"BGjp", LayerKind::BACKGROUND, "JPEG background (Tentative - Unsupported)."},
    {"FGjp", LayerKind::FOREGROUND, "JPEG foreground colors (Tentative - Unsupported)."},
};

const UnsupportedKind *unsupported_kind(const GString &chkid)
{
  for (const UnsupportedKind &u : unsupported_kinds)
    if (chkid == u.id)
      return &u;
  return nullptr;
}

} // namespace

// ---- LumoInfo

LumoInfo::LumoInfo() : width(0), height(0), version(20), dpi(300), gamma(2.2), flags(0) {}

void LumoInfo::decode(ByteStream &bs)
{
  width = 0;
  height = 0;
  version = 20;
  dpi = 300;
  gamma = 2.2;
  flags = 0;
  unsigned char b[10];
  size_t n = bs.read_fully(b, sizeof(b));
  if (n < 5)
    G_THROW("Lumo Decoder: Corrupted file (truncated INFO chunk)");
  width = (b[0] << 8) | b[1];
  height = (b[2] << 8) | b[3];
  version = b[4];
  if (n >= 6 && b[5] != 0xff)
    version = (b[5] << 8) | b[4];
  if (n >= 8 && b[7] != 0xff)
    dpi = (b[7] << 8) | b[6];
  if (n >= 9)
    gamma = b[8] / 10.0;
  if (n >= 10)
    flags = b[9];
  if (width == 0 || height == 0)
    G_THROW("Lumo Decoder: Corrupted file (image size is zero)");
  if (version > 21)
    G_THROW("Lumo Decoder: Cannot decode Lumo files with version >= 22");
  if (!(gamma > 0.3 && gamma < 5.0))
    gamma = 2.2;
  if (dpi < 25 || dpi > 6000)
    dpi = 300;
}

void LumoInfo::encode(ByteStream &bs)
{
  bs.write16(width);
  bs.write16(height);
  bs.write8(version & 0xff);
  bs.write8((version >> 8) & 0xff);
  bs.write8(dpi & 0xff);
  bs.write8((dpi >> 8) & 0xff);
  // Clamped so that no gamma set in memory makes an undefined conversion.
  double g = 10 * gamma + 0.5;
  bs.write8(g > 0 ? (g < 255 ? (int)g : 255) : 0);
  bs.write8(flags);
}

// ---- LumoAnno

void LumoAnno::decode(ByteStream &bs)
{
  std::string s;
  read_text(bs, s);
  if (!s.empty())
    text += s.c_str();
}

void LumoAnno::encode(ByteStream &bs) { bs.writall((const char *)text, text.length()); }

// ---- LumoInterface

void LumoInterface::chunk_decoded(const char *, const char *) {}
void LumoInterface::info_decoded() {}
void LumoInterface::layer_updated() {}

// ---- LumoImage: decoding and description

LumoImage::LumoImage() : filesize(0) {}

LumoImage::~LumoImage() {}

void LumoImage::reset()
{
  info = 0;
  anno = 0;
  background = 0;
  mask = 0;
  foreground = 0;
  mimetype = GString();
  description = GString();
  filesize = 0;
  std::lock_guard<std::mutex> hold(cache_lock);
  fg_cache = ForegroundCache();
}

int LumoImage::get_width() const { return info ? info->width : 0; }
int LumoImage::get_height() const { return info ? info->height : 0; }
int LumoImage::get_version() const { return info ? info->version : 20; }
int LumoImage::get_dpi() const { return info ? info->dpi : 300; }
double LumoImage::get_gamma() const { return info ? info->gamma : 2.2; }

// The walk of a page's chunks, one at a time: decode runs it to the end in
// one call, LumoPageWalk a chunk whenever its bytes have arrived.
struct LumoImage::Walk {
  Walk(LumoImage &page, LumoInterface *notify, bool lumo, bool threads)
      : page(page), notify(notify), lumo(lumo), texts(page.description, page.anno),
        tasks(threads, page.background, page.anno, page.limits)
  {
    page.mimetype = lumo ? "image/lumo" : "image/iw44";
  }

  // Opens the file's outer chunk on iff: true for a page, false for a
  // stand-alone wavelet image.
  static bool open(IFFByteStream &iff)
  {
    GString chkid;
    if (!iff.get_chunk(chkid))
      G_THROW("EOF");
    if (chkid == "FORM:LUMO")
      return true;
    if (chkid == "FORM:PM44" || chkid == "FORM:BM44")
      return false;
    G_THROW("Lumora decoder: a LUMO or IW44 image was expected");
  }

  // All the chunks, then the page finished; a failure leaves the layers
  // decoded before it.
  void run(IFFByteStream &iff)
  {
    try {
      while (next(iff)) {
      }
      tasks.settle(texts);
    } catch (...) {
      // A layer decoded on the side that failed came from an earlier chunk
      // than anything the walk met since: its failure is the one reported.
      tasks.settle_after_failure(texts);
      throw;
    }
    finish(iff);
  }

  // Decodes the next chunk; false at the end of the form.
  bool next(IFFByteStream &iff)
  {
    GString chkid;
    int size;
    if (!iff.next_chunk(chkid, size))
      return false;
    const double kb = size * kb_per_byte;
    const GString line = lumo ? lumo_chunk(iff, chkid, size, kb) : iw44_chunk(iff, chkid, kb);
    texts.lines.append(line, line.length());
    if (notify)
      notify->chunk_decoded(chkid, line);
    iff.close_chunk();
    index++;
    return true;
  }

  void finish(IFFByteStream &iff)
  {
    texts.store();
    page.filesize = iff.tell();
    // A background that pages taken along the way still hold (and may be
    // rendering) keeps its coders: they render the same either way.
    if (lumo && page.background && !(shared && page.background->get_count() > 1))
      page.background->close_codec();
    if (!page.info)
      G_THROW(lumo ? "Lumo Decoder: Corrupted data (Missing INFO chunk)"
                   : "Lumo Decoder: Corrupted data (Missing IW44 data chunks)");
    page.description = head() + page.description;
    page.append_ratio_line();
    finished = true;
  }

  GString head() const
  {
    GString h;
    if (lumo)
      h.format("LUMO Image (%dx%d) version %d:\n\n", page.info->width, page.info->height,
               page.info->version);
    else
      h.format("IW44 Image (%dx%d) :\n\n", page.info->width, page.info->height);
    return h;
  }

  // A new page as decoding a file of the chunks so far, ending at end, makes
  // it; it shares the layers.
  GP<LumoImage> page_so_far(long end) const
  {
    GP<LumoImage> p = new LumoImage;
    p->info = page.info;
    p->background = page.background;
    p->mask = page.mask;
    p->foreground = page.foreground;
    p->mimetype = page.mimetype;
    p->limits = page.limits;
    if (page.anno) {
      p->anno = new LumoAnno;
      p->anno->text = page.anno->text + texts.notes.c_str();
    }
    if (finished) {
      p->description = page.description;
      p->filesize = page.filesize;
    } else if (page.info) {
      p->description = head() + page.description + texts.lines.c_str();
      p->filesize = (int)end;
      p->append_ratio_line();
    }
    return p;
  }

  void layer_updated()
  {
    layer_chunks++;
    if (notify)
      notify->layer_updated();
  }

  // The background, about to take another chunk: a page made along the way
  // keeps the one it has.
  IWPixmap &own_background()
  {
    if (shared && page.background->get_count() > 1)
      page.background = page.background->copy();
    return *page.background;
  }

  // Lets the aside decoding of that layer end first (its chunk goes before
  // this one); then the refusal of a second chunk of a layer the page has,
  // or null. The caller throws it, so that the message names the chunk walk.
  const char *claim_layer(LayerKind kind)
  {
    if (kind == LayerKind::MASK) {
      tasks.settle_mask(texts);
      return page.mask ? "Lumo Decoder: Corrupted data (Duplicate FGxx chunk)" : nullptr;
    }
    if (kind == LayerKind::FOREGROUND) {
      tasks.settle_foreground(texts);
      return page.foreground ? "Lumo Decoder: Corrupted data (Duplicate foreground layer)" : nullptr;
    }
    return page.background ? "Lumo Decoder: Corrupted data (Duplicate background layer)" : nullptr;
  }

  // A mask or foreground chunk decoded aside, when the tasks take it (its
  // line comes later), or here; store puts the layer on the page.
  template <class Decode, class Store>
  GString decode_layer(LayerTasks::Kind kind, IFFByteStream &iff, int size, const Decode &decode,
                       const Store &store)
  {
    if (tasks.start(kind, iff, size, index, texts, decode, store))
      return GString();
    GString line = decode(iff);
    store();
    layer_updated();
    return line;
  }

  GString lumo_chunk(IFFByteStream &iff, const GString &chkid, int size, double kb);
  GString iw44_chunk(IFFByteStream &iff, const GString &chkid, double kb);

  LumoImage &page;
  LumoInterface *notify;
  const bool lumo;
  PageTexts texts;
  LayerTasks tasks;
  int index = 0;
  int layer_chunks = 0;
  bool finished = false;
  // Pages made along the way may hold the layers.
  bool shared = false;
};

void LumoImage::decode(ByteStream &bs, LumoInterface *notify)
{
  reset();
  IFFByteStream iff(bs);
  const bool lumo = Walk::open(iff);
  // The calls on notify follow the chunks one by one: then nothing runs
  // ahead of the walk.
  Walk walk(*this, notify, lumo, lumo && !notify && ThreadPool::shared().size() > 1);
  walk.run(iff);
}

GString LumoImage::Walk::lumo_chunk(IFFByteStream &iff, const GString &chkid, int size, double kb)
{
  GP<LumoInfo> &info = page.info;
  GP<LumoAnno> &anno = page.anno;
  GP<IWPixmap> &background = page.background;
  const DecodeLimits &limits = page.limits;
  if (!info && chkid != "INFO")
    G_THROW("LumoDecoder:: Corrupted file (Does not start with INFO chunk)");
  const char *id = chkid;
  GString line;
  if (chkid == "INFO") {
    if (info)
      G_THROW("Lumo Decoder: Corrupted file (Duplicate INFO chunk)");
    info = new LumoInfo;
    info->decode(iff);
    limits.check_pixels("Page", info->width, info->height);
    if (notify)
      notify->info_decoded();
    line.format(" %0.1f Kb\t'%s'\tPage information.\n", kb, id);
  } else if (chkid == "ANTa") {
    if (!anno)
      anno = new LumoAnno;
    read_text(iff, texts.notes);
    line.format(" %0.1f Kb\t'%s'\tPage annotation.\n", kb, id);
  } else if (chkid == "Sjbz") {
    if (const char *refused = claim_layer(LayerKind::MASK))
      G_THROW(refused);
    // Held through a shared_ptr: a std::function's target must not have
    // a destructor that may throw, as GP's may.
    auto jimg = std::make_shared<GP<JB2Image>>();
    *jimg = new JB2Image;
    (*jimg)->set_limits(limits);
    auto decode = [jimg, kb](ByteStream &bs) {
      JB2Image &image = **jimg;
      image.decode(bs);
      GString text;
      text.format(" %0.1f Kb\t'%s'\tJB2 foreground mask (%dx%d)\n", kb, "Sjbz", image.get_width(),
                  image.get_height());
      return text;
    };
    LumoImage &p = page;
    line = decode_layer(LayerTasks::MASK, iff, size, decode, [&p, jimg] { p.mask = *jimg; });
  } else if (chkid == "BG44") {
    ChunkReader copy;
    ByteStream &bs = tasks.background_chunk(iff, size, index, copy, texts);
    if (!background) {
      ReadAhead chunk(bs, 9);
      check_layer_fits(chunk, "background layer", info->width, info->height);
      GP<IWPixmap> bg = new IWPixmap;
      bg->set_limits(limits);
      bg->decode_chunk(chunk);
      background = bg;
      tasks.background_decoded(index);
      layer_updated();
      line.format(" %0.1f Kb\t'%s'\tIW44 background (%dx%d)\n", kb, id, background->get_width(),
                  background->get_height());
    } else {
      own_background().decode_chunk(bs);
      tasks.background_decoded(index);
      layer_updated();
      line.format(" %0.1f Kb\t'%s'\tIW44 background (part %d).\n", kb, id,
                  background->get_serial());
    }
  } else if (chkid == "FG44") {
    if (const char *refused = claim_layer(LayerKind::FOREGROUND))
      G_THROW(refused);
    const int W = info->width, H = info->height;
    const DecodeLimits l = limits;
    auto pixmap = std::make_shared<GP<GPixmap>>();
    auto decode = [pixmap, kb, W, H, l](ByteStream &bs) {
      ReadAhead chunk(bs, 9);
      check_layer_fits(chunk, "foreground layer", W, H);
      GP<IWPixmap> fg = new IWPixmap;
      fg->set_limits(l);
      fg->decode_chunk(chunk);
      *pixmap = fg->get_pixmap();
      GString text;
      text.format(" %0.1f Kb\t'%s'\tIW44 foreground colors (%dx%d)\n", kb, "FG44", fg->get_width(),
                  fg->get_height());
      return text;
    };
    LumoImage &p = page;
    line = decode_layer(LayerTasks::FOREGROUND, iff, size, decode, [&p, pixmap] { p.foreground = *pixmap; });
  } else if (const UnsupportedKind *u = unsupported_kind(chkid)) {
    if (const char *refused = claim_layer(u->layer))
      G_THROW(refused);
    line.format(" %0.1f Kb\t'%s'\t%s\n", kb, id, u->line);
  } else {
    line.format(" %0.1f Kb\t'%s'\tUnknown chunk (Ignored).\n", kb, id);
  }
  return line;
}

GString LumoImage::Walk::iw44_chunk(IFFByteStream &iff, const GString &chkid, double kb)
{
  const char *id = chkid;
  GString line;
  if (chkid == "PM44" || chkid == "BM44") {
    if (!page.info) {
      GP<IWPixmap> bg = new IWPixmap;
      bg->set_limits(page.limits);
      bg->decode_chunk(iff);
      GP<LumoInfo> inf = new LumoInfo;
      inf->width = bg->get_width();
      inf->height = bg->get_height();
      inf->dpi = 100;
      page.background = bg;
      page.info = inf;
      layer_chunks++;
      if (notify)
        notify->info_decoded();
    } else {
      own_background().decode_chunk(iff);
      layer_updated();
    }
    line.format(" %0.1f Kb\t'%s'\tIW44 wavelet data (part %d)\n", kb, id,
                page.background->get_serial());
  } else if (chkid == "ANTa") {
    if (!page.anno)
      page.anno = new LumoAnno;
    read_text(iff, texts.notes);
    line.format(" %0.1f Kb\t'%s'\tPage annotation.\n", kb, id);
  } else {
    line.format(" %0.1f Kb\t'%s'\tUnknown chunk (Ignored).\n", kb, id);
  }
  return line;
}

// ---- LumoPageWalk

LumoPageWalk::LumoPageWalk(const DecodeLimits &limits) : image(new LumoImage)
{
  image->set_limits(limits);
}

LumoPageWalk::~LumoPageWalk() {}

void LumoPageWalk::open(IFFByteStream &iff)
{
  const bool lumo = LumoImage::Walk::open(iff);
  walk.reset(new LumoImage::Walk(*image, 0, lumo, false));
  walk->shared = true;
}

bool LumoPageWalk::next(IFFByteStream &iff)
{
  if (walk->next(iff))
    return true;
  walk->finish(iff);
  return false;
}

bool LumoPageWalk::finished() const { return walk && walk->finished; }

int LumoPageWalk::layer_chunks() const { return walk ? walk->layer_chunks : 0; }

bool LumoPageWalk::has_layer() const
{
  return image->info && (image->mask || image->background || image->foreground);
}

GP<LumoImage> LumoPageWalk::page(long end) const
{
  return walk ? walk->page_so_far(end) : GP<LumoImage>();
}

void LumoImage::append_ratio_line()
{
  // 64-bit product: 3 x 65535 x 65535 does not fit an int.
  double ratio = (double)(3LL * info->width * info->height) / filesize;
  GString line;
  line.format("\nCompression ratio: %0.f (%0.1f Kb)\n", ratio, filesize * kb_per_byte);
  description += line;
}

unsigned int LumoImage::get_memory_usage() const
{
  unsigned int usage = page_memory;
  if (info)
    usage += info->get_memory_usage();
  if (anno)
    usage += anno->get_memory_usage();
  if (background)
    usage += background->get_memory_usage();
  if (foreground)
    usage += foreground->get_memory_usage();
  if (mask)
    usage += mask->get_memory_usage();
  usage += description.length();
  return usage;
}

GString LumoImage::summary() const
{
  GString s;
  if (!info || info->width == 0 || info->height == 0)
    s = "Empty";
  else if (filesize > 100)
    s.format("%dx%d in %0.1f Kb", info->width, info->height, filesize * kb_per_byte);
  else
    s.format("%dx%d", info->width, info->height);
  return s;
}

GString LumoImage::chunk_listing() const { return align_columns(description); }

GString LumoImage::align_columns(const GString &source)
{
  std::string text((const char *)source, source.length());
  // Each pass aligns the first remaining TAB of every line.
  for (;;) {
    size_t maxw = 0, n = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = std::min(text.find('\n', pos), text.size());
      size_t tab = first_tab(text, pos, end);
      if (tab < end) {
        maxw = std::max(maxw, tab - pos);
        n++;
      }
      pos = end + 1;
    }
    if (n == 0)
      break;
    std::string out;
    out.reserve(maxw * n + text.size() + 1);
    for (size_t pos = 0; pos < text.size();) {
      size_t end = std::min(text.find('\n', pos), text.size());
      size_t next = std::min(end + 1, text.size());
      size_t tab = first_tab(text, pos, end);
      if (tab < end) {
        out.append(text, pos, tab - pos);
        out.append(maxw + 2 - (tab - pos), ' ');
        out.append(text, tab + 1, next - tab - 1);
      } else {
        out.append(text, pos, next - pos);
      }
      pos = next;
    }
    text.swap(out);
  }
  return GString(text.c_str(), (unsigned int)text.size());
}

void check_target(const GRect &rect, const GRect &all)
{
  if (!all.contains(rect.xmin, rect.ymin) || !all.contains(rect.xmax - 1, rect.ymax - 1))
    G_THROW("(LumoImage::get_pixmap) Illegal target rectangles");
}

GRect scaled_page_rect(double scale, int width, int height, int dpi)
{
  const double w = scale * width / dpi;
  const double h = scale * height / dpi;
  // Sizes that do not fit an int are refused before any conversion, which
  // would be undefined for them.
  if (!(w < 2147483648.0 && h < 2147483648.0))
    G_THROWF("Cannot render at scale %g: the rendered page would be %.0fx%.0f pixels", scale, w, h);
  const int iw = (int)w, ih = (int)h;
  return GRect(0, 0, iw < 1 ? 1 : iw, ih < 1 ? 1 : ih);
}

int compute_reduction(int W, int H, int w, int h)
{
  for (int r = 1; r < 16; r++)
    if ((W + r - 1) / r == w && (H + r - 1) / r == h)
      return r;
  return 16;
}

bool LumoImage::is_legal_bilevel() const
{
  const int W = get_width(), H = get_height();
  if (!info || W <= 0 || H <= 0)
    return false;
  return mask && mask->get_width() == W && mask->get_height() == H && !background && !foreground;
}

bool LumoImage::is_legal_photo() const
{
  const int W = get_width(), H = get_height();
  if (!info || W <= 0 || H <= 0)
    return false;
  return background && background->get_width() == W && background->get_height() == H && !mask &&
         !foreground;
}

bool LumoImage::is_legal_compound() const
{
  const int W = get_width(), H = get_height();
  if (!info || W <= 0 || H <= 0)
    return false;
  if (!mask || mask->get_width() != W || mask->get_height() != H)
    return false;
  if (!background || !foreground)
    return false;
  const int bgred = compute_reduction(W, H, background->get_width(), background->get_height());
  const int fgred = compute_reduction(W, H, foreground->columns(), foreground->rows());
  return bgred >= 1 && bgred <= 12 && fgred >= 1 && fgred <= 12;
}

// ---- LumoImage: rendering by subsampling

GP<GBitmap> LumoImage::get_stencil_bitmap(const GRect &rect, int subsample, int align) const
{
  const int W = get_width(), H = get_height();
  if (W <= 0 || H <= 0 || !mask || mask->get_width() != W || mask->get_height() != H)
    return 0;
  limits.check_pixels("Output image", rect.width(), rect.height());
  return mask->get_bitmap(rect, subsample, align, 0);
}

GP<GPixmap> LumoImage::get_background_pixmap(const GRect &rect, int subsample, double gamma) const
{
  const int W = get_width(), H = get_height();
  if (W <= 0 || H <= 0 || !info || !background)
    return 0;
  const int w = background->get_width(), h = background->get_height();
  if (w <= 0 || h <= 0)
    return 0;
  limits.check_pixels("Output image", rect.width(), rect.height());
  const double c = gamma_factor(gamma, info->gamma);
  const int red = compute_reduction(W, H, w, h);
  if (red > 12)
    return 0;
  GP<GPixmap> pm;
  if (subsample == red || subsample == 2 * red || subsample == 4 * red || subsample == 8 * red) {
    pm = background->get_pixmap(subsample / red, rect);
  } else if (3 * subsample == 4 * red) {
    // A further 4:3 reduction of the background at full resolution.
    GRect xrect;
    xrect.xmin = (rect.xmin / 3) * 4;
    xrect.ymin = (rect.ymin / 3) * 4;
    xrect.xmax = ((rect.xmax + 2) / 3) * 4;
    xrect.ymax = ((rect.ymax + 2) / 3) * 4;
    if (xrect.xmax > w)
      xrect.xmax = w;
    if (xrect.ymax > h)
      xrect.ymax = h;
    GP<GPixmap> src = background->get_pixmap(1, xrect);
    if (src) {
      GRect nrect = rect;
      nrect.translate(-3 * (rect.xmin / 3), -3 * (rect.ymin / 3));
      pm = new GPixmap;
      pm->downsample43(src, &nrect);
    }
  } else {
    GPixmapScaler gs;
    const int p = background_scaler(gs, subsample, red);
    GRect xrect;
    gs.required_input_rect(rect, xrect);
    GP<GPixmap> src = background->get_pixmap(p, xrect);
    if (src) {
      pm = new GPixmap;
      gs.scale(xrect, *src, rect, *pm);
    }
  }
  if (pm && c != 1.0)
    pm->color_correct(c);
  return pm;
}

bool LumoImage::paint_foreground(const GP<GPixmap> &pm, const GRect &rect, int subsample,
                                 double gamma) const
{
  const int W = get_width(), H = get_height();
  if (W < 1 || H < 1 || !info)
    return false;
  const double c = gamma_factor(gamma, info->gamma);
  // Without a pixmap to paint on there is nothing to do: testing it before
  // rendering the mask spares a mask-only page a second rendering.
  if (!mask || !foreground || !pm)
    return false;
  // What get_stencil_bitmap asks of the mask, asked once for all the bands.
  if (mask->get_width() != W || mask->get_height() != H)
    return false;
  limits.check_pixels("Output image", rect.width(), rect.height());
  const int fw = foreground->columns(), fh = foreground->rows();
  const int red = compute_reduction(W, H, fw, fh);
  if (red > 12)
    return false;
  const int k = subsample >= red ? 1 : red / subsample;
  const int wanted = k * subsample;
  GP<GPixmap> fg = foreground;
  if (red != wanted) {
    // Rescale the foreground from reduction red to reduction wanted.
    const int dw = (fw * red + wanted - 1) / wanted;
    const int dh = (fh * red + wanted - 1) / wanted;
    fg = 0;
    {
      std::lock_guard<std::mutex> hold(cache_lock);
      if (fg_cache.source == foreground && fg_cache.wanted == wanted && fg_cache.pixmap &&
          (int)fg_cache.pixmap->columns() == dw && (int)fg_cache.pixmap->rows() == dh)
        fg = fg_cache.pixmap;
    }
    if (!fg) {
      GPixmapScaler gs(fw, fh, dw, dh);
      gs.set_horz_ratio(red, wanted);
      gs.set_vert_ratio(red, wanted);
      fg = new GPixmap;
      gs.scale(GRect(0, 0, fw, fh), *foreground, GRect(0, 0, dw, dh), *fg);
    }
    std::lock_guard<std::mutex> hold(cache_lock);
    fg_cache.source = foreground;
    fg_cache.wanted = wanted;
    fg_cache.pixmap = fg;
  }
  // The mask renders any part exactly as the same part of the whole, so
  // bands of rows render their part of it and paint it on the threads.
  auto paint = [&](const GRect &part, GPixmap &target) {
    GP<GBitmap> bm = get_stencil_bitmap(part, subsample, 1);
    target.stencil(bm, fg, k, &part, c);
  };
  const int w = rect.width(), h = rect.height();
  if ((int)pm->rows() != h || (int)pm->columns() != w || (int)pm->row_stride() != w) {
    paint(rect, *pm);
    return true;
  }
  ThreadPool::shared().parallel_for(h, std::max(16, (1 << 15) / std::max(1, w)), [&](int y0, int y1) {
    GPixmap rows;
    rows.attach_buffer((*pm)[y0], w, y1 - y0);
    paint(GRect(rect.xmin, rect.ymin + y0, w, y1 - y0), rows);
  });
  return true;
}

int LumoImage::background_scaler(GPixmapScaler &gs, int subsample, int red) const
{
  const int W = get_width(), H = get_height();
  const int w = background->get_width(), h = background->get_height();
  int p = 16;
  while (p > 1 && subsample < p * red)
    p >>= 1;
  gs.set_input_size((w + p - 1) / p, (h + p - 1) / p);
  gs.set_output_size((W + subsample - 1) / subsample, (H + subsample - 1) / subsample);
  gs.set_horz_ratio(red * p, subsample);
  gs.set_vert_ratio(red * p, subsample);
  return p;
}

bool LumoImage::scaled_bands(const GRect &rect, int subsample, int red, int band_rows,
                             const std::function<void(const GP<GPixmap> &, int, int)> &hand_out) const
{
  // The scaler of get_background_pixmap; it makes any band of its output
  // exactly as the same rows of the whole, from any input that covers the
  // band's, so only the source is made once.
  GPixmapScaler gs;
  const int p = background_scaler(gs, subsample, red);
  GRect xrect;
  gs.required_input_rect(rect, xrect);
  const auto band_of = [&](int y0, int top) {
    return GRect(rect.xmin, rect.ymin + y0, rect.width(), top - y0);
  };
  // The bands go into one buffer while the sink keeps none: fresh memory
  // for each would cost more to map in than to fill.
  GP<GPixmap> buffer;
  const auto band_pixmap = [&](int rows) {
    if (!buffer || buffer->get_count() > 1)
      buffer = new GPixmap(std::min(band_rows, std::max(rect.height(), 1)), rect.width());
    return GP<GPixmap>(new PixmapBand(buffer, 0, rows));
  };
  // The whole width of the layer at its own resolution is never held:
  // rows of it are made as the bands come, a few dozen a thread at once.
  // A source within 3 pixels of every edge of the layer is rebuilt from all
  // of it at every level (the finest takes 3 pixels around the part, and
  // each coarser one, which rounds the part in by less than its step, adds
  // three steps), so its pixels are those of the whole layer.
  const int w = background->get_width(), h = background->get_height();
  const bool all_of_it =
      xrect.xmin <= 3 && xrect.ymin <= 3 && xrect.xmax >= w - 3 && xrect.ymax >= h - 3;
  if (p == 1 && all_of_it && band_rows < rect.height()) {
    std::unique_ptr<IWPixmap::Bands> bands;
    {
      Progress::Span reconstruction(0, 0.25);
      bands.reset(new IWPixmap::Bands(*background));
    }
    if (bands->empty())
      return false;
    const int chunk = std::max(64, 32 * ThreadPool::shared().size());
    // The source's rows in one buffer, reused from one part to the next.
    GP<GPixmap> rows, src;
    GRect have;
    Progress::Span pixels(0.25, 1);
    for (int top = rect.height(); top > 0; top -= band_rows) {
      const int y0 = std::max(0, top - band_rows);
      const GRect band = band_of(y0, top);
      GRect need;
      gs.required_input_rect(band, need);
      if (!src || need.ymin < have.ymin || need.ymax > have.ymax) {
        have = GRect(0, std::max(xrect.ymin, need.ymax - std::max(chunk, need.height())), w, 0);
        have.ymax = need.ymax;
        src = 0;
        if (!rows || (int)rows->rows() < have.height())
          rows = new GPixmap(std::max(chunk, have.height()), w);
        src = new PixmapBand(rows, 0, have.height());
        bands->pixels(have.ymin, have.ymax, *src);
      }
      GP<GPixmap> out = band_pixmap(top - y0);
      gs.scale(have, *src, band, *out);
      hand_out(out, y0, top);
      out = 0;
      Progress::point(1 - (double)y0 / rect.height());
    }
    return true;
  }
  GP<GPixmap> src;
  {
    Progress::Span reconstruction(0, 0.5);
    src = background->get_pixmap(p, xrect);
  }
  if (!src)
    return false;
  Progress::Span pixels(0.5, 1);
  for (int top = rect.height(); top > 0; top -= band_rows) {
    const int y0 = std::max(0, top - band_rows);
    GP<GPixmap> out = band_pixmap(top - y0);
    gs.scale(xrect, *src, band_of(y0, top), *out);
    hand_out(out, y0, top);
    out = 0;
    Progress::point(1 - (double)y0 / rect.height());
  }
  return true;
}

bool LumoImage::get_pixmap_bands(LumoPixmapRendering get, const GRect &rect, int subsample,
                                 double gamma, int band_rows, const LumoPixmapBands &sink) const
{
  const LumoPixmapRendering page_pixmap = &LumoImage::get_pixmap;
  const LumoPixmapRendering background_pixmap = &LumoImage::get_background_pixmap;
  const bool paint = get == page_pixmap;
  if (!paint && get != background_pixmap)
    return false;
  // What get_background_pixmap asks before it reconstructs the layer
  // directly at one of its own reductions.
  const int W = get_width(), H = get_height();
  if (W <= 0 || H <= 0 || !info || !background)
    return false;
  const int w = background->get_width(), h = background->get_height();
  if (w <= 0 || h <= 0)
    return false;
  const int red = compute_reduction(W, H, w, h);
  // At the subsamplings get_background_pixmap scales to, the scaled
  // rendering below; a 4:3 reduction is made whole.
  const bool own = subsample == red || subsample == 2 * red || subsample == 4 * red ||
                   subsample == 8 * red;
  if (red > 12 || (!own && 3 * subsample == 4 * red))
    return false;
  // What paint_foreground asks before it paints; a page with a mask that
  // cannot be painted renders nothing.
  bool fg = false;
  if (paint) {
    fg = mask && foreground && mask->get_width() == W && mask->get_height() == H &&
         compute_reduction(W, H, foreground->columns(), foreground->rows()) <= 12;
    if (!fg && mask)
      return false;
  }
  limits.check_pixels("Output image", rect.width(), rect.height());
  const double c = gamma_factor(gamma, info->gamma);
  band_rows = std::max(band_rows, 1);
  // Rows y0..top of rect, corrected and painted, to the sink.
  auto hand_out = [&](const GP<GPixmap> &band, int y0, int top) {
    if (c != 1.0)
      band->color_correct(c);
    if (fg)
      paint_foreground(band, GRect(rect.xmin, rect.ymin + y0, rect.width(), top - y0), subsample,
                       gamma);
    sink(band);
  };
  if (!own)
    return scaled_bands(rect, subsample, red, band_rows, hand_out);
  // The whole layer at its own resolution: its raster is never made, only
  // a band of it at a time, in one buffer while the sink keeps no band.
  if (subsample == red && rect == GRect(0, 0, w, h) && band_rows < h) {
    std::unique_ptr<IWPixmap::Bands> bands;
    {
      Progress::Span reconstruction(0, 0.5);
      bands.reset(new IWPixmap::Bands(*background));
    }
    if (bands->empty())
      return false;
    GP<GPixmap> buffer = new GPixmap(band_rows, w);
    Progress::Span pixels(0.5, 1);
    for (int top = h; top > 0; top -= band_rows) {
      const int y0 = std::max(0, top - band_rows);
      if (buffer->get_count() > 1)
        buffer = new GPixmap(band_rows, w);
      GP<GPixmap> band = new PixmapBand(buffer, 0, top - y0);
      bands->pixels(y0, top, *band);
      hand_out(band, y0, top);
      band = 0;
      Progress::point(1 - (double)y0 / h);
    }
    return true;
  }
  GP<GPixmap> planes;
  {
    // Reconstruction and bands of pixels take about the same time.
    Progress::Span reconstruction(0, 0.5);
    planes = background->get_planes(subsample / red, rect);
  }
  if (!planes || !(*planes)[0] || (int)planes->row_stride() != rect.width())
    return false;
  Progress::Span pixels(0.5, 1);
  for (int top = rect.height(); top > 0; top -= band_rows) {
    const int y0 = std::max(0, top - band_rows);
    background->planes_to_pixels(*planes, y0, top);
    hand_out(new PixmapBand(planes, y0, top - y0), y0, top);
    Progress::point(1 - (double)y0 / rect.height());
  }
  return true;
}

GP<GPixmap> LumoImage::get_foreground_pixmap(const GRect &rect, int subsample, double gamma) const
{
  if (get_width() <= 0 || get_height() <= 0)
    return 0;
  limits.check_pixels("Output image", rect.width(), rect.height());
  GP<GPixmap> pm = new GPixmap(rect.height(), rect.width(), &GColor::WHITE);
  if (paint_foreground(pm, rect, subsample, gamma))
    return pm;
  return 0;
}

GP<GPixmap> LumoImage::get_pixmap(const GRect &rect, int subsample, double gamma) const
{
  GP<GPixmap> pm = get_background_pixmap(rect, subsample, gamma);
  if (paint_foreground(pm, rect, subsample, gamma))
    return pm;
  if (mask)
    return 0;
  return pm;
}

// ---- LumoImage: rendering by scaling

namespace {


// The subsampling that renders a W x H page at w x h directly, or 0.
// 64-bit products: the output size may be anything an int holds.
int integer_factor(long long w, long long h, long long W, long long H)
{
  for (int red = 1; red < 16; red++)
    if (std::llabs(w * red - W) < red && std::llabs(h * red - H) < red)
      return red;
  return 0;
}

bool source_fits(long long w, long long h, long long W, long long H, int red)
{
  return (w * red < W && h * red < H) || 3 * w * red < W || 3 * h * red < H;
}

} // namespace

namespace {

// The band of rect that is k-th from the top, for bands of band_rows rows.
GRect band_of(const GRect &rect, int band_rows, long long k)
{
  const long long top = rect.ymax - k * band_rows;
  const long long bottom = std::max<long long>(rect.ymin, top - band_rows);
  return GRect(rect.xmin, (int)bottom, rect.width(), (int)(top - bottom));
}

long long band_count(const GRect &rect, int band_rows)
{
  return rect.height() <= 0 ? 1 : ((long long)rect.height() + band_rows - 1) / band_rows;
}

// The part inrect of the output page all, checked, in the coordinates of
// all's corner; the output and page sizes; bands of at least one row.
struct Target {
  GRect rect;
  int w, h, W, H;
  int band_rows;
  Target(const LumoImage &page, const GRect &inrect, const GRect &all, int rows)
      : rect(inrect), w(all.width()), h(all.height()), W(page.get_width()),
        H(page.get_height()), band_rows(std::max(rows, 1))
  {
    check_target(inrect, all);
    page.get_limits().check_pixels("Output image", inrect.width(), inrect.height());
    rect.translate(-all.xmin, -all.ymin);
  }
  // Sets the scaler from the page at 1/red to the output; the part of its
  // source that rect needs.
  GRect source_rect(GScaler &s, int red) const
  {
    s.set_horz_ratio(w * red, W);
    s.set_vert_ratio(h * red, H);
    GRect srect;
    s.required_input_rect(rect, srect);
    return srect;
  }
};

// The source rendering of a scaled one: the first quarter of its progress.
template <class Render>
auto render_source(const Render &render)
{
  Progress::Span source(0, 0.25);
  return render();
}

// The rest of a scaled rendering: src (the source part srect) scaled into
// t.rect band by band, from the top, into the images make gives.
template <class Scaler, class Image, class Sink, class Make>
void scale_bands(Scaler &scaler, const GRect &srect, const Image &src, const Target &t,
                 const Sink &sink, const Make &make)
{
  Progress::Span scaling(0.25, 1);
  const long long bands = band_count(t.rect, t.band_rows);
  for (long long k = 0; k < bands; k++) {
    const GRect band = band_of(t.rect, t.band_rows, k);
    auto image = make(band);
    scaler.scale(srect, src, band, *image);
    sink(image);
    Progress::point((k + 1.0) / bands);
  }
}

} // namespace

bool do_bitmap_bands(const LumoImage &page, LumoBitmapRendering get, const GRect &inrect,
                     const GRect &all, int align, int band_rows, const LumoBitmapBands &sink)
{
  const Target t(page, inrect, all, band_rows);
  const GRect &rect = t.rect;
  if (int red = integer_factor(t.w, t.h, t.W, t.H)) {
    // The mask renders any part exactly as the same part of the whole.
    const long long bands = band_count(rect, t.band_rows);
    for (long long k = 0; k < bands; k++) {
      GP<GBitmap> bm = (page.*get)(band_of(rect, t.band_rows, k), red, align);
      if (!bm && k == 0)
        return false;
      if (!bm)
        G_THROW("Cannot render the requested image");
      sink(bm);
      Progress::point((k + 1.0) / bands);
    }
    return true;
  }
  int red = 15;
  while (red > 1 && !source_fits(t.w, t.h, t.W, t.H, red))
    red--;
  // The scaler refuses outputs above 0x7fffffff / 16 before w * red is formed.
  GBitmapScaler bs((t.W + red - 1) / red, (t.H + red - 1) / red, t.w, t.h);
  const GRect srect = t.source_rect(bs, red);
  const GP<GBitmap> src = render_source([&] { return (page.*get)(srect, red, 1); });
  if (!src)
    return false;
  const int rw = rect.width();
  const int border = (int)(((long long)rw + align - 1) / align * align - rw);
  scale_bands(bs, srect, *src, t, sink,
              [&](const GRect &band) { return GP<GBitmap>(new GBitmap(band.height(), rw, border)); });
  return true;
}

bool do_pbm_bands(const LumoImage &page, const GRect &inrect, const GRect &all, int band_rows,
                  const LumoPbmBands &sink)
{
  const Target t(page, inrect, all, band_rows);
  const GRect &rect = t.rect;
  // What get_stencil_bitmap asks, and bitmaps of the sizes get_bitmap makes.
  const GP<JB2Image> mask = page.get_mask();
  if (integer_factor(t.w, t.h, t.W, t.H) != 1 || t.W <= 0 || t.H <= 0 || !mask ||
      mask->get_width() != t.W || mask->get_height() != t.H || rect.width() > 0xffff ||
      std::min(t.band_rows, rect.height()) > 0xffff)
    return false;
  const int columns = std::max(0, rect.width());
  const size_t stride = ((size_t)columns + 7) / 8;
  std::vector<unsigned char> rows(stride * (size_t)std::max(0, std::min(t.band_rows, rect.height())));
  const long long bands = band_count(rect, t.band_rows);
  for (long long k = 0; k < bands; k++) {
    const GRect band = band_of(rect, t.band_rows, k);
    page.get_limits().check_pixels("Output image", band.width(), band.height());
    if (!mask->get_pbm_rows(band, rows.data())) {
      if (k == 0)
        return false;
      G_THROW("Cannot render the requested image");
    }
    sink(rows.data(), band.height(), columns);
    Progress::point((k + 1.0) / bands);
  }
  return true;
}

bool do_pixmap_bands(const LumoImage &page, LumoPixmapRendering get, const GRect &inrect,
                     const GRect &all, double gamma, int band_rows, const LumoPixmapBands &sink,
                     int pixel_rows)
{
  const Target t(page, inrect, all, band_rows);
  const GRect &rect = t.rect;
  if (int red = integer_factor(t.w, t.h, t.W, t.H)) {
    // Whole: a wavelet layer renders a part only approximately as the same
    // part of the whole. Its pixels, though, are made band by band.
    if (page.get_pixmap_bands(get, rect, red, gamma, pixel_rows > 0 ? pixel_rows : t.band_rows,
                              sink))
      return true;
    GP<GPixmap> pm = (page.*get)(rect, red, gamma);
    if (!pm)
      return false;
    sink(pm);
    return true;
  }
  static const int reductions[] = {12, 6, 4, 3, 2};
  int red = 1;
  for (int r : reductions)
    if (source_fits(t.w, t.h, t.W, t.H, r)) {
      red = r;
      break;
    }
  GPixmapScaler ps((t.W + red - 1) / red, (t.H + red - 1) / red, t.w, t.h);
  const GRect srect = t.source_rect(ps, red);
  const GP<GPixmap> src = render_source([&] { return (page.*get)(srect, red, gamma); });
  if (!src)
    return false;
  // The scaler makes any band of its output exactly as the same rows of
  // the whole, from the same input.
  scale_bands(ps, srect, *src, t, sink, [](const GRect &) { return GP<GPixmap>(new GPixmap); });
  return true;
}

namespace {

// A rendering that bands(band_rows, sink) makes, in one band.
template <class Image, class Bands>
GP<Image> in_one_band(const Bands &bands)
{
  GP<Image> whole;
  bands(INT_MAX, [&](const GP<Image> &band) { whole = band; });
  return whole;
}

} // namespace

GP<GBitmap> do_bitmap(const LumoImage &page, LumoBitmapRendering get, const GRect &rect,
                      const GRect &all, int align)
{
  return in_one_band<GBitmap>([&](int rows, const LumoBitmapBands &sink) {
    return do_bitmap_bands(page, get, rect, all, align, rows, sink);
  });
}

GP<GPixmap> do_pixmap(const LumoImage &page, LumoPixmapRendering get, const GRect &rect,
                      const GRect &all, double gamma)
{
  return in_one_band<GPixmap>([&](int rows, const LumoPixmapBands &sink) {
    return do_pixmap_bands(page, get, rect, all, gamma, rows, sink);
  });
}

GP<GBitmap> LumoImage::get_stencil_bitmap(const GRect &rect, const GRect &all, int align) const
{
  return do_bitmap(*this, &LumoImage::get_stencil_bitmap, rect, all, align);
}

GP<GPixmap> LumoImage::get_background_pixmap(const GRect &rect, const GRect &all,
                                             double gamma) const
{
  return do_pixmap(*this, &LumoImage::get_background_pixmap, rect, all, gamma);
}

GP<GPixmap> LumoImage::get_foreground_pixmap(const GRect &rect, const GRect &all,
                                             double gamma) const
{
  return do_pixmap(*this, &LumoImage::get_foreground_pixmap, rect, all, gamma);
}

GP<GPixmap> LumoImage::get_pixmap(const GRect &rect, const GRect &all, double gamma) const
{
  return do_pixmap(*this, &LumoImage::get_pixmap, rect, all, gamma);
}
