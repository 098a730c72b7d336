// browser_inspect's look at one page in headless Chromium, as a developer opening it sees it:
// console errors and warnings, uncaught page errors, answers of 400 and above, and the counts of
// the page's parts. Prints one JSON object on its last line and always exits 0.
//
// Usage: node browser_inspect.mjs <page path>
//        node browser_inspect.mjs <http(s) address> <the address's checked IP address>
// Environment (set by the node): SIVO_PROBE_MODULES (the node_modules folder holding
// playwright-core), SIVO_CHROMIUM_PATH, SIVO_PROBE_SANDBOX ("off" when running as root),
// SIVO_PROBE_INSPECT_SETTLE_MS (the wait after the load event before the page is read; 1500 unless
// a whole number of 0 or more).
//
// A local page is served from its own folder and held to it, as every probe's page is. A web
// address was screened by the node, which resolved its host: the browser reaches that host only at
// the checked IP address, and every request to another origin is refused (the browser-wide proxy
// refuses all but the host, and the context lets only the page's own origin through).
import path from 'node:path';
import fs from 'node:fs';
import { blackhole, heldContext, launchBrowser, probeModule, serveFolder } from './probe_common.mjs';

const [target, pinned] = process.argv.slice(2);
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const cut = (text, n) => String(text ?? '').slice(0, n);
const errText = (e) => String(e && e.message ? e.message : e);
const isWeb = /^https?:\/\//i.test(String(target ?? ''));
const settleMs = (() => {
  const n = Number.parseInt(process.env.SIVO_PROBE_INSPECT_SETTLE_MS ?? '', 10);
  return Number.isFinite(n) && n >= 0 ? n : 1500;
})();

let chromium;
try {
  ({ chromium } = probeModule('playwright-core'));
} catch (e) {
  say({ ok: false, not_run: 'playwright-core unavailable: ' + cut(errText(e), 160) });
  process.exit(0);
}

// The page's address and the context it opens in; `close` ends what was started for it.
async function openTarget(browser) {
  const viewport = { width: 1280, height: 800 };
  if (!isWeb) {
    const file = path.resolve(String(target ?? ''));
    const root = fs.realpathSync(path.dirname(file));
    const served = await serveFolder(root);
    const context = await heldContext(browser, served.origin, { viewport });
    return { url: `${served.origin}/${encodeURIComponent(path.basename(file))}`, context,
             close: () => served.server.close() };
  }
  const origin = new URL(target).origin;
  const context = await browser.newContext({ viewport, serviceWorkers: 'block' });
  await context.route('**/*', (route) => {
    let url = null;
    try { url = new URL(route.request().url()); } catch { url = null; }
    return url && url.origin === origin ? route.continue() : route.abort('blockedbyclient');
  });
  await context.routeWebSocket(() => true, (ws) => ws.close());
  return { url: target, context, close: () => {} };
}

async function launch(proxyOrigin) {
  if (!isWeb) return launchBrowser(chromium, proxyOrigin);
  const host = new URL(target).hostname.replace(/^\[|\]$/g, '');
  const address = String(pinned ?? '').includes(':') ? `[${pinned}]` : String(pinned ?? '');
  if (!address) throw new Error('no checked address was given for ' + host);
  // The host goes straight to its checked address; every other name resolves to nothing and every
  // other connection goes to the refusing proxy.
  return launchBrowser(chromium, proxyOrigin, {
    bypass: host,
    args: [`--host-resolver-rules=MAP ${host.includes(':') ? `[${host}]` : host} ${address}, MAP * ~NOTFOUND`],
  });
}

const out = { ok: false, url: String(target ?? '') };
let hole = null;
let browser = null;
try {
  hole = await blackhole();
  browser = await launch(hole.origin);
} catch (e) {
  if (hole) hole.server.close();
  say({ ok: false, url: out.url, not_run: 'chromium could not launch: ' + cut(errText(e), 160) });
  process.exit(0);
}

let opened = null;
try {
  opened = await openTarget(browser);
  out.url = isWeb ? opened.url : 'file://' + path.resolve(String(target));
  const errors = [];
  const warnings = [];
  const failures = [];
  const pageErrors = [];
  const page = await opened.context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(cut(m.text(), 300));
    else if (m.type() === 'warning') warnings.push(cut(m.text(), 200));
  });
  page.on('pageerror', (e) => pageErrors.push(cut(errText(e), 300)));
  page.on('response', (r) => {
    if (r.status() >= 400) failures.push({ url: cut(r.url(), 200), status: r.status() });
  });
  await page.goto(opened.url, { waitUntil: 'load', timeout: 20000 });
  await page.waitForTimeout(settleMs);
  const dom = await page.evaluate(() => ({
    title: document.title,
    buttons: document.querySelectorAll('button').length,
    links: document.querySelectorAll('a').length,
    inputs: document.querySelectorAll('input, textarea, select').length,
    canvases: document.querySelectorAll('canvas').length,
    imgs: document.querySelectorAll('img').length,
    scripts: document.querySelectorAll('script').length,
    headings: document.querySelectorAll('h1, h2, h3').length,
    forms: document.querySelectorAll('form').length,
    text_sample: (document.body ? document.body.innerText : '').slice(0, 1200),
  }));
  Object.assign(out, { ok: true, console_errors: errors.slice(0, 10), console_warnings: warnings,
                       network_failures: failures.slice(0, 10), page_errors: pageErrors.slice(0, 10), dom });
} catch (e) {
  out.ok = false;
  out.error = cut(errText(e), 200);
} finally {
  if (opened) {
    await opened.context.close().catch(() => {});
    opened.close();
  }
  await browser.close().catch(() => {});
  hole.server.close();
}
say(out);
process.exit(0);
