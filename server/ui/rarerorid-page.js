// The workbench page: a page written in the source box and shown live in a sandboxed frame (its
// scripts run, but with an opaque origin: nothing of this node is in reach), a page written by the
// chat model through the browser's code pipeline (local-swarm.js, handed to the operator when it
// stays broken), a request for changes handed to the operator with the page so far, the job it
// started followed through the operator's status, and one pane for the browser, the desktop and
// the workbench applications.
import { api } from './api.js';
import { handOffToDesktop, runPipeline } from './local-swarm.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const status = () => $('bench-status');
const DRAFT_KEY = 'sivo_bench_draft';
const STARTER = '<!doctype html>\n<html><head><meta charset="utf-8"><title>Draft</title></head>\n<body style="font-family:system-ui;display:grid;place-items:center;min-height:90vh">\n  <h1>Hello from the workbench</h1>\n</body></html>\n';

// The five applications and the views beside the preview.
export const APPS = Object.freeze([
  { id: '3d-studio', name: '3D studio', page: './3d-studio.html' },
  { id: 'flows', name: 'Flows', page: './flows.html' },
  { id: 'image-studio', name: 'Image studio', page: './image-studio.html' },
  { id: 'video-studio', name: 'Video studio', page: './video-studio.html' },
  { id: 'world-lab', name: 'Vudir Odi', page: './world-lab.html' },
]);
const VIEWS = [
  { id: 'preview', name: 'Preview' },
  { id: 'browser', name: 'Browser', page: './browser-studio.html' },
  { id: 'desktop', name: 'Desktop' },
  ...APPS.map((a) => ({ ...a, app: true })),
];

let previewTimer = null;

function showPreview() {
  $('bench-preview').srcdoc = $('bench-source').value;
  try { localStorage.setItem(DRAFT_KEY, $('bench-source').value); } catch { /* not kept */ }
}

function select(view) {
  for (const button of $('bench-tabs').children) button.setAttribute('aria-selected', String(button.dataset.view === view.id));
  $('bench-preview').hidden = view.id !== 'preview';
  $('bench-desktop').hidden = view.id !== 'desktop';
  const frame = $('bench-app-frame');
  frame.hidden = !view.page;
  if (view.page && !frame.src.endsWith(view.page.slice(1))) {
    frame.src = view.page;
    frame.title = view.name;
  }
  if (view.id === 'desktop') showDesktop();
}

async function showDesktop() {
  const line = $('desktop-state');
  line.textContent = 'Taking a picture of the desktop…';
  try {
    const answer = await api.post('/api/computer/screenshot', {});
    if (!answer?.ok) throw new Error(answer?.error ?? 'No picture.');
    const url = answer.url ?? (answer.filename ? `/api/uploads/${encodeURIComponent(answer.filename)}` : '');
    $('desktop-image').src = url;
    $('desktop-image').hidden = !url;
    line.textContent = url ? '' : `Saved at ${answer.path ?? 'the uploads folder'}.`;
  } catch (error) {
    $('desktop-image').hidden = true;
    line.textContent = error.message;
  }
}

async function showHealth() {
  const badge = $('bench-health');
  try {
    const health = await api.get('/api/health');
    badge.dataset.ok = String(health?.ok === true);
    badge.textContent = health?.ok ? 'The node is healthy' : 'The node reports a problem';
  } catch (error) {
    badge.dataset.ok = 'false';
    badge.textContent = error.message;
  }
}

// Follows the job in the line below the form through the operator's status, until it ends.
async function follow(jobId) {
  const line = $('bench-job');
  line.dataset.job = String(jobId);
  for (let i = 0; i < 120 && line.dataset.job === String(jobId); i++) {
    try {
      const s = await api.get('/api/operator/status');
      line.textContent = `Job ${jobId}: ${s?.status ?? 'unknown'}${s?.queued_operator_jobs ? `, ${s.queued_operator_jobs} waiting` : ''}.`;
      if (s?.status === 'idle' && i > 0) return;
    } catch (error) {
      line.textContent = `Job ${jobId}: ${error.message}`;
    }
    await new Promise((r) => setTimeout(r, 2000));
  }
}

// One reply of the node's chat model (its plain, unstreamed route); an error reads as no reply,
// which the pipeline then counts as a page without files.
async function chatReply(messages) {
  try {
    const answer = await api.post('/api/chat', { messages });
    return answer?.choices?.[0]?.message?.content ?? '';
  } catch {
    return '';
  }
}

const STAGE_TEXTS = { write: 'Writing the page', fix: 'Fixing', done: 'The page passes its checks', failed: 'Still broken after the fixes' };

$('local-build-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const goal = $('local-build-goal').value.trim();
  if (!goal) return;
  const stages = $('local-build-stages');
  stages.replaceChildren();
  $('local-build-start').disabled = true;
  try {
    const built = await runPipeline({
      goal,
      complete: chatReply,
      onStage: ({ stage, attempt, problems }) => stages.append(el('li', { 'data-stage': stage },
        `${STAGE_TEXTS[stage] ?? stage}${attempt ? ` (${attempt})` : ''}${problems.length ? `: ${problems.join(' ')}` : ''}`)),
    });
    const page = built.files.find((f) => /\.html?$/.test(f.path));
    if (page) {
      $('bench-source').value = page.content;
      showPreview();
    }
    if (!built.handOff) {
      announce(status(), 'The page is ready in the preview.', 'ok');
      return;
    }
    const answer = await handOffToDesktop(api, goal, built.files, built.problems);
    if (!Number.isInteger(answer?.job_id)) throw new Error(answer?.error ?? 'The operator did not take the job.');
    announce(status(), `The chat model could not finish the page; the operator took it (job ${answer.job_id}).`, 'ok');
    history.replaceState(null, '', `?job=${answer.job_id}`);
    follow(answer.job_id);
  } catch (error) {
    announce(status(), error.message, 'error');
  } finally {
    $('local-build-start').disabled = false;
  }
});

$('bench-source').addEventListener('input', () => {
  clearTimeout(previewTimer);
  previewTimer = setTimeout(showPreview, 250);
});
$('desktop-refresh').addEventListener('click', showDesktop);
$('change-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const request = $('change-request').value.trim();
  if (!request) return;
  const task = `${request}\n\nThe page so far (HTML):\n${$('bench-source').value.slice(0, 60000)}`;
  $('change-send').disabled = true;
  announce(status(), 'Asking the operator…', 'busy');
  try {
    const answer = await api.post('/api/operator', { task, auto_accept: false });
    if (!Number.isInteger(answer?.job_id)) throw new Error(answer?.error ?? 'The operator did not take the job.');
    announce(status(), `The operator took the job (number ${answer.job_id}${answer.queue_position ? `, place ${answer.queue_position} in the queue` : ''}).`, 'ok');
    history.replaceState(null, '', `?job=${answer.job_id}`);
    follow(answer.job_id);
  } catch (error) {
    announce(status(), error.message, 'error');
  } finally {
    $('change-send').disabled = false;
  }
});

$('bench-tabs').replaceChildren(...VIEWS.map((view) =>
  el('button', { type: 'button', role: 'tab', class: 'sivo-secondary', 'data-view': view.id,
    testid: view.app ? `bench-app-${view.id}` : `bench-tab-${view.id}`, onclick: () => select(view) }, view.name)));
let draft = null;
try { draft = localStorage.getItem(DRAFT_KEY); } catch { draft = null; }
$('bench-source').value = draft ?? STARTER;

startPage({
  header: $('page-header'),
  main: $('bench-page'),
  gate: $('sign-in'),
  onSignedIn: async () => {
    select(VIEWS[0]);
    showPreview();
    await showHealth();
    const job = Number(new URLSearchParams(location.search).get('job'));
    if (Number.isInteger(job) && job > 0) follow(job);
    markUsable();
  },
});
