// The Code Studio page: a code project's files kept in the page and published into its folder on
// this device through POST /api/code-studio/commit, which answers the project's new revision (or a
// revision conflict when another editor published first). The page names the project by an id of
// its own, chosen at the first publish and kept for every later one; the route finds the
// project's folder from it. Loading takes a published project (this one, or another by its id)
// back into the page from that folder: its revision from GET /api/code-studio/state and each
// file through GET /files/read. The controls and the agent function
// window.__sivoCodeStudioCommand run the same actions:
//   getState; configureProject {name}; addFile {path, content}; editFile {path, content};
//   removeFile {path}; openFile {path}; publish; load {id, discard}; export {download}.
// A path is relative, with "/" between its parts and no "." or ".." part. An action answers an
// object; {ok: false, error} when it is refused (publishing or loading without the owner's
// sign-in is, and so is a load that would drop changes not yet published, unless `discard`).
import { ApiError, get, post } from './api.js';
import { act as actOn, installAgent, refuse, saveJson, say as sayOn, text } from './studio-agent.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const project = { name: 'Code project', id: '', root: '', revision: 0, files: new Map(), open: '', published: null,
  updated: 0 };

// A fresh project id: "code-" and 16 random hex digits (getRandomValues works on plain-http
// origins too, where randomUUID does not).
// Whether the project's name or files changed since the last publish or load.
let unpublished = false;

function newProjectId() {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `code-${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

function cleanPath(raw) {
  const path = text(raw).replaceAll('\\', '/');
  if (!path || path.startsWith('/') || path.length > 300) return null;
  const parts = path.split('/');
  return parts.every((p) => p && p !== '.' && p !== '..') ? parts.join('/') : null;
}

function snapshot() {
  const files = [...project.files.entries()].sort(([a], [b]) => a.localeCompare(b))
    .map(([path, content]) => ({ name: path, bytes: new TextEncoder().encode(content).length }));
  return { ok: true, name: project.name, id: project.id || null, folder: project.root || null,
    revision: project.revision, files, selectedId: project.open || null, status: project.published,
    updated: project.updated };
}

function changed(extra = {}) {
  project.updated += 1;
  render();
  return { ...snapshot(), ...extra };
}

function manifest() {
  return { type: 'sivo_code_project', schema: 'sivo.code/v1', name: project.name, id: project.id || null,
    revision: project.revision,
    files: [...project.files.entries()].sort(([a], [b]) => a.localeCompare(b)).map(([path, content]) => ({ path, content })) };
}

async function publish() {
  if (project.files.size === 0) return refuse('add a file before publishing');
  const id = project.id || newProjectId();
  const body = { project_id: id, name: project.name, files: manifest().files, expected_revision: project.revision,
    editor_revision: project.updated };
  let answer;
  try {
    // Only the device owner may publish: another account's refusal leaves its sign-in alone.
    answer = await post('/api/code-studio/commit', body, { keepSignIn: true });
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) return refuse('publishing needs the device owner to sign in');
    return refuse(String(e?.message ?? e));
  }
  if (answer?.outcome !== 'published') {
    project.published = answer?.outcome ?? 'refused';
    render();
    return refuse(answer?.outcome === 'revision_conflict'
      ? 'another editor published first: reload the project before publishing again'
      : `the project was not published (${answer?.reason ?? answer?.outcome ?? 'no answer'}${answer?.detail ? `: ${answer.detail}` : ''})`);
  }
  project.id = id;
  if (typeof answer.root === 'string') project.root = answer.root;
  project.revision = answer.revision ?? project.revision;
  project.published = 'published';
  unpublished = false;
  return changed({ root: answer.root });
}

const ownerOnly = (e, what) =>
  refuse(e instanceof ApiError && e.status === 401 ? `${what} needs the device owner to sign in` : String(e?.message ?? e));

// The published state of project `c.id` (this page's project when not given), read from its
// folder. Nothing in the page changes unless every file was read whole.
async function load(c) {
  const id = text(c.id) || project.id;
  if (!id) return refuse('publish the project first, or give the id of the project to load');
  if (unpublished && c.discard !== true)
    return refuse('the page has changes that were not published: load with discard to drop them');
  let state;
  try {
    state = await get(`/api/code-studio/state?project_id=${encodeURIComponent(id)}&name=${encodeURIComponent(project.name)}`,
      { keepSignIn: true });
  } catch (e) {
    return ownerOnly(e, 'loading');
  }
  if (state?.ok !== true || typeof state.root !== 'string') return refuse(state?.detail ?? 'the project could not be opened');
  const files = new Map();
  for (const path of Array.isArray(state.files) ? state.files : []) {
    let file;
    try {
      file = await get(`/files/read?host=local&path=${encodeURIComponent(`${state.root}/${path}`)}`, { keepSignIn: true });
    } catch (e) {
      return ownerOnly(e, 'loading');
    }
    if (typeof file?.content !== 'string') return refuse(`${path} could not be read (${file?.detail ?? 'no answer'})`);
    // A cut copy published back would cut the file on disk.
    if (file.truncated) return refuse(`${path} is too large to edit here`);
    files.set(path, file.content);
  }
  project.id = id;
  project.root = state.root;
  project.revision = state.revision ?? 0;
  project.files = files;
  project.open = files.has(project.open) ? project.open : ([...files.keys()].sort()[0] ?? '');
  project.published = 'loaded';
  unpublished = false;
  return changed({ root: state.root });
}


async function run(c, action) {
  switch (action) {
    case 'getState': return snapshot();
    case 'configureProject':
      if (!text(c.name)) return refuse('name is required');
      project.name = text(c.name).slice(0, 120);
      unpublished = true;
      return changed();
    case 'addFile':
    case 'editFile': {
      const path = cleanPath(c.path);
      if (!path) return refuse('path must be relative, without "." or ".." parts');
      if (action === 'addFile' && project.files.has(path)) return refuse(`${path} is already in the project`);
      if (action === 'editFile' && !project.files.has(path)) return refuse(`${path} is not in the project`);
      const content = typeof c.content === 'string' ? c.content : '';
      project.files.set(path, content);
      project.open = path;
      unpublished = true;
      return changed({ name: path });
    }
    case 'openFile': {
      const path = cleanPath(c.path);
      if (!path || !project.files.has(path)) return refuse(`${text(c.path)} is not in the project`);
      project.open = path;
      return changed({ name: path });
    }
    case 'removeFile': {
      const path = cleanPath(c.path);
      if (!path || !project.files.delete(path)) return refuse(`${text(c.path)} is not in the project`);
      if (project.open === path) project.open = '';
      unpublished = true;
      return changed();
    }
    case 'publish': return publish();
    case 'load': return load(c);
    case 'export': return saveJson('code-project.json', manifest(), c.download);
    default: return refuse(`unknown action "${action}"`);
  }
}

const status = () => $('code-status');
let command = null;
const act = (c) => actOn(command, status(), c);

function render() {
  $('project-name').value = project.name;
  $('project-id').textContent = project.id || '(not published)';
  $('project-folder').textContent = project.root || '(not published)';
  $('file-list').replaceChildren(...[...project.files.keys()].sort().map((path) => {
    const item = document.createElement('li');
    item.dataset.testid = 'file-item';
    item.dataset.path = path;
    item.setAttribute('aria-selected', String(path === project.open));
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'sivo-quiet';
    open.textContent = path;
    open.addEventListener('click', () => act({ action: 'openFile', path }));
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'sivo-quiet';
    remove.dataset.testid = 'file-remove';
    remove.textContent = 'Remove';
    remove.addEventListener('click', () => act({ action: 'removeFile', path }));
    item.append(open, remove);
    return item;
  }));
  $('editor').value = project.open ? project.files.get(project.open) ?? '' : '';
  $('editor').disabled = !project.open;
}

function wire() {
  $('project-name').addEventListener('change', (e) => act({ action: 'configureProject', name: e.target.value }));
  $('file-add').addEventListener('click', () => act({ action: 'addFile', path: $('file-path').value, content: '' }));
  $('file-save').addEventListener('click', () => act({ action: 'editFile', path: project.open, content: $('editor').value }));
  $('publish').addEventListener('click', () => act({ action: 'publish' }));
  $('reload').addEventListener('click', () => act({ action: 'load',
    discard: !unpublished || window.confirm('Drop the changes that were not published?') }));
  $('export-json').addEventListener('click', () => act({ action: 'export' }));
  render();
  sayOn(status(), 'Ready.', 'info');
  command = installAgent('__sivoCodeStudioCommand', 'sivo-code-studio-ready', run);
}

wire();
