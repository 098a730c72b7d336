// The interface texts of the pages in ten languages. Each language is one JSON file in ./i18n/
// (English is the source; the others carry exactly its keys). The language is the one the person
// chose (kept in browser storage), else the first of the browser's languages that we have, else
// English. Markup asks for a text with data-i18n="key" (its text), data-i18n-placeholder,
// data-i18n-aria-label or data-i18n-title (those attributes); code calls t('key', {name: value}).
// A text is always set as text, never as HTML. Arabic turns the page right to left.

export const LANGUAGES = Object.freeze([
  { code: 'en', name: 'English' },
  { code: 'ar', name: 'العربية' },
  { code: 'de', name: 'Deutsch' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'hi', name: 'हिन्दी' },
  { code: 'ja', name: '日本語' },
  { code: 'ko', name: '한국어' },
  { code: 'pt', name: 'Português' },
  { code: 'zh', name: '中文' },
]);
export const SOURCE_LANGUAGE = 'en';
export const LANGUAGE_STORAGE_KEY = 'sivo_language';
const RIGHT_TO_LEFT = new Set(['ar']);
const ATTRIBUTE_TARGETS = [
  ['data-i18n-placeholder', 'placeholder'],
  ['data-i18n-aria-label', 'aria-label'],
  ['data-i18n-title', 'title'],
];

const known = new Set(LANGUAGES.map((l) => l.code));

// The language to show: a stored choice we have, else the first browser language we have (by its
// primary subtag: "pt-BR" is "pt", "zh-Hans-CN" is "zh"), else English.
export function detectLanguage(stored, browserLanguages = []) {
  const primary = (tag) => String(tag ?? '').trim().toLowerCase().split(/[-_]/)[0];
  const choice = String(stored ?? '').trim().toLowerCase();
  if (known.has(choice)) return choice;
  for (const tag of browserLanguages) {
    if (known.has(primary(tag))) return primary(tag);
  }
  return SOURCE_LANGUAGE;
}

export const isRightToLeft = (code) => RIGHT_TO_LEFT.has(code);

// "{count} notes" with {count: 3} -> "3 notes"; a placeholder without a value stays as written.
export function formatText(template, values = {}) {
  return String(template).replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

const loaded = new Map();
let source = {};
let texts = {};
let language = SOURCE_LANGUAGE;
const missing = new Set();

// One request per language file, shared by every caller; a failed one is asked for again next time.
function loadTexts(code) {
  if (!loaded.has(code)) {
    const table = fetchTexts(code);
    loaded.set(code, table);
    table.catch(() => loaded.delete(code));
  }
  return loaded.get(code);
}

// The server has the browser check a texts file before it uses a kept copy; the pages' heads
// preload the English one, which this request then takes over.
async function fetchTexts(code) {
  const response = await fetch(new URL(`./i18n/${code}.json`, import.meta.url));
  if (!response.ok) throw new Error(`The ${code} texts could not be loaded (HTTP ${response.status}).`);
  return response.json();
}

function readStored() {
  try {
    return localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
}

// The text of `key` in the current language; English when the language lacks it (and the key is
// noted in `missingKeys`), the key itself when even English lacks it.
export function t(key, values) {
  let text = texts[key];
  if (typeof text !== 'string' || !text) {
    missing.add(key);
    text = typeof source[key] === 'string' ? source[key] : key;
  }
  return values ? formatText(text, values) : text;
}

export const currentLanguage = () => language;
export const missingKeys = () => [...missing].sort();

// Fills every marked element under `root` with the current language's texts.
export function applyTranslations(root = document) {
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const [marker, attribute] of ATTRIBUTE_TARGETS) {
    for (const node of root.querySelectorAll(`[${marker}]`)) node.setAttribute(attribute, t(node.getAttribute(marker)));
  }
}

// Switches the page to `code` (English when we do not have it), marks the document's language and
// direction, translates the page and tells the page's own code through a "sivo:language" event.
export async function setLanguage(code, { persist = true } = {}) {
  const chosen = known.has(code) ? code : SOURCE_LANGUAGE;
  // Both files are asked for at once; English fills what a language lacks.
  const chosenTexts = loadTexts(chosen);
  chosenTexts.catch(() => {});
  source = await loadTexts(SOURCE_LANGUAGE);
  try {
    texts = await chosenTexts;
    language = chosen;
  } catch {
    texts = source;
    language = SOURCE_LANGUAGE;
  }
  missing.clear();
  if (persist) {
    try {
      localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    } catch {
      /* storage unavailable: the choice lasts for this page */
    }
  }
  const root = document.documentElement;
  root.lang = language;
  root.dir = isRightToLeft(language) ? 'rtl' : 'ltr';
  applyTranslations(document);
  window.dispatchEvent(new CustomEvent('sivo:language', { detail: { language } }));
  return language;
}

// The texts of the detected language for code that shows a few of them on a page that is not
// translated as a whole (the main page's lock screen): loaded once, the document left as it is.
let prepared = null;
export function prepareTexts() {
  if (Object.keys(source).length) return Promise.resolve(language);
  prepared ??= (async () => {
    const chosen = detectLanguage(readStored(), navigator.languages ?? [navigator.language]);
    const chosenTexts = loadTexts(chosen).catch(() => null);
    source = await loadTexts(SOURCE_LANGUAGE);
    texts = (await chosenTexts) ?? source;
    language = texts === source ? SOURCE_LANGUAGE : chosen;
    return language;
  })();
  return prepared;
}

// Loads the detected language; the stored choice is not rewritten by detection alone.
export function initI18n() {
  return setLanguage(detectLanguage(readStored(), navigator.languages ?? [navigator.language]), { persist: false });
}

function languageOption({ code, name }) {
  const option = document.createElement('option');
  option.value = code;
  option.lang = code;
  option.textContent = name;
  return option;
}

// Fills a <select> with the languages (each in its own name) and switches on change. Only the
// shown language's option is there at first: the browser measures every option's text in its
// own script before the first paint, and the fonts for six scripts cost more than the page's own
// content. The others follow once the page has painted, or at once when the picker is reached.
export function bindLanguagePicker(select) {
  select.replaceChildren(languageOption(LANGUAGES.find((l) => l.code === language) ?? LANGUAGES[0]));
  select.value = language;
  let added = false;
  const addAll = () => {
    if (added) return;
    added = true;
    select.replaceChildren(...LANGUAGES.map(languageOption));
    select.value = language;
  };
  for (const reached of ['focus', 'pointerdown', 'mouseenter']) select.addEventListener(reached, addAll, { once: true });
  requestAnimationFrame(() => setTimeout(addAll, 0));
  select.addEventListener('change', () => setLanguage(select.value));
  window.addEventListener('sivo:language', () => {
    addAll();
    select.value = language;
  });
}
