// Model panel: the models installed on this device, the active chat model and the state of the
// local engine that serves it, and switching the chat model. A switch to an installed file that
// no engine serves asks the server to reload the main lane; the panel then follows the lane's
// readiness until it answers (or the wait runs out) and shows each step as it comes.
import { el, fill, ensurePanelStyles, say } from './dom.js';
import { panelApi } from './panel-api.js';

const POLL_MS = 1000;
const START_LIMIT_MS = 300000;

export function mount(container, api) {
  ensurePanelStyles();
  const calls = panelApi(api);
  const active = el('div', { class: 'sivo-model-active', testid: 'model-active' });
  const list = el('div', { class: 'sivo-panel-list', testid: 'model-list' });
  const status = el('p', { class: 'sivo-panel-status', testid: 'model-status', role: 'status' });
  let polling = null;
  let gone = false;

  async function refreshActive() {
    const answer = await calls.get('/api/models/active');
    if (answer.error) {
      say(active, answer.error, 'error');
      return answer;
    }
    showActive(active, answer);
    return answer;
  }

  async function refreshInstalled() {
    const answer = await calls.get('/api/models/installed');
    if (!Array.isArray(answer.models)) {
      say(list, answer.error || 'The installed models could not be read.', 'error');
      return;
    }
    const chat = answer.models.filter((m) => m.category === 'chat' || m.source === 'ollama');
    const other = answer.models.filter((m) => !chat.includes(m));
    fill(list,
      chat.length ? chat.map((m) => modelRow(m, switchTo)) : el('p', {}, 'No chat model is installed yet.'),
      other.length
        ? el('details', {}, el('summary', {}, `Other model files (${other.length})`), other.map((m) => modelRow(m, switchTo)))
        : null);
  }

  async function switchTo(model) {
    stopPolling();
    say(status, `Switching to ${model.name}…`);
    const answer = await calls.post('/api/models/switch', { model_name: model.name, load: true });
    if (!answer.switched) {
      say(status, answer.error || 'The model could not be switched.', 'error');
      return;
    }
    if (!answer.restarting) {
      say(status, `${answer.model} is the chat model now.`, 'ok');
      await Promise.all([refreshActive(), refreshInstalled()]);
      return;
    }
    say(status, `Starting the local engine with ${answer.model}…`);
    followStart(answer.model, Date.now());
  }

  // Polls the active-model status until the lane serves the new model.
  function followStart(model, startedAt) {
    polling = setTimeout(async () => {
      polling = null;
      if (gone) return;
      const state = await refreshActive();
      const readiness = state.readiness || {};
      const ready = state.llama_server_healthy && readiness.ready !== false && sameModel(state.model, model);
      if (ready) {
        say(status, `${model} is loaded and ready.`, 'ok');
        refreshInstalled();
        return;
      }
      const waited = Math.round((Date.now() - startedAt) / 1000);
      if (Date.now() - startedAt > START_LIMIT_MS) {
        say(status, `The engine has not come up with ${model} after ${waited} s. ${readiness.why || ''}`, 'error');
        return;
      }
      const step = readiness.state ? `${readiness.state}${readiness.why ? ` — ${readiness.why}` : ''}` : 'starting';
      say(status, `Starting the local engine with ${model}… ${step} (${waited} s)`);
      followStart(model, startedAt);
    }, POLL_MS);
  }

  // A model file from the hub through the store's download: the node checks its size and digest
  // and answers each step as a line, which the bar and the status line show as it comes.
  const repoInput = el('input', { type: 'text', id: 'model-download-repo', testid: 'model-download-repo', placeholder: 'owner/name-GGUF', autocomplete: 'off', spellcheck: 'false' });
  const fileInput = el('input', { type: 'text', id: 'model-download-file', testid: 'model-download-file', placeholder: 'file.gguf (optional)', autocomplete: 'off', spellcheck: 'false' });
  const bar = el('progress', { testid: 'model-download-progress', max: '100', value: '0', hidden: true, 'aria-label': 'Download progress' });
  const downloadStatus = el('p', { class: 'sivo-panel-status', testid: 'model-download-status', role: 'status' });
  const startButton = el('button', { type: 'submit', class: 'sivo-primary', testid: 'model-download-start' }, 'Download');
  let downloading = false;

  async function download(event) {
    event.preventDefault();
    const repo = repoInput.value.trim();
    if (!repo || downloading) return;
    downloading = true;
    startButton.disabled = true;
    bar.hidden = false;
    bar.value = 0;
    say(downloadStatus, `Asking the model hub for ${repo}…`);
    const body = { model_id: `hf:${repo}` };
    const file = fileInput.value.trim();
    if (file) body.filename = file;
    let ended = null;
    try {
      await api.postLines('/api/models/store/download', body, (line) => {
        const step = downloadStep(line);
        if (step.percent !== undefined) bar.value = step.percent;
        if (step.text) say(downloadStatus, step.text, step.kind);
        if (step.kind) ended = step.kind;
      });
      if (!ended) say(downloadStatus, 'The download ended without installing the file.', 'error');
    } catch (err) {
      say(downloadStatus, err?.message || String(err), 'error');
    }
    downloading = false;
    startButton.disabled = false;
    if (ended === 'ok') await refreshInstalled();
  }

  function stopPolling() {
    if (polling) clearTimeout(polling);
    polling = null;
  }

  fill(container,
    el('section', { class: 'sivo-panel', testid: 'panel-models' },
      el('h2', {}, 'Models'),
      active, status,
      el('h3', {}, 'Installed'),
      list,
      el('h3', {}, 'Download from the model hub'),
      el('form', { class: 'sivo-model-download', testid: 'model-download', onsubmit: download },
        el('label', { for: 'model-download-repo' }, 'Repository'), repoInput,
        el('label', { for: 'model-download-file' }, 'File'), fileInput,
        startButton),
      bar, downloadStatus,
      el('div', { class: 'sivo-actions' },
        el('button', { type: 'button', onclick: () => { refreshActive(); refreshInstalled(); } }, 'Refresh'))));
  refreshActive();
  refreshInstalled();
  return () => {
    gone = true;
    stopPolling();
    fill(container);
  };
}

function megabytes(bytes) {
  return `${Math.round(Number(bytes || 0) / 1048576)} MB`;
}

// What one line of the store's download says: the bar's percent, the status text, and for the last
// line whether it ended well ('ok') or not ('error').
export function downloadStep(line) {
  if (!line || typeof line !== 'object') return {};
  const name = line.filename || 'the file';
  switch (line.status) {
    case 'chosen':
      return { percent: 0, text: `Downloading ${name}${line.total_bytes ? ` (${megabytes(line.total_bytes)})` : ''}…` };
    case 'starting':
      return { percent: 0 };
    case 'downloading':
    case 'resuming': {
      const pct = Number(line.progress_pct) || 0;
      const total = line.total_bytes ? ` of ${megabytes(line.total_bytes)}` : '';
      return { percent: pct, text: `${line.status === 'resuming' ? 'Resuming' : 'Downloading'} ${name}: ${Math.floor(pct)}%${total}` };
    }
    case 'stalled':
    case 'retrying':
      return { text: `The download of ${name} stalled${line.error ? ` (${line.error})` : ''}; trying again, attempt ${line.attempt ?? '?'} of ${line.max_attempts ?? '?'}. What arrived is kept.` };
    case 'complete':
      return { percent: 100, text: `${name} is installed.`, kind: 'ok' };
    case 'already_installed':
      return { percent: 100, text: `${name} is already installed.`, kind: 'ok' };
    case 'cancelled':
      return { text: `The download of ${name} was cancelled.`, kind: 'error' };
    default:
      return line.error ? { text: line.error, kind: 'error' } : {};
  }
}

// The lane may name its model by path or with a provider prefix; the file name decides.
function sameModel(a, b) {
  const base = (s) => String(s || '').split(/[\\/]/).pop().trim().toLowerCase();
  return base(a) === base(b);
}

function showActive(node, s) {
  const readiness = s.readiness || {};
  const engine = s.llama_server_healthy || s.runtime_healthy ? 'running' : 'not running';
  fill(node,
    el('div', { class: 'sivo-provider-head' },
      el('strong', { testid: 'model-active-name' }, s.selected_model || 'No model chosen'),
      el('span', { class: 'sivo-badge', dataset: { on: String(!!s.runtime_healthy) } }, engine)),
    el('dl', { class: 'sivo-facts' },
      s.model && s.model !== s.selected_model ? [el('dt', {}, 'Loaded'), el('dd', {}, s.model)] : null,
      el('dt', {}, 'Engine'), el('dd', {}, `${s.backend || '—'} on port ${s.port ?? '—'}`),
      el('dt', {}, 'Readiness'), el('dd', {}, readiness.state ? `${readiness.state}${readiness.why ? ` — ${readiness.why}` : ''}` : '—'),
      el('dt', {}, 'Context'), el('dd', {}, s.context_window ? `${s.context_window.toLocaleString()} tokens (${s.normalized_context_mode})` : '—')));
}

// Sizes under a tenth of a GB read better in MB than as "0.0 GB".
function sizeText(m) {
  const bytes = Number(m.size);
  if (Number.isFinite(bytes) && bytes > 0 && bytes < 107374182) return `${(bytes / 1048576).toFixed(1)} MB`;
  return m.size_gb ? `${m.size_gb} GB` : '—';
}

function modelRow(m, switchTo) {
  const label = {
    active: 'active',
    loaded: 'loaded',
    installed_not_loaded: 'installed',
    repair_needed: 'needs repair',
  }[m.status] || m.status;
  return el('article', { class: 'sivo-provider', testid: 'model-row', dataset: { model: m.name, status: m.status } },
    el('div', { class: 'sivo-provider-head' },
      el('strong', {}, m.name),
      el('span', { class: 'sivo-badge', dataset: { on: String(!!m.active) } }, m.active ? 'active' : label)),
    el('dl', { class: 'sivo-facts' },
      el('dt', {}, 'Size'), el('dd', {}, sizeText(m)),
      el('dt', {}, 'Kind'), el('dd', {}, m.source === 'ollama' ? `Ollama model on port ${m.port}` : `${m.category} model file`),
      m.repair_reason ? [el('dt', {}, 'Problem'), el('dd', {}, `${m.repair_reason}: ${m.repair_filename}`)] : null),
    m.switchable && !m.active
      ? el('div', { class: 'sivo-actions' },
        el('button', { type: 'button', class: 'sivo-primary', testid: 'model-switch', onclick: () => switchTo(m) }, 'Use for chat'))
      : null);
}
