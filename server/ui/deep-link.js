// Deep links in the page: a sivo:// or sivora:// link that opened the desktop window (or reached it
// while it runs) arrives here as an intent, and the page opens the screen it names or puts its
// text into the chat input. A link never sends anything: the person sends the text themselves.
// The window repeats each delivery a few times while the page may still be loading; applying the
// same intent again changes nothing further.

const PENDING_KEY = 'sivo_deep_link_pending';
const LAST_SOURCE_KEY = 'sivo_deep_link_last_source';
const DEEP_LINK_EVENT = 'sivo://deep-link';
// The tray menu's "New Chat" of the desktop window.
const NEW_CHAT_EVENT = 'new-chat';
const NEW_CHAT_PENDING_KEY = 'sivo_new_chat_pending';

function queryValue(query, names) {
  for (const name of names) {
    for (const piece of query.split('&')) {
      const eq = piece.indexOf('=');
      const key = eq < 0 ? piece : piece.slice(0, eq);
      if (key !== name) continue;
      const raw = (eq < 0 ? '' : piece.slice(eq + 1)).replace(/\+/g, ' ');
      let value;
      try {
        value = decodeURIComponent(raw);
      } catch {
        value = raw;
      }
      value = value.trim();
      if (value) return value;
    }
  }
  return null;
}

// A link text as an intent; null when it is not one of ours.
export function parseDeepLink(text) {
  const link = String(text ?? '').trim();
  const match = /^(sivo|sivora):\/\//i.exec(link);
  if (!match) return null;
  const rest = link.slice(match[0].length).split('#')[0];
  const q = rest.indexOf('?');
  const path = q < 0 ? rest : rest.slice(0, q);
  const query = q < 0 ? '' : rest.slice(q + 1);
  const pieces = path.split('/').filter(Boolean);
  const word = (pieces[0] ?? 'chat').toLowerCase();
  const intent = { route: word, session_id: null, message: null, task: null, confirm_required: false, source_url: link };
  if (word === 'chat') intent.message = queryValue(query, ['msg', 'message']);
  else if (word === 'session') {
    if (!pieces[1]) return null;
    intent.session_id = pieces[1];
  } else if (word === 'operator') {
    intent.task = queryValue(query, ['task', 'msg', 'message']);
    intent.confirm_required = true;
  } else if (word !== 'rarerorid' && word !== 'dashboard') return null;
  return intent;
}

// Whatever arrived (an intent, a link text, a list of links, an event payload) as one intent.
export function normaliseDeepLinkIntent(value) {
  if (typeof value === 'string') return parseDeepLink(value);
  if (Array.isArray(value)) {
    for (const item of value) {
      const intent = normaliseDeepLinkIntent(item);
      if (intent) return intent;
    }
    return null;
  }
  if (value && typeof value === 'object') {
    if ('payload' in value) return normaliseDeepLinkIntent(value.payload);
    if (typeof value.route === 'string') return value;
  }
  return null;
}

function onMainPage() {
  const path = location.pathname;
  return path === '/' || path.endsWith('/') || path.endsWith('/index.html');
}

function chatInput() {
  return (
    document.getElementById('input') ??
    document.querySelector('textarea[aria-label="Message Sivo"], textarea[placeholder="Message Sivo"]')
  );
}

function fillChatInput(text, intent) {
  if (!text) return;
  const input = chatInput();
  if (!input) return;
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.focus();
  try {
    sessionStorage.setItem(LAST_SOURCE_KEY, intent.source_url ?? '');
  } catch {
    /* storage unavailable */
  }
  if (intent.route === 'operator') document.body.setAttribute('data-sivo-deep-link-confirm', 'operator');
}

export function applyDeepLinkIntent(value) {
  const intent = normaliseDeepLinkIntent(value);
  if (!intent) return;
  if (intent.route === 'rarerorid') return void location.assign('/rarerorid.html');
  if (intent.route === 'dashboard') return void location.assign('/dashboard.html');
  if (intent.route === 'session')
    return void location.assign(`/index.html?session=${encodeURIComponent(intent.session_id)}`);
  if (!onMainPage()) {
    try {
      sessionStorage.setItem(PENDING_KEY, JSON.stringify(intent));
    } catch {
      /* storage unavailable: the link is dropped */
    }
    location.assign('/index.html?view=chat');
    return;
  }
  fillChatInput(intent.route === 'operator' ? intent.task : intent.message, intent);
}

function applyPending() {
  let stored = null;
  try {
    stored = sessionStorage.getItem(PENDING_KEY);
    sessionStorage.removeItem(PENDING_KEY);
  } catch {
    return;
  }
  if (!stored) return;
  try {
    applyDeepLinkIntent(JSON.parse(stored));
  } catch {
    /* a damaged entry is dropped */
  }
}

// A new chat asked for from outside the page: the main page starts one (it registers
// window.sivoStartNewChat); any other page opens the main page, which starts one when it is ready.
function startNewChat() {
  if (onMainPage() && window.sivoStartNewChat) return void window.sivoStartNewChat();
  try {
    sessionStorage.setItem(NEW_CHAT_PENDING_KEY, '1');
  } catch {
    /* storage unavailable: the main page opens as it would */
  }
  location.assign('/index.html?view=chat');
}

// Whether a new chat was asked for before this main page loaded; asking clears it.
export function takePendingNewChat() {
  try {
    const pending = sessionStorage.getItem(NEW_CHAT_PENDING_KEY) === '1';
    sessionStorage.removeItem(NEW_CHAT_PENDING_KEY);
    return pending;
  } catch {
    return false;
  }
}

function install() {
  if (window.sivoHandleDeepLinkIntent) return;
  window.sivoHandleDeepLinkIntent = applyDeepLinkIntent;
  window.addEventListener('sivo:event', (event) => {
    if (event.detail?.event === DEEP_LINK_EVENT) applyDeepLinkIntent(event.detail.payload);
    else if (event.detail?.event === NEW_CHAT_EVENT) startNewChat();
  });
  // The desktop window sends these events only to pages that ask for them.
  const bridge = window.webkit?.messageHandlers?.sivo;
  if (bridge)
    for (const name of [DEEP_LINK_EVENT, NEW_CHAT_EVENT])
      Promise.resolve(bridge.postMessage({ command: 'listen', args: { event: name } })).catch(() => {});
  if (onMainPage()) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', applyPending, { once: true });
    else applyPending();
  }
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') install();
