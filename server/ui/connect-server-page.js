// Choosing the server: an address typed or taken from a pasted sign-in link is checked for a
// Sivo server (its /health answers ok) before it is kept as the page's server; with a key the
// browser signs in there at once and goes on to the chat. Earlier servers are offered again.
import { normaliseServerAddress, serverBase } from './api.js';
import { t } from './i18n.js';
import { announce, el, markUsable, startPage } from './sivo-foundations.js';
import { keyFromText, signInWithKey } from './sign-in.js';

const SERVER_URL_KEY = 'sivo_server_url';
const LOCAL_API_HOST_KEY = 'sivo_local_api_host';
const RECENT_KEY = 'sivo_recent_servers';
const RECENT_LIMIT = 5;
const CHECK_TIMEOUT_MS = 5000;
const $ = (id) => document.querySelector(`[data-testid="${id}"]`);

function recentServers() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY) ?? '[]');
    return Array.isArray(list) ? list.map(normaliseServerAddress).filter(Boolean) : [];
  } catch {
    return [];
  }
}

function keepServer(origin) {
  try {
    localStorage.setItem(SERVER_URL_KEY, origin);
    localStorage.setItem(LOCAL_API_HOST_KEY, origin);
    const recent = [origin, ...recentServers().filter((o) => o !== origin)].slice(0, RECENT_LIMIT);
    localStorage.setItem(RECENT_KEY, JSON.stringify(recent));
  } catch {
    /* storage unavailable: this page still uses the address until it is left */
  }
}

// True when a Sivo server answers its health report at `origin`.
async function answersAsSivo(origin) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), CHECK_TIMEOUT_MS);
  try {
    const response = await fetch(`${origin}/health`, { signal: controller.signal, cache: 'no-store' });
    if (!response.ok) return false;
    const report = await response.json();
    return report?.ok === true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

function showRecent() {
  const recent = recentServers();
  $('recent-servers-box').hidden = recent.length === 0;
  $('recent-servers').replaceChildren(...recent.map((origin) => el('li', {},
    el('button', {
      type: 'button',
      class: 'sivo-quiet',
      testid: 'recent-server',
      onclick: () => {
        $('server-address').value = origin;
        $('server-key').focus();
      },
    }, origin))));
}

async function connect(event) {
  event.preventDefault();
  const status = $('connect-status');
  const keyText = $('server-key').value.trim();
  // A pasted sign-in link carries the address too.
  const typed = $('server-address').value.trim() || (/^https?:\/\//i.test(keyText) ? keyText : '');
  const origin = normaliseServerAddress(typed);
  if (!origin) {
    announce(status, t('connect.invalid'), 'error');
    $('server-address').focus();
    return;
  }
  const key = keyText ? keyFromText(keyText) : '';
  if (keyText && !key) {
    announce(status, t('connect.bad_key'), 'error');
    return;
  }
  $('connect-submit').disabled = true;
  announce(status, t('connect.checking', { address: origin }), 'busy');
  try {
    if (!(await answersAsSivo(origin))) {
      announce(status, t('connect.unreachable', { address: origin }), 'error');
      return;
    }
    keepServer(origin);
    $('connect-current').textContent = serverBase();
    showRecent();
    if (key) {
      await signInWithKey(key, true);
      announce(status, t('connect.signed_in'), 'ok');
    } else {
      announce(status, t('connect.connected'), 'ok');
    }
    location.assign('./');
  } catch (error) {
    announce(status, error.message, 'error');
  } finally {
    $('connect-submit').disabled = false;
  }
}

startPage({
  header: $('page-header'),
  main: $('connect'),
  gate: $('sign-in'),
  needsSignIn: false,
  onSignedIn: () => {
    $('connect-current').textContent = serverBase();
    $('connect-form').addEventListener('submit', connect);
    showRecent();
    markUsable();
  },
});
