// Render check of one produced HTML page in headless Chromium: does it load without script
// errors and show real content? Prints one JSON object on its last line and always exits 0.
//
// Usage: node render_verify.mjs <page path> <"1" when a live drawing surface is expected, else "0">
//        node render_verify.mjs --serve   (the long-lived verifier: one JSON request per input line,
//        {"kind": "render", "path", "expect_canvas"}, one JSON reply per output line, after a first
//        line {"ready": true} or {"ready": false, "error"})
// Environment (set by the node): SIVO_PROBE_MODULES (the node_modules folder holding
// playwright-core and pngjs), SIVO_CHROMIUM_PATH, SIVO_PROBE_SANDBOX ("off" when running as root),
// SIVO_PROBE_SETTLE_MS (the wait after the load event).
//
// The page runs model-written JavaScript, so it is held to the folder it is served from: the
// server answers only its own Host, never serves dot-files or anything outside the folder, and
// every request or WebSocket of the browser to another origin is refused.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { blackhole, heldContext, launchBrowser, probeModule, serveFolder } from './probe_common.mjs';

const [pagePath, canvasFlag] = process.argv.slice(2);
const serveMode = pagePath === '--serve';
const expectCanvas = canvasFlag === '1';
const settleMs = Math.max(0, Number.parseInt(process.env.SIVO_PROBE_SETTLE_MS ?? '4000', 10) || 0);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const cut = (text, n) => String(text ?? '').slice(0, n);
const errText = (e) => String(e && e.message ? e.message : e);

let chromium;
let PNG = null;
try {
  ({ chromium } = probeModule('playwright-core'));
  try {
    ({ PNG } = probeModule('pngjs'));
  } catch {
    PNG = null;  // without the image reader the blank test is skipped
  }
} catch (e) {
  const reason = 'playwright-core unavailable: ' + cut(errText(e), 160);
  say(serveMode ? { ready: false, error: reason } : { ok: false, not_run: reason });
  process.exit(0);
}

const CRITICAL = ['.js', '.mjs', '.css', '.json', '.wasm'];
const urlPath = (url) => String(url ?? '').toLowerCase().split('#')[0].split('?')[0];
const isCritical = (url) => CRITICAL.some((ext) => urlPath(url).endsWith(ext));
// A failed load of a picture, sound or font (or one without an address) does not fail a page; a
// missing script, style sheet, data file or wasm module does.
function ignorableConsoleError(text, url) {
  const lower = (String(text) + String(url ?? '')).toLowerCase();
  const loadFailure = lower.includes('failed to load resource') || lower.includes('404') || lower.includes('file not found');
  return loadFailure && (urlPath(url).includes('/favicon.ico') || !isCritical(url));
}

// Lines line-5 .. line+5 of the page file, each "<n>: <text>".
function sourceRegion(file, line) {
  let lines;
  try {
    lines = fs.readFileSync(file, 'utf8').split('\n');
  } catch {
    return '';
  }
  const out = [];
  for (let n = Math.max(1, line - 5); n <= Math.min(lines.length, line + 5); n += 1) out.push(`${n}: ${lines[n - 1]}`);
  return out.join('\n');
}

function describe(entry, file) {
  let s = `${entry.kind}: ${entry.message}`;
  if (entry.line) {
    s += ` at line ${entry.line}`;
    if (entry.col) s += `:${entry.col}`;
  }
  const url = entry.location && entry.location.url;
  if (url) s += ` (${url})`;
  if (entry.stack) s += ' stack: ' + String(entry.stack).replace(/\r?\n/g, ' | ');
  if (entry.line) {
    const region = sourceRegion(file, entry.line);
    if (region) s += '\nSource region:\n' + region;
  }
  return s;
}

// Share of lit pixels and the spread of brightness (R+G+B) on the screenshot scaled to 200 x 130
// by averaging the source pixels each target pixel covers.
function measure(pngBytes) {
  const img = PNG.sync.read(pngBytes);
  const W = 200, H = 130;
  const values = new Float64Array(W * H);
  for (let ty = 0; ty < H; ty += 1) {
    const y0 = Math.floor((ty * img.height) / H), y1 = Math.max(y0 + 1, Math.floor(((ty + 1) * img.height) / H));
    for (let tx = 0; tx < W; tx += 1) {
      const x0 = Math.floor((tx * img.width) / W), x1 = Math.max(x0 + 1, Math.floor(((tx + 1) * img.width) / W));
      let sum = 0, count = 0;
      for (let y = y0; y < y1 && y < img.height; y += 1) {
        for (let x = x0; x < x1 && x < img.width; x += 1) {
          const i = (y * img.width + x) * 4;
          const a = img.data[i + 3] / 255;  // transparent pixels read as black, as a flattened image does
          sum += (img.data[i] + img.data[i + 1] + img.data[i + 2]) * a;
          count += 1;
        }
      }
      values[ty * W + tx] = count ? sum / count : 0;
    }
  }
  let lit = 0, mean = 0;
  for (const v of values) { if (v > 40) lit += 1; mean += v; }
  mean /= values.length;
  let variance = 0;
  for (const v of values) variance += (v - mean) * (v - mean);
  return { lit: lit / values.length, std: Math.sqrt(variance / values.length) };
}

// One render check in a fresh context of the browser: the verdict object.
async function renderCheck(browser, pagePath, expectCanvas) {
  const target = path.resolve(String(pagePath ?? ''));
  const screenshotPath = target + '.shot.png';
  let root;
  try {
    root = fs.realpathSync(path.dirname(target));
  } catch (e) {
    return { ok: false, not_run: 'the page folder cannot be read: ' + cut(errText(e), 160) };
  }
  let served;
  try {
    served = await serveFolder(root);
  } catch (e) {
    return { ok: false, not_run: 'could not serve the page folder: ' + cut(errText(e), 160) };
  }
  const pageUrl = `${served.origin}/${encodeURIComponent(path.basename(target))}`;
  let context = null;
  try {
    context = await heldContext(browser, served.origin, { viewport: { width: 1100, height: 700 } });
    await context.addInitScript(() => {
      const list = [];
      Object.defineProperty(window, '__sivoErrors', { value: list, enumerable: false });
      window.addEventListener('error', (ev) => {
        if (ev.target && ev.target !== window) return;  // a failed image or script element is a load failure
        list.push({ kind: 'window.error', message: String(ev.message || (ev.error && ev.error.message) || 'error'),
                    line: ev.lineno || 0, col: ev.colno || 0, stack: String((ev.error && ev.error.stack) || '') });
      }, true);
      window.addEventListener('unhandledrejection', (ev) => {
        const r = ev.reason;
        list.push({ kind: 'unhandledrejection', message: String((r && r.message) || r), line: 0, col: 0,
                    stack: String((r && r.stack) || '') });
      });
    });
    const page = await context.newPage();
    const errors = [];
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const loc = msg.location() || {};
      if (ignorableConsoleError(msg.text(), loc.url)) return;
      const entry = { kind: 'console.error', message: msg.text(),
                      location: { url: loc.url ?? '', line: loc.lineNumber ?? 0, column: loc.columnNumber ?? 0 } };
      if (loc.lineNumber) entry.line = loc.lineNumber + 1;
      if (loc.columnNumber) entry.col = loc.columnNumber + 1;
      errors.push(entry);
    });
    page.on('response', (res) => {
      if (res.status() >= 400 && isCritical(res.url())) {
        errors.push({ kind: 'resource.error', message: `HTTP ${res.status()} loading critical resource ${res.url()}`,
                      location: { url: res.url(), line: 0, column: 0 } });
      }
    });
    page.on('pageerror', (err) => {
      const entry = { kind: 'pageerror', message: String(err && err.message ? err.message : err) };
      const stack = String((err && err.stack) || '');
      const at = stack.match(/(https?:\/\/[^\s)]+):(\d+):(\d+)/);
      if (at) {
        entry.location = { url: at[1], line: Number(at[2]), column: Number(at[3]) };
        entry.line = Number(at[2]);
        entry.col = Number(at[3]);
      }
      if (stack) entry.stack = stack;
      errors.push(entry);
    });
    await page.goto(pageUrl, { timeout: 20000, waitUntil: 'load' });
    await page.waitForTimeout(settleMs);
    const text = String(await page.evaluate(() => (document.body ? document.body.innerText : '')) ?? '').trim();
    try {
      const windowErrors = await page.evaluate(() => window.__sivoErrors || []);
      for (const e of windowErrors) {
        const entry = { kind: e.kind, message: e.message };
        if (e.line) entry.line = e.line;
        if (e.col) entry.col = e.col;
        if (e.stack) entry.stack = e.stack;
        errors.push(entry);
      }
    } catch {
      // an unreadable error list adds nothing
    }
    // Never asks a canvas for a context: that would take it from the page's own code.
    const surface = await page.evaluate(() => {
      const canvas = document.querySelector('canvas');
      if (canvas && canvas.width > 0 && canvas.height > 0) return true;
      const groups = new Map();
      for (const el of document.querySelectorAll('div, td, span, button, li')) {
        const key = (el.parentElement ? el.parentElement.tagName : '') + '|' + el.className;
        const n = (groups.get(key) || 0) + 1;
        if (n >= 64) return true;
        groups.set(key, n);
      }
      return false;
    });
    // A capture can fail once on a busy machine (the compositor gives no frame in time); it is
    // tried again, and a verdict names a screenshot only when this check wrote it: one left by an
    // earlier check of the same page is removed rather than passed off as this one's.
    let lit = null, std = null, shot = null;
    for (let attempt = 0; attempt < 2 && !shot; attempt += 1) {
      try {
        shot = await page.screenshot({ path: screenshotPath, fullPage: true });
      } catch {
        shot = null;
      }
    }
    if (shot && PNG) ({ lit, std } = measure(shot));
    if (!shot) {
      try { fs.rmSync(screenshotPath, { force: true }); } catch { /* not a file of ours: left, never named */ }
    }
    const withShot = (obj) => (shot ? Object.assign(obj, { screenshot_path: screenshotPath }) : obj);
    const describeWith = (entry) => describe(entry, target);
    // The service names every entry, one a line; the one-shot check joins the first three.
    if (errors.length > 0 && serveMode) {
      return withShot({ ok: false, detail: 'JS errors on load:\n' + errors.map(describeWith).join('\n'), errors });
    }
    if (errors.length > 0) {
      return withShot({ ok: false, detail: 'JS errors on load: ' + errors.slice(0, 3).map(describeWith).join(' | '),
                        errors: errors.slice(0, 6) });
    }
    if (expectCanvas && !surface) {
      return withShot({ ok: false, detail: 'no live drawing surface (no canvas and no rendered grid) - the scene/game never initialized' });
    }
    if (text.includes('${') || text.includes('{{')) {
      return withShot({ ok: false, detail: 'unfilled template placeholder visible on the page (${...} or {{...}}) - the artifact shipped with template variables never substituted' });
    }
    if (lit !== null && text === '' && (lit < 0.012 || std < 3.0)) {
      return withShot({ ok: false, detail: 'the page is essentially blank - nothing rendered (empty/broken scene)' });
    }
    const l = lit ?? -1, s = std ?? -1;
    return withShot({ ok: true, detail: `renders real content (lit=${l.toFixed(3)} std=${s.toFixed(1)})`, lit: l, std: s });
  } catch (e) {
    return { ok: false, detail: 'verifier_error: ' + cut(errText(e), serveMode ? 220 : 120), verifier_error: true };
  } finally {
    if (context) await context.close().catch(() => {});
    served.server.close();
  }
}

let hole;
let browser;
try {
  hole = await blackhole();
  browser = await launchBrowser(chromium, hole.origin);
} catch (e) {
  if (hole) hole.server.close();
  const reason = 'chromium could not launch: ' + cut(errText(e), 160);
  say(serveMode ? { ready: false, error: reason } : { ok: false, not_run: reason });
  process.exit(0);
}

if (!serveMode) {
  const verdict = await renderCheck(browser, pagePath, expectCanvas);
  await browser.close().catch(() => {});
  hole.server.close();
  say(verdict);
  process.exit(0);
}

// Service mode: one JSON request per input line, one JSON reply per line, until the input ends.
say({ ready: true });
const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  let reply;
  try {
    const request = JSON.parse(line);
    if (request.kind === 'render' || request.kind === 'richness') {
      reply = await renderCheck(browser, String(request.path ?? ''), Boolean(request.expect_canvas));
    } else if (request.kind === 'shutdown') {
      say({ ok: true, detail: 'shutdown' });
      break;
    } else {
      reply = { ok: false, detail: 'unknown verifier request' };
    }
  } catch (e) {
    reply = { ok: false, detail: 'verifier_service_error: ' + cut(errText(e), 220), verifier_error: true };
  }
  say(reply);
}
await browser.close().catch(() => {});
hole.server.close();
process.exit(0);
