// Gameplay check of one produced canvas or board game in headless Chromium: it is played the way
// a person would (start, keys, clicks, its visible controls) and judged playable or not. Prints
// one JSON report on its last line (also written to "<prefix>-report.json") and always exits 0.
//
// Usage: node gameplay_verify.mjs <page path> <evidence prefix>
// The evidence prefix names the screenshots and reports; the node puts it in a private folder.
// Environment as every probe (probe_common.mjs). The page is held to its own folder.
import fs from 'node:fs';
import path from 'node:path';
import { blackhole, heldContext, launchBrowser, probeModule, serveFolder } from './probe_common.mjs';
import {
  controlActivationFailure, inputBesideIdle, matchingControl, outcomeDeltaExceedsIdle, paintedShot, pngTools, pressRunKeys, probeDirectionStateDelta, stableFailure, sustainedProbe,
  terminalDomEvidence, timeAndFrames,
} from './game_liveness.mjs';

const [pageArg, prefixArg] = process.argv.slice(2);
const pagePath = path.resolve(String(pageArg ?? ''));
const prefix = prefixArg ? String(prefixArg) : pagePath + '.gameplay';
const cut = (text, n) => String(text ?? '').slice(0, n);
const errText = (e) => String(e && e.message ? e.message : e);
const sleep = (page, ms) => page.waitForTimeout(ms);
// The wait after the load event before a page is started (SIVO_PROBE_GAMEPLAY_SETTLE_MS).
const loadSettleMs = Math.max(0, Number.parseInt(process.env.SIVO_PROBE_GAMEPLAY_SETTLE_MS ?? '2500', 10) || 0);
// The play windows in percent of their full length (SIVO_PROBE_GAMEPLAY_PLAY_PERCENT, 10-100): the
// start and control waits, the main page's idle, held-key and attack waits, and the input and idle
// runs. The sustained probe's sampling is never shortened: its instant game over is measured
// against the time a person needs to react.
const playPercent = Math.min(100, Math.max(10, Number.parseInt(process.env.SIVO_PROBE_GAMEPLAY_PLAY_PERCENT ?? '100', 10) || 100));
const play = (ms) => Math.max(1, Math.round((ms * playPercent) / 100));


function report(obj) {
  try {
    fs.writeFileSync(prefix + '-report.json', JSON.stringify(obj, null, 2));
    fs.writeFileSync(prefix + '-errors.json', JSON.stringify(obj.errors ?? [], null, 2));
  } catch { /* the printed line is the report */ }
  process.stdout.write(JSON.stringify(obj) + '\n');
  process.exit(0);
}
function infraFailure(code, probe, observed, expected, hint, errors = []) {
  report({ ok: false, detail: stableFailure(code, probe, observed, expected, hint), infra_error: true,
    errors: errors.slice(0, 6), observed_interaction: false });
}

let chromium;
let PNG;
try {
  ({ chromium } = probeModule('playwright-core'));
  ({ PNG } = probeModule('pngjs'));
} catch (e) {
  infraFailure('verifier_unavailable', 'imported playwright-core before running the browser gameplay probe',
    cut(errText(e), 180), 'Playwright is importable so browser verification can run',
    'install or repair the Playwright verifier environment');
}

const { resized, fracDiff } = pngTools(PNG);
function canvasStats(buf) {
  if (!buf) return { distinct: null, variance: null, mean: null };
  try {
    const px = resized(buf, 96, 64);
    const colours = new Set();
    let lo = 255, hi = 0, sum = 0;
    for (let i = 0; i < px.length; i += 3) {
      const r = Math.round(px[i]), g = Math.round(px[i + 1]), b = Math.round(px[i + 2]);
      if (colours.size <= 96) colours.add((r << 16) | (g << 8) | b);
      const m = Math.max(r, g, b);
      lo = Math.min(lo, m); hi = Math.max(hi, m); sum += m;
    }
    return { distinct: colours.size > 96 ? 97 : colours.size, variance: hi - lo, mean: sum / (px.length / 3) };
  } catch {
    return { distinct: null, variance: null, mean: null };
  }
}
// A surface is painted when it holds varied pixels: more than one colour with a brightness spread
// above 12, or three colours.
const nonBlank = (stats) => (stats.variance !== null && stats.variance > 12 && stats.distinct > 1) || (stats.distinct ?? 0) >= 3;

const MEDIA = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.bmp', '.svg', '.ico', '.avif', '.mp3', '.ogg', '.wav', '.m4a',
  '.aac', '.flac', '.mp4', '.webm', '.mov', '.m4v', '.woff', '.woff2', '.ttf', '.otf', '.eot'];
function ignorable(text, url) {
  const lower = (String(text) + String(url ?? '')).toLowerCase();
  if (!(lower.includes('failed to load resource') || lower.includes('404') || lower.includes('file not found'))) return false;
  if (!url) return false;  // a load failure without an address counts
  const bare = String(url).toLowerCase().split('#')[0].split('?')[0];
  return bare.endsWith('/favicon.ico') || MEDIA.some((ext) => bare.endsWith(ext));
}
const formatError = (e) => {
  let s = `${e.kind}: ${e.message}`;
  if (e.location && e.location.url) s += ` at ${[e.location.url, e.location.line, e.location.column].join(':')}`;
  return s;
};

const readState = async (page) => {
  try {
    return await page.evaluate(() => {
      if (typeof window.__sivoState !== 'function') return null;
      try { return JSON.parse(JSON.stringify(window.__sivoState())); } catch (e) { return { __err: String(e) }; }
    });
  } catch {
    return undefined;
  }
};
const snapshot = async (page) => {
  const canvas = page.locator('canvas').first();
  if (await canvas.count()) return await canvas.screenshot({ timeout: 3000 });
  const board = page.locator('[data-sivo-board], [data-board]').first();
  if (await board.count()) return await board.screenshot({ timeout: 3000 });
  return null;
};
const hudText = (page) => page.evaluate(() => {
  const parts = [];
  for (const el of document.querySelectorAll('[id], [class]')) {
    const key = `${el.id} ${typeof el.className === 'string' ? el.className : ''}`.toLowerCase();
    if (['score', 'state', 'status', 'hud'].some((w) => key.includes(w))) parts.push(el.innerText || el.textContent || '');
  }
  return { text: String(document.body ? document.body.innerText : '').slice(0, 4000), hud: parts.join(' | ') };
}).then((v) => ({ text: String(v.text).slice(0, 4000), hud: v.hud }));
const digits = async (page) => {
  const t = String(await page.evaluate(() => (document.body ? document.body.innerText : '')) ?? '');
  return (t.match(/\d+/g) ?? []).join(',');
};
const terminalOverlay = async (page) => (await terminalDomEvidence(page)).terminal;

async function clickNamed(page, pattern, settle) {
  const buttons = page.getByRole('button', { name: pattern });
  const n = Math.min(await buttons.count(), 8);
  for (let i = 0; i < n; i += 1) {
    const b = buttons.nth(i);
    try {
      if (!(await b.isVisible({ timeout: 500 })) || !(await b.isEnabled({ timeout: 500 }))) continue;
      await b.click({ timeout: 1500 });
      await sleep(page, play(settle));
      return true;
    } catch { /* next */ }
  }
  return false;
}
const SEED = /random|shuffle|seed|glider/i;
const START = /play|start|begin|again|restart/i;
async function clickStart(page) {
  if (await clickNamed(page, START, 500)) return true;
  // A control whose accessible name hides its text (an aria-label) is found by the text it shows.
  const others = page.locator('button, [role="button"], [onclick]').filter({ hasText: START });
  try {
    if (await others.count()) {
      await others.first().click({ timeout: 1500 });
      await sleep(page, play(500));
      return true;
    }
  } catch { /* none */ }
  return false;
}
async function loadSeedStart(page, url, notes) {
  await page.goto(url, { timeout: 20000, waitUntil: 'load' });
  // The settle, and two of the page's own animation frames within the settle again.
  await timeAndFrames(page, loadSettleMs, 2, loadSettleMs);
  const surface = await page.evaluate(() => Boolean(document.querySelector('canvas, [data-sivo-board], [data-board]')));
  if (!surface) throw new Error('game page has no canvas and no rendered board');
  const overlayBefore = await terminalOverlay(page);
  await clickNamed(page, SEED, 300);
  await clickStart(page);
  const overlayAfter = await terminalOverlay(page);
  if (notes) { notes.overlayBefore = overlayBefore; notes.overlayAfter = overlayAfter; }
  await page.mouse.click(550, 350);
  await sleep(page, play(300));
}

const CONTROLS = "button, a[href], [onclick], input, select, textarea, summary, [role='button'], [role='link'], [tabindex]";
const DIRECTION = /[←→↑↓⬅➡⬆⬇]|\b(up|down|left|right|north|south|east|west|arrowup|arrowdown|arrowleft|arrowright)\b/i;
// What a control is known by: its tag and the first of its text, value, aria-label, title, href,
// id, class or tag, cut to 90 characters.
async function describeControl(el) {
  const info = await el.evaluate((node) => ({
    tag: node.tagName.toLowerCase(), type: String(node.getAttribute('type') || '').toLowerCase(),
    href: node.getAttribute('href') || '', text: (node.innerText || node.value || node.getAttribute('aria-label') ||
      node.getAttribute('title') || node.getAttribute('href') || node.id || String(node.className || '') || node.tagName).trim(),
    id: node.id || '', cls: String(node.className || ''), aria: node.getAttribute('aria-label') || '',
    title: node.getAttribute('title') || '' }));
  return { ...info, descriptor: cut(`${info.tag} ${info.text}`, 90) };
}
async function controlSweep(page, newPage, url) {
  const result = { found: 0, successful: 0, problems: [] };
  await clickNamed(page, SEED, 300);
  const all = page.locator(CONTROLS);
  const n = Math.min(await all.count(), 24);
  for (let i = 0; i < n; i += 1) {
    const el = all.nth(i);
    let info;
    try {
      if (!(await el.isVisible({ timeout: 300 })) || !(await el.isEnabled({ timeout: 300 }))) continue;
      info = await describeControl(el);
    } catch { continue; }
    const descriptor = info.descriptor;
    const lower = descriptor.toLowerCase();
    if (info.tag === 'a' && !(info.href.startsWith('#') || info.href.startsWith('javascript:'))) continue;
    if (info.tag === 'input' && ['file', 'range', 'number', 'text', 'search', 'checkbox', 'radio', 'color', 'date', 'time', ''].includes(info.type)) continue;
    if (['select', 'textarea', 'label'].includes(info.tag)) continue;
    if ((lower.includes('delete') && lower.includes('account')) || (lower.includes('sign') && lower.includes('out'))) continue;
    if (['logout', 'destroy', 'checkout', 'purchase', 'reset', 'clear', 'stop', 'pause', 'speed'].some((w) => lower.includes(w))) continue;
    result.found += 1;
    const before = { state: JSON.stringify(await readState(page)), text: (await hudText(page)).text, url: page.url() };
    try {
      await el.click({ timeout: 1800 });
    } catch (e) {
      result.problems.push(controlActivationFailure(e, `clicked visible control ${descriptor}`));
      continue;
    }
    await sleep(page, play(650));
    const after = { state: JSON.stringify(await readState(page)), text: (await hudText(page)).text, url: page.url() };
    let effect = before.state !== after.state || before.text !== after.text || before.url !== after.url;
    if (!effect && DIRECTION.test(`${descriptor} ${info.id} ${info.cls} ${info.aria} ${info.title}`)) {
      effect = await directionalEffect(newPage, url, descriptor, i);
    }
    if (effect) result.successful += 1;
    else {
      result.problems.push(stableFailure('visible_control_no_effect', `clicked visible control ${descriptor} and waited ${play(650)}ms`,
        { state_before: cut(before.state, 160), state_after: cut(after.state, 160), url_before: before.url, url_after: after.url },
        'control activation changes DOM text/state/hash/url or, for directional game controls, input-vs-idle canvas/state outcome',
        'wire this visible control to the live state or DOM/canvas effect it is meant to trigger'));
    }
  }
  if (result.successful > 0) result.problems = result.problems.filter((p) => !p.startsWith('visible_control_no_effect'));
  return result;
}
async function directionalEffect(newPage, url, descriptor, index) {
  const run = async (click) => {
    const page = await newPage();
    try {
      await loadSeedStart(page, url, null);
      if (click) {
        const control = await matchingControl(page, CONTROLS, describeControl, descriptor, index);
        await control.click({ timeout: 1600 });
      }
      await sleep(page, play(900));
      return { shot: await snapshot(page), state: JSON.stringify(await readState(page)) };
    } finally {
      await page.close().catch(() => {});
    }
  };
  try {
    // The two fresh pages side by side, each left alone as long after its start.
    const [pressed, idle] = await Promise.all([run(true), run(false)]);
    return pressed.state !== idle.state || outcomeDeltaExceedsIdle(fracDiff(pressed.shot, idle.shot), null);
  } catch {
    return false;
  }
}

let hole, browser, served;
const errors = [];
try {
  let root;
  try { root = fs.realpathSync(path.dirname(pagePath)); } catch (e) { throw new Error('the page folder cannot be read: ' + errText(e)); }
  hole = await blackhole();
  served = await serveFolder(root);
  browser = await launchBrowser(chromium, hole.origin);
  const url = `${served.origin}/${encodeURIComponent(path.basename(pagePath))}`;
  const context = await heldContext(browser, served.origin, { viewport: { width: 1100, height: 700 } });
  const newPage = async () => {
    const page = await context.newPage();
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      const loc = msg.location() || {};
      if (ignorable(msg.text(), loc.url)) return;
      errors.push({ kind: 'console.error', message: msg.text(), location: { url: loc.url ?? '', line: loc.lineNumber ?? 0, column: loc.columnNumber ?? 0 } });
    });
    page.on('pageerror', (err) => errors.push({ kind: 'pageerror', message: errText(err) }));
    return page;
  };

  // The sustained probe on a fresh page.
  let sustained;
  {
    const page = await newPage();
    try {
      await page.goto(url, { timeout: 20000, waitUntil: 'load' });
      await sleep(page, 80);
      await clickStart(page);
      const canvas = page.locator('canvas').first();
      if (await canvas.count()) await canvas.click({ timeout: 500 }).catch(() => page.mouse.click(550, 350));
      else await page.mouse.click(550, 350);
      await page.evaluate(() => { window.focus(); if (document.body) document.body.focus(); });
      await sleep(page, 40);
      sustained = await sustainedProbe(page, snapshot, fracDiff, 6, 350);
    } catch (e) {
      sustained = { realtime_candidate: false, error: cut(errText(e), 180) };
    } finally {
      await page.close().catch(() => {});
    }
  }

  // The main page.
  const main = await newPage();
  const notes = {};
  await loadSeedStart(main, url, notes);
  const shot = async (name) => main.screenshot({ path: `${prefix}-${name}.png`, fullPage: true });
  const before = await shot('before');
  // The surface as first measured is the one the page has painted: a game whose first frame comes
  // late (a loaded machine, a short opening) is given up to the settle again to draw it.
  const sBefore = await paintedShot(main, snapshot, (buf) => nonBlank(canvasStats(buf)), loadSettleMs);
  const stats = canvasStats(sBefore);
  const stateBefore = await readState(main);
  const domBefore = await hudText(main);
  const digitsBefore = await digits(main);
  await sleep(main, play(700));
  const idle = await shot('idle');
  const sIdle = await snapshot(main);
  const held = ['KeyW', 'ArrowUp', 'KeyD', 'ArrowRight', 'KeyA', 'KeyS', 'Space'];
  for (const k of held) await main.keyboard.down(k);
  await sleep(main, play(700));
  for (const k of ['Space', ...held.filter((k) => k !== 'Space')]) await main.keyboard.up(k);
  await main.mouse.click(550, 350);
  await sleep(main, play(180));
  const after = await shot('after');
  const sAfter = await snapshot(main);
  await sleep(main, play(980));
  const attackIdle = await shot('attack-idle');
  const sAttackIdle = await snapshot(main);
  for (const k of ['Space', 'KeyJ', 'KeyF', 'KeyK']) { await main.keyboard.press(k); await sleep(main, play(120)); }
  await sleep(main, play(500));
  const attack = await shot('attack');
  const sAttack = await snapshot(main);
  const stateAfter = await readState(main);
  const domAfter = await hudText(main);
  const digitsAfter = await digits(main);
  const hudTest = await main.evaluate(() => {
    const t = (document.body ? document.body.innerText : '').toLowerCase();
    const words = ['health', 'hp', 'score', 'round', 'win', 'lose', 'player', 'enemy', 'combo', 'ko', 'lives', 'level', 'time'];
    if (words.some((w) => t.includes(w))) return true;
    for (const el of document.querySelectorAll('[id], [class]')) {
      const id = (el.id || '').toLowerCase(), cls = String(el.className || '').toLowerCase();
      if (id.includes('health') || cls.includes('health') || id.includes('hud') || cls.includes('hud') || cls.includes('bar') || id.includes('score')) return true;
    }
    return false;
  });

  // The input run and the idle run, side by side on fresh pages: the idle page is left alone from
  // its start for as long as the input run took. Every wait also gives the page some of its own
  // animation frames (within the settle), so the input lands on frames the game draws and each last
  // shot shows a frame drawn after the input.
  const runWait = async (page, ms, frames) => { await timeAndFrames(page, play(ms), frames, loadSettleMs); return play(ms); };
  const [inputRun, idleRun] = await inputBesideIdle(async (played) => {
    const run = { duration: null, final: null, preFinal: null, stateBefore: undefined, stateAfter: undefined };
    const page = await newPage();
    try {
      await loadSeedStart(page, url, null);
      run.stateBefore = await readState(page);
      const t0 = Date.now();
      let waits = await pressRunKeys(page, (ms, frames) => runWait(page, ms, frames));
      await page.mouse.click(550, 350); waits += await runWait(page, 180, 2);
      run.duration = Math.max(waits, Date.now() - t0);
      played(run.duration);
      await runWait(page, 0, 2);
      run.preFinal = await snapshot(page);
      await runWait(page, 180, 2);
      run.final = await snapshot(page);
      run.stateAfter = await readState(page);
      return run;
    } finally {
      await page.close().catch(() => {});
    }
  }, async (untilInputEnd) => {
    const run = { preFinal: null, final: null };
    const page = await newPage();
    try {
      await loadSeedStart(page, url, null);
      await untilInputEnd(page, Date.now());
      await runWait(page, 0, 2);
      run.preFinal = await snapshot(page);
      await runWait(page, 180, 2);
      run.final = await snapshot(page);
      return run;
    } finally {
      await page.close().catch(() => {});
    }
  }, play(1880));
  if (inputRun.final) fs.writeFileSync(prefix + '-input-outcome.png', inputRun.final);
  if (idleRun.final) fs.writeFileSync(prefix + '-idle-outcome.png', idleRun.final);

  const sweep = await controlSweep(main, newPage, url);

  // Measures.
  const idle_d = fracDiff(before, idle), move_d = fracDiff(idle, after), attack_idle_d = fracDiff(after, attackIdle),
    atk_d = fracDiff(attackIdle, attack);
  const canvas_idle_d = fracDiff(sBefore, sIdle), canvas_move_d = fracDiff(sIdle, sAfter),
    canvas_attack_idle_d = fracDiff(sAfter, sAttackIdle), canvas_attack_d = fracDiff(sAttackIdle, sAttack);
  const input_outcome_d = fracDiff(inputRun.final, idleRun.final);
  const input_outcome_idle_noise_d = fracDiff(idleRun.preFinal, idleRun.final);
  const input_outcome_diverged = outcomeDeltaExceedsIdle(input_outcome_d, input_outcome_idle_noise_d);
  const input_state_changed = inputRun.stateBefore !== null && inputRun.stateBefore !== undefined &&
    JSON.stringify(inputRun.stateBefore) !== JSON.stringify(inputRun.stateAfter);
  const responds = (d, idleD) => d !== null && d >= 0.003 && d > Math.max(0.003, (idleD ?? 0) + 0.006, 1.5 * (idleD ?? 0));
  const canvas_direct_response = responds(canvas_move_d, canvas_idle_d) || responds(canvas_attack_d, canvas_attack_idle_d);
  const canvas_non_blank = nonBlank(stats);
  const state_changed = JSON.stringify(stateBefore) !== JSON.stringify(stateAfter) && stateBefore !== null && stateBefore !== undefined;
  const dom_changed = domBefore.text !== domAfter.text;
  const numbers_changed = digitsBefore !== digitsAfter && digitsAfter !== '';
  const state_or_number_changed = state_changed || numbers_changed;
  let direction = { changed: false };
  let live = state_or_number_changed || input_outcome_diverged || input_state_changed;
  if (!live) {
    direction = await probeDirectionStateDelta(newPage, (p) => loadSeedStart(p, url, null), readState);
    live = live || direction.changed;
  }
  const canvas_responds_to_input = canvas_direct_response || input_outcome_diverged;
  const hud = hudTest || (canvas_non_blank && live);
  await browser.close().catch(() => {});
  browser = null;

  const problems = [];
  if (errors.length) {
    problems.push(stableFailure('runtime_js_error', 'loaded the game, dismissed start/restart overlays, pressed WASD/arrows/space/click, and captured console/pageerror events',
      errors.slice(0, 3).map(formatError).join(' | '), 'no uncaught JavaScript errors during gameplay',
      'fix the first JavaScript exception thrown during load, input, update, or draw'));
  }
  if (notes.overlayBefore && notes.overlayAfter) {
    problems.push(stableFailure('playable_state_unverified', 'loaded the game, saw a terminal overlay, activated start/play/restart',
      'terminal overlay still shown after the start control', 'start/play/restart activation enters a non-terminal playable state',
      'wire the start/restart control to reset live game state and hide the terminal overlay'));
  }
  const sustainedObserved = { time_to_terminal_ms: sustained.time_to_terminal_ms, time_to_static_ms: sustained.time_to_static_ms,
    pair_diffs: sustained.pair_diffs, terminal_evidence: sustained.terminal_evidence, source: sustained.source };
  if (sustained.realtime_candidate && sustained.instant_terminal) {
    problems.push(stableFailure('instant_terminal', 'started the game on a fresh page and sampled 6 frames 350ms apart',
      sustainedObserved, 'a real-time game remains in a non-terminal playable state long enough for a human to react after start',
      'add a fixed tick timer or delta-time throttle, initialize the player away from instant collisions, and only set gameOver/terminal after reachable gameplay'));
  } else if (sustained.realtime_candidate && sustained.motion_then_static) {
    problems.push(stableFailure('game_not_sustained_playable', 'started the game on a fresh page and sampled 6 frames 350ms apart',
      sustainedObserved, 'real-time canvas motion continues across the play window instead of collapsing to a static terminal/frozen frame',
      'throttle grid/tick movement with elapsed time or a fixed interval and keep requestAnimationFrame drawing without advancing game state every display frame'));
  }
  if (!canvas_non_blank) {
    problems.push(stableFailure('canvas_blank', 'captured the game surface after start', { distinct: stats.distinct, variance: stats.variance,
      expected_variance_above: 12, expected_distinct_above: 1 }, 'canvas is nonblank and paints varied visible game pixels after start',
      'ensure draw() clears and paints visible background, entities, and HUD after the game starts'));
  }
  if (!live) {
    problems.push(stableFailure('input_liveness_unverified', `ran an input run of ${inputRun.duration ?? 'na'}ms against an idle run`,
      { state_changed, numbers_changed, input_state_changed, input_outcome_d, input_outcome_idle_noise_d },
      'state/HUD changes or input-vs-idle final canvas divergence exceeds idle-noise threshold',
      'wire keyboard/pointer handlers to mutate the live game state consumed by update/draw', 'medium'));
  }
  problems.push(...sweep.problems);

  const measures = {
    errors: errors.slice(0, 6),
    evidence: { before_screenshot: prefix + '-before.png', idle_screenshot: prefix + '-idle.png', after_screenshot: prefix + '-after.png',
      attack_idle_screenshot: prefix + '-attack-idle.png', attack_screenshot: prefix + '-attack.png',
      input_outcome_canvas: prefix + '-input-outcome.png', idle_outcome_canvas: prefix + '-idle-outcome.png',
      report_json: prefix + '-report.json', runtime_errors_json: prefix + '-errors.json' },
    idle_d, move_d, attack_idle_d, atk_d, canvas_idle_d, canvas_move_d, canvas_attack_idle_d, canvas_attack_d,
    input_outcome_d, input_outcome_idle_noise_d, input_outcome_diverged, input_state_changed,
    canvas_distinct: stats.distinct, canvas_variance: stats.variance, canvas_non_blank, canvas_direct_response, canvas_responds_to_input,
    state_changed, dom_changed, numbers_changed, state_or_number_changed, hud, input_direction_changed: direction.changed,
    input_direction_keys_tried: direction.tried ?? 0,
    sustained_realtime_candidate: Boolean(sustained.realtime_candidate),
    request_animation_frame_source: Boolean(sustained.request_animation_frame_source),
    sustained_motion_then_static: Boolean(sustained.motion_then_static),
    sustained_observed_start_motion: Boolean(sustained.observed_start_motion),
    sustained_instant_terminal: Boolean(sustained.instant_terminal),
    sustained_motion_frames: sustained.sustained_motion_frames ?? null,
    time_to_static_ms: sustained.time_to_static_ms ?? null, time_to_terminal_ms: sustained.time_to_terminal_ms ?? null,
    sustained_pair_diffs: sustained.pair_diffs ?? [], sustained_probe: sustained,
    visible_controls: { found: sweep.found, successful: sweep.successful, problems: sweep.problems },
  };
  if (problems.length) {
    report({ ok: false, detail: problems.join(' ; '), observed_interaction: live && errors.length === 0, ...measures });
  }
  const v = (x) => (x === null || x === undefined ? 'na' : typeof x === 'number' ? String(Math.round(x * 1e5) / 1e5) : String(x));
  report({ ok: true, observed_interaction: true, ...measures,
    detail: `playable (canvas_non_blank=${v(canvas_non_blank)} input_outcome_diverged=${v(input_outcome_diverged)} ` +
      `input_state_changed=${v(input_state_changed)} state_or_number_changed=${v(state_or_number_changed)} ` +
      `input_outcome_d=${v(input_outcome_d)} input_outcome_idle_noise_d=${v(input_outcome_idle_noise_d)} ` +
      `sustained_motion_frames=${v(sustained.sustained_motion_frames)} time_to_static_ms=${v(sustained.time_to_static_ms)} ` +
      `time_to_terminal_ms=${v(sustained.time_to_terminal_ms)} visible_controls=${sweep.successful}/${sweep.found})`});
} catch (e) {
  if (browser) await browser.close().catch(() => {});
  infraFailure('verifier_error', 'ran browser gameplay verification through load/start/render/input probes', cut(errText(e), 180),
    'the verifier completes and reports artifact evidence',
    'fix the verifier/runtime prerequisite or the artifact crash that prevents the probe from completing', errors);
} finally {
  if (served) served.server.close();
  if (hole) hole.server.close();
}
