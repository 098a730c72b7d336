// The main page's on-device assistant: it tells what a message asks for (classifyIntent) and
// answers what needs no model here and now (directAnswer: unit and currency conversion,
// calculation, timers, reminders, notes, weather, battery), searches the web when asked (the
// server's search first, then a SearXNG address the person set, DuckDuckGo and Wikipedia), and
// runs a small local operator: a task cut into steps, each step's output checked, a failed step
// retried by its fallback. It keeps copies of the person's notes and memory, read from the
// server's routes, in this browser's knowledge base. For a page that does not come from the server
// it finds
// the server's address (findServer of api.js). Everything the server is asked goes through the
// `api` object given to it, so a signed-out or unreachable server ends where api.js puts it.
export { findServer, serverBase } from './api.js';

export const SEARXNG_KEY = 'sivo_searxng_url';

const INTENTS = [
  ['timer', /\b(set (a |an )?timer|timer for|countdown)\b/i],
  ['reminder', /\bremind me\b|\bset (a )?reminder\b/i],
  ['note', /\b(take|make|save|add) (a )?note\b|^note:/i],
  ['battery', /\bbattery\b/i],
  ['weather', /\b(weather|forecast|temperature (in|outside)|will it rain)\b/i],
  ['convert', /-?\d+(?:\.\d+)?\s*[a-z°]+\s+(?:in|to|into)\s+[a-z°]+/i],
  ['calculate', /^\s*(what is|what's|calculate|compute)?\s*[-+*/^().,\d\s%]*\d\s*([-+*/^%x]|plus|minus|times|multiplied by|divided by|over)\s*[-+*/^().,\d\s%]+\??\s*$|\b(square root|sqrt)\b/i],
  ['search', /\b(search (the web )?for|look up|google|who is|what happened|latest news)\b/i],
  ['operator', /\b(build|create|make|write)\b.*\b(app|website|page|script|program|game)\b|\b(step by step|and then)\b/i],
];

// {intent, text}: the first intent whose words the message holds; chat otherwise.
export function classifyIntent(message) {
  const text = String(message ?? '').trim();
  const hit = INTENTS.find(([, words]) => words.test(text));
  return { intent: hit ? hit[0] : 'chat', text };
}

// ---- calculation: a small parser (no eval) over + - * / % ^, parentheses and sqrt ----------

export function calculate(expression) {
  const source = String(expression ?? '')
    .toLowerCase()
    .replace(/what is|what's|calculate|compute|\?|=/g, ' ')
    .replace(/square root of/g, 'sqrt')
    .replace(/\bplus\b/g, '+').replace(/\bminus\b/g, '-')
    .replace(/\b(times|multiplied by|x)\b/g, '*').replace(/\b(divided by|over)\b/g, '/')
    .replace(/,/g, '');
  const tokens = source.match(/sqrt|\d+(?:\.\d+)?|[-+*/^%()]|\S/g) ?? [];
  let at = 0;
  const peek = () => tokens[at];
  const next = () => tokens[at++];
  function primary() {
    const t = next();
    if (t === '(') {
      const v = sum();
      if (next() !== ')') throw new Error('unbalanced');
      return v;
    }
    if (t === '-') return -primary();
    if (t === '+') return primary();
    if (t === 'sqrt') return Math.sqrt(primary());
    if (t !== undefined && /^\d/.test(t)) return Number(t);
    throw new Error('unexpected');
  }
  function power() {
    const base = primary();
    if (peek() === '^') {
      next();
      return base ** power();
    }
    return base;
  }
  function product() {
    let v = power();
    while (['*', '/', '%'].includes(peek())) {
      const op = next();
      const r = power();
      v = op === '*' ? v * r : op === '/' ? v / r : v % r;
    }
    return v;
  }
  function sum() {
    let v = product();
    while (['+', '-'].includes(peek())) v = next() === '+' ? v + product() : v - product();
    return v;
  }
  try {
    if (tokens.length === 0) return null;
    const value = sum();
    if (at !== tokens.length || !Number.isFinite(value)) return null;
    return Math.round(value * 1e10) / 1e10;
  } catch {
    return null;
  }
}

// ---- conversion -------------------------------------------------------------------------------

// Each unit's names and its size in the group's base unit (metres, kilograms, litres).
const UNITS = {
  length: { m: ['m', 'metre', 'metres', 'meter', 'meters'], 1000: ['km', 'kilometre', 'kilometres', 'kilometer', 'kilometers'], 0.01: ['cm', 'centimetre', 'centimetres', 'centimeter', 'centimeters'], 1609.344: ['mi', 'mile', 'miles'], 0.3048: ['ft', 'foot', 'feet'], 0.0254: ['inch', 'inches'] },
  mass: { 1: ['kg', 'kilogram', 'kilograms'], 0.001: ['g', 'gram', 'grams'], 0.45359237: ['lb', 'lbs', 'pound', 'pounds'], 0.028349523125: ['oz', 'ounce', 'ounces'] },
  volume: { 1: ['l', 'litre', 'litres', 'liter', 'liters'], 0.001: ['ml'], 3.785411784: ['gallon', 'gallons'] },
};
const CURRENCY_NAMES = { dollar: 'USD', dollars: 'USD', euro: 'EUR', euros: 'EUR', pound: 'GBP', pounds: 'GBP', yen: 'JPY' };

function unitOf(name) {
  for (const [group, sizes] of Object.entries(UNITS)) {
    for (const [size, names] of Object.entries(sizes)) if (names.includes(name)) return { group, size: size === 'm' ? 1 : Number(size) };
  }
  return null;
}

function temperature(value, from, to) {
  const f = from.replace('°', '')[0];
  const t = to.replace('°', '')[0];
  const celsius = f === 'c' ? value : f === 'f' ? ((value - 32) * 5) / 9 : value - 273.15;
  return t === 'c' ? celsius : t === 'f' ? (celsius * 9) / 5 + 32 : celsius + 273.15;
}

const round = (v) => Math.round(v * 1000) / 1000;

// {value, from, to, result, text} for "5 km in miles" or "100 USD to EUR" (with `rates`: units of
// each currency per US dollar); null when the text is no conversion this knows.
export function convert(text, rates = null) {
  const m = String(text ?? '').toLowerCase().match(/(-?\d+(?:\.\d+)?)\s*([a-z°]+)\s+(?:in|to|into)\s+([a-z°]+)/);
  if (!m) return null;
  const value = Number(m[1]);
  const [from, to] = [m[2], m[3]];
  const temps = /^(c|f|k|°c|°f|celsius|fahrenheit|kelvin)$/;
  if (temps.test(from) && temps.test(to)) {
    const result = round(temperature(value, from, to));
    return { value, from, to, result, text: `${value} ${from} is ${result} ${to}.` };
  }
  const a = unitOf(from);
  const b = unitOf(to);
  if (a && b && a.group === b.group) {
    const result = round((value * a.size) / b.size);
    return { value, from, to, result, text: `${value} ${from} is ${result} ${to}.` };
  }
  const fromCode = (CURRENCY_NAMES[from] ?? from).toUpperCase();
  const toCode = (CURRENCY_NAMES[to] ?? to).toUpperCase();
  if (rates && Number(rates[fromCode]) > 0 && Number(rates[toCode]) > 0) {
    const result = Math.round(((value / rates[fromCode]) * rates[toCode]) * 100) / 100;
    return { value, from: fromCode, to: toCode, result, text: `${value} ${fromCode} is about ${result} ${toCode}.` };
  }
  return null;
}

// ---- timers, reminders and notes --------------------------------------------------------------

// Milliseconds of "5 minutes", "1 hour 30 minutes", "90 seconds"; null when the text holds none.
export function parseDuration(text) {
  let total = 0;
  const units = { s: 1000, sec: 1000, second: 1000, m: 60000, min: 60000, minute: 60000, h: 3600000, hr: 3600000, hour: 3600000 };
  for (const [, amount, unit] of String(text ?? '').toLowerCase().matchAll(/(\d+(?:\.\d+)?)\s*(seconds?|secs?|s|minutes?|mins?|m|hours?|hrs?|h)\b/g)) {
    total += Number(amount) * (units[unit] ?? units[unit.replace(/s$/, '')]);
  }
  return total > 0 ? total : null;
}

// "remind me to water the plants in 10 minutes" → {what, inMs}.
export function parseReminder(text) {
  const m = String(text ?? '').match(/remind me (?:to )?(.+?)\s+in\s+(.+)$/i);
  if (!m) return null;
  const inMs = parseDuration(m[2]);
  return inMs ? { what: m[1].trim(), inMs } : null;
}

// The note text of "take a note: buy oats" or "note: buy oats".
export function noteText(text) {
  const m = String(text ?? '').match(/^(?:note:|(?:take|make|save|add) (?:a )?note(?::| that| to)?)\s*(.+)$/i);
  return m ? m[1].trim() : '';
}

// ---- the web -----------------------------------------------------------------------------------

async function json(fetchImpl, url) {
  const r = await fetchImpl(url, { headers: { Accept: 'application/json' } });
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  return r.json();
}

// {source, results: [{title, url, snippet}]} from the first search that finds something: the
// server's, SearXNG at the address kept under SEARXNG_KEY, DuckDuckGo's instant answers, then
// Wikipedia's summary; {source: 'none', results: []} when none does.
export async function webSearch(query, { api, fetchImpl = globalThis.fetch, storage = globalThis.localStorage } = {}) {
  const q = String(query ?? '').trim();
  if (!q) return { source: 'none', results: [] };
  const tries = [
    ['server', async () => (await api.post('/api/search/web', { query: q })).results ?? []],
    ['searxng', async () => {
      const base = storage?.getItem(SEARXNG_KEY);
      if (!base) return [];
      const a = await json(fetchImpl, `${base.replace(/\/$/, '')}/search?format=json&q=${encodeURIComponent(q)}`);
      return (a.results ?? []).map((r) => ({ title: r.title, url: r.url, snippet: r.content }));
    }],
    ['duckduckgo', async () => {
      const a = await json(fetchImpl, `https://api.duckduckgo.com/?format=json&no_html=1&q=${encodeURIComponent(q)}`);
      return a.AbstractText ? [{ title: a.Heading, url: a.AbstractURL, snippet: a.AbstractText }] : [];
    }],
    ['wikipedia', async () => {
      const a = await json(fetchImpl, `https://en.wikipedia.org/api/rest_v1/page/summary/${encodeURIComponent(q.replace(/\s+/g, '_'))}`);
      return a.extract ? [{ title: a.title, url: a.content_urls?.desktop?.page, snippet: a.extract }] : [];
    }],
  ];
  for (const [source, run] of tries) {
    try {
      const results = (await run()).filter((r) => r && (r.title || r.snippet));
      if (results.length) return { source, results };
    } catch {
      /* the next source */
    }
  }
  return { source: 'none', results: [] };
}

// ---- the server's memory and notes --------------------------------------------------------------

export async function loadMemory(api) {
  const answer = await api.get('/api/memory');
  const rows = Array.isArray(answer) ? answer : answer?.memories ?? answer?.items ?? [];
  return rows.filter((r) => r && typeof r.key === 'string');
}

// Keeps the server's notes in this browser's knowledge base (local-knowledge.js), so that they
// answer questions while the server cannot be reached; gives how many were kept.
export async function mirrorNotes(api, knowledge) {
  const notes = (await api.get('/api/notes'))?.notes ?? [];
  return knowledge.replaceSource('notes', notes.map((n) => ({ title: n.title ?? '', text: n.text ?? '' })));
}

// The same for what the person asked Sivo to remember (the server's memory).
export async function mirrorMemory(api, knowledge) {
  const rows = await loadMemory(api);
  return knowledge.replaceSource('memory', rows.map((m) => ({ title: m.key, text: String(m.value ?? '') })));
}

// ---- direct answers ------------------------------------------------------------------------------

// {intent, text} answered here, or null for a message the model must answer. `context` may hold
// `api` (notes, search), `rates`, `battery` (a BatteryManager-like {level, charging}), `onTimer`
// (called with {label, ms} to start a timer or reminder).
export async function directAnswer(message, context = {}) {
  const { intent, text } = classifyIntent(message);
  if (intent === 'calculate') {
    const value = calculate(text);
    return value === null ? null : { intent, text: `${value}` };
  }
  if (intent === 'convert') {
    const c = convert(text, context.rates);
    return c ? { intent, text: c.text } : null;
  }
  if (intent === 'timer') {
    const ms = parseDuration(text);
    if (!ms) return null;
    context.onTimer?.({ label: 'Timer', ms });
    return { intent, text: `Timer set for ${Math.round(ms / 1000)} seconds.` };
  }
  if (intent === 'reminder') {
    const r = parseReminder(text);
    if (!r) return null;
    context.onTimer?.({ label: r.what, ms: r.inMs });
    return { intent, text: `I will remind you to ${r.what} in ${Math.round(r.inMs / 60000) || 1} min.` };
  }
  if (intent === 'note') {
    const note = noteText(text);
    if (!note || !context.api) return null;
    await context.api.post('/api/notes', { text: note });
    return { intent, text: `Noted: ${note}` };
  }
  if (intent === 'battery') {
    const b = context.battery ?? (await globalThis.navigator?.getBattery?.().catch(() => null));
    if (!b) return { intent, text: 'This browser does not tell the battery level.' };
    return { intent, text: `Battery at ${Math.round(b.level * 100)}%${b.charging ? ', charging' : ''}.` };
  }
  if ((intent === 'weather' || intent === 'search') && context.api) {
    const found = await webSearch(text, { api: context.api, fetchImpl: context.fetchImpl, storage: context.storage });
    if (!found.results.length) return null;
    const first = found.results[0];
    return { intent, text: `${first.title ? `${first.title}: ` : ''}${first.snippet ?? ''}`.trim(), source: found.source, url: first.url };
  }
  return null;
}

// ---- the local operator --------------------------------------------------------------------------

// A task cut into steps: numbered or bulleted lines, else sentences joined by "then" / "and then".
export function decomposeTask(task) {
  const text = String(task ?? '').trim();
  const lines = text.split(/\n+/).map((l) => l.replace(/^\s*(?:\d+[.)]|[-*•])\s*/, '').trim()).filter(Boolean);
  if (lines.length > 1) return lines;
  return text.split(/\s*(?:,?\s*and then|,?\s*then|;)\s+/i).map((s) => s.trim()).filter(Boolean);
}

// Whether a step's output can stand: not empty, not an error text, and holding code when the step
// asked for some.
export function validateOutput(step, output) {
  const body = String(output ?? '').trim();
  if (!body) return { ok: false, why: 'empty' };
  if (/^(error|failed|exception)\b/i.test(body)) return { ok: false, why: 'error' };
  if (/\b(code|html|script|function)\b/i.test(step) && !/[{}<>();=]/.test(body)) return { ok: false, why: 'no_code' };
  return { ok: true };
}

// Runs each step with `runStep(step)`; an output that fails the check is retried once with
// `fallback(step, why)` when given. Gives [{step, output, ok, why}].
export async function runLocalOperator(task, { runStep, fallback } = {}) {
  const done = [];
  for (const step of decomposeTask(task)) {
    let output = '';
    try {
      output = await runStep(step, done);
    } catch (error) {
      output = `Error: ${error?.message ?? error}`;
    }
    let check = validateOutput(step, output);
    if (!check.ok && fallback) {
      try {
        output = await fallback(step, check.why, done);
      } catch (error) {
        output = `Error: ${error?.message ?? error}`;
      }
      check = validateOutput(step, output);
    }
    done.push({ step, output, ok: check.ok, why: check.why ?? null });
  }
  return done;
}
