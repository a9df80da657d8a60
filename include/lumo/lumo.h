/* The C interface of the Lumo library: opening, describing and rendering
   pages, and encoding them from pixel buffers. Plain C99, usable from C++.

   This header is the stable interface of the library (the C++ class headers
   beside it are not). Conventions:
   - Every function that can fail returns a lumo_status; LUMO_OK is 0.
   - Every such function takes a last argument lumo_error *err, which may be
     NULL; on failure it receives the status and the library's message. There
     is no process-wide error state: the message belongs to that call.
   - No C++ exception crosses this interface.
   - Pixel buffers hold rows top first; stride is the distance in bytes from
     one row to the next (at least width times the bytes per pixel).
   - Fields and arguments that take the values of an enum are ints, so
     that any value a caller passes is checked, not undefined.
   - Options structs are initialised by their init function with
     LUMO_API_VERSION, so that a program built against this header keeps
     working when later versions add fields at their end. The fields a
     version added follow a comment naming it; the library reads and writes
     a struct only as far as the version it was initialised with defines
     it, so a program built against version 1 (passing 1) keeps working
     unchanged, its structs holding no field of version 2.
   - A page may be rendered and described from several threads at once; it
     must not be closed while another thread uses it.
   - The library reads no environment variable: what lumotopnm and
     pnmtolumo take from LUMO_THREADS and LUMO_MAX_* is set here in the
     options' fields. */
#ifndef LUMO_LUMO_H
#define LUMO_LUMO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define LUMO_EXPORT __attribute__((visibility("default")))
#else
#define LUMO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface that the options structs below describe;
   the init functions accept it and every earlier version (1). */
#define LUMO_API_VERSION 2

/* The library's version, "MAJOR.MINOR.PATCH"; a static string. */
LUMO_EXPORT const char *lumo_version(void);

typedef enum lumo_status {
  LUMO_OK = 0,
  /* A null pointer, an option out of range, a segment outside the page, a
     buffer too small, an options struct of an unknown version. */
  LUMO_ERROR_ARGUMENT = 1,
  /* The data is not a Lumo page or image, is corrupt or truncated, or exceeds
     a decoding limit; an image the encoder cannot hold. */
  LUMO_ERROR_DATA = 2,
  /* Memory was exhausted. */
  LUMO_ERROR_MEMORY = 3,
  /* A file could not be opened (a failed read is LUMO_ERROR_DATA). */
  LUMO_ERROR_IO = 4,
  /* The page has nothing to render for the request (e.g. the background of
     a bilevel page); lumo_stream_page: not enough of the page has arrived. */
  LUMO_ERROR_UNAVAILABLE = 5,
  /* The caller's progress callback asked the call to stop. */
  LUMO_ERROR_CANCELLED = 6
} lumo_status;

/* The outcome of a failed call: its status and the library's message
   (truncated to fit, always zero-terminated). */
typedef struct lumo_error {
  lumo_status status;
  char message[512];
} lumo_error;

/* A short fixed text naming a status ("ok", "bad argument", ...); for a
   value that is no lumo_status, "unknown status". */
LUMO_EXPORT const char *lumo_status_text(int status);

/* ---- Pages */

/* A decoded page or stand-alone wavelet image; opaque. */
typedef struct lumo_page lumo_page;

/* Bounds on what a page may cost; 0 means no bound. */
typedef struct lumo_decode_options {
  uint32_t api_version;        /* set by lumo_decode_options_init */
  uint64_t max_pixels;         /* pixels of a layer and of a rendering */
  uint64_t max_wavelet_pixels; /* pixels of a wavelet-coded layer */
  uint64_t work_per_byte;      /* coder work a chunk may demand per byte */
  /* Version 2 */
  /* Threads the decoding may use, the caller's included: 0 (the default)
     as many as the process's CPU affinity mask and CPU quota allow, 1 none
     started; at most 256 are used. A stream decodes with the count its
     options had. */
  int threads;
} lumo_decode_options;

/* Fills opts with the library's default limits (those lumotopnm has when
   no LUMO_MAX_* variable is set); the environment is not read.
   api_version is LUMO_API_VERSION (or an earlier version, 1). */
LUMO_EXPORT lumo_status lumo_decode_options_init(lumo_decode_options *opts, int api_version);

/* Decodes a page from size bytes at data (copied as needed; data may be
   freed afterwards). opts may be NULL for the defaults. On success *page
   receives a new page, to be closed with lumo_page_close; on failure *page
   is NULL. */
LUMO_EXPORT lumo_status lumo_page_open_memory(const void *data, size_t size,
                                              const lumo_decode_options *opts, lumo_page **page,
                                              lumo_error *err);

/* The same for the file at path. */
LUMO_EXPORT lumo_status lumo_page_open_file(const char *path, const lumo_decode_options *opts,
                                            lumo_page **page, lumo_error *err);

/* Frees the page; NULL is allowed. */
LUMO_EXPORT void lumo_page_close(lumo_page *page);

typedef enum lumo_page_kind {
  LUMO_KIND_BILEVEL = 1,  /* a mask only */
  LUMO_KIND_PHOTO = 2,    /* a wavelet background only */
  LUMO_KIND_COMPOUND = 3, /* mask, background and foreground colors */
  LUMO_KIND_WAVELET = 4,  /* a stand-alone wavelet image (PM44 color, BM44 gray) */
  LUMO_KIND_OTHER = 5     /* a page with page information but no well-formed set of layers */
} lumo_page_kind;

/* Layer bits of lumo_page_info.layers. */
#define LUMO_LAYER_MASK 1u       /* the bilevel mask (JB2) */
#define LUMO_LAYER_BACKGROUND 2u /* the wavelet-coded background (or the image) */
#define LUMO_LAYER_FOREGROUND 4u /* the foreground colors */

typedef struct lumo_page_info {
  int width, height; /* full-resolution size in pixels */
  int dpi;           /* resolution in dots per inch */
  double gamma;      /* gamma of the page's colors */
  int version;       /* format version of the page information */
  lumo_page_kind kind;
  unsigned layers;   /* LUMO_LAYER_* bits present */
  int color;         /* nonzero when the background or image has color */
} lumo_page_info;

/* Describes the page. */
LUMO_EXPORT lumo_status lumo_page_get_info(const lumo_page *page, lumo_page_info *info,
                                           lumo_error *err);

/* (Version 2) Describes a page from its chunk headers, without decoding
   it: only the page information and the first bytes of each wavelet layer
   are read, so the cost does not grow with what the page holds. data may
   be the whole file or any start of it that holds the page information
   (for a stand-alone wavelet image, its first chunk); kind, layers and
   color then describe the layers whose first chunk is all there. For a
   whole well-formed page *info is what lumo_page_get_info gives once the
   page is opened (the mask is taken to have the page's size, which no
   header holds). No decoding limit applies. Bytes that end before the page
   information: LUMO_ERROR_UNAVAILABLE; bytes that cannot start a page:
   LUMO_ERROR_DATA. */
LUMO_EXPORT lumo_status lumo_probe_memory(const void *data, size_t size, lumo_page_info *info,
                                          lumo_error *err);

/* (Version 2) The page's annotation: the text of its ANTa chunks, one
   after another, as stored (pnmtolumo -anno, lumo_encode_options
   annotation); empty (*size 0) when it has none. *text is zero-terminated
   after its *size bytes (size may be NULL) and stays valid while the page
   is open. */
LUMO_EXPORT lumo_status lumo_page_get_annotation(const lumo_page *page, const char **text,
                                                 size_t *size, lumo_error *err);

/* (Version 2) The page's chunk listing, the text lumotopnm -v prints first:
   a line for each chunk with its size and what it held, then the
   compression ratio. At most size - 1 bytes of it and a terminating zero go
   into buffer (which may be NULL when size is 0); *length (may be NULL)
   receives the length of the whole text, so that a call with size 0 tells
   the size to offer. */
LUMO_EXPORT lumo_status lumo_page_get_chunk_listing(const lumo_page *page, char *buffer,
                                                    size_t size, size_t *length, lumo_error *err);

/* ---- Incremental decoding

   A page whose bytes arrive in pieces (a download, a pipe): the stream
   takes them as they come and decodes each chunk once, as soon as its data
   is all there, going on from where it was; a page of the chunks complete
   so far can be had at any time. A stream is used by one thread at a time;
   the pages it gives are independent of it and of each other. */
typedef struct lumo_stream lumo_stream;

/* A new stream decoding with the limits of opts (NULL for the defaults).
   On failure *stream is NULL. */
LUMO_EXPORT lumo_status lumo_stream_new(const lumo_decode_options *opts, lumo_stream **stream,
                                        lumo_error *err);

/* Takes size bytes at data (copied as needed) and decodes the chunks they
   complete. A corrupt page fails with the status and message that opening
   the whole file would give; every later call on the stream then fails the
   same way. Bytes after the end of the page are ignored. */
LUMO_EXPORT lumo_status lumo_stream_feed(lumo_stream *stream, const void *data, size_t size,
                                         lumo_error *err);

/* A new page, closed by the caller with lumo_page_close, that renders as
   lumo_page_open_memory renders a file of the chunks complete so far (a
   chunk is complete with its data; its pad byte is not needed). Until the
   page information and one layer chunk have arrived (a stand-alone wavelet
   image: its first chunk), LUMO_ERROR_UNAVAILABLE and *page NULL. Once the
   whole page has arrived it renders exactly as lumo_page_open_memory's.
   Taking a page decodes nothing: it shares the layers decoded so far, and
   the stream copies a layer that a page still holds before a later chunk
   changes it. */
LUMO_EXPORT lumo_status lumo_stream_page(lumo_stream *stream, lumo_page **page, lumo_error *err);

/* How far the stream has come: *layer_chunks (may be NULL) receives the
   number of chunks decoded that changed what the page renders (mask,
   background, foreground and wavelet image data), *complete (may be NULL)
   nonzero once the whole page has arrived. Fails as lumo_stream_feed. */
LUMO_EXPORT lumo_status lumo_stream_get_state(const lumo_stream *stream, int *layer_chunks,
                                              int *complete, lumo_error *err);

/* Frees the stream; the pages it gave stay valid. NULL is allowed. */
LUMO_EXPORT void lumo_stream_close(lumo_stream *stream);

/* ---- Rendering */

typedef enum lumo_layer {
  LUMO_RENDER_COMPOSITE = 0,  /* the whole page (a page without background renders its mask) */
  LUMO_RENDER_MASK = 1,       /* the mask only */
  LUMO_RENDER_FOREGROUND = 2, /* the foreground colors painted through the mask on white */
  LUMO_RENDER_BACKGROUND = 3  /* the background only */
} lumo_layer;

typedef enum lumo_scaling {
  LUMO_SCALE_SUBSAMPLE = 0, /* 1/subsample of full resolution (1: full size) */
  LUMO_SCALE_DPI = 1,       /* dpi dots per inch */
  LUMO_SCALE_SIZE = 2       /* exactly width x height pixels */
} lumo_scaling;

typedef struct lumo_render_options {
  uint32_t api_version; /* set by lumo_render_options_init */
  int layer;            /* a lumo_layer; default LUMO_RENDER_COMPOSITE */
  int scaling;          /* a lumo_scaling; default LUMO_SCALE_SUBSAMPLE */
  int subsample;        /* LUMO_SCALE_SUBSAMPLE: 1 or more (default 1) */
  double dpi;           /* LUMO_SCALE_DPI: above 0 */
  int width, height;    /* LUMO_SCALE_SIZE: 1 or more each */
  /* When segment is nonzero only the rectangle of segment_width x
     segment_height pixels at segment_x, segment_y (from the top-left corner)
     of the rendered page is produced; it must lie inside the rendered page. */
  int segment;
  int segment_x, segment_y, segment_width, segment_height;
  /* Version 2 */
  /* The bytes the buffer holds, 0 (the default) when not known. When set,
     a buffer smaller than stride * (height - 1) + width * bytes per pixel
     of the rendering is refused with LUMO_ERROR_ARGUMENT before anything is
     written into it. */
  size_t buffer_size;
  /* Threads the rendering may use, as in lumo_decode_options. */
  int threads;
  /* Called now and then on the calling thread with the fraction of the
     rendering done, from 0 to 1 and never decreasing (NULL, the default:
     not called). A nonzero return stops the rendering soon after, within a
     band of its work, with LUMO_ERROR_CANCELLED (the buffer then holds
     what was written so far); the page stays usable. */
  int (*progress)(void *user, double done);
  void *progress_user; /* passed to progress */
} lumo_render_options;

/* Fills opts with the defaults: composite, full resolution, no segment. */
LUMO_EXPORT lumo_status lumo_render_options_init(lumo_render_options *opts, int api_version);

typedef enum lumo_pixel_format {
  LUMO_PIXEL_GRAY = 1, /* one byte per pixel, 0 black to 255 white */
  LUMO_PIXEL_RGB = 3,  /* three bytes per pixel: red, green, blue */
  /* (Version 2) Four bytes per pixel, the colors of LUMO_PIXEL_RGB and an
     alpha byte: 255 in renderings, ignored in images to encode. */
  LUMO_PIXEL_RGBA = 4, /* red, green, blue, alpha (a canvas's image data) */
  LUMO_PIXEL_BGRA = 5  /* blue, green, red, alpha (0xAARRGGBB words on a
                          little-endian machine, as many toolkits take) */
} lumo_pixel_format;

/* What a rendering holds, which is what lumotopnm would write for it. */
typedef enum lumo_content {
  LUMO_CONTENT_BILEVEL = 1, /* black and white (lumotopnm writes PBM) */
  LUMO_CONTENT_GRAY = 2,    /* gray levels of a mask rendered reduced (PGM) */
  LUMO_CONTENT_COLOR = 3    /* colors (PPM) */
} lumo_content;

typedef struct lumo_rendering {
  int width, height;   /* size of the rendering in pixels */
  lumo_content content;
  /* LUMO_CONTENT_BILEVEL and LUMO_CONTENT_GRAY: the number of gray levels of
     the mask rendering (2 for bilevel). Gray pixel g of such a rendering is
     level round(g * (gray_levels - 1) / 255), 0 black. 256 for color. */
  int gray_levels;
} lumo_rendering;

/* The size the rendering will have (*width, *height), without rendering.
   Options lumo_page_render refuses are refused here the same way, as
   LUMO_ERROR_ARGUMENT (an unknown layer, a rendering over 65535 pixels
   wide or high, ...); whether the page has the layer asked for is told by
   lumo_page_render (LUMO_ERROR_UNAVAILABLE). */
LUMO_EXPORT lumo_status lumo_page_render_size(const lumo_page *page,
                                              const lumo_render_options *opts, int *width,
                                              int *height, lumo_error *err);

/* Renders the page into buffer, which holds height rows of stride bytes, in
   format (a lumo_pixel_format), written there directly as the rendering is
   made. Colors rendered into a gray buffer become
   (77 R + 150 G + 29 B + 128) / 256; gray renderings in an RGB buffer repeat
   the gray value. An RGBA or BGRA buffer receives the bytes of the RGB
   rendering in its order, with alpha 255. result (may be NULL) receives the
   size and content. opts may be NULL for the defaults. */
LUMO_EXPORT lumo_status lumo_page_render(const lumo_page *page, const lumo_render_options *opts,
                                         int format, void *buffer, size_t stride,
                                         lumo_rendering *result, lumo_error *err);

/* ---- Encoding */

/* An image in memory: width x height pixels in format, rows top first,
   stride bytes apart. */
typedef struct lumo_image {
  const void *pixels;
  int width, height;
  size_t stride;
  int format; /* a lumo_pixel_format */
} lumo_image;

typedef enum lumo_chroma {
  LUMO_CHROMA_NONE = 0,   /* gray wavelet images */
  LUMO_CHROMA_HALF = 1,   /* colors at half resolution */
  LUMO_CHROMA_NORMAL = 2, /* colors at full resolution after 10 slices */
  LUMO_CHROMA_FULL = 3    /* colors at full resolution from the first slice */
} lumo_chroma;

/* The encoder's settings, those of pnmtolumo's options. The arrays are
   read during the call only. */
typedef struct lumo_encode_options {
  uint32_t api_version; /* set by lumo_encode_options_init */
  int dpi;              /* 25 to 6000 (default 300) */
  double gamma;         /* 0.4 to 4.9 (default 2.2) */
  int refine;           /* nonzero (default): shapes close to earlier ones refine them */
  /* Stopping criteria of the wavelet chunks, cumulative and increasing, one
     chunk per value; all counts 0 gives the default slices 74, 89, 99. */
  const int *slices;       /* 1 to 200 */
  int slice_count;
  const int *bytes;        /* 1 or more */
  int byte_count;
  const double *decibels;  /* 16 to 60 */
  int decibel_count;
  int chroma;              /* a lumo_chroma; default LUMO_CHROMA_NORMAL */
  const char *annotation;  /* text stored as the page annotation, or NULL */
  /* Compound pages: reductions of the background and of the foreground
     colors, 1 to 12. 0 (the default) takes 3 and 12 for images at the page
     size and the reduction an image already has otherwise; a nonzero value
     must match an image given at a reduced size. */
  int bgreduce, fgreduce;
  /* Compound pages: nonzero to paint the whole mask in fgcolor (0xRRGGBB);
     excludes a foreground image. */
  int use_fgcolor;
  uint32_t fgcolor;
  /* Scanned pages (lumo_encode_scan): quality 1 to 100 of the wavelet
     layers (unless slices, bytes or decibels are given); 0 (the default)
     keeps the encoder's own settings. */
  int quality;
  /* Version 2 */
  /* Threads the encoding may use, as in lumo_decode_options. */
  int threads;
  /* Called now and then on the calling thread with the fraction of the
     encoding done, from 0 to 1 and never decreasing (NULL, the default: not
     called). A nonzero return stops the encoding soon after, within a band
     or a coded slice, with LUMO_ERROR_CANCELLED and no data. */
  int (*progress)(void *user, double done);
  void *progress_user; /* passed to progress */
  /* The largest sample value of the images (their colors; alpha is
     ignored), 1 to 255; 0 (the default) is 255. An image of a smaller
     maximum is taken as pnmtolumo takes a PGM or PPM file of that maximum
     (a gray image keeps maxval + 1 levels, colors are spread over 0 to
     255); samples above it count as maxval. Masks are not affected. */
  int maxval;
} lumo_encode_options;

/* Fills opts with pnmtolumo's defaults. */
LUMO_EXPORT lumo_status lumo_encode_options_init(lumo_encode_options *opts, int api_version);

/* Each encoder writes one whole file into a new buffer: *data (freed with
   lumo_free) holds *size bytes. opts may be NULL for the defaults. On
   every failure *data is NULL and *size 0 (where they are not NULL). */

/* A bilevel page from mask: a gray image where pixels below 128 are black
   (so one byte 0 or 255 per pixel works, as does an RGB image). */
LUMO_EXPORT lumo_status lumo_encode_bilevel(const lumo_image *mask, const lumo_encode_options *opts,
                                            void **data, size_t *size, lumo_error *err);

/* A photo page (iw44 zero) or a stand-alone wavelet image (iw44 nonzero:
   FORM:PM44 for color, FORM:BM44 for a gray image or LUMO_CHROMA_NONE). */
LUMO_EXPORT lumo_status lumo_encode_photo(const lumo_image *image, int iw44,
                                          const lumo_encode_options *opts, void **data,
                                          size_t *size, lumo_error *err);

/* A compound page of the mask's size. background is the page at full size
   or already reduced by bgreduce; foreground (may be NULL) gives the colors
   under the mask, at full size or reduced by fgreduce; without it the
   colors come from use_fgcolor, else from a full-size background. */
LUMO_EXPORT lumo_status lumo_encode_compound(const lumo_image *mask, const lumo_image *background,
                                             const lumo_image *foreground,
                                             const lumo_encode_options *opts, void **data,
                                             size_t *size, lumo_error *err);

typedef enum lumo_scan_kind {
  LUMO_SCAN_ANALYSE = 0,  /* compound when the page holds text or line art, else photo */
  LUMO_SCAN_COMPOUND = 1, /* always a compound page, the mask found by the analysis */
  LUMO_SCAN_PHOTO = 2     /* always a photo page */
} lumo_scan_kind;

/* A page from a scanned gray or RGB image, as pnmtolumo makes one from a PGM
   or PPM file: the analysis separates text and line art into a mask over
   background and foreground layers, or makes a photo page; kind (a
   lumo_scan_kind) may decide instead. */
LUMO_EXPORT lumo_status lumo_encode_scan(const lumo_image *page, int kind,
                                         const lumo_encode_options *opts, void **data,
                                         size_t *size, lumo_error *err);

/* Frees a buffer returned by an encoder; NULL is allowed. */
LUMO_EXPORT void lumo_free(void *data);

/* ---- Threads */

/* Joins the worker threads the library started. Calls start workers as
   they need them (none with threads = 1), and the workers then wait for
   work until the library is unloaded or this is called; later calls start
   them again. No other call into the library may be running. */
LUMO_EXPORT void lumo_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
