// The Build Center page: one project's build configuration kept in the page, checked against the
// platforms its runtime can reach, exported as a manifest and as an installable web app package
// (a ZIP made here, entries stored uncompressed). The controls and the agent function
// window.__sivoBuildCenterCommand run the same actions:
//   getState; configureProject {name, id, version}; setRuntime {runtime}; setTargets {targets};
//   addCapability {capability}; removeCapability {capability}; validate; exportManifest / export
//   {download}; exportPWA {download}; requestBuild; requestDeviceTest.
// An action answers an object; {ok: false, error} when it is refused. No native build runs on this
// page: a build or device-test request is refused rather than pretended.

const RUNTIMES = {
  web: ['web'],
  pwa: ['web', 'android', 'ios', 'windows', 'macos', 'linux'],
  capacitor: ['web', 'android', 'ios'],
  electron: ['windows', 'macos', 'linux'],
  tauri: ['windows', 'macos', 'linux'],
};
const PLATFORMS = ['web', 'android', 'ios', 'windows', 'macos', 'linux'];
const CAPABILITIES = ['camera', 'microphone', 'geolocation', 'notifications', 'bluetooth', 'filesystem', 'clipboard',
  'vibration'];

const state = { name: 'Sivo App', id: 'sivo-app', version: '0.1.0', runtime: 'pwa', targets: ['web'],
  capabilities: [], validation: null, updated: 0 };

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const refuse = (error) => ({ ok: false, error });
const text = (v) => (typeof v === 'string' ? v.trim() : '');

function snapshot() {
  return { ok: true, name: state.name, id: state.id, version: state.version, runtime: state.runtime,
    targets: [...state.targets], capabilities: [...state.capabilities], validation: state.validation,
    updated: state.updated };
}

function changed() {
  state.updated += 1;
  state.validation = null;
  render();
  return snapshot();
}

function check() {
  const problems = [];
  if (!state.name) problems.push('the project needs a name');
  if (!/^[a-z0-9][a-z0-9-]{0,63}$/.test(state.id)) problems.push('the id must be lower-case letters, digits and hyphens');
  if (!state.targets.length) problems.push('choose at least one platform');
  const reach = RUNTIMES[state.runtime] ?? [];
  for (const t of state.targets) if (!reach.includes(t)) problems.push(`${state.runtime} cannot build for ${t}`);
  return { ok: problems.length === 0, problems,
    note: 'A browser preview is no proof of a native build: a native build needs its device test.' };
}

function manifest() {
  return { type: 'sivo_project', schema: 'sivo.build/v1', name: state.name, id: state.id, version: state.version,
    runtime: state.runtime, targets: [...state.targets], capabilities: [...state.capabilities],
    validation: check() };
}

// CRC-32 (IEEE), as ZIP entries carry it.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of stored entries: [name, text] pairs.
function zip(files) {
  const encoder = new TextEncoder();
  const parts = [];
  const central = [];
  let offset = 0;
  for (const [name, body] of files) {
    const nameBytes = encoder.encode(name);
    const data = encoder.encode(body);
    const crc = crc32(data);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, data.length, true);
    local.setUint16(26, nameBytes.length, true);
    parts.push(new Uint8Array(local.buffer), nameBytes, data);
    const entry = new DataView(new ArrayBuffer(46));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint16(4, 20, true);
    entry.setUint16(6, 20, true);
    entry.setUint32(16, crc, true);
    entry.setUint32(20, data.length, true);
    entry.setUint32(24, data.length, true);
    entry.setUint16(28, nameBytes.length, true);
    entry.setUint32(42, offset, true);
    central.push(new Uint8Array(entry.buffer), nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const size = central.reduce((n, p) => n + p.length, 0);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, files.length, true);
  end.setUint16(10, files.length, true);
  end.setUint32(12, size, true);
  end.setUint32(16, offset, true);
  const all = [...parts, ...central, new Uint8Array(end.buffer)];
  const out = new Uint8Array(all.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of all) { out.set(p, at); at += p.length; }
  return out;
}

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function pwaFiles() {
  const project = manifest();
  const title = escapeHtml(state.name);
  return [
    ['index.html', `<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n`
      + `<meta name="viewport" content="width=device-width, initial-scale=1">\n<title>${title}</title>\n`
      + '<link rel="manifest" href="manifest.webmanifest">\n</head>\n<body>\n'
      + `<main><h1>${title}</h1><p>Version ${escapeHtml(state.version)}, built for ${state.targets.join(', ')}.</p></main>\n`
      + "<script>if ('serviceWorker' in navigator) navigator.serviceWorker.register('service-worker.js');</script>\n"
      + '</body>\n</html>\n'],
    ['manifest.webmanifest', JSON.stringify({ name: state.name, short_name: state.name.slice(0, 12), id: state.id,
      start_url: './index.html', display: 'standalone', background_color: '#ffffff', theme_color: '#10a37f' }, null, 2)],
    ['service-worker.js', "const CACHE = 'sivo-pwa-v1';\nconst FILES = ['./', './index.html', './manifest.webmanifest'];\n"
      + "self.addEventListener('install', (e) => e.waitUntil(caches.open(CACHE).then((c) => c.addAll(FILES))));\n"
      + "self.addEventListener('fetch', (e) => e.respondWith(caches.match(e.request).then((r) => r || fetch(e.request))));\n"],
    ['sivo.project.json', JSON.stringify(project, null, 2)],
    ['BUILD-RECEIPT.json', JSON.stringify({ kind: 'sivo-pwa-build-receipt', id: state.id, version: state.version,
      runtime: state.runtime, targets: [...state.targets], files: ['index.html', 'manifest.webmanifest',
        'service-worker.js', 'sivo.project.json'], native_build: false }, null, 2)],
  ];
}

function base64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function download(name, type, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

const ACTIONS = {
  getState: () => snapshot(),
  configureProject: (c) => {
    if ('name' in c) { if (!text(c.name)) return refuse('name must be a non-empty text'); state.name = text(c.name); }
    if ('id' in c) state.id = text(c.id);
    if ('version' in c) { if (!text(c.version)) return refuse('version must be a non-empty text'); state.version = text(c.version); }
    return changed();
  },
  setRuntime: (c) => {
    if (!(text(c.runtime) in RUNTIMES)) return refuse(`runtime must be one of ${Object.keys(RUNTIMES).join(', ')}`);
    state.runtime = text(c.runtime);
    return changed();
  },
  setTargets: (c) => {
    const targets = Array.isArray(c.targets) ? c.targets.map(text) : null;
    if (!targets || targets.some((t) => !PLATFORMS.includes(t))) return refuse(`targets must be a list of ${PLATFORMS.join(', ')}`);
    state.targets = [...new Set(targets)];
    return changed();
  },
  addCapability: (c) => {
    const name = text(c.capability ?? c.name);
    if (!CAPABILITIES.includes(name)) return refuse(`capability must be one of ${CAPABILITIES.join(', ')}`);
    if (!state.capabilities.includes(name)) state.capabilities.push(name);
    return changed();
  },
  removeCapability: (c) => {
    const name = text(c.capability ?? c.name);
    if (!state.capabilities.includes(name)) return refuse(`${name || 'that capability'} is not asked for`);
    state.capabilities = state.capabilities.filter((n) => n !== name);
    return changed();
  },
  validate: () => {
    state.validation = check();
    render();
    return { ...state.validation, ok: state.validation.ok, status: state.validation.ok ? 'valid' : 'invalid' };
  },
  exportManifest: (c) => {
    const content = JSON.stringify(manifest(), null, 2);
    if (c.download !== false) download(`${state.id || 'project'}.sivo.json`, 'application/json', new TextEncoder().encode(content));
    return { ok: true, format: 'json', content };
  },
  exportPWA: (c) => {
    const verdict = check();
    if (!verdict.ok) return refuse(`the configuration does not pass its check: ${verdict.problems.join('; ')}`);
    const bytes = zip(pwaFiles());
    if (c.download !== false) download(`${state.id}-pwa.zip`, 'application/zip', bytes);
    return { ok: true, format: 'pwa', bytes: bytes.length, dataUrl: `data:application/zip;base64,${base64(bytes)}` };
  },
  requestBuild: () => refuse('no native build runner is attached to this page; export the PWA package instead'),
  requestDeviceTest: () => refuse('no test device is attached to this page; a native build needs its device test'),
};
ACTIONS.export = ACTIONS.exportManifest;

function run(command) {
  if (!command || typeof command !== 'object') return refuse('a command is an object with an "action"');
  const act = ACTIONS[command.action];
  if (!act) return refuse(`unknown action ${JSON.stringify(command.action)}; known: ${Object.keys(ACTIONS).join(', ')}`);
  return act(command);
}

function say(message, kind) {
  const status = $('build-status');
  status.textContent = message;
  status.dataset.kind = kind;
}

function render() {
  $('project-name').value = state.name;
  $('project-id').value = state.id;
  $('project-version').value = state.version;
  $('runtime-choice').value = state.runtime;
  for (const p of PLATFORMS) $(`target-${p}`).checked = state.targets.includes(p);
  $('capability-list').replaceChildren(...state.capabilities.map((name) => {
    const item = document.createElement('li');
    item.dataset.testid = 'capability-item';
    item.textContent = `${name} `;
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'sivo-quiet';
    remove.dataset.testid = 'capability-remove';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => act({ action: 'removeCapability', capability: name }));
    item.append(remove);
    return item;
  }));
  const box = $('validation');
  box.textContent = state.validation ? (state.validation.ok ? 'Ready to build.' : state.validation.problems.join('\n')) : '';
  box.dataset.ok = state.validation ? String(state.validation.ok) : '';
}

function act(command) {
  const result = run(command);
  if (result.ok === false) say(result.error, 'error');
  else say('Done.', 'ok');
  return result;
}

function wire() {
  $('runtime-choice').replaceChildren(...Object.keys(RUNTIMES).map((r) => new Option(r, r)));
  $('target-list').replaceChildren(...PLATFORMS.map((p) => {
    const label = document.createElement('label');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.dataset.testid = `target-${p}`;
    box.addEventListener('change', () => act({ action: 'setTargets',
      targets: PLATFORMS.filter((q) => $(`target-${q}`).checked) }));
    label.append(box, ` ${p}`);
    return label;
  }));
  document.getElementById('capability-names').replaceChildren(...CAPABILITIES.map((c) => new Option(c)));
  $('project-form').addEventListener('submit', (e) => {
    e.preventDefault();
    act({ action: 'configureProject', name: $('project-name').value, id: $('project-id').value,
      version: $('project-version').value });
  });
  $('runtime-choice').addEventListener('change', (e) => act({ action: 'setRuntime', runtime: e.target.value }));
  $('capability-form').addEventListener('submit', (e) => {
    e.preventDefault();
    act({ action: 'addCapability', capability: $('capability-name').value });
    $('capability-name').value = '';
  });
  $('validate').addEventListener('click', () => act({ action: 'validate' }));
  $('export-manifest').addEventListener('click', () => act({ action: 'exportManifest' }));
  $('export-pwa').addEventListener('click', () => act({ action: 'exportPWA' }));
  render();
  window.__sivoBuildCenterCommand = (command) => run(command);
  window.dispatchEvent(new Event('sivo-build-center-ready'));
}

wire();
