// The swarm page (its script is not named after the page: paths beginning with /swarm are the
// swarm API's and need a credential): the role agents as the server lists them, the swarm's queue, and its
// background tasks: scheduled from the form, run at once, switched off and on, removed. Names,
// roles and prompts are the person's text and are always set as text.
import { api } from './api.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const status = () => $('swarm-status');
const TASKS = '/api/swarm/tasks/background';

async function showAgents() {
  const answer = await api.get('/api/swarm/agents');
  const agents = Array.isArray(answer) ? answer : answer?.agents ?? [];
  $('agent-list').replaceChildren(...agents.map((a) =>
    el('li', { testid: 'agent-item', 'data-id': a.id },
      el('span', {},
        el('span', { class: 'tool-name', testid: 'agent-name' }, a.name ?? a.id),
        ' ',
        el('span', { class: 'sivo-muted', testid: 'agent-role' }, a.role ?? '')),
      el('span', { class: 'tool-badge', testid: 'agent-status' }, a.status ?? 'idle'))));
}

async function showState() {
  const s = await api.get('/api/swarm/status');
  $('swarm-state').textContent = `${s?.running_jobs ?? 0} running, ${s?.queued_jobs ?? 0} queued (${s?.status ?? 'unknown'}).`;
}

async function act(work, done) {
  try {
    const answer = await work();
    if (answer?.detail || answer?.error) throw new Error(answer.detail ?? answer.error);
    announce(status(), done, 'ok');
  } catch (error) {
    announce(status(), error.message, 'error');
  }
  await showTasks();
}

function taskItem(task) {
  const on = task.enabled !== false && task.enabled !== 0;
  return el('li', { testid: 'task-item', 'data-id': task.id, 'data-enabled': String(on) },
    el('span', {},
      el('span', { class: 'tool-name', testid: 'task-title' }, task.name ?? ''),
      ' ',
      el('span', { class: 'sivo-muted' }, `${task.schedule ?? task.cron_expression ?? ''}${on ? '' : ' (paused)'}`)),
    el('span', { class: 'sivo-actions' },
      el('button', { type: 'button', class: 'sivo-secondary', testid: 'task-run',
        onclick: () => act(() => api.post(`${TASKS}/${task.id}/run_now`, {}), `"${task.name}" started.`) }, 'Run now'),
      el('button', { type: 'button', class: 'sivo-quiet', testid: 'task-toggle',
        onclick: () => act(() => api.put(`${TASKS}/${task.id}`, { enabled: !on }), on ? 'Paused.' : 'Resumed.') }, on ? 'Pause' : 'Resume'),
      el('button', { type: 'button', class: 'sivo-danger', testid: 'task-delete',
        onclick: () => act(() => api.del(`${TASKS}/${task.id}`), `"${task.name}" removed.`) }, 'Remove')));
}

async function showTasks() {
  const answer = await api.get(TASKS);
  const tasks = Array.isArray(answer) ? answer : answer?.tasks ?? [];
  $('task-list').replaceChildren(...tasks.map(taskItem));
  $('tasks-empty').hidden = tasks.length > 0;
}

$('task-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const body = { name: $('task-name').value.trim(), schedule: $('task-schedule').value.trim(), task_prompt: $('task-prompt').value.trim() };
  await act(() => api.post(TASKS, body), `"${body.name}" scheduled.`);
  if (status().dataset.kind === 'ok') $('task-form').reset();
});

startPage({
  header: $('page-header'),
  main: $('swarm-page'),
  gate: $('sign-in'),
  onSignedIn: async () => {
    try {
      await Promise.all([showAgents(), showState(), showTasks()]);
    } catch (error) {
      announce(status(), error.message, 'error');
    }
    markUsable();
  },
});
