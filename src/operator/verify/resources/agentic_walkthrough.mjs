// The walk of a page like a user: up to 18 visible controls activated one by one, each judged by
// whether anything visible happened. Prints one JSON report: {"ok": true, "findings": [...],
// "screenshot_path"} or {"ok": false, "detail"}; always exits 0. Never changes the page.
//
// Usage: node agentic_walkthrough.mjs <page path> <screenshot path>
import fs from 'node:fs';
import path from 'node:path';
import { blackhole, heldContext, launchBrowser, probeModule, serveFolder } from './probe_common.mjs';

const [pageArg, shotArg] = process.argv.slice(2);
const say = (obj) => { process.stdout.write(JSON.stringify(obj) + '\n'); process.exit(0); };
const errText = (e) => String(e && e.message ? e.message : e);

let chromium;
try {
  ({ chromium } = probeModule('playwright-core'));
} catch (e) {
  say({ ok: false, detail: 'playwright unavailable: ' + errText(e).slice(0, 120) });
}

const CONTROLS = "button, a[href^='#'], [onclick], input, select, textarea, summary, [role='button'], [tabindex]";
const TEST_EMAIL = 'walkthrough@example.com';
// The waits after the load event and after each activation, before the page is looked at
// (SIVO_PROBE_WALKTHROUGH_SETTLE_MS, SIVO_PROBE_WALKTHROUGH_CLICK_MS).
const waitSetting = (name, fallback) => {
  const n = Number.parseInt(process.env[name] ?? '', 10);
  return Number.isFinite(n) && n >= 0 ? n : fallback;
};
const SETTLE_MS = waitSetting('SIVO_PROBE_WALKTHROUGH_SETTLE_MS', 900);
const CLICK_MS = waitSetting('SIVO_PROBE_WALKTHROUGH_CLICK_MS', 700);

function intentOf(label, href) {
  const l = String(label || href || 'control').replace(/[\r\n]+/g, ' ').trim();
  if (href === '#') return `Make ${l} return the user to the top/home view, or replace it with a real target.`;
  if (href && href.startsWith('#') && href.length > 1) return `Build and navigate to the ${href.slice(1)} section targeted by ${l}.`;
  const low = l.toLowerCase();
  if (low.includes('pricing')) return 'Show or navigate to real pricing content.';
  if (low.includes('contact')) return 'Open or submit a real contact experience with visible confirmation.';
  if (low.includes('feature')) return 'Show or navigate to real feature content.';
  if (low.includes('faq')) return 'Expand useful FAQ content.';
  if (low.includes('start') || low.includes('demo') || low.includes('cta')) return 'Move the user to a real next step instead of doing nothing.';
  return "Infer and implement the control's intended user-facing behavior.";
}

const snapshot = (page) => page.evaluate(() => {
  const sortKeys = (v) => (Array.isArray(v) ? v.map(sortKeys) : v && typeof v === 'object'
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortKeys(v[k])])) : v);
  let state = null;
  if (typeof window.__sivoState === 'function') {
    try { state = JSON.stringify(sortKeys(JSON.parse(JSON.stringify(window.__sivoState())))); } catch (e) { state = JSON.stringify({ __error: String(e) }); }
  }
  const expanded = [];
  for (const el of document.querySelectorAll('[aria-expanded], details')) {
    expanded.push([el.id, String(el.innerText || el.getAttribute('aria-label') || '').slice(0, 80),
      el.hasAttribute('aria-expanded') ? el.getAttribute('aria-expanded') : String(Boolean(el.open))]);
  }
  return { text: document.body ? String(document.body.innerText).slice(0, 7000) : '', hash: location.hash,
    scroll: Math.round(window.scrollY), expanded: JSON.stringify(expanded), state };
});

let hole, served, browser;
try {
  const target = path.resolve(String(pageArg ?? ''));
  const root = fs.realpathSync(path.dirname(target));
  hole = await blackhole();
  served = await serveFolder(root);
  browser = await launchBrowser(chromium, hole.origin);
  const context = await heldContext(browser, served.origin, { viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  const pagePath = '/' + encodeURIComponent(path.basename(target));
  await page.goto(served.origin + pagePath, { timeout: 20000, waitUntil: 'load' });
  await page.waitForTimeout(SETTLE_MS);
  const findings = [];
  const all = page.locator(CONTROLS);
  let count = 0;
  try { count = Math.min(await all.count(), 18); } catch { count = 0; }
  for (let i = 0; i < count; i += 1) {
    const el = all.nth(i);
    try {
      if (!(await el.isVisible({ timeout: 350 })) || !(await el.isEnabled({ timeout: 350 }))) continue;
    } catch { continue; }
    let info;
    try {
      info = await el.evaluate((n) => ({
        tag: n.tagName.toLowerCase(), type: String(n.getAttribute('type') || '').toLowerCase(),
        href: n.getAttribute('href'), role: String(n.getAttribute('role') || '').toLowerCase(),
        hasOnclick: n.hasAttribute('onclick'), onclick: String(n.getAttribute('onclick') || ''),
        tabindex: n.getAttribute('tabindex'),
        label: String(n.innerText || n.value || n.getAttribute('aria-label') || n.getAttribute('title') ||
          n.getAttribute('href') || n.id || (typeof n.className === 'string' ? n.className : '') || n.tagName).trim(),
        options: n.tagName === 'SELECT' ? Array.from(n.options).map((o) => (o.hasAttribute('value') ? o.value : null)) : [] }));
    } catch { continue; }
    const control = `${info.tag} ${info.label}`.slice(0, 140) || 'interactive element';
    if (info.tabindex !== null && !info.hasOnclick && !['button', 'link', 'tab', 'switch', 'checkbox'].includes(info.role)) continue;
    const href = info.href === null ? null : info.href.trim();
    const lowHref = (href ?? '').toLowerCase();
    const topHome = (info.tag === 'a' && ['#', '#home', '#top'].includes(lowHref)) ||
      (info.onclick.toLowerCase().includes('scrollto') && info.onclick.toLowerCase().includes('top')) ||
      (info.tag === 'a' && lowHref.startsWith('#') && (lowHref.includes('home') || control.toLowerCase().includes('home')));
    const finding = (observed, verdict) => findings.push({ control, observed, verdict, intent: intentOf(control, href) });
    if (info.tag === 'a' && href === '') { finding('link has no target', 'incomplete-target'); continue; }
    if (info.tag === 'a' && href && href.startsWith('#') && href.length > 1) {
      // A name that is not well-formed percent-encoding is looked up as written, as an address bar
      // would, rather than ending the whole walk.
      let name = href.slice(1);
      try { name = decodeURIComponent(name); } catch { /* kept as written */ }
      const text = await page.evaluate((n) => {
        const t = document.getElementById(n) || document.getElementsByName(n)[0];
        return t ? String(t.innerText || t.textContent || '').trim() : null;
      }, name);
      if (text === null) { finding(`href ${href} has no matching section or named target`, 'incomplete-target'); continue; }
      if (text.length < 24 && !topHome) { finding(`href ${href} target exists but has too little real content`, 'incomplete-target'); continue; }
    }
    await page.evaluate((p) => history.replaceState(null, '', p), pagePath).catch(() => {});
    if (topHome) {
      await page.evaluate(() => window.scrollTo(0, Math.max(0, Math.min(900, document.body.scrollHeight - window.innerHeight)))).catch(() => {});
      await page.waitForTimeout(80);
    }
    const before = await snapshot(page);
    try {
      const textLike = info.tag === 'input' && !['button', 'submit', 'checkbox', 'radio', 'range', 'color', 'file'].includes(info.type);
      if (textLike) await el.fill(TEST_EMAIL, { timeout: 1400 });
      else if (info.tag === 'textarea') await el.fill('Hello from the agentic walkthrough', { timeout: 1400 });
      else if (info.tag === 'select' && info.options.length > 1 && info.options[1] !== null) await el.selectOption(info.options[1], { timeout: 1400 });
      else await el.click({ timeout: 1800 });
      await page.waitForTimeout(CLICK_MS);
    } catch (e) {
      finding('activation failed: ' + errText(e).slice(0, 180), 'dead');
      continue;
    }
    const after = await snapshot(page);
    const changed = before.state !== after.state || before.hash !== after.hash || Math.abs(before.scroll - after.scroll) > 20 ||
      before.expanded !== after.expanded || before.text !== after.text;
    if (changed) finding('activation produced a visible DOM/state/navigation change', 'works');
    else if (topHome && after.scroll <= 5) finding('activation returned the page to the top/home view', 'works');
    else finding('activation produced no visible DOM, state, scroll, hash, or expansion change', 'dead');
    try {
      await page.keyboard.press('Escape');
      await page.evaluate(() => {
        for (const d of document.querySelectorAll("[role='dialog'], [aria-modal='true'], .modal, [id]")) {
          if (d.matches('[id]') && !/modal/i.test(d.id) && !d.matches("[role='dialog'], [aria-modal='true'], .modal")) continue;
          if (!d.classList.contains('hidden')) d.classList.add('hidden');
          const shown = getComputedStyle(d);
          if (shown.display === 'block' || shown.position === 'fixed') d.style.display = 'none';
        }
      });
      await page.waitForTimeout(80);
    } catch { /* clean-up errors are ignored */ }
  }
  let shot = null;
  try { await page.screenshot({ path: String(shotArg), fullPage: true }); shot = String(shotArg); } catch { shot = null; }
  await browser.close().catch(() => {});
  served.server.close();
  hole.server.close();
  say({ ok: true, findings, screenshot_path: shot });
} catch (e) {
  if (browser) await browser.close().catch(() => {});
  say({ ok: false, detail: 'walkthrough error: ' + errText(e).slice(0, 180) });
}
