// drive_studio_app's driver: opens one studio page of the node in headless Chromium, runs the
// commands in order through the page's agent function, reads the final state, and saves a PNG
// screenshot and one exported artifact into the artifact folder, each checked before it is listed.
// Prints one JSON report on its last line and exits 0 whenever it printed it.
//
// Usage: node studio_driver.mjs '<payload json>' with {app, url, command_global, ready_event,
//        commands, screenshot, export, export_action, artifact_dir}
// Environment (set by the node): SIVO_PROBE_MODULES (the node_modules folder holding
// playwright-core), SIVO_CHROMIUM_PATH, SIVO_PROBE_SANDBOX ("off" when running as root).
//
// The page contract: the page fires its ready event (a window event of that name, or a window
// message whose data is the name or carries it as "type" or "event") and offers, on window under
// `command_global`, a function of one command object that returns a JSON value or a promise of
// one; an object with "ok" false is a failed command. The browser reaches the node's own origin
// and nothing else.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { blackhole, launchBrowser, probeModule } from './probe_common.mjs';

const say = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const errText = (e) => String(e && e.message ? e.message : e);
const compact = (value, limit = 180) => {
  const text = (typeof value === 'string' ? value : JSON.stringify(value) ?? String(value)).replace(/\s+/g, ' ').trim();
  return text.length > limit ? text.slice(0, limit) + '...' : text;
};

let chromium;
try {
  ({ chromium } = probeModule('playwright-core'));
} catch (e) {
  say({ ok: false, error: 'playwright unavailable: ' + errText(e).slice(0, 160), artifact_paths: [] });
  process.exit(0);
}

const payload = JSON.parse(process.argv[2] ?? '{}');
fs.mkdirSync(payload.artifact_dir, { recursive: true });
const report = { ok: false, app: payload.app, url: payload.url, commands_run: 0, results: [], artifact_paths: [] };

// Summaries keep reports small: the keys a studio's state is judged by, lists as counts and samples.
const SUMMARY_KEYS = ['ok', 'status', 'action', 'id', 'name', 'identifier', 'runtime', 'targets', 'profiles', 'jobId',
  'request', 'ids', 'selectedId', 'selectedIds', 'capabilities', 'objects', 'objectCount', 'riggedAssets',
  'referenceViews', 'updated', 'meshes', 'materials', 'textures', 'assets', 'layers', 'clips', 'animations', 'duration',
  'verification', 'production', 'productionAudits', 'rig', 'lodSet', 'geometry', 'activeGeometry', 'quality', 'lod',
  'physics', 'playing', 'errors'];
const PRODUCTION_KEYS = new Set(['production', 'productionAudits', 'rig', 'lodSet', 'geometry', 'activeGeometry',
  'quality', 'lod', 'physics']);
const RECORD_KEYS = ['id', 'name', 'kind', 'type', 'track', 'start', 'dur', 'status', 'ok'];
const RECORD_PRODUCTION = ['geometry', 'activeGeometry', 'lod', 'rig', 'physics', 'animations', 'activeClip',
  'animationPlaying'];
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function compactProduction(value, depth = 0) {
  if (depth > 5) return compact(value, 180);
  if (Array.isArray(value)) return value.slice(0, 32).map((v) => compactProduction(v, depth + 1));
  if (isObject(value)) {
    const out = {};
    for (const [k, v] of Object.entries(value).slice(0, 80)) {
      if (['dataurl', 'blob', 'html', 'source'].includes(k.toLowerCase())) continue;
      out[k] = compactProduction(v, depth + 1);
    }
    return out;
  }
  return typeof value === 'string' ? compact(value, 500) : value;
}

function compactRecord(value) {
  if (!isObject(value)) return compact(value, 120);
  const out = {};
  for (const k of RECORD_KEYS) if (k in value && !isObject(value[k]) && !Array.isArray(value[k])) out[k] = value[k];
  for (const k of RECORD_PRODUCTION) if (k in value) out[k] = compactProduction(value[k]);
  return Object.keys(out).length ? out : { keys: Object.keys(value).slice(0, 8) };
}

function summarize(value) {
  if (value === null || value === undefined) return {};
  if (Array.isArray(value)) return { count: value.length, sample: value.slice(0, 8) };
  if (!isObject(value)) return compact(value, 180);
  const out = {};
  for (const k of SUMMARY_KEYS) {
    if (!(k in value)) continue;
    const v = value[k];
    if (PRODUCTION_KEYS.has(k)) out[k] = compactProduction(v);
    else if (Array.isArray(v)) out[k] = { count: v.length, sample: v.slice(0, 8).map(compactRecord) };
    else if (isObject(v)) out[k] = { keys: Object.keys(v).slice(0, 16) };
    else if (typeof v === 'string') out[k] = compact(v, 140);
    else out[k] = v;
  }
  return Object.keys(out).length ? out : { keys: Object.keys(value).slice(0, 20) };
}

// The first text beginning with `prefix`, depth first through lists and object values.
function findText(value, prefix) {
  if (typeof value === 'string') return value.startsWith(prefix) ? value : null;
  const items = Array.isArray(value) ? value : isObject(value) ? Object.values(value) : [];
  for (const item of items) {
    const found = findText(item, prefix);
    if (found) return found;
  }
  return null;
}

const CONTENT_KEYS = ['dataUrl', 'data_url', 'url', 'bytes', 'buffer', 'content', 'text', 'gltf', 'glb', 'stl', 'model'];
// What an export returned that can be written: {dataUrl}, {bytes} or {text}.
function findExportable(value) {
  if (typeof value === 'string') {
    if (value.startsWith('data:')) return { dataUrl: value };
    return value ? { text: value } : null;
  }
  if (Array.isArray(value)) {
    const head = value.slice(0, 200);
    if (head.length && head.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return { bytes: value };
    for (const item of value) {
      const found = findExportable(item);
      if (found) return found;
    }
    return null;
  }
  if (!isObject(value)) return null;
  for (const k of CONTENT_KEYS) {
    if (!(k in value)) continue;
    const found = findExportable(value[k]);
    if (found) return found;
  }
  for (const v of Object.values(value)) {
    const found = findExportable(v);
    if (found) return found;
  }
  return null;
}

function decodeDataUrl(url) {
  const comma = url.indexOf(',');
  const head = url.slice(0, comma);
  const rest = url.slice(comma + 1);
  return head.includes(';base64') ? Buffer.from(rest, 'base64') : Buffer.from(rest, 'utf8');
}

// The entries of a ZIP archive from its central directory: name and data (stored or deflated).
function readZip(bytes) {
  let end = -1;
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 65557); --i) {
    if (bytes.readUInt32LE(i) === 0x06054b50) { end = i; break; }
  }
  if (end < 0) throw new Error('no end of central directory');
  const count = bytes.readUInt16LE(end + 10);
  let at = bytes.readUInt32LE(end + 16);
  const entries = [];
  for (let n = 0; n < count; ++n) {
    if (bytes.readUInt32LE(at) !== 0x02014b50) throw new Error('broken central directory');
    const method = bytes.readUInt16LE(at + 10);
    const size = bytes.readUInt32LE(at + 20);
    const nameLength = bytes.readUInt16LE(at + 28);
    const extra = bytes.readUInt16LE(at + 30);
    const comment = bytes.readUInt16LE(at + 32);
    const local = bytes.readUInt32LE(at + 42);
    const name = bytes.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    const dataAt = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    const raw = bytes.subarray(dataAt, dataAt + size);
    entries.push({ name, data: () => (method === 8 ? zlib.inflateRawSync(raw) : Buffer.from(raw)) });
    at += 46 + nameLength + extra + comment;
  }
  return entries;
}

const JSON_TYPES = { 'build-center': 'sivo_project', browser: 'sivo_browser_workspace', 'code-studio': 'sivo_code_project',
  files: 'sivo_files_workspace', notes: 'sivo_visual_notes', settings: 'sivo_workspace_settings' };
const PWA_MEMBERS = ['build-receipt.json', 'index.html', 'manifest.webmanifest', 'service-worker.js', 'sivo.project.json'];

// Throws with the reason a saved file is not what its format promises.
function checkSaved(file, format, app) {
  const kind = String(format).toLowerCase().replace(/^\./, '');
  const bytes = fs.readFileSync(file);
  const parse = () => JSON.parse(bytes.toString('utf8'));
  if (kind === 'png') {
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    if (bytes.length < 1000 || !bytes.subarray(0, 8).equals(signature)) throw new Error('saved PNG is empty or has an invalid signature');
  } else if (kind === 'gltf') {
    let doc = null;
    try { doc = parse(); } catch { doc = null; }
    if (doc?.asset?.version !== '2.0') throw new Error('saved GLTF is missing asset.version=2.0');
  } else if (kind === 'glb') {
    if (bytes.length < 20 || bytes.subarray(0, 4).toString('latin1') !== 'glTF') throw new Error('saved GLB is empty or has an invalid signature');
    if (bytes.readUInt32LE(4) !== 2 || bytes.readUInt32LE(8) !== bytes.length) throw new Error('saved GLB has an invalid version or byte length');
  } else if (kind === 'stl') {
    if (bytes.length < 84) throw new Error('saved STL is too small');
    const triangles = bytes.readUInt32LE(80);
    if (triangles < 1 || bytes.length < 84 + 50 * triangles) throw new Error('saved STL has an invalid binary triangle table');
  } else if (kind === 'json' || kind === 'project' || kind === 'otio') {
    const doc = parse();
    if (kind === 'otio' && doc?.OTIO_SCHEMA !== 'Timeline.1') throw new Error('saved OTIO is not a Timeline.1 document');
    if (kind !== 'otio') {
      const expected = JSON_TYPES[app] ?? 'video_project';
      if (doc?.type !== expected) throw new Error(`saved ${app || 'studio'} JSON has the wrong type (expected ${expected})`);
    }
  } else if (kind === 'edl') {
    if (!bytes.toString('utf8').startsWith('TITLE: SIVO VIDEO PROJECT')) throw new Error('saved EDL is missing its project header');
  } else if (kind === 'pwa') {
    if (bytes.length < 1000 || bytes[0] !== 0x50 || bytes[1] !== 0x4b || bytes[2] !== 3 || bytes[3] !== 4) {
      throw new Error('saved PWA package is not a valid ZIP archive');
    }
    const entries = readZip(bytes);
    const names = new Set(entries.map((e) => e.name.toLowerCase()));
    const missing = PWA_MEMBERS.filter((m) => !names.has(m)).sort();
    if (missing.length) throw new Error('saved PWA package is missing: ' + missing.join(', '));
    let receipt = null;
    try { receipt = JSON.parse(entries.find((e) => e.name.toLowerCase() === 'build-receipt.json').data().toString('utf8')); } catch { receipt = null; }
    if (receipt?.kind !== 'sivo-pwa-build-receipt') throw new Error('saved PWA package has the wrong build receipt');
  }
}

let app = payload.app;
let commandGlobal = payload.command_global;
let hole = null;
let browser = null;
let context = null;
try {
  // The node's own origin is reached directly; every other connection goes to the refusing proxy,
  // and the context lets only the node's origin through.
  const origin = new URL(payload.url).origin;
  hole = await blackhole();
  browser = await launchBrowser(chromium, hole.origin, { bypass: new URL(payload.url).hostname,
    args: ['--use-gl=swiftshader', '--enable-webgl', '--ignore-gpu-blocklist'] });
  context = await browser.newContext({ viewport: { width: 1440, height: 1000 }, acceptDownloads: true,
    serviceWorkers: 'block' });
  await context.route('**/*', (route) => {
    let url = null;
    try { url = new URL(route.request().url()); } catch { url = null; }
    return url && url.origin === origin ? route.continue() : route.abort('blockedbyclient');
  });
  await context.routeWebSocket(() => true, (ws) => ws.close());
  const page = await context.newPage();
  // The page's own uncaught errors tell why a studio never became ready.
  const pageErrors = [];
  page.on('pageerror', (e) => { if (pageErrors.length < 5) pageErrors.push(compact(errText(e), 220)); });
  report.page_errors = pageErrors;
  await page.addInitScript((eventName) => {
    window.__sivoStudioReady = false;
    const ready = () => { window.__sivoStudioReady = true; };
    window.addEventListener(eventName, ready);
    window.addEventListener('message', (m) => {
      const d = m.data;
      if (d === eventName || (d && (d.type === eventName || d.event === eventName))) ready();
    });
  }, payload.ready_event);
  // A page this node does not serve never becomes ready: say so at once.
  const served = await context.request.get(payload.url, { timeout: 30000 });
  if (served.status() >= 400) throw new Error(`the ${app} page is not served by this node (HTTP ${served.status()})`);
  await page.goto(payload.url, { waitUntil: 'load', timeout: 30000 });
  await page.waitForFunction((name) => window.__sivoStudioReady === true && typeof window[name] === 'function',
    commandGlobal, { timeout: 30000 });

  const run = (command) => page.evaluate(async ([name, cmd]) => {
    const f = window[name];
    if (typeof f !== 'function') throw new Error(`${name} is not a function`);
    const result = await f(cmd);
    return result === undefined ? null : JSON.parse(JSON.stringify(result));
  }, [commandGlobal, command]);

  const commands = Array.isArray(payload.commands) ? payload.commands : [];
  for (let index = 0; index < commands.length; ++index) {
    const command = commands[index];
    const action = command?.action ?? null;
    const entry = { index, action };
    try {
      let result = await run(command);
      const lower = String(action ?? '').toLowerCase();
      if (app === '3d-studio' && (lower === 'sendtoworldlab' || lower === 'sendworld')) {
        await page.waitForURL(/\/world-lab\.html(\?.*)?$/, { waitUntil: 'load', timeout: 15000 });
        await page.waitForFunction(() => typeof window.__sivoWorldLabCommand === 'function', null, { timeout: 30000 });
        await page.waitForFunction(() => {
          const m = typeof window.__sivoWorldLabManifest === 'function' ? window.__sivoWorldLabManifest() : null;
          return Array.isArray(m?.objects) && m.objects.some((o) => o && o.imported);
        }, null, { timeout: 15000 });
        app = 'world-lab';
        commandGlobal = '__sivoWorldLabCommand';
        report.transition = { from: '3d-studio', to: 'world-lab', animation_handoff: true };
        entry.transitioned_to = 'world-lab';
        result = await run({ action: 'getState' });
      }
      entry.ok = !(isObject(result) && result.ok === false);
      entry.summary = summarize(result);
      if (entry.ok) report.commands_run += 1;
      else entry.error = compact(result.error ?? result.message ?? 'command returned ok=false', 220);
    } catch (e) {
      entry.ok = false;
      entry.error = compact(errText(e), 220);
    }
    report.results.push(entry);
  }

  report.app = app;
  try {
    report.final_state = summarize(await run({ action: 'getState' }));
  } catch (e) {
    report.final_state_error = compact(errText(e), 220);
  }
  const stamp = String(Date.now());

  // The Image Studio's picture as PNG: refused when it holds no image yet; else the first of its
  // own actions that answers a PNG data URL, else the page's first canvas larger than 32 pixels.
  const imageStudioPng = async () => {
    const state = await run({ action: 'getState' });
    if (isObject(state) && state.hasImage !== true) {
      throw new Error('image-studio has no image to export; create, generate, or load one first');
    }
    for (const action of ['getImage', 'export', 'screenshot']) {
      try {
        const result = await run({ action });
        const png = findText(result, 'data:image/png');
        if (png) return { png, source: action, summary: summarize(result) };
      } catch { /* the next action is tried */ }
    }
    const png = await page.evaluate(() => {
      const canvas = [...document.querySelectorAll('canvas')].find((c) => c.width > 32 && c.height > 32);
      return canvas ? canvas.toDataURL('image/png') : null;
    });
    if (png) return { png, source: 'canvas', summary: { source: 'canvas.toDataURL' } };
    throw new Error('image-studio did not return an exportable PNG');
  };

  if (payload.screenshot === true) {
    const file = path.join(payload.artifact_dir, `${app}-${stamp}-proof.png`);
    try {
      let source = 'playwright';
      let summary = { source: 'page.screenshot' };
      let png = null;
      if (app === 'image-studio') {
        ({ png, source, summary } = await imageStudioPng());
      } else {
        try {
          const shot = await run({ action: 'screenshot' });
          if (!(isObject(shot) && shot.ok === false)) png = findText(shot, 'data:image/png');
          if (png) { source = 'screenshot'; summary = summarize(shot); }
        } catch { png = null; }
      }
      if (png) fs.writeFileSync(file, decodeDataUrl(png));
      else await page.screenshot({ path: file });
      checkSaved(file, 'png', app);
      report.artifact_paths.push(file);
      report.screenshot = { ok: true, path: file, source, summary };
    } catch (e) {
      report.screenshot = { ok: false, error: compact(errText(e), 220) };
    }
  }

  if (payload.export_action) {
    const format = payload.export || 'bin';
    const extension = format.toLowerCase() === 'pwa' ? 'zip' : format.toLowerCase();
    const file = path.join(payload.artifact_dir, `${app}-${stamp}.${extension}`);
    try {
      let source;
      const lower = format.toLowerCase();
      if (app === 'image-studio' && lower === 'png') {
        const picture = await imageStudioPng();
        fs.writeFileSync(file, decodeDataUrl(picture.png));
        source = picture.source;
      } else if (lower === 'glb' || lower === 'stl') {
        const command = { action: payload.export_action, ...(lower === 'glb' ? { binary: true } : {}) };
        const [download] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), run(command)]);
        await download.saveAs(file);
        source = download.suggestedFilename();
      } else {
        const result = await run({ action: payload.export_action, download: false, format });
        if (isObject(result) && result.ok === false) {
          throw new Error(compact(result.error ?? result.message ?? `${payload.export_action} returned ok=false`, 220));
        }
        const content = findExportable(result);
        if (!content) throw new Error(`${payload.export_action} did not return exportable content`);
        if (content.dataUrl) fs.writeFileSync(file, decodeDataUrl(content.dataUrl));
        else if (content.bytes) fs.writeFileSync(file, Buffer.from(content.bytes));
        else fs.writeFileSync(file, content.text, 'utf8');
        source = payload.export_action;
      }
      checkSaved(file, format, app);
      report.artifact_paths.push(file);
      report.export = { ok: true, format, path: file, source, summary: { bytes: fs.statSync(file).size } };
    } catch (e) {
      report.export = { ok: false, format: payload.export, error: compact(errText(e), 220) };
    }
  }

  report.ok = report.results.every((r) => r.ok) && report.screenshot?.ok !== false && report.export?.ok !== false;
} catch (e) {
  report.ok = false;
  report.error = compact(errText(e), 260);
} finally {
  if (context) await context.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  if (hole) hole.server.close();
}
say(report);
