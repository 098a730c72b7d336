// The file manager page: one folder of one device at a time, through the node's file routes
// (GET /files/machines, /files/browse, /files/read; POST /files/write, /files/mkdir, /files/move,
// /files/upload; DELETE /files/delete), which serve this device, forward to a paired device by its
// name, or reach a saved file machine. The routes are the device owner's: another account, or a
// page without a sign-in, is refused with a plain message and keeps its sign-in. The controls and
// the agent function window.__sivoFilesCommand run the same actions:
//   getState; listDevices; pickDevice {host}; browse {path}; up; read {path};
//   write {path, content}; mkdir {path}; move {from, to}; remove {path}; export {download}.
// A path that does not begin with "/" or "~" is taken inside the folder shown. An action answers
// an object; {ok: false, error} when it is refused, with the route's own reason when it gave one.
import { ApiError, apiUrl, del, get, getToken, post } from './api.js';
import { act as actOn, installAgent, refuse, saveJson, say as sayOn, text } from './studio-agent.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const state = { host: 'local', path: '', entries: [], devices: [], preview: null, updated: 0 };
const OWNER_ONLY = 'the file manager needs the device owner to sign in';

// One route call; a refusal of the sign-in or a route's `detail` becomes the thrown reason.
async function call(send) {
  let answer;
  try {
    answer = await send();
  } catch (e) {
    throw new Error(e instanceof ApiError && e.status === 401 ? OWNER_ONLY : String(e?.message ?? e));
  }
  if (answer && typeof answer === 'object' && typeof answer.detail === 'string' && answer.ok !== true)
    throw new Error(answer.detail);
  return answer;
}
const keep = { keepSignIn: true };
const query = (path) => `host=${encodeURIComponent(state.host)}&path=${encodeURIComponent(path)}`;

function inFolder(raw) {
  const path = text(raw);
  if (!path || path.startsWith('/') || path.startsWith('~')) return path;
  return `${state.path.replace(/\/+$/, '')}/${path}`;
}

function parentOf(path) {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : trimmed.slice(0, cut);
}

function snapshot(extra = {}) {
  return { ok: true, host: state.host, path: state.path,
    entries: state.entries.map((e) => ({ name: e.name, type: e.is_dir ? 'folder' : 'file', size: e.size })),
    devices: state.devices.map((d) => d.name), updated: state.updated, ...extra };
}

function changed(extra = {}) {
  state.updated += 1;
  render();
  return snapshot(extra);
}

async function listDevices() {
  const answer = await call(() => get('/files/machines', keep));
  state.devices = Array.isArray(answer?.machines) ? answer.machines.filter((m) => typeof m?.name === 'string') : [];
  return changed();
}

async function browse(path) {
  const answer = await call(() => get(`/files/browse?${query(path)}`, keep));
  state.entries = Array.isArray(answer?.entries) ? answer.entries : [];
  state.path = typeof answer?.path === 'string' ? answer.path : path;
  return changed();
}

async function pickDevice(host) {
  if (!host) return refuse('host is required');
  if (state.devices.length === 0) await listDevices();
  if (!state.devices.some((d) => d.name === host)) return refuse(`no device or machine named "${host}"`);
  state.host = host;
  state.preview = null;
  return browse('');
}

async function read(path) {
  const answer = await call(() => get(`/files/read?${query(path)}`, keep));
  state.preview = { path: answer.path ?? path, content: String(answer.content ?? ''), truncated: answer.truncated === true };
  return changed({ preview: { path: state.preview.path, bytes: answer.bytes ?? null, truncated: state.preview.truncated } });
}

// A change, then the folder shown listed again so the page shows what the device now holds.
async function changeThenList(send, extra) {
  await call(send);
  return { ...(await browse(state.path)), ...extra };
}

async function upload(files) {
  const form = new FormData();
  for (const file of files) form.append('file', file, file.name);
  // FormData goes through fetch directly: the shared request helper sends other bodies as JSON.
  const response = await fetch(apiUrl(`/files/upload?${query(state.path)}`), {
    method: 'POST', headers: { Authorization: `Bearer ${getToken()}` }, body: form, cache: 'no-store' });
  if (response.status === 401) return refuse(OWNER_ONLY);
  const answer = await response.json().catch(() => null);
  if (answer?.ok !== true) return refuse(answer?.detail ?? `the upload failed (HTTP ${response.status})`);
  const failed = (answer.uploaded ?? []).filter((u) => u.error);
  if (failed.length) return refuse(`${failed[0].filename}: ${failed[0].error}`);
  return { ...(await browse(state.path)), uploaded: answer.count };
}

const workspace = () => ({ type: 'sivo_files_workspace', schema: 'sivo.files/v1', host: state.host, path: state.path,
  entries: snapshot().entries });

async function run(c, action) {
  try {
    switch (action) {
      case 'getState': return snapshot();
      case 'listDevices': return await listDevices();
      case 'pickDevice': return await pickDevice(text(c.host));
      case 'browse': return await browse(inFolder(c.path));
      case 'up': return await browse(parentOf(state.path));
      case 'read': {
        const path = inFolder(c.path);
        return path ? await read(path) : refuse('path is required');
      }
      case 'write': {
        const path = inFolder(c.path);
        if (!path) return refuse('path is required');
        const content = typeof c.content === 'string' ? c.content : '';
        return await changeThenList(() => post('/files/write', { host: state.host, path, content }, keep), { written: path });
      }
      case 'mkdir': {
        const path = inFolder(c.path);
        if (!path) return refuse('path is required');
        return await changeThenList(() => post('/files/mkdir', { host: state.host, path }, keep), { made: path });
      }
      case 'move': {
        const src = inFolder(c.from);
        const dst = inFolder(c.to);
        if (!src || !dst) return refuse('from and to are required');
        return await changeThenList(() => post('/files/move', { host: state.host, src, dst }, keep), { moved: dst });
      }
      case 'remove': {
        const path = inFolder(c.path);
        if (!path) return refuse('path is required');
        if (state.preview?.path === path) state.preview = null;
        return await changeThenList(() => del(`/files/delete?${query(path)}`, keep), { removed: path });
      }
      case 'export': return saveJson('files-workspace.json', workspace(), c.download);
      default: return refuse(`unknown action "${action}"`);
    }
  } catch (e) {
    return refuse(String(e?.message ?? e));
  }
}

const status = () => $('files-status');
let command = null;
const act = (c) => actOn(command, status(), c);

function render() {
  const picker = $('device-picker');
  picker.replaceChildren(...state.devices.map((d) => {
    const option = document.createElement('option');
    option.value = d.name;
    option.textContent = d.name === 'local' ? 'This device' : `${d.name} (${d.machine_type ?? d.source ?? 'device'})`;
    return option;
  }));
  picker.value = state.host;
  $('folder-path').value = state.path;
  $('entry-list').replaceChildren(...state.entries.map((entry) => {
    const item = document.createElement('li');
    item.dataset.testid = 'entry-item';
    item.dataset.path = entry.path;
    if (entry.is_dir) item.dataset.dir = 'true';
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'sivo-quiet';
    open.textContent = entry.is_dir ? `${entry.name}/` : entry.name;
    open.addEventListener('click', () => act({ action: entry.is_dir ? 'browse' : 'read', path: entry.path }));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'sivo-quiet';
    remove.dataset.testid = 'entry-remove';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => {
      if (window.confirm(`Remove ${entry.name}?`)) act({ action: 'remove', path: entry.path });
    });
    item.append(open, remove);
    return item;
  }));
  $('preview-path').textContent = state.preview ? state.preview.path + (state.preview.truncated ? ' (first part)' : '') : '';
  $('preview').textContent = state.preview ? state.preview.content : '';
}

function wire() {
  $('device-picker').addEventListener('change', (e) => act({ action: 'pickDevice', host: e.target.value }));
  $('folder-go').addEventListener('click', () => act({ action: 'browse', path: $('folder-path').value }));
  $('folder-up').addEventListener('click', () => act({ action: 'up' }));
  $('new-folder').addEventListener('click', () => act({ action: 'mkdir', path: $('new-name').value }));
  $('new-file').addEventListener('click', () => act({ action: 'write', path: $('new-name').value, content: '' }));
  $('upload').addEventListener('change', async (e) => {
    const files = [...e.target.files];
    e.target.value = '';
    const result = await upload(files).catch((error) => refuse(String(error?.message ?? error)));
    if (result?.ok === false) sayOn(status(), result.error, 'error');
    else sayOn(status(), 'Uploaded.', 'ok');
  });
  render();
  sayOn(status(), 'Ready.', 'info');
  command = installAgent('__sivoFilesCommand', 'sivo-files-ready', run);
  // What the signed-in owner sees first: the devices and this device's home folder.
  if (getToken()) act({ action: 'pickDevice', host: 'local' });
}

wire();
