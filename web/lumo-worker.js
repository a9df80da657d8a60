// The decoder's worker: loads one of the WebAssembly modules and answers the
// requests of lumo.js ({id, op, args} -> {id, ok, result | error}), one at a
// time, so that decoding and rendering never hold the page's main thread.
'use strict';

const LUMO_OK = 0, LUMO_ERROR_ARGUMENT = 1, LUMO_ERROR_UNAVAILABLE = 5;
const PIXEL_RGB = 3, PIXEL_RGBA = 4;
const LAYERS = { composite: 0, mask: 1, foreground: 2, background: 3 };
const KINDS = { 1: 'bilevel', 2: 'photo', 3: 'compound', 4: 'wavelet', 5: 'other' };
const CONTENTS = { 1: 'bilevel', 2: 'gray', 3: 'color' };

// Where the fields of the C API's structs are, from glue.c.
const LAYOUT = [
  'version', 'decodeSize', 'decodeThreads', 'renderSize', 'layer', 'scaling', 'subsample',
  'width', 'height', 'segment', 'segmentX', 'segmentY', 'segmentWidth', 'segmentHeight',
  'bufferSize', 'renderThreads', 'infoSize', 'infoWidth', 'infoHeight', 'infoDpi', 'infoGamma',
  'infoVersion', 'infoKind', 'infoLayers', 'infoColor', 'renderingSize', 'renderingWidth',
  'renderingHeight', 'renderingContent', 'renderingGrayLevels', 'errorMessage',
];
let F = null;

let M = null;        // the module
let build = null;    // 'st' or 'mt'
let page = 0;        // the open lumo_page *
let stream = 0;      // the open lumo_stream *, while a file is fed
let streamBytes = [];// what was fed, kept to open whole at the end
let streamChunks = 0;// layer chunks of the page taken last
let streamComplete = false;
let streamMs = 0;    // time spent decoding what was fed
let rgba = true;     // whether the renderer writes RGBA itself (else converted here)
let scratch = 0;     // error, info, options, rendering and two pointers
let V = null;        // views of the module's memory: u8, i32, u32, f64

// The memory may have grown on another thread, which leaves the module's
// own views of it short here: views are made anew whenever it has.
function heap() {
  const buffer = M.wasmMemory ? M.wasmMemory.buffer : M.HEAPU8.buffer;
  if (!V || V.u8.buffer !== buffer)
    V = { u8: new Uint8Array(buffer), i32: new Int32Array(buffer), u32: new Uint32Array(buffer),
          f64: new Float64Array(buffer) };
  return V;
}

class LumoFailure extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function check(status) {
  if (status === LUMO_OK)
    return;
  const message = M.UTF8ToString(at.error() + F.errorMessage);
  throw new LumoFailure(status, message || M.UTF8ToString(M._lumo_status_text(status)));
}

// The scratch block: the error, a page's information, decode and render
// options, a rendering and two pointer slots, each 16-byte aligned.
let at = null;
function placeScratch() {
  const round = (n) => (n + 15) & ~15;
  const sizes = { error: 16 + 512, info: F.infoSize, decode: F.decodeSize, options: F.renderSize,
                  rendering: F.renderingSize, ptr: 16 };
  let total = 0;
  const offsets = {};
  for (const [name, size] of Object.entries(sizes)) {
    offsets[name] = total;
    total += round(size);
  }
  scratch = M._malloc(total);
  heap().u8.fill(0, scratch, scratch + total);
  at = {};
  for (const name of Object.keys(sizes))
    at[name] = () => scratch + offsets[name];
}

function copyIn(bytes) {
  const p = M._malloc(Math.max(1, bytes.length));
  if (!p)
    throw new LumoFailure(3, 'Out of memory');
  heap().u8.set(bytes, p);
  return p;
}

function text(fn) {
  // fn(page, &text, &size, err) for the page's texts the library keeps.
  if (!M[fn] || !page)
    return null;
  const slot = at.ptr();
  check(M[fn](page, slot, slot + 4, at.error()));
  const { u8, u32 } = heap();
  const p = u32[slot >> 2], n = u32[(slot + 4) >> 2];
  return new TextDecoder('latin1').decode(u8.slice(p, p + n));
}

function listing() {
  if (!M._lumo_page_get_chunk_listing)
    return null;
  const slot = at.ptr();
  check(M._lumo_page_get_chunk_listing(page, 0, 0, slot, at.error()));
  const n = heap().u32[slot >> 2];
  const p = M._malloc(n + 1);
  try {
    check(M._lumo_page_get_chunk_listing(page, p, n + 1, slot, at.error()));
    return new TextDecoder('latin1').decode(heap().u8.slice(p, p + n));
  } finally {
    M._free(p);
  }
}

function describe() {
  const i = at.info();
  check(M._lumo_page_get_info(page, i, at.error()));
  const { i32, f64 } = heap(), int = (field) => i32[(i + F[field]) >> 2];
  const layers = int('infoLayers');
  return {
    width: int('infoWidth'), height: int('infoHeight'), dpi: int('infoDpi'),
    gamma: f64[(i + F.infoGamma) >> 3], version: int('infoVersion'),
    kind: KINDS[int('infoKind')] || 'unknown',
    layers: ['mask', 'background', 'foreground'].filter((_, k) => layers & (1 << k)),
    color: int('infoColor') !== 0,
    listing: listing(),
    annotation: text('_lumo_page_get_annotation'),
  };
}

// Decode options: the library's defaults, and one thread in the one-thread
// build (which would otherwise try for threads it cannot have).
function decodeOptions() {
  const d = at.decode();
  check(M._lumo_decode_options_init(d, F.version));
  if (build === 'st')
    heap().i32[(d + F.decodeThreads) >> 2] = 1;
  return d;
}

// The render buffer is kept from one rendering to the next (up to a full
// page's worth): a new large block would be cleared each time.
const KEPT_BUFFER = 64 << 20;
let kept = 0, keptSize = 0;
function renderBuffer(size) {
  if (size > keptSize) {
    dropRenderBuffer();
    kept = M._malloc(size);
    if (!kept)
      throw new LumoFailure(3, 'Out of memory');
    keptSize = size;
  }
  return kept;
}

function dropRenderBuffer() {
  if (kept)
    M._free(kept);
  kept = 0;
  keptSize = 0;
}

function closePage() {
  if (page)
    M._lumo_page_close(page);
  page = 0;
}

function closeStream() {
  if (stream)
    M._lumo_stream_close(stream);
  stream = 0;
  streamBytes = [];
  streamChunks = 0;
  streamComplete = false;
  streamMs = 0;
}

function openWhole(bytes) {
  const p = copyIn(bytes);
  try {
    const slot = at.ptr();
    const t0 = performance.now();
    const s = M._lumo_page_open_memory(p, bytes.length, decodeOptions(), slot, at.error());
    const ms = performance.now() - t0;
    check(s);
    closePage();
    page = heap().u32[slot >> 2];
    return ms;
  } finally {
    M._free(p);
  }
}

const ops = {
  async init({ which, base }) {
    build = which;
    importScripts(`${base}dist/lumo-${which}.js`);
    M = await createLumoModule({
      locateFile: (name) => `${base}dist/${name}`,
      mainScriptUrlOrBlob: `${base}dist/lumo-${which}.js`,
    });
    const table = M._lumo_web_layout();
    F = {};
    LAYOUT.forEach((name, k) => { F[name] = heap().i32[(table >> 2) + k]; });
    placeScratch();
    return {
      build, version: M.UTF8ToString(M._lumo_version()),
      streaming: typeof M._lumo_stream_new === 'function',
      threads: which === 'mt' ? navigator.hardwareConcurrency : 1,
    };
  },

  open({ bytes }) {
    closeStream();
    const ms = openWhole(bytes);
    return { info: describe(), ms };
  },

  // Incremental decoding: begin, feed pieces as they arrive, end. A feed
  // answers with the page's information whenever a new page is offered.
  begin() {
    closeStream();
    closePage();
    if (M._lumo_stream_new) {
      const slot = at.ptr();
      check(M._lumo_stream_new(decodeOptions(), slot, at.error()));
      stream = heap().u32[slot >> 2];
    }
    streamMs = 0;
    return {};
  },

  feed({ bytes }) {
    streamBytes.push(bytes);
    if (!stream)
      return { info: null };
    const p = copyIn(bytes);
    const t0 = performance.now();
    try {
      check(M._lumo_stream_feed(stream, p, bytes.length, at.error()));
    } finally {
      M._free(p);
    }
    // A new page only when a chunk that changes the rendering has come.
    const slot = at.ptr();
    check(M._lumo_stream_get_state(stream, slot, slot + 4, at.error()));
    const chunks = heap().i32[slot >> 2];
    streamComplete = heap().i32[(slot + 4) >> 2] !== 0;
    let info = null;
    if (chunks > streamChunks) {
      const s = M._lumo_stream_page(stream, slot, at.error());
      if (s !== LUMO_ERROR_UNAVAILABLE) {
        check(s);
        closePage();
        page = heap().u32[slot >> 2];
        streamChunks = chunks;
        info = describe();
      }
    }
    streamMs += performance.now() - t0;
    return { info };
  },

  // The whole file has arrived. A page that the stream did not see complete
  // (cut short), or that gave no page, is opened whole, so that it fails as lumotopnm fails.
  end() {
    if (stream && streamComplete && page) {
      const ms = streamMs;
      closeStream();
      return { info: describe(), ms };
    }
    const parts = streamBytes;
    closeStream();
    let n = 0;
    for (const part of parts)
      n += part.length;
    const all = new Uint8Array(n);
    n = 0;
    for (const part of parts) {
      all.set(part, n);
      n += part.length;
    }
    const ms = openWhole(all);
    return { info: describe(), ms };
  },

  info() {
    if (!page)
      throw new LumoFailure(LUMO_ERROR_ARGUMENT, 'No page is open');
    return describe();
  },

  // {layer, subsample | width and height, segment: {x, y, width, height}}
  // -> an RGBA buffer of the rendering (alpha 255).
  render(req) {
    if (!page)
      throw new LumoFailure(LUMO_ERROR_ARGUMENT, 'No page is open');
    const o = at.options();
    check(M._lumo_render_options_init(o, F.version));
    const I32 = heap().i32, set = (field, v) => { I32[(o + F[field]) >> 2] = v; };
    const layer = LAYERS[req.layer || 'composite'];
    if (layer === undefined)
      throw new LumoFailure(LUMO_ERROR_ARGUMENT, `Unknown layer '${req.layer}'`);
    set('layer', layer);
    if (req.width) {
      set('scaling', 2); // LUMO_SCALE_SIZE
      set('width', req.width);
      set('height', req.height);
    } else {
      set('scaling', 0); // LUMO_SCALE_SUBSAMPLE
      set('subsample', req.subsample || 1);
    }
    if (req.segment) {
      set('segment', 1);
      set('segmentX', req.segment.x);
      set('segmentY', req.segment.y);
      set('segmentWidth', req.segment.width);
      set('segmentHeight', req.segment.height);
    }
    if (build === 'st')
      set('renderThreads', 1);
    const slot = at.ptr();
    check(M._lumo_page_render_size(page, o, slot, slot + 4, at.error()));
    const w = heap().i32[slot >> 2], h = heap().i32[(slot + 4) >> 2];
    const t0 = performance.now();
    let format = rgba ? PIXEL_RGBA : PIXEL_RGB;
    const buffer = renderBuffer(w * h * 4);
    heap().u32[(o + F.bufferSize) >> 2] = w * h * 4;
    let pixels, libraryMs = 0;
    try {
      let s = M._lumo_page_render(page, o, format, buffer, w * format, at.rendering(), at.error());
      if (s === LUMO_ERROR_ARGUMENT && format === PIXEL_RGBA &&
          /pixel format/i.test(M.UTF8ToString(at.error() + F.errorMessage))) {
        // A library without RGBA output: RGB, spread out below.
        rgba = false;
        format = PIXEL_RGB;
        s = M._lumo_page_render(page, o, format, buffer, w * format, at.rendering(), at.error());
      }
      check(s);
      libraryMs = performance.now() - t0;
      const n = w * h;
      if (format === PIXEL_RGBA) {
        pixels = heap().u8.slice(buffer, buffer + n * 4);
      } else {
        M._lumo_web_rgb_to_rgba(buffer, n);
        pixels = heap().u8.slice(buffer, buffer + n * 4);
      }
    } finally {
      if (w * h * 4 > KEPT_BUFFER)
        dropRenderBuffer();
    }
    const r = at.rendering(), R = heap().i32;
    return {
      width: w, height: h, content: CONTENTS[R[(r + F.renderingContent) >> 2]],
      grayLevels: R[(r + F.renderingGrayLevels) >> 2],
      ms: performance.now() - t0, libraryMs, pixels: pixels.buffer,
    };
  },

  close() {
    closeStream();
    closePage();
    return {};
  },
};

self.onmessage = async (event) => {
  const { id, op, args } = event.data;
  try {
    const result = await ops[op](args || {});
    self.postMessage({ id, ok: true, result }, result && result.pixels ? [result.pixels] : []);
  } catch (e) {
    self.postMessage({ id, ok: false, error: e && e.message ? e.message : String(e),
                       status: e && e.status });
  }
};
