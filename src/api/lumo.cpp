// The C interface: page objects over LumoImage, rendering into caller
// buffers, encoding through PageEncoder; no exception crosses it.
#include "lumo/lumo.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "io/ByteStream.h"
#include "core/DecodeLimits.h"
#include "dsp/Dsp.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "image/GPixmap.h"
#include "core/GRect.h"
#include "core/Progress.h"
#include "core/ThreadPool.h"
#include "codec/IWImage.h"
#include "codec/JB2Image.h"
#include "page/LumoImage.h"
#include "page/LumoProbe.h"
#include "page/LumoStream.h"
#include "encoder/PageEncoder.h"

// Turns coded bytes into page handles, pages into pixels in a caller's buffer, and caller images
// into coded bytes. Calls that take an lumo_error run their work inside guarded(), which makes a
// status and a message of any exception. Options pass through options_of() first, which fills a
// current struct from the caller's version of it; the matching init function has to set
// api_version beforehand. Rendering gets its rectangles from geometry() and then copies band after
// band; encoding goes through encode_with(), which checks, encodes into memory and hands out a
// malloc block. Pages, streams and encoded blocks belong to the caller until closed or freed.
struct lumo_page {
  GP<LumoImage> image;
};

struct lumo_stream {
  lumo_stream(const DecodeLimits &limits, int threads) : stream(limits), threads(threads) {}
  LumoStream stream;
  // The options themselves are not kept after lumo_stream_new, so the count is stored here and
  // applied again around each feed and page call.
  const int threads; // of the options it was made with
};

namespace {

// Returns the status it was given, so that a check can record its error and leave in one
// statement. A null err is allowed: the caller then gets the status alone.
lumo_status fail(lumo_error *err, lumo_status status, const char *message)
{
  if (err) {
    err->status = status;
    // The message goes through "%s" because it may hold a file name, in which a percent sign must
    // not act as a format. A text longer than the field is cut and still ends in a zero.
    snprintf(err->message, sizeof(err->message), "%s", message);
  }
  return status;
}

// Runs body, turning whatever it throws into a status and message; a
// GException is failed_as unless it is the out-of-memory one.
template <class F> lumo_status guarded(lumo_error *err, lumo_status failed_as, F body)
{
  // The order of the tests matters. A cancellation travels as a GException and is sorted out
  // first, and bad_alloc has to be caught before std::exception, its base class, or it would be
  // reported as failed_as.
  try {
    const lumo_status s = body();
    // err is cleared on success alone. For another status the body has already filled it through
    // fail(), and clearing it here would lose that message.
    if (s == LUMO_OK && err) {
      err->status = LUMO_OK;
      err->message[0] = 0;
    }
    return s;
  } catch (const GException &e) {
    if (Progress::is_cancel(e))
      return fail(err, LUMO_ERROR_CANCELLED, e.get_message());
    return fail(err, e.is_memory_error() ? LUMO_ERROR_MEMORY : failed_as, e.get_message());
  } catch (const std::bad_alloc &) {
    return fail(err, LUMO_ERROR_MEMORY, GException::outofmemory);
  } catch (const std::exception &e) {
    return fail(err, failed_as, e.what());
  } catch (...) {
    return fail(err, failed_as, "Unknown failure");
  }
}

// The versions of the options structs: LUMO_API_VERSION and the earlier
// ones, whose callers' structs end where that version's fields do.
bool version_ok(uint32_t api_version) { return api_version == 1 || api_version == LUMO_API_VERSION; }

// A version 1 struct ends after its last field: the offset of that field plus its size. When a
// later version adds fields behind it, these three sizes must stay as they are, since callers
// built with version 1 own no memory beyond them.
constexpr size_t decode_options_v1 = offsetof(lumo_decode_options, work_per_byte) + sizeof(uint64_t);
constexpr size_t render_options_v1 = offsetof(lumo_render_options, segment_height) + sizeof(int);
constexpr size_t encode_options_v1 = offsetof(lumo_encode_options, quality) + sizeof(int);

// The bytes of an options struct of that version the library may touch.
size_t extent(uint32_t api_version, size_t v1, size_t full) { return api_version == 1 ? v1 : full; }

// The caller's options (NULL: the defaults) as a struct of the current
// version: a struct of an earlier version is read only as far as that
// version defines it, the later fields keeping their defaults. False for a
// struct of an unknown version. Every read of the caller's options goes
// through these.
template <class T>
bool take_options(const T *in, T &out, size_t v1, lumo_status (*init)(T *, int))
{
  // The defaults go in first and the caller's bytes over them. In the other order the init call
  // would wipe out what the caller had set.
  init(&out, LUMO_API_VERSION);
  if (!in)
    return true;
  // api_version is read before the rest of the struct, because it decides how many bytes may be
  // read at all. On an unknown version, out is left holding the defaults.
  const uint32_t v = in->api_version;
  if (!version_ok(v))
    return false;
  // The copy brings api_version along, so for a version 1 caller out.api_version is 1 although the
  // later fields are there too, with their defaults.
  memcpy(static_cast<void *>(&out), in, extent(v, v1, sizeof(T)));
  return true;
}

bool options_of(const lumo_decode_options *in, lumo_decode_options &out)
{
  return take_options(in, out, decode_options_v1, lumo_decode_options_init);
}

bool options_of(const lumo_render_options *in, lumo_render_options &out)
{
  return take_options(in, out, render_options_v1, lumo_render_options_init);
}

bool options_of(const lumo_encode_options *in, lumo_encode_options &out)
{
  return take_options(in, out, encode_options_v1, lumo_encode_options_init);
}

// A caller's 0 means no limit. It becomes the largest 64-bit number, so that the decoder's
// comparisons need no special case for it.
uint64_t limit_of(uint64_t v) { return v ? v : UINT64_MAX; }

const char *const bad_decode_options =
    "Unknown version of lumo_decode_options (use lumo_decode_options_init)";
const char *const bad_render_options =
    "Unknown version of lumo_render_options (use lumo_render_options_init)";

DecodeLimits limits_of(const lumo_decode_options &o)
{
  DecodeLimits limits;
  limits.named_as_options = true;
  limits.max_pixels = limit_of(o.max_pixels);
  limits.max_wavelet_pixels = limit_of(o.max_wavelet_pixels);
  limits.work_per_byte = limit_of(o.work_per_byte);
  return limits;
}

const char *const bad_threads = "threads must be 0 or more";

lumo_status open_stream(ByteStream &bs, const lumo_decode_options &o, lumo_page **page)
{
  // Declared before the image, so the caller's thread setting is in force for the whole of the
  // decoding and ends when the function returns, by an exception as well.
  ThreadPool::Threads threads(o.threads);
  GP<LumoImage> image = new LumoImage;
  image->set_limits(limits_of(o));
  image->decode(bs, 0);
  // The page functions ask the image for its size and resolution without testing for the
  // information chunk, so an image that decoded without one is refused here. Both callers report
  // the throw as LUMO_ERROR_DATA.
  if (!image->get_info())
    G_THROW("Cannot find INFO chunk. Aborting.");
  // The page is made only after decoding has succeeded, and the caller's pointer is set last. A
  // failure before that leaves the null which the callers stored there.
  lumo_page *p = new lumo_page;
  p->image = image;
  *page = p;
  return LUMO_OK;
}

// The whole rendered page and the part of it produced, in the library's
// coordinates (origin at the bottom left); an argument status when the
// options ask for something impossible. lumo_page_render_size and
// lumo_page_render both answer from here, so that they refuse the same.
lumo_status geometry(const LumoImage &image, const lumo_render_options &o, GRect &all,
                     GRect &part, lumo_error *err)
{
  // The switch over the layers in lumo_page_render has no default case and relies on this range
  // test having refused other values.
  if (o.layer < LUMO_RENDER_COMPOSITE || o.layer > LUMO_RENDER_BACKGROUND)
    return fail(err, LUMO_ERROR_ARGUMENT, "Unknown layer");
  // Impossible values of subsample or dpi skip both calls here and are refused with their own
  // message by the switch below. What the try block catches is a size that scaled_page_rect itself
  // rejects.
  try {
    // Subsampling is expressed as a resolution: a 300 dpi page at factor 3 is asked for at 100
    // dpi. The cast keeps the fraction, so that factor 7 gives about 42.86 and not 42.
    if (o.scaling == LUMO_SCALE_SUBSAMPLE && o.subsample >= 1)
      all = scaled_page_rect((double)image.get_dpi() / o.subsample, image.get_width(),
                             image.get_height(), image.get_dpi());
    else if (o.scaling == LUMO_SCALE_DPI && o.dpi > 0)
      all = scaled_page_rect(o.dpi, image.get_width(), image.get_height(), image.get_dpi());
  } catch (const GException &e) {
    // Lack of memory is not the caller's mistake. It is passed on to guarded(), which reports it
    // as LUMO_ERROR_MEMORY.
    if (e.is_memory_error())
      throw;
    return fail(err, LUMO_ERROR_ARGUMENT, e.get_message());
  }
  switch (o.scaling) {
  case LUMO_SCALE_SUBSAMPLE:
    if (o.subsample < 1)
      return fail(err, LUMO_ERROR_ARGUMENT, "The subsampling factor must be 1 or more");
    break;
  case LUMO_SCALE_DPI:
    // Written as a negated comparison, which would refuse a NaN as well, since a NaN is not above
    // 0.
    if (!(o.dpi > 0))
      return fail(err, LUMO_ERROR_ARGUMENT, "The resolution must be above 0");
    break;
  case LUMO_SCALE_SIZE:
    if (o.width < 1 || o.height < 1)
      return fail(err, LUMO_ERROR_ARGUMENT, "The size must be 1 by 1 pixels or more");
    all = GRect(0, 0, o.width, o.height);
    break;
  default:
    return fail(err, LUMO_ERROR_ARGUMENT, "Unknown scaling");
  }
  if (!o.segment) {
    part = all;
  } else {
    // In long long the sums x + w and y + h cannot overflow. With int, an x of 2147483647 and a
    // width of 1 would wrap to a negative number and pass the test.
    const long long W = all.width(), H = all.height();
    const long long x = o.segment_x, y = o.segment_y, w = o.segment_width, h = o.segment_height;
    if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > W || y + h > H)
      return fail(err, LUMO_ERROR_ARGUMENT, "The segment is not inside the rendered page");
    // The caller counts segment rows from the top and GRect counts from the bottom. On a page 100
    // rows high, a segment at y 10 with 20 rows gets the lower edge 100 - 10 - 20 = 70.
    part = GRect((int)x, (int)(H - y - h), (int)w, (int)h);
  }
  // The largest raster the library makes.
  if (part.width() > 65535 || part.height() > 65535)
    return fail(err, LUMO_ERROR_ARGUMENT,
                "The rendering must be at most 65535 pixels wide and 65535 high (render a segment)");
  // No result is looked at, so a refusal can reach the callers only as an exception. It is made
  // for the part and not for the whole page, so a small segment of a huge rendering is measured by
  // its own size.
  image.get_limits().check_pixels("Output image", part.width(), part.height());
  return LUMO_OK;
}

// The weights add up to 256, so the shift by 8 divides by their sum and the 128 rounds to nearest.
// White gives (255 * 256 + 128) >> 8 = 255, and pure red gives (77 * 255 + 128) >> 8 = 77.
unsigned char luminance(const GColor &c)
{
  return (unsigned char)((77 * c.r + 150 * c.g + 29 * c.b + 128) >> 8);
}

// The bytes of a pixel in format, 0 for no lumo_pixel_format.
size_t pixel_bytes(int format)
{
  switch (format) {
  case LUMO_PIXEL_GRAY:
    return 1;
  case LUMO_PIXEL_RGB:
    return 3;
  case LUMO_PIXEL_RGBA:
  case LUMO_PIXEL_BGRA:
    return 4;
  }
  // The zero doubles as the validity test: check_image and lumo_page_render refuse a format for
  // which they get it.
  return 0;
}

// The rendering's rows written straight into the caller's buffer, in its
// format (alpha 255), top row first.
void copy_pixmap(const GPixmap &pm, int format, unsigned char *buffer, size_t stride)
{
  // The rows are handed to the dsp routines as plain bytes, three to a pixel. Padding in GColor
  // would shift each pixel after the first.
  static_assert(sizeof(GColor) == 3, "pixels are packed 3-byte records");
  // The second argument of parallel_for below is derived from the width: 65536 / 1000 = 65 rows
  // for a width of 1000, and 1 for widths above 65536. The inner max keeps a width of 0 from being
  // a divisor.
  const int h = pm.rows(), w = pm.columns();
  // A band of a large rendering is copied on the threads.
  ThreadPool::shared().parallel_for(h, std::max(1, (1 << 16) / std::max(1, w)), [&](int y0, int y1) {
    for (int y = y0; y < y1; y++) {
      // The library stores the bottom row first and the caller wants the top row first, so for h =
      // 100 output row 0 is read from row 99. Each y writes a single output row of its own, which
      // lets the pieces run at the same time.
      const GColor *src = pm[h - 1 - y];
      unsigned char *dst = buffer + (size_t)y * stride;
      switch (format) {
      case LUMO_PIXEL_RGB:
        dsp::rgb_from_bgr(reinterpret_cast<const unsigned char *>(src), dst, w);
        break;
      case LUMO_PIXEL_RGBA:
      case LUMO_PIXEL_BGRA:
        dsp::rgba_from_bgr(reinterpret_cast<const unsigned char *>(src), dst, w,
                           format == LUMO_PIXEL_BGRA);
        break;
      // Gray is left as the default; lumo_page_render has already refused numbers that are no
      // format.
      default:
        dsp::gray_from_bgr(reinterpret_cast<const unsigned char *>(src), dst, w);
      }
    }
  });
}

// Pixel v of a bitmap of n gray levels is level n - 1 - v (0 black), scaled to 0..255.
void copy_bitmap(const GBitmap &bm, int format, unsigned char *buffer, size_t stride)
{
  const int h = bm.rows(), w = bm.columns();
  const int maxval = bm.gray_count() - 1;
  unsigned char ramp[256];
  // With 4 levels maxval is 3, and the values 0, 1, 2, 3 become 255, 170, 85, 0; adding maxval / 2
  // rounds to nearest. The table covers all 256 byte values, so a pixel above maxval still finds
  // an entry, which is black.
  for (int v = 0; v < 256; v++)
    ramp[v] = v > maxval ? 0 : (unsigned char)(((maxval - v) * 255 + maxval / 2) / maxval);
  for (int y = 0; y < h; y++) {
    const unsigned char *src = bm[h - 1 - y];
    unsigned char *dst = buffer + (size_t)y * stride;
    // RGBA and BGRA can share a branch below because the three color bytes are equal, so their
    // order makes no difference.
    if (format == LUMO_PIXEL_RGB) {
      for (int x = 0; x < w; x++, dst += 3)
        dst[0] = dst[1] = dst[2] = ramp[src[x]];
    } else if (format == LUMO_PIXEL_RGBA || format == LUMO_PIXEL_BGRA) {
      for (int x = 0; x < w; x++, dst += 4) {
        dst[0] = dst[1] = dst[2] = ramp[src[x]];
        dst[3] = 255;
      }
    } else {
      for (int x = 0; x < w; x++)
        dst[x] = ramp[src[x]];
    }
  }
}

// ---- Encoding

lumo_status check_image(const lumo_image *img, const char *what, lumo_error *err)
{
  // The order of the checks counts: the pointer is tested before the fields are read, and the
  // format before the size, since the smallest stride is computed from the bytes per pixel.
  char msg[128];
  if (!img || !img->pixels) {
    snprintf(msg, sizeof(msg), "No %s image", what);
    return fail(err, LUMO_ERROR_ARGUMENT, msg);
  }
  if (!pixel_bytes(img->format)) {
    snprintf(msg, sizeof(msg), "Unknown pixel format of the %s image", what);
    return fail(err, LUMO_ERROR_ARGUMENT, msg);
  }
  // The width is tested before it is cast, because a negative one would turn into a huge size_t.
  // The stride is in bytes and may exceed the row, so images with padded rows are accepted.
  if (img->width < 1 || img->height < 1 || img->stride < (size_t)img->width * pixel_bytes(img->format)) {
    snprintf(msg, sizeof(msg), "Bad size or stride of the %s image", what);
    return fail(err, LUMO_ERROR_ARGUMENT, msg);
  }
  return LUMO_OK;
}

// y counts from the top, unlike the rows of GBitmap and GPixmap. The offset is computed in size_t,
// so that a large image does not overflow an int. The image must have passed check_image.
const unsigned char *row_of(const lumo_image &img, int y)
{
  return static_cast<const unsigned char *>(img.pixels) + (size_t)y * img.stride;
}

// The color of pixel x of an image's row (alpha ignored).
GColor color_at(const lumo_image &img, const unsigned char *row, int x)
{
  // GColor is filled in the order blue, green, red. The RGB formats are therefore read backwards,
  // while BGRA, the default case, is taken in the order in which it is stored.
  switch (img.format) {
  case LUMO_PIXEL_GRAY:
    return GColor{row[x], row[x], row[x]};
  case LUMO_PIXEL_RGB:
    return GColor{row[3 * x + 2], row[3 * x + 1], row[3 * x]};
  case LUMO_PIXEL_RGBA:
    return GColor{row[4 * x + 2], row[4 * x + 1], row[4 * x]};
  default:
    return GColor{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
  }
}

// Gray samples are returned unchanged, so the maximum that gray_of applies to them is still the
// caller's own. Colors are first reduced to a luminance from 0 to 255.
unsigned char gray_at(const lumo_image &img, const unsigned char *row, int x)
{
  if (img.format == LUMO_PIXEL_GRAY)
    return row[x];
  return luminance(color_at(img, row, x));
}

// Pixels below 128 are black.
GP<GBitmap> bilevel_of(const lumo_image &img)
{
  GP<GBitmap> bm = new GBitmap(img.height, img.width);
  for (int y = 0; y < img.height; y++) {
    const unsigned char *src = row_of(img, y);
    // Writes from the last row downwards, because the bitmap's row 0 is the bottom of the page.
    // gray_of and pixmap_of turn their images over in the same way.
    unsigned char *dst = (*bm)[img.height - 1 - y];
    // The comparison itself is the pixel: 127 gives 1, black, and 128 gives 0, white.
    for (int x = 0; x < img.width; x++)
      dst[x] = gray_at(img, src, x) < 128;
  }
  return bm;
}

// maxval + 1 gray levels, 0 white, as a PGM file of that maximum is read
// (256 levels: 255 - gray); samples above maxval count as maxval.
GP<GBitmap> gray_of(const lumo_image &img, int maxval)
{
  GP<GBitmap> bm = new GBitmap(img.height, img.width);
  bm->set_grays(maxval + 1);
  for (int y = 0; y < img.height; y++) {
    const unsigned char *src = row_of(img, y);
    unsigned char *dst = (*bm)[img.height - 1 - y];
    // For maxval 15, a sample of 15 gives 0 (white), 0 gives 15 (black), and 200 is first cut to
    // 15 and gives 0. Without the min the difference would go negative and wrap in the cast.
    for (int x = 0; x < img.width; x++)
      dst[x] = (unsigned char)(maxval - std::min<int>(gray_at(img, src, x), maxval));
  }
  return bm;
}

// Colors as a PPM file of that maximum is read (samples spread over 0..255);
// a gray image of a maximum below 255 through the gray ramp of its levels,
// as a PGM file becomes colors.
GP<GPixmap> pixmap_of(const lumo_image &img, int maxval)
{
  if (img.format == LUMO_PIXEL_GRAY && maxval < 255)
    return new GPixmap(*gray_of(img, maxval));
  unsigned char ramp[256];
  // For maxval 15, a sample of 7 becomes (1785 + 7) / 15 = 119, and samples from 15 upwards become
  // 255. For maxval 255 the table changes nothing. maxval is at least 1 here, since maxval_of
  // replaces a 0.
  for (int i = 0; i < 256; i++)
    ramp[i] = (unsigned char)(i < maxval ? (255 * i + maxval / 2) / maxval : 255);
  GP<GPixmap> pm = new GPixmap(img.height, img.width);
  for (int y = 0; y < img.height; y++) {
    const unsigned char *src = row_of(img, y);
    GColor *dst = (*pm)[img.height - 1 - y];
    for (int x = 0; x < img.width; x++) {
      // A gray image gets this far only with a maximum of 255, so its samples already span the
      // whole range and need no ramp.
      if (img.format == LUMO_PIXEL_GRAY) {
        dst[x].r = dst[x].g = dst[x].b = src[x];
      } else {
        const GColor c = color_at(img, src, x);
        dst[x].r = ramp[c.r];
        dst[x].g = ramp[c.g];
        dst[x].b = ramp[c.b];
      }
    }
  }
  return pm;
}

// The images' sample maximum of the options (checked by encoder_options).
int maxval_of(const lumo_encode_options &o) { return o.maxval ? o.maxval : 255; }

// True for a list within bounds whose values strictly increase: 70, 80, 90 passes, while 70, 80,
// 80 does not. An empty list passes without v being read, so it may be null then. The test of i
// keeps the first value from being compared with one before the array.
template <class T> bool increasing(const T *v, int n, const SettingBounds &bounds)
{
  for (int i = 0; i < n; i++)
    if (!bounds.admits(v[i]) || (i && !(v[i] > v[i - 1])))
      return false;
  return true;
}

// The encoder's settings, checked as pnmtolumo checks its options.
lumo_status encoder_options(const lumo_encode_options &o, PageEncoderOptions &p, lumo_error *err)
{
  namespace b = encoder_bounds;
  if (!b::dpi.admits(o.dpi))
    return fail(err, LUMO_ERROR_ARGUMENT, "The resolution must be 25 to 6000 dpi");
  if (!b::gamma.admits(o.gamma))
    return fail(err, LUMO_ERROR_ARGUMENT, "The gamma must be 0.4 to 4.9");
  // The parts run from left to right: the count is checked first, then that a list is there, and
  // only then are its values read. A null list with a count of 0 is fine. The bytes and decibels
  // below follow the same pattern.
  if (o.slice_count < 0 || o.slice_count > b::chunks || (o.slice_count && !o.slices) ||
      !increasing(o.slices, o.slice_count, b::slices))
    return fail(err, LUMO_ERROR_ARGUMENT, "The slice counts must increase from 1 to 200");
  if (o.byte_count < 0 || o.byte_count > b::chunks || (o.byte_count && !o.bytes) ||
      !increasing(o.bytes, o.byte_count, b::bytes))
    return fail(err, LUMO_ERROR_ARGUMENT, "The byte counts must increase from 1");
  if (o.decibel_count < 0 || o.decibel_count > b::chunks || (o.decibel_count && !o.decibels) ||
      !increasing(o.decibels, o.decibel_count, b::decibels))
    return fail(err, LUMO_ERROR_ARGUMENT, "The qualities must increase from 16 to 60 dB");
  if (o.chroma < LUMO_CHROMA_NONE || o.chroma > LUMO_CHROMA_FULL)
    return fail(err, LUMO_ERROR_ARGUMENT, "Unknown chroma mode");
  // A 0 skips the bounds test because it stands for the default, which would otherwise be refused
  // as too small.
  if ((o.bgreduce && !b::reduction.admits(o.bgreduce)) ||
      (o.fgreduce && !b::reduction.admits(o.fgreduce)))
    return fail(err, LUMO_ERROR_ARGUMENT, "The reductions must be 1 to 12 (0: the default)");
  if (o.quality && !b::quality.admits(o.quality))
    return fail(err, LUMO_ERROR_ARGUMENT, "The quality must be 1 to 100 (0: the default)");
  if (o.maxval < 0 || o.maxval > 255)
    return fail(err, LUMO_ERROR_ARGUMENT, "The sample maximum must be 1 to 255 (0: 255)");
  // All the refusals come before this line, so p is either left alone or filled completely.
  p.dpi = o.dpi;
  p.gamma = o.gamma;
  p.refine = o.refine != 0;
  // The lists are copied, so the encoder does not depend on the caller's arrays. With a count of 0
  // the range is empty and so is the list.
  p.slices.assign(o.slices, o.slices + o.slice_count);
  p.bytes.assign(o.bytes, o.bytes + o.byte_count);
  p.decibels.assign(o.decibels, o.decibels + o.decibel_count);
  p.chroma = o.chroma;
  if (o.annotation)
    p.annotations.push_back(o.annotation);
  // Whether the caller gave a value is recorded apart from the value. On a 0 the field keeps the
  // default from PageEncoderOptions and the flag is false; fgreduce and quality work alike.
  p.bgreduce_given = o.bgreduce != 0;
  if (o.bgreduce)
    p.bgreduce = o.bgreduce;
  p.fgreduce_given = o.fgreduce != 0;
  if (o.fgreduce)
    p.fgreduce = o.fgreduce;
  p.fgcolor_given = o.use_fgcolor != 0;
  // The color is packed with red on top: 0x123456 gives red 0x12, green 0x34 and blue 0x56. The
  // casts drop whatever lies above each byte, including bits above the lowest 24.
  p.fgcolor.r = (unsigned char)(o.fgcolor >> 16);
  p.fgcolor.g = (unsigned char)(o.fgcolor >> 8);
  p.fgcolor.b = (unsigned char)o.fgcolor;
  p.quality_given = o.quality != 0;
  if (o.quality)
    p.quality = o.quality;
  p.background_name = "background";
  p.foreground_name = "foreground";
  return LUMO_OK;
}

lumo_status hand_out(MemoryByteStream &file, void **data, size_t *size)
{
  const size_t n = (size_t)file.size();
  // The block comes from malloc because lumo_free releases it with free. At least one byte is
  // requested, since malloc(0) may return null and an empty result would then look like a lack of
  // memory.
  void *block = malloc(n ? n : 1);
  if (!block)
    throw std::bad_alloc();
  file.read_at(block, n, 0);
  *data = block;
  *size = n;
  return LUMO_OK;
}

// Clears the output, takes the options, runs check (the images against
// the options) and then encode with the encoder: on every failure *data is
// NULL and *size 0.
template <class C, class F>
lumo_status encode_with(const lumo_encode_options *opts, void **data, size_t *size,
                        lumo_error *err, C check, F encode)
{
  // Done outside guarded() and before the options are looked at, so that the outputs are cleared
  // for an unknown version or a missing image too. Each pointer is tested by itself, as just one
  // of them may be null.
  if (data)
    *data = 0;
  if (size)
    *size = 0;
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!data || !size)
      return fail(err, LUMO_ERROR_ARGUMENT, "No place for the encoded data");
    lumo_encode_options o;
    if (!options_of(opts, o))
      return fail(err, LUMO_ERROR_ARGUMENT,
                  "Unknown version of lumo_encode_options (use lumo_encode_options_init)");
    if (o.threads < 0)
      return fail(err, LUMO_ERROR_ARGUMENT, bad_threads);
    // The images are checked before the encoder's settings. When both are wrong, the caller hears
    // about the image.
    lumo_status s = check(o);
    if (s != LUMO_OK)
      return s;
    ThreadPool::Threads threads(o.threads);
    PageEncoderOptions p;
    s = encoder_options(o, p, err);
    if (s != LUMO_OK)
      return s;
    // Declared ahead of the scope that points to it. Locals go in reverse order, so the scope ends
    // while the progress object still exists. Without a callback the scope gets a null pointer.
    std::unique_ptr<Progress> progress;
    if (o.progress)
      progress.reset(new Progress(o.progress, o.progress_user));
    Progress::Scope scope(progress.get());
    Progress::point(0);
    PageEncoder enc(p);
    MemoryByteStream file;
    encode(enc, file, maxval_of(o));
    const lumo_status out = hand_out(file, data, size);
    if (progress)
      progress->finish();
    return out;
  });
}

} // namespace

const char *lumo_version(void)
{
  return LUMO_VERSION_STRING;
}

// Takes an int and not the enum, so that a number outside the list still gets a text. The strings
// are constants and must not be freed.
const char *lumo_status_text(int status)
{
  switch (status) {
  case LUMO_OK:
    return "ok";
  case LUMO_ERROR_ARGUMENT:
    return "bad argument";
  case LUMO_ERROR_DATA:
    return "bad data";
  case LUMO_ERROR_MEMORY:
    return "out of memory";
  case LUMO_ERROR_IO:
    return "input or output failure";
  case LUMO_ERROR_UNAVAILABLE:
    return "nothing to render";
  case LUMO_ERROR_CANCELLED:
    return "cancelled";
  }
  return "unknown status";
}

lumo_status lumo_decode_options_init(lumo_decode_options *opts, int api_version)
{
  if (!opts || api_version < 1 || !version_ok((uint32_t)api_version))
    return LUMO_ERROR_ARGUMENT;
  const DecodeLimits d;
  // Clears only as much as the caller's version defines; a version 1 caller's struct ends there,
  // and a longer memset would overwrite whatever follows it. For the same reason, a nonzero
  // default for a later field may be stored only when api_version covers that field.
  memset(static_cast<void *>(opts), 0, extent((uint32_t)api_version, decode_options_v1, sizeof(*opts)));
  opts->api_version = (uint32_t)api_version;
  // The limits are taken from a default DecodeLimits, so there is one place to change them. They
  // cannot be left at 0, because limits_of reads a 0 as no limit.
  opts->max_pixels = d.max_pixels;
  opts->max_wavelet_pixels = d.max_wavelet_pixels;
  opts->work_per_byte = d.work_per_byte;
  return LUMO_OK;
}

lumo_status lumo_page_open_memory(const void *data, size_t size, const lumo_decode_options *opts,
                                  lumo_page **page, lumo_error *err)
{
  if (page)
    *page = 0;
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    // No data is accepted as long as the size is 0 as well. Such a call goes on to the decoder,
    // which then decides about the empty input.
    if (!page || (!data && size))
      return fail(err, LUMO_ERROR_ARGUMENT, "No data or no place for the page");
    // The largest size let through is 2147483647 bytes, the highest value of a signed 32-bit
    // number.
    if (size > 0x7fffffff)
      return fail(err, LUMO_ERROR_DATA, "The data is larger than 2 GB");
    lumo_decode_options o;
    if (!options_of(opts, o))
      return fail(err, LUMO_ERROR_ARGUMENT, bad_decode_options);
    if (o.threads < 0)
      return fail(err, LUMO_ERROR_ARGUMENT, bad_threads);
    StaticByteStream bs(data ? data : "", size);
    return open_stream(bs, o, page);
  });
}

lumo_status lumo_page_open_file(const char *path, const lumo_decode_options *opts,
                                lumo_page **page, lumo_error *err)
{
  if (page)
    *page = 0;
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!page || !path)
      return fail(err, LUMO_ERROR_ARGUMENT, "No file name or no place for the page");
    lumo_decode_options o;
    if (!options_of(opts, o))
      return fail(err, LUMO_ERROR_ARGUMENT, bad_decode_options);
    if (o.threads < 0)
      return fail(err, LUMO_ERROR_ARGUMENT, bad_threads);
    FILE *f = fopen(path, "rb");
    if (!f) {
      std::string msg = std::string("Cannot open '") + path + "': " + strerror(errno);
      return fail(err, LUMO_ERROR_IO, msg.c_str());
    }
    // Closes the file on each way out, including a throw from the decoder. It is declared before
    // the stream that reads from the file, so the stream is destroyed first and the file is closed
    // after it.
    struct Closer {
      FILE *f;
      ~Closer() { fclose(f); }
    } closer{f};
    StdioByteStream bs(f, "rb");
    return open_stream(bs, o, page);
  });
}

// Drops the page's reference; the image itself goes with the last reference to it. Null is
// allowed, as delete ignores it. An exception stops here because the function has no status in
// which to report it.
void lumo_page_close(lumo_page *page)
{
  try {
    delete page;
  } catch (...) {
  }
}

lumo_status lumo_stream_new(const lumo_decode_options *opts, lumo_stream **stream, lumo_error *err)
{
  if (stream)
    *stream = 0;
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!stream)
      return fail(err, LUMO_ERROR_ARGUMENT, "No place for the stream");
    lumo_decode_options o;
    if (!options_of(opts, o))
      return fail(err, LUMO_ERROR_ARGUMENT, bad_decode_options);
    if (o.threads < 0)
      return fail(err, LUMO_ERROR_ARGUMENT, bad_threads);
    *stream = new lumo_stream(limits_of(o), o.threads);
    return LUMO_OK;
  });
}

lumo_status lumo_stream_feed(lumo_stream *stream, const void *data, size_t size, lumo_error *err)
{
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    // A feed of 0 bytes may come with a null pointer; only a missing pointer with a nonzero size
    // is refused.
    if (!stream || (!data && size))
      return fail(err, LUMO_ERROR_ARGUMENT, "No stream or no data");
    ThreadPool::Threads threads(stream->threads);
    stream->stream.feed(data, size);
    return LUMO_OK;
  });
}

lumo_status lumo_stream_page(lumo_stream *stream, lumo_page **page, lumo_error *err)
{
  if (page)
    *page = 0;
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!stream || !page)
      return fail(err, LUMO_ERROR_ARGUMENT, "No stream or no place for the page");
    ThreadPool::Threads threads(stream->threads);
    GP<LumoImage> image = stream->stream.page();
    // Not a fault in the data: LUMO_ERROR_UNAVAILABLE lets the caller tell a page that may come
    // with further feeding from one that is broken.
    if (!image)
      return fail(err, LUMO_ERROR_UNAVAILABLE,
                  "The page information and a layer have not arrived yet");
    // The new page holds a counted reference of its own, so page and stream can be closed in
    // either order, and each page obtained has to be closed separately.
    lumo_page *p = new lumo_page;
    p->image = image;
    *page = p;
    return LUMO_OK;
  });
}

lumo_status lumo_stream_get_state(const lumo_stream *stream, int *layer_chunks, int *complete,
                                  lumo_error *err)
{
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!stream)
      return fail(err, LUMO_ERROR_ARGUMENT, "No stream");
    // Runs before the outputs are written. Its result is not used, so it can object only by
    // throwing, and in that case both outputs keep their old values.
    stream->stream.check();
    if (layer_chunks)
      *layer_chunks = stream->stream.layer_chunks();
    if (complete)
      *complete = stream->stream.finished();
    return LUMO_OK;
  });
}

// May be called before the data is complete, as nothing here asks whether the stream has finished.
// Pages already obtained from it hold their own references.
void lumo_stream_close(lumo_stream *stream)
{
  try {
    delete stream;
  } catch (...) {
  }
}

lumo_status lumo_page_get_info(const lumo_page *page, lumo_page_info *info, lumo_error *err)
{
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!page || !info)
      return fail(err, LUMO_ERROR_ARGUMENT, "No page or no place for its description");
    const LumoImage &img = *page->image;
    // Cleared first, so a field that is not set below reads as 0 instead of whatever the caller's
    // memory held.
    memset(info, 0, sizeof(*info));
    info->width = img.get_width();
    info->height = img.get_height();
    info->dpi = img.get_dpi();
    info->gamma = img.get_gamma();
    info->version = img.get_version();
    // The first match wins, so the order decides the kind of an image that passes several tests.
    // lumo_probe_memory goes through the same order, and the two must change together if they are
    // to give the same answer.
    if (img.get_mimetype() == "image/iw44")
      info->kind = LUMO_KIND_WAVELET;
    else if (img.is_legal_compound())
      info->kind = LUMO_KIND_COMPOUND;
    else if (img.is_legal_photo())
      info->kind = LUMO_KIND_PHOTO;
    else if (img.is_legal_bilevel())
      info->kind = LUMO_KIND_BILEVEL;
    else
      info->kind = LUMO_KIND_OTHER;
    const GP<IWPixmap> bg = img.get_background();
    // The layers are reported as they are found, whatever the kind came out as. An image of kind
    // LUMO_KIND_OTHER can therefore still show which layers it has.
    info->layers = (img.get_mask() ? LUMO_LAYER_MASK : 0u) | (bg ? LUMO_LAYER_BACKGROUND : 0u) |
                   (img.get_foreground() ? LUMO_LAYER_FOREGROUND : 0u);
    // Speaks of the background alone: a page with a colored foreground and a gray background, or
    // with no background, gives 0.
    info->color = bg && bg->is_color();
    return LUMO_OK;
  });
}

lumo_status lumo_probe_memory(const void *data, size_t size, lumo_page_info *info, lumo_error *err)
{
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!info || (!data && size))
      return fail(err, LUMO_ERROR_ARGUMENT, "No data or no place for its description");
    // Fills the same struct as lumo_page_get_info from the probe alone. No LumoImage is made and
    // no decoding options are needed.
    LumoProbe probe;
    probe.read(data ? data : "", size);
    // Reported as unavailable and not as bad data, so a caller holding just the start of a file
    // can try again with more of it.
    if (!probe.info)
      return fail(err, LUMO_ERROR_UNAVAILABLE, "The data ends before the page information");
    memset(info, 0, sizeof(*info));
    info->width = probe.info->width;
    info->height = probe.info->height;
    info->dpi = probe.info->dpi;
    info->gamma = probe.info->gamma;
    info->version = probe.info->version;
    if (probe.wavelet_image)
      info->kind = LUMO_KIND_WAVELET;
    else if (probe.is_legal_compound())
      info->kind = LUMO_KIND_COMPOUND;
    else if (probe.is_legal_photo())
      info->kind = LUMO_KIND_PHOTO;
    else if (probe.is_legal_bilevel())
      info->kind = LUMO_KIND_BILEVEL;
    else
      info->kind = LUMO_KIND_OTHER;
    info->layers = (probe.mask ? LUMO_LAYER_MASK : 0u) |
                   (probe.background.present ? LUMO_LAYER_BACKGROUND : 0u) |
                   (probe.foreground.present ? LUMO_LAYER_FOREGROUND : 0u);
    info->color = probe.background.present && probe.background.color;
    return LUMO_OK;
  });
}

lumo_status lumo_page_get_annotation(const lumo_page *page, const char **text, size_t *size,
                                     lumo_error *err)
{
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!page || !text)
      return fail(err, LUMO_ERROR_ARGUMENT, "No page or no place for its annotation");
    // The pointer handed out leads into the annotation's own text and not to a copy. The caller
    // must not free it, nor use it once the page is closed. Without an annotation the text is
    // empty and the size 0.
    const GP<LumoAnno> anno = page->image->get_anno();
    *text = anno ? (const char *)anno->text : "";
    if (size)
      *size = anno ? (size_t)anno->text.length() : 0;
    return LUMO_OK;
  });
}

lumo_status lumo_page_get_chunk_listing(const lumo_page *page, char *buffer, size_t size,
                                        size_t *length, lumo_error *err)
{
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    // A null buffer with size 0 is allowed; it is how a caller asks for the length before
    // allocating.
    if (!page || (size && !buffer))
      return fail(err, LUMO_ERROR_ARGUMENT, "No page or no buffer for its chunk listing");
    const GString text = page->image->chunk_listing();
    const size_t n = (size_t)text.length();
    // This is the full length, even when the text is cut below, and it leaves out the final zero.
    // A buffer for the whole listing needs length + 1 bytes.
    if (length)
      *length = n;
    if (size) {
      // One byte is kept for the zero: a listing of 25 characters in a buffer of 10 gives 9
      // characters and the zero. The test of size around this keeps size - 1 from wrapping at 0.
      const size_t k = n < size - 1 ? n : size - 1;
      memcpy(buffer, (const char *)text, k);
      buffer[k] = 0;
    }
    return LUMO_OK;
  });
}

lumo_status lumo_render_options_init(lumo_render_options *opts, int api_version)
{
  if (!opts || api_version < 1 || !version_ok((uint32_t)api_version))
    return LUMO_ERROR_ARGUMENT;
  memset(static_cast<void *>(opts), 0, extent((uint32_t)api_version, render_options_v1, sizeof(*opts)));
  opts->api_version = (uint32_t)api_version;
  // Together with the zeros from memset, these defaults ask for the composite of the whole page at
  // its own resolution, with no segment.
  opts->layer = LUMO_RENDER_COMPOSITE;
  opts->scaling = LUMO_SCALE_SUBSAMPLE;
  opts->subsample = 1;
  return LUMO_OK;
}

lumo_status lumo_page_render_size(const lumo_page *page, const lumo_render_options *opts,
                                  int *width, int *height, lumo_error *err)
{
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!page || !width || !height)
      return fail(err, LUMO_ERROR_ARGUMENT, "No page or no place for the size");
    lumo_render_options o;
    if (!options_of(opts, o))
      return fail(err, LUMO_ERROR_ARGUMENT, bad_render_options);
    // The size reported is that of the part and not of the whole rendering: with a segment of 200
    // by 100 the answer is 200 by 100. That is what the caller's buffer has to hold.
    GRect all, part;
    const lumo_status s = geometry(*page->image, o, all, part, err);
    if (s != LUMO_OK)
      return s;
    *width = part.width();
    *height = part.height();
    return LUMO_OK;
  });
}

lumo_status lumo_page_render(const lumo_page *page, const lumo_render_options *opts,
                             int format, void *buffer, size_t stride,
                             lumo_rendering *result, lumo_error *err)
{
  return guarded(err, LUMO_ERROR_DATA, [&]() -> lumo_status {
    if (!page || !buffer)
      return fail(err, LUMO_ERROR_ARGUMENT, "No page or no buffer");
    if (!pixel_bytes(format))
      return fail(err, LUMO_ERROR_ARGUMENT, "Unknown pixel format");
    lumo_render_options o;
    if (!options_of(opts, o))
      return fail(err, LUMO_ERROR_ARGUMENT, bad_render_options);
    if (o.threads < 0)
      return fail(err, LUMO_ERROR_ARGUMENT, bad_threads);
    ThreadPool::Threads threads(o.threads);
    const LumoImage &img = *page->image;
    GRect all, part;
    lumo_status s = geometry(img, o, all, part, err);
    if (s != LUMO_OK)
      return s;
    const size_t row = (size_t)part.width() * pixel_bytes(format);
    if (stride < row)
      return fail(err, LUMO_ERROR_ARGUMENT, "The stride is less than a row of pixels");
    // stride * (height - 1) + row, without overflowing.
    const size_t rows = (size_t)part.height() - 1;
    // The last row needs just its pixels, not a full stride. For 100 RGB pixels by 50 rows and a
    // stride of 320, row is 300 and the need is 320 * 49 + 300 = 15980 bytes; with 15979 the
    // division gives 319 and the call is refused. Testing against row first keeps the subtraction
    // from wrapping, and testing rows keeps a single row from dividing by 0. A buffer_size of 0
    // skips the check.
    if (o.buffer_size &&
        (o.buffer_size < row || (rows && stride > (o.buffer_size - row) / rows)))
      return fail(err, LUMO_ERROR_ARGUMENT, "The buffer is smaller than the rendering");
    // In bands, as lumotopnm renders, each written into the buffer as it
    // comes: no second copy of a large rendering is held.
    const int band_rows = std::max(1, (1 << 20) / part.width());
    // Bands made into pixels one at a time give each thread a few dozen rows.
    const int pixel_rows =
        std::max({1, (1 << 18) / part.width(), 32 * ThreadPool::shared().size()});
    // Made after the argument checks, so a call that is refused for its arguments never starts to
    // report progress.
    std::unique_ptr<Progress> progress;
    if (o.progress)
      progress.reset(new Progress(o.progress, o.progress_user));
    Progress::Scope scope(progress.get());
    Progress::point(0);
    unsigned char *out = static_cast<unsigned char *>(buffer);
    // The rows already written, and so the output row where the next band starts: after two bands
    // of 524 rows the third begins at row 1048. Both band functions advance it, which needs the
    // bands to arrive from the top down and one at a time.
    int done_rows = 0;
    // Called before each copy. The buffer was measured for the part alone, so a band that is
    // wider, or higher than the rows still open, would be written past its end.
    const auto fits = [&](int w, int h) {
      if (w != part.width() || h > part.height() - done_rows)
        G_THROW("The rendering does not have the size asked for");
    };
    const auto pixmap_band = [&](const GP<GPixmap> &pm) {
      fits((int)pm->columns(), (int)pm->rows());
      copy_pixmap(*pm, format, out + (size_t)done_rows * stride, stride);
      done_rows += pm->rows();
    };
    // Stays 0 until the first bitmap band and then holds its number of levels. Later bands must
    // match, because copy_bitmap scales by that number and the same pixel value would otherwise
    // change its gray from one band to the next.
    int grays = 0;
    const auto bitmap_band = [&](const GP<GBitmap> &bm) {
      fits((int)bm->columns(), (int)bm->rows());
      if (!grays)
        grays = bm->gray_count();
      else if ((int)bm->gray_count() != grays)
        G_THROW("Cannot render the requested image");
      copy_bitmap(*bm, format, out + (size_t)done_rows * stride, stride);
      done_rows += bm->rows();
    };
    bool color = false, bitmap = false;
    // The member function passed along selects the layer. For a part 2000 pixels wide band_rows is
    // 1048576 / 2000 = 524; with a pool size of 8, pixel_rows is the larger of 262144 / 2000 = 131
    // and 32 * 8 = 256.
    switch (o.layer) {
    case LUMO_RENDER_COMPOSITE:
      color = do_pixmap_bands(img, &LumoImage::get_pixmap, part, all, 0.0, band_rows, pixmap_band,
                              pixel_rows);
      // A page without a color rendering falls back on its stencil. The foreground and background
      // cases have no such fallback and end as unavailable.
      if (!color)
        bitmap = do_bitmap_bands(img, &LumoImage::get_stencil_bitmap, part, all, 1, band_rows,
                                 bitmap_band);
      break;
    case LUMO_RENDER_MASK:
      bitmap = do_bitmap_bands(img, &LumoImage::get_stencil_bitmap, part, all, 1, band_rows,
                               bitmap_band);
      break;
    case LUMO_RENDER_FOREGROUND:
      color = do_pixmap_bands(img, &LumoImage::get_foreground_pixmap, part, all, 0.0, band_rows,
                              pixmap_band, pixel_rows);
      break;
    case LUMO_RENDER_BACKGROUND:
      color = do_pixmap_bands(img, &LumoImage::get_background_pixmap, part, all, 0.0, band_rows,
                              pixmap_band, pixel_rows);
      break;
    }
    if (!color && !bitmap)
      return fail(err, LUMO_ERROR_UNAVAILABLE, "Cannot render the requested image");
    // The band functions refuse too many rows but cannot notice missing ones. This catches a
    // rendering that stopped early and left the end of the buffer unwritten.
    if (done_rows != part.height())
      return fail(err, LUMO_ERROR_DATA, "The rendering does not have the size asked for");
    lumo_rendering r;
    r.width = part.width();
    r.height = part.height();
    // A color rendering counts as 256 levels, whatever it holds. For a bitmap the count from the
    // bands decides: exactly 2 levels is bilevel, and another count is gray.
    r.content = color ? LUMO_CONTENT_COLOR : grays == 2 ? LUMO_CONTENT_BILEVEL : LUMO_CONTENT_GRAY;
    r.gray_levels = color ? 256 : grays;
    if (result)
      *result = r;
    if (progress)
      progress->finish();
    return LUMO_OK;
  });
}

lumo_status lumo_encode_options_init(lumo_encode_options *opts, int api_version)
{
  if (!opts || api_version < 1 || !version_ok((uint32_t)api_version))
    return LUMO_ERROR_ARGUMENT;
  // The zeros are meaningful to encoder_options: empty lists, and the default for the reductions
  // and the quality. The fields set below are those for which 0 is not the default.
  memset(static_cast<void *>(opts), 0, extent((uint32_t)api_version, encode_options_v1, sizeof(*opts)));
  opts->api_version = (uint32_t)api_version;
  opts->dpi = 300;
  opts->gamma = 2.2;
  opts->refine = 1;
  opts->chroma = LUMO_CHROMA_NORMAL;
  return LUMO_OK;
}

lumo_status lumo_encode_bilevel(const lumo_image *mask, const lumo_encode_options *opts,
                                void **data, size_t *size, lumo_error *err)
{
  // The sample maximum is ignored here, because bilevel_of always splits at 128. The bitmap is a
  // temporary that lives until encode_bilevel returns.
  return encode_with(
      opts, data, size, err, [&](const lumo_encode_options &) { return check_image(mask, "mask", err); },
      [&](PageEncoder &enc, MemoryByteStream &file, int) { enc.encode_bilevel(file, *bilevel_of(*mask)); });
}

lumo_status lumo_encode_photo(const lumo_image *image, int iw44, const lumo_encode_options *opts,
                              void **data, size_t *size, lumo_error *err)
{
  return encode_with(
      opts, data, size, err, [&](const lumo_encode_options &) { return check_image(image, "photo", err); },
      [&](PageEncoder &enc, MemoryByteStream &file, int maxval) {
        // A gray image stays a bitmap of gray levels, so the encoder is called with a GBitmap and
        // not with three equal color samples. iw44 then chooses between the two encoder calls, in
        // the same way for gray and color.
        if (image->format == LUMO_PIXEL_GRAY) {
          const GP<GBitmap> gray = gray_of(*image, maxval);
          if (iw44)
            enc.encode_iw44(file, *gray);
          else
            enc.encode_photo(file, *gray);
        } else {
          const GP<GPixmap> pm = pixmap_of(*image, maxval);
          if (iw44)
            enc.encode_iw44(file, *pm);
          else
            enc.encode_photo(file, *pm);
        }
      });
}

lumo_status lumo_encode_compound(const lumo_image *mask, const lumo_image *background,
                                 const lumo_image *foreground, const lumo_encode_options *opts,
                                 void **data, size_t *size, lumo_error *err)
{
  // Each step runs only while s is still LUMO_OK. err has room for one message, and this way it
  // keeps the first failure.
  auto check = [&](const lumo_encode_options &o) {
    lumo_status s = check_image(mask, "mask", err);
    if (s == LUMO_OK)
      s = check_image(background, "background", err);
    if (s == LUMO_OK && foreground)
      s = check_image(foreground, "foreground", err);
    if (s == LUMO_OK && foreground && o.use_fgcolor)
      s = fail(err, LUMO_ERROR_ARGUMENT, "A foreground image and use_fgcolor exclude each other");
    return s;
  };
  return encode_with(opts, data, size, err, check, [&](PageEncoder &enc, MemoryByteStream &file, int maxval) {
    const GP<GBitmap> m = bilevel_of(*mask);
    const GP<GPixmap> bg = pixmap_of(*background, maxval);
    // Stays null when the caller gives no foreground image. It is handed on as a pointer, unlike
    // the mask and the background, which check_image has made sure of.
    GP<GPixmap> fg;
    if (foreground)
      fg = pixmap_of(*foreground, maxval);
    enc.encode_compound(file, *m, *bg, fg);
  });
}

lumo_status lumo_encode_scan(const lumo_image *page, int kind, const lumo_encode_options *opts,
                             void **data, size_t *size, lumo_error *err)
{
  auto check = [&](const lumo_encode_options &) {
    const lumo_status s = check_image(page, "page", err);
    if (s == LUMO_OK && (kind < LUMO_SCAN_ANALYSE || kind > LUMO_SCAN_PHOTO))
      return fail(err, LUMO_ERROR_ARGUMENT, "Unknown kind of scanned page");
    return s;
  };
  // Worked out before the kind has been checked: an unknown number gives 0 here, the same as
  // LUMO_SCAN_ANALYSE, but check refuses it before the encoder can see it.
  const char force = kind == LUMO_SCAN_COMPOUND ? 'c' : kind == LUMO_SCAN_PHOTO ? 'p' : 0;
  return encode_with(opts, data, size, err, check, [&](PageEncoder &enc, MemoryByteStream &file, int maxval) {
    if (page->format == LUMO_PIXEL_GRAY)
      enc.encode_scan(file, *gray_of(*page, maxval), force);
    else
      enc.encode_scan(file, *pixmap_of(*page, maxval), force);
  });
}

// Meant for the blocks from the encoding functions, which hand_out takes from malloc. Pages and
// streams are made with new and have close functions of their own. Null does nothing.
void lumo_free(void *data)
{
  free(data);
}

// Ends the workers of the shared pool, the one whose threads copy_pixmap uses. It belongs to no
// page or stream, so it is called for the library as a whole and not once per object.
void lumo_shutdown(void)
{
  ThreadPool::shared().join_workers();
}
