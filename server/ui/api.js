// The page's way to the server: which address it talks to, the access token it keeps in browser
// storage, and JSON requests that carry that token. Every module of the UI (and every settings
// panel, which receives the `api` object below through its mount function) goes through here, so
// a request without a valid token ends in exactly one place: the signed-out state.

const SERVER_URL_KEY = 'sivo_server_url';
const LOCAL_API_HOST_KEY = 'sivo_local_api_host';
const STAY_SIGNED_IN_KEY = 'sivo_stay_signed_in';
const ACTIVE_USER_KEY = 'sivo_active_user';
const USERNAME_KEY = 'username';
const TOKEN_KEY = 'sivo_token';

import './deep-link.js';

// Where the desktop shell may run the server when the page does not come from it over HTTP.
const PROBE_FIRST_PORT = 18000;
const PROBE_LAST_PORT = 18100;
const PROBE_HOSTS = ['127.0.0.1', 'localhost'];
const PROBE_TIMEOUT_MS = 3000;

// Storage can throw (private windows, disabled storage); the page then simply forgets.
function storageGet(store, key) {
  try {
    return store.getItem(key);
  } catch {
    return null;
  }
}
function storageSet(store, key, value) {
  try {
    if (value === null || value === undefined) store.removeItem(key);
    else store.setItem(key, value);
  } catch {
    /* storage unavailable: keep going without it */
  }
}

// An address the user saved, as an origin ("http://host:port"); null when it is not a usable
// http(s) address. "host:port" without a scheme counts as http.
export function normaliseServerAddress(raw) {
  const text = String(raw ?? '').trim();
  if (!text) return null;
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? text : `http://${text}`;
  try {
    const url = new URL(withScheme);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return url.origin;
  } catch {
    return null;
  }
}

let probedBase = null;

// The server's origin: a saved address first, else the origin the page came from when that is
// http(s) (the node serves the page itself), else whatever `findServer` found.
export function serverBase() {
  const saved =
    normaliseServerAddress(storageGet(localStorage, SERVER_URL_KEY)) ??
    normaliseServerAddress(storageGet(localStorage, LOCAL_API_HOST_KEY));
  if (saved) return saved;
  if (location.protocol === 'http:' || location.protocol === 'https:') return location.origin;
  return probedBase ?? `http://127.0.0.1:${PROBE_FIRST_PORT}`;
}

async function answersHealth(origin) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  try {
    const response = await fetch(`${origin}/health`, { signal: controller.signal, cache: 'no-store' });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

// The port the desktop window's node bound, asked through the window's bridge; 0 outside the
// window, before the server is up, or when the call fails.
export async function desktopServerPort() {
  const bridge = window.webkit?.messageHandlers?.sivo;
  if (!bridge) return 0;
  try {
    const port = await bridge.postMessage({ command: 'get_server_port', args: {} });
    return Number.isInteger(port) && port > 0 && port < 65536 ? port : 0;
  } catch {
    return 0;
  }
}

// Only a page that is not served over http(s) needs to look for the server: the desktop window
// names its node's port; otherwise it tries the ports the node may use, on 127.0.0.1 and then on
// localhost, and keeps the first that answers /health.
export async function findServer() {
  const known = serverBase();
  if (location.protocol === 'http:' || location.protocol === 'https:' || probedBase) return known;
  const shellPort = await desktopServerPort();
  if (shellPort > 0) {
    probedBase = `http://127.0.0.1:${shellPort}`;
    return probedBase;
  }
  for (const host of PROBE_HOSTS) {
    for (let port = PROBE_FIRST_PORT; port <= PROBE_LAST_PORT; port++) {
      const origin = `http://${host}:${port}`;
      if (await answersHealth(origin)) {
        probedBase = origin;
        return origin;
      }
    }
  }
  return known;
}

export function apiUrl(path) {
  return serverBase() + (path.startsWith('/') ? path : `/${path}`);
}

// The WebSocket address of a path on the server, with the token and the other query values.
export function socketUrl(path, params = {}) {
  const url = new URL(apiUrl(path));
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  for (const [key, value] of Object.entries(params)) {
    if (value !== null && value !== undefined && value !== '') url.searchParams.set(key, String(value));
  }
  return url.toString();
}

// --- the token ---------------------------------------------------------------------------------

export function staysSignedIn() {
  return storageGet(localStorage, STAY_SIGNED_IN_KEY) === 'true';
}

// A kept sign-in lives in local storage; otherwise only for this tab (session storage).
export function getToken() {
  return storageGet(sessionStorage, TOKEN_KEY) ?? storageGet(localStorage, TOKEN_KEY) ?? '';
}

export function currentUser() {
  return storageGet(localStorage, ACTIVE_USER_KEY) ?? '';
}

export function setSignedIn(token, username, stay) {
  storageSet(localStorage, STAY_SIGNED_IN_KEY, stay ? 'true' : 'false');
  storageSet(stay ? localStorage : sessionStorage, TOKEN_KEY, token);
  storageSet(stay ? sessionStorage : localStorage, TOKEN_KEY, null);
  if (username) {
    storageSet(localStorage, ACTIVE_USER_KEY, username);
    storageSet(localStorage, USERNAME_KEY, username);
  }
  window.dispatchEvent(new CustomEvent('sivo:signed-in', { detail: { username } }));
}

// The app lock keeps the token only sealed in storage; while the page is unlocked the open token
// lives in this tab's session storage alone. `keepTokenForTab` puts it there (and nowhere else),
// `dropStoredTokens` removes every open copy without announcing a sign-out.
export function keepTokenForTab(token) {
  storageSet(sessionStorage, TOKEN_KEY, token);
  storageSet(localStorage, TOKEN_KEY, null);
}
export function dropStoredTokens() {
  storageSet(localStorage, TOKEN_KEY, null);
  storageSet(sessionStorage, TOKEN_KEY, null);
}

export function signOut(reason = '') {
  const had = getToken() !== '';
  storageSet(localStorage, TOKEN_KEY, null);
  storageSet(sessionStorage, TOKEN_KEY, null);
  if (had || reason) window.dispatchEvent(new CustomEvent('sivo:signed-out', { detail: { reason } }));
}

// --- requests ----------------------------------------------------------------------------------

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

// A failed request is also told to the page as the window event "sivo:api-error" ({status,
// message}), which the failure counter of self-improve.js listens for.
function announced(error) {
  try {
    window.dispatchEvent(new CustomEvent('sivo:api-error', { detail: { status: error.status, message: error.message } }));
  } catch {
    /* no window (a worker or a test): nothing to tell */
  }
  return error;
}

// Some routes answer a missing sign-in with status 200 and this error text instead of 401.
function isSignInRefusal(body) {
  return (
    body !== null &&
    typeof body === 'object' &&
    !Array.isArray(body) &&
    typeof body.error === 'string' &&
    body.error.startsWith('Authentication required')
  );
}

function messageOf(status, body, fallback) {
  if (body && typeof body === 'object') {
    for (const key of ['detail', 'error', 'message']) {
      if (typeof body[key] === 'string' && body[key]) return body[key];
    }
  }
  if (typeof body === 'string' && body.trim()) return body.trim().slice(0, 300);
  return fallback || `Request failed (HTTP ${status})`;
}

// One request to the server. `body` other than a string or FormData is sent as JSON. Resolves to
// the parsed JSON answer (or the text when the answer is not JSON); rejects with an ApiError for
// a non-2xx status, and for a refused sign-in after switching the page to the signed-out state.
// `auth: false` sends no token (the sign-in routes). `keepSignIn: true` rejects a refused sign-in
// without signing out: for a route only the device owner may call, whose 401 tells another
// signed-in account that this one action is not theirs, not that their sign-in ended.
export async function request(path, { method = 'GET', body, headers = {}, signal, auth = true, keepSignIn = false } = {}) {
  const sent = new Headers(headers);
  const token = auth ? getToken() : '';
  if (token) sent.set('Authorization', `Bearer ${token}`);
  let payload = body;
  if (body !== undefined && typeof body !== 'string' && !(body instanceof FormData)) {
    payload = JSON.stringify(body);
    sent.set('Content-Type', 'application/json');
  } else if (typeof body === 'string' && !sent.has('Content-Type')) {
    sent.set('Content-Type', 'application/json');
  }

  let response;
  try {
    response = await fetch(apiUrl(path), { method, headers: sent, body: payload, signal, cache: 'no-store' });
  } catch (error) {
    if (error?.name === 'AbortError') throw error;
    throw announced(new ApiError(0, 'The server cannot be reached.', null));
  }
  const text = await response.text();
  let parsed = text;
  if (text && (response.headers.get('content-type') ?? '').includes('json')) {
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = text;
    }
  } else if (!text) {
    parsed = null;
  }

  if (auth && (response.status === 401 || isSignInRefusal(parsed))) {
    if (!keepSignIn) signOut('expired');
    throw announced(new ApiError(401, messageOf(401, parsed, 'Please sign in again.'), parsed));
  }
  if (!response.ok) throw announced(new ApiError(response.status, messageOf(response.status, parsed), parsed));
  return parsed;
}

// A POST whose answer is newline-delimited JSON (a download's progress): each line, parsed, goes to
// `onLine` as it arrives. Resolves when the answer ends; rejects as `request` does for a refused
// sign-in, a non-2xx status or a server that cannot be reached.
export async function postLines(path, body, onLine, { signal } = {}) {
  const sent = new Headers({ 'Content-Type': 'application/json' });
  const token = getToken();
  if (token) sent.set('Authorization', `Bearer ${token}`);
  let response;
  try {
    response = await fetch(apiUrl(path), { method: 'POST', headers: sent, body: JSON.stringify(body ?? {}), signal, cache: 'no-store' });
  } catch (error) {
    if (error?.name === 'AbortError') throw error;
    throw new ApiError(0, 'The server cannot be reached.', null);
  }
  if (response.status === 401) {
    signOut('expired');
    throw new ApiError(401, 'Please sign in again.', null);
  }
  if (!response.ok || !response.body) {
    const text = await response.text();
    let parsed = text;
    try { parsed = JSON.parse(text); } catch { /* the text as it is */ }
    throw new ApiError(response.status, messageOf(response.status, parsed), parsed);
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  const take = (text) => {
    if (!text.trim()) return;
    let line;
    try { line = JSON.parse(text); } catch { return; }
    if (isSignInRefusal(line)) {
      signOut('expired');
      throw new ApiError(401, messageOf(401, line, 'Please sign in again.'), line);
    }
    onLine(line);
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    pending += decoder.decode(value, { stream: true });
    let cut;
    while ((cut = pending.indexOf('\n')) >= 0) {
      take(pending.slice(0, cut));
      pending = pending.slice(cut + 1);
    }
  }
  take(pending + decoder.decode());
}

export const get = (path, options = {}) => request(path, { ...options, method: 'GET' });
export const post = (path, body, options = {}) =>
  request(path, { ...options, method: 'POST', body: body ?? {} });
export const put = (path, body, options = {}) =>
  request(path, { ...options, method: 'PUT', body: body ?? {} });
export const del = (path, options = {}) => request(path, { ...options, method: 'DELETE' });

// What the settings panels receive in `mount(container, api)`.
export const api = Object.freeze({
  request,
  get,
  post,
  put,
  del,
  postLines,
  url: apiUrl,
  socketUrl,
  serverBase,
  getToken,
  currentUser,
  signOut,
  ApiError,
});

export default api;
