// Opens one local page in headless Chromium and prints one line of JSON describing what is on
// screen: title, headings, visible controls, whether it rendered blank, console errors and failed
// requests, and optionally a screenshot.
//
// Usage: node live_ui_audit.mjs <url> <click selector or ""> <screenshot path or ""> <modules folder>
//        <chromium path> <"sandbox" or "no-sandbox"> [settle ms]
// The page is given the settle time (2500 ms unless told) after it loads, and the lesser of that
// and 1800 ms after the click.
import { createRequire } from 'node:module';

const [url, clickSelector, screenshotPath, modulesFolder, chromiumPath, sandboxMode, settleArg] = process.argv.slice(2);
const settleMs = Number.isFinite(Number(settleArg)) && settleArg !== '' && settleArg !== undefined ? Number(settleArg) : 2500;
const report = { url };
const cut = (text, n) => String(text ?? '').slice(0, n);
const finish = () => {
  if (!report.error) report.ok = true;
  else report.ok = false;
  process.stdout.write(JSON.stringify(report) + '\n');
};

let chromium;
try {
  const require = createRequire(modulesFolder.replace(/\/?$/, '/'));
  ({ chromium } = require('playwright-core'));
} catch (e) {
  report.error = 'playwright unavailable: ' + String(e && e.message ? e.message : e);
  finish();
  process.exit(0);
}

const args = ['--headless', '--disable-gpu', '--disable-dev-shm-usage'];
if (sandboxMode === 'no-sandbox') args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: chromiumPath, args, chromiumSandbox: sandboxMode !== 'no-sandbox' });
const consoleErrors = [];
const failedRequests = [];
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(cut(m.text(), 300)); });
  page.on('pageerror', (e) => consoleErrors.push(cut(e.message, 300)));
  page.on('requestfailed', (r) => failedRequests.push(r.method() + ' ' + cut(r.url(), 160)));
  try {
    await page.goto(url, { waitUntil: 'domcontentloaded', timeout: 25000 });
  } catch (e) {
    report.error = 'could not load: ' + String(e && e.message ? e.message : e);
  }
  if (!report.error) {
    await page.waitForTimeout(settleMs);
    if (clickSelector) {
      try {
        await page.click(clickSelector, { timeout: 6000 });
        await page.waitForTimeout(Math.min(1800, settleMs));
        report.clicked = clickSelector;
      } catch (e) {
        report.click_error = cut(e && e.message ? e.message : e, 200);
      }
    }
    try {
      report.title = await page.title();
      Object.assign(report, await page.evaluate(() => {
        const visible = (el) => {
          const r = el.getBoundingClientRect();
          const s = getComputedStyle(el);
          return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none';
        };
        const headings = [...document.querySelectorAll('h1, h2, h3')]
          .map((h) => (h.innerText || '').trim()).filter(Boolean).slice(0, 12);
        const buttons = [...document.querySelectorAll('button, [role="button"]')].filter(visible)
          .map((b) => (b.innerText || '').trim() || (b.getAttribute('aria-label') || '').trim())
          .filter(Boolean).slice(0, 20);
        const inputs = [...document.querySelectorAll('input, textarea')].filter(visible).length;
        const chars = ((document.body && document.body.innerText) || '').trim().length;
        return { headings, buttons, inputs_visible: inputs, visible_text_chars: chars, blank: chars < 20 };
      }));
    } catch (e) {
      report.dom_error = cut(e && e.message ? e.message : e, 200);
    }
    if (screenshotPath) {
      try {
        await page.screenshot({ path: screenshotPath });
        report.screenshot = screenshotPath;
      } catch (e) {
        report.screenshot_error = cut(e && e.message ? e.message : e, 200);
      }
    }
  }
} finally {
  await browser.close();
}
report.console_errors = consoleErrors.slice(0, 10);
report.failed_requests = failedRequests.slice(0, 10);
finish();
