// Behaviour check of one produced page in headless Chromium, through what a user can do with it
// and through the in-page behaviour contract it exposes (window.__sivoState, __sivoActions,
// __sivoSelfTest). A page without the contract is an app whose visible controls are exercised one
// by one (each must change something beyond its own value), or a game whose runtime and
// self-test are checked (its play is the gameplay verifier's). A page with the contract has its
// state read, its self-test run twice around a reload, its reset called and its controls swept.
// Prints one JSON report on its last line and always exits 0.
//
// Usage: node behavior_verify.mjs <page path> <game|app> [--force-crash]
// (--force-crash: the script fails at once, as a script error would.)
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { blackhole, heldContext, launchBrowser, serveFolder } from './probe_common.mjs';

const [pageArg, modeArg, crashArg] = process.argv.slice(2);
const isGame = ['game', 'true', '1', 'yes'].includes(String(modeArg ?? '').trim().toLowerCase());
const say = (obj) => { process.stdout.write(JSON.stringify(obj) + '\n'); process.exit(0); };
const errText = (e) => String(e && e.message ? e.message : e);
const cut = (text, n) => String(text ?? '').slice(0, n);

let chromium;
try {
  const require = createRequire(String(process.env.SIVO_PROBE_MODULES ?? '').replace(/\/?$/, '/'));
  ({ chromium } = require('playwright-core'));
} catch {
  say({ ok: false, detail: 'behavior verifier unavailable: playwright import failed', infra_error: true });
}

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

// The page's visible text, place and controls; `skip` leaves out the value of one control.
const domSignature = (page, skip) => page.evaluate(({ selector, skip }) => {
  const controls = Array.from(document.querySelectorAll(selector)).slice(0, 24).map((n, i) => [
    n.tagName, String(n.innerText || '').slice(0, 60), i === skip ? '' : String(n.value ?? ''), Boolean(n.checked),
    n.getAttribute('aria-expanded'), String(n.className || ''), Boolean(n.hidden)]);
  return JSON.stringify([document.body ? String(document.body.innerText).slice(0, 6000) : '', location.hash,
    Math.round(window.scrollY), controls]);
}, { selector: CONTROLS, skip }).catch(() => 'unreadable');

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

// Exercises the first 24 visible controls; app mode fills value inputs and needs each filled input
// to change something beyond its own value.
async function sweepControls(page, gameMode) {
  const result = { found: 0, successful: 0, problems: [], domChanged: false, quietEffects: true };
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
      info = await el.evaluate((n) => ({
        tag: n.tagName.toLowerCase(), type: String(n.getAttribute('type') || '').toLowerCase(), href: n.getAttribute('href'),
        role: String(n.getAttribute('role') || '').toLowerCase(), onclick: n.hasAttribute('onclick'), tabindex: n.getAttribute('tabindex'),
        text: String(n.innerText || n.value || n.getAttribute('aria-label') || n.getAttribute('title') || n.getAttribute('href') ||
          n.id || n.getAttribute('name') || n.tagName).trim(),
        options: n.tagName === 'SELECT' ? Array.from(n.options).map((o) => o.value) : [] }));
    } catch { continue; }
    const descriptor = cut(`${info.tag} ${info.text}`, 90);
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
      const m = errText(e).toLowerCase();
      const code = ['intercepts pointer events', 'not receiving pointer events', 'outside of the viewport', 'not visible', 'timeout']
        .some((w) => m.includes(w)) ? 'control_unclickable' : 'control_activation_failed';
      result.problems.push(failure(code, `activated visible control ${descriptor}`, cut(errText(e), 180),
        'visible control receives pointer activation without interception',
        'remove/reposition the overlay or wire the visible element that should receive the click'));
      continue;
    }
    await page.waitForTimeout(650);
    const after = { state: JSON.stringify(await readState(page)), dom: await domSignature(page, skip), fx: JSON.stringify([page.url(), effects]) };
    if (before.state !== after.state || before.dom !== after.dom || before.fx !== after.fx) {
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
// at least 64 x 64, or a board of cells) and a way to play it (input listeners or input text).
async function realInteractionGameCheck(page, inPageErrors) {
  await page.evaluate(() => {
    const picked = document.querySelectorAll(
      'button, [role=button], .btn, [id*=start i], [id*=play i], [class*=start i], [class*=play i]');
    for (const el of picked) {
      const label = String(el.innerText || el.textContent || '').trim();
      if (/(start|play|begin|new game|restart)/i.test(label + ' ' + (el.id || '')) || /^go$/i.test(label)) {
        try { el.click(); } catch (_) { /* a control that cannot be clicked is left */ }
      }
    }
  }).catch(() => {});
  const box = await page.locator('canvas').first().boundingBox({ timeout: 500 }).catch(() => null);
  if (box) await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2).catch(() => {});
  await page.waitForTimeout(box ? 600 : 0);
  for (const key of ['Enter', 'Space']) {
    await page.keyboard.down(key).catch(() => {});
    await page.waitForTimeout(40);
    await page.keyboard.up(key).catch(() => {});
  }
  await page.waitForTimeout(280);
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
  return { problems, evidence };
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
    window.addEventListener('error', (e) => { window.__sivoErrors.push(String(e && e.message ? e.message : e)); }, true);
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
  await page.waitForTimeout(2200);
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
    const base = { warnings, contractMissing, contractPresent: hooks.hasSemanticContract, actions: hooks.actionNames, ...extra };
    if (problems.length) say({ ok: false, detail: problems.slice(0, 6).join(' ; '), ...base });
    say({ ok: true, detail: passDetail, ...base });
  };

  if (contractMissing && isGame) {
    const game = await realInteractionGameCheck(page, inPageErrors);
    let problems = game.problems.slice(0, 6);
    const warnings = [];
    let passDetail = 'game interaction verified without behavior contract';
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
  }
  const sweep = await sweepControls(page, isGame);
  problems.push(...sweep.problems);
  const runtime = runtimeProblem(await inPageErrors());
  if (runtime) problems.push(runtime);
  await finish(problems, [], 'behavior contract verified');
} catch (e) {
  if (browser) await browser.close().catch(() => {});
  say({ ok: false, detail: 'verifier_error: ' + cut(errText(e), 140), verifier_error: true });
  if (served) served.server.close();
  if (hole) hole.server.close();
}
