// The node's long-lived browser helper: one persistent Chromium context on a profile folder that
// keeps its sign-ins, one page, and one JSON command per line on stdin answered by one JSON line
// on stdout. Replies are written for a model: how a control was found, what the page really shows
// when nothing matched, what visibly changed after an action, never an effect that was not seen.
// Arguments: the profile folder, then "headless" or "headed".
import { createRequire } from 'node:module';
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';

const MAX_TEXT = 6000;
const MAX_OUTLINE = 40;
const DEFAULT_TIMEOUT_MS = 12000;
const KNOWN_OPS = ['click', 'goto', 'locate', 'press_key', 'read', 'screenshot', 'select', 'status', 'type', 'upload', 'wait_for'];

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const cut = (text, n) => String(text ?? '').slice(0, n);
const errText = (e) => String(e && e.message ? e.message : e).split('\n')[0];
const pyRepr = (s) => "'" + String(s).replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let chromium;
try {
  const require = createRequire(String(process.env.SIVO_BROWSER_MODULES ?? '').replace(/\/?$/, '/'));
  ({ chromium } = require('playwright-core'));
} catch (e) {
  say({ ok: false, fatal: 'playwright is not installed for this node: ' + cut(errText(e), 160) });
  process.exit(0);
}

const profileDir = process.argv[2];
const headless = process.argv[3] === 'headless';
if (!profileDir) {
  say({ ok: false, fatal: 'no profile directory was passed to the browser session' });
  process.exit(0);
}
try {
  fs.mkdirSync(profileDir, { recursive: true, mode: 0o700 });
} catch (e) {
  say({ ok: false, fatal: 'could not create the browser profile directory: ' + cut(errText(e), 160) });
  process.exit(0);
}

const STATE_JS = () => {
  const body = document.body;
  const text = body ? body.innerText || '' : '';
  return { url: location.href, title: document.title || '', text_len: text.length,
           text_head: text.replace(/\s+/g, ' ').trim().slice(0, 400),
           controls: document.querySelectorAll('a[href],button,input,select,textarea').length };
};
const DOC_JS = () => {
  if (!window.__sivoDocumentToken) window.__sivoDocumentToken = Date.now() + '-' + String(Math.random()).slice(2);
  return window.__sivoDocumentToken;
};
const OUTLINE_JS = (limit) => {
  const sel = 'a[href],button,input,select,textarea,summary,[role=button],[role=link],[role=textbox],[role=combobox],' +
    '[role=checkbox],[role=radio],[role=menuitem],[role=option],[role=tab],[contenteditable=true]';
  const clean = (t) => String(t || '').replace(/\s+/g, ' ').trim().slice(0, 90);
  const roleOf = (el) => {
    const r = el.getAttribute('role');
    if (r) return r;
    const tag = el.tagName.toLowerCase();
    if (tag === 'a') return 'link';
    if (tag === 'button' || tag === 'summary') return 'button';
    if (tag === 'select') return 'combobox';
    if (tag === 'textarea') return 'textbox';
    if (tag === 'input') {
      const t = (el.getAttribute('type') || '').toLowerCase();
      if (['submit', 'button', 'reset', 'image'].includes(t)) return 'button';
      if (t === 'checkbox' || t === 'radio') return t;
      if (t === 'file') return 'file input';
      return 'textbox';
    }
    if (el.getAttribute('contenteditable') === 'true') return 'textbox';
    return 'control';
  };
  const nameOf = (el) => {
    const tries = [el.getAttribute('aria-label')];
    const by = el.getAttribute('aria-labelledby');
    if (by) tries.push(by.split(/\s+/).map((id) => (document.getElementById(id) || {}).textContent || '').join(' '));
    if (el.id) { const l = document.querySelector('label[for="' + CSS.escape(el.id) + '"]'); if (l) tries.push(l.textContent); }
    const enclosing = el.closest('label'); if (enclosing) tries.push(enclosing.textContent);
    tries.push(el.getAttribute('placeholder'), el.getAttribute('title'), el.getAttribute('alt'), el.textContent,
               el.getAttribute('name') || el.id);
    for (const t of tries) { const c = clean(t); if (c) return c; }
    return '';
  };
  const visible = (el) => {
    if (!el.getClientRects().length) return false;
    const s = getComputedStyle(el);
    return s.visibility !== 'hidden' && s.display !== 'none' && parseFloat(s.opacity || '1') > 0.05;
  };
  const out = [];
  for (const el of document.querySelectorAll(sel)) {
    if (out.length >= limit) break;
    if (!visible(el)) continue;
    const name = nameOf(el);
    if (!name) continue;
    const row = { role: roleOf(el), name };
    // A stable way back to the control, for the locators learned from it.
    if (el.id) row.selector = '#' + CSS.escape(el.id);
    row.tag = el.tagName.toLowerCase();
    const tag = el.tagName.toLowerCase();
    if (tag === 'input' || tag === 'textarea' || tag === 'select') row.value = String(el.value ?? '').slice(0, 60);
    out.push(row);
  }
  return out;
};
const DESCRIBE_JS = (el) => {
  const clean = (t) => String(t || '').replace(/\s+/g, ' ').trim().slice(0, 90);
  const out = { tag: el.tagName.toLowerCase(),
                name: clean(el.getAttribute('aria-label') || el.getAttribute('placeholder') || el.textContent ||
                            el.getAttribute('name') || '') };
  if (el.id) out.selector = '#' + CSS.escape(el.id);
  return out;
};
const VALUE_JS = (el) => {
  const tag = el.tagName.toLowerCase();
  if (tag === 'input' || tag === 'textarea' || tag === 'select') return String(el.value ?? '');
  if (el.isContentEditable) return el.textContent || '';
  return null;
};

let context;
let page;
let engine = '';
{
  let lastError = 'no launch was tried';
  const args = ['--disable-blink-features=AutomationControlled', '--no-first-run'];
  if (process.env.SIVO_BROWSER_NO_SANDBOX === '1') args.push('--no-sandbox');
  const executablePath = process.env.SIVO_CHROMIUM_PATH || '/usr/bin/chromium';
  try {
    context = await chromium.launchPersistentContext(profileDir, {
      executablePath, headless, viewport: { width: 1280, height: 900 }, args,
    });
    engine = 'chromium ' + executablePath;
  } catch (e) {
    lastError = errText(e);
  }
  if (!context) {
    say({ ok: false, fatal: 'no browser could be launched for the session: ' + cut(lastError, 200) });
    process.exit(0);
  }
  context.setDefaultTimeout(DEFAULT_TIMEOUT_MS);
  page = context.pages()[0] || (await context.newPage());
}

async function pageState() {
  try { return await page.evaluate(STATE_JS); } catch { return { url: '', title: '', text_len: 0, text_head: '', controls: 0 }; }
}
const digest = (s) => crypto.createHash('sha1').update(`${s.url}|${s.title}|${s.text_len}|${s.controls}|${s.text_head}`, 'utf8')
  .digest('hex').slice(0, 16);
async function pageId() {
  let token = '';
  try { token = String(await page.evaluate(DOC_JS)); } catch { token = ''; }
  let url = '';
  try { url = page.url(); } catch { url = ''; }
  return `${token}|${url}`;
}
async function outline(limit) {
  try { return await page.evaluate(OUTLINE_JS, limit); } catch { return []; }
}
async function describe(handle) {
  try { return await handle.evaluate(DESCRIBE_JS); } catch { return { tag: '', name: '' }; }
}
async function fieldValue(handle) {
  try { return await handle.evaluate(VALUE_JS); } catch { return null; }
}
function changes(before, after) {
  const out = [];
  if (before.url !== after.url) out.push(`the page went from ${before.url} to ${after.url}`);
  if (before.title !== after.title) out.push(`the title changed from "${before.title}" to "${after.title}"`);
  if (digest(before) !== digest(after) && out.length === 0)
    out.push(`the page content changed (${before.text_len} to ${after.text_len} characters of text)`);
  return out;
}

const ROLES = ['button', 'link', 'textbox', 'combobox', 'checkbox', 'radio', 'tab', 'menuitem', 'option'];
const looksLikeSelector = (t) => ['#', '.', '[', '//', 'css=', 'xpath=', 'text='].some((p) => t.startsWith(p));

// The control a command names: the first way of finding it that matches, its first visible
// element among the first eight.
async function locate(target, selector, role) {
  const attempts = [];
  if (selector) attempts.push([() => page.locator(selector), 'the CSS selector ' + selector]);
  if (target) {
    const roles = role ? [role] : ROLES;
    const bare = target.replace(/"/g, '');
    attempts.push([() => page.getByLabel(target, { exact: true }), `its label "${target}"`]);
    for (const r of roles) attempts.push([() => page.getByRole(r, { name: target, exact: true }), `its role "${r}" and name "${target}"`]);
    attempts.push([() => page.getByLabel(target), `its label "${target}" (loose match)`]);
    for (const r of roles) attempts.push([() => page.getByRole(r, { name: target }), `its role "${r}" and name "${target}" (loose match)`]);
    attempts.push([() => page.getByPlaceholder(target), `its placeholder "${target}"`]);
    attempts.push([() => page.getByTitle(target), `its title "${target}"`]);
    attempts.push([() => page.getByText(target), `its visible text "${target}"`]);
    attempts.push([() => page.locator(`[aria-label*="${bare}" i]`), `the aria-label "${target}"`]);
    attempts.push([() => page.locator(`[name="${bare}"]`), `the form field named "${target}"`]);
    if (looksLikeSelector(target)) attempts.push([() => page.locator(target), 'the selector ' + target]);
  }
  for (const [make, foundBy] of attempts) {
    let loc;
    let n = 0;
    try { loc = make(); n = await loc.count(); } catch { continue; }
    if (n === 0) continue;
    for (let i = 0; i < Math.min(n, 8); i++) {
      try { if (await loc.nth(i).isVisible()) return { handle: loc.nth(i), foundBy, matches: n }; } catch { /* next */ }
    }
    return { handle: loc.first(), foundBy, matches: n };
  }
  return null;
}

async function notFound(op, cmd) {
  const named = trimmed(cmd.selector) || trimmed(cmd.target) || '(nothing was named)';
  return { ok: false, op, error: `nothing on this page matched ${pyRepr(named)}`, url: page.url(), title: (await pageState()).title,
           page_id: await pageId(),
           on_page: await outline(30),
           note: 'No action was taken. Pick one of the controls listed in on_page by its exact name, or read the page again.' };
}
async function pageMoved(op, cmd) {
  const expect = trimmed(cmd.expect_page);
  if (!expect) return null;
  const current = await pageId();
  if (expect === current) return null;
  const s = await pageState();
  return { ok: false, op, page_moved: true, page_id: current,
           error: 'the page is not the one that was read: it has been reloaded, navigated or replaced since',
           url: s.url, title: s.title, on_page: await outline(30),
           note: 'Nothing was clicked, typed, chosen or uploaded. What is listed in on_page is what this page shows now - read it and name a control from it.' };
}
async function finish(op, before, element, extra, sentences = []) {
  const after = await pageState();
  const what = changes(before, after).concat(sentences);
  const reply = { ok: true, op, url: after.url, title: after.title, page_id: await pageId(), changed: what.length > 0, what_changed: what };
  if (what.length === 0)
    reply.note = 'The action ran but nothing on the page changed: same URL, same title, same text. Do not assume it worked. Read the page again and check whether the control you named is the one that does this job.';
  if (element) reply.element = element;
  return Object.assign(reply, extra);
}
const timeoutOf = (cmd, fallback) => (Number.isInteger(cmd.timeout_ms) && cmd.timeout_ms > 0 ? cmd.timeout_ms : fallback);

const OPS = {
  async goto(cmd) {
    const url = trimmed(cmd.url);
    if (!/^(https?|file):\/\//.test(url) && url !== 'about:blank')
      return { ok: false, op: 'goto', error: `only http, https and file URLs can be opened, got ${pyRepr(url)}` };
    const before = await pageState();
    try {
      await page.goto(url, { waitUntil: 'domcontentloaded', timeout: timeoutOf(cmd, 30000) });
    } catch (e) {
      return { ok: false, op: 'goto', error: 'the page did not load: ' + cut(errText(e), 200), url: page.url() };
    }
    await sleep(400);
    const after = await pageState();
    return { ok: true, op: 'goto', url: after.url, title: after.title, page_id: await pageId(), changed: digest(before) !== digest(after),
             landed_on_requested_url: after.url.replace(/\/+$/, '') === url.replace(/\/+$/, ''), on_page: await outline(MAX_OUTLINE) };
  },
  async read() {
    const s = await pageState();
    let text = '';
    try { text = await page.evaluate(() => (document.body ? document.body.innerText : '')); } catch { text = ''; }
    text = String(text).replace(/\s+/g, ' ').trim().slice(0, MAX_TEXT);
    return { ok: true, op: 'read', url: s.url, title: s.title, page_id: await pageId(), text, text_chars: text.length,
             on_page: await outline(MAX_OUTLINE) };
  },
  async locate(cmd) {
    const moved = await pageMoved('locate', cmd);
    if (moved) return moved;
    const found = await locate(trimmed(cmd.target), trimmed(cmd.selector), trimmed(cmd.role));
    if (!found) return notFound('locate', cmd);
    return { ok: true, op: 'locate', found_by: found.foundBy, matches: found.matches, element: await describe(found.handle),
             url: page.url(), page_id: await pageId() };
  },
  async click(cmd) {
    const moved = await pageMoved('click', cmd);
    if (moved) return moved;
    const found = await locate(trimmed(cmd.target), trimmed(cmd.selector), trimmed(cmd.role));
    if (!found) return notFound('click', cmd);
    const before = await pageState();
    const element = await describe(found.handle);
    try { await found.handle.scrollIntoViewIfNeeded({ timeout: 4000 }); } catch { /* as it is */ }
    try {
      await found.handle.click({ timeout: timeoutOf(cmd, DEFAULT_TIMEOUT_MS) });
    } catch (e) {
      return { ok: false, op: 'click', error: 'the click did not go through: ' + cut(errText(e), 200), found_by: found.foundBy,
               url: page.url(), on_page: await outline(30) };
    }
    await sleep(500);
    return finish('click', before, element, { found_by: found.foundBy, matches: found.matches });
  },
  async type(cmd) {
    const moved = await pageMoved('type', cmd);
    if (moved) return moved;
    if (typeof cmd.text !== 'string') return { ok: false, op: 'type', error: 'no text was given to type' };
    const found = await locate(trimmed(cmd.target), trimmed(cmd.selector), trimmed(cmd.role) || 'textbox');
    if (!found) return notFound('type', cmd);
    const before = await pageState();
    const element = await describe(found.handle);
    const valueBefore = await fieldValue(found.handle);
    try { await found.handle.scrollIntoViewIfNeeded({ timeout: 4000 }); } catch { /* as it is */ }
    try {
      if (cmd.clear !== false) await found.handle.fill(cmd.text, { timeout: timeoutOf(cmd, DEFAULT_TIMEOUT_MS) });
      else {
        await found.handle.click({ timeout: 4000 });
        await found.handle.pressSequentially(cmd.text, { delay: 15, timeout: timeoutOf(cmd, DEFAULT_TIMEOUT_MS) });
      }
    } catch (e) {
      return { ok: false, op: 'type', error: 'the text could not be typed: ' + cut(errText(e), 200), found_by: found.foundBy,
               url: page.url(), on_page: await outline(30) };
    }
    const valueAfter = await fieldValue(found.handle);
    const sentences = valueAfter !== valueBefore ? [`the field now reads "${cut(valueAfter, 120)}" (it was "${cut(valueBefore, 120)}")`] : [];
    return finish('type', before, element, { found_by: found.foundBy, matches: found.matches, value_before: valueBefore,
      value_after: valueAfter, text_landed: valueAfter !== null && valueAfter.includes(cmd.text) }, sentences);
  },
  async select(cmd) {
    const moved = await pageMoved('select', cmd);
    if (moved) return moved;
    if (typeof cmd.option !== 'string') return { ok: false, op: 'select', error: 'no option was given to choose' };
    const found = await locate(trimmed(cmd.target), trimmed(cmd.selector), trimmed(cmd.role) || 'combobox');
    if (!found) return notFound('select', cmd);
    const before = await pageState();
    const element = await describe(found.handle);
    const valueBefore = await fieldValue(found.handle);
    let chosen = [];
    for (const how of [{ label: cmd.option }, { value: cmd.option }]) {
      try { chosen = await found.handle.selectOption(how, { timeout: timeoutOf(cmd, DEFAULT_TIMEOUT_MS) }); } catch { chosen = []; }
      if (chosen.length) break;
    }
    if (!chosen.length) {
      let options = [];
      try { options = await found.handle.evaluate((el) => Array.from(el.options || []).slice(0, 40).map((o) => o.label || o.value)); } catch { options = []; }
      return { ok: false, op: 'select', error: `the option ${pyRepr(cmd.option)} could not be chosen`, found_by: found.foundBy,
               options_available: options, url: page.url(), note: 'No option was changed. Choose one of options_available exactly as written.' };
    }
    const valueAfter = await fieldValue(found.handle);
    const sentences = valueAfter !== valueBefore ? [`the choice is now "${cut(valueAfter, 80)}" (it was "${cut(valueBefore, 80)}")`] : [];
    return finish('select', before, element, { found_by: found.foundBy, matches: found.matches, value_before: valueBefore,
      value_after: valueAfter, chosen }, sentences);
  },
  async upload(cmd) {
    const moved = await pageMoved('upload', cmd);
    if (moved) return moved;
    const paths = (Array.isArray(cmd.paths) ? cmd.paths : typeof cmd.paths === 'string' ? [cmd.paths] : []).filter((p) => typeof p === 'string');
    if (!paths.length) return { ok: false, op: 'upload', error: 'no files were given to upload' };
    const missing = paths.filter((p) => { try { return !fs.statSync(p).isFile(); } catch { return true; } });
    if (missing.length)
      return { ok: false, op: 'upload', error: 'these files are not on disk: ' + missing.slice(0, 5).join(', '), note: 'No upload was attempted. Check the paths first.' };
    let found = await locate(trimmed(cmd.target), trimmed(cmd.selector), trimmed(cmd.role));
    if (!found) {
      const inputs = page.locator('input[type="file"]');
      const n = await inputs.count().catch(() => 0);
      if (n === 0) return notFound('upload', cmd);
      found = { handle: inputs.first(), foundBy: 'the only file input on the page', matches: n };
    }
    const before = await pageState();
    const element = await describe(found.handle);
    try {
      await found.handle.setInputFiles(paths, { timeout: timeoutOf(cmd, 20000) });
    } catch (e) {
      return { ok: false, op: 'upload', error: 'the files were not accepted: ' + cut(errText(e), 200), found_by: found.foundBy,
               url: page.url(), on_page: await outline(30) };
    }
    await sleep(600);
    let names = [];
    try { names = await found.handle.evaluate((el) => Array.from(el.files || []).map((f) => f.name)); } catch { names = []; }
    const sentences = names.length ? ['the field now holds ' + names.slice(0, 6).join(', ')] : [];
    return finish('upload', before, element, { found_by: found.foundBy, matches: found.matches, files_now_attached: names,
      all_files_attached: names.length === paths.length }, sentences);
  },
  async press_key(cmd) {
    const moved = await pageMoved('press_key', cmd);
    if (moved) return moved;
    const key = trimmed(cmd.key);
    if (!key) return { ok: false, op: 'press_key', error: 'no key was given' };
    const before = await pageState();
    let element = null;
    let foundBy = 'the focused element';
    try {
      if (trimmed(cmd.target) || trimmed(cmd.selector)) {
        const found = await locate(trimmed(cmd.target), trimmed(cmd.selector), trimmed(cmd.role));
        if (!found) return notFound('press_key', cmd);
        element = await describe(found.handle);
        foundBy = found.foundBy;
        await found.handle.press(key, { timeout: timeoutOf(cmd, DEFAULT_TIMEOUT_MS) });
      } else {
        await page.keyboard.press(key);
      }
    } catch (e) {
      return { ok: false, op: 'press_key', error: 'the key press failed: ' + cut(errText(e), 200), url: page.url() };
    }
    await sleep(500);
    return finish('press_key', before, element, { found_by: foundBy, key });
  },
  async wait_for(cmd) {
    const target = trimmed(cmd.target), selector = trimmed(cmd.selector), text = trimmed(cmd.text);
    if (!target && !selector && !text) return { ok: false, op: 'wait_for', error: 'nothing was named to wait for' };
    const timeout = timeoutOf(cmd, 15000);
    let foundBy = '';
    try {
      if (selector) {
        foundBy = 'the CSS selector ' + selector;
        await page.locator(selector).first().waitFor({ state: 'visible', timeout });
      } else if (text) {
        foundBy = `the visible text "${text}"`;
        await page.getByText(text).first().waitFor({ state: 'visible', timeout });
      } else {
        const found = await locate(target, '', trimmed(cmd.role));
        if (found) {
          foundBy = found.foundBy;
          await found.handle.waitFor({ state: 'visible', timeout });
        } else {
          foundBy = `the visible text "${target}"`;
          await page.getByText(target).first().waitFor({ state: 'visible', timeout });
        }
      }
    } catch (e) {
      const s = await pageState();
      return { ok: false, op: 'wait_for', error: `it did not appear within ${timeout}ms: ${cut(errText(e), 160)}`, url: s.url,
               title: s.title, on_page: await outline(30), note: 'Nothing was clicked or typed. What is listed in on_page is what the page shows right now.' };
    }
    const s = await pageState();
    return { ok: true, op: 'wait_for', appeared: true, found_by: foundBy, url: s.url, title: s.title, page_id: await pageId() };
  },
  async screenshot(cmd) {
    const path = trimmed(cmd.path);
    if (!path) return { ok: false, op: 'screenshot', error: 'no output path was given' };
    try {
      await page.screenshot({ path, fullPage: cmd.full_page === true });
    } catch (e) {
      return { ok: false, op: 'screenshot', error: 'the screenshot failed: ' + cut(errText(e), 200) };
    }
    const s = await pageState();
    let bytes = 0;
    try { bytes = fs.statSync(path).size; } catch { bytes = 0; }
    return { ok: true, op: 'screenshot', path, url: s.url, title: s.title, bytes };
  },
  async status() {
    const s = await pageState();
    return { ok: true, op: 'status', engine, headless, profile_dir: profileDir, url: s.url, title: s.title, page_id: await pageId() };
  },
};

say({ ok: true, ready: true, engine, headless, profile_dir: profileDir, url: page.url(), page_id: await pageId() });

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (!line.trim()) continue;
  let cmd;
  try {
    cmd = JSON.parse(line);
    if (cmd === null || typeof cmd !== 'object' || Array.isArray(cmd)) throw new Error('not an object');
  } catch (e) {
    say({ ok: false, error: 'the command was not valid JSON: ' + cut(errText(e), 120) });
    continue;
  }
  const op = typeof cmd.op === 'string' ? cmd.op.trim() : '';
  if (op === 'close') {
    say({ ok: true, op: 'close', closed: true });
    break;
  }
  if (!Object.prototype.hasOwnProperty.call(OPS, op)) {
    say({ ok: false, error: `unknown browser op ${pyRepr(op)}`, known_ops: KNOWN_OPS });
    continue;
  }
  try {
    say(await OPS[op](cmd));
  } catch (e) {
    say({ ok: false, op, error: 'the browser step raised: ' + cut(errText(e), 200) });
  }
}
try { await context.close(); } catch { /* gone already */ }
process.exit(0);
