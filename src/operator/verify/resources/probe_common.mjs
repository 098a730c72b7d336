// What every browser probe shares: the folder server the page is held to, the refusing server
// that is the browser-wide proxy, the browser launch, and the context that admits only the
// served origin. Staged beside each probe script.
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

export const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8', '.htm': 'text/html; charset=utf-8', '.js': 'text/javascript',
  '.mjs': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml',
  '.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg', '.gif': 'image/gif', '.webp': 'image/webp',
  '.ico': 'image/x-icon', '.wasm': 'application/wasm', '.txt': 'text/plain; charset=utf-8',
  '.mp3': 'audio/mpeg', '.wav': 'audio/wav', '.ogg': 'audio/ogg', '.mp4': 'video/mp4', '.webm': 'video/webm',
  '.woff': 'font/woff', '.woff2': 'font/woff2', '.ttf': 'font/ttf', '.glb': 'model/gltf-binary',
  '.gltf': 'model/gltf+json',
};

// Serves `root` on 127.0.0.1 at a port the system picks. Resolves to the server and its origin.
export function serveFolder(root) {
  return new Promise((resolve, reject) => {
    let origin = '';
    const server = http.createServer((req, res) => {
      const refuse = (status) => { res.writeHead(status, { 'Content-Length': '0' }); res.end(); };
      if (req.headers.host !== origin.slice('http://'.length)) return refuse(421);
      if (req.method !== 'GET' && req.method !== 'HEAD') return refuse(405);
      let pathname;
      try {
        // As the browser's proxy the server also sees absolute addresses: only its own origin.
        const url = new URL(req.url, origin);
        if (url.origin !== origin) return refuse(403);
        pathname = decodeURIComponent(url.pathname);
      } catch {
        return refuse(400);
      }
      if (pathname === '/favicon.ico') return refuse(204);
      const parts = pathname.split('/').filter((s) => s.length > 0);
      if (parts.some((s) => s.startsWith('.') || s.includes('\\') || s.includes('\0'))) return refuse(404);
      let file;
      try {
        file = fs.realpathSync(path.join(root, ...parts));
        if (file !== root && !file.startsWith(root + path.sep)) return refuse(404);
        if (fs.statSync(file).isDirectory()) file = fs.realpathSync(path.join(file, 'index.html'));
        if (!file.startsWith(root + path.sep) || !fs.statSync(file).isFile()) return refuse(404);
      } catch {
        return refuse(404);
      }
      const type = CONTENT_TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': String(fs.statSync(file).size),
                           'Cache-Control': 'no-store' });
      if (req.method === 'HEAD') return res.end();
      fs.createReadStream(file).on('error', () => res.destroy()).pipe(res);
    });
    server.on('connect', (req, socket) => socket.destroy());  // no tunnels (wss, https)
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      origin = `http://127.0.0.1:${server.address().port}`;
      resolve({ server, origin });
    });
  });
}

// A server that refuses everything: the browser-wide proxy, so that nothing leaves a context
// whose own proxy (its page's server) is not in force.
export function blackhole() {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => { res.writeHead(403, { 'Content-Length': '0' }); res.end(); });
    server.on('connect', (req, socket) => socket.destroy());
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

// The three.js UMD build as CDNs serve it: ".../three@<version>/build/three(.min).js" or
// ".../three.js/<version>/three(.min).js".
export const THREE_UMD = /\/three(@[0-9.]+)?\/build\/three(\.min)?\.js$|\/three\.js\/[0-9.]+\/three(\.min)?\.js$/;

// The vendored three.js 0.149.0 UMD build of the installation's node_modules; null when missing.
export function vendoredThreePath() {
  const file = path.join(String(process.env.SIVO_PROBE_MODULES ?? ''), 'three', 'build', 'three.min.js');
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// The GPU switches of every probe browser: no hardware GPU, software compositing, and WebGL on
// SwiftShader in the GPU process. Chromium starts straight in that mode; asking for SwiftShader as
// the GL implementation instead ("--use-gl=swiftshader", which this Chromium no longer knows) makes
// its GPU process fail to start twice before it falls back to the same mode, on every launch.
const GPU_SWITCHES = ['--disable-gpu', '--enable-unsafe-swiftshader'];

// The browser of a probe, whose every connection goes to the proxy at `proxyOrigin`, loopback
// included; `bypass` names what goes around it instead, and `args` adds switches.
export async function launchBrowser(chromium, proxyOrigin, { bypass = '<-loopback>', args: more = [] } = {}) {
  const noSandbox = process.env.SIVO_PROBE_SANDBOX === 'off';
  const args = [...GPU_SWITCHES, '--disable-dev-shm-usage', ...more];
  if (noSandbox) args.push('--no-sandbox');
  return chromium.launch({ executablePath: process.env.SIVO_CHROMIUM_PATH || '/usr/bin/chromium', args,
                           chromiumSandbox: !noSandbox, headless: true,
                           proxy: { server: proxyOrigin, bypass } });
}

// A fresh context whose every request and WebSocket goes only to the served origin: the page's
// server is also the context's proxy, loopback included ("<-loopback>"), so even the connections
// the browser opens ahead of a request (preconnects) can only reach the probe.
export async function heldContext(browser, servedOrigin, options) {
  const context = await browser.newContext({ ...options, serviceWorkers: 'block',
                                             proxy: { server: servedOrigin, bypass: '<-loopback>' } });
  const vendoredThree = vendoredThreePath();
  await context.route('**/*', (route) => {
    let url = null;
    try { url = new URL(route.request().url()); } catch { url = null; }
    if (url && url.origin === servedOrigin) return route.continue();
    // A page that loads the three.js UMD build from a public CDN gets the copy installed with the
    // node: no code is fetched from outside, and the copy is the pinned one.
    if (url && vendoredThree && THREE_UMD.test(url.pathname)) {
      return route.fulfill({ status: 200, contentType: 'text/javascript', path: vendoredThree });
    }
    return route.abort('blockedbyclient');
  });
  await context.routeWebSocket(() => true, (ws) => ws.close());
  return context;
}

// A module from the probes' own module folder (SIVO_PROBE_MODULES: playwright-core, pngjs), never
// from the folder of the page under test; it throws when the module is not installed there.
export function probeModule(name) {
  return createRequire(String(process.env.SIVO_PROBE_MODULES ?? '').replace(/\/?$/, '/'))(name);
}
