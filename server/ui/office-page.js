// The office view: an animated office drawn on a canvas, one pixel-art character per agent of
// the account at its own desk (those the office socket reports running sit typing, the others
// lean back), the operator's current job on the board, and the account's scheduled tasks. The
// office socket pushes {type: "office_ready", live_agents, operator} at once and then every few
// seconds; while it cannot be reached the scene shows the agents as the agents route lists them.
import { api, getToken, socketUrl } from './api.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const status = () => $('office-status');
const canvas = $('office-scene');
const g = canvas.getContext('2d');

let agents = [];
let working = new Set();
let frame = 0;

// A character's colours, picked from its id so that it looks the same at every visit.
function palette(id) {
  let h = 7;
  for (const ch of String(id)) h = (h * 31 + ch.codePointAt(0)) >>> 0;
  const hue = h % 360;
  return { shirt: `hsl(${hue} 55% 50%)`, hair: `hsl(${(hue + 140) % 360} 35% 25%)` };
}

function desk(x, y) {
  g.fillStyle = '#8a6a4a';
  g.fillRect(x - 28, y + 6, 56, 14);
  g.fillStyle = '#5b4633';
  g.fillRect(x - 26, y + 20, 4, 14);
  g.fillRect(x + 22, y + 20, 4, 14);
  g.fillStyle = '#1f2937';
  g.fillRect(x - 12, y - 10, 24, 16);
  g.fillStyle = '#60a5fa';
  g.fillRect(x - 10, y - 8, 20, 12);
}

// A character of 4 px blocks: head, hair, shirt and arms; at work it bobs and its arms move.
function character(x, y, id, atWork) {
  const { shirt, hair } = palette(id);
  const bob = atWork ? Math.round(Math.sin((frame + x) / 6)) : 0;
  const lean = atWork ? 0 : 3;
  g.fillStyle = shirt;
  g.fillRect(x - 8, y - 2 + bob + lean, 16, 12);
  g.fillStyle = '#f1c27d';
  g.fillRect(x - 6, y - 14 + bob + lean, 12, 12);
  g.fillStyle = hair;
  g.fillRect(x - 6, y - 16 + bob + lean, 12, 4);
  g.fillStyle = shirt;
  const arm = atWork ? (frame >> 2) % 2 : 0;
  g.fillRect(x - 12, y + 2 + arm + lean, 4, 8);
  g.fillRect(x + 8, y + 2 + (1 - arm) + lean, 4, 8);
}

function draw() {
  const { width, height } = canvas;
  g.fillStyle = '#3a3f48';
  g.fillRect(0, 0, width, height);
  // Floor tiles and the back wall with a window.
  for (let ty = 80; ty < height; ty += 20) {
    for (let tx = 0; tx < width; tx += 20) {
      g.fillStyle = (tx / 20 + ty / 20) % 2 ? '#4b515c' : '#454b55';
      g.fillRect(tx, ty, 20, 20);
    }
  }
  g.fillStyle = '#2b2f36';
  g.fillRect(0, 0, width, 80);
  g.fillStyle = '#93c5fd';
  g.fillRect(width - 140, 16, 110, 44);
  const columns = Math.max(1, Math.min(6, agents.length));
  agents.forEach((agent, i) => {
    const col = i % columns;
    const row = Math.floor(i / columns);
    const x = Math.round(((col + 0.5) * width) / columns);
    const y = 130 + row * 90;
    character(x, y - 18, agent.id, working.has(agent.id));
    desk(x, y);
  });
  canvas.dataset.characters = String(agents.length);
  canvas.dataset.working = String(agents.filter((a) => working.has(a.id)).length);
}

function showLegend() {
  $('office-legend').replaceChildren(...agents.map((a) =>
    el('li', { testid: 'office-person', 'data-id': a.id, 'data-working': String(working.has(a.id)) },
      el('span', { class: 'office-swatch', style: `background:${palette(a.id).shirt}`, 'aria-hidden': 'true' }),
      `${a.name ?? a.id}${a.role ? ` (${a.role})` : ''}: ${working.has(a.id) ? 'working' : 'idle'}`)));
  draw();
}

async function loadAgents() {
  const answer = await api.get('/api/agents');
  agents = (Array.isArray(answer) ? answer : answer?.agents ?? []).filter((a) => a && a.id);
  working = new Set(agents.filter((a) => a.status === 'running').map((a) => a.id));
  showLegend();
}

function showOperator(job) {
  $('office-board').textContent = job && job.task ? `${job.status ?? 'running'}: ${job.task}` : 'No job right now.';
}

function live(state, text) {
  const line = $('office-live');
  line.dataset.state = state;
  line.textContent = text;
}

// The office socket; it is asked again after a drop, while the page is open.
function connect(retry = 1000) {
  let opened = false;
  const socket = new WebSocket(socketUrl('/ws/office', { token: getToken() }));
  socket.onopen = () => {
    opened = true;
    live('live', 'Live.');
  };
  socket.onmessage = (event) => {
    let message = null;
    try { message = JSON.parse(event.data); } catch { return; }
    if (message?.type !== 'office_ready') return;
    const line = $('office-live');
    line.dataset.updates = String(Number(line.dataset.updates ?? 0) + 1);
    working = new Set((message.live_agents ?? []).map((a) => a.id));
    for (const a of message.live_agents ?? []) if (!agents.some((b) => b.id === a.id)) agents.push(a);
    showLegend();
    showOperator(message.operator);
  };
  socket.onclose = () => {
    if (!opened) {
      live('unavailable', 'The live feed of the office is not available on this node; the team is shown as last listed.');
      return;
    }
    live('connecting', 'Reconnecting to the office…');
    setTimeout(() => connect(Math.min(retry * 2, 30000)), retry);
  };
}

async function showSchedule() {
  const tasks = (await api.get('/api/scheduled-tasks'))?.tasks ?? [];
  $('schedule-list').replaceChildren(...tasks.map((t) =>
    el('li', { testid: 'schedule-item', 'data-id': t.id },
      el('span', {}, el('span', { class: 'tool-name' }, t.name ?? ''), ' ', el('span', { class: 'sivo-muted' }, t.cron_expression ?? t.schedule ?? '')),
      el('button', { type: 'button', class: 'sivo-danger', testid: 'schedule-delete', onclick: () => removeTask(t) }, 'Remove'))));
}

async function removeTask(task) {
  try {
    // By its id: the scheduled-task path removes every task of that name.
    const answer = await api.del(`/api/tasks/${encodeURIComponent(task.id)}`);
    if (answer?.error) throw new Error(answer.error);
    announce(status(), `"${task.name}" removed.`, 'ok');
  } catch (error) {
    announce(status(), error.message, 'error');
  }
  await showSchedule();
}

$('schedule-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const body = { name: $('schedule-name').value.trim(), cron_expression: $('schedule-cron').value.trim(), task_prompt: $('schedule-prompt').value.trim() };
  try {
    const answer = await api.post('/api/scheduled-tasks', body);
    if (answer?.error) throw new Error(answer.error);
    announce(status(), `"${body.name}" scheduled.`, 'ok');
    $('schedule-name').value = '';
    $('schedule-prompt').value = '';
  } catch (error) {
    announce(status(), error.message, 'error');
  }
  await showSchedule();
});

function animate() {
  frame += 1;
  if (working.size) draw();
  requestAnimationFrame(animate);
}

startPage({
  header: $('page-header'),
  main: $('office-page'),
  gate: $('sign-in'),
  onSignedIn: async () => {
    try {
      await Promise.all([loadAgents(), showSchedule(), api.get('/api/operator/status').then((s) => showOperator(s?.task_id ? { status: s.status, task: s.task ?? s.task_id } : null))]);
    } catch (error) {
      announce(status(), error.message, 'error');
    }
    connect();
    requestAnimationFrame(animate);
    markUsable();
  },
});
