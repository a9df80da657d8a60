// A static server on 127.0.0.1 for the browser tests: / is web/, and each
// name of `mounts` is a folder of its own (/fixtures/..., /samples/...).
// isolated: the headers that make a page cross-origin isolated (the
// threaded build). /slow/NAME/PATH serves /NAME/PATH throttled, and each
// such response is recorded in `server.slow` (bytes sent, whether done).
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm', '.png': 'image/png',
};

export async function startServer({ root, mounts = {}, isolated = false, piece = 2048, delayMs = 40 }) {
  const slow = [];
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const throttled = path.startsWith('/slow/');
    if (throttled)
      path = path.slice(5);
    const asked = path;
    let base = root;
    for (const [name, dir] of Object.entries(mounts)) {
      if (path.startsWith(`/${name}/`)) {
        base = dir;
        path = path.slice(name.length + 1);
      }
    }
    const file = normalize(join(base, path === '/' ? 'index.html' : path));
    if (!file.startsWith(normalize(base) + sep) && file !== normalize(base)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = await readFile(file);
    } catch {
      res.writeHead(404).end('not found');
      return;
    }
    const headers = {
      'Content-Type': TYPES[extname(file)] || 'application/octet-stream',
      'Content-Length': body.length, 'Cache-Control': 'no-store',
    };
    if (isolated) {
      headers['Cross-Origin-Opener-Policy'] = 'same-origin';
      headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
      headers['Cross-Origin-Resource-Policy'] = 'same-origin';
    }
    res.writeHead(200, headers);
    if (!throttled) {
      res.end(body);
      return;
    }
    const record = { path: asked, total: body.length, sent: 0, done: false };
    slow.push(record);
    for (let at = 0; at < body.length && !res.destroyed; at += piece) {
      const part = body.subarray(at, Math.min(body.length, at + piece));
      await new Promise((resolve) => res.write(part, resolve));
      record.sent = at + part.length;
      if (record.sent < body.length)
        await new Promise((resolve) => setTimeout(resolve, delayMs));
    }
    record.done = true;
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.url = `http://127.0.0.1:${server.address().port}/`;
  server.slow = slow;
  return server;
}
