// The page viewer. One rendering method per zoom: a page that fits in a few
// screens is rendered whole; larger ones only in the tiles of a fixed grid
// that are in view. Tiles and whole renderings are not the same pixels, so
// the two never meet at one zoom.
//
// ?src=URL opens a file (streamed: the page shows as its chunks arrive);
// &subsample=N renders the whole page at 1/N as lumotopnm -N does, one
// canvas pixel per rendered pixel; &layer=composite|mask|foreground|
// background; &build=st|mt|auto; &zoom=Z (rendered pixels per page pixel).
// document.body.dataset.state: loading, ready or error (message in #error).
import { Lumo } from './lumo.js';

const TILE = 512;
const ZOOM_STEP = 1.25, ZOOM_MIN = 1 / 64, ZOOM_MAX = 8;

const $ = (id) => document.getElementById(id);
const canvas = $('page'), ctx = canvas.getContext('2d');
const viewport = $('viewport'), sizer = $('sizer');
const params = new URLSearchParams(location.search);

const view = {
  lumo: null,
  info: null,
  bytes: 0,           // bytes of the file received so far
  total: 0,           // its size, when known
  complete: false,    // the whole file is decoded
  layer: params.get('layer') || 'composite',
  scale: null,        // {subsample: N} or {width, height} of the whole rendering
  mode: 'whole',      // or 'tiles'
  generation: 0,      // bumped by whatever makes earlier renderings stale
  tiles: new Map(),   // "col,row" -> ImageData, this generation's
  queue: [],          // tiles wanted, nearest the centre first
  busy: false,        // a rendering is being made
  again: false,       // ... and the view changed meanwhile
  log: [],            // the renderings asked for: {zoom, whole | segment}
  frames: 0,          // pictures put on screen
};
window.lumoViewer = view;

// ---- State and messages

function setState(state) {
  document.body.dataset.state = state;
}

function showError(message) {
  $('error').textContent = message;
  $('error').hidden = false;
  setState('error');
  status('');
}

function clearError() {
  $('error').hidden = true;
  $('error').textContent = '';
}

function status(text) {
  $('status').textContent = text;
}

// ---- Geometry

const dpr = () => window.devicePixelRatio || 1;

// The size of the whole rendering at the current scale.
function renderedSize() {
  const { width, height, dpi } = view.info;
  if (view.scale.subsample) {
    // As lumotopnm -N: dpi / N rounded to a double, then truncated.
    const scale = dpi / view.scale.subsample;
    return { width: Math.max(1, Math.trunc(scale * width / dpi)),
             height: Math.max(1, Math.trunc(scale * height / dpi)) };
  }
  return { width: view.scale.width, height: view.scale.height };
}

function zoomOf() {
  return renderedSize().width / view.info.width;
}

function scaleAt(zoom) {
  zoom = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom));
  return { width: Math.max(1, Math.round(view.info.width * zoom)),
           height: Math.max(1, Math.round(view.info.height * zoom)) };
}

function viewportPixels() {
  return { width: Math.round(viewport.clientWidth * dpr()),
           height: Math.round(viewport.clientHeight * dpr()) };
}

// Whole renderings for a page of up to three screens (and always for the
// subsampled renderings that ?subsample= asks for); tiles beyond.
function chooseMode() {
  if (view.scale.subsample)
    return 'whole';
  const r = renderedSize(), v = viewportPixels();
  return r.width * r.height <= Math.max(3 * v.width * v.height, 1 << 20) ? 'whole' : 'tiles';
}

// The part of the rendering in view, in rendered pixels.
function visibleRect() {
  const r = renderedSize(), k = dpr();
  const x = Math.min(r.width, Math.max(0, Math.round(viewport.scrollLeft * k - sizer.offsetLeft * k)));
  const y = Math.min(r.height, Math.max(0, Math.round(viewport.scrollTop * k)));
  const v = viewportPixels();
  return { x, y, width: Math.min(v.width, r.width - x), height: Math.min(v.height, r.height - y) };
}

// ---- Rendering

function request(extra) {
  const req = { layer: view.layer, ...extra };
  if (view.scale.subsample)
    req.subsample = view.scale.subsample;
  else
    Object.assign(req, renderedSize());
  return req;
}

// Lays out the sizer and canvas for the current scale and mode, and asks
// for what is missing. keep: a point {fx, fy, ax, ay} (fractions of the
// page, at viewport position ax, ay) to keep in place.
function layout(keep) {
  const r = renderedSize(), k = dpr();
  sizer.style.width = `${r.width / k}px`;
  sizer.style.height = `${r.height / k}px`;
  if (keep) {
    viewport.scrollLeft = keep.fx * r.width / k + sizer.offsetLeft - keep.ax;
    viewport.scrollTop = keep.fy * r.height / k - keep.ay;
  }
  $('zoom').textContent = `${(zoomOf() * 100).toFixed(zoomOf() < 0.1 ? 1 : 0)}%`;
  if (view.mode === 'tiles')
    placeTileCanvas();
  refresh();
}

function placeTileCanvas() {
  const v = visibleRect(), k = dpr();
  if (canvas.width !== v.width || canvas.height !== v.height) {
    canvas.width = v.width;
    canvas.height = v.height;
  }
  canvas.style.width = `${v.width / k}px`;
  canvas.style.height = `${v.height / k}px`;
  canvas.style.left = `${v.x / k}px`;
  canvas.style.top = `${v.y / k}px`;
  paintTiles(v);
}

function paintTiles(v) {
  ctx.fillStyle = '#f4f4f2';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  for (const [key, image] of view.tiles) {
    const [col, row] = key.split(',').map(Number);
    const x = col * TILE - v.x, y = row * TILE - v.y;
    if (x < v.width && y < v.height && x + image.width > 0 && y + image.height > 0)
      ctx.putImageData(image, x, y);
  }
}

function wantedTiles() {
  const v = visibleRect(), r = renderedSize();
  const cx = v.x + v.width / 2, cy = v.y + v.height / 2;
  const wanted = [];
  for (let row = Math.floor(v.y / TILE); row * TILE < v.y + v.height; row++) {
    for (let col = Math.floor(v.x / TILE); col * TILE < v.x + v.width; col++) {
      if (view.tiles.has(`${col},${row}`))
        continue;
      const x = col * TILE, y = row * TILE;
      const seg = { x, y, width: Math.min(TILE, r.width - x), height: Math.min(TILE, r.height - y) };
      const d = Math.hypot(x + seg.width / 2 - cx, y + seg.height / 2 - cy);
      wanted.push({ col, row, seg, d });
    }
  }
  return wanted.sort((a, b) => a.d - b.d);
}

// Starts the next rendering the view needs, one at a time.
function refresh() {
  if (!view.lumo || !view.info)
    return;
  if (view.busy) {
    view.again = true;
    return;
  }
  view.again = false;
  // A page still arriving may lack what the view shows: wait for the next.
  if (view.failed === view.generation)
    return;
  if (view.mode === 'whole') {
    if (view.shown === view.generation)
      return settle();
    renderWhole();
  } else {
    const next = wantedTiles()[0];
    if (!next)
      return settle();
    renderTile(next);
  }
}

async function run(what, req) {
  const generation = view.generation;
  view.busy = true;
  const entry = { generation, zoom: zoomOf(), layer: req.layer, view: visibleRect(),
                  [what]: req.segment || renderedSize(), asked: performance.now() };
  view.log.push(entry);
  setState(view.complete ? 'rendering' : 'loading');
  try {
    const r = await view.lumo.render(req);
    entry.answered = performance.now();
    view.lastRenderMs = r.ms;
    return generation === view.generation ? r : null;
  } catch (e) {
    view.failed = generation;
    if (generation === view.generation && view.complete)
      showError(e.message);
    return null;
  } finally {
    view.busy = false;
  }
}

async function renderWhole() {
  const generation = view.generation;
  const r = await run('whole', request());
  if (r) {
    const k = dpr();
    canvas.width = r.width;
    canvas.height = r.height;
    canvas.style.width = `${r.width / k}px`;
    canvas.style.height = `${r.height / k}px`;
    canvas.style.left = canvas.style.top = '0px';
    ctx.putImageData(r.imageData, 0, 0);
    view.shown = generation;
    pictureShown();
  }
  if (document.body.dataset.state !== 'error')
    refresh();
}

async function renderTile(tile) {
  const r = await run('segment', request({ segment: tile.seg }));
  if (r) {
    view.tiles.set(`${tile.col},${tile.row}`, r.imageData);
    forgetFarTiles();
    const v = visibleRect();
    ctx.putImageData(r.imageData, tile.seg.x - v.x, tile.seg.y - v.y);
    pictureShown();
  }
  if (document.body.dataset.state !== 'error')
    refresh();
}

// A zoomed-in page can have thousands of tiles: those farthest from the
// view are let go beyond a hundred or so (a megabyte each).
const TILES_KEPT = 96;
function forgetFarTiles() {
  if (view.tiles.size <= TILES_KEPT)
    return;
  const v = visibleRect(), cx = v.x + v.width / 2, cy = v.y + v.height / 2;
  const far = [...view.tiles.keys()].map((key) => {
    const [col, row] = key.split(',').map(Number);
    return { key, d: Math.hypot((col + 0.5) * TILE - cx, (row + 0.5) * TILE - cy) };
  }).sort((a, b) => b.d - a.d);
  for (const { key } of far.slice(0, view.tiles.size - TILES_KEPT))
    view.tiles.delete(key);
}

function pictureShown() {
  view.frames++;
  document.body.dataset.frames = view.frames;
  if (view.frames === 1)
    document.body.dataset.firstFrameBytes = view.bytes;
}

function settle() {
  if (view.complete && document.body.dataset.state !== 'error') {
    setState('ready');
    status(`${view.info.width}×${view.info.height}, ${view.info.dpi} dpi · ` +
           `open ${Math.round(view.lumo.lastOpenMs || 0)} ms · render ${Math.round(view.lastRenderMs || 0)} ms`);
  }
}

// Whatever was rendered is stale: a new page, scale or layer.
function restart(keep) {
  view.generation++;
  view.tiles.clear();
  view.mode = chooseMode();
  layout(keep);
}

// ---- Zoom and pan

function anchorAt(ax, ay) {
  const r = renderedSize(), k = dpr();
  return {
    fx: (viewport.scrollLeft + ax - sizer.offsetLeft) * k / r.width,
    fy: (viewport.scrollTop + ay) * k / r.height,
    ax, ay,
  };
}

function zoomTo(scale, ax = viewport.clientWidth / 2, ay = viewport.clientHeight / 2) {
  if (!view.info)
    return;
  const keep = anchorAt(ax, ay);
  view.scale = scale;
  restart(keep);
}

const zoomBy = (f, ax, ay) => view.info && zoomTo(scaleAt(zoomOf() * f), ax, ay);
const fitWidth = () => view.info && zoomTo(scaleAt(viewportPixels().width / view.info.width), 0, 0);
const fitHeight = () => view.info && zoomTo(scaleAt(viewportPixels().height / view.info.height), 0, 0);

$('zoom-in').onclick = () => zoomBy(ZOOM_STEP);
$('zoom-out').onclick = () => zoomBy(1 / ZOOM_STEP);
$('actual').onclick = () => view.info && zoomTo(scaleAt(1));
$('fit-width').onclick = fitWidth;
$('fit-height').onclick = fitHeight;
$('layer').value = view.layer;
$('layer').onchange = () => {
  view.layer = $('layer').value;
  clearError();
  restart();
};

viewport.addEventListener('wheel', (e) => {
  if (!e.ctrlKey && !e.metaKey)
    return;  // a plain wheel scrolls
  e.preventDefault();
  const box = viewport.getBoundingClientRect();
  zoomBy(e.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, e.clientX - box.left, e.clientY - box.top);
}, { passive: false });

viewport.addEventListener('scroll', () => {
  if (view.mode === 'tiles' && view.info) {
    placeTileCanvas();
    refresh();
  }
});

let drag = null;
viewport.addEventListener('pointerdown', (e) => {
  if (e.button !== 0)
    return;
  drag = { x: e.clientX, y: e.clientY, left: viewport.scrollLeft, top: viewport.scrollTop };
  viewport.setPointerCapture(e.pointerId);
  viewport.classList.add('dragging');
});
viewport.addEventListener('pointermove', (e) => {
  if (!drag)
    return;
  viewport.scrollLeft = drag.left - (e.clientX - drag.x);
  viewport.scrollTop = drag.top - (e.clientY - drag.y);
});
const endDrag = () => {
  drag = null;
  viewport.classList.remove('dragging');
};
viewport.addEventListener('pointerup', endDrag);
viewport.addEventListener('pointercancel', endDrag);

document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLSelectElement || e.ctrlKey || e.metaKey || e.altKey)
    return;
  const step = 0.1;
  const keys = {
    '+': () => zoomBy(ZOOM_STEP), '=': () => zoomBy(ZOOM_STEP), '-': () => zoomBy(1 / ZOOM_STEP),
    '1': () => $('actual').onclick(), w: fitWidth, h: fitHeight, i: () => $('info-toggle').click(),
    s: save,
    ArrowLeft: () => viewport.scrollBy(-viewport.clientWidth * step, 0),
    ArrowRight: () => viewport.scrollBy(viewport.clientWidth * step, 0),
    ArrowUp: () => viewport.scrollBy(0, -viewport.clientHeight * step),
    ArrowDown: () => viewport.scrollBy(0, viewport.clientHeight * step),
  };
  const act = keys[e.key];
  if (act) {
    e.preventDefault();
    act();
  }
});

window.addEventListener('resize', () => view.info && view.mode === 'tiles' && layout());

// ---- Page information

function showInfo(info) {
  const facts = [
    ['Size', `${info.width} × ${info.height} pixels`],
    ['Resolution', `${info.dpi} dpi`],
    ['Kind', info.kind],
    ['Layers', info.layers.join(', ') || 'none'],
    ['Colors', info.color ? 'color' : 'gray'],
    ['Gamma', info.gamma.toFixed(1)],
    ['Version', String(info.version)],
    ['File', `${view.bytes} bytes${view.complete ? '' : ` of ${view.total || '?'} (loading)`}`],
    ['Decoder', `${view.lumo.module.build === 'mt' ? `${view.lumo.module.threads} threads` : 'one thread'}, ` +
                `library ${view.lumo.module.version}`],
  ];
  const dl = $('facts');
  dl.replaceChildren();
  for (const [k, v] of facts) {
    const dt = document.createElement('dt'), dd = document.createElement('dd');
    dt.textContent = k;
    dd.textContent = v;
    dl.append(dt, dd);
  }
  $('listing').textContent = info.listing ?? '(not available from this library)';
  $('annotation').textContent = info.annotation ?? '(not available from this library)';
  if (info.annotation === '')
    $('annotation').textContent = '(none)';
}

$('info-toggle').onclick = () => {
  const panel = $('info');
  panel.hidden = !panel.hidden;
  $('info-toggle').setAttribute('aria-pressed', String(!panel.hidden));
  if (view.info && view.mode === 'tiles')
    layout();
};

// ---- Saving

function save() {
  if (!view.info || !canvas.width)
    return;
  canvas.toBlob((blob) => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    const name = (view.name || 'page').replace(/\.[^.]*$/, '');
    a.download = `${name}-${view.layer}${view.mode === 'tiles' ? '-view' : ''}.png`;
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }, 'image/png');
}
$('save').onclick = save;

// ---- Opening

let decoder = null;
function getDecoder() {
  decoder ??= Lumo.create({ build: params.get('build') || 'auto' });
  return decoder;
}

// ?subsample=N as a number, 0 when not given; lumotopnm's -N takes 1 or more.
function askedSubsample() {
  const given = params.get('subsample');
  if (given === null)
    return 0;
  if (!/^[0-9]+$/.test(given) || !(parseInt(given, 10) >= 1))
    throw new Error(`Illegal subsampling factor '${given}' (1 or more)`);
  return parseInt(given, 10);
}

// Feeds the file to the decoder as it arrives; each more complete page is
// shown at once, the finished one replaces it.
let loading = null; // the reader of the file being read, cancelled by the next one

async function load(stream, total, name) {
  if (loading)
    loading.cancel().catch(() => {});
  const reader = loading = stream.getReader();
  const current = () => loading === reader;
  clearError();
  setState('loading');
  Object.assign(view, { info: null, bytes: 0, total, complete: false, name, shown: -1 });
  view.generation++;
  delete document.body.dataset.firstFrameBytes;
  view.frames = 0;
  document.body.dataset.totalBytes = total || '';
  try {
    askedSubsample();
    view.lumo = await getDecoder();
    document.body.dataset.build = view.lumo.module.build;
    document.body.dataset.streaming = view.lumo.module.streaming;
    await view.lumo.begin();
    const fed = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (!current())
        return;
      if (done)
        break;
      view.bytes += value.length;
      status(total ? `loading ${Math.round(100 * view.bytes / total)} %` : `loading ${view.bytes} bytes`);
      fed.push(view.lumo.feed(value).then((info) => info && current() && !view.complete && partialPage(info)));
    }
    await Promise.all(fed);
    if (!current())
      return;
    const info = await view.lumo.end();
    if (!current())
      return;
    view.complete = true;
    firstPage(info);
    showInfo(info);
  } catch (e) {
    if (current())
      showError(e.message);
  }
}

function partialPage(info) {
  const first = !view.info;
  if (first)
    firstPage(info);
  else {
    view.generation++;
    view.tiles.clear();
    refresh();
  }
  showInfo(info);
}

function firstPage(info) {
  const had = view.info;
  view.info = info;
  if (!had || !view.scale || had.width !== info.width || had.height !== info.height) {
    const sub = askedSubsample();
    const zoom = parseFloat(params.get('zoom'));
    if (sub)
      view.scale = { subsample: sub };
    else if (zoom > 0)
      view.scale = scaleAt(zoom);
    else
      view.scale = scaleAt(viewportPixels().width / info.width);
  }
  restart();
}

async function loadUrl(src) {
  try {
    setState('loading');
    const response = await fetch(src);
    if (!response.ok)
      throw new Error(`Cannot load ${src}: ${response.status} ${response.statusText}`);
    const total = parseInt(response.headers.get('Content-Length'), 10) || 0;
    await load(response.body, total, src.split('/').pop().split('?')[0]);
  } catch (e) {
    showError(e.message);
  }
}

const loadFile = (file) => load(file.stream(), file.size, file.name);

$('file').onchange = () => $('file').files[0] && loadFile($('file').files[0]);
document.addEventListener('dragover', (e) => {
  e.preventDefault();
  document.body.classList.add('dropping');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
document.addEventListener('drop', (e) => {
  e.preventDefault();
  document.body.classList.remove('dropping');
  const file = e.dataTransfer.files[0];
  if (file)
    loadFile(file);
});

if (params.get('src')) {
  getDecoder();  // made while the file starts to arrive
  loadUrl(params.get('src'));
}
