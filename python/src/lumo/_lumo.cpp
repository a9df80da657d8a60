// The extension under the lumo package: a thin layer over the C API. Argument
// checking that Python does well (names, defaults, numpy conversions) is in
// lumo/__init__.py; this side holds the page, releases the interpreter lock
// while the library works and turns statuses into the package's exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lumo/lumo.h"

namespace py = pybind11;

namespace {

// Raises the exception of lumo._errors that stands for the status.
[[noreturn]] void raise(lumo_status status, const char *message)
{
  py::module_ errors = py::module_::import("lumo._errors");
  py::object cls = errors.attr("exception_for")(static_cast<int>(status), message);
  PyErr_SetObject(cls.ptr(), py::str(message).ptr());
  throw py::error_already_set();
}

void check_status(lumo_status status, const lumo_error &err)
{
  if (status != LUMO_OK)
    raise(status, err.message[0] ? err.message : lumo_status_text(status));
}

void check(lumo_status status, const lumo_error &err) { check_status(status, err); }

[[noreturn]] void argument(const char *message) { raise(LUMO_ERROR_ARGUMENT, message); }

// A page shared by the calls that use it, so that closing it while another
// thread renders frees it only when that rendering is done.
using PageHandle = std::shared_ptr<lumo_page>;

PageHandle adopt(lumo_page *p) { return PageHandle(p, lumo_page_close); }

using Limit = std::optional<uint64_t>;

// The library's default for a limit not given; 0 is no limit.
lumo_decode_options decode_options(Limit max_pixels, Limit max_wavelet_pixels, Limit max_work,
                                   int threads)
{
  lumo_decode_options o;
  lumo_decode_options_init(&o, LUMO_API_VERSION);
  o.threads = threads;
  if (max_pixels)
    o.max_pixels = *max_pixels;
  if (max_wavelet_pixels)
    o.max_wavelet_pixels = *max_wavelet_pixels;
  if (max_work)
    o.work_per_byte = *max_work;
  return o;
}

// A Python callable as the library's progress callback. The library calls it
// on the calling thread while the interpreter lock is released: it takes
// the lock for the call. A truthy return stops the work; an exception stops
// it too and is raised again once the call is over.
struct Progress {
  py::object fn;
  std::unique_ptr<py::error_already_set> error;

  explicit Progress(py::object f) : fn(std::move(f)) {}

  static int call(void *user, double done)
  {
    Progress *p = static_cast<Progress *>(user);
    py::gil_scoped_acquire gil;
    try {
      const py::object r = p->fn(done);
      return PyObject_IsTrue(r.ptr()) == 1 ? 1 : 0;
    } catch (py::error_already_set &e) {
      p->error = std::make_unique<py::error_already_set>(std::move(e));
      return 1;
    }
  }

  // Raises what the callable raised, or the status's exception.
  void check(lumo_status status, const lumo_error &err)
  {
    if (error) {
      error->restore();
      error.reset();
      throw py::error_already_set();
    }
    check_status(status, err);
  }
};

std::unique_ptr<Progress> progress_of(py::handle fn)
{
  return fn.is_none() ? nullptr : std::make_unique<Progress>(py::reinterpret_borrow<py::object>(fn));
}

class Page {
public:
  explicit Page(PageHandle p) : page(std::move(p)) {}

  static Page open_file(const std::string &path, Limit max_pixels, Limit max_wavelet_pixels,
                        Limit max_work, int threads)
  {
    const lumo_decode_options o = decode_options(max_pixels, max_wavelet_pixels, max_work, threads);
    lumo_page *p = nullptr;
    lumo_error err;
    lumo_status s;
    {
      py::gil_scoped_release nogil;
      s = lumo_page_open_file(path.c_str(), &o, &p, &err);
    }
    check(s, err);
    return Page(adopt(p));
  }

  static Page open_memory(py::object data, Limit max_pixels, Limit max_wavelet_pixels,
                          Limit max_work, int threads)
  {
    const lumo_decode_options o = decode_options(max_pixels, max_wavelet_pixels, max_work, threads);
    // A simple buffer is contiguous bytes; it stays exported, so unchanged in
    // size, while the page decodes.
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
      throw py::error_already_set();
    struct Release {
      Py_buffer *v;
      ~Release() { PyBuffer_Release(v); }
    } release{&view};
    lumo_page *p = nullptr;
    lumo_error err;
    lumo_status s;
    {
      py::gil_scoped_release nogil;
      s = lumo_page_open_memory(view.buf, (size_t)view.len, &o, &p, &err);
    }
    check(s, err);
    return Page(adopt(p));
  }

  // The bytes of the page's annotation, empty without one.
  py::bytes annotation() const
  {
    const PageHandle p = use();
    const char *text = nullptr;
    size_t size = 0;
    lumo_error err;
    check(lumo_page_get_annotation(p.get(), &text, &size, &err), err);
    return py::bytes(text ? text : "", size);
  }

  void close() { page.reset(); }
  bool closed() const { return !page; }

  py::tuple info() const
  {
    const PageHandle p = use();
    lumo_page_info i;
    lumo_error err;
    check(lumo_page_get_info(p.get(), &i, &err), err);
    return info_tuple(i);
  }

  static py::tuple info_tuple(const lumo_page_info &i)
  {
    return py::make_tuple(i.width, i.height, i.dpi, i.gamma, i.version, (int)i.kind, i.layers,
                          i.color != 0);
  }

  std::pair<int, int> render_size(py::tuple request) const
  {
    const PageHandle p = use();
    const lumo_render_options o = render_options(request);
    int w = 0, h = 0;
    lumo_error err;
    check(lumo_page_render_size(p.get(), &o, &w, &h, &err), err);
    return {w, h};
  }

  // Renders into out (uint8, rows of the rendering's width, pixels of
  // format's bytes side by side) and returns the content and gray levels.
  std::pair<int, int> render_into(py::tuple request, int format, py::array out) const
  {
    const PageHandle p = use();
    lumo_render_options o = render_options(request);
    const int channels = format == LUMO_PIXEL_GRAY ? 1 : format;
    if (out.dtype().kind() != 'u' || out.itemsize() != 1)
      argument("out must be an array of uint8");
    if (!out.writeable())
      argument("out is read-only");
    if (out.ndim() != (channels == 1 ? 2 : 3) || (channels > 1 && out.shape(2) != channels))
      argument("out does not have the shape of the rendering");
    if (out.strides(1) != channels || (channels > 1 && out.strides(2) != 1) ||
        out.strides(0) < (py::ssize_t)out.shape(1) * channels)
      argument("out must hold its pixels side by side and its rows top first");
    int w = 0, h = 0;
    lumo_error err;
    check(lumo_page_render_size(p.get(), &o, &w, &h, &err), err);
    if (out.shape(0) != h || out.shape(1) != w)
      argument("out does not have the shape of the rendering");
    void *buffer = out.mutable_data();
    o.buffer_size = (size_t)out.strides(0) * (size_t)(h - 1) + (size_t)w * channels;
    const std::unique_ptr<Progress> progress = progress_of(request[8]);
    if (progress) {
      o.progress = &Progress::call;
      o.progress_user = progress.get();
    }
    lumo_rendering r;
    lumo_status s;
    {
      py::gil_scoped_release nogil;
      s = lumo_page_render(p.get(), &o, format, buffer, (size_t)out.strides(0), &r, &err);
    }
    if (progress)
      progress->check(s, err);
    check(s, err);
    return {(int)r.content, r.gray_levels};
  }

private:
  PageHandle use() const
  {
    if (!page)
      argument("The page is closed");
    return page;
  }

  // request: (layer, scaling, subsample, dpi, width, height, segment or None,
  // threads, progress callable or None).
  static lumo_render_options render_options(py::tuple request)
  {
    lumo_render_options o;
    lumo_render_options_init(&o, LUMO_API_VERSION);
    o.layer = request[0].cast<int>();
    o.scaling = request[1].cast<int>();
    o.subsample = request[2].cast<int>();
    o.dpi = request[3].cast<double>();
    o.width = request[4].cast<int>();
    o.height = request[5].cast<int>();
    if (!request[6].is_none()) {
      const auto seg = request[6].cast<std::tuple<int, int, int, int>>();
      o.segment = 1;
      std::tie(o.segment_x, o.segment_y, o.segment_width, o.segment_height) = seg;
    }
    o.threads = request[7].cast<int>();
    return o;
  }

  PageHandle page;
};

// Incremental decoding: bytes fed as they arrive, a page of the chunks
// complete so far taken at any time. The library's stream is used by one
// thread at a time; the lock keeps it so whatever Python threads do.
class Stream {
public:
  Stream(Limit max_pixels, Limit max_wavelet_pixels, Limit max_work, int threads)
      : stream(nullptr, lumo_stream_close)
  {
    const lumo_decode_options o = decode_options(max_pixels, max_wavelet_pixels, max_work, threads);
    lumo_stream *st = nullptr;
    lumo_error err;
    check(lumo_stream_new(&o, &st, &err), err);
    stream.reset(st);
  }

  void feed(py::object data)
  {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
      throw py::error_already_set();
    lumo_error err;
    lumo_status s;
    bool open;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> hold(lock);
      open = stream != nullptr;
      s = open ? lumo_stream_feed(stream.get(), view.buf, (size_t)view.len, &err) : LUMO_OK;
    }
    PyBuffer_Release(&view);
    if (!open)
      argument("The stream is closed");
    check(s, err);
  }

  // A page of what has arrived, None before there is one to render.
  std::optional<Page> page()
  {
    lumo_page *p = nullptr;
    lumo_error err;
    lumo_status s;
    bool open;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> hold(lock);
      open = stream != nullptr;
      s = open ? lumo_stream_page(stream.get(), &p, &err) : LUMO_OK;
    }
    if (!open)
      argument("The stream is closed");
    if (s == LUMO_ERROR_UNAVAILABLE)
      return std::nullopt;
    check(s, err);
    return Page(adopt(p));
  }

  // (layer chunks decoded, whether the whole page has arrived).
  std::pair<int, bool> state()
  {
    int chunks = 0, complete = 0;
    lumo_error err;
    lumo_status s;
    bool open;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> hold(lock);
      open = stream != nullptr;
      s = open ? lumo_stream_get_state(stream.get(), &chunks, &complete, &err) : LUMO_OK;
    }
    if (!open)
      argument("The stream is closed");
    check(s, err);
    return {chunks, complete != 0};
  }

  void close()
  {
    py::gil_scoped_release nogil;
    std::lock_guard<std::mutex> hold(lock);
    stream.reset();
  }

private:
  std::unique_ptr<lumo_stream, void (*)(lumo_stream *)> stream;
  std::mutex lock;
};

// An image for the encoders: a C-contiguous uint8 array of shape (H, W),
// (H, W, 3) or (H, W, 4), checked by the Python side.
lumo_image image_of(const py::array &a)
{
  lumo_image img;
  img.pixels = a.data();
  img.height = (int)a.shape(0);
  img.width = (int)a.shape(1);
  img.format = a.ndim() == 2 ? LUMO_PIXEL_GRAY : a.shape(2) == 4 ? LUMO_PIXEL_RGBA : LUMO_PIXEL_RGB;
  img.stride = (size_t)a.strides(0);
  return img;
}

// The settings of one encoding, from the keyword arguments the Python side
// checked and named as the C API does.
struct EncodeSettings {
  lumo_encode_options o;
  std::vector<int> slices, bytes;
  std::vector<double> decibels;
  std::string annotation;
  std::unique_ptr<Progress> progress;

  explicit EncodeSettings(const py::dict &kw)
  {
    lumo_encode_options_init(&o, LUMO_API_VERSION);
    o.dpi = kw["dpi"].cast<int>();
    o.gamma = kw["gamma"].cast<double>();
    o.refine = kw["refine"].cast<bool>() ? 1 : 0;
    slices = kw["slices"].cast<std::vector<int>>();
    bytes = kw["bytes"].cast<std::vector<int>>();
    decibels = kw["decibels"].cast<std::vector<double>>();
    o.slices = slices.data();
    o.slice_count = (int)slices.size();
    o.bytes = bytes.data();
    o.byte_count = (int)bytes.size();
    o.decibels = decibels.data();
    o.decibel_count = (int)decibels.size();
    o.chroma = kw["chroma"].cast<int>();
    if (!kw["annotation"].is_none()) {
      annotation = kw["annotation"].cast<std::string>();
      if (annotation.find('\0') != std::string::npos)
        argument("The annotation holds a zero character");
      o.annotation = annotation.c_str();
    }
    o.quality = kw["quality"].cast<int>();
    o.bgreduce = kw["bgreduce"].cast<int>();
    o.fgreduce = kw["fgreduce"].cast<int>();
    o.maxval = kw["maxval"].cast<int>();
    o.threads = kw["threads"].cast<int>();
    progress = progress_of(kw["progress"]);
    if (progress) {
      o.progress = &Progress::call;
      o.progress_user = progress.get();
    }
    if (!kw["fgcolor"].is_none()) {
      o.use_fgcolor = 1;
      o.fgcolor = kw["fgcolor"].cast<uint32_t>();
    }
  }
};

// Runs an encoder without the interpreter lock; the arrays are held by the
// caller's frame, so they stay alive and unchanged in size.
template <class F> py::bytes encoded(const EncodeSettings &e, F call)
{
  void *data = nullptr;
  size_t size = 0;
  lumo_error err;
  lumo_status s;
  {
    py::gil_scoped_release nogil;
    s = call(&data, &size, &err);
  }
  std::unique_ptr<void, void (*)(void *)> freed(data, lumo_free);
  if (e.progress)
    e.progress->check(s, err);
  check(s, err);
  freed.release();
  std::unique_ptr<void, void (*)(void *)> owner(data, lumo_free);
  return py::bytes(static_cast<const char *>(data), size);
}

py::bytes encode_bilevel(py::array mask, py::dict kw)
{
  const EncodeSettings e(kw);
  const lumo_image m = image_of(mask);
  return encoded(e, [&](void **d, size_t *n, lumo_error *err) {
    return lumo_encode_bilevel(&m, &e.o, d, n, err);
  });
}

py::bytes encode_photo(py::array image, bool iw44, py::dict kw)
{
  const EncodeSettings e(kw);
  const lumo_image i = image_of(image);
  return encoded(e, [&](void **d, size_t *n, lumo_error *err) {
    return lumo_encode_photo(&i, iw44 ? 1 : 0, &e.o, d, n, err);
  });
}

py::bytes encode_scan(py::array image, int kind, py::dict kw)
{
  const EncodeSettings e(kw);
  const lumo_image i = image_of(image);
  return encoded(e, [&](void **d, size_t *n, lumo_error *err) {
    return lumo_encode_scan(&i, kind, &e.o, d, n, err);
  });
}

py::bytes encode_compound(py::array mask, py::array background, std::optional<py::array> foreground,
                          py::dict kw)
{
  const EncodeSettings e(kw);
  const lumo_image m = image_of(mask), b = image_of(background);
  lumo_image f;
  if (foreground)
    f = image_of(*foreground);
  return encoded(e, [&](void **d, size_t *n, lumo_error *err) {
    return lumo_encode_compound(&m, &b, foreground ? &f : nullptr, &e.o, d, n, err);
  });
}

} // namespace

PYBIND11_MODULE(_lumo, m)
{
  m.doc() = "The C interface of the Lumo library, as the lumo package uses it.";
  m.def("version", [] { return std::string(lumo_version()); },
        "The library's version, MAJOR.MINOR.PATCH.");
  m.attr("API_VERSION") = LUMO_API_VERSION;

  py::class_<Page>(m, "Page")
      .def_static("open_file", &Page::open_file, py::arg("path"), py::arg("max_pixels"),
                  py::arg("max_wavelet_pixels"), py::arg("max_work"), py::arg("threads"))
      .def_static("open_memory", &Page::open_memory, py::arg("data"), py::arg("max_pixels"),
                  py::arg("max_wavelet_pixels"), py::arg("max_work"), py::arg("threads"))
      .def("close", &Page::close)
      .def_property_readonly("closed", &Page::closed)
      .def("info", &Page::info)
      .def("annotation", &Page::annotation)
      .def("render_size", &Page::render_size, py::arg("request"))
      .def("render_into", &Page::render_into, py::arg("request"), py::arg("format"),
           py::arg("out"));

  m.def("probe", [](py::object data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0)
      throw py::error_already_set();
    lumo_page_info info;
    lumo_error err;
    const lumo_status s = lumo_probe_memory(view.buf, (size_t)view.len, &info, &err);
    PyBuffer_Release(&view);
    check(s, err);
    return Page::info_tuple(info);
  }, py::arg("data"), "Describes a page from its first bytes, without decoding it.");
  py::class_<Stream>(m, "Stream")
      .def(py::init<Limit, Limit, Limit, int>(), py::arg("max_pixels"),
           py::arg("max_wavelet_pixels"), py::arg("max_work"), py::arg("threads"))
      .def("feed", &Stream::feed, py::arg("data"))
      .def("page", &Stream::page)
      .def("state", &Stream::state)
      .def("close", &Stream::close);

  m.def("encode_bilevel", &encode_bilevel, py::arg("mask"), py::arg("settings"));
  m.def("encode_photo", &encode_photo, py::arg("image"), py::arg("iw44"), py::arg("settings"));
  m.def("encode_scan", &encode_scan, py::arg("image"), py::arg("kind"), py::arg("settings"));
  m.def("encode_compound", &encode_compound, py::arg("mask"), py::arg("background"),
        py::arg("foreground"), py::arg("settings"));
}
