// The flow builder page: flows kept in this browser (flow-model.js), steps added from the form
// and dragged on the board, links drawn between them, a check that walks the flow, and an export
// of the flow as JSON. Labels are the person's text and are always set as text.
import { KINDS, addStep, flowOrder, link, loadFlows, newFlow, removeStep, saveFlows } from './flow-model.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';

const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
const SVG = 'http://www.w3.org/2000/svg';
const status = () => $('flows-status');

let flows = loadFlows();
let current = null;

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

function keep() {
  current.updated = Date.now();
  if (!saveFlows(flows)) announce(status(), 'This browser refused to keep the flow.', 'error');
}

function stepName(s) {
  return `${s.label} (${KINDS[s.kind]})`;
}

function drawLinks() {
  const links = $('flow-links');
  links.replaceChildren();
  const at = new Map(current.steps.map((s) => [s.id, s]));
  for (const l of current.links) {
    const a = at.get(l.from);
    const b = at.get(l.to);
    if (!a || !b) continue;
    links.append(svg('line', { x1: a.x + 140, y1: a.y + 20, x2: b.x, y2: b.y + 20, class: 'flow-link', 'data-testid': 'flow-link', 'data-from': l.from, 'data-to': l.to }));
  }
}

function drawBoard() {
  const steps = $('flow-steps');
  steps.replaceChildren();
  drawLinks();
  for (const s of current.steps) {
    const group = svg('g', { class: 'flow-step', 'data-testid': 'flow-step', 'data-id': s.id, 'data-kind': s.kind, transform: `translate(${s.x} ${s.y})` });
    group.append(svg('rect', { width: 140, height: 40 }));
    const label = svg('text', { x: 10, y: 25 });
    label.textContent = s.label.length > 18 ? `${s.label.slice(0, 17)}…` : s.label;
    group.append(label);
    dragging(group, s);
    steps.append(group);
  }
}

// Moves a step with the pointer, in board units, kept on the board; the step's own element moves
// (it holds the pointer) and the links are drawn again.
function dragging(group, step) {
  group.addEventListener('pointerdown', (down) => {
    const board = $('flow-board');
    const toBoard = (e) => {
      const box = board.getBoundingClientRect();
      return { x: ((e.clientX - box.left) / box.width) * 800, y: ((e.clientY - box.top) / box.height) * 420 };
    };
    const start = toBoard(down);
    const origin = { x: step.x, y: step.y };
    group.setPointerCapture(down.pointerId);
    const move = (e) => {
      const p = toBoard(e);
      step.x = Math.max(0, Math.min(660, Math.round(origin.x + p.x - start.x)));
      step.y = Math.max(0, Math.min(380, Math.round(origin.y + p.y - start.y)));
      group.setAttribute('transform', `translate(${step.x} ${step.y})`);
      drawLinks();
    };
    const up = () => {
      group.removeEventListener('pointermove', move);
      keep();
    };
    group.addEventListener('pointermove', move);
    group.addEventListener('pointerup', up, { once: true });
  });
}

function showLists() {
  const options = current.steps.map((s) => el('option', { value: s.id }, stepName(s)));
  $('link-from').replaceChildren(...options.map((o) => o.cloneNode(true)));
  $('link-to').replaceChildren(...options);
  $('step-list').replaceChildren(...current.steps.map((s) =>
    el('li', { testid: 'step-item', 'data-id': s.id },
      el('span', {}, stepName(s)),
      el('button', { type: 'button', class: 'sivo-danger', testid: 'step-remove', onclick: () => {
        removeStep(current, s.id);
        keep();
        show();
      } }, 'Remove'))));
  $('flow-picker').replaceChildren(...flows.map((f) => el('option', { value: f.id, selected: f.id === current.id ? '' : null }, f.name)));
  $('flow-picker').value = current.id;
  $('flow-name').value = current.name;
}

function show() {
  showLists();
  drawBoard();
  $('flow-order').replaceChildren();
  $('flow-problems').replaceChildren();
}

function open(flow) {
  current = flow;
  show();
}

function makeFlow() {
  const flow = newFlow(`Flow ${flows.length + 1}`);
  while (flows.some((f) => f.id === flow.id)) flow.id += 'x';
  addStep(flow, 'start', 'Start', { x: 30, y: 30 });
  flows.unshift(flow);
  open(flow);
  keep();
}

$('step-kind').replaceChildren(...Object.entries(KINDS).map(([k, name]) => el('option', { value: k }, name)));
$('step-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const n = current.steps.length;
  const step = addStep(current, $('step-kind').value, $('step-label').value.trim(), { x: 30 + (n % 4) * 190, y: 30 + Math.floor(n / 4) * 90 });
  if (!step) {
    announce(status(), 'That step cannot be added (a flow has one Start, and at most 60 steps).', 'error');
    return;
  }
  $('step-label').value = '';
  keep();
  show();
  announce(status(), `Added "${step.label}".`, 'ok');
});
$('link-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const ok = link(current, $('link-from').value, $('link-to').value);
  if (ok) keep();
  show();
  announce(status(), ok ? 'Linked.' : 'Those two steps cannot be linked that way.', ok ? 'ok' : 'error');
});
$('flow-check').addEventListener('click', () => {
  const { order, problems } = flowOrder(current);
  const byId = new Map(current.steps.map((s) => [s.id, s]));
  $('flow-order').replaceChildren(...order.map((id) => el('li', { 'data-id': id }, stepName(byId.get(id)))));
  $('flow-problems').replaceChildren(...problems.map((p) => el('li', {}, p)));
  announce(status(), problems.length ? `${problems.length} problem(s) found.` : 'The flow runs from Start to End.', problems.length ? 'error' : 'ok');
});
$('flow-export').addEventListener('click', () => {
  const blob = new Blob([JSON.stringify(current, null, 2)], { type: 'application/json' });
  const a = el('a', { href: URL.createObjectURL(blob), download: `${current.name.replace(/[^\w-]+/g, '_') || 'flow'}.json` });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
});
$('flow-new').addEventListener('click', makeFlow);
$('flow-delete').addEventListener('click', () => {
  flows = flows.filter((f) => f.id !== current.id);
  saveFlows(flows);
  if (flows.length) open(flows[0]);
  else makeFlow();
});
$('flow-picker').addEventListener('change', () => open(flows.find((f) => f.id === $('flow-picker').value) ?? flows[0]));
$('flow-name').addEventListener('change', () => {
  current.name = $('flow-name').value.trim().slice(0, 120) || current.name;
  keep();
  showLists();
});

startPage({
  header: $('page-header'),
  main: $('flows-page'),
  gate: $('sign-in'),
  needsSignIn: false,
  onSignedIn: () => {
    if (flows.length) open(flows[0]);
    else makeFlow();
    markUsable();
  },
});
