// The browser layer of the backend verifier: the project's root page loaded in headless Chromium
// against its running server, the page's errors and its API answers collected, and one generic
// add-through-the-form attempt. Started by the verifier's Python script inside the same sandbox
// (no network), so the page reaches only the server on loopback. Prints one JSON object on its
// last line and always exits 0.
//
// Usage: node backend_browser.mjs <port> <write route or "">
// Environment: SIVO_PROBE_MODULES (the node_modules folder holding playwright-core),
// SIVO_CHROMIUM_PATH, SIVO_PROBE_SANDBOX ("off": Chromium without its own sandbox),
// SIVO_BACKEND_BROWSER_SETTLE_MS (the wait after the load), SIVO_BACKEND_BROWSER_CLICK_MS (the
// wait after the click).
//
// Report: {"available": false, "reason"} when no browser could be used; else {"available": true,
// "errors": [...], "api": [[path, status], ...], "write_path": "ok" | "failed" | null}.
import http from 'node:http';
import { createRequire } from 'node:module';

const [portText, writeRoute] = process.argv.slice(2);
const port = Number.parseInt(portText ?? '', 10);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const cut = (text, n) => String(text ?? '').slice(0, n);
const errText = (e) => String(e && e.message ? e.message : e);
const waitMs = (name, fallback) => {
  const value = Number.parseInt(process.env[name] ?? '', 10);
  return Number.isFinite(value) && value >= 0 ? Math.min(value, 60000) : fallback;
};
const settleMs = waitMs('SIVO_BACKEND_BROWSER_SETTLE_MS', 3000);
const clickMs = waitMs('SIVO_BACKEND_BROWSER_CLICK_MS', 1800);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let chromium;
try {
  const require = createRequire(String(process.env.SIVO_PROBE_MODULES ?? '').replace(/\/?$/, '/'));
  ({ chromium } = require('playwright-core'));
} catch (e) {
  say({ available: false, reason: 'playwright-core unavailable: ' + cut(errText(e), 160) });
  process.exit(0);
}
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  say({ available: false, reason: 'no server port' });
  process.exit(0);
}
const origin = `http://127.0.0.1:${port}`;

// The number of items a GET of the route answers: a JSON array's length; for a non-empty object
// the length of its "items" list, else of its first field; null when not known.
function countItems(route) {
  return new Promise((resolve) => {
    const req = http.get(origin + route, { timeout: 4000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { if (body.length < (1 << 20)) body += chunk; });
      res.on('end', () => {
        let value;
        try { value = JSON.parse(body); } catch { return resolve(null); }
        if (Array.isArray(value)) return resolve(value.length);
        if (value && typeof value === 'object' && Object.keys(value).length > 0) {
          const list = Array.isArray(value.items) ? value.items : value[Object.keys(value)[0]];
          return resolve(Array.isArray(list) ? list.length : null);
        }
        resolve(null);
      });
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

// Before any page script: fetch and XMLHttpRequest calls to an absolute localhost or 127.0.0.1
// address (any port) go to the page's own origin, where the server under test answers.
const INIT = `(() => {
  const local = /^https?:\\/\\/(localhost|127\\.0\\.0\\.1)(:\\d+)?(?=[\\/?#]|$)/i;
  const own = (u) => (typeof u === 'string' && local.test(u)) ? u.replace(local, location.origin) : u;
  const fetch0 = window.fetch;
  if (fetch0) window.fetch = function (input, init) {
    if (typeof input === 'string') input = own(input);
    else if (input && typeof input.url === 'string' && local.test(input.url)) input = new Request(own(input.url), input);
    return fetch0.call(this, input, init);
  };
  const open0 = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    return open0.call(this, method, own(String(url)), ...rest);
  };
})();`;

const TEXT_INPUTS = 'input:not([type=hidden]):not([type=checkbox]):not([type=radio]):not([type=submit]), textarea';
const SUBMITS = ['form button[type=submit]', 'button[type=submit]', 'form button'];
const BUTTON_WORDS = ['add', 'create', 'save', 'submit', 'new', 'post', '+', 'send'];

async function firstVisible(page, selector) {
  for (const handle of await page.$$(selector)) {
    if (await handle.isVisible().catch(() => false)) return handle;
  }
  return null;
}

// The generic add-through-the-form attempt: "ok" when the route's count grew after the click,
// "failed" when it stayed, null when it could not be tried.
async function driveWritePath(page) {
  if (!writeRoute) return null;
  const inputs = [];
  for (const handle of await page.$$(TEXT_INPUTS)) {
    if (inputs.length >= 3) break;
    const usable = await handle.isVisible().catch(() => false) && await handle.isEnabled().catch(() => false);
    if (usable) inputs.push(handle);
  }
  if (inputs.length === 0) return null;
  for (const handle of inputs) await handle.fill(`Sivo QA ${port}`).catch(() => {});
  let button = null;
  for (const selector of SUBMITS) {
    button = await firstVisible(page, selector);
    if (button) break;
  }
  if (!button) {
    for (const handle of await page.$$('button')) {
      if (!await handle.isVisible().catch(() => false)) continue;
      const label = String(await handle.textContent().catch(() => '') ?? '').toLowerCase();
      if (BUTTON_WORDS.some((word) => label.includes(word))) { button = handle; break; }
    }
  }
  if (!button) return null;
  const before = await countItems(writeRoute);
  if (before === null) return null;
  await button.click({ timeout: 3000 }).catch(() => {});
  await sleep(clickMs);
  const after = await countItems(writeRoute);
  if (after === null) return null;
  if (after > before) return 'ok';
  return after === before ? 'failed' : null;
}

let browser = null;
try {
  const noSandbox = process.env.SIVO_PROBE_SANDBOX === 'off';
  const args = ['--disable-dev-shm-usage', '--disable-gpu'];
  if (noSandbox) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: process.env.SIVO_CHROMIUM_PATH || '/usr/bin/chromium',
                                    args, chromiumSandbox: !noSandbox, headless: true });
} catch (e) {
  say({ available: false, reason: 'browser launch failed: ' + cut(errText(e), 160) });
  process.exit(0);
}

const errors = [];
const api = [];
let writePath = null;
try {
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 }, serviceWorkers: 'block' });
  // Only the server under test: everything else is refused at once.
  await context.route('**/*', (route) => {
    let url = null;
    try { url = new URL(route.request().url()); } catch { url = null; }
    return url && url.origin === origin ? route.continue() : route.abort('blockedbyclient');
  });
  await context.addInitScript(INIT);
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(cut(errText(e), 140)));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const text = message.text();
    const lower = text.toLowerCase();
    if (lower.includes('favicon') || lower.includes('failed to load resource') || lower.includes('net::')) return;
    errors.push(cut(text, 140));
  });
  const apiPath = (raw) => {
    try {
      const url = new URL(raw);
      return url.pathname.includes('/api/') ? url.pathname : null;
    } catch {
      return null;
    }
  };
  page.on('response', (response) => {
    const path = apiPath(response.url());
    if (path) api.push([path, response.status()]);
  });
  page.on('requestfailed', (request) => {
    const path = apiPath(request.url());
    if (path) api.push([path, 0]);
  });
  let loaded = true;
  try {
    await page.goto(origin + '/', { timeout: 15000, waitUntil: 'load' });
  } catch (e) {
    loaded = false;
    errors.push('page failed to load against the server: ' + cut(errText(e), 90));
  }
  if (loaded) {
    await sleep(settleMs);
    writePath = await driveWritePath(page).catch(() => null);
  }
} catch (e) {
  errors.push('page failed to load against the server: ' + cut(errText(e), 90));
} finally {
  await browser.close().catch(() => {});
}
say({ available: true, errors, api, write_path: writePath });
