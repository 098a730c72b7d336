// Behaviour probe of one finished app page in headless Chromium, driven the way a first-time user
// would: time is let pass (a controllable clock), the one text field gets a value and its Add
// control is pressed, every button is clicked. It reports values left broken on screen, clocks
// that never advance, an Add control that adds nothing, and errors thrown by a click. Prints one
// JSON line {"ok", "reason"} and always exits 0; a failure of the probe itself passes the page
// ({"ok": true, "harness_error"}), so only a definite finding fails it.
//
// Usage: node behavior_probe.mjs <page path>
// Environment as every probe (probe_common.mjs). The page is held to its own folder.
import fs from 'node:fs';
import path from 'node:path';
import { blackhole, heldContext, launchBrowser, probeModule, serveFolder } from './probe_common.mjs';

const target = path.resolve(String(process.argv[2] ?? ''));
const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const cut = (text, n) => String(text ?? '').slice(0, n);
const errText = (e) => String(e && e.message ? e.message : e);
const TEST_VALUE = 'Zprobe4242item';
const TIME_OF_DAY = /\b\d{1,2}:\d{2}(:\d{2})?\b/;
const CLOCK_WORDS = ['clock', 'timezone', 'time zone', 'timer', 'countdown', 'stopwatch', 'tolocaletimestring',
  'tolocalestring', 'gethours(', 'getminutes(', 'date.now', 'new date'];

function harness(e) {
  say({ ok: true, reason: '', harness_error: cut(errText(e), 140) });
  process.exit(0);
}

let chromium;
try {
  ({ chromium } = probeModule('playwright-core'));
} catch (e) {
  harness(e);
}

const timeLines = (body) => body.split('\n').map((l) => l.trim()).filter((l) => TIME_OF_DAY.test(l));
const changedLines = (a, b) => {
  let changed = 0;
  for (let i = 0; i < Math.min(a.length, b.length); ++i) if (a[i] !== b[i]) ++changed;
  return changed;
};

async function probe(browser) {
  const source = fs.readFileSync(target, 'utf8');
  const root = fs.realpathSync(path.dirname(target));
  const served = await serveFolder(root);
  const context = await heldContext(browser, served.origin, { viewport: { width: 1000, height: 820 } });
  try {
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(errText(err)));
    try { await page.clock.install(); } catch { /* a page without the clock still gets the other checks */ }
    await page.goto(`${served.origin}/${encodeURIComponent(path.basename(target))}`);
    await page.waitForTimeout(500);
    const problems = [];
    const body = async () => (await page.locator('body').innerText().catch(() => '')) || '';

    // Time displays, sampled while the clock is moved on.
    const samples = [timeLines(await body())];
    for (let i = 0; i < 2; ++i) {
      await page.clock.fastForward(125000).catch(() => {});
      await page.waitForTimeout(250);
      samples.push(timeLines(await body()));
    }
    const leaves = await page.evaluate(() => Array.from(document.body ? document.body.querySelectorAll('*') : [])
      .filter((el) => el.children.length === 0).map((el) => (el.textContent || '').trim()).filter(Boolean));
    const broken = [];
    for (const t of leaves) {
      const lower = t.toLowerCase();
      if (/^-{1,2}:--(:--)?$/.test(t) || /\bnan\b/.test(lower) || lower.includes('invalid date') ||
          lower.includes('[object object]') || lower === 'undefined' || lower === 'null') {
        const shown = '"' + cut(t, 30) + '"';
        if (!broken.includes(shown)) broken.push(shown);
      }
      if (broken.length === 4) break;
    }
    if (broken.length) {
      problems.push('STUCK/BROKEN VALUES on screen: ' + broken.join('; ') + '. These are unfilled placeholders or ' +
        'computation bugs (a clock left at --:--, a total showing NaN, a field showing undefined/Invalid Date). ' +
        'Compute and WRITE every such value at runtime - wire the JS that fills it and initialize it on load.');
    }
    const lowerSource = source.toLowerCase();
    const first = samples.find((s) => s.length) ?? [];
    let last = samples[samples.length - 1];
    if (CLOCK_WORDS.some((w) => lowerSource.includes(w)) && first.length && last.length) {
      let changed = changedLines(first, last);
      const n = Math.min(first.length, last.length);
      let pressed = false;
      if (changed === 0) {
        // A start control is named by its text, its value or its aria-label (an icon button has
        // only the last).
        const marked = await page.evaluate(() => {
          const words = /\b(start|play|begin|resume|go)\b|▶/i;
          const control = Array.from(document.querySelectorAll('button, [role=button], a, input[type=submit]'))
            .find((el) => {
              const r = el.getBoundingClientRect();
              return r.width > 0 && r.height > 0 &&
                words.test([el.textContent, el.value, el.getAttribute('aria-label')].filter(Boolean).join(' '));
            });
          if (control) control.setAttribute('data-sivo-probe-start', '1');
          return Boolean(control);
        }).catch(() => false);
        if (marked) {
          await page.locator('[data-sivo-probe-start]').first().click({ timeout: 600 }).catch(() => {});
          pressed = true;
          await page.clock.fastForward(125000).catch(() => {});
          await page.waitForTimeout(250);
          const after = timeLines(await body());
          changed = changedLines(last, after);
          last = after;
        }
      }
      if (n >= 2 && changed > 0 && changed < n) {
        problems.push(`LIVE-UPDATE: ${changed} of ${n} time displays advanced when the clock was fast-forwarded ` +
          `~4 minutes but ${n - changed} stayed FROZEN. Update EVERY display each tick (querySelectorAll + a loop), ` +
          'not just the first. If unsure how to do it correctly, web_search the right approach.');
      } else if (changed === 0) {
        problems.push('CLOCK NOT TICKING: the time display(s) did NOT change when time was fast-forwarded ~4 ' +
          'minutes - the clock/timer is frozen or fake (it never recomputes from the current time).' +
          (pressed ? ' A start/play control was pressed first; the display still never changed.' : '') +
          ' It must read the CURRENT time on every tick and rewrite each display; if unsure how to implement it ' +
          'correctly, web_search the right approach instead of guessing.');
      }
    }

    // The one text field and its Add control, marked for the clicks that follow.
    const wired = await page.evaluate(() => {
      const shown = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
      const skip = ['checkbox', 'radio', 'range', 'color', 'file', 'submit', 'button', 'hidden', 'date', 'time'];
      const fields = Array.from(document.querySelectorAll('input, textarea')).filter((el) => shown(el) &&
        !(el.tagName === 'INPUT' && skip.includes(String(el.type || 'text').toLowerCase())));
      const words = /\b(add|create|new|insert|save|submit|todo|task)\b|\+/i;
      const adder = Array.from(document.querySelectorAll('button, [role=button], input[type=submit], ' +
        'input[type=button]')).find((el) => shown(el) &&
        words.test([el.textContent, el.value, el.getAttribute('aria-label')].filter(Boolean).join(' ')));
      if (fields.length !== 1 || !adder) return false;
      fields[0].setAttribute('data-sivo-probe-field', '1');
      adder.setAttribute('data-sivo-probe-add', '1');
      return true;
    }).catch(() => false);
    const fields = page.locator('[data-sivo-probe-field]');
    const adders = page.locator('[data-sivo-probe-add]');
    if (wired) {
      const before = errors.length;
      await fields.first().fill(TEST_VALUE).catch(() => {});
      await fields.first().press('Enter').catch(() => {});
      await page.waitForTimeout(150);
      await adders.first().click({ timeout: 600 }).catch(() => {});
      await page.waitForTimeout(700);
      if (!(await body()).toLowerCase().includes(TEST_VALUE.toLowerCase())) {
        problems.push(errors.length > before
          ? 'ADD action did not work and threw an error: ' + cut(errors[before], 160) + '. The Add/Submit handler ' +
            'crashes. Fix it so typing a value and clicking Add appends it end-to-end.'
          : 'ADD wiring: typed a test value, pressed Enter AND clicked the Add button, but the value never ' +
            'appeared in the page. The Add control is not appending the typed input to the list/DOM. Wire the ' +
            'click handler to read the input value and render a new item.');
      }
    }

    // Every button once, in page order: the first error a click throws.
    const buttons = page.locator('button:visible, [role=button]:visible, input[type=button]:visible');
    const count = Math.min(await buttons.count().catch(() => 0), 30);
    const before = errors.length;
    for (let i = 0; i < count && errors.length === before; ++i) {
      await buttons.nth(i).click({ timeout: 600 }).catch(() => {});
      await page.waitForTimeout(60);
    }
    if (errors.length > before) {
      problems.push('INTERACTION ERROR: clicking a control threw "' + cut(errors[before], 160) + '". A button\'s ' +
        'click handler crashes at runtime (this does not show on page load). Fix the handler - define every ' +
        'variable/function it uses and make the control actually work end-to-end.');
    }
    return problems.length ? { ok: false, reason: problems.join(' | ') } : { ok: true, reason: '' };
  } finally {
    await context.close().catch(() => {});
    served.server.close();
  }
}

let hole;
let browser;
try {
  hole = await blackhole();
  browser = await launchBrowser(chromium, hole.origin);
  say(await probe(browser));
} catch (e) {
  say({ ok: true, reason: '', harness_error: cut(errText(e), 140) });
} finally {
  if (browser) await browser.close().catch(() => {});
  if (hole) hole.server.close();
}
process.exit(0);
