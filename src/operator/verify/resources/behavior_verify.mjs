// Behaviour check of one produced page in headless Chromium, through what a user can do with it
// and through the in-page behaviour contract it exposes (window.__sivoState, __sivoActions,
// __sivoSelfTest). A page without the contract is an app whose visible controls are exercised one
// by one (each must change something beyond its own value), or a game played by real input: it
// must start alive, react to keys and pointer more than it changes on its own, stay playable and
// have working controls, and its self-test is run. A page with the contract has its
// state read, its self-test run twice around a reload and its reset called; real keys and clicks
// must change its state, parallel entities must react alike and unrelated values survive; the
// semantics its __sivoContract declares (a CRUD list, a form, an arcade game) are tried in small
// scenarios; it is driven toward an end state (reported, not judged), its controls are swept and
// a declared attack must move enemy health, score or phase.
// Prints one JSON report on its last line and always exits 0.
//
// Usage: node behavior_verify.mjs <page path> <game|app> [--force-crash]
// (--force-crash: the script fails at once, as a script error would.)
import fs from 'node:fs';
import path from 'node:path';
import { blackhole, heldContext, launchBrowser, probeModule, serveFolder } from './probe_common.mjs';
import {
  controlActivationFailure, inputBesideIdle, matchingControl, observedInputLiveness, outcomeDeltaExceedsIdle, pngTools, pressRunKeys, probeDirectionStateDelta, stableFailure, sustainedProbe,
  terminalDomEvidence, terminalStateEvidence, timeAndFrames,
} from './game_liveness.mjs';

const [pageArg, modeArg, crashArg] = process.argv.slice(2);
const isGame = ['game', 'true', '1', 'yes'].includes(String(modeArg ?? '').trim().toLowerCase());
const say = (obj) => { process.stdout.write(JSON.stringify(obj) + '\n'); process.exit(0); };
const errText = (e) => String(e && e.message ? e.message : e);
const cut = (text, n) => String(text ?? '').slice(0, n);
// The wait after the load event before the page is read and played (SIVO_PROBE_BEHAVIOR_SETTLE_MS).
const loadSettleMs = Math.max(0, Number.parseInt(process.env.SIVO_PROBE_BEHAVIOR_SETTLE_MS ?? '2200', 10) || 0);
// The wait after a fresh page's load event before a game without the contract is started on it
// (SIVO_PROBE_BEHAVIOR_FRESH_SETTLE_MS).
const freshSettleMs = Math.max(0, Number.parseInt(process.env.SIVO_PROBE_BEHAVIOR_FRESH_SETTLE_MS ?? '1400', 10) || 0);
// The wait after each visible control was activated before the page is read again
// (SIVO_PROBE_BEHAVIOR_CLICK_MS).
const clickSettleMs = Math.max(0, Number.parseInt(process.env.SIVO_PROBE_BEHAVIOR_CLICK_MS ?? '650', 10) || 0);
// The play windows of a game without the contract in percent of their full length
// (SIVO_PROBE_BEHAVIOR_PLAY_PERCENT, 10-100): the waits while it is started, idled and played on
// its page and in its input and idle runs. The sustained probe's sampling is never shortened: its
// instant game over is measured against the time a person needs to react.
const playPercent = Math.min(100, Math.max(10, Number.parseInt(process.env.SIVO_PROBE_BEHAVIOR_PLAY_PERCENT ?? '100', 10) || 100));
const play = (ms) => Math.max(1, Math.round((ms * playPercent) / 100));

let chromium;
let PNG;
try {
  ({ chromium } = probeModule('playwright-core'));
  ({ PNG } = probeModule('pngjs'));
} catch {
  say({ ok: false, detail: 'behavior verifier unavailable: playwright import failed', infra_error: true });
}

// The surface difference of the game path: both images at 160 x 100, the share of pixels whose
// summed channel difference exceeds 24.
const fracDiffOf = (a, b) => pngTools(PNG).fracDiff(a, b);

function compact(value, limit) {
  let s = typeof value === 'string' ? value : (() => { try { return JSON.stringify(value); } catch { return String(value); } })();
  s = String(s).replace(/\s+/g, ' ').trim();
  return s.length > limit ? s.slice(0, limit - 3) + '...' : s;
}
function failure(code, probe, observed, expected, hint) {
  return `${code}: severity=hard; confidence=high; probe=${compact(probe, 420)}; observed=${compact(observed, 620)}; ` +
    `expected=${compact(expected, 320)}; repair_hint=${compact(hint, 260)}`;
}
function digest(text) {
  let h = 0xcbf29ce484222325n;
  for (const ch of String(text)) h = ((h ^ BigInt(ch.codePointAt(0))) * 0x100000001b3n) & 0xffffffffffffffffn;
  return h.toString(16).padStart(16, '0').slice(0, 12);
}

const CONTROLS = "button, a[href], [onclick], input, select, textarea, summary, [role='button'], [role='link'], [tabindex]";
const SKIP_WORDS = ['logout', 'destroy', 'checkout', 'purchase', 'reset', 'clear', 'stop', 'pause', 'speed'];
const VALUE_FOR = { number: '12.34', date: '2026-06-19', time: '12:34', month: '2026-06', week: '2026-W25' };
const TEST_EMAIL = 'verifier@example.com';
const QUIET_CODES = ['visible_control_no_effect', 'control_unclickable', 'visible_control_missing'];

const readState = (page) => page.evaluate(() => {
  if (typeof window.__sivoState !== 'function') return null;
  try { return JSON.parse(JSON.stringify(window.__sivoState())); } catch (e) { return { __sivoContractError: String(e && e.message ? e.message : e) }; }
}).catch((e) => ({ __sivoContractError: errText(e) }));

// The page's visible text, place and controls; `skip` leaves out the value of one control. Runs
// in the page.
function signatureInPage({ selector, skip }) {
  const controls = Array.from(document.querySelectorAll(selector)).slice(0, 24).map((n, i) => [
    n.tagName, String(n.innerText || '').slice(0, 60), i === skip ? '' : String(n.value ?? ''), Boolean(n.checked),
    n.getAttribute('aria-expanded'), String(n.className || ''), Boolean(n.hidden)]);
  return JSON.stringify([document.body ? String(document.body.innerText).slice(0, 6000) : '', location.hash,
    Math.round(window.scrollY), controls]);
}
const domSignature = (page, skip) => page.evaluate(signatureInPage, { selector: CONTROLS, skip }).catch(() => 'unreadable');

// Watches the page from a control's activation on: from its first pointer, click, input or change
// event, every change of the page's elements, and its live state (`window.__sivoState`, read every
// few milliseconds, as a game's state moves without touching the elements), is read against the
// signature `before` and the state `beforeState`, in the page itself. An effect that has played out
// again by the time a read from here arrives (a round trip slowed by a busy machine) is still seen.
// Runs in the page; `signature` is signatureInPage.
function armChangeWatchInPage({ selector, skip, before, beforeState }, signature) {
  const key = Symbol.for('sivo.verifier.changeWatch');
  if (window[key]) window[key].stop();
  const kinds = ['pointerdown', 'mousedown', 'click', 'input', 'change'];
  const watch = { changed: false, observer: null, timer: null };
  const stateNow = () => {
    if (typeof window.__sivoState !== 'function') return 'null';
    try { return JSON.stringify(window.__sivoState()); } catch (e) { return beforeState; }
  };
  const check = () => {
    if (watch.changed) return;
    if (signature({ selector, skip }) !== before || stateNow() !== beforeState) {
      watch.changed = true;
      watch.stop();
    }
  };
  const begin = () => {
    for (const kind of kinds) window.removeEventListener(kind, begin, true);
    if (watch.observer || watch.changed) return;
    watch.observer = new MutationObserver(check);
    watch.observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
    watch.timer = setInterval(check, 5);
    setTimeout(check, 0);
  };
  watch.stop = () => {
    for (const kind of kinds) window.removeEventListener(kind, begin, true);
    if (watch.observer) watch.observer.disconnect();
    if (watch.timer) clearInterval(watch.timer);
  };
  for (const kind of kinds) window.addEventListener(kind, begin, true);
  window[key] = watch;
}
// A string to evaluate, so the watcher's reading function goes with it.
const armChangeWatch = (page, skip, before, beforeState) =>
  page.evaluate(`(${armChangeWatchInPage})(${JSON.stringify({ selector: CONTROLS, skip, before, beforeState })}, ${signatureInPage})`)
    .catch(() => {});
// Whether the armed watch saw the page change, and the watch ended.
const changeWatched = (page) => page.evaluate(() => {
  const key = Symbol.for('sivo.verifier.changeWatch');
  const watch = window[key];
  if (!watch) return false;
  watch.stop();
  delete window[key];
  return watch.changed;
}).catch(() => false);

let hole, served, browser;
const effects = { console: 0, dialogs: 0, requests: 0, pageErrors: 0 };
const errorTexts = [];

async function selfTestGate(page, url) {
  const call = () => page.evaluate(async () => {
    try {
      const r = await window.__sivoSelfTest();
      return r === undefined || r === null ? { __missing: true } : JSON.parse(JSON.stringify(r));
    } catch (e) { return { __threw: String(e && e.message ? e.message : e) }; }
  }).catch((e) => ({ __threw: errText(e) }));
  const fails = (r) => !r || typeof r !== 'object' || Array.isArray(r) || r.__threw !== undefined || r.__missing ||
    !(r.ok === true || r.pass === true) || (r.failures !== undefined && (!Array.isArray(r.failures) || r.failures.length > 0));
  const first = await call();
  if (fails(first)) {
    return [failure('self_test_failed', 'called window.__sivoSelfTest()', first,
      '__sivoSelfTest returns ok/pass=true with empty failures for the artifact\'s declared behavior',
      'fix the behavior or the self-test assertion named in the returned detail/failures')];
  }
  await page.goto(url, { timeout: 20000, waitUntil: 'load' });
  await page.waitForTimeout(900);
  const second = await call();
  if (fails(second)) {
    return [failure('self_test_not_idempotent', 'called window.__sivoSelfTest() again after a reload', second,
      '__sivoSelfTest is deterministic and idempotent - it passes every time it is called',
      'make __sivoSelfTest self-contained: set up its own fixed test inputs and restore the live state it changes')];
  }
  return [];
}

// What a control is known by: its tag and the first of its text, value, aria-label, title, href,
// id, name or tag, cut to 90 characters; with what the sweep decides by.
async function describeControl(el) {
  const info = await el.evaluate((n) => ({
    tag: n.tagName.toLowerCase(), type: String(n.getAttribute('type') || '').toLowerCase(), href: n.getAttribute('href'),
    role: String(n.getAttribute('role') || '').toLowerCase(), onclick: n.hasAttribute('onclick'), tabindex: n.getAttribute('tabindex'),
    text: String(n.innerText || n.value || n.getAttribute('aria-label') || n.getAttribute('title') || n.getAttribute('href') ||
      n.id || n.getAttribute('name') || n.tagName).trim(),
    id: n.id || '', cls: String(n.className || ''), aria: n.getAttribute('aria-label') || '', title: n.getAttribute('title') || '',
    options: n.tagName === 'SELECT' ? Array.from(n.options).map((o) => o.value) : [] }));
  return { ...info, descriptor: cut(`${info.tag} ${info.text}`, 90) };
}

// A game's seed button (a random board, a shuffle), clicked before its controls are swept: the
// first visible and enabled one.
const SEED = /random|shuffle|seed|glider/i;
async function clickSeed(page) {
  const buttons = page.getByRole('button', { name: SEED });
  const n = Math.min(await buttons.count().catch(() => 0), 8);
  for (let i = 0; i < n; i += 1) {
    const b = buttons.nth(i);
    try {
      if (!(await b.isVisible({ timeout: 500 })) || !(await b.isEnabled({ timeout: 500 }))) continue;
      await b.click({ timeout: 1500 });
      await pause(page, 300);
      return;
    } catch { /* next */ }
  }
}

// A game's directional control (an arrow glyph or a direction word) steers what the page draws,
// which the page's text need not show: it is also clicked on a fresh started page and compared
// with a fresh page left alone as long; a different state or surface is its effect.
const DIRECTION = /[←→↑↓⬅➡⬆⬇]|\b(up|down|left|right|north|south|east|west|arrowup|arrowdown|arrowleft|arrowright)\b/i;
async function directionalEffect(fresh, descriptor, index) {
  const run = async (click) => {
    let page = null;
    try {
      page = await freshStarted(fresh.context, fresh.url);
      if (click) await (await matchingControl(page, CONTROLS, describeControl, descriptor, index)).click({ timeout: 1600 });
      await pause(page, play(900));
      return { shot: await surfaceShot(page), state: JSON.stringify(await livenessState(page)) };
    } finally {
      if (page) await page.close().catch(() => {});
    }
  };
  try {
    const [pressed, idle] = await Promise.all([run(true), run(false)]);
    return pressed.state !== idle.state || outcomeDeltaExceedsIdle(fracDiffOf(pressed.shot, idle.shot), null);
  } catch {
    return false;
  }
}

// Exercises the first 24 visible controls; app mode fills value inputs and needs each filled input
// to change something beyond its own value; game mode first clicks a seed button and tries its
// directional controls on fresh pages as well (`fresh`: the context and address to open them).
async function sweepControls(page, gameMode, fresh = null) {
  const result = { found: 0, successful: 0, problems: [], domChanged: false, quietEffects: true };
  if (gameMode) await clickSeed(page);
  const startSig = await domSignature(page, -1);
  const startEffects = [effects.dialogs, effects.requests];
  const all = page.locator(CONTROLS);
  let count = 0;
  try { count = Math.min(await all.count(), 24); } catch { count = 0; }
  const worked = new Set();
  const quiet = [];
  for (let i = 0; i < count && result.problems.length + quiet.length < 6; i += 1) {
    const el = all.nth(i);
    let info;
    try {
      if (!(await el.isVisible({ timeout: 300 })) || !(await el.isEnabled({ timeout: 300 }))) continue;
      info = await describeControl(el);
    } catch { continue; }
    const descriptor = info.descriptor;
    const lower = descriptor.toLowerCase();
    const href = info.href === null ? null : info.href.trim();
    if (info.tag === 'a' && !(href && (href.startsWith('#') || href.toLowerCase().startsWith('javascript:')))) continue;
    if ((lower.includes('delete') && lower.includes('account')) || (lower.includes('sign') && lower.includes('out'))) continue;
    if (SKIP_WORDS.some((w) => lower.includes(w))) continue;
    const plainTag = ['button', 'a', 'input', 'select', 'textarea', 'summary'].includes(info.tag);
    if (!plainTag && info.tabindex !== null && !info.onclick && !['button', 'link', 'tab', 'switch', 'checkbox'].includes(info.role)) continue;
    if (info.tag === 'input' && info.type === 'file') continue;
    const valueInput = (info.tag === 'input' && !['button', 'submit', 'reset', 'checkbox', 'radio', 'image', 'range', 'color'].includes(info.type)) ||
      info.tag === 'textarea' || info.tag === 'select';
    if (gameMode && valueInput) continue;
    result.found += 1;
    if (info.tag === 'a' && href && href.startsWith('#')) {
      const home = ['#', '#home', '#top'].includes(href.toLowerCase());
      await page.evaluate((down) => {
        if (down) window.scrollTo(0, Math.min(900, Math.max(0, document.body.scrollHeight - window.innerHeight)));
        else window.scrollTo(0, 0);
        history.replaceState(null, '', location.pathname);
      }, home).catch(() => {});
    }
    const skip = valueInput ? i : -1;
    const before = { state: JSON.stringify(await readState(page)), dom: await domSignature(page, skip), fx: JSON.stringify([page.url(), effects]) };
    await armChangeWatch(page, skip, before.dom, before.state);
    try {
      if (info.tag === 'select') {
        if (info.options.length > 1) await el.selectOption(info.options[1], { timeout: 1400 });
      } else if (info.tag === 'textarea') await el.fill('Hello from Sivo verifier', { timeout: 1400 });
      else if (valueInput) await el.fill(VALUE_FOR[info.type] ?? TEST_EMAIL, { timeout: 1400 });
      else await el.click({ timeout: 1800 });
      if (valueInput) {
        await el.evaluate((n) => {
          n.dispatchEvent(new Event('input', { bubbles: true }));
          n.dispatchEvent(new Event('change', { bubbles: true }));
        });
      }
    } catch (e) {
      result.problems.push(controlActivationFailure(e, `activated visible control ${descriptor}`));
      continue;
    }
    // Read right after the activation as well as after the wait, and ask the page's own watch: a
    // page that keeps moving may have played the effect out again by then (a game's Start clicked
    // as long after its last start as the wait lasts leaves the same state behind).
    const atOnce = { state: JSON.stringify(await readState(page)), dom: await domSignature(page, skip) };
    await page.waitForTimeout(clickSettleMs);
    const after = { state: JSON.stringify(await readState(page)), dom: await domSignature(page, skip), fx: JSON.stringify([page.url(), effects]) };
    const watched = await changeWatched(page);
    const directional = () => gameMode && fresh &&
      DIRECTION.test(`${descriptor} ${info.id} ${info.cls} ${info.aria} ${info.title}`) && directionalEffect(fresh, descriptor, i);
    if (before.state !== after.state || before.dom !== after.dom || before.fx !== after.fx ||
        before.state !== atOnce.state || before.dom !== atOnce.dom || watched || (await directional())) {
      result.successful += 1;
      worked.add(descriptor);
    } else {
      quiet.push({ descriptor, valueInput, line: failure('visible_control_no_effect', `activated visible control ${descriptor} and waited 650ms`,
        { state: `${digest(before.state)}->${digest(after.state)}`, dom: `${digest(before.dom)}->${digest(after.dom)}`,
          effects: `${digest(before.fx)}->${digest(after.fx)}` },
        'control activation changes live state, visible DOM text/state/hash/scroll, or causes a dialog/request',
        'wire this visible control to the live state or DOM effect it is meant to trigger') });
    }
  }
  for (const q of quiet) {
    if (gameMode && result.successful > 0) continue;
    if (worked.has(q.descriptor)) continue;
    if (q.valueInput && result.successful > 0) continue;
    result.problems.push(q.line);
  }
  result.domChanged = startSig !== (await domSignature(page, -1));
  result.quietEffects = startEffects[0] === effects.dialogs && startEffects[1] === effects.requests;
  return result;
}

function runtimeProblem(inPage) {
  const texts = [...new Set([...errorTexts, ...inPage.slice(0, 5).map(String)])].slice(0, 3);
  if (texts.length === 0 && effects.pageErrors === 0) return null;
  return failure('runtime_js_error', 'loaded the page and exercised it', texts.length ? texts.join(' | ') : `${effects.pageErrors} page error(s)`,
    'the page runs without uncaught JavaScript errors', 'fix the JavaScript error named in observed');
}

// A game without the contract, played by real input: the playable state is entered (start/play
// buttons, the canvas, Enter and Space), then the page must show a surface to play on (a canvas of
// at least 64 x 64, or a board of cells) and a way to play it (input listeners or input text);
// a page that has them is played on.
async function realInteractionGameCheck(page, inPageErrors, context, url) {
  await enterPlay(page);
  const evidence = await page.evaluate(() => {
    const c = document.querySelector('canvas');
    let canvas = null;
    if (c) {
      const r = c.getBoundingClientRect();
      canvas = { width: r.width || Number(c.getAttribute('width')) || 0, height: r.height || Number(c.getAttribute('height')) || 0 };
    }
    const scripts = [...document.scripts].map((s) => s.textContent || '').join('\n').toLowerCase();
    const markup = document.body ? document.body.innerHTML.toLowerCase() : '';
    const body = document.body ? document.body.innerText.toLowerCase() : '';
    const inputWords = ['keydown', 'keyup', 'wasd', 'arrowup', 'mousemove', 'pointerlock', 'mousedown', 'contextmenu', 'click', 'onclick'];
    const cells = document.querySelectorAll('[data-row], [data-col], [data-cell], [data-index], [role=gridcell], .cell, .tile, .square, .grid-cell, .board-cell, td.cell').length;
    const board = [...document.querySelectorAll('.board, .grid, #board, #grid, .game-board, .minefield, [role=grid]')].some((b) => b.children.length >= 9);
    const buttons = document.querySelectorAll('button').length;
    return {
      canvas,
      webgl: scripts.includes('webgl'),
      three: scripts.includes('three'),
      input: inputWords.some((w) => scripts.includes(w) || markup.includes('on' + w)),
      canvasWords: ['getcontext', 'requestanimationframe'].some((w) => scripts.includes(w)),
      gameText: ['wasd', 'hotbar', 'click', 'mouse', 'blocks'].some((w) => body.includes(w)),
      domSurface: cells >= 9 || board || buttons >= 9,
      cells,
      buttons,
    };
  }).catch(() => null);
  const problems = [];
  const runtime = runtimeProblem(await inPageErrors());
  if (runtime) {
    problems.push(runtime);
  } else if (!evidence) {
    problems.push(failure('runtime_js_error', 'read the page after entering play', 'evaluate_failed',
      'the page stays responsive to the verifier', 'fix what hangs or throws while the game starts'));
  } else if (!evidence.canvas && !evidence.domSurface) {
    problems.push(failure('no_play_surface', 'looked for a canvas or a board of cells', 'neither',
      'a playable game exposes a visible surface - a <canvas> OR a board/grid of interactive cells',
      'create and size the canvas, or render the clickable board/grid of cells, before the verifier starts interaction'));
  } else if (evidence.canvas && !evidence.domSurface && (evidence.canvas.width < 64 || evidence.canvas.height < 64)) {
    problems.push(failure('canvas_too_small', 'measured the first canvas', `${evidence.canvas.width}x${evidence.canvas.height}`,
      'canvas width and height are at least 64 CSS pixels',
      'set explicit canvas width/height and visible CSS dimensions for the game surface'));
  }
  if (evidence && !evidence.input && !evidence.gameText && !evidence.domSurface) {
    problems.push(failure('input_source_missing', 'looked for input listeners and input text', 'none',
      'a playable game declares or implements at least one real input path',
      'add visible input affordance text or real keyboard/mouse event listeners for play'));
  }
  if (problems.length) return { problems, warnings: [], evidence };
  return playWithoutContract(page, inPageErrors, context, url, evidence);
}

// ---- The game path without a contract, played on: does it start alive, does real input change
// it more than idling does, does it stay playable, do its controls work. ----

// The share of differing bytes of two encoded images (1 when only one exists, none when neither).
function byteShare(a, b) {
  if (!a && !b) return null;
  if (!a || !b) return 1;
  const n = Math.max(a.length, b.length);
  let d = Math.abs(a.length - b.length);
  for (let i = 0; i < Math.min(a.length, b.length); i += 1) if (a[i] !== b[i]) d += 1;
  return n ? d / n : 0;
}
const canvasShot = async (page) => {
  const c = page.locator('canvas').first();
  try { return (await c.count()) ? await c.screenshot({ timeout: 3000 }) : null; } catch { return null; }
};
const surfaceShot = async (page) => {
  const shot = await canvasShot(page);
  if (shot) return shot;
  const board = page.locator('[data-sivo-board], [data-board]').first();
  try { return (await board.count()) ? await board.screenshot({ timeout: 3000 }) : null; } catch { return null; }
};
const pageShot = (page) => page.screenshot({ timeout: 5000 }).catch(() => null);
const bodyDigits = async (page) => (String(await page.evaluate(() => (document.body ? document.body.innerText : ''))
  .catch(() => '')).match(/\d+/g) ?? []).join(',');
const hudSignature = (page) => page.evaluate(() => {
  const parts = [];
  for (const el of document.querySelectorAll('[id], [class]')) {
    const key = `${el.id} ${typeof el.className === 'string' ? el.className : ''}`.toLowerCase();
    if (['score', 'state', 'status', 'hud', 'life', 'health'].some((w) => key.includes(w))) parts.push(el.innerText || el.textContent || '');
  }
  return parts.join(' | ');
}).catch(() => '');
const livenessState = (page) => page.evaluate(() => {
  if (typeof window.__sivoState !== 'function') return null;
  try { return JSON.parse(JSON.stringify(window.__sivoState())); } catch (e) { return { __err: String(e) }; }
}).catch(() => undefined);
async function enterPlay(page) {
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('button, [role=button], .btn, [id*=start i], [id*=play i], [class*=start i], [class*=play i]')) {
      const label = String(el.innerText || el.textContent || '').trim();
      if (/(start|play|begin|new game|restart)/i.test(label + ' ' + (el.id || '')) || /^go$/i.test(label)) {
        try { el.click(); } catch (_) { /* left */ }
      }
    }
  }).catch(() => {});
  const box = await page.locator('canvas').first().boundingBox({ timeout: 500 }).catch(() => null);
  if (box) {
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2).catch(() => {});
    await pause(page, play(600));
  }
  for (const key of ['Enter', 'Space']) {
    await page.keyboard.down(key).catch(() => {});
    await pause(page, play(40));
    await page.keyboard.up(key).catch(() => {});
  }
  await pause(page, play(280));
}
async function centre(page) {
  const box = await page.locator('canvas').first().boundingBox({ timeout: 500 }).catch(() => null);
  return box ? { x: box.x + box.width / 2, y: box.y + box.height / 2 } : { x: 550, y: 350 };
}
const syntheticInput = (page) => page.evaluate(() => {
  for (const key of ['w', 'd', 'ArrowUp', ' ']) {
    const init = { key, code: key === ' ' ? 'Space' : key.length === 1 ? 'Key' + key.toUpperCase() : key, bubbles: true };
    for (const t of [window, document, document.body]) {
      t.dispatchEvent(new KeyboardEvent('keydown', init));
      t.dispatchEvent(new KeyboardEvent('keyup', init));
    }
  }
  const c = document.querySelector('canvas') || document.body;
  const r = c.getBoundingClientRect();
  const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true };
  for (const type of ['mousedown', 'mousemove', 'mouseup', 'click']) c.dispatchEvent(new MouseEvent(type, at));
}).catch(() => {});
// A fresh page of the game, loaded, given its settle and two of its own animation frames (within
// the settle again, for a page starved of frames), then started.
async function freshStarted(context, url) {
  const page = await context.newPage();
  await page.goto(url, { timeout: 20000, waitUntil: 'load' });
  await timeAndFrames(page, freshSettleMs, 2, freshSettleMs);
  await enterPlay(page);
  const c = await centre(page);
  await page.mouse.click(c.x, c.y).catch(() => {});
  await page.evaluate(() => { window.focus(); if (document.body) document.body.focus(); }).catch(() => {});
  return page;
}
// The input run and the idle run on fresh pages, as the gameplay verifier plays them, with
// synthetic key and mouse events at the input run's end. The two run side by side, each on a page
// of its own: the idle page is left alone from its start for as long as the input run took, so
// both are as old at their last shots as when they ran one after the other. Every wait also gives
// the page some of its own animation frames (within the fresh settle), so the input lands on
// frames the game draws and each last shot shows a frame drawn after the input.
async function inputAndIdleRuns(context, url, fracDiff) {
  const wait = async (page, ms, frames) => { await timeAndFrames(page, play(ms), frames, freshSettleMs); return play(ms); };
  const run = async (withInput, played, untilInputEnd) => {
    let page = null;
    try {
      page = await freshStarted(context, url);
      const before = await livenessState(page);
      const t0 = Date.now();
      let waited = 0;
      if (withInput) {
        waited += await pressRunKeys(page, (ms, frames) => wait(page, ms, frames));
        const c = await centre(page);
        await page.mouse.click(c.x, c.y); waited += await wait(page, 180, 2);
        await syntheticInput(page);
        const spent = Date.now() - t0;
        if (spent < play(1880)) await pause(page, play(1880) - spent);
        played(Math.max(waited, Date.now() - t0));
      } else {
        await untilInputEnd(page, t0);
      }
      const duration = Math.max(waited, Date.now() - t0);
      await wait(page, 0, 2);
      const prefinal = await surfaceShot(page);
      await wait(page, 180, 2);
      const final = await surfaceShot(page);
      const after = await livenessState(page);
      return { duration, prefinal, final, before, after };
    } finally {
      if (page) await page.close().catch(() => {});
    }
  };
  const [input, idle] = await inputBesideIdle((played) => run(true, played, null),
    (untilInputEnd) => run(false, null, untilInputEnd), play(1880));
  // The idle run's own drift over its last 180 ms.
  const noise = fracDiff(idle.prefinal, idle.final);
  const inputStateChanged = input.before !== null && input.before !== undefined && input.after !== undefined &&
    JSON.stringify(input.before) !== JSON.stringify(input.after);
  return { duration: input.duration, outcome: fracDiff(input.final, idle.final), noise, inputStateChanged };
}

async function playWithoutContract(page, inPageErrors, context, url, evidence) {
  const problems = [];
  const warnings = [];
  const measures = {};
  // Started: a start button once, the surface's centre, then the state.
  await page.getByRole('button', { name: /start|play|begin|go|new game/i }).first()
    .click({ timeout: 1000 }).catch(() => {});
  await waitFrames(page, 4);
  await pause(page, play(220));
  const c = await centre(page);
  await page.mouse.click(c.x, c.y).catch(() => {});
  await waitFrames(page, 4);
  await pause(page, play(180));
  const bootState = await livenessState(page);
  const bootTerminal = terminalStateEvidence(bootState);
  if (bootTerminal.terminal) {
    problems.push(failure('game_boots_terminal', 'entered the playable state and read the state', bootTerminal,
      'the game starts in a live, non-terminal playable state (loop running, game-over NOT set before play begins)',
      'initialize the game with gameOver/terminal=false and the update/draw loop already running on load; set terminal state only after real play'));
    return { problems, warnings, evidence: { ...evidence, boot_terminal: bootTerminal } };
  }
  const bootDom = await terminalDomEvidence(page);
  // Idle against played: page and surface, 8 frames and 260 ms apart, then real input.
  const digitsBefore = await bodyDigits(page);
  const hudBefore = await hudSignature(page);
  const idleA = { page: await pageShot(page), surface: await canvasShot(page) };
  await waitFrames(page, 8);
  await pause(page, play(260));
  const idleB = { page: await pageShot(page), surface: await canvasShot(page) };
  measures.idle_page_d = byteShare(idleA.page, idleB.page);
  measures.idle_canvas_d = byteShare(idleA.surface, idleB.surface);
  try {
    for (const key of ['w', 'd', 'ArrowUp']) await page.keyboard.down(key);
    await page.mouse.move(c.x - 90, c.y);
    await page.mouse.move(c.x + 140, c.y - 40, { steps: 8 });
    await pause(page, play(520));
    for (const key of ['w', 'd', 'ArrowUp']) await page.keyboard.up(key);
    await page.mouse.click(c.x, c.y);
    await pause(page, play(180));
    await page.mouse.click(c.x + 25, c.y, { button: 'right' });
    await waitFrames(page, 10);
    await pause(page, play(420));
  } catch (e) {
    problems.push(failure('input_probe_failed', 'held w/d/ArrowUp, moved and clicked the mouse', cut(errText(e), 180),
      'the scripted browser input probe runs without throwing', 'make the page stable under normal keyboard and pointer events'));
  }
  const played = { page: await pageShot(page), surface: await canvasShot(page) };
  measures.played_page_d = byteShare(idleB.page, played.page);
  measures.played_canvas_d = byteShare(idleB.surface, played.surface);
  const idleMax = Math.max(measures.idle_page_d ?? 0, measures.idle_canvas_d ?? 0);
  const playedMax = () => Math.max(measures.played_page_d ?? 0, measures.played_canvas_d ?? 0);
  const changedUnderInput = () => playedMax() > Math.max(0.0005, 1.75 * idleMax);
  if (!changedUnderInput()) {
    await syntheticInput(page);
    await waitFrames(page, 6);
    await pause(page, play(220));
    const again = { page: await pageShot(page), surface: await canvasShot(page) };
    measures.played_page_d = Math.max(measures.played_page_d ?? 0, byteShare(played.page, again.page) ?? 0);
    measures.played_canvas_d = Math.max(measures.played_canvas_d ?? 0, byteShare(played.surface, again.surface) ?? 0);
  }
  const runtime = runtimeProblem(await inPageErrors());
  if (runtime) problems.push(runtime);
  // Liveness: the state, the body's digits, the HUD, the input run against the idle run, and the
  // direction fields of the state.
  const stateAfter = await livenessState(page);
  const stateChanged = bootState !== null && bootState !== undefined && stateAfter !== undefined &&
    JSON.stringify(bootState) !== JSON.stringify(stateAfter);
  const digitsAfter = await bodyDigits(page);
  const numbersChanged = digitsAfter !== digitsBefore && digitsAfter !== '';
  const hudChanged = hudBefore !== (await hudSignature(page));
  const runs = await inputAndIdleRuns(context, url, fracDiffOf);
  measures.input_outcome_d = runs.outcome;
  const diverged = outcomeDeltaExceedsIdle(runs.outcome, runs.noise);
  let directionChanged = false;
  let live = observedInputLiveness(diverged, stateChanged || numbersChanged || hudChanged, runs.inputStateChanged);
  if (!live) {
    const delta = await probeDirectionStateDelta(() => context.newPage(), async (p) => {
      await p.goto(url, { timeout: 20000, waitUntil: 'load' });
      await pause(p, freshSettleMs);
      await enterPlay(p);
    }, livenessState);
    directionChanged = delta.changed;
    live = directionChanged;
  }
  Object.assign(measures, { state_changed: stateChanged, numbers_changed: numbersChanged, hud_changed: hudChanged,
    input_outcome_diverged: diverged, input_state_changed: runs.inputStateChanged, direction_changed: directionChanged,
    observed_interaction: live });
  // Playable over time: a terminal text at boot without liveness, an instant game over, a
  // game that freezes; without liveness a blank surface (one that changed neither idle nor under
  // input) or unverified input.
  if (bootDom.terminal && !live) {
    problems.push(failure('game_boots_terminal', 'entered the playable state and read the page text', bootDom,
      'the game starts in a live, non-terminal playable state (loop running, game-over NOT set before play begins)',
      'initialize the game with gameOver/terminal=false and the update/draw loop already running on load; set terminal state only after real play'));
  }
  // The sustained probe watches a freshly started game, as the gameplay verifier does: on this page
  // the probe's own keys and clicks may already have ended it, which is no game over at start.
  let sustained;
  {
    let fresh;
    try {
      fresh = await freshStarted(context, url);
      sustained = await sustainedProbe(fresh, canvasShot, fracDiffOf, 6, 350);
    } catch (e) {
      sustained = { realtime_candidate: false, instant_terminal: false, motion_then_static: false, error: cut(errText(e), 180) };
    } finally {
      if (fresh) await fresh.close().catch(() => {});
    }
  }
  measures.sustained_probe = sustained;
  if (sustained.instant_terminal) {
    problems.push(stableFailure('instant_terminal', 'watched the started game for six samples 350 ms apart',
      { time_to_terminal_ms: sustained.time_to_terminal_ms, terminal_evidence: sustained.terminal_evidence, pair_diffs: sustained.pair_diffs },
      'a real-time game remains in a non-terminal playable state long enough for a human to react after start',
      'add a fixed tick timer or delta-time throttle, initialize the player away from instant collisions, and only set gameOver/terminal after reachable gameplay'));
  } else if (sustained.motion_then_static) {
    problems.push(stableFailure('game_not_sustained_playable', 'watched the started game for six samples 350 ms apart',
      { time_to_static_ms: sustained.time_to_static_ms, pair_diffs: sustained.pair_diffs },
      'real-time canvas motion continues across the play window instead of collapsing to a static terminal/frozen frame',
      'throttle grid/tick movement with elapsed time or a fixed interval and keep requestAnimationFrame drawing without advancing game state every display frame'));
  }
  if (!live) {
    // A surface still while idle that changed under input painted under the conditions it was
    // given: it is no blank canvas, only one whose response the runs could not confirm.
    if (idleMax <= 0.0008 && !changedUnderInput()) {
      problems.push(stableFailure('canvas_blank', 'measured the page and surface while idle and under input',
        { idle: idleMax, played: playedMax() }, 'canvas is nonblank and paints varied visible game pixels after start',
        'ensure draw() clears and paints visible background, entities, and HUD after the game starts'));
    } else {
      problems.push(stableFailure('input_liveness_unverified', `gave keys and pointer input (input run ${runs.duration} ms)`,
        { input_outcome_d: runs.outcome, state_changed: stateChanged, numbers_changed: numbersChanged, hud_changed: hudChanged },
        'state/HUD changes or input-vs-idle final canvas divergence exceeds idle-noise threshold',
        'wire keyboard/pointer handlers to mutate the live game state consumed by update/draw', 'medium'));
    }
  }
  // The visible controls in game mode; with liveness and nothing else wrong, dead controls are
  // only warnings.
  const sweep = await sweepControls(page, true, { context, url });
  if (live && problems.length === 0 && sweep.problems.every((p) => QUIET_CODES.some((q) => p.startsWith(q + ':')))) {
    warnings.push(...sweep.problems);
  } else {
    problems.push(...sweep.problems);
  }
  return { problems: problems.slice(0, 6), warnings, evidence: { ...evidence, ...measures } };
}

// ---- The contract path's deeper checks: real input, parallel entities, untouched values, the
// declared semantics in small scenarios, the way to an end state and the combat contract. ----

const softLine = (code, probe, observed, expected) =>
  `${code}: severity=soft; confidence=low; probe=${compact(probe, 420)}; observed=${compact(observed, 620)}; ` +
  `expected=${compact(expected, 320)}`;

const pause = (page, ms) => page.waitForTimeout(ms).catch(() => {});
const waitFrames = (page, n) => page.evaluate((k) => new Promise((done) => {
  let left = k;
  const step = () => { left -= 1; if (left <= 0) done(true); else requestAnimationFrame(step); };
  requestAnimationFrame(step);
}), n).catch(() => pause(page, 120));

// Calls an action by name with a list of arguments, awaited; its result cloned through JSON.
const callAction = (page, name, args = []) => page.evaluate(async ({ name, args }) => {
  const fn = window.__sivoActions && window.__sivoActions[name];
  if (typeof fn !== 'function') return { ok: false, detail: 'missing action ' + name };
  try {
    const r = await fn.apply(window.__sivoActions, args);
    let result = null;
    try { result = r === undefined ? null : JSON.parse(JSON.stringify(r)); } catch { result = null; }
    return { ok: true, result };
  } catch (e) { return { ok: false, detail: String(e && e.message ? e.message : e) }; }
}, { name, args }).catch((e) => ({ ok: false, detail: errText(e) }));

const readSemanticContract = (page) => page.evaluate(() => {
  const c = window.__sivoContract;
  if (!c || typeof c !== 'object') return null;
  try { return JSON.parse(JSON.stringify(c)); } catch (e) { return { __sivoContractError: String(e && e.message ? e.message : e) }; }
}).catch(() => null);

// Leaf values by path ("player.health", "snake[0].x").
function leaves(value, prefix = '', out = new Map()) {
  if (value !== null && typeof value === 'object') {
    const entries = Array.isArray(value) ? value.map((v, i) => [`${prefix}[${i}]`, v])
      : Object.keys(value).map((k) => [prefix ? `${prefix}.${k}` : k, value[k]]);
    if (entries.length === 0) out.set(prefix, JSON.stringify(value));
    for (const [p, v] of entries) leaves(v, p, out);
  } else {
    out.set(prefix, value);
  }
  return out;
}
function changedPaths(before, after) {
  const a = leaves(before), b = leaves(after);
  const keys = new Set([...a.keys(), ...b.keys()]);
  return [...keys].filter((k) => JSON.stringify(a.get(k)) !== JSON.stringify(b.get(k))).sort();
}
const lastSegment = (p) => String(p).toLowerCase().split(/[.[\]]+/).filter(Boolean).pop() ?? '';
const segments = (p) => String(p).toLowerCase().split(/[.[\]]+/).filter(Boolean);

function normalizeKey(raw) {
  const k = String(raw).trim();
  const l = k.toLowerCase();
  const named = { space: 'Space', spacebar: 'Space', ' ': 'Space', arrowup: 'ArrowUp', up: 'ArrowUp', arrowdown: 'ArrowDown',
    down: 'ArrowDown', arrowleft: 'ArrowLeft', left: 'ArrowLeft', arrowright: 'ArrowRight', right: 'ArrowRight', enter: 'Enter',
    return: 'Enter', escape: 'Escape', esc: 'Escape', shift: 'Shift', ctrl: 'Control', control: 'Control' };
  if (named[l] !== undefined) return named[l];
  return k.length === 1 ? l : k;
}
const KEY_NAME_WORDS = ['key', 'keys', 'binding', 'bindings'];
const INPUT_PATH_WORDS = ['control', 'controls', 'key', 'keys', 'binding', 'bindings', 'input', 'inputs', 'pointer', 'mouse', 'action', 'actions'];
function declaredKeys(state) {
  const found = [];
  for (const [p, v] of leaves(state ?? {})) {
    if (typeof v !== 'string' || !v.trim()) continue;
    const segs = segments(p).filter((s) => !/^\d+$/.test(s));
    const underKeyName = segs.some((s) => KEY_NAME_WORDS.some((w) => s.includes(w)));
    const underInputPath = segs.some((s) => INPUT_PATH_WORDS.includes(s));
    if (underKeyName || underInputPath) found.push(normalizeKey(v));
  }
  return [...new Set(found)];
}
const GAME_ACTION_WORDS = ['attack', 'shoot', 'fire', 'move', 'jump', 'dash', 'selectsquare', 'makemove', 'playcard', 'choosemove',
  'clickcell', 'advanceturn', 'setpositions'];
const GAME_STATE_WORDS = ['gamestate', 'player', 'enemy', 'opponent', 'health', 'hp', 'score', 'level', 'winner', 'gameover',
  'game over', 'turn', 'board', 'lives', 'velocity', 'position', 'controls', 'keys'];
const TERMINAL_WORDS = ['win', 'lose', 'victory', 'defeat', 'complete', 'done', 'gameover', 'game over', 'finished', 'success'];

// Samples of real input: each reads the state, gives one input, waits and reads it again.
async function realInputSamples(page, state, actionNames) {
  const keys = declaredKeys(state);
  const gameActions = actionNames.filter((n) => GAME_ACTION_WORDS.some((w) => n.toLowerCase().includes(w)));
  const page_facts = await page.evaluate(() => {
    const c = document.querySelector('canvas');
    const r = c ? c.getBoundingClientRect() : null;
    const scripts = [...document.scripts].map((s) => s.textContent || '').join('\n').toLowerCase();
    return { canvas: r ? { x: r.x + r.width / 2, y: r.y + r.height / 2 } : null, w: innerWidth, h: innerHeight,
      scriptInput: /keydown|keyup|keyboard|arrowup|arrowdown|arrowleft|arrowright|wasd/.test(scripts) };
  }).catch(() => ({ canvas: null, w: 1100, h: 700, scriptInput: false }));
  const stateText = JSON.stringify(state ?? {}).toLowerCase();
  const gameContract = gameActions.length > 0 || keys.length > 0 || page_facts.scriptInput ||
    (page_facts.canvas !== null && GAME_STATE_WORDS.some((w) => stateText.includes(w)));
  const declared = keys.length > 0 || gameActions.some((n) => !['reset', 'debug', 'snapshot'].includes(n)) || gameContract;
  if (!declared) return { declared, samples: [] };
  const extra = gameContract ? ['Space', 'Enter', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'w', 'a', 's', 'd', 'e', 'q', 'f'] : [];
  const candidates = [...new Set([...keys.slice(0, 12), ...extra])];
  const centre = page_facts.canvas ?? { x: page_facts.w / 2, y: page_facts.h / 2 };
  await page.mouse.click(centre.x, centre.y).catch(() => {});
  await waitFrames(page, 2);
  const samples = [];
  const sample = async (label, give) => {
    const before = await readState(page);
    try { await give(); } catch (e) { samples.push({ label, error: cut(errText(e), 120) }); return; }
    await waitFrames(page, 4);
    await pause(page, 120);
    const after = await readState(page);
    samples.push({ label, before, after, changed: changedPaths(before, after) });
  };
  for (const k of candidates.slice(0, 14)) await sample('key:' + k, () => page.keyboard.press(k));
  for (const k of candidates.slice(0, 6)) {
    await sample('keydown:' + k, async () => { await page.keyboard.down(k); await pause(page, 180); await page.keyboard.up(k); });
  }
  if (page_facts.canvas || gameContract) {
    await sample('mouse:click-center', () => page.mouse.click(centre.x, centre.y));
    await sample('mouse:move-drag', async () => {
      await page.mouse.move(centre.x - 80, centre.y);
      await page.mouse.down();
      await page.mouse.move(centre.x + 80, centre.y, { steps: 6 });
      await page.mouse.up();
    });
  }
  await sample('mouse:first-visible-control', async () => {
    const first = page.locator("button, a[href^='#'], [onclick], input, select, textarea, summary, [role='button'], [tabindex]");
    const n = Math.min(await first.count(), 24);
    for (let i = 0; i < n; i += 1) {
      const el = first.nth(i);
      if (await el.isVisible({ timeout: 200 }).catch(() => false) && await el.isEnabled({ timeout: 200 }).catch(() => false)) {
        await el.click({ timeout: 1200 });
        return;
      }
    }
  });
  return { declared, samples };
}

// Parallel entities of a state: sibling objects with the same key set (at least two keys).
function parallelGroups(state) {
  const groups = [];
  const visit = (value, prefix) => {
    if (value === null || typeof value !== 'object') return;
    const entries = Array.isArray(value) ? value.map((v, i) => [`${prefix}[${i}]`, v])
      : Object.keys(value).map((k) => [prefix ? `${prefix}.${k}` : k, value[k]]);
    const objects = entries.filter(([, v]) => v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).length >= 2);
    const bySet = new Map();
    for (const [p, v] of objects) {
      const set = Object.keys(v).sort().join(',');
      if (!bySet.has(set)) bySet.set(set, []);
      bySet.get(set).push(p);
    }
    if (Array.isArray(value)) {
      if (objects.length === entries.length && bySet.size === 1 && objects.length >= 2) groups.push(objects.map(([p]) => p));
    } else {
      for (const members of bySet.values()) if (members.length >= 2) groups.push(members);
    }
    for (const [p, v] of entries) visit(v, p);
  };
  visit(state, '');
  return groups;
}
const under = (p, member) => p === member || p.startsWith(member + '.') || p.startsWith(member + '[');

function symmetryFindings(first, samples) {
  const changed = samples.flatMap((s) => s.changed ?? []);
  const out = [];
  for (const members of parallelGroups(first)) {
    const active = members.filter((m) => changed.some((p) => under(p, m)));
    const still = members.filter((m) => !active.includes(m));
    if (active.length && still.length) {
      out.push(failure('contract_action_no_transition', 'compared parallel entities across real input samples',
        { active: changed.filter((p) => active.some((m) => under(p, m))).slice(0, 3), unchanged: still.slice(0, 3) },
        'parallel player/entity state that should react to the same input contract transitions coherently',
        'wire the counterpart entity/state path to the same live transition as the active path'));
    }
    if (out.length >= 2) break;
  }
  return out;
}

function invarianceFindings(samples) {
  const out = [];
  for (const s of samples) {
    if (!s.changed || out.length >= 2) continue;
    const a = leaves(s.before ?? {}), b = leaves(s.after ?? {});
    const reset = s.changed.find((p) => {
      const l = p.toLowerCase();
      const spatial = /position|scroll|camera|transform/.test(l) || /\.(x|y|z)$/.test(l);
      return spatial && typeof a.get(p) === 'number' && a.get(p) !== 0 && b.get(p) === 0;
    });
    const target = s.changed.find((p) => p !== reset &&
      /health|hp|score|phase|status|count|selected|open|active|done|complete/.test(p.toLowerCase()));
    if (reset && target) {
      out.push(failure('contract_action_no_transition', `real input ${s.label}`,
        { reset_to_zero: reset, before: a.get(reset), also_changed: target },
        'state transitions preserve non-target live values instead of resetting them to defaults',
        'update only the intended live fields in the input handler and keep existing position/camera/entity state intact'));
    }
  }
  return out;
}

// The value at a dotted path ("a.b[0].c") of a state.
function valueAt(state, p) {
  let v = state;
  for (const seg of String(p).split(/[.[\]]+/).filter(Boolean)) {
    if (v === null || typeof v !== 'object') return undefined;
    v = v[seg];
  }
  return v;
}
function itemIdentity(item) {
  if (item && typeof item === 'object') {
    for (const k of ['id', 'uuid', 'key', 'title', 'name', 'text', 'description'])
      if (item[k] !== undefined && item[k] !== null) return String(item[k]);
    const sorted = (v) => (v && typeof v === 'object' && !Array.isArray(v)
      ? Object.keys(v).sort().reduce((o, k) => { o[k] = sorted(v[k]); return o; }, {}) : v);
    return JSON.stringify(sorted(item));
  }
  return JSON.stringify(item);
}

const SEMANTIC_TEXTS = {
  'crud.reset.action_runs': ['reset action runs without throwing', 'wire reset to live state or remove the reset claim from __sivoContract'],
  'crud.state.collection_path': ['contract declares a state path whose value is the live item/card/record array', 'set __sivoContract.state.items (or records/cards/tasks) to the live array path'],
  'crud.add.action_declared': ['CRUD/board semantic contracts declare an add action', 'add an add/create action to __sivoActions and map it in __sivoContract.actions'],
  'crud.delete.action_declared': ['contracts that claim delete behavior declare a delete/remove action', 'map the real delete action in __sivoContract.actions.delete or remove the false delete claim'],
  'crud.add.action_runs': ['declared add action runs without throwing', 'make the declared add action accept its contract args and mutate the live collection'],
  'crud.add.count_plus_one': ['declared add action increases the live collection count by exactly 1', 'route the add action through the same live state and render path as the visible add control'],
  'crud.edit.action_runs': ['declared edit action runs without throwing', 'make the declared edit action accept id/item plus update args and mutate live state'],
  'crud.edit.item_changes': ['declared edit action changes the live item/record state', 'route edit through the same live state and render path as the visible edit control'],
  'crud.delete.action_runs': ['declared delete action runs without throwing', 'make the declared delete action accept the contract id/item args and mutate live state'],
  'crud.delete.removes_item': ['declared delete action decreases the live collection count by 1 and the added item is gone', 'route delete through the same live collection mutation and render path as the visible delete control'],
  'form.validate.action_runs': ['declared validate action runs without throwing', 'make validate return an error object/boolean instead of throwing'],
  'form.submit.action_runs': ['declared submit action runs without throwing', 'wire submit to the same validation/confirmation path as the visible form'],
  'form.submit.shows_confirmation': ['valid submit changes state or visible confirmation/thank-you DOM', 'make submit update live submitted/status/thank-you state and visible feedback'],
  'arcade.collect.action_runs': ['declared arcade setup and step actions run without throwing', 'wire the declared setup/step actions to live game state'],
  'arcade.score.increments_after_collect': ['declared collect/step scenario increments score or equivalent progress', 'make food/collectible collision update the live score returned by __sivoState'],
  'arcade.step.action_runs': ['declared step action runs without throwing', 'wire step/tick to the live update loop state'],
  'arcade.step.advances_state': ['declared step action changes live state', 'make step/tick advance the same live state used by the game loop'],
  'semantic.contract.serializable': ['__sivoContract is a serializable object', 'keep __sivoContract data-only: archetype, state paths, action specs, claims, and sample args'],
  'semantic.contract.shape': ['__sivoContract is an object', 'set window.__sivoContract to an object or omit it'],
};
function semanticFinding(name, observed) {
  const [expected, hint] = SEMANTIC_TEXTS[name] ??
    ['declared semantic selfTest returns ok=true', 'fix the named self-test assertion or remove the false claim'];
  return failure('semantic_contract_assertion_failed', `${name}: ran the declared semantic scenario`, observed, expected, hint);
}

const ROLE_FALLBACKS = {
  reset: ['reset', 'clear'], add: ['add', 'addItem', 'addRecord', 'addCard', 'addTask', 'addExpense', 'create'],
  delete: ['delete', 'deleteItem', 'deleteRecord', 'deleteCard', 'deleteTask', 'deleteExpense', 'remove', 'removeItem'],
  edit: ['edit', 'editItem', 'editRecord', 'editCard', 'editTask', 'editExpense', 'update', 'updateItem'],
  submit: ['submit', 'submitForm', 'send', 'save'], validate: ['validate', 'validateForm'],
  setFoodAhead: ['setFoodAhead', 'placeFoodAhead', 'setTargetAhead', 'setCollectibleAhead'],
  step: ['step', 'tick', 'advanceFrame', 'advance', 'move'],
};

// The semantic micro-tests of a page's declared __sivoContract.
async function semanticMicroTests(page, actionNames) {
  const problems = [], warnings = [];
  const contract = await readSemanticContract(page);
  if (contract === null) return { problems, warnings, ran: false };
  if (contract.__sivoContractError !== undefined) return { problems: [semanticFinding('semantic.contract.serializable', contract.__sivoContractError)], warnings, ran: true };
  if (typeof contract !== 'object' || Array.isArray(contract)) return { problems: [semanticFinding('semantic.contract.shape', contract)], warnings, ran: true };
  const spec = contract.actions && typeof contract.actions === 'object' ? contract.actions : {};
  // The action of a role: the contract's mapping (a name, or {name|action|call|fn, args|arg}),
  // else the first fallback name the page exposes.
  const resolve = (role, fallbacks = ROLE_FALLBACKS[role] ?? [role]) => {
    const entry = spec[role];
    if (typeof entry === 'string' && entry.trim()) return { name: entry.split('(')[0].trim(), args: null };
    if (entry && typeof entry === 'object') {
      const name = [entry.name, entry.action, entry.call, entry.fn].find((v) => typeof v === 'string' && v.trim());
      if (name) {
        const args = entry.args !== undefined ? (Array.isArray(entry.args) ? entry.args : [entry.args]) : entry.arg !== undefined ? [entry.arg] : null;
        return { name: name.split('(')[0].trim(), args };
      }
    }
    const name = fallbacks.find((n) => actionNames.includes(n));
    return name ? { name, args: null } : null;
  };
  const ctx = {};
  const fill = (args) => args.map((a) => (typeof a === 'string' && a.startsWith('$') ? valueAt(ctx, a.slice(1)) : a));
  const run = (action, own) => callAction(page, action.name, action.args ? fill(action.args) : own);
  const claims = JSON.stringify(contract.claims ?? []).toLowerCase();
  const kind = `${String(contract.archetype ?? '')} ${String(contract.type ?? '')} ${claims}`.toLowerCase();
  const specNames = Object.keys(spec);
  const has = (names) => names.some((n) => specNames.includes(n) || actionNames.includes(n));
  // Whole words: a "dashboard" is no board.
  const mentions = (words) => words.some((w) => new RegExp(`\\b${w}\\b`).test(kind));
  const wantsCrud = mentions(['crud', 'board', 'kanban', 'delete', 'add', 'edit']) ||
    has(['add', 'delete', 'edit', 'addItem', 'deleteItem', 'move']);
  const wantsForm = mentions(['form', 'submit', 'validate', 'thank']) || has(['submit', 'validate', 'submitForm']);
  const wantsArcade = mentions(['arcade', 'game', 'score', 'food', 'collect', 'step']) ||
    has(['step', 'setFoodAhead', 'advanceFrame']);

  if (wantsCrud) {
    const crud = async () => {
      const reset = resolve('reset');
      if (reset) {
        const r = await run(reset, []);
        if (!r.ok) return semanticFinding('crud.reset.action_runs', r.detail);
        await pause(page, 80);
      }
      let state = await readState(page);
      const declaredPaths = contract.state && typeof contract.state === 'object' ? contract.state : {};
      const roles = ['items', 'records', 'cards', 'tasks', 'rows', 'todos', 'list'];
      let listPath = [...roles, ...Object.keys(declaredPaths).filter((k) => !roles.includes(k))]
        .map((k) => declaredPaths[k]).find((p) => typeof p === 'string' && Array.isArray(valueAt(state, p)));
      if (!listPath) listPath = ['items', 'records', 'cards', 'tasks', 'todos', 'rows'].find((k) => Array.isArray(state?.[k]));
      if (!listPath && state && typeof state === 'object') listPath = Object.keys(state).find((k) => Array.isArray(state[k]));
      if (!listPath) return semanticFinding('crud.state.collection_path', Object.keys(state ?? {}));
      const add = resolve('add'), del = resolve('delete'), edit = resolve('edit');
      if (!add && (del || mentions(['crud', 'board', 'delete', 'add'])))
        return semanticFinding('crud.add.action_declared', actionNames);
      if (!del && /\bdelete\b/.test(claims)) return semanticFinding('crud.delete.action_declared', actionNames);
      if (!add) return null;
      const samples = contract.samples && typeof contract.samples === 'object' ? contract.samples : {};
      const item = [samples.item, samples.record, samples.card, samples.task].find((v) => v !== undefined) ??
        { title: 'Sivo semantic test', name: 'Sivo semantic test', text: 'Sivo semantic test', description: 'Sivo semantic test', category: 'QA', amount: 1, status: 'todo' };
      const beforeList = valueAt(state, listPath);
      const beforeIds = new Set(beforeList.map(itemIdentity));
      const added = await run(add, [item]);
      if (!added.ok) return semanticFinding('crud.add.action_runs', added.detail);
      await pause(page, 120);
      state = await readState(page);
      const afterList = valueAt(state, listPath);
      if (!Array.isArray(afterList) || afterList.length !== beforeList.length + 1)
        return semanticFinding('crud.add.count_plus_one', { path: listPath, before: beforeList.length, after: Array.isArray(afterList) ? afterList.length : afterList });
      const returned = added.result && typeof added.result === 'object' ? itemIdentity(added.result) : added.result;
      const fresh = afterList.find((x) => itemIdentity(x) === returned || (x && x.id !== undefined && x.id === returned)) ??
        afterList.find((x) => !beforeIds.has(itemIdentity(x))) ?? afterList[0];
      ctx.added = fresh;
      ctx.item = fresh;
      ctx.id = fresh && typeof fresh === 'object' && fresh.id !== undefined ? fresh.id : itemIdentity(fresh);
      const idArg = fresh && typeof fresh === 'object' && fresh.id !== undefined ? fresh.id : fresh;
      if (edit) {
        const before = JSON.stringify(state);
        const t = 'Sivo semantic test updated';
        const edited = await run(edit, [idArg, { title: t, name: t, text: t, description: t }]);
        if (!edited.ok) return semanticFinding('crud.edit.action_runs', edited.detail);
        await pause(page, 120);
        state = await readState(page);
        if (JSON.stringify(state) === before) return semanticFinding('crud.edit.item_changes', 'state unchanged after edit');
      }
      if (del) {
        const count = valueAt(state, listPath).length;
        const removed = await run(del, [idArg]);
        if (!removed.ok) return semanticFinding('crud.delete.action_runs', removed.detail);
        await pause(page, 120);
        state = await readState(page);
        const list = valueAt(state, listPath);
        const byId = fresh && typeof fresh === 'object' && fresh.id !== undefined;
        const same = (x) => (byId ? Boolean(x) && x.id === fresh.id : itemIdentity(x) === itemIdentity(fresh));
        const gone = Array.isArray(list) && !list.some(same);
        if (!Array.isArray(list) || list.length !== count - 1 || !gone)
          return semanticFinding('crud.delete.removes_item', { path: listPath, before: count, after: Array.isArray(list) ? list.length : list });
      }
      return null;
    };
    const f = await crud();
    if (f) problems.push(f);
  }
  if (wantsForm) {
    const form = async () => {
      const validate = resolve('validate');
      if (validate) {
        const r = await run(validate, [{}]);
        if (!r.ok) return semanticFinding('form.validate.action_runs', r.detail);
        await pause(page, 80);
      }
      const submit = resolve('submit');
      if (submit) {
        const before = JSON.stringify(await readState(page)) + (await domSignature(page, -1));
        const r = await run(submit, [{ name: 'Sivo Tester', email: 'tester@example.com', message: 'Semantic verification message' }]);
        if (!r.ok) return semanticFinding('form.submit.action_runs', r.detail);
        await pause(page, 180);
        const after = JSON.stringify(await readState(page)) + (await domSignature(page, -1));
        if (before === after) return semanticFinding('form.submit.shows_confirmation', 'no state or DOM change after submit');
      }
      return null;
    };
    const f = await form();
    if (f) problems.push(f);
  }
  if (wantsArcade) {
    const arcade = async () => {
      const reset = resolve('reset', ['reset', 'restart']);
      if (reset) { await run(reset, []); await pause(page, 80); }
      let state = await readState(page);
      const scorePath = typeof contract.state?.score === 'string' ? contract.state.score
        : [...leaves(state ?? {})].find(([p, v]) => typeof v === 'number' && p.toLowerCase().includes('score'))?.[0];
      const food = resolve('setFoodAhead'), step = resolve('step');
      if (food && step && scorePath) {
        const before = valueAt(state, scorePath);
        const a = await run(food, []);
        await pause(page, 60);
        const b = a.ok ? await run(step, []) : a;
        if (!a.ok || !b.ok) return semanticFinding('arcade.collect.action_runs', a.ok ? b.detail : a.detail);
        await pause(page, 120);
        state = await readState(page);
        const after = valueAt(state, scorePath);
        const rose = typeof before === 'number' && typeof after === 'number' ? after > before : JSON.stringify(after) !== JSON.stringify(before);
        if (!rose) return semanticFinding('arcade.score.increments_after_collect', { path: scorePath, before, after });
      } else if (step) {
        const before = JSON.stringify(state);
        const r = await run(step, []);
        if (!r.ok) return semanticFinding('arcade.step.action_runs', r.detail);
        await pause(page, 120);
        if (JSON.stringify(await readState(page)) === before) return semanticFinding('arcade.step.advances_state', 'state unchanged after step');
      }
      return null;
    };
    const f = await arcade();
    if (f) problems.push(f);
  }
  const selfTests = Array.isArray(contract.selfTests) ? contract.selfTests.filter((n) => typeof n === 'string').slice(0, 6) : [];
  for (const name of selfTests) {
    const r = await page.evaluate(async (n) => {
      const fn = (window.__sivoActions && typeof window.__sivoActions[n] === 'function') ? window.__sivoActions[n]
        : typeof window[n] === 'function' ? window[n] : null;
      if (!fn) return { ok: false, detail: 'missing self-test ' + n };
      try { const out = await fn(); return JSON.parse(JSON.stringify(out ?? { ok: false })); } catch (e) { return { ok: false, detail: String(e && e.message ? e.message : e) }; }
    }, name).catch((e) => ({ ok: false, detail: errText(e) }));
    if (!r || r.ok === false) problems.push(semanticFinding('selfTest.' + name, r));
  }
  if (!wantsCrud && !wantsForm && !wantsArcade && problems.length === 0) {
    warnings.push(softLine('semantic_contract_unrecognized_archetype', 'read window.__sivoContract', { archetype: contract.archetype, type: contract.type },
      'known archetype such as crud, board, form, or arcade for deterministic semantic micro-tests'));
  }
  return { problems, warnings, ran: true };
}

const declaresTerminal = (state) => [...leaves(state ?? {})].some(([p, v]) =>
  ['winner', 'outcome', 'result', 'complete', 'completed', 'done', 'finished', 'phase', 'status'].some((w) => segments(p).some((s) => s.includes(w))) ||
  (typeof v === 'string' && ['win', 'lose', 'victory', 'defeat', 'complete', 'done', 'gameover', 'game over', 'finished'].some((w) => v.toLowerCase().includes(w))));

function phaseText(state) {
  let found;
  const visit = (v) => {
    if (found !== undefined || v === null || typeof v !== 'object') return;
    for (const k of Object.keys(v)) {
      if (found !== undefined) return;
      if (['phase', 'mode', 'status', 'result', 'winner', 'outcome'].includes(k.toLowerCase()) && (typeof v[k] !== 'object' || v[k] === null)) { found = String(v[k]); return; }
      visit(v[k]);
    }
  };
  visit(state);
  return found ?? '';
}

// Drives the page toward an end state with clicks and its declared keys; the result is reported,
// never judged.
async function terminalDrive(page, state) {
  if (!declaresTerminal(state)) return null;
  const keys = declaredKeys(state);
  const order = keys.length ? keys : ['Space', 'Enter', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'w', 'a', 's', 'd', 'f', 'e'];
  const startPhase = phaseText(state);
  const size = await page.evaluate(() => ({ w: innerWidth, h: innerHeight })).catch(() => ({ w: 1100, h: 700 }));
  for (let i = 0; i < 24; i += 1) {
    if (i % 5 === 0) await page.mouse.click(size.w / 2, size.h / 2).catch(() => {});
    await page.keyboard.press(order[i % order.length]).catch(() => {});
    await waitFrames(page, 3);
    const now = await readState(page);
    const phase = phaseText(now).toLowerCase();
    const flags = [...leaves(now ?? {})].some(([p, v]) => v === true && ['done', 'complete', 'completed', 'finished'].includes(lastSegment(p)));
    if ((phase !== startPhase.toLowerCase() && TERMINAL_WORDS.some((w) => phase.includes(w))) || flags) return { reached: true, steps: i + 1 };
  }
  return { reached: false, steps: 24 };
}

const numericLeaves = (state) => new Map([...leaves(state ?? {})].filter(([, v]) => typeof v === 'number'));
function healthOf(state) {
  const all = [...numericLeaves(state)].filter(([p]) => /health|hp/.test(p.toLowerCase()));
  return {
    player: all.filter(([p]) => /player|hero/.test(p.toLowerCase())),
    enemy: all.filter(([p]) => /enemy|opponent|boss|foe|monster|target/.test(p.toLowerCase())),
  };
}
const END_WORDS = ['win', 'lose', 'victory', 'defeat', 'gameover', 'game over', 'ko'];

// The declared combat contract: an attack must move enemy health, score or phase; enemies in range
// must hurt the player; repeated attacks must reach an end.
async function combatContract(page, actionNames) {
  const problems = [];
  let state = await readState(page);
  let health = healthOf(state);
  const hasPositions = actionNames.includes('setPositions');
  const place = (enemyX) => callAction(page, 'setPositions', [{ player: { x: 0, y: 0, z: 0 }, enemy: { x: enemyX, y: 0, z: 0 } }]);
  const positionsFailed = (r) => failure('contract_action_failed', 'called window.__sivoActions.setPositions()', r.detail,
    'setPositions action runs without throwing and updates the live entity positions',
    'wire setPositions to the actual player/enemy position state used by update and render');
  if (hasPositions && (health.player.length || health.enemy.length)) {
    const r = await place(0.7);
    if (!r.ok) problems.push(positionsFailed(r));
    else { await pause(page, 120); state = await readState(page); health = healthOf(state); }
  }
  const attack = ['triggerPlayerAttack', 'attack', 'playerAttack', 'swing', 'fire', 'shoot'].find((n) => actionNames.includes(n));
  if (attack) {
    const before = state, beforeHealth = health;
    const r = await callAction(page, attack, []);
    if (!r.ok) {
      problems.push(failure('contract_action_failed', `called window.__sivoActions.${attack}()`, r.detail,
        `${attack} action runs without throwing`, 'make the action call the same live behavior path as the visible user control'));
    } else {
      await pause(page, 260);
      const after = await readState(page);
      const afterHealth = healthOf(after);
      const enemyDropped = beforeHealth.enemy.some(([p, v]) => { const n = afterHealth.enemy.find(([q]) => q === p); return n && n[1] < v; });
      const phaseChanged = phaseText(before) !== phaseText(after);
      const a = numericLeaves(before), b = numericLeaves(after);
      const scoreRose = [...a].some(([p, v]) => /score|combo|hits|kills/.test(p.toLowerCase()) && typeof b.get(p) === 'number' && b.get(p) > v);
      if (beforeHealth.enemy.length && !enemyDropped && !phaseChanged && !scoreRose) {
        problems.push(failure('contract_action_no_transition', `called window.__sivoActions.${attack}()`,
          { enemy_health_before: Object.fromEntries(beforeHealth.enemy), enemy_health_after: Object.fromEntries(afterHealth.enemy) },
          'the action changes enemy health, score, or phase when the artifact declares that action',
          'route this contract action through the live attack/scoring transition instead of a detached or empty stub'));
      } else if (!beforeHealth.enemy.length && !phaseChanged && !scoreRose) {
        problems.push(failure('contract_action_no_transition', `called window.__sivoActions.${attack}()`, { before, after },
          'the action changes live state in a way visible through __sivoState',
          'update __sivoState and the action to share the same live variables used by the visible UI'));
      }
      state = after;
      health = afterHealth;
    }
  }
  if (hasPositions && health.player.length && health.enemy.length) {
    const r = await place(0.45);
    if (!r.ok) problems.push(positionsFailed(r));
    else {
      const before = health.player;
      await pause(page, 1200);
      const now = healthOf(await readState(page)).player;
      const dropped = before.some(([p, v]) => { const n = now.find(([q]) => q === p); return n && n[1] < v; });
      if (!dropped) {
        problems.push(failure('contract_action_no_transition', 'placed the enemy in range and waited 1200ms without input',
          { player_health_before: Object.fromEntries(before), player_health_after: Object.fromEntries(now) },
          'declared autonomous combat contract changes player health or phase when entities are in range',
          'connect the autonomous update/attack loop to the live player health state returned by __sivoState'));
      }
    }
  }
  if (attack) {
    if (actionNames.includes('reset')) {
      await callAction(page, 'reset', []);
      await pause(page, 100);
      if (hasPositions) { await place(0.55); await pause(page, 80); }
    }
    const startPhase = phaseText(await readState(page)).toLowerCase();
    let ended = false;
    for (let i = 0; i < 14 && !ended; i += 1) {
      await callAction(page, attack, []);
      await pause(page, 120);
      const now = await readState(page);
      const phase = phaseText(now).toLowerCase();
      ended = END_WORDS.some((w) => phase.includes(w)) || healthOf(now).enemy.some(([, v]) => v <= 0);
    }
    if (!ended && !END_WORDS.some((w) => startPhase.includes(w))) {
      problems.push(failure('contract_action_no_transition', `called window.__sivoActions.${attack}() up to 14 times`, { phase: startPhase },
        'repeated declared attack actions eventually change terminal phase or reduce enemy health to zero',
        'route repeated attack actions through the live damage/end-state transition used by gameplay'));
    }
  }
  return problems;
}

try {
  const target = path.resolve(String(pageArg ?? ''));
  if (crashArg === '--force-crash') throw new Error('forced verifier crash');
  const root = fs.realpathSync(path.dirname(target));
  hole = await blackhole();
  served = await serveFolder(root);
  try {
    browser = await launchBrowser(chromium, hole.origin);
  } catch (e) {
    served.server.close();
    hole.server.close();
    say({ ok: false, detail: 'behavior verifier unavailable: chromium could not launch: ' + cut(errText(e), 160), infra_error: true });
  }
  const context = await heldContext(browser, served.origin, { viewport: { width: 1100, height: 700 } });
  await context.addInitScript(() => {
    window.__sivoErrors = [];
    // Script errors only: a picture or script element that fails to load also sends an error event
    // down the capture phase, at the element; that is a load failure, not an error of the script.
    window.addEventListener('error', (e) => {
      if (e && e.target && e.target !== window) return;
      window.__sivoErrors.push(String(e && e.message ? e.message : e));
    }, true);
    window.addEventListener('unhandledrejection', (e) => { window.__sivoErrors.push('unhandledrejection: ' + String(e && e.reason)); });
  });
  const page = await context.newPage();
  page.on('console', (m) => {
    const text = m.text();
    if (/failed to load resource/i.test(text)) {
      const url = String((m.location && m.location().url) || '');
      if (!url || url.endsWith('/favicon.ico') || !/\.(js|mjs|css|json|wasm)(\?|#|$)/i.test(url)) return;
    }
    effects.console += 1;
    if (m.type() === 'error' && errorTexts.length < 12) errorTexts.push('console.error: ' + cut(text, 200));
  });
  page.on('pageerror', (e) => { effects.pageErrors += 1; if (errorTexts.length < 12) errorTexts.push('pageerror: ' + cut(errText(e), 200)); });
  page.on('dialog', (d) => { effects.dialogs += 1; d.accept().catch(() => {}); });
  page.on('request', () => { effects.requests += 1; });
  const url = served.origin + '/' + encodeURIComponent(path.basename(target));
  await page.goto(url, { timeout: 20000, waitUntil: 'load' });
  // The settle, and two of the page's own animation frames within the settle again.
  await timeAndFrames(page, loadSettleMs, 2, loadSettleMs);
  await page.mouse.click(550, 350).catch(() => {});
  await page.waitForTimeout(250);
  const hooks = await page.evaluate(() => ({
    hasState: typeof window.__sivoState === 'function',
    hasActions: Boolean(window.__sivoActions) && typeof window.__sivoActions === 'object',
    actionNames: window.__sivoActions && typeof window.__sivoActions === 'object'
      ? Object.keys(window.__sivoActions).filter((k) => typeof window.__sivoActions[k] === 'function') : [],
    hasSelfTest: typeof window.__sivoSelfTest === 'function',
    hasSemanticContract: Boolean(window.__sivoContract) && typeof window.__sivoContract === 'object',
  }));
  const contractMissing = !hooks.hasState || !hooks.hasActions;
  const inPageErrors = () => page.evaluate(() => (window.__sivoErrors || []).slice(0, 5)).catch(() => []);
  const finish = async (problems, warnings, passDetail, extra = {}) => {
    await browser.close().catch(() => {});
    served.server.close();
    hole.server.close();
    // The semantic contract object counts only on the contract path: without the state and actions
    // hooks the page is judged without a contract.
    const base = { warnings, contractMissing, contractPresent: hooks.hasSemanticContract && !contractMissing,
      actions: hooks.actionNames, ...extra };
    if (problems.length) say({ ok: false, detail: problems.slice(0, 6).join(' ; '), ...base });
    say({ ok: true, detail: passDetail, ...base });
  };

  if (contractMissing && isGame) {
    const game = await realInteractionGameCheck(page, inPageErrors, context, url);
    let problems = game.problems.slice(0, 6);
    const warnings = [...game.warnings];
    let passDetail = 'game interaction verified without behavior contract' +
      (warnings.length ? '; dead visible controls: ' + warnings.slice(0, 3).join(' ; ') : '');
    if (hooks.hasSelfTest) {
      const gameDetail = problems.join(' ; ');
      const selfTest = await selfTestGate(page, url);
      if (selfTest.length) {
        problems = [[gameDetail, ...selfTest.slice(0, 4)].filter(Boolean).join(' ; ')];
      } else if (problems.length &&
                 !/runtime_js_error|game_boots_terminal|evaluate_failed|uncaught|console error|pageerror|threw/i.test(gameDetail)) {
        // The page's own self-test passes: an inconclusive generic probe is only a warning.
        warnings.push(gameDetail.slice(0, 200));
        problems = [];
        passDetail = 'game self-test passes; generic interaction probe inconclusive and demoted to a warning';
      }
    }
    await finish(problems, warnings, passDetail, { evidence: game.evidence });
  }

  if (contractMissing) {
    const sweep = await sweepControls(page, false);
    let problems = [];
    const text = String(await page.evaluate(() => (document.body ? document.body.innerText : '')).catch(() => '')).trim();
    if (!text) {
      problems.push(failure('page_visible_text_missing', 'read document.body.innerText', 'empty',
        'the rendered page exposes visible text content for a user to inspect',
        'render meaningful visible copy or labels into the document body before verification completes'));
    }
    const runtime = runtimeProblem(await inPageErrors());
    if (runtime) problems.push(runtime);
    if (sweep.found === 0) {
      problems.push(failure('visible_control_missing', 'looked for visible controls', 'no visible enabled control',
        'at least one visible primary control exists for an interactive artifact',
        'add or reveal the primary button/link/input that drives the requested interaction'));
    }
    problems.push(...sweep.problems);
    if (sweep.found > 0 && sweep.successful === 0 && sweep.problems.length === 0 && !sweep.domChanged &&
        sweep.quietEffects) {
      problems.push(failure('visible_control_no_effect', 'activated every visible control', 'nothing changed',
        'control activation changes live state, visible DOM text/state/hash/scroll, or causes a dialog/request',
        'wire the visible controls to the effects their labels promise'));
    }
    let warnings = [];
    if (hooks.hasSelfTest) {
      const selfTest = await selfTestGate(page, url);
      if (selfTest.length === 0 && problems.every((p) => QUIET_CODES.some((c) => p.startsWith(c + ':')))) {
        warnings = problems.map((p) => p.replace('severity=hard; confidence=high', 'severity=soft; confidence=low'));
        problems = [];
      }
      problems.push(...selfTest);
    }
    await finish(problems, warnings, 'general app interaction verified without game behavior contract');
  }

  const problems = [];
  const state = await readState(page);
  if (state && typeof state === 'object' && state.__sivoContractError !== undefined) {
    problems.push(failure('contract_state_error', 'called window.__sivoState()', state.__sivoContractError,
      '__sivoState returns a serializable live state object without throwing',
      'guard optional DOM/state references and return the current live state object'));
  } else if (!state || typeof state !== 'object' || Array.isArray(state)) {
    problems.push(failure('contract_state_invalid', 'called window.__sivoState()', state,
      '__sivoState returns a serializable object that reflects live UI/game state',
      'return an object literal or live state object instead of null, arrays, primitives, or detached values'));
  }
  if (hooks.hasSelfTest) problems.push(...(await selfTestGate(page, url)));
  let baseline = await readState(page);
  if (hooks.actionNames.length === 0) {
    problems.push(failure('contract_action_missing', 'listed window.__sivoActions', hooks.actionNames,
      'window.__sivoActions exposes at least one callable action, usually reset plus meaningful artifact actions',
      'export an object of real callable actions wired to the same live state the UI uses'));
  } else if (hooks.actionNames.includes('reset')) {
    const reset = await page.evaluate(async () => {
      try { await window.__sivoActions.reset(); return { ok: true }; } catch (e) { return { ok: false, detail: String(e && e.message ? e.message : e) }; }
    }).catch((e) => ({ ok: false, detail: errText(e) }));
    if (!reset.ok) {
      problems.push(failure('contract_action_failed', 'called window.__sivoActions.reset()', reset.detail,
        'reset action runs without throwing and returns the artifact to a usable state',
        'make reset update the live state and optional DOM nodes defensively without throwing'));
    }
    await page.waitForTimeout(120);
    baseline = await readState(page);
  }
  const input = await realInputSamples(page, baseline, hooks.actionNames);
  if (input.declared && input.samples.length && !input.samples.some((x) => x.changed && x.changed.length)) {
    problems.push(failure('controls_no_effect', 'gave real keyboard/mouse input samples', input.samples.slice(0, 8).map((x) => x.label),
      'at least one declared keyboard/mouse control changes live __sivoState',
      'wire real event handlers to mutate the same live state object returned by __sivoState'));
  }
  problems.push(...symmetryFindings(baseline, input.samples), ...invarianceFindings(input.samples));
  const semantic = await semanticMicroTests(page, hooks.actionNames);
  problems.push(...semantic.problems);
  const drive = await terminalDrive(page, await readState(page));
  const sweep = await sweepControls(page, isGame, { context, url });
  problems.push(...sweep.problems);
  problems.push(...(await combatContract(page, hooks.actionNames)));
  const runtime = runtimeProblem(await inPageErrors());
  if (runtime) problems.push(runtime);
  await finish(problems, semantic.warnings,
    'behavior contract verified' + (hooks.hasSemanticContract ? '; semantic contract verified' : ''),
    { inputSamples: input.samples.map((x) => ({ label: x.label, changed: (x.changed ?? []).slice(0, 8), error: x.error })), terminalDrive: drive });
} catch (e) {
  if (browser) await browser.close().catch(() => {});
  say({ ok: false, detail: 'verifier_error: ' + cut(errText(e), 140), verifier_error: true });
  if (served) served.server.close();
  if (hole) hole.server.close();
}
