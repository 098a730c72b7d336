// Small pieces the dashboard's sections share: finding an element by its test id, numbers, sizes
// and durations in the page's language, the answer checks for routes that report a refusal in a
// 200 answer, and an inline "are you sure" for a destructive button.
import { t } from './i18n.js';
import { el } from './sivo-foundations.js';

export const $ = (id, root = document) => root.querySelector(`[data-testid="${id}"]`);

const locale = () => globalThis.document?.documentElement.lang || undefined;

// One number formatter per language: building one takes far longer than using it.
const formatters = new Map();
function numberFormat(language) {
  const key = language ?? '';
  if (!formatters.has(key)) formatters.set(key, new Intl.NumberFormat(language));
  return formatters.get(key);
}

export const number = (value) => (Number.isFinite(value) ? numberFormat(locale()).format(value) : '–');

// 1536 -> "1.5 kB" in the page's language (whole bytes by their long name: "12 bytes").
export function formatBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return '–';
  const units = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const unitDisplay = unit === 0 ? 'long' : 'short';
  return new Intl.NumberFormat(locale(), { style: 'unit', unit: units[unit], unitDisplay, maximumFractionDigits: 1 }).format(value);
}

// 5400 seconds -> "1.5 hr" (the largest unit that is at least one).
export function formatDuration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return '–';
  const steps = [['day', 86400], ['hour', 3600], ['minute', 60], ['second', 1]];
  const [unit, size] = steps.find(([, s]) => seconds >= s) ?? steps.at(-1);
  return new Intl.NumberFormat(locale(), { style: 'unit', unit, unitDisplay: 'short', maximumFractionDigits: 1 }).format(seconds / size);
}

// Several of these routes answer a refusal with status 200 and {detail} or {ok: false, error};
// this turns such an answer into an error with the server's text.
export function refusal(answer) {
  if (!answer || typeof answer !== 'object') return null;
  if (typeof answer.detail === 'string' && answer.detail) return answer.detail;
  if (answer.ok === false || typeof answer.error === 'string') {
    return String(answer.error || answer.message || t('dash.not_done'));
  }
  return null;
}

export function checked(answer) {
  const text = refusal(answer);
  if (text) throw new Error(text);
  return answer;
}

// Replaces `actions`' buttons with a question, a confirming button and a keep button; `onConfirm`
// runs on the first, `onKeep` (the section's redraw) on the second.
export function askFirst(actions, { questionKey, confirmKey, prefix, onConfirm, onKeep }) {
  const keep = el('button', { type: 'button', class: 'sivo-quiet', testid: `${prefix}-keep`, i18n: 'common.cancel', onclick: onKeep });
  actions.replaceChildren(
    el('span', { i18n: questionKey }),
    el('button', { type: 'button', class: 'sivo-danger', testid: `${prefix}-confirm`, i18n: confirmKey, onclick: onConfirm }),
    keep);
  keep.focus();
}
