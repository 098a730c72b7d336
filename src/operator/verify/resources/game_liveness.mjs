// The liveness functions both game verifiers share (the gameplay verifier and the behaviour
// verifier's game path without a contract): how a failure line is written, when an input outcome
// counts as different from idling, how a state or the page shows the game has ended, how a
// real-time game is told from a turn-based one by its source, the sustained-play probe of a
// freshly started game and the direction-delta probe, the input and idle runs side by side, and
// the screenshot difference.
const cut = (text, n) => String(text ?? '').slice(0, n);
const sleep = (page, ms) => page.waitForTimeout(ms);

// Waits `ms`, then on until the page has run `frames` animation frames since the call, for at most
// `capMs` more. On a loaded machine a page can draw no frame for half a second while its input
// events are still handled: a key held for a wall-clock window alone can come and go between two
// frames, and a game that reads its keys on its frames never sees it. A page that draws no frame
// at all (the budget spent) is left as it is; with no budget the frames are not counted at all.
export async function timeAndFrames(page, ms, frames, capMs) {
  const counted = frames > 0 && capMs > 0 ? page.evaluate((k) => new Promise((done) => {
    let left = k;
    const step = () => { left -= 1; if (left <= 0) done(true); else requestAnimationFrame(step); };
    requestAnimationFrame(step);
  }), frames).catch(() => false) : Promise.resolve(true);
  if (ms > 0) await sleep(page, ms).catch(() => {});
  let timer;
  await Promise.race([counted, new Promise((resolve) => { timer = setTimeout(resolve, Math.max(0, capMs)); })]);
  clearTimeout(timer);
}

// A shot of the game surface once the page has painted it: while the shot shows nothing painted
// (`painted` false), the page is given two more animation frames and shot again, until `budgetMs`
// has passed since the first shot. A page whose first paint comes late is measured as painted;
// one that never paints is still blank at the end of the budget.
export async function paintedShot(page, shoot, painted, budgetMs) {
  const t0 = Date.now();
  let shot = await shoot(page).catch(() => null);
  while (!painted(shot) && Date.now() - t0 < budgetMs) {
    await timeAndFrames(page, 40, 2, budgetMs - (Date.now() - t0));
    shot = await shoot(page).catch(() => null);
  }
  return shot;
}

// The keys of a game's input run: four arrows, w and d, Space, then ArrowRight held. `wait(ms,
// frames)` is the wait after each and resolves to the wall-clock window it gave; every press spans
// at least two of the page's frames and the held key eight. Resolves to the sum of those windows.
export async function pressRunKeys(page, wait) {
  let waited = 0;
  const step = async (ms, frames) => { waited += await wait(ms, frames); };
  for (const key of ['ArrowUp', 'ArrowRight', 'ArrowDown', 'ArrowRight']) { await page.keyboard.press(key); await step(180, 2); }
  for (const key of ['w', 'd']) { await page.keyboard.press(key); await step(160, 2); }
  await page.keyboard.press('Space'); await step(220, 2);
  await page.keyboard.down('ArrowRight'); await step(420, 8); await page.keyboard.up('ArrowRight');
  return waited;
}

export function compact(value, limit = 520) {
  let s;
  if (typeof value === 'string') s = value;
  else {
    try { s = JSON.stringify(sortKeys(value)); } catch { s = String(value); }
  }
  s = s.replace(/\s+/g, ' ').trim();
  return s.length > limit ? s.slice(0, limit - 3) + '...' : s;
}
export function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v && typeof v === 'object') return Object.fromEntries(Object.keys(v).sort().map((k) => [k, sortKeys(v[k])]));
  return v;
}
export function stableFailure(code, probe, observed, expected, hint, confidence = 'high') {
  return `${code}: severity=hard; confidence=${confidence}; probe=${compact(probe, 420)}; ` +
    `observed=${compact(observed, 620)}; expected=${compact(expected, 320)}; repair_hint=${compact(hint, 260)}`;
}
export function outcomeDeltaExceedsIdle(delta, noise) {
  if (delta === null || delta === undefined || delta < 0.006) return false;
  if (noise === null || noise === undefined) return true;
  return delta > Math.max(0.006, noise + 0.003, 1.15 * noise);
}
export function leafPaths(value, base = '', out = []) {
  if (Array.isArray(value)) value.forEach((v, i) => leafPaths(v, `${base}[${i}]`, out));
  else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) leafPaths(v, base ? `${base}.${k}` : k, out);
  } else out.push([base || 'value', value]);
  return out;
}
// Over the state's leaf paths; a state that is a single value is its own leaf, named "value".
export function terminalStateEvidence(state) {
  if (state === null || state === undefined) return { terminal: false };
  const flagWords = ['gameover', 'game_over', 'terminal', 'ended', 'finished', 'complete', 'completed', 'done',
    'lost', 'won', 'dead'];
  const textWords = ['gameover', 'game over', 'you lose', 'you lost', 'you win', 'victory', 'defeat', 'dead',
    'finished', 'complete', 'completed'];
  for (const [p, v] of leafPaths(state)) {
    const lp = p.toLowerCase();
    if (v === true && flagWords.some((w) => lp.includes(w))) return { terminal: true, source: 'state', path: p, value: v };
    if (typeof v === 'string' && textWords.some((w) => v.toLowerCase().includes(w))) {
      return { terminal: true, source: 'state', path: p, value: cut(v, 120) };
    }
    if (typeof v === 'number' && v <= 0 && (lp.includes('lives') || lp.includes('life'))) {
      return { terminal: true, source: 'state', path: p, value: v };
    }
  }
  return { terminal: false };
}
// A page text that says the game has ended.
export function terminalTextEvidence(text) {
  const lower = String(text ?? '').toLowerCase();
  for (const w of ['game over', 'you win', 'you lose', 'you lost', 'victory', 'defeat']) {
    if (lower.includes(w)) return { terminal: true, source: 'dom', text: w };
  }
  return { terminal: false };
}
export async function terminalDomEvidence(page) {
  try {
    return terminalTextEvidence(await page.evaluate(() => (document.body ? document.body.innerText : '')));
  } catch { /* not terminal */ }
  return { terminal: false };
}
export async function realtimeSourceEvidence(page) {
  try {
    const text = String(await page.evaluate(() => {
      let s = '';
      for (const el of document.querySelectorAll('script')) if (!el.src) s += el.textContent + '\n';
      return s + (document.body ? document.body.innerText : '');
    })).toLowerCase();
    const has = (words) => words.some((w) => text.includes(w));
    const requestAnimationFrame = text.includes('requestanimationframe');
    const highActionSource = has(['snake', 'velocity', 'speed', 'deltatime', 'delta time', 'collision', 'gameover',
      'game over', 'bullet', 'projectile', 'asteroid', 'gravity', 'lives', 'health', 'enemy', 'obstacle', 'runner']);
    const inputSource = has(['keydown', 'keyup', 'arrowup', 'arrowdown', 'arrowleft', 'arrowright', 'wasd']);
    const loopSource = has(['function loop', 'function gameloop', 'function update', 'function animate',
      'requestanimationframe(loop', 'requestanimationframe(gameloop', 'requestanimationframe(update',
      'requestanimationframe(animate']);
    const turnBasedSource = has(['tic-tac-toe', 'tictactoe', 'tic tac toe', 'chess', 'checkers', 'sudoku',
      'connect four', 'currentplayer', 'current player', 'turn', 'board']);
    const realtimeCandidate = requestAnimationFrame && (highActionSource || ((inputSource || loopSource) && !turnBasedSource));
    return { requestAnimationFrame, highActionSource, inputSource, loopSource, turnBasedSource, realtimeCandidate };
  } catch {
    return { requestAnimationFrame: false, highActionSource: false, inputSource: false, loopSource: false,
      turnBasedSource: false, realtimeCandidate: false };
  }
}
// One sample of the sustained probe, read by the page itself on its first animation frame once its
// own clock (performance.now) has reached `at`, after the game's own frame callback: that clock,
// the state, the page text, and a copy of the first canvas, if it is a readable 2D one, reduced to
// at most 640 x 400 (the difference is taken at 160 x 100). All of it comes from one frame, so a
// sample shows the game at that moment of its own time, whatever the probe's round trips cost on
// a loaded machine. A page that draws no frame is read 250 ms after `at` all the same.
function pageSample(page, at) {
  return page.evaluate((at) => new Promise((done) => {
    let taken = false;
    const take = () => {
      if (taken) return;
      taken = true;
      const now = performance.now();
      let state = null;
      if (typeof window.__sivoState === 'function') {
        try { state = JSON.parse(JSON.stringify(window.__sivoState())); } catch (e) { state = { __err: String(e) }; }
      }
      let image = null;
      const canvas = document.querySelector('canvas');
      try {
        if (canvas && canvas.width > 0 && canvas.height > 0 && canvas.getContext('2d')) {
          const scale = Math.min(1, 640 / canvas.width, 400 / canvas.height);
          const copy = document.createElement('canvas');
          copy.width = Math.max(1, Math.round(canvas.width * scale));
          copy.height = Math.max(1, Math.round(canvas.height * scale));
          const g = copy.getContext('2d');
          g.imageSmoothingQuality = 'high';
          g.drawImage(canvas, 0, 0, copy.width, copy.height);
          image = copy.toDataURL('image/png');
        }
      } catch { image = null; }
      done({ now, state, text: document.body ? document.body.innerText : '', image });
    };
    const frame = () => { requestAnimationFrame(take); setTimeout(take, 250); };
    // A timer may fire a little before the page's clock reads its delay, so the wait is armed
    // again until the clock has reached `at`: no sample is read before its time.
    const arm = () => {
      const wait = at - performance.now();
      if (wait > 0) setTimeout(arm, wait); else frame();
    };
    arm();
  }), at);
}
// The sustained-play probe: `count` samples `interval` ms apart on the page's own clock, each at
// its time from the first (a late sample does not push the later ones back). A 2D canvas is read
// by the page itself in the sample's frame; any other surface is shot with `snapshot` just after.
export async function sustainedProbe(page, snapshot, diff, count = 6, interval = 350) {
  const source = await realtimeSourceEvidence(page);
  const n = Math.max(2, count);
  const samples = [];
  const shots = [];
  let start = 0;
  let inPage = false;
  for (let i = 0; i < n; i += 1) {
    // A page that cannot be read (closed, navigated away) gives a sample with nothing seen.
    const read = await pageSample(page, start + i * interval)
      .catch(() => ({ now: start + i * interval, state: null, text: '', image: null }));
    if (i === 0) { start = read.now; inPage = read.image !== null; }
    let shot = null;
    if (inPage) shot = read.image ? Buffer.from(read.image.slice(read.image.indexOf(',') + 1), 'base64') : null;
    else {
      try { shot = await snapshot(page); } catch { shot = null; }
    }
    let ev = terminalStateEvidence(read.state);
    if (!ev.terminal) ev = terminalTextEvidence(read.text);
    samples.push({ t_ms: Math.round(read.now - start), has_canvas_frame: Boolean(shot), terminal: ev.terminal,
      terminal_evidence: ev.terminal ? ev : null });
    shots.push(shot);
  }
  const pairDiffs = [];
  for (let i = 1; i < shots.length; i += 1) {
    let d = null;
    try { d = shots[i - 1] && shots[i] ? diff(shots[i - 1], shots[i]) : null; } catch { d = null; }
    pairDiffs.push(d === null ? null : Math.round(d * 1e5) / 1e5);
  }
  const moving = pairDiffs.map((d) => d !== null && d > 0.003);
  const still = pairDiffs.map((d) => d !== null && d <= 0.0015);
  const observedStartMotion = moving.length > 0 && moving[0];
  const anyMotion = moving.some(Boolean);
  const staticTail = pairDiffs.length >= 2 && still[still.length - 1] && still[still.length - 2];
  let timeToStatic = null;
  if (anyMotion && staticTail) {
    const lastMove = moving.lastIndexOf(true);
    if (still.slice(lastMove + 1).every(Boolean)) timeToStatic = samples[lastMove + 1].t_ms;
  }
  const firstTerminal = samples.find((s) => s.terminal);
  const known = pairDiffs.filter((d) => d !== null);
  const anyShot = shots.some(Boolean);
  const motionFrames = anyShot ? 1 + moving.filter(Boolean).length : 0;
  return {
    realtime_candidate: source.realtimeCandidate,
    request_animation_frame_source: source.requestAnimationFrame,
    source, sample_count: n, sample_interval_ms: interval, sample_source: inPage ? 'page' : 'screenshot', samples, pair_diffs: pairDiffs,
    distinct_frames: motionFrames, sustained_motion_frames: motionFrames,
    observed_start_motion: observedStartMotion,
    motion_then_static: source.realtimeCandidate && observedStartMotion && timeToStatic !== null,
    instant_terminal: source.realtimeCandidate && firstTerminal !== undefined && firstTerminal.t_ms <= 1400,
    time_to_static_ms: timeToStatic,
    time_to_terminal_ms: firstTerminal ? firstTerminal.t_ms : null,
    terminal_evidence: firstTerminal ? firstTerminal.terminal_evidence : null,
    max_pair_delta: known.length ? Math.max(...known) : 0,
    last_pair_delta: pairDiffs.length && pairDiffs[pairDiffs.length - 1] !== null ? pairDiffs[pairDiffs.length - 1] : null,
  };
}
export function directionSignature(state) {
  if (!state || typeof state !== 'object') return null;
  const words = ['direction', 'dir', 'velocity', 'vel', 'heading', 'facing', 'angle', 'dx', 'dy', 'vx', 'vy', 'movex',
    'movey', 'move_x', 'move_y', 'nextdir', 'next_dir'];
  const out = {};
  for (const [p, v] of leafPaths(state)) {
    if (typeof v !== 'number' && typeof v !== 'string') continue;
    if (words.some((w) => p.toLowerCase().includes(w))) out[p] = v;
  }
  return out;
}
// The direction probe: each key on a fresh started page, until one changes the direction fields
// of the state. A page without a state hook reads no direction whichever key is pressed, so it is
// loaded once and not again for each key. `tried`: the keys pressed.
export async function probeDirectionStateDelta(newPage, loadAndStart, readState) {
  let tried = 0;
  for (const key of ['ArrowUp', 'ArrowLeft', 'ArrowRight', 'ArrowDown', 'w', 'a', 'd', 's']) {
    let page;
    try { page = await newPage(); } catch { continue; }
    try {
      try { await loadAndStart(page); } catch { /* errors ignored */ }
      const hooked = await page.evaluate(() => typeof window.__sivoState === 'function').catch(() => true);
      if (!hooked) return { changed: false, tried, no_state_hook: true };
      tried += 1;
      const before = directionSignature(await readState(page));
      await page.keyboard.press(key);
      await sleep(page, 90);
      const after = directionSignature(await readState(page));
      if (before && after && JSON.stringify(before) !== JSON.stringify(after) &&
          (Object.keys(before).length || Object.keys(after).length)) {
        return { changed: true, key, before, after, tried };
      }
    } catch { /* next key */ } finally {
      await page.close().catch(() => {});
    }
  }
  return { changed: false, tried };
}

// A game's input run and idle run side by side, each on a page of its own. `input(played)` plays
// the input and calls `played(ms)` with how long that took; `idle(untilInputEnd)` leaves its page
// alone and awaits `untilInputEnd(page, t0)`, which waits from `t0` for as long as the input run
// took (`fallbackMs` when the input run failed before its end). Both pages are as old at their
// last shots as when the runs went one after the other, and the pair takes one run's time.
export async function inputBesideIdle(input, idle, fallbackMs) {
  let played;
  const took = new Promise((resolve) => { played = resolve; });
  const untilInputEnd = async (page, t0) => {
    const wait = (await took) || fallbackMs;
    const spent = Date.now() - t0;
    if (spent < wait) await sleep(page, wait - spent);
  };
  const inputRun = (async () => {
    try { return await input(played); } finally { played(fallbackMs); }
  })();
  return Promise.all([inputRun, idle(untilInputEnd)]);
}

// Any of the input liveness signals.
export function observedInputLiveness(outcomeDiverged, stateOrNumberChanged, inputStateChanged, directionChanged = false) {
  return Boolean(outcomeDiverged || stateOrNumberChanged || inputStateChanged || directionChanged);
}

// The screenshot readers over the probe's PNG decoder.
export function pngTools(PNG) {
  // Both images as RGB resized to w x h (averaging the covered source pixels; transparent reads black).
  function resized(buf, W, H) {
    const img = PNG.sync.read(buf);
    const out = new Float64Array(W * H * 3);
    for (let ty = 0; ty < H; ty += 1) {
      const y0 = Math.floor((ty * img.height) / H), y1 = Math.max(y0 + 1, Math.floor(((ty + 1) * img.height) / H));
      for (let tx = 0; tx < W; tx += 1) {
        const x0 = Math.floor((tx * img.width) / W), x1 = Math.max(x0 + 1, Math.floor(((tx + 1) * img.width) / W));
        let r = 0, g = 0, b = 0, c = 0;
        for (let y = y0; y < y1 && y < img.height; y += 1) {
          for (let x = x0; x < x1 && x < img.width; x += 1) {
            const i = (y * img.width + x) * 4, a = img.data[i + 3] / 255;
            r += img.data[i] * a; g += img.data[i + 1] * a; b += img.data[i + 2] * a; c += 1;
          }
        }
        const o = (ty * W + tx) * 3;
        out[o] = c ? r / c : 0; out[o + 1] = c ? g / c : 0; out[o + 2] = c ? b / c : 0;
      }
    }
    return out;
  }
  function fracDiff(a, b) {
    if (!a || !b) return null;
    try {
      const A = resized(a, 160, 100), B = resized(b, 160, 100);
      let n = 0;
      for (let i = 0; i < A.length; i += 3) {
        if (Math.abs(A[i] - B[i]) + Math.abs(A[i + 1] - B[i + 1]) + Math.abs(A[i + 2] - B[i + 2]) > 24) n += 1;
      }
      return n / (A.length / 3);
    } catch {
      return null;
    }
  }
  return { resized, fracDiff };
}

// The failure of a visible control the page would not let be activated: "control_unclickable"
// when Playwright says something covers it, it is off screen or hidden, or it did not answer in
// time; "control_activation_failed" for any other refusal.
export function controlActivationFailure(e, probe) {
  const message = String(e && e.message ? e.message : e);
  const lower = message.toLowerCase();
  const code = ['intercepts pointer events', 'not receiving pointer events', 'outside of the viewport', 'element is outside', 'not visible', 'timeout']
    .some((w) => lower.includes(w)) ? 'control_unclickable' : 'control_activation_failed';
  return stableFailure(code, probe, message.slice(0, 180),
    'visible control receives pointer activation without interception',
    'remove/reposition the overlay or wire the visible element that should receive the click');
}

// The control of a fresh page that matches one of the main page: the first control of `selector`
// whose descriptor (as `describe` reads it) is the same, else the one at the same place (a page
// that has grown other controls in play keeps its directional ones by what they say, not by where
// they stand).
export async function matchingControl(page, selector, describe, descriptor, index) {
  const all = page.locator(selector);
  const n = await all.count();
  for (let i = 0; i < n; i += 1) {
    try {
      if ((await describe(all.nth(i))).descriptor === descriptor) return all.nth(i);
    } catch { /* next */ }
  }
  return all.nth(index);
}
