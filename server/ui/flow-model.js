// The flow builder's model: a flow is steps (each of a kind, with a label and a place on the
// board) and links between them, kept in this browser's storage. `flowOrder` walks a flow from
// its start the way a run would take it and says what is wrong with it: no start, more than one,
// a step nothing reaches, a loop.

export const STORAGE_KEY = 'sivo_flows';
export const KINDS = Object.freeze({
  start: 'Start',
  ask: 'Ask the model',
  search: 'Search the web',
  condition: 'If',
  wait: 'Wait',
  notify: 'Notify me',
  end: 'End',
});
export const LIMITS = Object.freeze({ steps: 60, label: 120, flows: 50 });

export function newFlow(name = 'New flow', now = Date.now()) {
  return { id: `flow_${now.toString(36)}`, name, steps: [], links: [], updated: now };
}

// Adds a step of `kind`; the step, or null when the kind is unknown, a second start is asked for,
// or the flow is full.
export function addStep(flow, kind, label = '', at = { x: 40, y: 40 }) {
  if (!KINDS[kind] || flow.steps.length >= LIMITS.steps) return null;
  if (kind === 'start' && flow.steps.some((s) => s.kind === 'start')) return null;
  const next = flow.steps.reduce((m, s) => Math.max(m, Number(s.id.slice(1)) || 0), 0) + 1;
  const step = { id: `s${next}`, kind, label: String(label || KINDS[kind]).slice(0, LIMITS.label), x: at.x, y: at.y };
  flow.steps.push(step);
  return step;
}

// Links `from` to `to`; false for a link to itself, a repeated link, a link into the start or out
// of an end, or an unknown step.
export function link(flow, from, to) {
  const a = flow.steps.find((s) => s.id === from);
  const b = flow.steps.find((s) => s.id === to);
  if (!a || !b || from === to || b.kind === 'start' || a.kind === 'end') return false;
  if (flow.links.some((l) => l.from === from && l.to === to)) return false;
  flow.links.push({ from, to });
  return true;
}

export function removeStep(flow, id) {
  flow.steps = flow.steps.filter((s) => s.id !== id);
  flow.links = flow.links.filter((l) => l.from !== id && l.to !== id);
}

// {order: step ids from the start, breadth first; problems: texts}.
export function flowOrder(flow) {
  const problems = [];
  const starts = flow.steps.filter((s) => s.kind === 'start');
  if (starts.length !== 1) return { order: [], problems: ['A flow needs one Start step.'] };
  const out = new Map(flow.steps.map((s) => [s.id, []]));
  for (const l of flow.links) out.get(l.from)?.push(l.to);
  const order = [];
  const seen = new Set([starts[0].id]);
  const queue = [starts[0].id];
  while (queue.length) {
    const id = queue.shift();
    order.push(id);
    for (const next of out.get(id) ?? []) {
      if (!seen.has(next)) {
        seen.add(next);
        queue.push(next);
      }
    }
  }
  // A loop: a step that can reach itself again.
  const state = new Map();
  const visit = (id) => {
    if (state.get(id) === 1) return true;
    if (state.get(id) === 2) return false;
    state.set(id, 1);
    const looped = (out.get(id) ?? []).some(visit);
    state.set(id, 2);
    return looped;
  };
  if (visit(starts[0].id)) problems.push('The flow runs in a loop.');
  const label = (id) => flow.steps.find((s) => s.id === id)?.label ?? id;
  for (const s of flow.steps) if (!seen.has(s.id)) problems.push(`Nothing leads to "${label(s.id)}".`);
  if (!flow.steps.some((s) => s.kind === 'end' && seen.has(s.id))) problems.push('The flow never reaches an End step.');
  return { order, problems };
}

export function loadFlows(storage = globalThis.localStorage) {
  try {
    const list = JSON.parse(storage.getItem(STORAGE_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((f) => f && Array.isArray(f.steps) && Array.isArray(f.links)) : [];
  } catch {
    return [];
  }
}

export function saveFlows(flows, storage = globalThis.localStorage) {
  try {
    storage.setItem(STORAGE_KEY, JSON.stringify(flows.slice(0, LIMITS.flows)));
    return true;
  } catch {
    return false;
  }
}
