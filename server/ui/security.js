// The app lock: a PIN that guards the sign-in token of this browser. The PIN never leaves the page
// and is never stored: PBKDF2 (SHA-256) turns it and a random salt into a key for AES-GCM, which
// seals the token in browser storage, and a verifier that tells a right PIN from a wrong one.
// While unlocked, the open token lives in this tab's session storage only; locking (by hand, or
// after the chosen idle time) drops it. Wrong PINs are slowed down: after a few, each further try
// waits twice as long as the last, and the wait survives a reload. Web Crypto needs a secure page
// (https, or this device's own address); elsewhere the lock cannot be set.
//
// A second way in is a security key or the device's own authenticator (WebAuthn). Adding one
// takes the PIN; the credential's PRF extension then gives a secret that only that authenticator
// reproduces, after verifying the person, and that secret seals the PIN's AES key. Unlocking with
// the authenticator opens that key and through it the same sealed token, so the token stays
// unreadable without either. An authenticator without PRF is refused rather than kept with a
// weaker seal. A new PIN makes a new key, so the authenticator has to be added again after it.
import { currentUser, dropStoredTokens, getToken, keepTokenForTab, setSignedIn, signOut, staysSignedIn } from './api.js';
import { prepareTexts, t } from './i18n.js';
import { el } from './panels/dom.js';

const LOCK_KEY = 'sivo_app_lock';
const ITERATIONS = 210000;
const FREE_TRIES = 3;
const LONGEST_WAIT_MS = 5 * 60 * 1000;
export const IDLE_CHOICES = [60, 300, 900, 3600];

const encoder = new TextEncoder();
const toBase64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
const fromBase64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

// A PIN is 4 to 12 digits.
export const validPin = (pin) => /^\d{4,12}$/.test(String(pin ?? ''));

// How long the next try must wait after `failures` wrong PINs in a row.
export function waitAfterFailures(failures) {
  if (failures < FREE_TRIES) return 0;
  return Math.min(1000 * 2 ** (failures - FREE_TRIES), LONGEST_WAIT_MS);
}

export const lockAvailable = () => Boolean(globalThis.crypto?.subtle) && globalThis.isSecureContext !== false;

function readRecord() {
  try {
    const record = JSON.parse(localStorage.getItem(LOCK_KEY) ?? 'null');
    return record && record.salt && record.verifier && record.sealed ? record : null;
  } catch {
    return null;
  }
}
const writeRecord = (record) => localStorage.setItem(LOCK_KEY, JSON.stringify(record));

export const lockConfigured = () => readRecord() !== null;
export const idleSeconds = () => readRecord()?.idle_seconds ?? 0;

const importAesKey = (bytes) => crypto.subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt', 'decrypt']);

// The AES key and the verifier of a PIN with a salt. The raw key bytes come back too: adding an
// authenticator seals them.
async function derive(pin, salt, iterations) {
  const material = await crypto.subtle.importKey('raw', encoder.encode(pin), 'PBKDF2', false, ['deriveBits']);
  const bits = new Uint8Array(await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations }, material, 512));
  const keyBytes = bits.slice(0, 32);
  const key = await importAesKey(keyBytes);
  const verifier = toBase64(await crypto.subtle.digest('SHA-256', bits.slice(32)));
  return { key, keyBytes, verifier };
}

async function sealBytes(key, bytes) {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const data = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, bytes);
  return { iv: toBase64(iv), data: toBase64(data) };
}

const openBytes = async (key, sealed) =>
  new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv: fromBase64(sealed.iv) }, key, fromBase64(sealed.data)));

const seal = (key, text) => sealBytes(key, encoder.encode(text));
const unseal = async (key, sealed) => new TextDecoder().decode(await openBytes(key, sealed));

function sameText(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

// The key while unlocked, so that a new sign-in is sealed again at once.
let openKey = null;

// Turns the lock on (or changes the PIN) for the token of the signed-in person.
export async function setPin(pin, idle) {
  if (!lockAvailable()) throw new Error(t('lock.unavailable'));
  if (!validPin(pin)) throw new Error(t('lock.pin_rule'));
  const token = getToken();
  if (!token) throw new Error(t('lock.need_sign_in'));
  const salt = crypto.getRandomValues(new Uint8Array(16));
  const { key, verifier } = await derive(pin, salt, ITERATIONS);
  writeRecord({
    v: 1,
    salt: toBase64(salt),
    iterations: ITERATIONS,
    verifier,
    idle_seconds: IDLE_CHOICES.includes(idle) ? idle : IDLE_CHOICES[1],
    sealed: await seal(key, token),
    user: currentUser(),
    stay: staysSignedIn(),
    failures: 0,
    not_before: 0,
  });
  openKey = key;
  keepTokenForTab(token);
  watchIdle();
}

export function setIdleSeconds(idle) {
  const record = readRecord();
  if (!record || !IDLE_CHOICES.includes(idle)) return;
  record.idle_seconds = idle;
  writeRecord(record);
}

// Checks a PIN against the stored verifier, counting wrong tries and keeping the wait between
// them. Resolves {ok: true, key, keyBytes, record} or {ok: false, waitMs} where waitMs is how long
// until the next try is taken (0: try again at once).
async function checkPin(pin) {
  const record = readRecord();
  const now = Date.now();
  if (record.not_before > now) return { ok: false, waitMs: record.not_before - now, refused: true };
  const { key, keyBytes, verifier } = await derive(String(pin ?? ''), fromBase64(record.salt), record.iterations);
  if (!sameText(verifier, record.verifier)) {
    record.failures = (record.failures ?? 0) + 1;
    const wait = waitAfterFailures(record.failures);
    record.not_before = wait ? Date.now() + wait : 0;
    writeRecord(record);
    return { ok: false, waitMs: wait };
  }
  record.failures = 0;
  record.not_before = 0;
  writeRecord(record);
  return { ok: true, key, keyBytes, record };
}

// The token opened with `key`, kept for this tab while unlocked.
async function openWith(key, record) {
  const token = await unseal(key, record.sealed);
  openKey = key;
  keepTokenForTab(token);
  window.dispatchEvent(new CustomEvent('sivo:unlocked'));
  watchIdle();
}

// Checks a PIN. Resolves {ok: true} and opens the token for this tab, or {ok: false, waitMs}.
export async function unlock(pin) {
  if (!readRecord()) return { ok: true };
  const checked = await checkPin(pin);
  if (!checked.ok) return checked;
  await openWith(checked.key, checked.record);
  return { ok: true };
}

// --- a security key or the device's authenticator (WebAuthn with PRF) ----------------------------

const PASSKEY_INFO = encoder.encode('sivo app lock: sealed PIN key');

// WebAuthn names its relying party by a domain: a page reached by an IP address cannot use it.
const reachedByName = () => !/^[\d.]+$|:|^\[/.test(globalThis.location?.hostname ?? '');
export const passkeyAvailable = () =>
  lockAvailable() && typeof globalThis.PublicKeyCredential === 'function' && Boolean(navigator.credentials) && reachedByName();
export const passkeyConfigured = () => Boolean(readRecord()?.passkey);

// The AES key that the authenticator's PRF secret stands for (HKDF over the secret and its salt).
async function passkeyKey(secret, salt) {
  const material = await crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']);
  return crypto.subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt, info: PASSKEY_INFO }, material,
    { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

const randomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

// The authenticator's PRF secret for `salt`, after it verified the person.
async function passkeySecret(credentialId, salt) {
  const assertion = await navigator.credentials.get({
    publicKey: {
      challenge: randomBytes(32),
      allowCredentials: [{ type: 'public-key', id: credentialId }],
      userVerification: 'required',
      timeout: 60000,
      extensions: { prf: { eval: { first: salt } } },
    },
  });
  const first = assertion?.getClientExtensionResults?.()?.prf?.results?.first;
  if (!first) throw new Error(t('lock.passkey_no_prf'));
  return new Uint8Array(first);
}

// Adds an authenticator as a second way in; the PIN proves the person may. Resolves {ok: true},
// or {ok: false, waitMs} for a wrong PIN (counted like any wrong try); throws when the browser or
// the authenticator cannot do it.
export async function addPasskey(pin) {
  if (!readRecord()) throw new Error(t('lock.off'));
  if (!passkeyAvailable()) throw new Error(t('lock.passkey_unavailable'));
  const checked = await checkPin(pin);
  if (!checked.ok) return checked;
  const salt = randomBytes(32);
  const name = checked.record.user || currentUser() || 'Sivo';
  const created = await navigator.credentials.create({
    publicKey: {
      rp: { name: 'Sivo' },
      user: { id: randomBytes(16), name, displayName: name },
      challenge: randomBytes(32),
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }],
      authenticatorSelection: { userVerification: 'required', residentKey: 'discouraged' },
      attestation: 'none',
      timeout: 60000,
      extensions: { prf: { eval: { first: salt } } },
    },
  });
  const prf = created?.getClientExtensionResults?.()?.prf;
  if (!prf || (prf.enabled !== true && !prf.results?.first)) throw new Error(t('lock.passkey_no_prf'));
  const id = new Uint8Array(created.rawId);
  const secret = prf.results?.first ? new Uint8Array(prf.results.first) : await passkeySecret(id, salt);
  const wrapped = await sealBytes(await passkeyKey(secret, salt), checked.keyBytes);
  const record = readRecord();
  record.passkey = { id: toBase64(id), salt: toBase64(salt), wrapped };
  writeRecord(record);
  return { ok: true };
}

export function removePasskey() {
  const record = readRecord();
  if (!record?.passkey) return;
  delete record.passkey;
  writeRecord(record);
}

// Opens the lock with the authenticator. Resolves {ok: true}, or {ok: false} when it gave no
// secret or one that does not open the sealed key (another credential, a changed record).
export async function unlockWithPasskey() {
  const record = readRecord();
  if (!record?.passkey) return { ok: false };
  try {
    const salt = fromBase64(record.passkey.salt);
    const secret = await passkeySecret(fromBase64(record.passkey.id), salt);
    const keyBytes = await openBytes(await passkeyKey(secret, salt), record.passkey.wrapped);
    const key = await importAesKey(keyBytes);
    record.failures = 0;
    record.not_before = 0;
    writeRecord(record);
    await openWith(key, record);
    return { ok: true };
  } catch {
    return { ok: false };
  }
}

// Turns the lock off with the right PIN: the token goes back to where signing in keeps it.
export async function removePin(pin) {
  const record = readRecord();
  if (!record) return { ok: true };
  const opened = await unlock(pin);
  if (!opened.ok) return opened;
  const token = getToken();
  localStorage.removeItem(LOCK_KEY);
  openKey = null;
  stopIdle();
  setSignedIn(token, record.user ?? currentUser(), Boolean(record.stay));
  return { ok: true };
}

// Locks at once: the open token and the key are dropped; the PIN opens them again.
export function lockNow() {
  if (!lockConfigured()) return;
  openKey = null;
  dropStoredTokens();
  stopIdle();
  showLockScreen();
}

// A new sign-in while the lock is on is sealed at once, its open copy kept for this tab only.
globalThis.window?.addEventListener('sivo:signed-in', async () => {
  const record = readRecord();
  const token = getToken();
  if (!record || !openKey || !token) return;
  record.sealed = await seal(openKey, token);
  writeRecord(record);
  keepTokenForTab(token);
});

// --- idle time ---------------------------------------------------------------------------------

let lastActive = Date.now();
let idleTimer = null;
const ACTIVITY = ['pointerdown', 'keydown', 'wheel', 'touchstart'];
const noteActivity = () => (lastActive = Date.now());

function watchIdle() {
  stopIdle();
  const limit = idleSeconds();
  if (!limit) return;
  lastActive = Date.now();
  for (const type of ACTIVITY) window.addEventListener(type, noteActivity, { passive: true });
  idleTimer = setInterval(() => {
    if (Date.now() - lastActive >= idleSeconds() * 1000) lockNow();
  }, 1000);
}

function stopIdle() {
  if (idleTimer) clearInterval(idleTimer);
  idleTimer = null;
  for (const type of ACTIVITY) window.removeEventListener(type, noteActivity);
}

// --- the lock screen -----------------------------------------------------------------------------

let screen = null;
let waiting = [];

const node = (tag, attrs, text) => el(tag, attrs, text ?? null);

function ensureLockStyles() {
  if (document.querySelector('link[data-sivo-lock]')) return;
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = new URL('./security.css', import.meta.url).href;
  link.dataset.sivoLock = '';
  document.head.append(link);
}

// Removes the lock screen and lets the page go on.
function closeScreen() {
  screen?.remove();
  screen = null;
  const resolved = waiting;
  waiting = [];
  for (const resolve of resolved) resolve();
}

async function showLockScreen() {
  if (screen) return;
  ensureLockStyles();
  await prepareTexts();
  if (screen) return;
  const pin = node('input', { type: 'password', inputmode: 'numeric', autocomplete: 'off', 'data-testid': 'lock-pin', id: 'sivo-lock-pin' });
  const error = node('p', { class: 'sivo-error', role: 'alert', 'data-testid': 'lock-error' });
  const open = node('button', { type: 'submit', class: 'sivo-primary', 'data-testid': 'lock-unlock' }, t('lock.unlock'));
  const out = node('button', { type: 'button', class: 'sivo-quiet', 'data-testid': 'lock-sign-out' }, t('lock.sign_out'));
  const passkey = passkeyConfigured() && passkeyAvailable()
    ? node('button', { type: 'button', class: 'sivo-secondary', 'data-testid': 'lock-passkey' }, t('lock.passkey_use'))
    : null;
  const form = node('form', { class: 'sivo-card sivo-form sivo-lock-card' });
  const label = node('label', { for: 'sivo-lock-pin' }, t('lock.pin'));
  const actions = node('div', { class: 'sivo-actions' });
  actions.append(...[open, passkey, out].filter(Boolean));
  form.append(node('h2', { id: 'sivo-lock-title' }, t('lock.title')), label, pin, actions, error);
  screen = node('div', { class: 'sivo-lock', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'sivo-lock-title', 'data-testid': 'app-lock' });
  screen.append(form);
  document.body.append(screen);
  pin.focus();
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    open.disabled = true;
    error.textContent = '';
    try {
      const result = await unlock(pin.value);
      pin.value = '';
      if (result.ok) {
        closeScreen();
        return;
      }
      error.textContent = result.waitMs
        ? t('lock.wait', { seconds: Math.ceil(result.waitMs / 1000) })
        : t('lock.wrong');
    } finally {
      open.disabled = false;
      pin.focus();
    }
  });
  passkey?.addEventListener('click', async () => {
    passkey.disabled = true;
    error.textContent = '';
    const result = await unlockWithPasskey();
    if (result.ok) {
      closeScreen();
      return;
    }
    passkey.disabled = false;
    error.textContent = t('lock.passkey_failed');
  });
  out.addEventListener('click', () => {
    // Signing out without the PIN throws the sealed token away: the next sign-in starts afresh.
    localStorage.removeItem(LOCK_KEY);
    openKey = null;
    screen.remove();
    screen = null;
    signOut('');
    const resolved = waiting;
    waiting = [];
    for (const resolve of resolved) resolve();
  });
}

// Resolves when the page may use the token: at once without a lock or in an unlocked tab,
// otherwise after the right PIN (or a sign-out) on the lock screen.
export function ensureUnlocked() {
  if (!lockConfigured()) return Promise.resolve();
  if (getToken()) {
    watchIdle();
    return Promise.resolve();
  }
  const opened = new Promise((resolve) => waiting.push(resolve));
  showLockScreen();
  return opened;
}
