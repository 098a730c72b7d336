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

// The node's pinned three.js copies (SIVO_PROBE_THREE_DIR, laid out "three@<version>/<path>") and
// the CDN hosts whose three addresses they answer (SIVO_PROBE_THREE_HOSTS, separated by spaces or
// commas).
const THREE_MODULE = '0.161.0';
const THREE_UMD = '0.149.0';
const THREE_CLASSIC = '0.128.0';

export function threeHosts() {
  return String(process.env.SIVO_PROBE_THREE_HOSTS ?? '').toLowerCase().split(/[\s,]+/).filter(Boolean);
}

// Where inside the pinned copies a path inside the three package is answered, whatever version the
// address names: the UMD build from 0.149.0, the classic examples/js scripts from 0.128.0, the
// module build and its addons ("examples/jsm/", or "addons/" as import maps spell it) from
// 0.161.0. Null for anything else.
function pinnedInside(inner) {
  if (inner === '' || inner === 'build/three.module.js' || inner === 'build/three.module.min.js') {
    return [THREE_MODULE, inner === '' ? 'build/three.module.js' : inner];
  }
  if (/^build\/three(\.min)?\.js$/.test(inner) || inner === 'build/three.cjs') return [THREE_UMD, 'build/three.min.js'];
  if (inner.startsWith('examples/jsm/')) return [THREE_MODULE, inner];
  if (inner.startsWith('addons/')) return [THREE_MODULE, `examples/jsm/${inner.slice('addons/'.length)}`];
  if (inner.startsWith('examples/js/')) return [THREE_CLASSIC, inner];
  return null;
}

// The file of the pinned copies that answers `url`, a three address on one of `hosts`: npm CDNs
// spell it ".../three[@<version>]/<path>", cdnjs ".../three.js/<version>/<file>". Null when the
// address is not one, the copies lack the file, or the path would leave the copies' folder.
export function pinnedThreeFile(url, hosts = threeHosts(), dir = process.env.SIVO_PROBE_THREE_DIR) {
  if (!dir || !url || !hosts.includes(url.hostname.toLowerCase())) return null;
  let pathname;
  try { pathname = decodeURIComponent(url.pathname); } catch { return null; }
  if (pathname.split('/').some((segment) => segment === '..') || pathname.includes('\0')) return null;
  let pinned = null;
  const cdnjs = /\/three\.js\/r?[0-9][0-9.]*\/([^/]+)$/.exec(pathname);
  if (cdnjs) {
    if (/^three(\.min)?\.js$/.test(cdnjs[1])) pinned = [THREE_UMD, 'build/three.min.js'];
    else if (/^three\.module(\.min)?\.js$/.test(cdnjs[1])) pinned = [THREE_MODULE, 'build/three.module.js'];
  } else {
    const npm = /\/three(?:@[^/]*)?(?:\/(.*))?$/.exec(pathname);
    if (npm) pinned = pinnedInside(npm[1] ?? '');
  }
  if (!pinned) return null;
  const root = path.resolve(dir);
  const file = path.resolve(root, `three@${pinned[0]}`, pinned[1]);
  if (!file.startsWith(root + path.sep)) return null;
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
  const hosts = threeHosts();
  await context.route('**/*', (route) => {
    let url = null;
    try { url = new URL(route.request().url()); } catch { url = null; }
    if (url && url.origin === servedOrigin) return route.continue();
    // A page that loads three.js (module, addon or UMD build, any version) from a public CDN gets
    // the node's pinned copy: no code is fetched from outside. Open to every origin, since module
    // scripts and integrity checks ask for CORS.
    const pinned = pinnedThreeFile(url, hosts);
    if (pinned) {
      return route.fulfill({ status: 200, path: pinned,
                             contentType: CONTENT_TYPES[path.extname(pinned)] ?? 'application/octet-stream',
                             headers: { 'Access-Control-Allow-Origin': '*' } });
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
