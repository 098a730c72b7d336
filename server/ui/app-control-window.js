// The window's side of app control: the operator asks the open windows to change the app itself
// (the theme, the accent colour, a page) through frames the chat socket relays. A frame that
// expects an answer is first claimed, so exactly one window runs it; only the window the server
// told to run it applies the change and reports whether it applied. Both posts carry this page's
// own sign-in, and the report is sent so that it survives the page navigating away.
import { apiUrl, getToken } from './api.js';

const RESULT_PATH = '/api/app_control_result';
const SURFACE = 'chat';

// This page's label, the same for every frame it answers while it stays loaded.
const windowLabel = `chat page ${Math.random().toString(36).slice(2, 8)}`;

function post(body, { keepalive = false, path = RESULT_PATH } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  const token = getToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  return fetch(apiUrl(path), {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
    keepalive,
    cache: 'no-store',
  }).then((response) => response.json().catch(() => ({})));
}

// A web address the page may open: http(s) only; a phrase without any scheme becomes a search.
function webAddress(raw) {
  const text = String(raw ?? '').trim();
  if (/^https?:\/\//i.test(text)) return text;
  if (text && !text.includes(':')) return `https://duckduckgo.com/?q=${encodeURIComponent(text)}`;
  return null;
}

const PAGES = {
  dashboard: './dashboard.html',
  chat: './index.html',
  workbench: './build-center.html',
  rarerorid: './build-center.html',
  studio: './code-studio.html',
  world_lab: './world-lab.html',
};

// A command that another of the person's devices sent and that opens something here runs only
// once the person at this window says yes.
function allowedHere(event, what) {
  if (event.ask !== true) return true;
  const from =
    typeof event.origin_device_name === 'string' && event.origin_device_name.trim()
      ? event.origin_device_name.trim()
      : 'Another device';
  return window.confirm(`${from} asks this window to ${what}. Allow it?`);
}

// Applies one action; answers (or promises) {applied, reason, state_version, then} where `then`
// runs after the report went out (a navigation would otherwise end the page first).
function apply(action, event) {
  const appearance = window.sivoAppearance;
  const type = typeof action?.type === 'string' ? action.type : '';
  if (type === 'set_theme' && appearance) {
    if (action.theme === 'toggle') appearance.toggleTheme();
    else if (action.theme === 'light' || action.theme === 'dark') appearance.setTheme(action.theme);
    else return { applied: false, reason: `this window has no ${action.theme} theme` };
    return { applied: true, state_version: `theme=${appearance.theme()}` };
  }
  if (type === 'set_accent' && appearance) {
    if (!(window.CSS?.supports?.('color', action.color) ?? false))
      return { applied: false, reason: `${action.color} is not a colour this window knows` };
    appearance.setAccent(action.color);
    return { applied: true, state_version: `accent=${action.color}` };
  }
  if (type === 'open_page') {
    const target = PAGES[String(action.page ?? '').toLowerCase()];
    if (!target) return { applied: false, reason: `this app has no page called ${action.page}` };
    return { applied: true, state_version: `page=${action.page}`, then: () => location.assign(target) };
  }
  if (type === 'open_settings') {
    return { applied: true, state_version: 'page=settings', then: () => location.assign('./workspace-settings.html') };
  }
  if (type === 'open_browser' || type === 'navigate') {
    const url = webAddress(action.url);
    if (!url) return { applied: false, reason: 'only http(s) addresses are opened' };
    if (!allowedHere(event, `open ${url}`)) return { applied: false, reason: 'the person at this window said no' };
    const opened = window.open(url, '_blank', 'noopener');
    return opened === null && document.visibilityState === 'hidden'
      ? { applied: false, reason: 'the browser blocked the new tab' }
      : { applied: true, state_version: `opened=${url}` };
  }
  // The app's own changes go through its routes with this page's sign-in, as the person's own
  // clicks would.
  if (type === 'set_model') {
    const model = String(action.model ?? '').trim();
    if (!allowedHere(event, `switch the chat model to ${model}`))
      return { applied: false, reason: 'the person at this window said no' };
    return post({ model_name: model, warm: true, load_if_installed: true }, { path: '/api/models/switch' }).then(
      (answer) =>
        answer?.switched === true
          ? { applied: true, state_version: `model=${model}` }
          : { applied: false, reason: String(answer?.error ?? answer?.detail ?? 'the model was not switched') },
    );
  }
  if (type === 'create_specialist') {
    const cfg = typeof action.cfg === 'object' && action.cfg !== null ? action.cfg : {};
    const name = String(cfg.name ?? '').trim();
    if (!allowedHere(event, `create the agent ${name}`))
      return { applied: false, reason: 'the person at this window said no' };
    const body = { name, parent_id: 'sivo' };
    for (const key of ['role', 'description', 'instructions'])
      if (typeof cfg[key] === 'string' && cfg[key].trim()) body[key] = cfg[key].trim();
    return post(body, { path: '/api/agents' }).then((answer) =>
      typeof answer?.id === 'string' && !answer.error
        ? { applied: true, state_version: `agent=${answer.id}` }
        : { applied: false, reason: String(answer?.error ?? 'the agent was not created') },
    );
  }
  return { applied: false, reason: `this window cannot ${type.replaceAll('_', ' ') || 'do that'}` };
}

// True when the event is an app-control request (or notice) that this module took.
export function handleAppControlEvent(event) {
  if (event?.type !== 'action' || typeof event.action !== 'object' || event.action === null) return false;
  // A notice (the model or the agents changed) expects no answer; an action without a request id
  // (a built page's panel offer) is the page's own business.
  if (event.observe === true) return true;
  if (event.expects_ack !== true) return false;
  if (event.surface !== undefined && event.surface !== SURFACE) return true;
  const frame = {
    request_id: event.request_id,
    generation: event.generation,
    window: windowLabel,
    surface: SURFACE,
  };
  post({ ...frame, phase: 'claim' })
    .then(async (claimed) => {
      if (claimed?.run !== true) return;
      let outcome;
      try {
        outcome = await apply(event.action, event);
      } catch (error) {
        outcome = { applied: false, reason: String(error?.message ?? error) };
      }
      const report = post(
        {
          ...frame,
          phase: 'result',
          applied: outcome.applied === true,
          reason: outcome.reason ?? '',
          state_version: outcome.state_version ?? '',
        },
        { keepalive: true },
      );
      report.finally(() => outcome.then?.());
    })
    .catch(() => {
      /* the server is gone: the operator hears "not confirmed" */
    });
  return true;
}
