// What every page beside the main one shares: the page header (brand, links to the other pages,
// the language picker, the light/dark switch, the account and sign-out), the sign-in gate that
// uses the main page's sign-in code, accessible switches and a status line. A page calls
// `startPage` once; its `onSignedIn` runs when a token is there (at once, or after signing in).
import { currentUser, getToken, signOut } from './api.js';
import { applyTranslations, bindLanguagePicker, initI18n, t } from './i18n.js';
import { el as buildElement } from './panels/dom.js';
import { ensureUnlocked } from './security.js';
import { bindSignInForm, exchangeKey, signInWithKey, takeKeyFromAddress } from './sign-in.js';

// el('button', {class, testid, i18n, onclick, ...attributes}, children...): the panels' element
// builder (text is set as text) with one more attribute, `i18n`, the key of the element's text.
export function el(tag, attrs = {}, ...children) {
  const { i18n, ...rest } = attrs;
  const node = buildElement(tag, rest, ...children);
  if (i18n) {
    node.dataset.i18n = i18n;
    node.textContent = t(i18n);
  }
  return node;
}

// A status line: what just happened (`kind` info, ok, error or busy); the element carries role
// "status" in the markup so that assistive technology reads it out.
export { say as announce } from './panels/dom.js';

// An on/off switch (a button with role "switch"), labelled by a translated text.
export function createSwitch({ labelKey, checked = false, onChange, testid }) {
  const button = el('button', {
    type: 'button',
    role: 'switch',
    class: 'sivo-switch',
    testid,
    'aria-checked': checked ? 'true' : 'false',
  }, el('span', { class: 'sivo-switch-track', 'aria-hidden': 'true' }, el('span', { class: 'sivo-switch-thumb' })),
  el('span', { class: 'sivo-switch-label', i18n: labelKey }));
  button.addEventListener('click', () => {
    const on = button.getAttribute('aria-checked') !== 'true';
    button.setAttribute('aria-checked', on ? 'true' : 'false');
    onChange?.(on);
  });
  return button;
}

const PAGE_LINKS = [
  { href: './', key: 'nav.chat', testid: 'nav-chat' },
  { href: './dashboard.html', key: 'nav.dashboard', testid: 'nav-dashboard' },
  { href: './notes.html', key: 'nav.notes', testid: 'nav-notes' },
  { href: './workspace-settings.html', key: 'nav.settings', testid: 'nav-settings' },
];

function pageHeader(header) {
  const here = location.pathname.split('/').pop() || './';
  const picker = el('select', { testid: 'language-picker', class: 'sivo-language', 'data-i18n-aria-label': 'common.language' });
  const theme = createSwitch({
    labelKey: 'common.dark_theme',
    checked: window.sivoAppearance?.theme() === 'dark',
    testid: 'theme-switch',
    onChange: (on) => window.sivoAppearance?.setTheme(on ? 'dark' : 'light'),
  });
  const account = el('span', { class: 'sivo-account', testid: 'account-name' });
  const out = el('button', { type: 'button', class: 'sivo-quiet', testid: 'sign-out', i18n: 'common.sign_out', onclick: () => signOut('') });
  header.replaceChildren(
    el('a', { class: 'sivo-brand', href: './' },
      el('span', { class: 'sivo-logo', 'aria-hidden': 'true' }, 'S'), el('span', { class: 'sivo-brand-name' }, 'Sivo')),
    el('nav', { class: 'sivo-nav', 'data-i18n-aria-label': 'nav.pages' },
      PAGE_LINKS.map((link) => el('a', {
        href: link.href,
        testid: link.testid,
        i18n: link.key,
        'aria-current': link.href.endsWith(here) && here !== './' ? 'page' : null,
      }))),
    el('div', { class: 'sivo-header-tools' }, picker, theme, account, out));
  bindLanguagePicker(picker);
  applyTranslations(header);
  document.documentElement.addEventListener('sivo:theme', (event) =>
    theme.setAttribute('aria-checked', event.detail.theme === 'dark' ? 'true' : 'false'));
  return { account, out };
}

function signInGate(gate, onSignedIn) {
  const errorBox = el('p', { class: 'sivo-error', testid: 'sign-in-error', role: 'alert', hidden: true });
  const username = el('input', { testid: 'sign-in-username', name: 'username', autocomplete: 'username', autocapitalize: 'off', spellcheck: 'false' });
  const password = el('input', { testid: 'sign-in-password', name: 'password', type: 'password', autocomplete: 'current-password' });
  const stay = el('input', { testid: 'sign-in-stay', type: 'checkbox' });
  const keyField = el('input', { testid: 'sign-in-key', autocomplete: 'off', spellcheck: 'false' });
  const keyButton = el('button', { type: 'button', class: 'sivo-secondary', testid: 'sign-in-key-submit', i18n: 'signin.with_key' });
  const form = el('form', { testid: 'sign-in-form', class: 'sivo-form' },
    el('label', {}, el('span', { i18n: 'signin.username' }), username),
    el('label', {}, el('span', { i18n: 'signin.password' }), password),
    el('label', { class: 'sivo-check' }, stay, el('span', { i18n: 'signin.stay' })),
    el('button', { type: 'submit', class: 'sivo-primary', testid: 'sign-in-submit', i18n: 'signin.submit' }),
    el('p', { class: 'sivo-muted', i18n: 'signin.key_hint' }),
    el('label', {}, el('span', { i18n: 'signin.key' }), keyField),
    keyButton);
  gate.replaceChildren(el('div', { class: 'sivo-card sivo-sign-in-card' },
    el('h2', { i18n: 'signin.title' }), form, errorBox));
  applyTranslations(gate);
  return bindSignInForm({ form, username, password, stay, keyField, keyButton, errorBox, onSignedIn });
}

// Starts a page: texts in the chosen language, the header, then the page's content once signed
// in. `main` is the signed-in content (hidden until then), `gate` the sign-in section. A sign-in
// link's key in the address is removed from the address bar at once and traded for a token while
// the texts load; the token is kept only after the app lock (when one is set) has been opened, so
// that the lock seals it.
export async function startPage({ header, main, gate, onSignedIn, needsSignIn = true }) {
  const key = takeKeyFromAddress();
  const exchanged = key ? exchangeKey(key) : null;
  exchanged?.catch(() => {});
  await initI18n();
  const { account, out } = pageHeader(header);
  let started = false;
  const show = () => {
    const signedIn = !needsSignIn || getToken() !== '';
    gate.hidden = signedIn;
    main.hidden = !signedIn;
    account.textContent = signedIn && getToken() ? currentUser() : '';
    out.hidden = !getToken();
    if (signedIn && !started) {
      started = true;
      onSignedIn?.();
    }
  };
  signInGate(gate, show);
  window.addEventListener('sivo:signed-out', () => {
    started = false;
    show();
  });
  await ensureUnlocked();
  if (exchanged) {
    try {
      await signInWithKey(key, true, exchanged);
    } catch {
      /* the gate stays and says nothing was signed in */
    }
  }
  show();
}

// Marks the moment the page became usable (its content and first answer from the server shown),
// once, as the performance entry "sivo-usable" that load measurements read.
export function markUsable() {
  if (performance.getEntriesByName('sivo-usable').length === 0) performance.mark('sivo-usable');
}
