// A page-side loop that learns from what went wrong in this browser: failures (uncaught errors,
// rejected promises, refused requests, or any the page records itself) are kept in local storage
// under a signature with the changing parts (numbers, ids, addresses) taken out, so that the same
// fault seen again counts up instead of piling up; `analyseFailures` groups them into causes and
// proposes a fix for each, most frequent first. It changes nothing on its own: the proposals are
// shown, and the person (or the operator, handed one) decides.

export const STORAGE_KEY = 'sivo_failures';
export const LIMITS = Object.freeze({ signatures: 200, message: 500 });

// The stable part of a failure text: lower-cased, with addresses, paths, numbers and long hex or
// base-36 ids replaced, and white space folded.
export function failureSignature(kind, message) {
  const text = String(message ?? '')
    .toLowerCase()
    .replace(/https?:\/\/\S+/g, '<url>')
    .replace(/(?:\/[\w.-]+){2,}/g, '<path>')
    .replace(/\b[0-9a-f]{8,}\b/g, '<id>')
    .replace(/\d+(?:\.\d+)?/g, '<n>')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 200);
  return `${kind || 'error'}:${text}`;
}

// Causes in the order they are tested: the first whose words the signature holds.
const CAUSES = [
  ['sign_in', /\b(401|sign in|signed out|authentication|unauthori[sz]ed|token)\b/, 'Sign in again: the page\'s token was refused or has run out.'],
  ['network', /\b(cannot be reached|failed to fetch|network|offline|econnrefused|load failed)\b/, 'Check that the node is running and reachable; the page will retry once it answers.'],
  ['timeout', /\b(time ?out|timed out|did not reply within|abort)\b/, 'The work took too long: try a smaller request, or wait for the running job on that GPU to end.'],
  ['model', /\b(model|engine|lane|llama|not loaded|isn't responding)\b/, 'Load a model in Models (or pick a smaller one) and try again.'],
  ['storage', /\b(quota|storage|indexeddb|localstorage)\b/, 'Free browser storage: remove old offline copies or allow this site more space.'],
  ['input', /\b(required|invalid|too long|too large|not allowed|refused)\b/, 'Change the input the page sent: the server named what it did not accept.'],
  ['script', /\b(typeerror|referenceerror|syntaxerror|undefined|null)\b/, 'A page script failed: reload the page; if it comes back, report it with the steps that led there.'],
];

export function causeOf(signature) {
  const hit = CAUSES.find(([, words]) => words.test(signature));
  return hit ? { cause: hit[0], fix: hit[2] } : { cause: 'other', fix: 'Retry; if it keeps failing, report it with what you were doing.' };
}

function memoryStorage() {
  const map = new Map();
  return { getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => map.set(k, String(v)) };
}

export function loadFailures(storage = globalThis.localStorage ?? memoryStorage()) {
  try {
    const list = JSON.parse(storage.getItem(STORAGE_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((f) => f && typeof f.signature === 'string') : [];
  } catch {
    return [];
  }
}

// Counts one failure; the oldest signatures go first when the list is full.
export function recordFailure({ kind = 'error', message = '', at = Date.now() } = {}, storage = globalThis.localStorage ?? memoryStorage()) {
  const list = loadFailures(storage);
  const signature = failureSignature(kind, message);
  let entry = list.find((f) => f.signature === signature);
  if (!entry) {
    entry = { signature, kind, example: String(message).slice(0, LIMITS.message), count: 0, first: at };
    list.push(entry);
  }
  entry.count += 1;
  entry.last = at;
  list.sort((a, b) => b.last - a.last);
  try {
    storage.setItem(STORAGE_KEY, JSON.stringify(list.slice(0, LIMITS.signatures)));
  } catch {
    /* storage refused: the failure is not kept */
  }
  return entry;
}

// [{cause, fix, count, signatures: [{signature, example, count}]}], most failures first.
export function analyseFailures(list) {
  const groups = new Map();
  for (const f of list ?? []) {
    const { cause, fix } = causeOf(f.signature);
    const group = groups.get(cause) ?? { cause, fix, count: 0, signatures: [] };
    group.count += f.count ?? 1;
    group.signatures.push({ signature: f.signature, example: f.example, count: f.count ?? 1 });
    groups.set(cause, group);
  }
  return [...groups.values()]
    .map((g) => ({ ...g, signatures: g.signatures.sort((a, b) => b.count - a.count) }))
    .sort((a, b) => b.count - a.count || a.cause.localeCompare(b.cause));
}

// Listens for this window's uncaught errors and rejections and for the requests api.js reports as
// failed ("sivo:api-error"), recording each; gives a stop function.
export function startSelfImprove({ target = globalThis.window, storage } = {}) {
  if (!target?.addEventListener) return () => {};
  const onError = (event) => recordFailure({ kind: 'script', message: event?.message ?? String(event?.error ?? '') }, storage);
  const onRejection = (event) => {
    const reason = event?.reason;
    const kind = reason?.name === 'ApiError' ? `api_${reason.status}` : 'promise';
    recordFailure({ kind, message: reason?.message ?? String(reason ?? '') }, storage);
  };
  const onApiError = (event) => recordFailure({ kind: `api_${event?.detail?.status ?? 0}`, message: event?.detail?.message ?? '' }, storage);
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  target.addEventListener('sivo:api-error', onApiError);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
    target.removeEventListener('sivo:api-error', onApiError);
  };
}
