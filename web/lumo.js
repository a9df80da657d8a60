// The Lumo decoder for web pages: a WebAssembly module run in a Web Worker,
// driven through promises.
//
//   const lumo = await Lumo.create();           // picks the build (see below)
//   const info = await lumo.open(bytes);        // a whole file (Uint8Array)
//   const r = await lumo.render({ subsample: 2, layer: 'mask' });
//   ctx.putImageData(r.imageData, 0, 0);
//
// Incremental: begin(), then feed(piece) as the file arrives (each answers
// the page's information when a new, more complete page is there, else
// null), then end(), which opens the whole file as open() would.

const here = new URL('.', import.meta.url).href;

export class LumoError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'LumoError';
    this.status = status;
  }
}

// The threaded build needs memory shared with its workers, which a page
// has only when it is cross-origin isolated.
export function defaultBuild() {
  return globalThis.crossOriginIsolated && typeof SharedArrayBuffer === 'function' ? 'mt' : 'st';
}

export class Lumo {
  // build: 'st' (one thread), 'mt' (threads) or 'auto'.
  static async create({ build = 'auto', base = here } = {}) {
    const which = build === 'auto' ? defaultBuild() : build;
    const lumo = new Lumo(new Worker(`${base}lumo-worker.js`));
    lumo.module = await lumo.call('init', { which, base });
    return lumo;
  }

  constructor(worker) {
    this.worker = worker;
    this.next = 1;
    this.waiting = new Map();
    worker.onmessage = (e) => {
      const { id, ok, result, error, status } = e.data;
      const w = this.waiting.get(id);
      this.waiting.delete(id);
      if (ok)
        w.resolve(result);
      else
        w.reject(new LumoError(error, status));
    };
    worker.onerror = (e) => {
      const failure = new LumoError(e.message || 'The decoder stopped', 0);
      for (const w of this.waiting.values())
        w.reject(failure);
      this.waiting.clear();
    };
  }

  call(op, args, transfer = []) {
    return new Promise((resolve, reject) => {
      const id = this.next++;
      this.waiting.set(id, { resolve, reject });
      this.worker.postMessage({ id, op, args }, transfer);
    });
  }

  // The page's information: width, height, dpi, gamma, version, kind,
  // layers, color, listing (the chunk listing), annotation.
  async open(bytes) {
    const r = await this.call('open', { bytes });
    this.lastOpenMs = r.ms;
    return r.info;
  }

  info() { return this.call('info'); }

  begin() { return this.call('begin'); }

  async feed(bytes) { return (await this.call('feed', { bytes })).info; }

  async end() {
    const r = await this.call('end');
    this.lastOpenMs = r.ms;
    return r.info;
  }

  // {layer: 'composite' | 'mask' | 'foreground' | 'background',
  //  subsample: N, or width and height of the whole rendering,
  //  segment: {x, y, width, height} of it (optional)}
  // -> {imageData, width, height, content, grayLevels, ms}
  async render(request) {
    const r = await this.call('render', request);
    r.imageData = new ImageData(new Uint8ClampedArray(r.pixels), r.width, r.height);
    delete r.pixels;
    return r;
  }

  close() { return this.call('close'); }

  terminate() {
    this.worker.terminate();
  }
}
