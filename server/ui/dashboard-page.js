// The dashboard page: the section named by the address's hash is shown and loaded from its
// routes (health, notes and memory for the overview; memory with its figures and review; the
// knowledge base and the memory inbox; models through the shared models panel and the lanes;
// devices; organisations; connections; this browser's recurring tasks; the engine's figures, this
// computer and the health check). Texts stored by people or models are set as text or pass the
// main page's sanitiser, so stored markup never runs. The owner's tools show only when the
// signed-in account is the owner's, since their routes refuse everybody else.
import api, { get, post, request } from './api.js';
import { knowledgeDocuments, knowledgeStats, loadNotes } from './brain-wiki.js';
import { t } from './i18n.js';
import { readAll, replaceAll } from './local-db.js';
import { recordChange, syncNow } from './sync-engine.js';
import { mount as mountModelsPanel } from './panels/models.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';
import { checklist, startTour, welcomePanel } from './sivo-ui-kit.js';
import { number } from './dashboard-kit.js';
import { loadConnections, loadOrgs, wireOrgSections } from './dashboard-org.js';
import { loadInbox, loadMemoryFigures, wireStorage } from './dashboard-storage.js';
import { loadDoctor, loadLanes, loadSystem, showOwnersOnly, wireSystem } from './dashboard-system.js';
import { showTasks, wireTasks } from './dashboard-tasks.js';

const SECTIONS = ['overview', 'memory', 'brain', 'models', 'devices', 'org', 'connections', 'tasks', 'performance'];
// What the guided tour says at each section's link.
const TOUR_TEXTS = {
  overview: 'dash.tour_overview',
  memory: 'dash.tour_memory',
  brain: 'dash.tour_brain',
  models: 'dash.tour_models',
  devices: 'dash.tour_devices',
  org: 'dash.tour_org',
  connections: 'dash.tour_connections',
  tasks: 'dash.tour_tasks',
  performance: 'dash.tour_performance',
};
const $ = (id, root = document) => root.querySelector(`[data-testid="${id}"]`);


// Whether the signed-in account is the owner's (asked once per sign-in).
let ownerAnswer = null;
const isOwner = () => (ownerAnswer ??= get('/api/auth/me').then((me) => me?.id === 1).catch(() => false));

// --- overview ----------------------------------------------------------------------------------

async function loadOverview() {
  const box = $('overview');
  const [health, active, notes, memory] = await Promise.allSettled([
    get('/api/health'), get('/api/models/active'), loadNotes(), get('/api/memory?limit=1'),
  ]);
  const value = (settled) => (settled.status === 'fulfilled' ? settled.value : null);
  const report = value(health);
  const model = value(active);
  const items = [
    { key: 'dash.check_model', testid: 'check-model', done: Boolean(model?.loaded_model || model?.llama_server_healthy) },
    { key: 'dash.check_note', testid: 'check-note', done: (value(notes)?.notes ?? []).length > 0 },
    { key: 'dash.check_memory', testid: 'check-memory', done: Array.isArray(value(memory)) && value(memory).length > 0 },
  ];
  const ok = report?.ok === true;
  const tourButton = el('button', { type: 'button', class: 'sivo-secondary', testid: 'tour-start', i18n: 'dash.tour' });
  tourButton.addEventListener('click', () => startTour(
    [...document.querySelectorAll('[data-testid="section-link"]')].map((link) => ({
      target: link,
      key: TOUR_TEXTS[link.dataset.section],
    }))));
  box.replaceChildren(...[
    welcomePanel({ id: 'dashboard', titleKey: 'dash.welcome_title', bodyKey: 'dash.welcome_body', actions: [tourButton] }),
    checklist({ titleKey: 'dash.getting_started', items }),
    el('section', { class: 'sivo-card', testid: 'server-status' },
      el('h2', { i18n: 'dash.server' }),
      el('p', { class: 'dash-state', testid: 'server-state', 'data-ok': ok ? 'true' : 'false', i18n: ok ? 'dash.server_ok' : 'dash.server_bad' }),
      el('p', { class: 'sivo-muted', testid: 'server-device' }, report?.device_name ? t('dash.device_name', { name: report.device_name }) : '')),
  ].filter(Boolean));
  if (!box.querySelector('[data-testid="tour-start"]')) {
    box.querySelector('[data-testid="server-status"]').append(el('div', { class: 'sivo-actions' }, tourButton));
  }
}

// --- memory ------------------------------------------------------------------------------------

function memoryItem(entry) {
  const forget = el('button', { type: 'button', class: 'sivo-danger', testid: 'memory-forget', i18n: 'dash.forget' });
  forget.addEventListener('click', async () => {
    forget.disabled = true;
    try {
      await request('/api/memory', { method: 'DELETE', body: { key: entry.key ?? '', value: entry.value ?? entry.text ?? '' } });
      announce($('memory-status'), t('dash.forgotten'), 'ok');
      await loadMemory();
    } catch (error) {
      announce($('memory-status'), error.message, 'error');
      forget.disabled = false;
    }
  });
  return el('li', { testid: 'memory-item', 'data-key': entry.key ?? '' },
    el('div', { class: 'dash-row' },
      el('strong', { testid: 'memory-key-text' }, entry.key ?? ''),
      el('span', { class: 'sivo-muted' }, entry.area ?? entry.type ?? '')),
    el('p', { testid: 'memory-value-text' }, entry.value ?? entry.text ?? ''),
    el('div', { class: 'sivo-actions' }, forget));
}

function showMemory(entries) {
  const list = Array.isArray(entries) ? entries : [];
  $('memory-list').replaceChildren(...list.map(memoryItem));
  $('memory-empty').hidden = list.length > 0;
}

// Loads a section's rows from the server and keeps them as this browser's offline copy; when the
// server cannot be reached, shows the offline copy instead and says so.
async function loadWithOfflineCopy(route, store, status) {
  try {
    const answer = await get(route);
    const rows = Array.isArray(answer) ? answer : answer?.devices ?? [];
    // The copy is written in the background: the rows show without waiting for it.
    replaceAll(store, rows).catch(() => {});
    if (status.dataset.offline) {
      delete status.dataset.offline;
      announce(status, '');
    }
    return rows;
  } catch (error) {
    if (error?.status !== 0) throw error;
    const copy = await readAll(store).catch(() => []);
    announce(status, t('dash.offline_copy'), 'error');
    status.dataset.offline = 'true';
    return copy;
  }
}

async function loadMemory() {
  try {
    showMemory(await loadWithOfflineCopy('/api/memory?limit=200', 'memory', $('memory-status')));
  } catch (error) {
    announce($('memory-status'), error.message, 'error');
  }
}

async function saveMemory(event) {
  event.preventDefault();
  const key = $('memory-key').value.trim();
  const value = $('memory-value').value.trim();
  if (!key || !value) return;
  try {
    const answer = await post('/api/memory', { key, value });
    if (answer?.error) throw new Error(answer.error);
    $('memory-form').reset();
    announce($('memory-status'), t('dash.remembered'), 'ok');
    await loadMemory();
  } catch (error) {
    // Out of reach, the memory waits in this browser and is pushed when the server answers.
    if (error?.status === 0) {
      try {
        await recordChange({ table: 'memory', op: 'upsert', data: { key, value, type: 'fact' } });
        $('memory-form').reset();
        announce($('memory-status'), t('dash.memory_queued'), 'info');
        return;
      } catch {
        /* no offline copy in this browser: the failure below stands */
      }
    }
    announce($('memory-status'), error.message, 'error');
  }
}

async function searchMemory(event) {
  event.preventDefault();
  const query = $('memory-query').value.trim();
  if (!query) {
    await loadMemory();
    return;
  }
  try {
    showMemory(await get(`/api/memory/search?q=${encodeURIComponent(query)}`));
  } catch (error) {
    announce($('memory-status'), error.message, 'error');
  }
}

// --- brain, devices, performance ---------------------------------------------------------------

async function loadBrain() {
  const [stats, documents] = await Promise.all([knowledgeStats(), knowledgeDocuments()]);
  $('brain-documents').textContent = number(stats?.documents);
  $('brain-words').textContent = number(stats?.total_words);
  const list = documents?.documents ?? [];
  $('brain-list').replaceChildren(...list.map((d) => el('li', { testid: 'brain-document' },
    el('strong', {}, d.title ?? ''), el('p', { class: 'sivo-muted' }, d.preview ?? ''))));
  $('brain-empty').hidden = list.length > 0;
}

async function loadDevices() {
  const devices = await loadWithOfflineCopy('/api/devices', 'devices', $('devices-status'));
  $('device-list').replaceChildren(...devices.map((d) => el('li', { testid: 'device-item' },
    el('div', { class: 'dash-row' }, el('strong', {}, d.name ?? d.device_name ?? ''), el('span', { class: 'sivo-muted' }, d.last_seen ?? '')),
    el('p', { class: 'sivo-muted' }, d.device_id ?? ''))));
  $('devices-empty').hidden = devices.length > 0;
}

async function loadPerformance() {
  const [gpu, active] = await Promise.all([get('/api/gpu'), get('/api/models/active')]);
  const running = Boolean(active?.llama_server_healthy);
  $('perf-engine').textContent = running ? (active.loaded_model ?? active.model ?? t('dash.running')) : t('dash.stopped');
  $('perf-context').textContent = number(active?.context_window);
  const firstToken = active?.readiness?.first_token_ms;
  $('perf-first-token').textContent = Number.isFinite(firstToken) ? t('dash.ms', { ms: number(firstToken) }) : '–';
  const gpus = gpu?.gpus ?? [];
  $('perf-gpus').replaceChildren(...(gpus.length
    ? gpus.map((g) => el('li', { testid: 'gpu-item' }, `${g.name ?? ''} ${g.vram_mb ? `· ${number(g.vram_mb)} MB` : ''}`))
    : [el('li', { class: 'sivo-muted' }, t('dash.no_gpu'))]));
}

// --- sections ----------------------------------------------------------------------------------

// A section's parts load side by side; the page counts as usable once the first part is shown,
// and the first failure is reported once all have settled.
async function all(...given) {
  const parts = given.filter(Boolean);
  for (const part of parts) Promise.resolve(part).then(markUsable, () => {});
  const failed = (await Promise.allSettled(parts)).find((p) => p.status === 'rejected');
  if (failed) throw failed.reason;
}

const loaders = {
  overview: loadOverview,
  // The owner's question goes out beside the section's own requests, not before them (and its
  // answer alone does not make the section usable).
  memory: async () => {
    const owner = isOwner().then((yes) => {
      $('storage-review-box').hidden = !yes;
    });
    await all(loadMemory(), loadMemoryFigures());
    await owner;
  },
  brain: async () => {
    await all(loadBrain(), isOwner().then((yes) => {
      $('inbox-box').hidden = !yes;
      return yes ? loadInbox() : null;
    }));
  },
  models: async () => {
    const box = $('models-panel');
    if (!box.firstChild) mountModelsPanel(box, api);
    await loadLanes();
  },
  devices: loadDevices,
  org: loadOrgs,
  connections: loadConnections,
  tasks: async () => showTasks(),
  // The machine's figures and its health check are the owner's: another account is told so and
  // never asks for them.
  performance: async () => {
    const owner = isOwner().then((yes) => {
      $('doctor-fix').hidden = !yes;
      $('doctor-refresh').hidden = !yes;
      return yes ? all(loadSystem(), loadDoctor()) : showOwnersOnly();
    });
    await all(loadPerformance(), owner);
  },
};

function currentSection() {
  const name = location.hash.replace(/^#/, '');
  return SECTIONS.includes(name) ? name : 'overview';
}

async function showSection() {
  const name = currentSection();
  for (const section of document.querySelectorAll('.dash-sections > section')) section.hidden = section.dataset.section !== name;
  for (const old of document.querySelectorAll('[data-section-error]')) old.remove();
  let open = null;
  for (const link of document.querySelectorAll('[data-testid="section-link"]')) {
    if (link.dataset.section === name) {
      link.setAttribute('aria-current', 'page');
      open = link;
    } else {
      link.removeAttribute('aria-current');
    }
  }
  // The section's requests go out first; then, on a phone where the links scroll sideways, the
  // open one is brought into sight (which lays the page out).
  const loading = loaders[name]();
  open?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  try {
    await loading;
  } catch (error) {
    const section = $(`section-${name}`);
    const card = section.querySelector('.sivo-card') ?? section.firstElementChild;
    card.append(el('p', { class: 'sivo-status', 'data-kind': 'error', role: 'alert', 'data-section-error': '' }, error.message));
  }
  markUsable();
}

// Pushes what this browser kept while the server was out of reach, then brings its offline copy
// up to the account's change feed, in the background; a server out of reach leaves both as they
// were. The memory list follows what was pushed.
function keepOfflineCopy() {
  syncNow(api)
    .then((round) => {
      if (round.pushed > 0 && currentSection() === 'memory') loadMemory();
    })
    .catch(() => {});
}

let wired = false;
startPage({
  header: $('page-header'),
  main: $('dashboard'),
  gate: $('sign-in'),
  onSignedIn: () => {
    ownerAnswer = null;
    if (!wired) {
      wired = true;
      window.addEventListener('hashchange', showSection);
      $('memory-form').addEventListener('submit', saveMemory);
      $('memory-search').addEventListener('submit', searchMemory);
      $('perf-refresh').addEventListener('click', loadPerformance);
      wireOrgSections();
      wireStorage();
      wireSystem();
      wireTasks();
      // A memory forgotten from the review leaves the list above it.
      window.addEventListener('sivo:memory-changed', loadMemory);
      // Back on the network, this browser's copy catches up with the account's changes.
      window.addEventListener('online', keepOfflineCopy);
      // Texts made in code follow a language switch by loading the open section again.
      window.addEventListener('sivo:language', () => {
        // The models panel keeps its own texts; only the lanes below it are drawn again.
        if (currentSection() !== 'models') showSection();
        else loadLanes();
      });
    }
    showSection();
    keepOfflineCopy();
  },
});
